<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The report receiver and its token are one build setting: the archive's
 * build and the shell's configure read the same variables, so both
 * reporters send the same token to the same receiver.
 */
final class ReportSettingBuildTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef01234567';
    private const URL = 'https://reports.build-test.example/error-report.php';

    /** Runs a command with the build setting in its environment; fails the test when it fails. */
    private static function build(array $cmd): void
    {
        $env = array_merge(getenv(), ['PELAGO_BUILD_REPORT_TOKEN' => self::TOKEN, 'PELAGO_BUILD_REPORT_URL' => self::URL]);
        $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, PELAGO_REPO, $env);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        self::assertSame(0, proc_close($p), implode(' ', $cmd) . "\n" . $out);
    }

    public function testShellAndArchiveTakeTheSameToken(): void
    {
        $dir = TempDir::make('report-setting');

        self::build(['cmake', '-S', PELAGO_REPO, '-B', $dir . '/cmake', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
        $header = (string) file_get_contents($dir . '/cmake/shell/generated/shell/context/build_config.hpp');
        $this->assertStringContainsString('report_token = "' . self::TOKEN . '";', $header);
        $this->assertStringContainsString('report_url = "' . self::URL . '";', $header);

        self::build([PHP_BINARY, '-d', 'phar.readonly=0', 'tools/build-phar.php', 'api', $dir . '/api.phar']);
        $build = json_decode((string) file_get_contents('phar://' . $dir . '/api.phar/data/build.json'), true);
        $this->assertSame([self::URL, self::TOKEN], [$build['report_url'] ?? null, $build['report_token'] ?? null]);
    }
}
