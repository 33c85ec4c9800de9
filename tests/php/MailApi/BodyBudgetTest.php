<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * One message cannot make itself unreadable or stop a sync: inline images and
 * bodies are bounded, through the built archive with the run layout's memory
 * limit, against the Dovecot harness.
 */
final class BodyBudgetTest extends TestCase
{
    private const CUT_NOTICE = '[Pelago Mail: the rest of this message is too large to show here. Export it to read it in full.]';
    private const NOTICE = '[Pelago Mail: this message is too large to show as formatted; it is shown as plain text. Export it to read it in full.]';

    /** A valid grey PNG of about $bytes bytes that does not compress. */
    private static function png(int $bytes): string
    {
        $width = 1024;
        $raw = '';
        for ($row = 0, $rows = intdiv($bytes, $width + 1) + 1; $row < $rows; $row++) {
            $raw .= "\0" . random_bytes($width);
        }
        $chunk = fn (string $type, string $data): string => pack('N', strlen($data)) . $type . $data . pack('N', crc32($type . $data));
        return "\x89PNG\r\n\x1a\n" . $chunk('IHDR', pack('NNCCCCC', $width, $rows, 8, 0, 0, 0, 0))
            . $chunk('IDAT', (string) gzcompress($raw, 0)) . $chunk('IEND', '');
    }

    private static function message(string $subject, string $contentType, string $body): string
    {
        return "From: Sender <s@example.com>\r\nTo: me@example.com\r\nSubject: $subject\r\n"
            . "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" . bin2hex(random_bytes(6)) . "@example.com>\r\n"
            . "MIME-Version: 1.0\r\nContent-Type: $contentType\r\n\r\n" . $body;
    }

    /** 1 MB image referenced 100 times from its HTML part. */
    private static function imageHundredTimes(): string
    {
        $html = '<p>Look:</p>' . str_repeat('<p><img src="cid:big@example.com" alt="x"></p>', 100);
        return self::message('Hundred images', 'multipart/related; boundary="b1"',
            "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n$html\r\n"
            . "--b1\r\nContent-Type: image/png\r\nContent-ID: <big@example.com>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            . chunk_split(base64_encode(self::png(1000 * 1000))) . "--b1--\r\n");
    }

    /** HTML beyond what the sanitiser is given, with a script whose text must not show. */
    private static function hugeHtml(): string
    {
        $rows = '';
        for ($i = 0; $i < 200000; $i++) {
            $rows .= "<p>word $i</p>\r\n";
        }
        return self::message('Huge page', 'text/html; charset=utf-8',
            "<html><head><style>p { color: red }</style><script>steal()</script></head><body>$rows</body></html>\r\n");
    }

    public function testOneHeavyMessageNeitherFailsTheSyncNorItsOwnRead(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $images = $dovecot->append($user, 'INBOX', self::imageHundredTimes());
        $huge = $dovecot->append($user, 'INBOX', self::hugeHtml());
        $plain = $dovecot->append($user, 'INBOX', self::message('Plain', 'text/plain', "Just words.\r\n"));
        $api = new MailApi();
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            // The sync prefetches every new body: each one is cached, the heavy ones too.
            $sync = $api->postForm('sync', ['account_id' => (string) $id, 'folder' => 'INBOX']);
            $this->assertSame(200, $sync['status'], $sync['body'] . $api->server->log());
            $this->assertSame(3, $sync['json']['stats']['synced_new']);
            $cached = array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ? ORDER BY uid', [$id]), 'uid'));
            $this->assertSame([$images, $huge, $plain], $cached);

            foreach ([true, false] as $refresh) {
                $query = ['account_id' => $id, 'folder' => 'INBOX'] + ($refresh ? ['refresh' => '1'] : []);
                $r = $api->get('get_body', ['uid' => (string) $images] + $query);
                $this->assertSame(200, $r['status'], $r['body'] . $api->server->log());
                // Inlined while the image budget lasts (twice 1 MB), the other references dropped.
                $html = $r['json']['data']['html'];
                $this->assertSame(2, substr_count($html, 'src="data:image/png;base64,'));
                $this->assertSame(2, substr_count($html, '<img'));
                $this->assertSame(101, substr_count($html, '<p>'));
                $this->assertLessThan(4 * 1024 * 1024, strlen($r['body']));

                $r = $api->get('get_body', ['uid' => (string) $huge] + $query);
                $this->assertSame(200, $r['status'], $r['body']);
                $this->assertSame('', $r['json']['data']['html']);
                $text = $r['json']['data']['text'];
                $this->assertStringStartsWith(self::NOTICE . "\n\nword 0\n\nword 1\n\n", $text);
                $this->assertStringContainsString("word 199999", $text);
                $this->assertStringNotContainsString('steal()', $text);
                $this->assertStringNotContainsString('color: red', $text);
            }
            $r = $api->ok($api->get('get_body', ['uid' => (string) $plain, 'account_id' => $id, 'folder' => 'INBOX']));
            $this->assertSame("Just words.\r\n", $r['data']['text']);

            // A long text is cut once, with a notice, read fresh or from the cache.
            $long = $dovecot->append($user, 'INBOX', self::message('Long', 'text/plain', str_repeat("line of text\r\n", 400000)));
            foreach (['1', ''] as $refresh) {
                $text = $api->ok($api->get('get_body', ['uid' => (string) $long, 'account_id' => $id, 'folder' => 'INBOX', 'refresh' => $refresh]))['data']['text'];
                $this->assertStringEndsWith("line of text\n\n" . self::CUT_NOTICE, $text);
                $this->assertSame(1, substr_count($text, self::CUT_NOTICE));
                $this->assertLessThanOrEqual(4 * 1024 * 1024, strlen($text));
            }
            // A cache row of an earlier version, with HTML over the budget, is shown as text too.
            $api->db()->prepare('UPDATE cached_bodies SET html_body = ?, text_body = ? WHERE account_id = ? AND uid = ?')
                ->execute([str_repeat('<p>old row</p>', 300000), '', $id, (string) $plain]);
            $r = $api->ok($api->get('get_body', ['uid' => (string) $plain, 'account_id' => $id, 'folder' => 'INBOX']));
            $this->assertSame(['', self::NOTICE . "\n\nold row\nold row"], [$r['data']['html'], substr($r['data']['text'], 0, strlen(self::NOTICE) + 17)]);
        } finally {
            $api->stop();
        }
    }
}
