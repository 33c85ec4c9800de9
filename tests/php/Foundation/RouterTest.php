<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** The archive's router and its form, against the built api.phar under php -S. */
final class RouterTest extends TestCase
{
    private static ApiServer $server;
    private static string $docRoot;

    public static function setUpBeforeClass(): void
    {
        // A web root of our own with a marker file, so fall-through is visible.
        self::$docRoot = TempDir::make('webroot');
        file_put_contents(self::$docRoot . '/index.html', 'static index');
        mkdir(self::$docRoot . '/api');
        file_put_contents(self::$docRoot . '/api/sub.txt', 'static file');
        self::$server = new ApiServer([], null, self::$docRoot);
    }

    public static function tearDownAfterClass(): void
    {
        self::$server->stop();
    }

    /** @return array<string, array{string, int, ?string}> path => status, body (null: not checked) */
    public static function routes(): array
    {
        return [
            'mail endpoint runs' => ['/api/mail.php?action=list_headers', 401, null],
            'config writes nothing' => ['/api/config.php', 200, ''],
            'library script writes nothing' => ['/api/crypto.php', 200, ''],
            'worker refuses the web' => ['/api/worker.php', 403, ''],
            'capitals find no entry' => ['/API/auth.PHP', 404, null],
            'entry name is case-sensitive' => ['/api/Mail.php', 404, null],
            'double slash is a host' => ['//api/auth.php', 404, null],
            'deeper path falls through' => ['/api/sub/x.php', 404, null],
            'static file' => ['/api/sub.txt', 200, 'static file'],
            'web root index' => ['/', 200, 'static index'],
        ];
    }

    /** @dataProvider routes */
    public function testRoute(string $path, int $status, ?string $body): void
    {
        $r = self::$server->request('GET', $path);
        $this->assertSame($status, $r['status'], $path);
        if ($body !== null) {
            $this->assertSame($body, $r['body'], $path);
        }
    }

    public function testArchiveForm(): void
    {
        $phar = new \Phar(PELAGO_PHAR);
        $this->assertSame('api.phar', $phar->getAlias());
        $this->assertSame('SHA-256', $phar->getSignature()['hash_type']);
        $this->assertStringEndsWith("__HALT_COMPILER(); ?>\r\n", $phar->getStub());
        foreach (new \RecursiveIteratorIterator($phar) as $entry) {
            /** @var \PharFileInfo $entry */
            $this->assertFalse($entry->isCompressed(), $entry->getPathname());
        }
        foreach (['bootstrap.php', 'config.php', 'crypto.php', 'auth.php', 'require_login.php', 'Database.php', 'mail.php', 'worker.php', 'error_reporter.php'] as $name) {
            $this->assertTrue(isset($phar[$name]), $name);
        }
        $raw = file_get_contents(PELAGO_PHAR);
        $this->assertSame('GBMB', substr($raw, -4));
        $this->assertSame(3, unpack('V', substr($raw, -8, 4))[1]);
        $this->assertSame(hash('sha256', substr($raw, 0, -40), true), substr($raw, -40, 32));
    }

    public function testCommandLineRunStartsTheWorkerWithoutArguments(): void
    {
        // The worker refuses the web; from the command line it runs. A run with
        // no argument and one with "worker" must take the same path.
        $code = null;
        foreach ([[], ['worker']] as $args) {
            $cmd = array_merge([PHP_BINARY, PELAGO_PHAR], $args);
            $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null,
                array_merge(getenv(), ['PELAGO_DATA_DIR' => TempDir::make('cli'), 'PELAGO_WORKER_MAX_CYCLES' => '0']));
            $this->assertIsResource($p);
            stream_set_timeout($pipes[1], 10);
            $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
            $code = proc_close($p);
            $this->assertSame(0, $code, $out);
        }
    }
}
