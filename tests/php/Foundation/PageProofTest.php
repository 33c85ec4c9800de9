<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Page documents answer the desktop shell's challenge with this start's proof,
 * against the built api.phar under php -S; nothing else carries one.
 */
final class PageProofTest extends TestCase
{
    private const KEY = '6b6579206f6620746869732073746172742c206e6f7420612073656372657421';
    private const CHALLENGE = '00112233445566778899aabbccddeeff';

    private static ApiServer $server;

    public static function setUpBeforeClass(): void
    {
        $root = TempDir::make('webroot');
        file_put_contents($root . '/index.html', '<p>index</p>');
        file_put_contents($root . '/ai-integration.html', '<p>ai</p>');
        file_put_contents($root . '/notes.txt', 'text');
        file_put_contents(dirname($root) . '/outside.html', '<p>outside</p>');
        self::$server = new ApiServer(['PELAGO_PAGE_PROOF_KEY' => self::KEY], null, $root);
    }

    public static function tearDownAfterClass(): void
    {
        self::$server->stop();
    }

    private static function proof(string $challenge): string
    {
        return 'pelago-proof;desc="' . $challenge . '.' . hash_hmac('sha256', 'pelago-page-proof:' . $challenge, self::KEY) . '"';
    }

    public function testPageDocumentsCarryTheProofForTheirChallenge(): void
    {
        foreach (['/' => '<p>index</p>', '/index.html' => '<p>index</p>', '/ai-integration.html?x=1' => '<p>ai</p>'] as $path => $body) {
            $r = self::$server->request('GET', $path, ['X-Pelago-Challenge' => self::CHALLENGE]);
            $this->assertSame(200, $r['status'], $path);
            $this->assertSame($body, $r['body'], $path);
            $this->assertSame(self::proof(self::CHALLENGE), $r['headers']['server-timing'] ?? null, $path);
            $this->assertStringStartsWith('text/html', $r['headers']['content-type'] ?? '', $path);
            $this->assertSame('no-store', $r['headers']['cache-control'] ?? null, $path);
            $this->assertSame("connect-src 'self'", $r['headers']['content-security-policy'] ?? null, $path);
        }
        $other = str_repeat('f', 32);
        $r = self::$server->request('GET', '/', ['X-Pelago-Challenge' => $other]);
        $this->assertSame(self::proof($other), $r['headers']['server-timing'] ?? null);
    }

    /** @return array<string, array{string, array<string,string>, int}> */
    public static function unproven(): array
    {
        return [
            'no challenge' => ['/', [], 200],
            'challenge of the wrong form' => ['/', ['X-Pelago-Challenge' => 'ABC'], 200],
            'not a page' => ['/notes.txt', ['X-Pelago-Challenge' => self::CHALLENGE], 200],
            'outside the web root' => ['/../outside.html', ['X-Pelago-Challenge' => self::CHALLENGE], 404],
            'encoded way out' => ['/%2e%2e/outside.html', ['X-Pelago-Challenge' => self::CHALLENGE], 404],
            'missing page' => ['/nowhere.html', ['X-Pelago-Challenge' => self::CHALLENGE], 404],
        ];
    }

    /**
     * @dataProvider unproven
     * @param array<string,string> $headers
     */
    public function testNothingElseCarriesAProof(string $path, array $headers, int $status): void
    {
        $r = self::$server->request('GET', $path, $headers);
        $this->assertSame($status, $r['status'], $path);
        $this->assertArrayNotHasKey('server-timing', $r['headers'], $path);
        $this->assertStringNotContainsString('<p>outside</p>', $r['body'], $path);
    }

    public function testAServerWithoutAKeyGivesNoProof(): void
    {
        $root = TempDir::make('webroot');
        file_put_contents($root . '/index.html', '<p>index</p>');
        $server = new ApiServer(['PELAGO_PAGE_PROOF_KEY' => ''], null, $root);
        try {
            $r = $server->request('GET', '/', ['X-Pelago-Challenge' => self::CHALLENGE]);
            $this->assertSame('<p>index</p>', $r['body']);
            $this->assertArrayNotHasKey('server-timing', $r['headers']);
        } finally {
            $server->stop();
        }
    }
}
