<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The master key as the desktop shell hands it: a self-checking record in a
 * file at the descriptor PELAGO_MASTER_KEY_FD names (standard input), read
 * afresh at each use. Each case runs in a PHP process of its own. The memory
 * file the shell really makes is read by the real interpreter in the shell's
 * host tests; here a plain file stands for it, for the record's rules.
 */
final class HandedKeyTest extends TestCase
{
    private const KEY = '8f1d0c2b4a6e9f7d3c5b1a0e2f4d6c8b9a7e5d3c1b0f2e4d6c8a9b7e5d3c1f0a';
    private const OTHER = '0000000000000000000000000000000000000000000000000000000000000001';

    /** @var list<resource> processes started by this case, ended in tearDown */
    private array $procs = [];

    protected function tearDown(): void
    {
        // A case that failed part-way must leave no process behind.
        foreach ($this->procs as $proc) {
            if (proc_get_status($proc)['running']) {
                proc_terminate($proc, 9);
            }
            proc_close($proc);
        }
        $this->procs = [];
    }

    private static function record(string $text): string
    {
        return 'sha256:' . substr(hash('sha256', $text), 0, 16) . "\n" . $text;
    }

    /** Starts $code after crypto.php with $file as standard input. */
    private function start(string $file, string $code, array $env, ?array &$pipes)
    {
        $script = 'require "' . PELAGO_REPO . '/api/crypto.php"; ' . $code;
        $env += ['PELAGO_DATA_DIR' => TempDir::make('handed-key'), 'PATH' => (string) getenv('PATH')];
        $proc = proc_open([PHP_BINARY, '-r', $script], [0 => ['file', $file, 'r'], 1 => ['pipe', 'w']], $pipes, null, $env);
        $this->assertIsResource($proc);
        $this->procs[] = $proc;
        return $proc;
    }

    /** @return array<string, array{string, array<string, string>, string}> */
    public static function cases(): array
    {
        $fd = ['PELAGO_MASTER_KEY_FD' => '0'];
        $whole = self::record(self::KEY);
        return [
            'the key in the record' => [$whole, $fd, self::KEY],
            'an empty text is no key' => [self::record(''), $fd, ''],
            'anything but a key is no key' => [self::record('not a key'), $fd, ''],
            // Cleared: the started-with key of the environment must not come back.
            'the file wins over the environment' => [self::record(''), $fd + ['PELAGO_MASTER_KEY' => self::OTHER], ''],
            'without the descriptor, the environment' => [$whole, ['PELAGO_MASTER_KEY' => self::OTHER], self::OTHER],
            // What a read meets mid-rewrite never passes for a key.
            'a bare key without its check' => [self::KEY, $fd, ''],
            'an empty file' => ['', $fd, ''],
            'a record cut short' => [substr($whole, 0, -1), $fd, ''],
            'a record with the tail of a longer one' => [$whole . 'ff', $fd, ''],
            'a record with one digit changed' => [substr($whole, 0, -1) . 'b', $fd, ''],
        ];
    }

    /** @dataProvider cases */
    public function testTheKeyInForceIsWhatAWholeRecordHolds(string $content, array $env, string $want): void
    {
        $file = TempDir::make('handed-key') . '/key';
        file_put_contents($file, $content);
        $proc = $this->start($file, 'echo pelago_environment_key();', $env, $pipes);
        $this->assertSame($want, self::readUntil($pipes[1], null));
        fclose($pipes[1]);
    }

    /**
     * What the child writes, up to $length bytes, or to its end when null: a
     * pipe may hand over less than asked at a time. Gives up after 30 s.
     *
     * @param resource $pipe
     */
    private static function readUntil($pipe, ?int $length): string
    {
        $got = '';
        $deadline = microtime(true) + 30;
        stream_set_blocking($pipe, false);
        while (($length === null || strlen($got) < $length) && !feof($pipe) && microtime(true) < $deadline) {
            $read = [$pipe];
            $none = null;
            if (stream_select($read, $none, $none, 0, 200000)) {
                $got .= (string) fread($pipe, $length === null ? 8192 : $length - strlen($got));
            }
        }
        return $got;
    }

    /** Puts $content in $file whole: the child polls it, and must never read it half-written. */
    private static function replace(string $file, string $content): void
    {
        file_put_contents($file . '.new', $content);
        rename($file . '.new', $file);
    }

    public function testEachReadSeesTheLatestRewrite(): void
    {
        $file = TempDir::make('handed-key') . '/key';
        file_put_contents($file, self::record(self::KEY));
        // The process reads, waits for the rewrite, and reads again; it stops
        // waiting when the go file is gone or after 30 s.
        $go = var_export($file . '.go', true);
        $code = 'echo pelago_environment_key(), "|"; $end = microtime(true) + 30;'
            . ' while (($g = @file_get_contents(' . $go . ')) === "0" && microtime(true) < $end) usleep(10000);'
            . ' echo $g === "1" ? pelago_environment_key() : "(never told to read again)";';
        self::replace($file . '.go', '0');
        $proc = $this->start($file, $code, ['PELAGO_MASTER_KEY_FD' => '0'], $pipes);
        $this->assertSame(self::KEY . '|', self::readUntil($pipes[1], 65));
        // The key file is rewritten in place, as the shell rewrites its memory file (the record checks itself).
        file_put_contents($file, self::record(self::OTHER));
        self::replace($file . '.go', '1');
        $this->assertSame(self::OTHER, self::readUntil($pipes[1], null));
        fclose($pipes[1]);
    }
}
