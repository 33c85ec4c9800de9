<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\ApiServer;
use PHPUnit\Framework\TestCase;

/** Origin and Host checks of the endpoint bootstrap. */
final class BootstrapTest extends TestCase
{
    private static ApiServer $server;

    public static function setUpBeforeClass(): void
    {
        self::$server = new ApiServer();
    }

    public static function tearDownAfterClass(): void
    {
        self::$server->stop();
    }

    /** @return array<string, array{array<string,string>, bool}> headers => admitted */
    public static function requests(): array
    {
        $port = '{port}';
        return [
            'no Origin' => [[], true],
            'loopback origin' => [['Origin' => 'http://127.0.0.1:8484'], true],
            'localhost origin' => [['Origin' => 'http://localhost:8484'], true],
            'dev host origin' => [['Origin' => 'http://pelago.localhost'], true],
            'this server\'s own origin' => [['Origin' => 'http://127.0.0.1:' . $port], true],
            'other port' => [['Origin' => 'http://127.0.0.1:8485'], false],
            'null origin' => [['Origin' => 'null'], false],
            'scheme in capitals' => [['Origin' => 'HTTP://127.0.0.1:8484'], false],
            'foreign site' => [['Origin' => 'https://evil.example'], false],
            'rebinding Host' => [['Host' => 'evil.example:' . $port], false],
            'Host at another port' => [['Host' => '127.0.0.1:1'], false],
            'localhost Host' => [['Host' => 'localhost:' . $port], true],
            'dev host Host' => [['Host' => 'pelago.localhost'], true],
        ];
    }

    /** @dataProvider requests */
    public function testOriginAndHost(array $headers, bool $admitted): void
    {
        foreach ($headers as $k => $v) {
            $headers[$k] = str_replace('{port}', (string) self::$server->port, $v);
        }
        $r = self::$server->request('GET', '/api/auth.php?action=check_setup', $headers);
        if ($admitted) {
            $this->assertSame(200, $r['status']);
            $this->assertSame('nosniff', $r['headers']['x-content-type-options'] ?? null);
        } else {
            $this->assertSame(403, $r['status']);
            $this->assertSame('application/json; charset=utf-8', $r['headers']['content-type']);
            $this->assertSame(['success' => false, 'error' => 'Blocked cross-origin request.'], $r['json']);
            $this->assertArrayNotHasKey('x-content-type-options', $r['headers']);
        }
    }

    public function testRefusedRequestRunsNoEndpointCode(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => str_repeat('a', 32)]);
        $r = $s->request('POST', '/api/auth.php?action=setup', ['Origin' => 'https://evil.example', 'Content-Type' => 'application/json'],
            json_encode(['password' => 'x', 'setup_token' => str_repeat('a', 32)]));
        $this->assertSame(403, $r['status']);
        $this->assertFileDoesNotExist($s->dataDir . '/mail.sqlite');
    }

    public function testSessionCookieFlags(): void
    {
        $r = (new ApiServer())->request('GET', '/api/auth.php?action=check_setup');
        $cookie = $r['headers']['set-cookie'] ?? '';
        $this->assertStringContainsString('HttpOnly', $cookie);
        $this->assertStringContainsString('SameSite=Lax', $cookie);
        $this->assertStringNotContainsString('secure', strtolower($cookie));
    }
}
