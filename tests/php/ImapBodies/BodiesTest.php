<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\ServerProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Bodies read from a real Dovecot: the MIME walk over small fixture messages,
 * no \Seen from reading, the body cache keyed by (account, folder, UID), and
 * mail as it comes from the world not breaking a read.
 */
final class BodiesTest extends TestCase
{
    private const PNG_URI = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

    private static Dovecot $dovecot;
    private static string $user;
    /** @var array<string,int> fixture file => UID in INBOX */
    private static array $uids = [];

    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('bodies-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        self::$dovecot = Dovecot::shared('dot');
        self::$user = self::$dovecot->addUser();
        foreach (glob(__DIR__ . '/fixtures/*.eml') as $file) {
            self::$uids[basename($file)] = self::$dovecot->append(self::$user, 'INBOX', (string) file_get_contents($file));
        }
    }

    private static function service(string $folder = 'INBOX', ?int $port = null): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => $port ?? self::$dovecot->imapsPort(),
            'username' => self::$user, 'password' => 'secret', 'folder' => $folder]);
    }

    /** Each test reads as its own account, so cache rows of other tests never answer. */
    private static function account(): int
    {
        return random_int(1000, PHP_INT_MAX >> 1);
    }

    /** @return array<string,array{0:string,1:array<string,mixed>}> */
    public static function mimeCases(): array
    {
        $pdf = ['part' => '2', 'filename' => 'report.pdf', 'encoding' => 3, 'type' => 3, 'subtype' => 'PDF'];
        return [
            'alternative: both versions' => ['alternative.eml', [
                'html' => '<p>Hello in <b>HTML</b>.</p>', 'text' => 'Hello in plain text.', 'attachments' => []]],
            'mixed with an alternative and a PDF: only the HTML, the PDF listed' => ['mixed-alternative-pdf.eml', [
                'html' => '<p>Report attached (html).</p>', 'text' => '', 'attachments' => [$pdf]]],
            'two plain parts: joined by a blank line' => ['two-plain.eml', [
                'html' => '', 'text' => "First part.\n\nSecond part.", 'attachments' => []]],
            'related with cid in upper case and in angle brackets' => ['related-cid.eml', [
                'html' => '<p>Logo: <img src="' . self::PNG_URI . '" alt="a" /> again <img src="' . self::PNG_URI
                    . '" alt="b" /> and lost </p>',
                'text' => '', 'attachments' => []]],
            'alternative with a calendar part' => ['calendar.eml', [
                'html' => '<p>You are <i>invited</i>.</p>', 'text' => "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR",
                'attachments' => []]],
            'a calendar beside HTML: data, not shown in the text' => ['calendar-beside-html.eml', [
                'html' => '<p>Meeting at <b>ten</b>.</p>', 'text' => "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR",
                'attachments' => []]],
            'ISO-8859-1 part (read as its Windows superset)' => ['latin1-part.eml', [
                'html' => '', 'text' => 'Café crème “quoted”', 'attachments' => []]],
            'single-part windows-1252' => ['cp1252-single.eml', [
                'html' => '', 'text' => "Price: € 5, “smart” quotes, naïve.\r\n", 'attachments' => []]],
            'unknown charset: bytes kept, still valid UTF-8' => ['unknown-charset.eml', [
                'html' => '', 'text' => "Plain words and a stray byte é here.\r\n", 'attachments' => []]],
            'name only as RFC 2231 filename*' => ['filename-star.eml', [
                'html' => '', 'text' => 'See the file.',
                'attachments' => [array_merge($pdf, ['filename' => 'my résumé.pdf'])]]],
            'PNG labelled JPEG: embedded as PNG, WebP dropped, named image listed' => ['mislabelled-image.eml', [
                'html' => '<p><img src="' . self::PNG_URI . '" alt="png" /></p>', 'text' => '',
                'attachments' => [['part' => '2', 'filename' => 'photo.jpg', 'encoding' => 3, 'type' => 5, 'subtype' => 'JPEG']]]],
            'named parts the sender showed inline are listed' => ['inline-named-parts.eml', [
                'html' => '', 'text' => 'Scan and photo below.', 'attachments' => [
                    ['part' => '2', 'filename' => 'scan.pdf', 'encoding' => 3, 'type' => 3, 'subtype' => 'PDF'],
                    ['part' => '3', 'filename' => 'photo.png', 'encoding' => 3, 'type' => 5, 'subtype' => 'PNG']]]],
            'the same Content-ID twice: the later part is shown' => ['duplicate-cid.eml', [
                'html' => '<p><img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC" alt="p" /></p>',
                'text' => '', 'attachments' => []]],
            'a forwarded message is listed, named from its subject, not walked' => ['nested-rfc822.eml', [
                'html' => '', 'text' => 'Forwarding the message below.', 'attachments' => [
                    ['part' => '2', 'filename' => 'inner.eml', 'encoding' => 0, 'type' => 2, 'subtype' => 'RFC822']]]],
            'raw 8-bit and encoded-word names' => ['name-8bit.eml', [
                'html' => '', 'text' => 'Notes.', 'attachments' => [
                    ['part' => '2', 'filename' => 'résumé.txt', 'encoding' => 0, 'type' => 0, 'subtype' => 'PLAIN'],
                    ['part' => '3', 'filename' => 'Rechnung März.pdf', 'encoding' => 3, 'type' => 3, 'subtype' => 'PDF']]]],
        ];
    }

    /** @dataProvider mimeCases */
    public function testMimeWalk(string $fixture, array $expected): void
    {
        $body = self::service()->getBody((string) self::$uids[$fixture], \Database::get(), self::account());
        self::assertFalse($body['cached']);
        self::assertSame($expected['html'], $body['html']);
        self::assertSame($expected['text'], $body['text']);
        self::assertCount(count($expected['attachments']), $body['attachments']);
        foreach ($expected['attachments'] as $i => $want) {
            $got = $body['attachments'][$i];
            self::assertSame($want, array_intersect_key($got, $want));
            self::assertIsInt($got['size']);
            self::assertGreaterThan(0, $got['size']);
        }
        self::assertNotFalse(json_encode($body), 'the record must be sendable as JSON');
    }

    /** Sizes are the files', not the parts' on the wire: 703 bytes sent as 966 of Base64 lines. */
    public function testAttachmentSizeIsTheDecodedSize(): void
    {
        $body = self::service()->getBody((string) self::$uids['base64-lines.eml'], \Database::get(), self::account());
        $sizes = array_column($body['attachments'], 'size', 'filename');
        self::assertSame(['small.pdf' => 703, 'notes.txt' => strlen("Café crème, a line long enough to be wrapped by the quoted-printable soft break.")], $sizes);

        $body = self::service()->getBody((string) self::$uids['mixed-alternative-pdf.eml'], \Database::get(), self::account());
        $raw = (string) file_get_contents(__DIR__ . '/fixtures/mixed-alternative-pdf.eml');
        preg_match('/base64\r\n\r\n(.*?)\r\n--m1--/s', $raw, $m);
        self::assertSame(strlen(base64_decode($m[1])), $body['attachments'][0]['size']);
    }

    /** @return array<string,array{0:string}> */
    public static function brokenMail(): array
    {
        return [
            'truncated multipart, bad Base64 and QP, script' => ['broken.eml'],
            'hostile HTML as the whole message' => ['hostile.eml'],
        ];
    }

    /** @dataProvider brokenMail */
    public function testBrokenMailStillReadsAndStaysInert(string $fixture): void
    {
        $body = self::service()->getBody((string) self::$uids[$fixture], \Database::get(), self::account());
        self::assertNotFalse(json_encode($body));
        self::assertDoesNotMatchRegularExpression('/<script|javascript:|\son\w+=|<iframe|<form|<meta|<base/i', $body['html']);
    }

    public function testReadingLeavesTheMessageUnreadAndTheSecondReadIsLocal(): void
    {
        $db = \Database::get();
        $account = self::account();
        $uid = self::$uids['related-cid.eml'];
        $first = self::service()->getBody((string) $uid, $db, $account);
        self::assertNotContains('\\Seen', self::$dovecot->flags(self::$user, 'INBOX', $uid));

        // A service pointing at a port where nothing listens: any server exchange would fail.
        $second = self::service('INBOX', Net::freePort())->getBody((string) $uid, $db, $account);
        self::assertTrue($second['cached']);
        self::assertSame($first['html'], $second['html']);
        self::assertSame($first['attachments'], $second['attachments']);

        $raw = self::service()->getRawMessage($uid);
        self::assertSame((string) file_get_contents(__DIR__ . '/fixtures/related-cid.eml'), $raw);
        self::assertNotContains('\\Seen', self::$dovecot->flags(self::$user, 'INBOX', $uid));
    }

    public function testRefreshReadsTheServerAgainAndAnEmptyRowIsNoCachedBody(): void
    {
        $db = \Database::get();
        $account = self::account();
        $uid = (string) self::$uids['alternative.eml'];
        $db->prepare("INSERT INTO cached_bodies (account_id, folder, uid, html_body, text_body, attachments) VALUES (?, 'INBOX', ?, '', '', '[]')")
            ->execute([$account, $uid]);
        self::assertFalse(self::service()->getBody($uid, $db, $account)['cached']);
        self::assertTrue(self::service()->getBody($uid, $db, $account)['cached']);

        $db->prepare("UPDATE cached_bodies SET text_body = 'stale' WHERE account_id = ? AND uid = ?")->execute([$account, $uid]);
        $fresh = self::service()->getBody($uid, $db, $account, true);
        self::assertFalse($fresh['cached']);
        self::assertSame('Hello in plain text.', $fresh['text']);
    }

    public function testStoredHtmlIsSanitisedAgainWhenRead(): void
    {
        $db = \Database::get();
        $account = self::account();
        $db->prepare("INSERT INTO cached_bodies (account_id, folder, uid, html_body, text_body, attachments) VALUES (?, 'INBOX', '77', ?, '', NULL)")
            ->execute([$account, '<p onclick="x()">old row<script>alert(1)</script></p>']);
        $body = self::service('INBOX', Net::freePort())->getBody('77', $db, $account);
        self::assertSame('<p>old row</p>', $body['html']);
        self::assertSame([], $body['attachments']);
    }

    public function testEqualUidsInTwoFoldersAreTwoMessages(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $inInbox = $d->append($user, 'INBOX', "Subject: inbox one\r\n\r\nThe inbox message.\r\n");
        $inArchive = $d->append($user, $archive, "Subject: archive one\r\n\r\nThe archived message.\r\n");
        self::assertSame($inInbox, $inArchive, 'fresh folders start at the same UID');

        $db = \Database::get();
        $account = self::account();
        $cfg = ['host' => 'localhost', 'port' => $d->imapsPort(), 'username' => $user, 'password' => 'secret'];
        $a = (new \ImapService($cfg + ['folder' => 'INBOX']))->getBody((string) $inInbox, $db, $account);
        $b = (new \ImapService($cfg + ['folder' => 'Archive']))->getBody((string) $inArchive, $db, $account);
        self::assertSame("The inbox message.\r\n", $a['text']);
        self::assertSame("The archived message.\r\n", $b['text']);
        // and each comes back from its own cache row
        $a2 = (new \ImapService($cfg + ['folder' => 'INBOX', 'port' => Net::freePort()]))->getBody((string) $inInbox, $db, $account);
        self::assertTrue($a2['cached']);
        self::assertSame($a['text'], $a2['text']);
    }

    public function testAFailedCacheWriteStillReturnsTheBodyAndLogs(): void
    {
        $dir = TempDir::make('broken-store');
        $db = new \PDO('sqlite:' . $dir . '/x.sqlite', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $db->exec('CREATE TABLE cached_bodies (account_id INTEGER, folder TEXT, uid TEXT, html_body TEXT, text_body TEXT, attachments TEXT)');
        $db->exec('CREATE TABLE folder_bindings (account_id INTEGER, folder TEXT, mailbox TEXT, uidvalidity INTEGER)');
        $db->exec("CREATE TRIGGER refuse BEFORE INSERT ON cached_bodies BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        $log = $dir . '/php.log';
        $old = ini_set('error_log', $log);
        try {
            $body = self::service()->getBody((string) self::$uids['two-plain.eml'], $db, self::account());
        } finally {
            ini_set('error_log', (string) $old);
        }
        self::assertSame("First part.\n\nSecond part.", $body['text']);
        self::assertStringContainsString('disk full', (string) file_get_contents($log));
    }

    public function testPrefetchCachesOrReportsFalse(): void
    {
        $db = \Database::get();
        $account = self::account();
        $svc = self::service();
        $svc->connect();
        $log = TempDir::make('prefetch') . '/php.log';
        $old = ini_set('error_log', $log);
        try {
            self::assertTrue($svc->prefetchBody(self::$uids['alternative.eml'], $db, $account));
            self::assertFalse($svc->prefetchBody(999999, $db, $account));
            // Recorded once: a later pass leaves it alone rather than failing on it again.
            self::assertFalse($svc->prefetchBody(999999, $db, $account));
        } finally {
            ini_set('error_log', (string) $old);
        }
        self::assertSame(1, substr_count((string) file_get_contents($log),
            'IMAP body prefetch failed for UID 999999: Message content unavailable from mail server (UID 999999).'));
        self::assertSame(['failed'], array_column(\Database::get()->query(
            "SELECT state FROM body_prefetch_records WHERE account_id = $account AND uid = '999999'")->fetchAll(), 'state'));
        self::assertTrue(self::service('INBOX', Net::freePort())->getBody((string) self::$uids['alternative.eml'], $db, $account)['cached']);
    }

    public function testALinkThatDropsMidFetchFailsTheReadAndCachesNothing(): void
    {
        $big = base64_encode(random_bytes(300000));
        $uid = self::$dovecot->append(self::$user, 'INBOX', "Subject: big\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
            . "--b\r\nContent-Type: application/octet-stream; name=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            . chunk_split($big, 76, "\r\n") . "--b--\r\n");
        $proxy = DropProxy::start(self::$dovecot->imapsPort(), 60000);
        $db = \Database::get();
        $account = self::account();
        $svc = self::service('INBOX', $proxy->port());
        $svc->connect();   // the session itself opens: the cut comes inside the body fetch
        try {
            $svc->getBody((string) $uid, $db, $account);
            self::fail('a read over a broken link succeeded');
        } catch (\ImapException $e) {
            self::assertStringStartsWith('IMAP Connection Failed', $e->getMessage());
        } finally {
            $proxy->stop();
        }
        $st = $db->prepare('SELECT COUNT(*) FROM cached_bodies WHERE account_id = ?');
        $st->execute([$account]);
        self::assertSame(0, (int) $st->fetchColumn());
    }

    /**
     * The server refuses the fetch of the whole text and then that of the
     * second part: the body is shown as far as it came, but not kept, so
     * the next open reads the server again and keeps the whole body.
     */
    public function testABodyWhosePartFetchWasRefusedIsShownButNotKept(): void
    {
        $db = \Database::get();
        $account = self::account();
        $uid = (string) self::$uids['two-plain.eml'];
        $proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        try {
            $proxy->fault('FETCH', 'refuse', 1, 'BODY.PEEK[TEXT]');
            $proxy->fault('FETCH', 'refuse', 1, 'BODY.PEEK[2]');
            $first = self::service('INBOX', $proxy->port())->getBody($uid, $db, $account);
            self::assertSame(['FETCH refuse', 'FETCH refuse'], $proxy->faultsMet(), implode("\n", $proxy->commands()));
            $second = self::service('INBOX', $proxy->port())->getBody($uid, $db, $account);
        } finally {
            $proxy->stop();
        }
        self::assertSame('First part.', $first['text']);
        self::assertSame([false, "First part.\n\nSecond part."], [$second['cached'], $second['text']]);
        self::assertTrue(self::service('INBOX', Net::freePort())->getBody($uid, $db, $account)['cached']);
    }

    /**
     * The library complains about the addresses of a forwarded message
     * while it fetches the message's header for its name (a message too
     * deeply nested to fetch whole is read part by part); the fetch
     * completed all the same, and the body is kept.
     */
    public function testAForwardedMessageWithOddAddressesIsKept(): void
    {
        $deep = "--n40\r\nContent-Type: text/plain\r\n\r\nDeep.\r\n--n40--\r\n";
        for ($level = 39; $level >= 2; $level--) {
            $deep = "--n$level\r\nContent-Type: multipart/mixed; boundary=n" . ($level + 1) . "\r\n\r\n$deep--n$level--\r\n";
        }
        $uid = (string) self::$dovecot->append(self::$user, 'INBOX', "Subject: forwarded\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=n1\r\n\r\n--n1\r\nContent-Type: message/rfc822\r\n\r\n"
            . "From: <<>> junk\r\nTo: @foo:bar@baz, x@\r\nCc: foo bar baz\r\nSubject: inner\r\n\r\nInner text.\r\n"
            . "--n1\r\nContent-Type: multipart/mixed; boundary=n2\r\n\r\n$deep--n1--\r\n");
        $db = \Database::get();
        $account = self::account();
        $body = self::service()->getBody($uid, $db, $account);
        self::assertSame('inner.eml', $body['attachments'][0]['filename'] ?? null, 'named from the header fetched on its own');
        self::assertTrue(self::service('INBOX', Net::freePort())->getBody($uid, $db, $account)['cached']);
    }

    /** A mixed message of $n small text parts, every tenth one an inline image its HTML part shows. */
    private static function manyParts(int $n): string
    {
        $png = base64_encode((string) base64_decode(substr(self::PNG_URI, strlen('data:image/png;base64,'))));
        $body = "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Start";
        for ($i = 10; $i < $n; $i += 10) {
            $body .= "<img src=\"cid:p$i\">";
        }
        $body .= "</p>\r\n";
        for ($i = 1; $i < $n; $i++) {
            $body .= $i % 10 === 0
                ? "--m\r\nContent-Type: image/png\r\nContent-ID: <p$i>\r\nContent-Transfer-Encoding: base64\r\n\r\n$png\r\n"
                : "--m\r\nContent-Type: text/plain\r\n\r\npart $i\r\n";
        }
        return "Subject: many parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
            . "preamble\r\n$body--m--\r\nepilogue\r\n";
    }

    /**
     * Boundary lines as mail writes them: bare line feeds, blanks after the
     * boundary, a nested boundary that starts with the outer one, a marker
     * in the middle of a line, a part without a header, an epilogue.
     */
    private static function oddBoundaries(string $eol): string
    {
        $lines = ['Subject: odd boundaries', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="b"', '',
            'preamble --b not a boundary', '--b  ', 'Content-Type: text/plain', '', 'first, with --b inside a line',
            '--b', '', 'no header at all', "--b\t", 'Content-Type: multipart/alternative; boundary="b1"', '', '--b1',
            'Content-Type: text/plain', '', 'inner plain', '--b1', 'Content-Type: text/html', '', '<p>inner html</p>', '--b1--',
            'inner epilogue', '--b', 'Content-Type: text/plain', '', 'last', '--b--  ', 'epilogue', '--b', 'after the end', ''];
        return implode($eol, $lines);
    }

    /** Every section cut from a message fetched whole is what the server answers for that section. */
    public function testSectionsCutLocallyAreTheServersOwn(): void
    {
        $uids = self::$uids + ['many parts' => self::$dovecot->append(self::$user, 'INBOX', self::manyParts(40)),
            'odd boundaries, CRLF' => self::$dovecot->append(self::$user, 'INBOX', self::oddBoundaries("\r\n")),
            'odd boundaries, LF' => self::$dovecot->append(self::$user, 'INBOX', self::oddBoundaries("\n"))];
        $svc = self::service();
        $stream = $svc->getStream();
        $checked = 0;
        foreach ($uids as $name => $uid) {
            $structure = imap_fetchstructure($stream, $uid, FT_UID);
            if (\ImapMime::children($structure) === []) {
                continue;
            }
            $sections = [];
            $text = (string) imap_body($stream, $uid, FT_UID | FT_PEEK);
            \ImapMime::sections($text, $structure, '', $sections);
            $this->assertNotEmpty($sections, $name);
            foreach ($sections as $section => [$start, $end]) {
                // Only parts are read from it; a container is only cut further.
                if ((int) \ImapMime::findPart($structure, (string) $section)->type === \ImapMime::TYPE_MULTIPART) {
                    continue;
                }
                $this->assertSame(imap_fetchbody($stream, $uid, (string) $section, FT_UID | FT_PEEK),
                    substr($text, $start, $end - $start), "$name, section $section");
                $checked++;
            }
        }
        $this->assertGreaterThan(60, $checked);
        $svc->close();
    }

    /** Reading a message of thousands of parts takes a few exchanges, not one per part. */
    public function testAMessageOfManyPartsIsFetchedInOneExchange(): void
    {
        $uid = self::$dovecot->append(self::$user, 'INBOX', self::manyParts(3000));
        $recorder = new ServerProcess('../php/ImapOperations/imap_recorder.py', ['--target-port', (string) self::$dovecot->imapsPort()]);
        try {
            $svc = self::service('INBOX', (int) $recorder->ready['port']);
            $svc->connect();
            $recorder->call('clear');
            $body = $svc->getBody((string) $uid, \Database::get(), self::account());
            $fetches = array_filter($recorder->call('commands'), fn (string $c) => preg_match('/^(UID )?FETCH /i', $c) === 1);
            $this->assertLessThanOrEqual(3, count($fetches), implode("\n", array_slice($fetches, 0, 10)));
            // The plain parts beside the HTML follow it, each shown as plain text.
            $this->assertSame('', $body['text']);
            $this->assertStringContainsString("<div><pre class=\"pelago-plain\">part 1</pre></div>\n<div><pre class=\"pelago-plain\">part 2</pre></div>", $body['html']);
            $this->assertStringEndsWith('<div><pre class="pelago-plain">part 2999</pre></div>', $body['html']);
            $this->assertSame(299, substr_count($body['html'], '<img src="' . self::PNG_URI . '"'));
            $svc->close();
        } finally {
            $recorder->stop();
        }
    }

    /**
     * A message nested deeper than the local cut takes is read part by part
     * (its body text is never fetched whole); one within it in one exchange.
     */
    public function testDeepNestingIsReadPartByPart(): void
    {
        $nested = static function (int $levels): string {
            $inner = "--n$levels\r\nContent-Type: text/plain\r\n\r\nDeep $levels.\r\n--n$levels--\r\n";
            for ($level = $levels - 1; $level >= 1; $level--) {
                $inner = "--n$level\r\nContent-Type: multipart/mixed; boundary=n" . ($level + 1) . "\r\n\r\n$inner--n$level--\r\n";
            }
            return "Subject: nested\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=n1\r\n\r\n$inner";
        };
        $uids = [];
        foreach ([10 => true, 40 => false] as $levels => $whole) {
            $uids[$levels] = self::$dovecot->append(self::$user, 'INBOX', $nested($levels));
        }
        $recorder = new ServerProcess('../php/ImapOperations/imap_recorder.py', ['--target-port', (string) self::$dovecot->imapsPort()]);
        try {
            $svc = self::service('INBOX', (int) $recorder->ready['port']);
            $svc->connect();
            foreach ([10 => true, 40 => false] as $levels => $whole) {
                $recorder->call('clear');
                $body = $svc->getBody((string) $uids[$levels], \Database::get(), self::account());
                $this->assertSame("Deep $levels.", $body['text']);
                $texts = preg_grep('/BODY\.PEEK\[TEXT\]/i', $recorder->call('commands'));
                $this->assertSame($whole, $texts !== [], "$levels levels");
            }
            $svc->close();
        } finally {
            $recorder->stop();
        }
    }

    /** @return array<string,array{0:string}> */
    public static function badUids(): array
    {
        return ['range' => ['1:*'], 'list' => ['5,6'], 'injection' => ['1 BODY[]'], 'zero' => ['0'], 'negative' => ['-1'], 'too big' => ['4294967296']];
    }

    /** @dataProvider badUids */
    public function testOnlyPlainUidsAreRead(string $uid): void
    {
        $this->expectException(\InvalidArgumentException::class);
        $this->expectExceptionMessage('Invalid message UID.');
        self::service('INBOX', Net::freePort())->getBody($uid, \Database::get(), self::account());
    }
}
