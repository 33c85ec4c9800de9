<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The master key as the desktop shell hands it: a file open at the descriptor
 * PELAGO_MASTER_KEY_FD names, read afresh at each use. Each case runs in a
 * PHP process of its own that holds the file at descriptor 3, as the shell's
 * children do.
 */
final class HandedKeyTest extends TestCase
{
    private const KEY = '8f1d0c2b4a6e9f7d3c5b1a0e2f4d6c8b9a7e5d3c1b0f2e4d6c8a9b7e5d3c1f0a';
    private const OTHER = '0000000000000000000000000000000000000000000000000000000000000001';

    /** Runs $code after crypto.php with the file at descriptor 3; its output. */
    private function runWithKeyFile(string $file, string $code, array $env): string
    {
        $script = 'require "' . PELAGO_REPO . '/api/crypto.php"; ' . $code;
        $env += ['PELAGO_DATA_DIR' => TempDir::make('handed-key'), 'PATH' => (string) getenv('PATH')];
        $proc = proc_open([PHP_BINARY, '-r', $script], [1 => ['pipe', 'w'], 3 => ['file', $file, 'r']], $pipes, null, $env);
        $this->assertIsResource($proc);
        $out = stream_get_contents($pipes[1]);
        fclose($pipes[1]);
        proc_close($proc);
        return (string) $out;
    }

    /** @return array<string, array{string, array<string, string>, string}> */
    public static function cases(): array
    {
        $fd = ['PELAGO_MASTER_KEY_FD' => '3'];
        return [
            'the key in the file' => [self::KEY . "\n", $fd, self::KEY],
            'an empty file is no key' => ['', $fd, ''],
            'anything but a key is no key' => ['not a key', $fd, ''],
            // Cleared: the started-with key of the environment must not come back.
            'the file wins over the environment' => ['', $fd + ['PELAGO_MASTER_KEY' => self::OTHER], ''],
            'without the descriptor, the environment' => [self::KEY, ['PELAGO_MASTER_KEY' => self::OTHER], self::OTHER],
        ];
    }

    /** @dataProvider cases */
    public function testTheKeyInForceIsWhatTheFileHolds(string $content, array $env, string $want): void
    {
        $file = TempDir::make('handed-key') . '/key';
        file_put_contents($file, $content);
        $this->assertSame($want, $this->runWithKeyFile($file, 'echo pelago_environment_key();', $env));
    }

    public function testEachReadSeesTheLatestRewrite(): void
    {
        $file = TempDir::make('handed-key') . '/key';
        file_put_contents($file, self::KEY);
        // The process reads, waits for the rewrite, and reads again.
        $code = 'echo pelago_environment_key(), "|"; while (file_get_contents("' . $file . '.go") !== "1") usleep(10000);'
            . ' echo pelago_environment_key();';
        file_put_contents($file . '.go', '0');
        $script = 'require "' . PELAGO_REPO . '/api/crypto.php"; ' . $code;
        $env = ['PELAGO_DATA_DIR' => TempDir::make('handed-key'), 'PELAGO_MASTER_KEY_FD' => '3'];
        $proc = proc_open([PHP_BINARY, '-r', $script], [1 => ['pipe', 'w'], 3 => ['file', $file, 'r']], $pipes, null, $env);
        $this->assertIsResource($proc);
        $this->assertSame(self::KEY . '|', fread($pipes[1], 65));
        file_put_contents($file, self::OTHER);
        file_put_contents($file . '.go', '1');
        $this->assertSame(self::OTHER, stream_get_contents($pipes[1]));
        fclose($pipes[1]);
        proc_close($proc);
    }
}
