<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** Payload encryption, the legacy form, key derivation and re-encryption. */
final class CryptoTest extends TestCase
{
    private const KEY = '8f1d0c2b4a6e9f7d3c5b1a0e2f4d6c8b9a7e5d3c1b0f2e4d6c8a9b7e5d3c1f0a';
    private const OTHER = '0000000000000000000000000000000000000000000000000000000000000001';

    public static function setUpBeforeClass(): void
    {
        putenv('PELAGO_DATA_DIR=' . TempDir::make('crypto'));
        require_once PELAGO_REPO . '/api/crypto.php';
        require_once PELAGO_REPO . '/api/Database.php';
    }

    public function testRoundTripWithFreshIv(): void
    {
        $this->assertSame('', encrypt_payload('', self::KEY));
        $a = encrypt_payload('p', self::KEY);
        $b = encrypt_payload('p', self::KEY);
        $this->assertNotSame($a, $b);
        $this->assertSame('v1:', substr($a, 0, 3));
        $this->assertSame(29, strlen(base64_decode(substr($a, 3))));
        $this->assertSame('p', decrypt_payload($a, self::KEY));
        $this->assertSame('p', decrypt_payload($b, strtoupper(self::KEY)));
        $text = "pässwörd \0 with bytes";
        $this->assertSame($text, decrypt_payload(encrypt_payload($text, self::KEY), self::KEY));
    }

    public function testEveryTamperingReadsAsEmpty(): void
    {
        $payload = encrypt_payload('secret text', self::KEY);
        $body = base64_decode(substr($payload, 3));
        foreach ([0 => 'IV', 12 => 'tag', 28 => 'ciphertext', strlen($body) - 1 => 'last byte'] as $at => $what) {
            $bad = $body;
            $bad[$at] = chr(ord($bad[$at]) ^ 1);
            $this->assertSame('', decrypt_payload('v1:' . base64_encode($bad), self::KEY), $what);
        }
        $this->assertSame('', decrypt_payload('v1:' . base64_encode(substr($body, 0, 27)), self::KEY));
        $this->assertSame('', decrypt_payload($payload, self::OTHER));
        $this->assertSame('', decrypt_payload($payload, ''));
        $this->assertSame('', decrypt_payload('not a payload at all', self::KEY));
        $this->assertSame('', decrypt_payload(null, self::KEY));
    }

    public function testNoKeyNeverStoresInTheClear(): void
    {
        // No session here, so no key: encryption refuses instead of returning the text.
        $this->expectException(\MissingMasterKeyException::class);
        encrypt_payload('secret');
    }

    public function testLegacyCbcFormMadeByTheOpensslTool(): void
    {
        $iv = '00112233445566778899aabbccddeeff';
        $cmd = sprintf('printf %%s %s | openssl enc -aes-256-cbc -K %s -iv %s', escapeshellarg('old password'), self::KEY, $iv);
        $cipher = shell_exec($cmd);
        $this->assertNotEmpty($cipher);
        $legacy = base64_encode(hex2bin($iv) . $cipher);
        $this->assertSame('old password', decrypt_payload($legacy, self::KEY));
        $this->assertSame('', decrypt_payload(base64_encode(hex2bin($iv) . substr($cipher, 0, -3)), self::KEY));
        $this->assertSame('', decrypt_payload(base64_encode(hex2bin($iv)), self::KEY));
    }

    public function testDerivationMatchesPbkdf2(): void
    {
        $key = derive_master_key('pw', 'c0ffee00c0ffee00c0ffee00c0ffee00');
        $this->assertSame(hash_pbkdf2('sha256', 'pw', 'c0ffee00c0ffee00c0ffee00c0ffee00', 600000, 64), $key);
        $this->assertMatchesRegularExpression('/^[0-9a-f]{64}$/', $key);
    }

    public function testCredentialMigrationRunsOnce(): void
    {
        $db = new \PDO('sqlite::memory:', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $db->exec('CREATE TABLE mail_accounts (id INTEGER PRIMARY KEY, password TEXT, smtp_password TEXT)');
        $iv = random_bytes(16);
        $legacy = base64_encode($iv . openssl_encrypt('legacy pw', 'aes-256-cbc', hex2bin(self::OTHER), OPENSSL_RAW_DATA, $iv));
        $db->prepare('INSERT INTO mail_accounts VALUES (1, ?, NULL), (2, ?, ?), (3, ?, ?)')->execute([
            $legacy,
            encrypt_payload('imap pw', self::OTHER), encrypt_payload('smtp pw', self::OTHER),
            encrypt_payload('already new', self::KEY), 'unreadable',
        ]);

        $this->assertSame(0, migrate_credential_keys($db, self::KEY, self::KEY));
        $this->assertSame(0, migrate_credential_keys($db, '', self::KEY));
        $this->assertSame(2, migrate_credential_keys($db, self::OTHER, self::KEY));
        $this->assertSame(0, migrate_credential_keys($db, self::OTHER, self::KEY));

        $rows = $db->query('SELECT id, password, smtp_password FROM mail_accounts ORDER BY id')->fetchAll(\PDO::FETCH_ASSOC);
        $this->assertSame('legacy pw', decrypt_payload($rows[0]['password'], self::KEY));
        $this->assertSame('', $rows[0]['smtp_password']);
        $this->assertSame('imap pw', decrypt_payload($rows[1]['password'], self::KEY));
        $this->assertSame('smtp pw', decrypt_payload($rows[1]['smtp_password'], self::KEY));
        $this->assertSame('unreadable', $rows[2]['smtp_password']);
    }
}
