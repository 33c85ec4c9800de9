<?php
// The composed message as a receiver sees it: sent through our aiosmtpd
// server and read back by Python's email package with its strict policy
// (parse_message.py beside this file). Every message must be exactly what
// send() returned, CRLF throughout, free of parser defects, with header lines
// within 998 octets and Base64 lines of at most 76 characters.
declare(strict_types=1);

namespace Pelago\Tests\Smtp;

use Pelago\Tests\Support\SmtpServer;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

require_once PELAGO_REPO . '/api/SmtpService.php';

final class CompositionTest extends TestCase
{
    private const PYTHON = '/usr/bin/python3';
    private static SmtpServer $server;

    public static function setUpBeforeClass(): void
    {
        self::$server = SmtpServer::start();
    }

    public static function tearDownAfterClass(): void
    {
        self::$server->stop();
    }

    /**
     * Sends one message and returns what the server received, parsed.
     * @return array{text:string, parsed:array}
     */
    private function deliver(string $to, string $subject, string $html, string $text = '', array $extra = [],
        array $attachments = [], string $fromName = 'Sender'): array
    {
        self::$server->clear();
        $smtp = new \SmtpService(['host' => 'localhost', 'port' => 465, 'ssl' => true, 'validate_cert' => true,
            'username' => 'user', 'password' => 'secret', 'from_email' => 'sender@example.com', 'from_name' => $fromName]);
        $port = self::$server->tlsPort();
        $smtp->dial = fn (string $host, int $p): string => '127.0.0.1:' . $port;
        $sent = $smtp->send($to, $subject, $html, $text, $extra, $attachments);

        $messages = self::$server->messages();
        $this->assertCount(1, $messages);
        $this->assertSame($sent, $messages[0]['data'], 'the server received something else than send() returned');
        $file = TempDir::make('smtp-msg') . '/message.eml';
        file_put_contents($file, $messages[0]['data']);
        exec(self::PYTHON . ' ' . escapeshellarg(__DIR__ . '/parse_message.py') . ' ' . escapeshellarg($file) . ' 2>&1', $out, $rc);
        $parsed = json_decode(implode("\n", $out), true);
        $this->assertSame(0, $rc, 'strict parse failed: ' . implode("\n", $out));
        $this->assertSame([], $parsed['defects']);
        $this->assertTrue($parsed['lines']['all_crlf'], 'a line does not end in CRLF');
        $this->assertLessThanOrEqual(998, $parsed['lines']['max_octets']);
        $this->assertLessThanOrEqual(76, $parsed['lines']['max_base64']);
        return ['text' => $sent, 'parsed' => $parsed];
    }

    public function testPlainTextOnly(): void
    {
        ['text' => $text, 'parsed' => $p] = $this->deliver('bob@example.org', 'Plain', '', "Hello\nWörld");
        $this->assertSame('multipart/alternative', $p['headers']['content_type']);
        $this->assertStringNotContainsString('=_pelago_mixed_', $text);
        $this->assertSame(['text/plain', 'text/html'], array_column($p['parts'], 'type'));
        $this->assertSame(['utf-8', 'utf-8'], array_column($p['parts'], 'charset'));
        $this->assertSame("Hello\nWörld", $p['parts'][0]['text']);
        $this->assertSame('', $p['parts'][1]['text']);
    }

    public function testHtmlWithTextMadeFromIt(): void
    {
        $html = '<p>Zwei<BR />Wörter &amp; mehr</p>';
        $p = $this->deliver('bob@example.org', 'HTML', $html)['parsed'];
        $this->assertSame("Zwei\nWörter &amp; mehr", $p['parts'][0]['text']);
        $this->assertSame($html, $p['parts'][1]['text']);
    }

    /** @return array<string,array{string,string}> */
    public static function htmlToText(): array
    {
        return [
            'br forms' => ['a<br>b<br/>c<br />d<BR  />e', "a\nb\nc\nd\ne"],
            'br with attributes gives no line feed' => ['a<br class="x">b', 'ab'],
            'comments go, text stays' => ['<div>one<!-- hidden --> two</div>', 'one two'],
            'style and script text stays' => ['<style>p{}</style><script>x()</script>t', 'p{}x()t'],
            'references untouched' => ['&lt;b&gt; &nbsp;', '&lt;b&gt; &nbsp;'],
        ];
    }

    /** @dataProvider htmlToText */
    public function testPlainTextFromHtml(string $html, string $text): void
    {
        $this->assertSame($text, \SmtpService::textFromHtml($html));
    }

    public function testAttachmentsWithNonAsciiNamesAndCleanedTypes(): void
    {
        $pdf = random_bytes(5000);
        $attachments = [
            ['name' => 'Übersicht März.pdf', 'type' => 'application/pdf', 'content' => $pdf],
            ['name' => '日本語 メモ.txt', 'type' => 'text/plain; charset=utf-8', 'content' => "メモ\n"],
            ['name' => 'plain.png', 'type' => 'image/png ', 'content' => 'png'],
            ['content' => 'no name, no type'],
        ];
        ['text' => $text, 'parsed' => $p] = $this->deliver('bob@example.org', 'Files', '<p>see</p>', '', [], $attachments);
        $this->assertSame('multipart/mixed', $p['headers']['content_type']);
        $files = array_slice($p['parts'], 2);
        $this->assertSame(['Übersicht März.pdf', '日本語 メモ.txt', 'plain.png', 'attachment'], array_column($files, 'filename'));
        $this->assertSame(array_column($files, 'filename'), array_column($files, 'name'));
        $this->assertSame(['application/pdf', 'application/octet-stream', 'application/octet-stream', 'application/octet-stream'],
            array_column($files, 'type'));
        $this->assertSame(['attachment', 'attachment', 'attachment', 'attachment'], array_column($files, 'disposition'));
        $this->assertSame(hash('sha256', $pdf), $files[0]['sha256']);
        $this->assertSame(hash('sha256', "メモ\n"), $files[1]['sha256']);
        $this->assertStringContainsString("filename*=UTF-8''%C3%9Cbersicht%20M%C3%A4rz.pdf\r\n", $text);
        $this->assertMatchesRegularExpression('/\r\n--=_pelago_mixed_[0-9a-f]{32}--\r\n$/', $text);
    }

    public function testLongNonAsciiSubjectNameAndRecipientList(): void
    {
        $subject = mb_substr(str_repeat('Grüße aus Köln – Ünïcödé ✓ ', 20), 0, 300);
        $this->assertSame(300, mb_strlen($subject));
        $name = str_repeat('Ærøskøbing Ōsaka ', 8);
        $to = [];
        for ($i = 0; $i < 80; $i++) {
            $to[] = "recipient.number.$i@example.org";
        }
        ['text' => $text, 'parsed' => $p] = $this->deliver(implode(', ', $to), $subject, '<p>x</p>', '', [], [], $name);
        $this->assertSame($subject, $p['headers']['subject']);
        $this->assertSame($name, $p['headers']['from_name']);
        $this->assertSame($to, $p['headers']['to']);
        $this->assertSame($to, self::$server->messages()[0]['to']);
        $head = explode("\r\n\r\n", $text, 2)[0];
        // folded to the recommended 78 octets (the boundary line alone is longer)
        foreach (explode("\r\n", $head) as $line) {
            if (!str_starts_with($line, 'Content-Type:')) {
                $this->assertLessThanOrEqual(78, strlen($line), $line);
            }
        }
    }

    public function testHostileAttachmentNameAndTypeCannotBreakAHeader(): void
    {
        $name = "evil\"\r\nX-Injected: yes\t\\\x00\x1b.pdf\";\r\n\r\n--boundary";
        $long = str_repeat('"q\\', 700) . '.txt';
        $attachments = [
            ['name' => $name, 'type' => "text/html\r\nX-Injected: yes", 'content' => 'a'],
            ['name' => $long, 'type' => 'text/plain', 'content' => 'b'],
            ['name' => "\r\n\t", 'type' => 'text/plain', 'content' => 'c'],
        ];
        ['text' => $text, 'parsed' => $p] = $this->deliver('bob@example.org', 'Hostile', '<p>x</p>', '', [], $attachments);
        $this->assertDoesNotMatchRegularExpression('/^X-Injected/mi', $text);
        $this->assertDoesNotMatchRegularExpression('/^--boundary/m', $text);
        $files = array_slice($p['parts'], 2);
        $this->assertCount(3, $files);
        $this->assertSame("evil\"X-Injected: yes\\.pdf\";--boundary", $files[0]['filename']);
        $this->assertSame($files[0]['filename'], $files[0]['name']);
        $this->assertSame('application/octet-stream', $files[0]['type']);
        $this->assertSame($long, $files[1]['filename']);
        $this->assertSame($long, $files[1]['name']);
        $this->assertSame('text/plain', $files[1]['type']);
        $this->assertSame('attachment', $files[2]['filename']);
    }

    public function testHeaderOrderAndExtraHeaders(): void
    {
        $extra = ['X-Priority' => '1', 'Bad Name' => 'skipped', 'X-Note' => "two\r\n\r\nlines", 'In-Reply-To' => '<a@b.example>', 'X_Under' => 'skipped'];
        ['text' => $text, 'parsed' => $p] = $this->deliver('Bob <bob@example.org>', 'Order', '<p>x</p>', '', $extra, [], 'Sender Näme');
        $this->assertSame(['Date', 'From', 'To', 'Subject', 'Message-ID', 'MIME-Version', 'X-Mailer', 'X-Priority', 'X-Note', 'In-Reply-To', 'Content-Type'],
            $p['headers']['names']);
        $this->assertSame('Sender Näme', $p['headers']['from_name']);
        $this->assertSame('sender@example.com', $p['headers']['from_address']);
        $this->assertSame(['bob@example.org'], $p['headers']['to']);
        $this->assertTrue($p['headers']['date_ok']);
        $this->assertMatchesRegularExpression('/^<\d+\.[0-9a-f]{13}@localhost>$/', $p['headers']['message_id']);
        $this->assertMatchesRegularExpression('/^Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}\r$/m', $text);
        $this->assertStringContainsString("\r\nX-Mailer: Pelago Webmail Engine/1.0\r\n", $text);
        $this->assertStringContainsString("\r\nX-Note: two lines\r\n", $text);
        $this->assertStringNotContainsString('Cc:', $text);
    }

    public function testEmptySubject(): void
    {
        $p = $this->deliver('bob@example.org', '', '<p>x</p>')['parsed'];
        $this->assertSame('', $p['headers']['subject']);
    }
}
