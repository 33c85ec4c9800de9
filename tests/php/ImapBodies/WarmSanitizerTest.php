<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\HtmlShapes;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The warm sanitiser: loaded processes under the kernel's limits, each body
 * bounded on its own (its processor time, its address space, its wall-clock
 * time), answering as the sanitiser does in process, holding nothing of the
 * process that started it, and gone once that process is gone or it has been
 * idle. Its processes are found through the pid its lock names.
 */
final class WarmSanitizerTest extends TestCase
{
    private const SETTINGS = ['PELAGO_SANITIZER_CPU_SECONDS', 'PELAGO_SANITIZER_ADDRESS_SPACE_MB', 'PELAGO_SANITIZER_WALL_SECONDS',
        'PELAGO_SANITIZER_IDLE_SECONDS', 'PELAGO_SANITIZER_MEMBER_BODIES', 'PELAGO_SANITIZER_EXTRA_IDLE_SECONDS', 'PELAGO_MASTER_KEY'];
    private const SIGCONT = 18;
    private const SIGSTOP = 19;
    private const SIGTERM = 15;
    private const SIGKILL = 9;
    /** Seconds a test waits for what must happen at once, on a machine however loaded. */
    private const PATIENCE = 60.0;

    /** @var list<int> processes this test stopped, resumed after it */
    private array $stopped = [];

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/html/WarmSanitizer.php';
        require_once PELAGO_REPO . '/api/html/Sanitizer.php';
    }

    protected function tearDown(): void
    {
        foreach ($this->stopped as $pid) {
            posix_kill($pid, self::SIGCONT);
        }
        $this->stopped = [];
        foreach (self::SETTINGS as $name) {
            putenv($name);
        }
    }

    /**
     * Bodies costly in one resource each, with that resource's limit lowered
     * for the one body: each stops at its own bound, named by the kernel's
     * signal or the failed allocation, and the service answers the next body.
     */
    public function testEachBodyStopsAtItsOwnBoundAndTheServiceAnswersOn(): void
    {
        $cases = [
            // name => [setting, value, html, bound]
            'processor time, ended by the kernel' => ['PELAGO_SANITIZER_CPU_SECONDS', '1', self::slowBody(), 'processor time limit'],
            'address space' => ['PELAGO_SANITIZER_ADDRESS_SPACE_MB', '120', self::links(), 'memory limit'],
        ];
        foreach ($cases as $name => [$setting, $value, $html, $bound]) {
            putenv("$setting=$value");
            $this->assertSame($bound, self::stoppedAt($html), $name);
            putenv($setting);
            $this->assertSame('<p>Next.</p>', \WarmSanitizer::sanitize('<p>Next.</p>'), "after $name");
        }
        $this->assertStringContainsString('Tracked link.', \WarmSanitizer::sanitize(self::links()), 'within the usual address space');
    }

    /**
     * A member's processor time is counted for each body on its own: one
     * member goes on answering ordinary bodies after it has used more than
     * one body may.
     */
    public function testEachBodyHasItsOwnSecondsOfProcessorTime(): void
    {
        self::endService();
        [$newsletter, [$shown]] = HtmlShapes::ordinary()['newsletter'];
        \WarmSanitizer::sanitize($newsletter);
        $members = self::members();
        $this->assertCount(1, $members);
        for ($n = 0; self::cpuSeconds($members[0]) <= \SanitizerChild::CPU_SECONDS + 1; $n++) {
            $this->assertLessThan(5000, $n, 'the member used its seconds');
            $this->assertStringContainsString($shown, \WarmSanitizer::sanitize($newsletter));
        }
        $this->assertSame($members, self::members(), 'one member answered them all');
    }

    /** What the service answers is what the sanitiser answers in process, a shape past a budget included. */
    public function testTheServiceAnswersAsTheSanitiser(): void
    {
        $cases = [
            'ordinary' => '<p onclick="x()">Hello <b>there</b> <a href="javascript:x()">link</a></p><script>x()</script>',
            'empty' => '',
            // 580 KB in few elements: far more than a socket holds, little work whatever the machine's load
            'more than a socket holds' => str_repeat('<p>' . str_repeat('Words of a long letter. ', 12) . '</p>', 2000),
            'class words past the budget' => '<p class="' . implode(' ', range(1, 300)) . '">x</p>',
        ];
        foreach ($cases as $name => $html) {
            $this->assertSame(self::answer(static fn () => \HtmlSanitizer::sanitize($html)),
                self::answer(static fn () => \WarmSanitizer::sanitize($html)), $name);
        }
    }

    /**
     * A member the machine stops (here the stop signal; a starved machine
     * alike) uses no processor time: only its body's wall-clock bound ends
     * it, and the service says so and answers the next body.
     */
    public function testAStoppedMemberIsEndedAtItsBodysWallClockBound(): void
    {
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        $members = self::members();
        foreach ($members as $pid) {
            $this->stop($pid);
        }
        putenv('PELAGO_SANITIZER_WALL_SECONDS=2');
        $this->assertSame('wall-clock time', self::stoppedAt('<p>Held up.</p>'));
        foreach ($members as $pid) {
            self::waitFor(static fn (): bool => !self::alive($pid), "the stopped member $pid is ended");
        }
        $this->assertSame('<p>Next.</p>', \WarmSanitizer::sanitize('<p>Next.</p>'));
    }

    /**
     * Two bodies held at once (their members stopped here, as two hostile
     * bodies hold theirs until their bounds) leave no body waiting behind
     * them: the next body gets a member of its own and its answer, while the
     * two held ones are still unanswered.
     */
    public function testABodyNeverWaitsBehindTwoHeldBodies(): void
    {
        self::endService();
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        [$first] = self::members();
        $this->stop($first);
        $held = [self::sendRaw('<p>Held one.</p>')];
        // The held body has the first member: the next one starts a second, which answers and is then held too.
        $this->assertSame('<p>Between.</p>', \WarmSanitizer::sanitize('<p>Between.</p>'));
        $second = array_values(array_diff(self::members(), [$first]));
        $this->assertCount(1, $second);
        $this->stop($second[0]);
        $held[] = self::sendRaw('<p>Held two.</p>');

        $this->assertSame('<p>Yours.</p>', \WarmSanitizer::sanitize('<p>Yours.</p>'));
        foreach ($held as $n => $conn) {
            $this->assertSame('', (string) fread($conn, 100), "held body $n is still unanswered");
            $this->assertFalse(feof($conn), "held body $n is still open");
            fclose($conn);
        }
    }

    /**
     * A member started while the other was busy goes once idle, and the
     * service keeps one loaded member for the next body: an idle service
     * holds one interpreter of a kind, not every one a busy moment started.
     */
    public function testAnIdleServiceKeepsOneMemberOfAKind(): void
    {
        self::endService();
        putenv('PELAGO_SANITIZER_EXTRA_IDLE_SECONDS=1');
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        [$first] = self::members();
        $this->stop($first);
        $held = self::sendRaw('<p>Held.</p>');
        $this->assertSame('<p>Beside it.</p>', \WarmSanitizer::sanitize('<p>Beside it.</p>'));
        $this->assertCount(2, self::members(), 'a second member answered while the first was held');
        posix_kill($first, self::SIGCONT);
        $this->stopped = [];
        stream_set_blocking($held, true);
        $this->assertStringContainsString('Held.', (string) stream_get_contents($held), 'the held body is answered');
        fclose($held);

        self::waitFor(static fn (): bool => count(self::members()) === 1, 'the extra member goes once idle');
        $kept = self::members();
        $this->assertSame('<p>Next.</p>', \WarmSanitizer::sanitize('<p>Next.</p>'));
        $this->assertSame($kept, self::members(), 'the kept member answers the next body');
    }

    /**
     * A body handed to the service over a connection of its own, left
     * unread: the service's request line with the usual bounds, then the body.
     *
     * @return resource
     */
    private static function sendRaw(string $html)
    {
        $conn = stream_socket_client('unix://' . PELAGO_DATA_PATH . '/sanitizer/socket', $errno, $errstr, 10.0);
        self::assertIsResource($conn, $errstr);
        fwrite($conn, sprintf("sanitize %d %d %d\n", \SanitizerChild::CPU_SECONDS, \SanitizerChild::ADDRESS_SPACE_MB,
            \SanitizerChild::WALL_SECONDS) . $html);
        stream_socket_shutdown($conn, STREAM_SHUT_WR);
        stream_set_blocking($conn, false);
        return $conn;
    }

    /**
     * A service that takes the body and never answers (stopped as a whole)
     * is given up at the body's deadline, its wall-clock bound (1 s here)
     * and a little grace. Were it not, or were that deadline five times as
     * long, the test's own watchdog would resume the service first and the
     * body would be answered. The stuck service is ended (its members with
     * it), so the next body goes to a new one at once.
     */
    public function testAServiceThatNeverAnswersIsGivenUpAtTheDeadlineAndReplaced(): void
    {
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        $supervisor = self::supervisor();
        $members = self::members();
        $this->stop($supervisor);
        $watchdog = proc_open(['perl', '-e', 'sleep 15; kill "CONT", $ARGV[0]', (string) $supervisor], [0 => ['file', '/dev/null', 'r']], $pipes);
        try {
            putenv('PELAGO_SANITIZER_WALL_SECONDS=1');
            $this->assertSame('wall-clock time', self::stoppedAt('<p>Never answered.</p>'));
            // The next body's bound is the usual one: a new service starts for it on a machine however busy.
            putenv('PELAGO_SANITIZER_WALL_SECONDS');
            self::waitFor(static fn (): bool => !self::alive($supervisor), 'the stuck service is ended');
            foreach ($members as $pid) {
                self::waitFor(static fn (): bool => !self::alive($pid), "its member $pid ends with it");
            }
            $this->assertSame('<p>Next.</p>', \WarmSanitizer::sanitize('<p>Next.</p>'));
            $this->assertNotSame($supervisor, self::supervisor(), 'a new service answered');
        } finally {
            $pid = proc_get_status($watchdog)['pid'];
            posix_kill($pid, self::SIGTERM);
            proc_close($watchdog);
        }
    }

    /**
     * Only the process holding the service's lock is ended for a body given
     * up: a lock file naming another process (here one of this test's) does
     * not get that process ended.
     */
    public function testAGivenUpBodyEndsNoProcessButTheServicesOwn(): void
    {
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        $supervisor = self::supervisor();
        $this->stop($supervisor);
        $decoy = proc_open(['perl', '-e', 'sleep 120'], [0 => ['file', '/dev/null', 'r']], $pipes);
        $decoyPid = proc_get_status($decoy)['pid'];
        $lockFile = PELAGO_DATA_PATH . '/sanitizer/service.lock';
        try {
            file_put_contents($lockFile, "$decoyPid\n");
            putenv('PELAGO_SANITIZER_WALL_SECONDS=1');
            $this->assertSame('wall-clock time', self::stoppedAt('<p>Never answered.</p>'));
            $this->assertTrue(self::alive($decoyPid), 'the process the lock file names is not the service: it lives');
        } finally {
            file_put_contents($lockFile, "$supervisor\n");
            posix_kill($decoyPid, self::SIGKILL);
            proc_close($decoy);
            posix_kill($supervisor, self::SIGCONT);
            $this->stopped = [];
        }
        self::endService();
    }

    /**
     * The service holds none of its starter's secrets: no key in its
     * environment, none of its starter's descriptors (here a file standing
     * for the key's), and its standard input is its own.
     */
    public function testTheServiceHoldsNothingOfItsStarter(): void
    {
        self::endService();
        $keyFile = TempDir::make('key') . '/key';
        file_put_contents($keyFile, str_repeat('k', 64));
        $held = fopen($keyFile, 'r');
        putenv('PELAGO_MASTER_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff');
        try {
            \WarmSanitizer::sanitize('<p>Started.</p>');
        } finally {
            fclose($held);
        }
        $supervisor = self::supervisor();
        $processes = [$supervisor, ...self::members()];
        $this->assertCount(2, $processes);
        foreach ($processes as $pid) {
            $environ = (string) file_get_contents("/proc/$pid/environ");
            $this->assertFalse(str_contains($environ, 'MASTER_KEY') || str_contains($environ, '00112233'), "process $pid has the key in its environment");
            foreach (glob("/proc/$pid/fd/*") ?: [] as $fd) {
                $this->assertNotSame($keyFile, @readlink($fd), "descriptor $fd");
            }
        }
        $this->assertSame('/dev/null', readlink("/proc/$supervisor/fd/0"));
        $this->assertStringStartsWith('socket:', (string) readlink('/proc/' . self::members()[0] . '/fd/0'));
    }

    /** The service ends once the process that started it is gone, and once it has been idle, whoever started it. */
    public function testTheServiceEndsWithItsStarterAndWhenIdle(): void
    {
        $elsewhere = TempDir::make('sanitizer-starter');
        $this->assertSame(['ok' => '<p>From a process that ends.</p>'], self::client($elsewhere, '<p>From a process that ends.</p>'));
        $supervisor = self::supervisor($elsewhere);
        self::waitFor(static fn (): bool => !self::alive($supervisor), 'the service of a process that ended ends');

        self::endService();
        putenv('PELAGO_SANITIZER_IDLE_SECONDS=1');
        \WarmSanitizer::sanitize('<p>Then nothing.</p>');
        $supervisor = self::supervisor();
        $members = self::members();
        self::waitFor(static fn (): bool => !self::alive($supervisor), 'an idle service ends');
        foreach ($members as $pid) {
            self::waitFor(static fn (): bool => !self::alive($pid), "its member $pid ends");
        }
        $this->assertFileDoesNotExist(PELAGO_DATA_PATH . '/sanitizer/socket');
    }

    /** A member that makes way after its bodies is handed no more: each next body goes to a fresh one. */
    public function testAMemberThatLeavesIsHandedNoMoreBodies(): void
    {
        self::endService();
        putenv('PELAGO_SANITIZER_MEMBER_BODIES=1');
        $seen = [];
        foreach (range(1, 4) as $n) {
            $this->assertSame("<p>Body $n.</p>", \WarmSanitizer::sanitize("<p>Body $n.</p>"));
            $seen = array_merge($seen, self::members());
        }
        $this->assertGreaterThanOrEqual(3, count(array_unique($seen)), 'fresh members answered');
        self::endService();
    }

    /**
     * A body taken by a service that then ended without a word (killed, or
     * ended with its starter) goes to a new service instead of being shown
     * as text.
     */
    public function testABodyWhoseServiceEndedGoesToANewOne(): void
    {
        \WarmSanitizer::sanitize('<p>Warm.</p>');
        $supervisor = self::supervisor();
        $this->stop($supervisor);
        $script = self::clientScript();
        $client = proc_open([PHP_BINARY, $script, '<p>Sent before the end.</p>'], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
            $pipes, null, ['PELAGO_DATA_DIR' => PELAGO_DATA_PATH, 'PATH' => getenv('PATH')]);
        try {
            self::waitFor(static fn (): bool => self::waitingConnections() > 0, 'the body waits for the stopped service');
            posix_kill($supervisor, self::SIGKILL);
            $this->stopped = [];
            $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        } finally {
            proc_close($client);
        }
        $this->assertSame(['ok' => '<p>Sent before the end.</p>'], json_decode($out, true), $out);
    }

    // ---- helpers -------------------------------------------------------------------

    /** About 2 s of the sanitiser's processor time within every budget: 300 backgrounds of 4,000 words each. */
    private static function slowBody(): string
    {
        return str_repeat('<p style="background:' . str_repeat('1 ', 4000) . '">Painted words.</p>', 300);
    }

    /** About 150 MB of address space, 50 MB more than an empty body: 10,000 tracked links. */
    private static function links(): string
    {
        return str_repeat('<a href="https://example.com/a/b?utm_source=mail&amp;utm_medium=news" title="t">Tracked link.</a> ', 10000);
    }

    private static function stoppedAt(string $html): ?string
    {
        try {
            \WarmSanitizer::sanitize($html);
        } catch (\SanitizerStopped $e) {
            return $e->getMessage();
        }
        return null;
    }

    private static function answer(callable $sanitize): string
    {
        try {
            return $sanitize();
        } catch (\SanitizerBudgetExceeded $e) {
            return get_class($e) . ': ' . $e->getMessage();
        }
    }

    private function stop(int $pid): void
    {
        $this->stopped[] = $pid;
        posix_kill($pid, self::SIGSTOP);
    }

    /** The pid the service's lock names (its supervisor), or 0. */
    private static function supervisor(string $data = PELAGO_DATA_PATH): int
    {
        return (int) @file_get_contents($data . '/sanitizer/service.lock');
    }

    /** @return list<int> the supervisor's children: its members */
    private static function members(): array
    {
        $pid = self::supervisor();
        $children = trim((string) @file_get_contents("/proc/$pid/task/$pid/children"));
        return $children === '' ? [] : array_map('intval', explode(' ', $children));
    }

    /** Ends this folder's service (one this test process started) and waits until its processes are gone. */
    private static function endService(): void
    {
        $supervisor = self::supervisor();
        if ($supervisor === 0 || !self::alive($supervisor)) {
            return;
        }
        $members = self::members();
        posix_kill($supervisor, self::SIGTERM);
        foreach ([$supervisor, ...$members] as $pid) {
            self::waitFor(static fn (): bool => !self::alive($pid), "process $pid of the service ends");
        }
    }

    private static function alive(int $pid): bool
    {
        $stat = @file_get_contents("/proc/$pid/stat");
        return is_string($stat) && !str_contains(substr($stat, (int) strrpos($stat, ')')), ') Z');
    }

    private static function cpuSeconds(int $pid): float
    {
        static $tick = null;
        $tick ??= max(1, (int) shell_exec('getconf CLK_TCK'));
        $stat = (string) @file_get_contents("/proc/$pid/stat");
        $f = explode(' ', substr($stat, (int) strrpos($stat, ')') + 2));
        return ((int) ($f[11] ?? 0) + (int) ($f[12] ?? 0)) / $tick;
    }

    /** Connections waiting on this folder's service socket, as the kernel counts them. */
    private static function waitingConnections(): int
    {
        $socket = PELAGO_DATA_PATH . '/sanitizer/socket';
        foreach (explode("\n", (string) shell_exec('ss -xlnH 2>/dev/null')) as $line) {
            $f = preg_split('/\s+/', trim($line));
            if (($f[4] ?? '') === $socket) {
                return (int) $f[2];
            }
        }
        return 0;
    }

    private static function waitFor(callable $condition, string $what): void
    {
        $until = microtime(true) + self::PATIENCE;
        while (!$condition()) {
            if (microtime(true) > $until) {
                self::fail("waited in vain: $what");
            }
            usleep(20000);
        }
    }

    private static function clientScript(): string
    {
        $script = TempDir::make('sanitizer-client') . '/client.php';
        file_put_contents($script, '<?php require ' . var_export(PELAGO_REPO . '/api/html/WarmSanitizer.php', true) . ";\n"
            . 'try { echo json_encode(["ok" => WarmSanitizer::sanitize($argv[1])]); }'
            . ' catch (Throwable $e) { echo json_encode(["error" => get_class($e) . ": " . $e->getMessage()]); }');
        return $script;
    }

    /** What a client process of its own, with data folder $data, gets for $html. */
    private static function client(string $data, string $html): mixed
    {
        $p = proc_open([PHP_BINARY, self::clientScript(), $html], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
            $pipes, null, ['PELAGO_DATA_DIR' => $data, 'PATH' => getenv('PATH')]);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        proc_close($p);
        return json_decode($out, true) ?? $out;
    }
}
