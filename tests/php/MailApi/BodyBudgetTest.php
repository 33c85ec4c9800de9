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

    /** $levels nested multipart/mixed containers around a short text and a Base64 attachment of $bytes. */
    private static function deeplyNested(int $levels, int $bytes): string
    {
        $inner = "--n$levels\r\nContent-Type: text/plain\r\n\r\nDeep text.\r\n"
            . "--n$levels\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"deep.bin\"\r\n"
            . "Content-Transfer-Encoding: base64\r\n\r\n" . chunk_split(base64_encode(random_bytes($bytes))) . "--n$levels--\r\n";
        for ($level = $levels - 1; $level >= 1; $level--) {
            $inner = "--n$level\r\nContent-Type: multipart/mixed; boundary=\"n" . ($level + 1) . "\"\r\n\r\n$inner--n$level--\r\n";
        }
        return self::message("Nested $levels", 'multipart/mixed; boundary="n1"', $inner);
    }

    /** A text part, then $lines boundary lines, each opening an empty part. */
    private static function boundaryLines(int $lines): string
    {
        return self::message('Boundary lines', 'multipart/mixed; boundary="b"',
            "--b\r\nContent-Type: text/plain\r\n\r\nMany lines.\r\n" . str_repeat("--b\r\n\r\n", $lines) . "--b--\r\n");
    }

    /** A mixed message whose alternative holds the sender's text and HTML of $n bold words. */
    private static function manyElements(int $n): string
    {
        return self::message('Bold words', 'multipart/mixed; boundary="m"',
            "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
            . "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe sender's own text.\r\n"
            . "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" . str_repeat('<b>x</b><br>', $n) . "</p>\r\n--a--\r\n"
            . "--m--\r\n");
    }

    /** One HTML table of $cells short cells, ten to a row, and no text version. */
    private static function longTable(int $cells): string
    {
        $rows = '';
        for ($i = 0; $i < $cells; $i += 10) {
            $rows .= '<tr>' . str_repeat("<td>$i</td>", 10) . "</tr>\r\n";
        }
        return self::message('Statement', 'text/html; charset=utf-8', "<table>$rows</table><p>Total: 42</p>\r\n");
    }

    /** One cycle of the worker from the archive under the run layout's memory limit; returns its exit code and output. */
    private static function runWorker(MailApi $api): array
    {
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '1',
            'PELAGO_MASTER_KEY' => $api->masterKey]);
        $p = proc_open([PHP_BINARY, '-d', 'memory_limit=512M', '-d', 'display_errors=stderr', PELAGO_PHAR, 'worker'],
            [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        return [proc_close($p), $out];
    }

    /**
     * Messages heavy in shape rather than size: each is read (formatted, or as
     * text with the notice), and a worker pass over their folder ends normally
     * with every body of the folder cached.
     */
    public function testMessagesHeavyInShapeAreReadAndDoNotStopTheWorker(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $before = $dovecot->append($user, 'INBOX', self::message('Before', 'text/plain', "Before.\r\n"));
        $cases = [
            // [uid, html expected, start of the text]
            'deeply nested' => [$dovecot->append($user, 'INBOX', self::deeplyNested(48, 4500 * 1000)), '', 'Deep text.'],
            'nested within the cut' => [$dovecot->append($user, 'INBOX', self::deeplyNested(20, 3400 * 1000)), '', 'Deep text.'],
            'boundary lines' => [$dovecot->append($user, 'INBOX', self::boundaryLines(1200000)), '', 'Many lines.'],
            'many elements' => [$dovecot->append($user, 'INBOX', self::manyElements(250000)), '', self::NOTICE . "\n\nThe sender's own text."],
            'long table' => [$dovecot->append($user, 'INBOX', self::longTable(200000)), '', self::NOTICE . "\n\n0000000000"],
            'elements within budget' => [$dovecot->append($user, 'INBOX', self::manyElements(15000)), '<p>' . str_repeat('<b>x</b><br />', 15000) . '</p>', ''],
        ];
        $after = $dovecot->append($user, 'INBOX', self::message('After', 'text/plain', "After.\r\n"), ['\Flagged']);
        $api = new MailApi();
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            [$code, $log] = self::runWorker($api);
            $this->assertSame(0, $code, $log);
            $this->assertStringNotContainsString('Allowed memory size', $log);
            $uids = array_map(fn (array $c) => $c[0], $cases);
            $all = array_merge([$before], array_values($uids), [$after]);
            $this->assertSame($all, array_map('intval', array_column($api->rows('SELECT uid FROM cached_headers WHERE account_id = ? ORDER BY uid', [$id]), 'uid')));
            $this->assertSame($all, array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ? ORDER BY uid', [$id]), 'uid')));
            $this->assertSame([['uid' => (string) $after, 'is_flagged' => 1]],
                $api->rows('SELECT uid, is_flagged FROM cached_headers WHERE account_id = ? AND is_flagged = 1', [$id]));

            foreach ($cases as $name => [$uid, $html, $text]) {
                foreach (['1', ''] as $refresh) {
                    $r = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $id, 'folder' => 'INBOX', 'refresh' => $refresh]);
                    $this->assertSame(200, $r['status'], "$name: " . substr($r['body'], 0, 300) . $api->server->log());
                    $this->assertSame($html, $r['json']['data']['html'], $name);
                    $this->assertSame($text, substr($r['json']['data']['text'], 0, strlen($text)), $name);
                }
            }
            $deep = $api->ok($api->get('get_body', ['uid' => (string) $cases['deeply nested'][0], 'account_id' => $id, 'folder' => 'INBOX']));
            $this->assertSame([['deep.bin', 4500 * 1000]], array_map(fn ($a) => [$a['filename'], $a['size']], $deep['data']['attachments']));
            $this->assertStringContainsString('Total: 42', $api->ok($api->get('get_body',
                ['uid' => (string) $cases['long table'][0], 'account_id' => $id, 'folder' => 'INBOX']))['data']['text']);
        } finally {
            $api->stop();
        }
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
