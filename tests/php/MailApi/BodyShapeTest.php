<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\HtmlShapes;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * A message costs by its size, not its shape, and is never shown as empty:
 * through the built archive under the run layout's memory limit, against the
 * Dovecot harness, with every request and worker cycle under a CPU limit far
 * above what a budgeted body costs and far below what these shapes cost the
 * sanitiser without their budgets.
 */
final class BodyShapeTest extends TestCase
{
    private const TOO_LARGE = '[Pelago Mail: this message is too large to show as formatted; it is shown as plain text. Export it to read it in full.]';
    private const NOT_FORMATTED = '[Pelago Mail: this message could not be shown as formatted; it is shown as plain text. Export it to read it in full.]';
    private const PARTS_UNREAD = '[Pelago Mail: the parts of this message could not be read; it is shown as the server stores it. Export it to read it in full.]';
    private const CPU_SECONDS = '60';

    private static function message(string $subject, string $contentType, string $body, string $extraHeader = ''): string
    {
        return "From: Sender <s@example.com>\r\nTo: me@example.com\r\nSubject: $subject\r\n"
            . "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" . bin2hex(random_bytes(6)) . "@example.com>\r\n" . $extraHeader
            . "MIME-Version: 1.0\r\nContent-Type: $contentType\r\n\r\n" . $body;
    }

    private static function html(string $subject, string $html): string
    {
        return self::message($subject, 'text/html; charset=utf-8', $html . "\r\n");
    }

    private static function api(): MailApi
    {
        return new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
    }

    /** One cycle of the worker from the archive under the run layout's memory limit and the CPU limit; returns its exit code and output. */
    private static function runWorker(MailApi $api): array
    {
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '1',
            'PELAGO_MASTER_KEY' => $api->masterKey]);
        $p = proc_open([PHP_BINARY, '-d', 'memory_limit=512M', '-d', 'max_execution_time=' . self::CPU_SECONDS, '-d', 'display_errors=stderr',
            PELAGO_PHAR, 'worker'], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        return [proc_close($p), $out];
    }

    /** @return array{html:string, text:string, cached:bool} */
    private function body(MailApi $api, int $account, int $uid, string $refresh, string $name): array
    {
        $r = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $account, 'folder' => 'INBOX', 'refresh' => $refresh]);
        $this->assertSame(200, $r['status'], "$name: " . substr($r['body'], 0, 300) . substr($api->server->log(), -2000));
        return $r['json']['data'];
    }

    /**
     * Bodies past a budget, the newest of the folder, are prefetched by a
     * worker cycle that ends normally and read as text with the notice, from
     * the cache and fresh; ordinary mail beside them stays formatted.
     */
    public function testBodiesPastABudgetAreShownAsTextAndOrdinaryMailStaysFormatted(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $ordinary = [];
        foreach (HtmlShapes::ordinary() as $name => [$html, $words]) {
            $ordinary[$name] = [$dovecot->append($user, 'INBOX', self::html($name, $html)), $words];
        }
        $past = [];
        foreach ([...HtmlShapes::pastBudget(), ...HtmlShapes::pastCheckedBudget()] as $name => [, $html, $words]) {
            $past[$name] = [$dovecot->append($user, 'INBOX', self::html($name, $html)), $words];
        }
        $api = self::api();
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            [$code, $log] = self::runWorker($api);
            $this->assertSame(0, $code, $log);
            $this->assertStringNotContainsString('Fatal error', $log);
            $cached = array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$id]), 'uid'));
            $this->assertSame([], array_diff(array_column($past, 0), $cached), 'every body past a budget is prefetched');

            foreach ($past as $name => [$uid, $words]) {
                foreach (['', '1'] as $refresh) {
                    $body = $this->body($api, $id, $uid, $refresh, $name);
                    $this->assertSame([$refresh === '', ''], [$body['cached'], $body['html']], $name);
                    $this->assertStringStartsWith(self::TOO_LARGE . "\n\n", $body['text'], $name);
                    foreach ($words as $word) {
                        $this->assertStringContainsString($word, $body['text'], $name);
                    }
                }
            }
            foreach ($ordinary as $name => [$uid, $words]) {
                foreach (['1', ''] as $refresh) {
                    $body = $this->body($api, $id, $uid, $refresh, $name);
                    $this->assertSame('', $body['text'], $name);
                    foreach ($words as $word) {
                        $this->assertStringContainsString($word, $body['html'], $name);
                    }
                }
            }
        } finally {
            $api->stop();
        }
    }

    /**
     * A message whose parts give nothing to show, or whose HTML the sanitiser
     * turns into nothing, is shown as its text with a notice; a huge header
     * leaves the body as it is.
     */
    public function testNoMessageWithTextIsShownAsEmpty(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $lines = '';
        for ($i = 0; $i < 150000; $i++) {
            $lines .= "X-Trace-$i: relay $i\r\n";
        }
        // A regular expression of the sanitiser gives up on these openers and its result is empty.
        $openers = '<p>Dear customer, your parcel is on its way.</p>' . str_repeat('<![CDATA[x' . str_repeat('y', 50) . ">\n", 48000);
        $cases = [
            // [message, the text, or its start followed by these words]
            '150,000 header lines' => [self::message('Header lines', 'text/plain; charset=utf-8', "hello\r\n", $lines), "hello\r\n"],
            'multipart without its boundary' => [self::message('No boundary', 'multipart/mixed; boundary="zz"', "hello\r\n", $lines),
                self::PARTS_UNREAD . "\n\n", ['hello']],
            'HTML the sanitiser empties' => [self::html('Openers', $openers), self::NOT_FORMATTED . "\n\n", ['Dear customer, your parcel is on its way.']],
            'an empty message' => [self::message('Empty', 'text/plain', ''), ''],
        ];
        $uids = [];
        foreach ($cases as $name => [$raw]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', $raw);
        }
        $api = self::api();
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach ($cases as $name => $case) {
                [, $text] = $case;
                foreach (['1', ''] as $refresh) {
                    $body = $this->body($api, $id, $uids[$name], $refresh, $name);
                    $this->assertSame('', $body['html'], $name);
                    if (!isset($case[2])) {
                        $this->assertSame($text, $body['text'], $name);
                        continue;
                    }
                    $this->assertStringStartsWith($text, $body['text'], $name);
                    foreach ($case[2] as $word) {
                        $this->assertStringContainsString($word, $body['text'], $name);
                    }
                }
            }
        } finally {
            $api->stop();
        }
    }
}
