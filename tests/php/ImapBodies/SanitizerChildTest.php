<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Each body is sanitised in a process of its own that the kernel ends at its
 * processor-time and address-space limits and the parent ends at its
 * wall-clock deadline, whatever the body's shape; it answers as the sanitiser
 * does in process, and holds none of its parent's secrets.
 */
final class SanitizerChildTest extends TestCase
{
    private const SETTINGS = ['PELAGO_SANITIZER_CPU_SECONDS', 'PELAGO_SANITIZER_ADDRESS_SPACE_MB', 'PELAGO_SANITIZER_WALL_SECONDS'];

    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('sanitizer-child-data'));
        }
        require_once PELAGO_REPO . '/api/html/SanitizerChild.php';
        require_once PELAGO_REPO . '/api/html/Sanitizer.php';
    }

    protected function tearDown(): void
    {
        foreach (self::SETTINGS as $name) {
            putenv($name);
        }
    }

    /**
     * Bodies within every budget of shape, costly in one resource each: with
     * that resource's limit lowered, the child is stopped there. Each bound's
     * name comes only from its own path: the kernel's signal, the interpreter
     * failing to allocate.
     */
    public function testTheChildStopsAtEachLimit(): void
    {
        // About 2 s of processor time and little memory: 300 backgrounds of 4,000 words.
        $backgrounds = str_repeat('<p style="background:' . str_repeat('1 ', 4000) . '">x</p>', 300);
        $cases = [
            // name => [setting, value, html, the bound it stops at]
            'processor time, ended by the kernel' => ['PELAGO_SANITIZER_CPU_SECONDS', '1', $backgrounds, 'processor time limit'],
            // Far below PHP's own memory limit: only the address space stops it.
            'address space' => ['PELAGO_SANITIZER_ADDRESS_SPACE_MB', '120', self::links(), 'memory limit'],
        ];
        foreach ($cases as $name => [$setting, $value, $html, $bound]) {
            putenv("$setting=$value");
            $stopped = null;
            try {
                \SanitizerChild::sanitize($html);
            } catch (\SanitizerStopped $e) {
                $stopped = $e->getMessage();
            }
            $this->assertSame($bound, $stopped, $name);
            putenv($setting);
        }
        $this->assertStringContainsString('Tracked link.', \SanitizerChild::sanitize(self::links()), 'within the usual address space');
    }

    /**
     * A child the machine stops (here the stop signal; a starved machine
     * alike) uses no processor time, so only the parent's wall-clock deadline
     * ends it. Were there none, the test would wait until its own watchdog
     * resumes the child, and get the body.
     */
    public function testAChildThatGetsNoProcessorTimeIsEndedAtTheDeadline(): void
    {
        putenv('PELAGO_SANITIZER_WALL_SECONDS=1');
        $child = \SanitizerChild::start();
        $pid = $child->pid();
        posix_kill($pid, 19);   // SIGSTOP
        $watchdog = proc_open(['perl', '-e', 'sleep 90; kill "CONT", $ARGV[0]', (string) $pid], [0 => ['file', '/dev/null', 'r']], $pipes);
        $stopped = null;
        try {
            $child->run('<p>Never answered.</p>');
        } catch (\SanitizerStopped $e) {
            $stopped = $e->getMessage();
        } finally {
            posix_kill(proc_get_status($watchdog)['pid'], 15);
            proc_close($watchdog);
        }
        $this->assertSame('wall-clock time', $stopped);
        $this->assertFileDoesNotExist("/proc/$pid/stat", 'the child is ended');
    }

    /** About 150 MB of address space, 50 MB more than an empty body: 10,000 tracked links. */
    private static function links(): string
    {
        return str_repeat('<a href="https://example.com/a/b?utm_source=mail&amp;utm_medium=news" title="t">Tracked link.</a><br>', 10000);
    }

    /**
     * A limit is only ever lowered from the environment: a raised or
     * malformed one leaves the usual limit, as the kernel holds the child to
     * it (read from the child's own limits, whatever the machine's speed).
     */
    public function testASettingNeverRaisesALimit(): void
    {
        $usual = ['Max cpu time' => [\SanitizerChild::CPU_SECONDS, \SanitizerChild::CPU_SECONDS + 1],
            'Max address space' => [\SanitizerChild::ADDRESS_SPACE_MB * 1048576, \SanitizerChild::ADDRESS_SPACE_MB * 1048576]];
        foreach (['100000', '0', '-1', '1e9', ' 1'] as $value) {
            foreach (self::SETTINGS as $name) {
                putenv("$name=$value");
            }
            $child = \SanitizerChild::start();
            $this->assertSame($usual, self::limitsOf(self::running($child->pid())), $value);
            $this->assertSame('<p>x</p>', $child->run('<p>x</p>'), $value);
        }
        putenv('PELAGO_SANITIZER_CPU_SECONDS=2');
        $child = \SanitizerChild::start();
        $this->assertSame([2, 3], self::limitsOf(self::running($child->pid()))['Max cpu time'], 'a lower one holds');
    }

    /** $pid once the interpreter runs in it (forked, then prlimit, which sets the limits, then the interpreter in its place). */
    private static function running(int $pid): int
    {
        $deadline = microtime(true) + 60;
        while ((!str_contains((string) @file_get_contents("/proc/$pid/cmdline"), 'sanitizer_child.php')
            || str_contains((string) @readlink("/proc/$pid/exe"), 'prlimit')) && microtime(true) < $deadline) {
            usleep(2000);
        }
        return $pid;
    }

    /** @return array<string, array{0:int, 1:int}> the soft and hard processor and address-space limits of process $pid */
    private static function limitsOf(int $pid): array
    {
        $out = [];
        foreach (explode("\n", (string) file_get_contents("/proc/$pid/limits")) as $line) {
            if (preg_match('/^(Max cpu time|Max address space)\s+(\d+)\s+(\d+)/', $line, $m) === 1) {
                $out[$m[1]] = [(int) $m[2], (int) $m[3]];
            }
        }
        return $out;
    }

    /** What the child answers is what the sanitiser answers in process, a shape past a budget included. */
    public function testTheChildAnswersAsTheSanitiser(): void
    {
        $cases = [
            'ordinary' => '<p onclick="x()">Hello <b>there</b> <a href="javascript:x()">link</a></p><script>x()</script>',
            'empty' => '',
            // 580 KB in few elements: far more than a pipe holds, little work whatever the machine's load
            'more than a pipe holds' => str_repeat('<p>' . str_repeat('Words of a long letter. ', 12) . '</p>', 2000),
            'class words past the budget' => '<p class="' . implode(' ', range(1, 300)) . '">x</p>',
        ];
        foreach ($cases as $name => $html) {
            $inProcess = $inChild = null;
            try {
                $inProcess = \HtmlSanitizer::sanitize($html);
            } catch (\SanitizerBudgetExceeded $e) {
                $inProcess = get_class($e) . ': ' . $e->getMessage();
            }
            try {
                $inChild = \SanitizerChild::sanitize($html);
            } catch (\SanitizerBudgetExceeded $e) {
                $inChild = get_class($e) . ': ' . $e->getMessage();
            }
            $this->assertSame($inProcess, $inChild, $name);
        }
    }

    /**
     * The child's environment holds no key of its parent's, and its standard
     * input (where the shell hands the key to the server and the worker) is
     * its own pipe.
     */
    public function testTheChildInheritsNoKey(): void
    {
        putenv('PELAGO_MASTER_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff');
        putenv('PELAGO_MASTER_KEY_FD=0');
        try {
            $child = \SanitizerChild::start();
            $pid = $child->pid();
            // Forked, then prlimit, then the interpreter in its place: look once the interpreter runs.
            $deadline = microtime(true) + 30;
            while ((!str_contains((string) @file_get_contents("/proc/$pid/cmdline"), 'sanitizer_child.php')
                || str_contains((string) @readlink("/proc/$pid/exe"), 'prlimit')) && microtime(true) < $deadline) {
                usleep(2000);
            }
            $environ = (string) file_get_contents("/proc/$pid/environ");
            $stdin = (string) readlink("/proc/$pid/fd/0");
            $this->assertSame('<p>x</p>', $child->run('<p>x</p>'));
        } finally {
            putenv('PELAGO_MASTER_KEY');
            putenv('PELAGO_MASTER_KEY_FD');
        }
        $this->assertStringNotContainsString('MASTER_KEY', $environ);
        $this->assertStringNotContainsString('00112233', $environ);
        $this->assertStringStartsWith('pipe:', $stdin);
    }
}
