<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** The worker's hung-server guard, seen from outside: its environment and its end. */
final class HangGuardTest extends TestCase
{
    /** Children of $parent whose program is perl (the guard), from /proc. */
    private static function guardsOf(int $parent): array
    {
        $found = [];
        foreach (glob('/proc/[0-9]*/stat') ?: [] as $statFile) {
            $stat = @file_get_contents($statFile);
            if (!is_string($stat) || !preg_match('/\) (\S) (\d+) /', $stat, $m) || $m[1] === 'Z' || (int) $m[2] !== $parent) {
                continue;
            }
            $pid = (int) basename(dirname($statFile));
            $argv = explode("\0", (string) @file_get_contents("/proc/$pid/cmdline"));
            if (basename($argv[0]) === 'perl') {
                $found[] = $pid;
            }
        }
        return $found;
    }

    private static function environmentOf(int $pid): array
    {
        $env = [];
        foreach (explode("\0", (string) @file_get_contents("/proc/$pid/environ")) as $entry) {
            if ($entry !== '') {
                [$name, $value] = explode('=', $entry, 2) + [1 => ''];
                $env[$name] = $value;
            }
        }
        return $env;
    }

    private static function running(int $pid): bool
    {
        $stat = @file_get_contents("/proc/$pid/stat");
        return is_string($stat) && preg_match('/\) (\S) /', $stat, $m) === 1 && $m[1] !== 'Z';
    }

    private static function eventually(callable $ready, float $seconds = 20.0): bool
    {
        $end = microtime(true) + $seconds;
        while (microtime(true) < $end) {
            if ($ready()) {
                return true;
            }
            usleep(20000);
        }
        return (bool) $ready();
    }

    public function testTheGuardHoldsNoSecretAndEndsWithItsWorker(): void
    {
        $dovecot = Dovecot::shared('dot');
        $api = new MailApi();
        $proxy = DropProxy::start($dovecot->imapsPort(), 0, 'stall');
        $api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $dovecot->addUser()]);
        $env = array_merge(getenv(), [
            'PELAGO_DATA_DIR' => $api->server->dataDir,
            'PELAGO_WORKER_MAX_CYCLES' => '1',
            'PELAGO_WORKER_JOB_LIMIT' => '120',
            'PELAGO_MASTER_KEY' => $api->masterKey,
            'PELAGO_SETUP_TOKEN' => str_repeat('ab', 16),
        ]);
        $worker = proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, null, $env);
        $pid = proc_get_status($worker)['pid'];
        try {
            $guards = [];
            $this->assertTrue(self::eventually(function () use ($pid, &$guards): bool {
                return ($guards = self::guardsOf($pid)) !== [];
            }), 'the stalled job runs beside a guard');
            $guard = $guards[0];

            $this->assertSame(['PATH', 'PELAGO_DATA_DIR'], array_keys(self::environmentOf($guard)),
                'no master key, token or other variable of the worker reaches the guard');

            // The worker ends without a word to its guard (as when the host kills it).
            posix_kill($pid, SIGKILL);
            $this->assertTrue(self::eventually(fn (): bool => !self::running($guard), 10.0),
                'the guard ends once its worker is gone');
        } finally {
            proc_terminate($worker, SIGKILL);
            proc_close($worker);
            $proxy->stop();
            $api->stop();
        }
    }
}
