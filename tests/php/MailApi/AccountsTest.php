<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * Account actions that never reach a mail server: resolution, listing, order,
 * switching, deletion, cache clearing, the refusals of a save, and discovery.
 */
final class AccountsTest extends TestCase
{
    private const NO_ACCOUNT = 'No email account configured. Please add your email account.';

    private MailApi $api;

    protected function setUp(): void
    {
        $this->api = new MailApi();
    }

    protected function tearDown(): void
    {
        $this->api->stop();
    }

    private function header(int $account, string $folder, int $uid, array $extra = []): void
    {
        $row = $extra + ['account_id' => $account, 'folder' => $folder, 'uid' => (string) $uid,
            'sender' => "s$uid@example.com", 'subject' => "m$uid", 'date' => '2026-01-01T00:00:00Z', 'is_read' => 0];
        $cols = array_keys($row);
        $this->api->db()->prepare('INSERT INTO cached_headers (' . implode(',', $cols) . ') VALUES ('
            . implode(',', array_fill(0, count($cols), '?')) . ')')->execute(array_values($row));
    }

    private function activeIds(): array
    {
        return array_map('intval', array_column($this->api->rows('SELECT id FROM mail_accounts WHERE is_active = 1 ORDER BY id'), 'id'));
    }

    // ---- resolution ----------------------------------------------------------

    public function testAccountResolution(): void
    {
        $r = $this->api->get('get_account');
        $this->assertSame([400, self::NO_ACCOUNT], [$r['status'], $r['json']['error']]);

        $a = $this->api->insertAccount(['email' => 'a@example.com']);
        $b = $this->api->insertAccount(['email' => 'b@example.com']);
        $c = $this->api->insertAccount(['email' => 'c@example.com']);
        $cases = [
            'none active: lowest id' => [[], 0, $a],
            'requested' => [[], $c, $c],
            'requested but missing: lowest id' => [[], 77, $a],
            'active' => [[$b], 0, $b],
            'requested beats active' => [[$b], $c, $c],
            'requested but missing: active' => [[$b], 77, $b],
            'several active: lowest of them' => [[$c, $b], 0, $b],
            'id zero counts as none' => [[$c], 0, $c],
        ];
        foreach ($cases as $name => [$active, $requested, $expected]) {
            $this->api->db()->exec('UPDATE mail_accounts SET is_active = 0');
            foreach ($active as $id) {
                $this->api->db()->exec("UPDATE mail_accounts SET is_active = 1 WHERE id = $id");
            }
            $data = $this->api->ok($this->api->get('get_account', ['id' => (string) $requested]))['data'];
            $this->assertSame($expected, (int) $data['id'], $name);
            $this->assertArrayNotHasKey('password', $data, $name);
            $this->assertArrayNotHasKey('smtp_password', $data, $name);
            $this->assertTrue($data['has_password'], $name);
        }
    }

    /** @return array<string,array{0:array<string,string>,1:array<string,mixed>}> legacy settings => account */
    public static function legacySettings(): array
    {
        return [
            'plain host, nothing optional' => [
                ['host' => 'imap.example.org', 'username' => 'me@example.org', 'password' => 'pw'],
                ['account_type' => 'imap', 'label' => 'Default Mail', 'port' => 993, 'ssl' => 1, 'validate_cert' => 1],
            ],
            'gmail host, stored options' => [
                ['host' => 'imap.gmail.com', 'username' => 'me@gmail.com', 'password' => 'pw', 'port' => '143',
                    'ssl' => '0', 'validate_cert' => '0'],
                ['account_type' => 'gmail', 'label' => 'Gmail', 'port' => 143, 'ssl' => 0, 'validate_cert' => 0],
            ],
            'host spelled Gmail does not count' => [
                ['host' => 'IMAP.GMAIL.COM', 'username' => 'me', 'password' => 'pw', 'ssl' => '1', 'validate_cert' => '1'],
                ['account_type' => 'imap', 'label' => 'Default Mail', 'port' => 993, 'ssl' => 1, 'validate_cert' => 1],
            ],
        ];
    }

    /** @dataProvider legacySettings */
    public function testLegacySettingsBecomeTheFirstAccount(array $settings, array $expected): void
    {
        $ins = $this->api->db()->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)');
        foreach ($settings as $k => $v) {
            $ins->execute([$k, $v]);
        }
        $data = $this->api->ok($this->api->get('get_account'))['data'];
        $this->assertTrue($data['has_password']);
        $rows = $this->api->rows('SELECT * FROM mail_accounts');
        $this->assertCount(1, $rows);
        $row = $rows[0];
        $this->assertSame($expected, array_intersect_key(array_map(fn ($v) => is_numeric($v) ? (int) $v : $v, $row), $expected));
        $this->assertSame([$settings['username'], $settings['username'], $settings['host'], 1],
            [$row['email'], $row['username'], $row['host'], (int) $row['is_active']]);
        // Stored encrypted, and the clear legacy entries are gone.
        $this->assertStringStartsWith('v1:', $row['password']);
        $this->assertSame([], $this->api->rows("SELECT key FROM mail_settings WHERE key IN ('host','username','password','port','ssl','validate_cert')"));
        // The next request finds the migrated account with a password that still decrypts.
        $this->assertTrue($this->api->ok($this->api->get('get_account'))['data']['has_password']);
    }

    public function testALegacyEncryptedPasswordMovesAsItIsAndOpensAfterLogin(): void
    {
        require_once PELAGO_REPO . '/api/crypto.php';
        $salt = (string) $this->api->rows('SELECT salt FROM app_users')[0]['salt'];
        $iv = random_bytes(16);
        $legacy = base64_encode($iv . openssl_encrypt('mail pw', 'aes-256-cbc', hex2bin(legacy_master_key(MailApi::MASTER_PASSWORD, $salt)), OPENSSL_RAW_DATA, $iv));
        $ins = $this->api->db()->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)');
        foreach (['host' => 'imap.example.org', 'username' => 'me@example.org', 'password' => $legacy] as $k => $v) {
            $ins->execute([$k, $v]);
        }
        $this->api->ok($this->api->get('get_account'));
        $this->assertSame($legacy, $this->api->rows('SELECT password FROM mail_accounts')[0]['password'], 'not encrypted a second time');

        $login = $this->api->server->postJson('auth.php', ['action' => 'login'], ['password' => MailApi::MASTER_PASSWORD]);
        $this->assertSame(200, $login['status']);
        $this->assertSame('mail pw', decrypt_payload($this->api->rows('SELECT password FROM mail_accounts')[0]['password'], $this->api->masterKey));
    }

    public function testIncompleteLegacySettingsMigrateNothing(): void
    {
        $this->api->db()->exec("INSERT INTO mail_settings (key, value) VALUES ('host', 'imap.example.org'), ('username', 'me'), ('password', '')");
        $this->assertSame(self::NO_ACCOUNT, $this->api->get('get_account')['json']['error']);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
    }

    // ---- listing and order -------------------------------------------------

    public function testListAndReorder(): void
    {
        $a = $this->api->insertAccount(['email' => 'a@example.com', 'smtp_password' => 'x', 'smtp_host' => 'smtp.example.com']);
        $b = $this->api->insertAccount(['email' => 'b@example.com', 'is_active' => 1]);
        $c = $this->api->insertAccount(['email' => 'c@example.com']);
        $this->header($a, 'INBOX', 1);
        $this->header($a, 'INBOX', 2, ['is_spam' => 1]);
        $this->header($a, 'INBOX', 3, ['is_read' => 1]);
        $this->header($a, 'inbox', 4);
        $this->header($a, 'Sent', 5);
        $this->header($b, 'INBOX', 6);

        $data = $this->api->ok($this->api->get('list_accounts'))['data'];
        $this->assertSame(['id', 'account_type', 'label', 'email', 'host', 'port', 'ssl', 'validate_cert', 'username',
            'is_active', 'sort_order', 'sync_interval', 'color', 'created_at', 'unread_inbox', 'sync_problem'], array_keys($data[0]));
        $this->assertSame([[$a, 2], [$b, 1], [$c, 0]], array_map(fn ($d) => [(int) $d['id'], $d['unread_inbox']], $data));

        $reply = $this->api->ok($this->api->post('reorder_accounts', ['order' => [$c, 0, $a]]));
        $this->assertSame('Account order saved.', $reply['message']);
        // b was not named: it keeps sort_order 0 and sorts by id beside c.
        $this->assertSame([[$b, 0], [$c, 0], [$a, 1]],
            array_map(fn ($d) => [(int) $d['id'], (int) $d['sort_order']], $this->api->ok($this->api->get('list_accounts'))['data']));
        // Form fields work as request input too.
        $this->api->ok($this->api->postForm('reorder_accounts', ['order' => [$b, $a, $c]]));
        $this->assertSame([$b, $a, $c], array_map(fn ($d) => (int) $d['id'], $this->api->ok($this->api->get('list_accounts'))['data']));

        foreach ([[[], 'Account order is required.'], [['order' => []], 'Account order is required.'],
                     [['order' => "$a,$b"], 'Account order is required.'], [['order' => ['x' => 1]], 'Account order is required.'],
                     [['order' => [0, 'abc', '0']], 'Invalid account order.']] as [$body, $error]) {
            $r = $this->api->post('reorder_accounts', $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']], json_encode($body));
        }
    }

    // ---- switching, deleting, clearing -----------------------------------------

    public function testSwitchAccount(): void
    {
        $a = $this->api->insertAccount(['email' => 'a@example.com', 'is_active' => 1]);
        $b = $this->api->insertAccount(['email' => 'b@example.com']);
        $reply = $this->api->ok($this->api->post('switch_account', ['account_id' => $b]));
        $this->assertSame(['Switched active account.', $b], [$reply['message'], (int) $reply['data']['id']]);
        $this->assertArrayNotHasKey('password', $reply['data']);
        $this->assertArrayNotHasKey('smtp_password', $reply['data']);
        $this->assertSame([$b], $this->activeIds());
        // The query string serves when the body has no id.
        $this->api->ok($this->api->post('switch_account', [], ['account_id' => (string) $a]));
        $this->assertSame([$a], $this->activeIds());

        foreach ([[[], 'Account ID is required to switch active account.'], [['account_id' => 0], 'Account ID is required to switch active account.'],
                     [['account_id' => 'abc'], 'Account ID is required to switch active account.'], [['account_id' => 99], 'Account not found.']] as [$body, $error]) {
            $r = $this->api->post('switch_account', $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']], json_encode($body));
        }
        $this->assertSame([$a], $this->activeIds(), 'a refused switch changes nothing');
    }

    public function testDeleteAccountRemovesEverythingOfIt(): void
    {
        $a = $this->api->insertAccount(['email' => 'a@example.com', 'is_active' => 1]);
        $b = $this->api->insertAccount(['email' => 'b@example.com']);
        $c = $this->api->insertAccount(['email' => 'c@example.com']);
        $db = $this->api->db();
        foreach ([$a, $b] as $id) {
            $this->header($id, 'INBOX', 1);
            $db->exec("INSERT INTO cached_bodies (account_id, folder, uid, text_body) VALUES ($id, 'INBOX', '1', 'x')");
            $db->exec("INSERT INTO drafts (account_id, subject) VALUES ($id, 'd')");
            $db->exec("INSERT INTO outbox (account_id, to_email) VALUES ($id, 'to@example.com')");
            $db->exec("INSERT INTO mail_sync_events (account_id, uid) VALUES ($id, '1')");
            $db->exec("INSERT INTO account_sync_problems (account_id, cause, message, since) VALUES ($id, 'login', 'refused', 1)");
            $db->exec("INSERT INTO worker_turns (account_id, stalls, wait_until) VALUES ($id, 2, 1)");
        }
        $tables = ['cached_headers', 'cached_bodies', 'drafts', 'outbox', 'mail_sync_events', 'account_sync_problems', 'worker_turns'];
        $accountsIn = fn (string $t) => array_map('intval', array_column($this->api->rows("SELECT DISTINCT account_id FROM $t ORDER BY account_id"), 'account_id'));

        $this->assertSame('Account deleted successfully.', $this->api->ok($this->api->post('delete_account', ['account_id' => $a]))['message']);
        foreach ($tables as $t) {
            $this->assertSame([$b], $accountsIn($t), $t);
        }
        $this->assertSame([$b], $this->activeIds(), 'the lowest remaining id becomes active');

        // Deleting an inactive account leaves the active one alone.
        $this->api->ok($this->api->post('delete_account', [], ['account_id' => (string) $c]));
        $this->assertSame([$b], $this->activeIds());

        foreach ([[[], 'Account ID is required to delete account.'], [['account_id' => $a], 'Account not found.']] as [$body, $error]) {
            $r = $this->api->post('delete_account', $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']]);
        }
        $this->api->ok($this->api->post('delete_account', ['account_id' => $b]));
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
        foreach ($tables as $t) {
            $this->assertSame([], $accountsIn($t), $t);
        }
    }

    public function testClearAccountCache(): void
    {
        $a = $this->api->insertAccount(['email' => 'a@example.com']);
        $b = $this->api->insertAccount(['email' => 'b@example.com']);
        $db = $this->api->db();
        foreach ([$a, $b] as $id) {
            foreach (['INBOX', 'Sent'] as $i => $folder) {
                $this->header($id, $folder, $i + 1);
                $db->exec("INSERT INTO cached_bodies (account_id, folder, uid, text_body) VALUES ($id, '$folder', '" . ($i + 1) . "', 'x')");
            }
        }
        $left = fn (string $t) => array_map(fn ($r) => $r['account_id'] . ':' . $r['folder'],
            $this->api->rows("SELECT account_id, folder FROM $t ORDER BY account_id, folder"));

        $reply = $this->api->ok($this->api->post('clear_account_cache', ['account_id' => $a, 'folder' => ' inbox ']));
        $this->assertSame('Local message cache cleared successfully.', $reply['message']);
        $this->assertSame(["$a:Sent", "$b:INBOX", "$b:Sent"], $left('cached_headers'));
        $this->assertSame(["$a:INBOX", "$a:Sent", "$b:INBOX", "$b:Sent"], $left('cached_bodies'), 'bodies stay');

        $this->api->ok($this->api->post('clear_account_cache', [], ['account_id' => (string) $a]));
        $this->assertSame(["$b:INBOX", "$b:Sent"], $left('cached_headers'));
        $this->assertSame(["$b:INBOX", "$b:Sent"], $left('cached_bodies'));
        $this->assertSame(2, count($this->api->rows('SELECT id FROM mail_accounts')), 'the accounts stay');

        foreach ([[[], 'Account ID is required to clear cache.'], [['account_id' => 99], 'Account not found.']] as [$body, $error]) {
            $r = $this->api->post('clear_account_cache', $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']]);
        }
    }

    // ---- refusals of a save (before any connection) ------------------------------

    /** @return array<string,array{0:array<string,mixed>,1:string}> */
    public static function refusedSaves(): array
    {
        $base = ['email' => 'me@example.com', 'host' => 'localhost', 'username' => 'me', 'password' => 'pw', 'smtp_host' => 'localhost'];
        return [
            'empty host' => [['host' => ''] + $base, 'Mail server host is not allowed.'],
            'host of wrong type' => [['host' => ['localhost']] + $base, 'Mail server host is not allowed.'],
            'private address' => [['host' => '192.168.1.10'] + $base, 'Mail server host is not allowed.'],
            'name resolving to a private address' => [['host' => 'intranet.example.com'] + $base, 'Mail server host is not allowed.'],
            'unresolvable name' => [['host' => 'nowhere.example.com'] + $base, 'Mail server host is not allowed.'],
            'mapped private address' => [['host' => '::ffff:10.0.0.1'] + $base, 'Mail server host is not allowed.'],
            'SMTP host refused' => [['smtp_host' => '10.0.0.5'] + $base, 'SMTP server host is not allowed.'],
            'no username or address' => [['email' => '', 'username' => ''] + $base, 'Host and Email / Username are required.'],
            'no password' => [['password' => '  '] + $base, 'Password or App Password is required.'],
            'unknown id' => [['id' => 42] + $base, 'Account not found.'],
        ];
    }

    /** @dataProvider refusedSaves */
    public function testRefusedSavesStoreNothing(array $body, string $error): void
    {
        $this->api->dns(['intranet.example.com' => ['a' => ['10.1.2.3']], 'public.example.com' => ['a' => ['93.184.216.34']]]);
        foreach (['save_account', 'save_settings'] as $action) {
            $r = $this->api->post($action, $body);
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']], $action);
        }
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
    }

    public function testMalformedBodiesStoreNothing(): void
    {
        foreach (['{"host": "localhost", ', '[1, 2, 3]', '"localhost"', 'host=localhost'] as $body) {
            $r = $this->api->server->request('POST', '/api/mail.php?action=save_account', ['Content-Type' => 'application/json'], $body);
            $this->assertSame([400, 'Mail server host is not allowed.'], [$r['status'], $r['json']['error']], $body);
        }
        $r = $this->api->post('save_account', ['host' => 'localhost', 'email' => ['me@example.com'], 'username' => ['me'], 'password' => 'pw']);
        $this->assertSame('Host and Email / Username are required.', $r['json']['error']);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
    }

    public function testWithoutAMasterKeyNoSecretIsStored(): void
    {
        $this->api->db()->exec("INSERT INTO mail_settings (key, value) VALUES ('host', 'imap.example.org'), ('username', 'me'), ('password', 'plain pw')");
        $this->api->forgetMasterKey();
        $noKey = 'The master key is not available. Please unlock Pelago Mail and try again.';

        $r = $this->api->post('save_account', ['email' => 'me@example.com', 'host' => 'localhost', 'username' => 'me', 'password' => 'pw']);
        $this->assertSame([400, $noKey], [$r['status'], $r['json']['error']]);
        // The legacy password is not moved in the clear either; its entries wait for a session with a key.
        $r = $this->api->get('get_account');
        $this->assertSame([400, $noKey], [$r['status'], $r['json']['error']]);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
        $this->assertCount(3, $this->api->rows("SELECT key FROM mail_settings WHERE key IN ('host', 'username', 'password')"));

        // A stored password does not decrypt without the key.
        $this->api->insertAccount(['email' => 'a@example.com']);
        $this->assertFalse($this->api->ok($this->api->get('get_account'))['data']['has_password']);
    }

    // ---- discovery --------------------------------------------------------------------

    /** @return array<string,array{0:string,1:array,2:array}> address, DNS map, expected reply */
    public static function discoveries(): array
    {
        $custom = fn (string $host) => ['success' => true, 'provider' => 'custom', 'imap_host' => $host, 'imap_port' => 993,
            'imap_ssl' => 1, 'smtp_host' => $host, 'smtp_port' => 465, 'smtp_ssl' => 1, 'requires_app_password' => false];
        $gmail = ['success' => true, 'provider' => 'gmail', 'imap_host' => 'imap.gmail.com', 'imap_port' => 993, 'imap_ssl' => 1,
            'smtp_host' => 'smtp.gmail.com', 'smtp_port' => 465, 'smtp_ssl' => 1, 'requires_app_password' => true];
        $outlook = ['success' => true, 'provider' => 'outlook', 'imap_host' => 'outlook.office365.com', 'imap_port' => 993,
            'imap_ssl' => 1, 'smtp_host' => 'smtp.office365.com', 'smtp_port' => 587, 'smtp_ssl' => 1, 'requires_app_password' => false];
        $noMx = ['success' => false, 'fallback_to_manual' => true, 'message' => 'No MX records found. Please enter server details manually.'];
        return [
            'lowest priority wins' => ['me@corp.example', ['corp.example' => ['mx' => [[20, 'mx2.corp.example'], [10, ' MX1.Corp.Example ']]]], $custom('mx1.corp.example')],
            'equal priorities keep order' => ['me@corp.example', ['corp.example' => ['mx' => [[5, 'b.corp.example'], [5, 'a.corp.example']]]], $custom('b.corp.example')],
            'google workspace' => ['me@firm.example', ['firm.example' => ['mx' => [[1, 'ASPMX.L.GOOGLE.COM']]]], $gmail],
            'legacy google domain' => ['me@old.example', ['old.example' => ['mx' => [[5, 'gmail-smtp-in.l.googlemail.com']]]], $gmail],
            'microsoft 365' => ['me@biz.example', ['biz.example' => ['mx' => [[0, 'biz-example.mail.protection.outlook.com']]]], $outlook],
            'no MX records' => ['me@quiet.example', [], $noMx],
            'last at sign decides' => ['a@b@corp.example', ['corp.example' => ['mx' => [[1, 'mx.corp.example']]]], $custom('mx.corp.example')],
            'no at sign' => ['corp.example', [], ['success' => false, 'error' => 'Invalid email address.']],
            'nothing after the at sign' => ['me@', [], ['success' => false, 'error' => 'Invalid email address.']],
        ];
    }

    /** @dataProvider discoveries */
    public function testDiscovery(string $email, array $dns, array $expected): void
    {
        $this->api->dns($dns);
        $r = $this->api->get('discover_mail_settings', ['email' => "  $email "]);
        $this->assertSame([200, $expected], [$r['status'], $r['json']]);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'), 'a proposal stores nothing');
    }

    public function testDiscoveryNeedsAnAddress(): void
    {
        $r = $this->api->get('discover_mail_settings', ['email' => '   ']);
        $this->assertSame([400, 'Email address is required.'], [$r['status'], $r['json']['error']]);
        $this->api->dns(['corp.example' => ['mx' => [[1, 'mx.corp.example']]]]);
        $form = $this->api->postForm('discover_mail_settings', ['email' => 'me@corp.example']);
        $this->assertSame('mx.corp.example', $form['json']['imap_host']);
    }
}
