<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The sanitiser's work is bounded by what it really parses: tags and
 * attributes a first scan of the raw text cannot see (a control character
 * in or before a name, comments inside a tag, references without their
 * semicolon) are read as a browser reads them, with nothing revealed that a
 * browser does not build, and a body past a bound is shown as text with the
 * notice, from the server and from the worker's prefetch, through the built
 * archive under the run layout's memory limit. A message shows the same at
 * every open.
 */
final class SanitizerWorkTest extends TestCase
{
    private const TOO_LARGE = '[Pelago Mail: this message is too large to show as formatted; it is shown as plain text. Export it to read it in full.]';
    /** Far above what a bounded body costs, far below what these shapes cost unbounded. */
    private const TOO_SLOW = '[Pelago Mail: this message took too long to show as formatted; it is shown as plain text this time.]';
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
        ];
    }

    /**
     * One element carrying what the library compares with itself, hidden
     * from the raw text by one of its own rewrites: hider => [what it hides,
     * html, words the text shows]. Large enough that the parser's or the
     * class check's own work alone runs for minutes.
     * @return array<string,array{0:string,1:string,2:list<string>}>
     */
    public static function hiddenCarriers(): array
    {
        $words = implode(' ', array_map(static fn (int $i): string => "w$i", range(1, 200000)));
        $attributes = implode(' ', array_map(static fn (int $i): string => "a$i", range(1, 100000)));
        $text = ['Dear reader.'];
        // $element writes one <p> from the text inside its tag: 'class="..."' or 'a1 a2 ...'.
        $hiders = [
            'a control character before the attribute name' => [['class words'], static fn (string $in): string => "<p \x01$in>Dear reader.</p>"],
            'a control character inside the attribute name' => [['class words'], static fn (string $in): string => '<p ' . substr($in, 0, 2) . "\x01" . substr($in, 2) . '>Dear reader.</p>'],
            'a control character before the tag name' => [['class words', 'attributes'], static fn (string $in): string => "<\x01p $in>Dear reader.</p>"],
            'conditional comments inside the tag' => [['class words', 'attributes'], static fn (string $in): string => "<<!--[if x]><![endif]-->p $in>Dear reader.</p>"],
        ];
        $cases = [];
        foreach ($hiders as $hider => [$hides, $element]) {
            foreach ($hides as $what) {
                $cases["$what: $hider"] = [$what, $element($what === 'class words' ? "class=\"$words\"" : $attributes), $text];
            }
        }
        // The parser reads a character reference without its semicolon; the raw text's decoding does not.
        $cases['class words: spaces written as &#32 without the semicolon'] = ['class words',
            '<p class="' . str_replace(' ', '&#32', $words) . '">Dear reader.</p>', $text];
        $cases['style words: spaces written as &#32 without the semicolon'] = ['style words',
            '<p style="background:' . str_repeat('red&#32', 200000) . '">Dear reader.</p>', $text];
        foreach (self::hiddenTags() as $hider => [$html, $shown]) {
            $cases["elements: $hider"] = ['elements', $html, $shown];
        }
        // A link of a 4 KB address around 4,000 paragraphs: the library would check 8,000 copies of it.
        $cases['reopened formatting size: a control character before the link\'s name'] = ['reopened formatting size',
            "<p>Dear reader.</p><\x01a href=\"https://news.example.com/" . str_repeat('track/', 680) . '">' . str_repeat('<p>Item.</p>', 4000), $text];
        return $cases;
    }

    private static function html(string $subject, string $html): string
    {
        return "From: Sender <s@example.com>\r\nTo: me@example.com\r\nSubject: $subject\r\n"
            . "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" . bin2hex(random_bytes(6)) . "@example.com>\r\n"
            . "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" . $html . "\r\n";
    }

    /** One cycle of the real worker from the archive, under the run layout's memory limit and the CPU limit: it must end normally. */
    private function runWorkerCycle(MailApi $api, array $env = []): void
    {
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '1',
            'PELAGO_MASTER_KEY' => $api->masterKey], $env);
        $p = proc_open([PHP_BINARY, '-d', 'memory_limit=512M', '-d', 'max_execution_time=' . self::CPU_SECONDS, '-d', 'display_errors=stderr',
            PELAGO_PHAR, 'worker'], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
        try {
            $log = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        } finally {
            $code = proc_close($p);
        }
        $this->assertSame(0, $code, $log);
        $this->assertStringNotContainsString('Fatal error', $log);
    }

    /** @return array{html:string, text:string, cached:bool} */
    private function body(MailApi $api, int $account, int $uid, string $refresh, string $name): array
    {
        $r = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $account, 'folder' => 'INBOX', 'refresh' => $refresh]);
        $this->assertSame(200, $r['status'], "$name: " . substr($r['body'], 0, 300) . substr($api->server->log(), -2000));
        return $r['json']['data'];
    }

    /**
     * A body past a bound counted on what the sanitiser reads is shown as
     * text; any other hider is read as a browser reads it: formatted, with
     * no element or class of what it wrote in text or under a name no
     * browser knows.
     */
    private function assertShownAsABrowserDoes(array $body, string $what, array $words, string $name): void
    {
        if (str_contains($name, 'without the semicolon')) {
            $this->assertShownAsText($body, $words, $name);
            return;
        }
        $this->assertSame('', $body['text'], $name);
        foreach ($words as $word) {
            $this->assertStringContainsString($word, $body['html'], $name);
        }
        $this->assertDoesNotMatchRegularExpression('/<(strong|div)\b|<[a-z][^<>]* class="/', $body['html'], "$name ($what)");
    }

    private function assertShownAsText(array $body, array $words, string $name, string $notice = self::TOO_LARGE): void
    {
        $this->assertSame('', $body['html'], $name);
        $this->assertStringStartsWith($notice . "\n\n", $body['text'], $name);
        foreach ($words as $word) {
            $this->assertStringContainsString($word, $body['text'], $name);
        }
    }

    /**
     * Each hider, opened fresh (the server's own request) and then from the
     * cache, shows what a browser shows; a shape past a budget counted on
     * what the sanitiser reads is past it on every machine, so its text is
     * kept.
     */
    public function testWhatTheLibraryRevealsIsBoundedWhenOpened(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uids = [];
        foreach (self::hiddenCarriers() as $name => [, $html]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', self::html($name, $html));
        }
        $api = new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach (self::hiddenCarriers() as $name => [$what, , $words]) {
                foreach (['1' => false, '' => true] as $refresh => $cached) {
                    $body = $this->body($api, $id, $uids[$name], (string) $refresh, $name);
                    $this->assertShownAsABrowserDoes($body, $what, $words, $name);
                    $this->assertSame($cached, $body['cached'], $name);
                }
            }
        } finally {
            $api->stop();
        }
    }

    /**
     * Body markers written inside an attribute value cut nothing out of the
     * text the sanitiser reads, so what lies between them stays that
     * attribute's text: no element, no class word of it counts, and the body
     * shows formatted, as a browser shows it.
     */
    public function testBodyMarkersInsideAnAttributeValueRevealNothing(): void
    {
        $words = implode(' ', array_map(static fn (int $i): string => "w$i", range(1, 200000)));
        $cases = [
            'elements' => '<p title="<body>' . str_repeat('<strong>', 200) . str_repeat('<div>Item.</div>', 600) . '</body>">Dear reader.</p>',
            'class words' => '<p title="<body><p class=\'' . $words . '\'>Hidden.</p></body>">Dear reader.</p>',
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
            foreach ($cases as $name => $html) {
                $body = $this->body($api, $id, $uids[$name], '1', $name);
                $this->assertSame('', $body['text'], $name);
                $this->assertStringEndsWith('">Dear reader.</p>', trim($body['html']), $name);
                $this->assertSame(1, substr_count($body['html'], '<p'), $name);
                $this->assertStringNotContainsString('<div', $body['html'], $name);
            }
        } finally {
            $api->stop();
        }
    }

    /**
     * A body within every budget of shape that its process's processor limit
     * stops (lowered for the test) is shown as text with a notice that says
     * it took too long (not that it is too large), and no more: it is not
     * cached, and each open tries it again.
     */
    public function testABodyStoppedByTheProcessorLimitIsTriedAgainAtTheNextOpen(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uid = $dovecot->append($user, 'INBOX', self::html('backgrounds', self::slowBody()));
        $api = new MailApi(['PELAGO_SANITIZER_CPU_SECONDS' => '1'], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach (['1', '', ''] as $refresh) {
                $body = $this->body($api, $id, $uid, $refresh, 'backgrounds');
                $this->assertShownAsText($body, ['Painted words.'], 'backgrounds', self::TOO_SLOW);
                $this->assertFalse($body['cached'], 'never kept as text');
            }
            $this->assertSame([], $api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$id]));
            $this->assertStringContainsString('The sanitiser stopped at its bound of processor time limit', $api->server->log());
        } finally {
            $api->stop();
        }
    }

    /** About 2 s of the sanitiser's processor time within every budget: 300 backgrounds of 4,000 words each. */
    private static function slowBody(): string
    {
        return str_repeat('<p style="background:' . str_repeat('1 ', 4000) . '">Painted words.</p>', 300);
    }

    /**
     * A worker cycle over hidden shapes and a body its process's address
     * space stops (lowered for the worker) ends normally with every header of
     * the folder synced; the stopped body is left uncached, and the server's
     * next open, at the usual limit, shows it formatted.
     */
    public function testAWorkerCycleOverStoppedBodiesEndsNormally(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $older = [];
        foreach (range(1, 3) as $i) {
            $older[] = $dovecot->append($user, 'INBOX', self::html("ordinary $i", "<p>Ordinary letter $i.</p>"));
        }
        // The newest ten, which a folder job prefetches.
        $carriers = array_slice(array_filter(self::hiddenCarriers(), static fn (array $c): bool => $c[0] !== 'elements'), 0, 9, true);
        $uids = [];
        foreach ($carriers as $name => [, $html]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', self::html($name, $html));
        }
        // About 150 MB of address space: 10,000 tracked links.
        $links = str_repeat('<a href="https://example.com/a/b?utm_source=mail&amp;utm_medium=news" title="t">Tracked link.</a> ', 10000);
        $slow = $dovecot->append($user, 'INBOX', self::html('links', $links));
        $api = new MailApi([], null, ['max_execution_time' => self::CPU_SECONDS]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            $this->runWorkerCycle($api, ['PELAGO_SANITIZER_ADDRESS_SPACE_MB' => '120']);
            $headers = array_map('intval', array_column($api->rows('SELECT uid FROM cached_headers WHERE account_id = ?', [$id]), 'uid'));
            $this->assertEqualsCanonicalizing([...$older, ...array_values($uids), $slow], $headers, 'the whole folder is synced');
            $cached = array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$id]), 'uid'));
            $this->assertEqualsCanonicalizing(array_values($uids), $cached, 'every body but the stopped one is prefetched');
            foreach ($carriers as $name => [$what, , $words]) {
                $body = $this->body($api, $id, $uids[$name], '', $name);
                $this->assertTrue($body['cached'], $name);
                $this->assertShownAsABrowserDoes($body, $what, $words, $name);
            }
            $body = $this->body($api, $id, $slow, '', 'links');
            $this->assertFalse($body['cached']);
            $this->assertSame('', $body['text']);
            $this->assertStringContainsString('Tracked link.', $body['html']);
            $this->assertTrue($this->body($api, $id, $slow, '', 'links')['cached'], 'kept once formatted');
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
            $this->runWorkerCycle($api);
            $cached = array_map('intval', array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$id]), 'uid'));
            $this->assertSame([], array_diff($uids, $cached), 'every body is prefetched');
            $this->assertSame([], $api->rows('SELECT uid, state, reason FROM body_prefetch_records WHERE account_id = ?', [$id]),
                'no body is left to a later pass');
            foreach (self::hiddenTags() as $name => [, $words]) {
                $body = $this->body($api, $id, $uids[$name], '', $name);
                $this->assertTrue($body['cached'], $name);
                $this->assertShownAsABrowserDoes($body, 'elements', $words, $name);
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
            // 850 KB whose sanitised form, each sign written as "&gt;", is past the size a cached body may have.
            'text of 850,000 greater-than signs' => '<p>Signs follow.</p><p>' . str_repeat('>', 850000) . '</p>',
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
