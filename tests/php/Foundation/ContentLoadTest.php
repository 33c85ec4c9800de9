<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The refusal of content loads at the API, against the built api.phar under
 * php -S: whatever CSS, markup or redirect made a page load an image, style
 * sheet, font or medium from /api/, the browser's fetch metadata says so,
 * and only the action that serves an image answers an image load. The
 * session is logged in, so a refusal is never just the 401 of a missing one.
 */
final class ContentLoadTest extends TestCase
{
    private const REFUSAL = ['success' => false, 'error' => 'Blocked cross-origin request.'];

    /** Sec-Fetch-Dest => the Sec-Fetch-Mode the engines send with it. */
    private const CONTENT_LOADS = [
        'image' => 'no-cors', 'style' => 'no-cors', 'font' => 'cors', 'audio' => 'no-cors', 'video' => 'no-cors',
        'track' => 'same-origin', 'object' => 'no-cors', 'embed' => 'no-cors', 'iframe' => 'navigate', 'frame' => 'navigate',
        'document' => 'navigate', 'script' => 'no-cors', 'worker' => 'same-origin', 'sharedworker' => 'same-origin',
        'manifest' => 'cors', 'xslt' => 'same-origin', 'report' => 'cors', 'audioworklet' => 'cors', 'paintworklet' => 'cors',
        'json' => 'cors',
    ];

    private static MailApi $api;

    public static function setUpBeforeClass(): void
    {
        self::$api = new MailApi();
    }

    public static function tearDownAfterClass(): void
    {
        self::$api->stop();
    }

    /** @return array<string,string> the headers of a same-origin load for `dest` */
    private static function load(string $dest, string $mode): array
    {
        return ['Sec-Fetch-Dest' => $dest, 'Sec-Fetch-Mode' => $mode, 'Sec-Fetch-Site' => 'same-origin'];
    }

    /** Every /api/ address a page could name: each archive entry, each mail action, and paths that are none. */
    private static function apiPaths(): array
    {
        $paths = ['/api/no-such-endpoint.php', '/api/sub/x.php'];
        foreach (new \DirectoryIterator('phar://' . PELAGO_PHAR) as $entry) {
            if ($entry->isFile() && str_ends_with($entry->getFilename(), '.php')) {
                $paths[] = '/api/' . $entry->getFilename();
            }
        }
        preg_match('/const MAIL_ACTIONS = \[(.*?)\n\];/s', (string) file_get_contents(PELAGO_REPO . '/api/mail.php'), $table);
        preg_match_all("/^\s*'(\w+)' =>/m", $table[1] ?? '', $actions);
        self::assertGreaterThan(60, count($actions[1]), 'the mail actions were found');
        foreach ($actions[1] as $action) {
            $paths[] = '/api/mail.php?action=' . $action . '&account_id=1&uid=1&folder=INBOX&email=me@corp.example';
        }
        return $paths;
    }

    public function testEveryContentLoadIsRefusedEverywhereButAnImageAtTheImageAction(): void
    {
        $answered = [];
        foreach (self::apiPaths() as $path) {
            foreach (self::CONTENT_LOADS as $dest => $mode) {
                $r = self::$api->server->request('GET', $path, self::load($dest, $mode));
                $imageAction = $dest === 'image' && str_starts_with($path, '/api/attachment.php');
                if ($imageAction ? $r['status'] === 403 : [$r['status'], $r['json']] !== [403, self::REFUSAL]) {
                    $answered[] = "$dest $path: {$r['status']} " . substr($r['body'], 0, 80);
                }
            }
        }
        $this->assertSame([], $answered);
    }

    /** @return array<string,array{string,string,array<string,string>,bool}> method, action, headers => refused */
    public static function ownRequests(): array
    {
        return [
            'fetch or XHR of our pages' => ['GET', 'list_accounts', ['Sec-Fetch-Dest' => 'empty', 'Sec-Fetch-Mode' => 'cors', 'Sec-Fetch-Site' => 'same-origin'], false],
            'a same-origin download link' => ['GET', 'list_accounts', ['Sec-Fetch-Dest' => 'empty', 'Sec-Fetch-Mode' => 'navigate', 'Sec-Fetch-Site' => 'same-origin'], false],
            'no metadata: another client, or a download in WebKitGTK' => ['GET', 'list_accounts', [], false],
            'a prefetch link' => ['GET', 'list_accounts', ['Sec-Fetch-Dest' => 'empty', 'Sec-Fetch-Mode' => 'no-cors', 'Sec-Fetch-Site' => 'same-origin'], true],
            'a beacon' => ['POST', 'poll_events', ['Sec-Fetch-Dest' => 'empty', 'Sec-Fetch-Mode' => 'no-cors', 'Sec-Fetch-Site' => 'same-origin'], true],
        ];
    }

    /** @dataProvider ownRequests */
    public function testOurOwnRequestsStillAnswer(string $method, string $action, array $headers, bool $refused): void
    {
        $r = self::$api->server->request($method, '/api/mail.php?action=' . $action, $headers + ['Content-Type' => 'application/json'], $method === 'POST' ? '{}' : null);
        if ($refused) {
            $this->assertSame([403, self::REFUSAL], [$r['status'], $r['json']]);
        } else {
            $this->assertSame([200, true], [$r['status'], $r['json']['success'] ?? null], $r['body']);
        }
    }

    public function testAnImageStyleOrFontLoadNeverStartsAMailServerLookUp(): void
    {
        // A signature's image-set('./api/mail.php?action=discover_mail_settings&email=…' 1x) asked this.
        self::$api->dns(['corp.example' => ['mx' => [[10, 'mx.corp.example']]]]);
        $path = '/api/mail.php?action=discover_mail_settings&email=someone%40corp.example';
        foreach (['image' => 'no-cors', 'style' => 'no-cors', 'font' => 'cors'] as $dest => $mode) {
            $r = self::$api->server->request('GET', $path, self::load($dest, $mode));
            $this->assertSame([403, self::REFUSAL], [$r['status'], $r['json']], $dest);
        }
        $asked = self::$api->server->request('GET', $path, ['Sec-Fetch-Dest' => 'empty', 'Sec-Fetch-Mode' => 'cors', 'Sec-Fetch-Site' => 'same-origin']);
        $this->assertSame('mx.corp.example', $asked['json']['imap_host'] ?? null, 'the wizard\'s own request is answered');
    }

    public function testARefusedLoadRunsNoEndpointCode(): void
    {
        $fresh = new ApiServer();
        try {
            $r = $fresh->request('GET', '/api/auth.php?action=check_setup', self::load('image', 'no-cors'));
            $this->assertSame(403, $r['status']);
            $this->assertFileDoesNotExist($fresh->dataDir . '/mail.sqlite');
            $this->assertSame(200, $fresh->request('GET', '/api/auth.php?action=check_setup')['status']);
            $this->assertFileExists($fresh->dataDir . '/mail.sqlite', 'the same request without the load runs the endpoint');
        } finally {
            $fresh->stop();
        }
    }

    /** @return array<string,array{string,string}> web root files a page loads as content */
    public static function webRootFiles(): array
    {
        return ['picture' => ['/img/icon-192.png', 'image'], 'style sheet' => ['/css/style.css', 'style'],
            'font' => ['/css/fonts/font-1.woff2', 'font'], 'page' => ['/index.html', 'document']];
    }

    /** @dataProvider webRootFiles */
    public function testTheWebRootStillServesContent(string $path, string $dest): void
    {
        $r = self::$api->server->request('GET', $path, self::load($dest, self::CONTENT_LOADS[$dest]));
        $this->assertSame(200, $r['status'], $path);
    }
}
