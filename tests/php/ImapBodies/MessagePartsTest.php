<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * Every part a person wrote reaches the reader, in the sender's order, through
 * the built archive and a real Dovecot: several HTML parts each whole, a plain
 * part beside HTML, what follows </html>, forwarded and nameless attachments
 * listed with a name, links to internationalised hosts, a stray body tag, a
 * right-to-left document, a reply whose inline pictures outweigh its text,
 * and a report too large to show formatted whose pictures are listed. The
 * reader shows what a browser shows: body tags written in attribute values
 * or raw text hide nothing, comments end where a browser ends them, what a
 * browser draws as text stays text and what it never draws is not shown.
 */
final class MessagePartsTest extends TestCase
{
    private static Dovecot $dovecot;
    private static string $user;
    private static MailApi $api;
    private static int $account;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared();
        self::$user = self::$dovecot->addUser(null, 'pw');
        self::$api = new MailApi();
        self::$account = self::$api->addAccount(self::$dovecot, self::$user, 'pw');
    }

    public static function tearDownAfterClass(): void
    {
        self::$api->stop();
    }

    /** @return array{html:string, text:string, attachments:list<array<string,mixed>>, cached:bool} */
    private static function open(int $uid): array
    {
        $r = self::$api->get('get_body', ['uid' => (string) $uid, 'account_id' => self::$account, 'folder' => 'INBOX']);
        self::assertSame(200, $r['status'], substr($r['body'], 0, 300) . substr(self::$api->server->log(), -2000));
        return $r['json']['data'];
    }

    /** Each needle is found after the one before it. */
    private static function assertInOrder(array $needles, string $haystack, string $name): void
    {
        $at = 0;
        foreach ($needles as $needle) {
            $found = strpos($haystack, $needle, $at);
            self::assertNotFalse($found, "$name: \"$needle\" missing or out of order in:\n" . substr($haystack, 0, 2000));
            $at = $found + strlen($needle);
        }
    }

    /**
     * fixture => [what the HTML shows, in order; attachments as [file name, type, subtype]; what it never holds].
     * @return array<string,array{0:string,1:list<string>,2:list<array{0:string,1:int,2:string}>,3?:list<string>}>
     */
    public static function shapes(): array
    {
        return [
            'text, photo, text: both HTML parts whole, the photo between them' => ['photo-between-html.eml',
                ['Before the photo.', '<img src="data:image/png;base64,', 'After the photo.'], [['photo.png', 5, 'PNG']]],
            'a photo whose Content-ID no text refers to: listed, not lost' => ['photo-with-id-unreferenced.eml',
                ['Before the photo.', 'After the photo.'], [['photo.png', 5, 'PNG']]],
            'a list footer in plain text after the HTML' => ['list-footer.eml',
                ['The post <b>itself</b>.', '<pre class="pelago-plain">_____', 'To unsubscribe, write to garden-leave@example.com'], []],
            'text after </html>' => ['after-html.eml',
                ['<p>The letter.</p>', '<p>Added after the document by the list.</p>'], []],
            'a forwarded message and a nameless PDF' => ['forwarded-nameless.eml',
                [], [['Quarterly résumé Q3 Q4.eml', 2, 'RFC822'], ['attachment.pdf', 3, 'PDF']]],
            'a link to an internationalised host' => ['idn-link.eml',
                ['<a href="https://xn--bcher-kva.example/katalog?q=1">the shop</a>'], []],
            'a stray body tag in the middle hides nothing before it' => ['stray-body.eml',
                ['<p>Quarterly figures</p>', '<td>Revenue</td>', '<p>Notes follow.</p>'], []],
            'a right-to-left document is shown right to left, its title as no text' => ['rtl-document.eml',
                ['<div dir="rtl" lang="he" xml:lang="he">', '<p>שלום, הנה העדכון שלנו.</p>', '</div>'], []],
            'body tags in attribute values hide neither the first nor the last paragraph' => ['body-markers-in-attributes.eml',
                ['<p>Read this warning first.</p>', 'alt="&lt;body&gt;"', '<p>The offer itself.</p>', 'title="&lt;/body&gt;"',
                    '<p>The disclaimer at the end.</p>'], []],
            'body tags in a style block, xmp, a text field and a script hide nothing' => ['body-markers-in-raw-text.eml',
                ['<p>Read this warning first.</p>', 'A page starts &lt;body&gt; here.', '<p>The offer itself.</p>',
                    'and ends &lt;/body&gt; there', '<p>The disclaimer at the end.</p>'], [], ['var end', 'margin: 0']],
            'comments ended as browsers end them hide nothing after them' => ['comments-ended-early.eml',
                ['<p>One.</p>', '<p>Two, after an empty comment.</p>', '<p>Three, after another.</p>',
                    '<p>Four, after a comment ended with a bang.</p>', '<p>Five.</p>'], [], ['a note']],
            'links in a text field, xmp and plaintext are text' => ['links-drawn-as-text.eml',
                ['<p>Write a link like this:</p>', '&lt;a href="https://login.example.net/"&gt;bank.example.com&lt;/a&gt; &amp; more',
                    '&lt;a href="https://login.example.net/"&gt;bank.example.com&lt;/a&gt; &amp;amp; more', '<p>And the rest is plain text:</p>',
                    '&lt;a href="https://login.example.net/"&gt;bank.example.com&lt;/a&gt;&lt;/plaintext&gt;'], [], ['<a ']],
            'links in frames, fallbacks and templates are not shown' => ['links-never-drawn.eml',
                ['<p>Before the frames.</p>', '<p>After the frames.</p>'], [], ['bank.example.com', 'login.example.net', 'Hidden', 'nested']],
        ];
    }

    /** @dataProvider shapes */
    public function testEveryPartIsShownInOrder(string $fixture, array $shown, array $attachments, array $never = []): void
    {
        $uid = self::$dovecot->append(self::$user, 'INBOX', (string) file_get_contents(__DIR__ . '/fixtures/parts/' . $fixture));
        $body = self::open($uid);
        self::assertInOrder($shown, $body['html'], $fixture);
        foreach ($never as $needle) {
            self::assertStringNotContainsString($needle, $body['html'], $fixture);
        }
        self::assertSame($attachments, array_map(static fn (array $a): array => [$a['filename'], $a['type'], $a['subtype']], $body['attachments']), $fixture);
        foreach ($body['attachments'] as $a) {
            self::assertGreaterThan(0, $a['size'], $fixture);
        }
        $again = self::open($uid);
        self::assertTrue($again['cached']);
        self::assertSame([$body['html'], $body['attachments']], [$again['html'], $again['attachments']], 'the cached body shows as the first open did');
    }

    /**
     * The reference a picture between the parts is shown by is ours alone:
     * neither the sender's HTML nor another part's Content-ID can take it,
     * so the picture shows once, where it stands, as itself.
     */
    public function testASenderCannotWriteTheReferenceOfAPictureBetweenParts(): void
    {
        $uid = self::$dovecot->append(self::$user, 'INBOX', (string) file_get_contents(__DIR__ . '/fixtures/parts/forged-part-reference.eml'));
        $body = self::open($uid);
        self::assertSame(2, substr_count($body['html'], '<img'), $body['html']);
        self::assertInOrder(['Mine: ', '<img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB', '<img src="data:image/gif;base64,'],
            $body['html'], 'forged-part-reference.eml');
        self::assertSame([['image.png', '2'], ['image.gif', '3'], ['other.png', '4']],
            array_map(static fn (array $a): array => [$a['filename'], $a['part']], $body['attachments']));
    }

    /**
     * Each part is read as a document of its own: an attribute left open at
     * the end of one part (here a title, before a picture too large to put
     * into the text) takes nothing of the next, so no sender reads back the
     * reference a picture between parts is given.
     */
    public function testAPartLeftOpenTakesNothingOfTheNext(): void
    {
        $message = static fn (string $id, string ...$parts): string => "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\n"
            . "Subject: references\r\nDate: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <$id@example.com>\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n" . implode('', array_map(static fn (string $p): string => "--m1\r\n$p\r\n", $parts))
            . "--m1--\r\n";
        $html = static fn (string $text): string => "Content-Type: text/html; charset=utf-8\r\n\r\n$text";
        $picture = static fn (string $type, string $bytes): string => "Content-Type: image/$type\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            . chunk_split(base64_encode($bytes), 76, "\r\n");
        // 1.5 MB of text leaves no room to put the picture into the text: its reference stays.
        $leak = self::$dovecot->append(self::$user, 'INBOX', $message('leak', $html("<p>Before.</p><p title='"),
            $picture('png', self::screenshot(200 * 1024)), $html("'>After.</p><p>" . str_repeat('Filler words. ', 110000) . '</p>')));
        $body = self::open($leak);
        self::assertStringNotContainsString('pelago-part-', $body['html']);
        self::assertInOrder(['<p>Before.</p>', "'&gt;After."], $body['html'], 'leak');
    }

    /** The forwarded message listed without a name of its own downloads as the message itself. */
    public function testAForwardedMessageDownloadsWhole(): void
    {
        $uid = self::$dovecot->append(self::$user, 'INBOX', (string) file_get_contents(__DIR__ . '/fixtures/parts/forwarded-nameless.eml'));
        $part = self::open($uid)['attachments'][0];
        $r = self::$api->server->get('attachment.php', ['account_id' => self::$account, 'uid' => (string) $uid, 'folder' => 'INBOX',
            'part' => $part['part'], 'filename' => $part['filename']]);
        self::assertSame(200, $r['status'], $r['body']);
        self::assertStringStartsWith("From: Carol <carol@example.com>\r\nSubject:", $r['body']);
        self::assertStringContainsString('The figures.', $r['body']);
    }

    /** Nested deeper than the local cut takes, the message is read part by part: the name comes from the forwarded header alone. */
    public function testAForwardedMessageReadPartByPartIsNamedFromItsHeader(): void
    {
        $fixture = (string) file_get_contents(__DIR__ . '/fixtures/parts/forwarded-nameless.eml');
        [$header, $inner] = explode("\r\n\r\n", $fixture, 2);
        for ($level = 40; $level >= 1; $level--) {
            $inner = "--d$level\r\nContent-Type: multipart/mixed; boundary=\"" . ($level === 40 ? 'm1' : 'd' . ($level + 1)) . "\"\r\n\r\n$inner\r\n--d$level--\r\n";
        }
        $header = str_replace('boundary="m1"', 'boundary="d1"', $header);
        $uid = self::$dovecot->append(self::$user, 'INBOX', "$header\r\n\r\n$inner");
        $names = array_column(self::open($uid)['attachments'], 'filename');
        self::assertSame(['Quarterly résumé Q3 Q4.eml', 'attachment.pdf'], $names);
    }

    /**
     * Read part by part, each forwarded message's header is a round trip of
     * its own: the first fifty are named from their subjects, the rest keep
     * the name of one without a subject, so that thousands of them cost no
     * more than a few.
     */
    public function testForwardedMessagesReadPartByPartAreNamedFromAFewHeaders(): void
    {
        $inner = '';
        for ($n = 1; $n <= 60; $n++) {
            $inner .= "--f\r\nContent-Type: message/rfc822\r\n\r\nFrom: Carol <carol@example.com>\r\nSubject: Report $n\r\n\r\nThe figures.\r\n";
        }
        $inner = "Content-Type: multipart/mixed; boundary=f\r\n\r\n$inner--f--\r\n";
        // Nested deeper than the local cut takes.
        for ($level = 40; $level >= 1; $level--) {
            $inner = "Content-Type: multipart/mixed; boundary=d$level\r\n\r\n--d$level\r\n$inner--d$level--\r\n";
        }
        $uid = self::$dovecot->append(self::$user, 'INBOX', "From: Ann <ann@example.com>\r\nSubject: sixty reports\r\nMIME-Version: 1.0\r\n$inner");
        $names = array_column(self::open($uid)['attachments'], 'filename');
        $expected = array_merge(array_map(static fn (int $n): string => "Report $n.eml", range(1, 50)), array_fill(0, 10, 'Forwarded message.eml'));
        self::assertSame($expected, $names);
    }

    /**
     * Thousands of text parts (a digest of 7,000 posts, 25 MB): each part a
     * paragraph of the text, in order, up to the text's own limit; it opens
     * at the first try, as every later one, and is never given up midway.
     */
    public function testAMessageOfThousandsOfTextPartsOpens(): void
    {
        $mime = "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: the digest\r\n"
            . "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <digest@example.com>\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=d1\r\n\r\n";
        for ($n = 1; $n <= 7000; $n++) {
            $mime .= "--d1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" . str_repeat("Post $n, a line of it.\r\n", 150);
        }
        $uid = self::$dovecot->append(self::$user, 'INBOX', $mime . "--d1--\r\n");

        $body = self::open($uid);
        self::assertSame('', $body['html']);
        self::assertInOrder(["Post 1, a line of it.", "Post 1, a line of it.\n\nPost 2, a line of it.", 'Post 1000, a line of it.'], $body['text'], 'the digest');
        $again = self::open($uid);
        self::assertTrue($again['cached']);
        self::assertSame($body['text'], $again['text']);
    }

    /**
     * A nameless document is listed from the structure alone: an 80 MB one
     * beside a short note opens within a third of the run layout's 512 MB,
     * the bound every message is held to.
     */
    public function testANamelessDocumentIsListedWithoutBeingRead(): void
    {
        $line = str_repeat('A', 76) . "\r\n";   // each line decodes to 57 bytes
        $lines = intdiv(80 * 1024 * 1024, 57);
        $uid = self::$dovecot->append(self::$user, 'INBOX', "From: Ann <ann@example.com>\r\nSubject: the image of the disk\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=m1\r\n\r\n--m1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe disk, as you asked.\r\n"
            . "--m1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" . str_repeat($line, $lines) . "--m1--\r\n");
        $api = new MailApi([], null, ['memory_limit' => '170M']);
        try {
            $account = $api->addAccount(self::$dovecot, self::$user, 'pw');
            $r = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $account, 'folder' => 'INBOX']);
            self::assertSame(200, $r['status'], substr($r['body'], 0, 300) . substr($api->server->log(), -1000));
            $body = $r['json']['data'];
            self::assertStringContainsString('The disk, as you asked.', $body['text']);
            self::assertSame([['attachment.bin', '2', $lines * 57]],
                array_map(static fn (array $a): array => [$a['filename'], $a['part'], $a['size']], $body['attachments']));
        } finally {
            $api->stop();
        }
    }

    /** A PNG of about $bytes whose pixels do not compress, as a screenshot of photos would be. */
    private const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    private const GIF_1X1 = 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

    private static function screenshot(int $bytes): string
    {
        $width = 400;
        $height = intdiv($bytes, $width * 3);
        $rows = '';
        for ($y = 0; $y < $height; $y++) {
            $rows .= "\0" . random_bytes($width * 3);
        }
        $chunk = static fn (string $type, string $data): string => pack('N', strlen($data)) . $type . $data . pack('N', crc32($type . $data));
        return "\x89PNG\r\n\x1a\n" . $chunk('IHDR', pack('NNCCCCC', $width, $height, 8, 2, 0, 0, 0))
            . $chunk('IDAT', (string) gzcompress($rows, 1)) . $chunk('IEND', '');
    }

    /**
     * Four screenshots beside a 450 KB reply: of 500 KB (2 MB, the text alone
     * within its limit, the whole past it), and of 480 KB, where all four
     * would fit only if the sanitiser did not lengthen the HTML.
     * @return array<string,array{0:int}>
     */
    public static function pictureSizes(): array
    {
        return ['four of 500 KB' => [500 * 1024], 'four of 480 KB' => [480 * 1024]];
    }

    /**
     * A 450 KB reply with four screenshots: its HTML is well within its own
     * limit, so it shows formatted, with the pictures that fit, and the rest
     * listed as attachments the reader marks as left out of the text; at
     * every later open as at the first, though the sanitiser lengthens it.
     *
     * @dataProvider pictureSizes
     */
    public function testInlinePicturesNeverTurnAReplyIntoText(int $pictureBytes): void
    {
        $quoted = '';
        for ($i = 0; strlen($quoted) < 450 * 1024; $i++) {
            // Bare ampersands, as people write them: the sanitised HTML comes out half as long again.
            $quoted .= "<p>Line $i: R&D, Q&A, P&L & T&C.</p>\r\n";
        }
        $mime = "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: Re: the screenshots\r\n"
            . "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <screens-$pictureBytes@example.com>\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/related; boundary=r1\r\n\r\n--r1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Here they are.</p>";
        for ($n = 1; $n <= 4; $n++) {
            $mime .= "<p><img src=\"cid:shot$n@example.com\" alt=\"shot $n\"></p>";
        }
        $mime .= "<blockquote>$quoted</blockquote>\r\n";
        for ($n = 1; $n <= 4; $n++) {
            $mime .= "--r1\r\nContent-Type: image/png\r\nContent-ID: <shot$n@example.com>\r\nContent-Disposition: inline; filename=\"shot$n.png\"\r\n"
                . "Content-Transfer-Encoding: base64\r\n\r\n" . chunk_split(base64_encode(self::screenshot($pictureBytes)), 76, "\r\n");
        }
        $uid = self::$dovecot->append(self::$user, 'INBOX', $mime . "--r1--\r\n");

        $body = self::open($uid);
        self::assertSame('', $body['text'], 'shown formatted, not as text');
        self::assertStringContainsString('<p>Here they are.</p>', $body['html']);
        self::assertStringContainsString('Line 100: R&amp;D', $body['html']);
        $shown = substr_count($body['html'], '<img src="data:image/png;base64,');
        $left = array_column(array_filter($body['attachments'], static fn (array $a): bool => ($a['not_inlined'] ?? false) === true), 'filename');
        self::assertGreaterThan(0, $shown);
        self::assertSame(4, $shown + count($left), 'every picture is shown or listed: ' . implode(', ', $left));
        self::assertSame([], array_diff($left, ['shot1.png', 'shot2.png', 'shot3.png', 'shot4.png']));
        $again = self::open($uid);
        self::assertTrue($again['cached']);
        self::assertSame([$body['html'], $body['attachments']], [$again['html'], $again['attachments']]);
    }

    /**
     * A report of 12,500 table rows with a logo and a chart its HTML refers
     * to by Content-ID (small enough for both to fit beside it) has more
     * elements than the sanitiser takes: shown as text, which can show no
     * picture, so both are listed with the attachments (marked as left out
     * of the text), at the first open and from the cache.
     */
    public function testAMessageShownAsTextListsItsPictures(): void
    {
        $rows = '';
        for ($i = 1; $i <= 12500; $i++) {
            $rows .= "<tr><td>Order $i</td><td>Shipped</td><td>EUR " . (100 + $i) . ".00</td></tr>\r\n";
        }
        $png = base64_decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQAY3Y2wAAAAAElFTkSuQmCC');
        $mime = "From: Reports <reports@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: the orders report\r\n"
            . "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\nMessage-ID: <orders-report@example.com>\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/related; boundary=r1\r\n\r\n--r1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            . "<p><img src=\"cid:logo@example.com\" alt=\"Logo\"></p><p><img src=\"cid:chart@example.com\" alt=\"Chart\"></p><table>$rows</table>\r\n";
        foreach (['logo', 'chart'] as $name) {
            $mime .= "--r1\r\nContent-Type: image/png\r\nContent-ID: <$name@example.com>\r\nContent-Disposition: inline; filename=\"$name.png\"\r\n"
                . "Content-Transfer-Encoding: base64\r\n\r\n" . base64_encode($png) . "\r\n";
        }
        $uid = self::$dovecot->append(self::$user, 'INBOX', $mime . "--r1--\r\n");

        $body = self::open($uid);
        self::assertSame('', $body['html'], 'shown as text');
        self::assertStringContainsString('Order 12500', $body['text']);
        $listed = static fn (array $b): array => array_map(static fn (array $a): array => [$a['filename'], $a['not_inlined'] ?? false], $b['attachments']);
        self::assertSame([['logo.png', true], ['chart.png', true]], $listed($body));
        $again = self::open($uid);
        self::assertTrue($again['cached']);
        self::assertSame($listed($body), $listed($again));
    }
}
