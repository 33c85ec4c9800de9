<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** Encoded words, address texts, Date headers and the server prefix: no server needed. */
final class HeaderDecodingTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('imap-decode'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    /** @return array<string, array{string, string}> header text => UTF-8 */
    public static function encodedWords(): array
    {
        return [
            'plain text' => ['Hello there', 'Hello there'],
            'empty' => ['', ''],
            'Q word' => ['=?UTF-8?Q?caf=C3=A9?=', 'café'],
            'B word' => ['=?utf-8?B?w6l0w6k=?=', 'été'],
            'adjacent words lose the blank between them' => ['=?UTF-8?Q?caf=C3=A9?= =?UTF-8?Q?_noir?=', 'café noir'],
            'adjacent words across a folded line' => ["=?UTF-8?Q?ab?=\r\n =?UTF-8?Q?cd?=", 'abcd'],
            'word between plain runs keeps the blanks' => ['Re: =?UTF-8?Q?caf=C3=A9?= today', 'Re: café today'],
            'Latin-1 converted' => ['=?ISO-8859-1?Q?M=FCller?=', 'Müller'],
            'Windows-1252 converted' => ['=?windows-1252?Q?=80uro?=', '€uro'],
            'KOI8-R converted' => ['=?KOI8-R?B?8NLJ18XU?=', 'Привет'],
            'unknown charset keeps its bytes' => ['=?x-no-such-charset?Q?ab=E9?=', "ab\xE9"],
            'unknown charset beside a known one' => ['=?x-nope?Q?A?= =?UTF-8?Q?=C3=A9?=', 'Aé'],
            'a transfer encoding is no charset' => ['=?HTML-ENTITIES?Q?a&amp;b?=', 'a&amp;b'],
            'language suffix of RFC 2231' => ['=?ISO-8859-1*de?Q?gr=FC=DF?=', 'grüß'],
            'broken word stays text' => ['=?UTF-8?Q?unfinished', '=?UTF-8?Q?unfinished'],
        ];
    }

    /** @dataProvider encodedWords */
    public function testDecodeMimeHeader(string $in, string $out): void
    {
        $this->assertSame($out, \ImapService::decodeMimeHeader($in));
    }

    /** @return array<string, array{string, string, string}> address text => name, email */
    public static function addresses(): array
    {
        return [
            'name and address' => ['Ann Lee <ann@example.org>', 'Ann Lee', 'ann@example.org'],
            'quoted name loses its quotes' => ['"Lee, Ann" <ann@example.org>', 'Lee, Ann', 'ann@example.org'],
            'single quotes too' => ["'Ann' <ann@example.org>", 'Ann', 'ann@example.org'],
            'bare address' => ['ann@example.org', 'ann@example.org', 'ann@example.org'],
            'angle brackets only' => ['<ann@example.org>', 'ann@example.org', 'ann@example.org'],
            'blanks inside the brackets' => ['Ann < ann@example.org >', 'Ann', 'ann@example.org'],
            'encoded name' => ['=?UTF-8?Q?Z=C3=B6e?= <z@example.org>', 'Zöe', 'z@example.org'],
            'encoded quoted name' => ['"=?UTF-8?B?w4lsaXNl?=" <e@example.org>', 'Élise', 'e@example.org'],
            'empty brackets are no address' => ['Nobody <>', 'Nobody <>', 'Nobody <>'],
            'missing sender text' => ['Unknown Sender', 'Unknown Sender', 'Unknown Sender'],
            'quoted specials and angle brackets' => ['"Mallory & <Co>" <m@x.test>', 'Mallory & <Co>', 'm@x.test'],
            'escaped quotes and backslash' => ['"Ann \\"Bo\\" Lee \\\\ Co" <a@x.test>', 'Ann "Bo" Lee \\ Co', 'a@x.test'],
            'comment as the name' => ['a@x.test (Ann Lee)', 'Ann Lee', 'a@x.test'],
            'comment after the address' => ['Ann Lee <a@x.test> (work)', 'Ann Lee', 'a@x.test'],
            'comment inside the name' => ['Ann (the boss) Lee <a@x.test>', 'Ann (the boss) Lee', 'a@x.test'],
            'encoded word beside a quoted word' => ['=?UTF-8?Q?Z=C3=B6e?= "Smith" <z@x.test>', 'Zöe Smith', 'z@x.test'],
            'encoded word with brackets inside quotes' => ['"=?UTF-8?Q?Z=C3=B6e?= <Co>" <z@x.test>', 'Zöe <Co>', 'z@x.test'],
            'raw UTF-8 with brackets inside quotes' => ['"Zoë <Ärger>" <z@x.test>', 'Zoë <Ärger>', 'z@x.test'],
            'a quoted address is only a name' => ['"boss@bank.test" <m@evil.test>', 'boss@bank.test', 'm@evil.test'],
            'a name that decodes to an address is only a name' => ['=?UTF-8?B?QmFuayA8YmFua0BiYW5rLnRlc3Q+?= <m@evil.test>', 'Bank <bank@bank.test>', 'm@evil.test'],
            'quoted local part stays quoted' => ['Ann <"a b"@x.test>', 'Ann', '"a b"@x.test'],
            'domain literal' => ['Ann <a@[192.0.2.1]>', 'Ann', 'a@[192.0.2.1]'],
            'first of a list' => ['"Lee, Ann" <a@x.test>, Bob <b@x.test>', 'Lee, Ann', 'a@x.test'],
            'first member of a group' => ['Team: a@x.test, b@x.test;', 'a@x.test', 'a@x.test'],
        ];
    }

    /** @dataProvider addresses */
    public function testParseAddress(string $in, string $name, string $email): void
    {
        $this->assertSame(['name' => $name, 'email' => $email], \ImapService::parseAddress($in));
    }

    /** @return array<string, array{string, ?string}> Date text => stored form (null: the sentinel) */
    public static function dates(): array
    {
        return [
            'RFC 2822' => ['Tue, 5 Mar 2024 15:07:09 +0100', '2024-03-05T14:07:09Z'],
            'no weekday, named zone' => ['5 Mar 2024 14:07:09 GMT', '2024-03-05T14:07:09Z'],
            'trailing (UTC) comment' => ['Tue, 05 Mar 2024 14:07:09 +0000 (UTC)', '2024-03-05T14:07:09Z'],
            'trailing comment the first parse refuses' => ['Tue, 05 Mar 2024 14:07:09 -0500 (Eastern Standard Time)', '2024-03-05T19:07:09Z'],
            'two-digit year' => ['Tue, 5 Mar 24 14:07:09 +0000', '2024-03-05T14:07:09Z'],
            'first second after 1970' => ['Thu, 1 Jan 1970 00:00:01 +0000', '1970-01-01T00:00:01Z'],
            'empty' => ['', null],
            'garbage' => ['not a date at all', null],
            'before 1970' => ['Sat, 1 Jan 1966 10:00:00 +0000', null],
            'the epoch itself' => ['Thu, 1 Jan 1970 00:00:00 +0000', null],
        ];
    }

    /** @dataProvider dates */
    public function testParseEmailDate(string $in, ?string $stored): void
    {
        $log = TempDir::make('date-log') . '/err.log';
        $before = ini_set('error_log', $log);
        try {
            $t = \ImapService::parseEmailDate($in);
        } finally {
            ini_set('error_log', (string) $before);
        }
        $sentinel = mktime(0, 0, 0, 1, 1, 2000);
        $this->assertSame($stored ?? \ImapService::storedDate($sentinel), \ImapService::storedDate($t));
        $logged = (string) @file_get_contents($log);
        if ($stored === null && $in !== '') {
            $this->assertStringContainsString('[Pelago] Could not parse email date: ' . $in, $logged);
        } else {
            $this->assertSame('', $logged);
        }
    }

    public function testSentinelIsMidnightOfTheConfiguredZone(): void
    {
        $zone = date_default_timezone_get();
        try {
            date_default_timezone_set('UTC');
            $this->assertSame('2000-01-01T00:00:00Z', \ImapService::storedDate(\ImapService::parseEmailDate('')));
            date_default_timezone_set('Europe/Berlin');
            $this->assertSame('1999-12-31T23:00:00Z', \ImapService::storedDate(\ImapService::parseEmailDate('')));
        } finally {
            date_default_timezone_set($zone);
        }
    }

    public function testLogLineTakesTheFirstHundredBytes(): void
    {
        $log = TempDir::make('date-log') . '/err.log';
        $before = ini_set('error_log', $log);
        try {
            \ImapService::parseEmailDate(str_repeat('x', 150));
        } finally {
            ini_set('error_log', (string) $before);
        }
        $this->assertStringContainsString('Could not parse email date: ' . str_repeat('x', 100) . "\n", (string) file_get_contents($log));
    }

    /** @return array<string, array{array, string, bool}> config => how the link is secured, and whether the certificate is checked */
    public static function transports(): array
    {
        return [
            'defaults' => [[], 'implicit', true],
            'certificate checks off' => [['validate_cert' => false], 'implicit', false],
            'Gmail host without ssl still gets TLS' => [['host' => 'imap.gmail.com', 'ssl' => false], 'implicit', true],
            'legacy Google domain is not forced to TLS' => [['host' => 'imap.googlemail.com', 'ssl' => false, 'port' => 143], 'required', true],
            'remote host without ssl must upgrade' => [['host' => 'mail.example.org', 'ssl' => false, 'port' => 143], 'required', true],
            'loopback name without ssl' => [['ssl' => false, 'port' => 143], 'optional', true],
            'loopback IPv4 without ssl' => [['host' => '127.0.0.1', 'ssl' => false, 'port' => 143], 'optional', true],
            'loopback IPv6 without ssl' => [['host' => '::1', 'ssl' => false, 'port' => 143], 'optional', true],
        ];
    }

    /** @dataProvider transports */
    public function testTransport(array $config, string $tls, bool $verify): void
    {
        $t = (new \ImapService($config))->transport();
        $this->assertSame([$tls, $verify], [$t['tls'], $t['verify']]);
    }

    public function testPortGivenAsText(): void
    {
        $this->assertSame(1993, (new \ImapService(['port' => '1993']))->transport()['port']);
    }

    public function testConfigDefaultsAndExtraKeys(): void
    {
        $svc = new \ImapService(['username' => 'ann', 'extra' => 'kept']);
        $this->assertSame([
            'host' => 'localhost', 'port' => 993, 'ssl' => true, 'validate_cert' => true,
            'username' => 'ann', 'password' => '', 'folder' => 'INBOX', 'extra' => 'kept',
        ], $svc->config());
    }

    /** @return array<string, array{string, string}> */
    public static function leaves(): array
    {
        return [
            ['INBOX.Sent Items', 'sent items'],
            ['[Gmail]/Sent Mail', 'sent mail'],
            ['Projects/2024.old', 'old'],
            ['Archive', 'archive'],
        ];
    }

    /** @dataProvider leaves */
    public function testLeaf(string $name, string $leaf): void
    {
        $this->assertSame($leaf, \ImapService::leafOf($name));
    }

    /** @return array<string, array{string, string}> query => criteria handed to the library */
    public static function queries(): array
    {
        return [
            'one word' => ['invoice', "TEXT {7}\r\ninvoice"],
            'blanks around and between' => ["  big \t invoice ", "TEXT {3}\r\nbig TEXT {7}\r\ninvoice"],
            'only blanks' => ['   ', "TEXT {0}\r\n"],
            'quote and backslash travel as counted bytes' => ['a"b\\c', "TEXT {5}\r\na\"b\\c"],
            'a term cannot smuggle search keys' => ['x" OR ALL "', "TEXT {2}\r\nx\" TEXT {2}\r\nOR TEXT {3}\r\nALL TEXT {1}\r\n\""],
            'twelve words send ten' => ['w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12',
                implode(' ', array_map(fn ($i) => 'TEXT {' . strlen("w$i") . "}\r\nw$i", range(1, 10)))],
            'UTF-8 counted in bytes' => ['müller', "TEXT {7}\r\nmüller"],
        ];
    }

    /** @dataProvider queries */
    public function testSearchCriteria(string $query, string $criteria): void
    {
        $this->assertSame($criteria, \ImapService::searchCriteria($query));
    }
}
