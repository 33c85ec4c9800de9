<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The sanitiser's work is bounded by what it really parses: tags that its own
 * normalising reveals (the raw text shows none of them) count as any other,
 * and a body past the bound is shown as text with the notice, from the server
 * and from the worker's prefetch, through the built archive under the run
 * layout's memory limit. A message shows the same at every open.
 */
final class SanitizerWorkTest extends TestCase
{
    private const TOO_LARGE = '[Pelago Mail: this message is too large to show as formatted; it is shown as plain text. Export it to read it in full.]';
    /** Far above what a bounded body costs, far below what these shapes cost unbounded. */
    private const CPU_SECONDS = '60';

    /**
     * 200 strong tags around 600 divisions, each tag written the way one of the
     * library's rewrites turns into a tag: name => [html, words the text shows].
     * @return array<string,array{0:string,1:list<string>}>
     */
    public static function hiddenTags(): array
    {
        // $tag writes a start tag ('strong', 'div') or an end tag ('/div').
        $shape = static fn (callable $tag): string => '<p>Dear reader.</p>' . str_repeat($tag('strong'), 200)
            . str_repeat($tag('div') . 'Item.' . $tag('/div'), 600);
        $before = static fn (string $c): callable => static fn (string $t): string => "<$c$t>";
        $inName = static fn (string $c): callable => static fn (string $t): string => '<' . substr($t, 0, $t[0] === '/' ? 2 : 1) . $c . substr($t, $t[0] === '/' ? 2 : 1) . '>';
        $words = ['Dear reader.', 'Item.'];
        return [
            'a control character before the name' => [$shape($before("\x01")), $words],
            'a control character inside the name' => [$shape($inName("\x01")), $words],
            'DEL inside the name' => [$shape($inName("\x7f")), $words],
            'vertical tab and form feed before the name' => [$shape($before("\x0b\x0c")), $words],
            'a C1 control (U+0085) inside the name' => [$shape($inName("\xc2\x85")), $words],
            'a noncharacter (U+FFFE) inside the name' => [$shape($inName("\xef\xbf\xbe")), $words],
            'conditional comments inside the tag' => [$shape($before('<!--[if mso]><![endif]-->')), $words],
            'body markers inside an attribute value' => ['<p title="<body>' . str_repeat('<strong>', 200) . str_repeat('<div>Item.</div>', 600)
                . '</body>">Dear reader.</p>', ['Dear reader.']],
        ];
    }

    private static function html(string $subject, string $html): string
    {
        return "From: Sender <s@example.com>\r\nTo: me@example.com\r\nSubject: $subject\r\n"
            . "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" . bin2hex(random_bytes(6)) . "@example.com>\r\n"
            . "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" . $html . "\r\n";
    }

    /** @return array{html:string, text:string, cached:bool} */
    private function body(MailApi $api, int $account, int $uid, string $refresh, string $name): array
    {
        $r = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $account, 'folder' => 'INBOX', 'refresh' => $refresh]);
        $this->assertSame(200, $r['status'], "$name: " . substr($r['body'], 0, 300) . substr($api->server->log(), -2000));
        return $r['json']['data'];
    }

    private function assertShownAsText(array $body, array $words, string $name): void
    {
        $this->assertSame('', $body['html'], $name);
        $this->assertStringStartsWith(self::TOO_LARGE . "\n\n", $body['text'], $name);
        foreach ($words as $word) {
            $this->assertStringContainsString($word, $body['text'], $name);
        }
    }

    /** Each open reads the message fresh: the server's own request. */
    public function testTagsTheLibraryRevealsAreBoundedWhenOpened(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uids = [];
        foreach (self::hiddenTags() as $name => [$html]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', self::html($name, $html));
        }
        $api = new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach (self::hiddenTags() as $name => [, $words]) {
                foreach (['1', ''] as $refresh) {
                    $this->assertShownAsText($this->body($api, $id, $uids[$name], $refresh, $name), $words, $name);
                }
            }
        } finally {
            $api->stop();
        }
    }

    /** The worker's prefetch meets the same bound, ends its cycle normally and keeps the text it showed. */
    public function testThePrefetchCachesTheTextAndEndsNormally(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uids = [];
        foreach (self::hiddenTags() as $name => [$html]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', self::html($name, $html));
        }
        $api = new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '1',
                'PELAGO_MASTER_KEY' => $api->masterKey]);
            $p = proc_open([PHP_BINARY, '-d', 'memory_limit=512M', '-d', 'max_execution_time=' . self::CPU_SECONDS, '-d', 'display_errors=stderr',
                PELAGO_PHAR, 'worker'], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
            try {
                $log = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
            } finally {
                $code = proc_close($p);
            }
            $this->assertSame(0, $code, $log);
            $this->assertStringNotContainsString('Fatal error', $log);
            $cached = array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$id]), 'uid'));
            $this->assertSame([], array_diff($uids, $cached), 'every body is prefetched');
            $this->assertSame([], $api->rows('SELECT uid, state, reason FROM body_prefetch_records WHERE account_id = ?', [$id]),
                'no body is left to a later pass');
            foreach (self::hiddenTags() as $name => [, $words]) {
                $body = $this->body($api, $id, $uids[$name], '', $name);
                $this->assertTrue($body['cached'], $name);
                $this->assertShownAsText($body, $words, $name);
            }
        } finally {
            $api->stop();
        }
    }

    /**
     * What the first open shows, every later open (from the cache) shows too:
     * formatting reopened around many blocks, and a plain heavy body.
     */
    public function testEveryOpenShowsWhatTheFirstShowed(): void
    {
        $cases = [
            'bold around 9,999 divisions and 29,990 paragraphs' => '<b>' . str_repeat('<div>x</div>', 9999) . str_repeat('<p>x', 29990),
            'bold around 2,000 divisions and 6,000 paragraphs' => '<b>' . str_repeat('<div>x</div>', 2000) . str_repeat('<p>x', 6000),
            'table of 40,000 cells' => '<table>' . str_repeat('<tr>' . str_repeat('<td>x</td>', 10) . '</tr>', 4000) . '</table>',
        ];
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uids = [];
        foreach ($cases as $name => $html) {
            $uids[$name] = $dovecot->append($user, 'INBOX', self::html($name, $html));
        }
        $api = new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach ($uids as $name => $uid) {
                $first = $this->body($api, $id, $uid, '1', $name);
                $this->assertFalse($first['cached'], $name);
                foreach ([1, 2] as $again) {
                    $later = $this->body($api, $id, $uid, '', $name);
                    $this->assertTrue($later['cached'], $name);
                    $this->assertSame([$first['html'] === '', $first['text']], [$later['html'] === '', $later['text']], "$name, open " . ($again + 1));
                }
            }
        } finally {
            $api->stop();
        }
    }
}
