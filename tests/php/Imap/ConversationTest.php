<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * An IMAP conversation held in a member of the bounded-work service: a call
 * that makes no progress is ended at its bound (1 s here) by the service,
 * which ends the member that held it; a caller whose service is stuck gives
 * up on its own; the member holds nothing of its caller; and where the
 * service cannot run, the conversation's own process is held to the same
 * bound. Real Dovecot behind the fault proxy.
 */
final class ConversationTest extends TestCase
{
    /** IMAP members the service may have at most, as the README states it (their memory together is bounded by it). */
    private const IMAP_MEMBERS = 8;
    private const SIGSEGV = 11;
    private const SIGSTOP = 19;
    private const SIGCONT = 18;
    /** Seconds a test waits for what must happen at once, on a machine however loaded. */
    private const PATIENCE = 60.0;

    private static Dovecot $dovecot;
    private string $user;
    private ImapFaultProxy $proxy;
    /** @var array<int,int> */
    private array $uids;

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/ImapService.php';
        require_once PELAGO_REPO . '/api/bounded/Supervisor.php';
        self::$dovecot = Dovecot::shared('dot');
    }

    protected function setUp(): void
    {
        $this->user = self::$dovecot->addUser();
        $this->uids = self::$dovecot->seed($this->user, 'INBOX', 2, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n");
        $this->proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        putenv('PELAGO_IMAP_SILENT_SECONDS=1');
    }

    protected function tearDown(): void
    {
        putenv('PELAGO_IMAP_SILENT_SECONDS');
        putenv('PELAGO_MASTER_KEY');
        $this->proxy->stop();
    }

    private function conversation(): \ImapConversation
    {
        return new \ImapConversation(['host' => 'localhost', 'port' => $this->proxy->port(), 'username' => $this->user,
            'password' => 'secret', 'folder' => 'INBOX']);
    }

    /** A conversation whose link is open, and the process that holds it. */
    private function opened(): array
    {
        $conv = $this->conversation();
        $conv->connect();
        $member = (new \ReflectionProperty(\ImapConversation::class, 'member'))->getValue($conv);
        $this->assertGreaterThan(0, $member);
        return [$conv, $member];
    }

    /** The call's error, or null when it answered. */
    private static function failureOf(callable $call): ?\Throwable
    {
        try {
            $call();
        } catch (\Throwable $e) {
            return $e;
        }
        return null;
    }

    public function testACallTheServerLeavesUnansweredEndsAtItsBoundWithTheMemberThatHeldIt(): void
    {
        [$conv, $member] = $this->opened();
        $this->proxy->cutInside('FETCH', 'BODY', 0, true);
        $e = self::failureOf(fn () => $conv->getRawMessage($this->uids[1]));
        $this->assertInstanceOf(\ImapServerSilentException::class, $e);
        $this->assertSame('The mail server stopped answering.', $e->getMessage());
        self::waitFor(static fn (): bool => !self::alive($member), "the member $member that held it is ended");
        $this->proxy->clear();
        $this->assertStringContainsString("body m1", (string) $this->conversation()->getRawMessage($this->uids[1]), 'the next conversation is served');
    }

    /** @return array<string, array{bool}> whether the endless answer is a literal (else a line) */
    public static function endlessAnswers(): array
    {
        return ['an endless line' => [false], 'an endless literal' => [true]];
    }

    /**
     * A server that answers a fetch with a line or a literal that never ends,
     * as fast as it is read: the call ends at once with the server error,
     * and the member that held it grew by no more than a line's bound (it
     * would otherwise grow until its address space ran out).
     *
     * @dataProvider endlessAnswers
     */
    public function testAnEndlessAnswerEndsTheCallAtOnceWithinTheMembersMemory(bool $literal): void
    {
        [$conv, $member] = $this->opened();
        $before = self::residentPeakKb($member);
        $this->proxy->endless('FETCH', $literal);
        $e = self::failureOf(fn () => $conv->getRawMessage($this->uids[1]));
        $this->assertSame(['FETCH endless'], $this->proxy->faultsMet());
        $this->assertInstanceOf(\ImapAnswerTooLargeException::class, $e, $e === null ? 'answered' : $e->getMessage());
        $grown = self::residentPeakKb($member) - $before;
        $this->assertLessThan(4 * \ImapRelay::MAX_LINE / 1024, $grown, "the member grew by {$grown} KB");
        $this->proxy->clear();
        $this->assertStringContainsString('body m1', (string) $this->conversation()->getRawMessage($this->uids[1]), 'the next conversation is served');
    }

    /**
     * A piece of a message asked for and answered with a literal far larger
     * (yet within the relay's bound): the call ends once the literal is
     * announced, and the member never read it.
     */
    public function testAPieceAnsweredWithALargerLiteralEndsTheCallUnread(): void
    {
        [$conv, $member] = $this->opened();
        $before = self::residentPeakKb($member);
        $this->proxy->endless('UID FETCH', true, 48 << 20);
        $e = self::failureOf(fn () => $conv->messagePiece($this->uids[1], '', 0, 1 << 20));
        $this->assertSame(['UID FETCH endless'], $this->proxy->faultsMet(), implode("\n", $this->proxy->commands()));
        $this->assertInstanceOf(\ImapConnectionLostException::class, $e, $e === null ? 'answered' : $e->getMessage());
        $grown = self::residentPeakKb($member) - $before;
        $this->assertLessThan(8 * 1024, $grown, "the member grew by {$grown} KB");
        $this->proxy->clear();
        $this->assertStringContainsString('body m1', (string) $this->conversation()->messagePiece($this->uids[1], '', 0, 1 << 20),
            'the next conversation is served');
    }

    /**
     * The link pieces are read on sees another mailbox than the library's
     * (another UIDVALIDITY under the name): nothing is read from it.
     */
    public function testPiecesAreReadOnlyFromTheMailboxTheLibrarySelected(): void
    {
        [$conv] = $this->opened();
        $this->proxy->rewrite('EXAMINE', 'UIDVALIDITY \d+', 'UIDVALIDITY 7');
        $e = self::failureOf(fn () => $conv->messagePiece($this->uids[1], '', 0, 1 << 20));
        $this->assertSame(['EXAMINE rewrite'], $this->proxy->faultsMet(), implode("\n", $this->proxy->commands()));
        $this->assertInstanceOf(\ImapFolderChangedException::class, $e, $e === null ? 'answered' : $e->getMessage());
        $this->assertSame([], preg_grep('/BODY\.PEEK\[\]</', $this->proxy->commands()), 'a piece was asked for');
    }

    /**
     * The library's own read time-out (2 s here; the service's silence bound
     * and the call's bound far off) on a server that stopped in the middle
     * of its answer: the server stopped answering, not the link.
     */
    public function testTheLibrarysReadTimeOutOnASilentServerSaysTheServerStoppedAnswering(): void
    {
        putenv('PELAGO_IMAP_SILENT_SECONDS');
        putenv('PELAGO_IMAP_READ_SECONDS=2');
        try {
            [$conv] = $this->opened();
            $this->proxy->cutInside('FETCH', 'BODY', 0, true);
            $e = self::failureOf(fn () => $conv->getRawMessage($this->uids[1]));
        } finally {
            putenv('PELAGO_IMAP_READ_SECONDS');
        }
        $this->assertInstanceOf(\ImapServerSilentException::class, $e, $e === null ? 'answered' : $e->getMessage());
    }

    /**
     * A member that dies in the middle of a call (a crash of the library,
     * here a SIGSEGV sent while the server is slow) is reported as the
     * library's crash, and the next conversation is served.
     */
    public function testAMemberThatDiesInACallIsReportedAsTheLibrarysCrash(): void
    {
        $this->proxy->trickle('FETCH', 0.5);
        $p = proc_open([PHP_BINARY, __DIR__ . '/fixtures/conversation.php', PELAGO_REPO, (string) $this->proxy->port(), $this->user,
            (string) $this->uids[1]], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null,
            array_merge(getenv(), ['PELAGO_IMAP_SILENT_SECONDS' => '30']));
        try {
            $first = json_decode((string) fgets($pipes[1]), true);
            $member = (int) ($first['member'] ?? 0);
            $this->assertGreaterThan(0, $member, (string) json_encode($first));
            // The trickle is met once the fetch went out: the member is in the call.
            self::waitFor(fn (): bool => in_array('FETCH trickle', $this->proxy->faultsMet(), true), 'the fetch reaches the server');
            posix_kill($member, self::SIGSEGV);
            $second = json_decode((string) fgets($pipes[1]), true);
        } finally {
            proc_terminate($p, 9);
            proc_close($p);
        }
        $this->assertSame(['error' => \ImapLibraryCrashedException::class,
            'message' => sprintf(\ImapLibraryCrashedException::TEXT, 'ended by signal 11')], $second);
        $this->proxy->clear();
        $this->assertStringContainsString('body m1', (string) $this->conversation()->getRawMessage($this->uids[1]), 'the next conversation is served');
    }

    /**
     * A caller whose service is stuck (stopped as a whole) does not wait for
     * it: it gives up on the silent call a little past the bound, long before
     * the test's watchdog resumes the service. Were it to wait, the service
     * would end the call only once resumed, after the watchdog.
     */
    public function testACallerWhoseServiceIsStuckGivesUpOnItsOwn(): void
    {
        [$conv] = $this->opened();
        $supervisor = (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock');
        $this->proxy->cutInside('FETCH', 'BODY', 0, true);
        posix_kill($supervisor, self::SIGSTOP);
        $watchdog = proc_open(['perl', '-e', 'sleep 40; kill "CONT", $ARGV[0]', (string) $supervisor], [0 => ['file', '/dev/null', 'r']], $pipes);
        try {
            $e = self::failureOf(fn () => $conv->getRawMessage($this->uids[1]));
            $this->assertTrue(proc_get_status($watchdog)['running'], 'the caller gave up before the service was resumed');
        } finally {
            posix_kill(proc_get_status($watchdog)['pid'], 15);
            proc_close($watchdog);
            posix_kill($supervisor, self::SIGCONT);
        }
        $this->assertInstanceOf(\ImapServerSilentException::class, $e);
    }

    /** @return array<string, array{?string, int}> the member wait set (null: the default of 20 s), and when the watchdog resumes the service */
    public static function memberWaits(): array
    {
        return ['a wait of 2 s' => ['2', 40], 'the default wait' => [null, 90]];
    }

    /**
     * A service that hands a new conversation no member (stopped as a whole)
     * is ended at the wait for one, and a new service serves the
     * conversation. Were it waited for, the call would be answered only once
     * the test's watchdog resumes it, by the same service.
     *
     * @dataProvider memberWaits
     */
    public function testAConversationThatGetsNoMemberEndsTheStuckServiceAndIsServedByANewOne(?string $wait, int $watchdog): void
    {
        [$conv] = $this->opened();
        $conv->end();
        $supervisor = (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock');
        posix_kill($supervisor, self::SIGSTOP);
        $watch = proc_open(['perl', '-e', 'sleep $ARGV[1]; kill "CONT", $ARGV[0]', (string) $supervisor, (string) $watchdog],
            [0 => ['file', '/dev/null', 'r']], $pipes);
        if ($wait !== null) {
            putenv('PELAGO_IMAP_MEMBER_WAIT_SECONDS=' . $wait);
        }
        try {
            $raw = $this->conversation()->getRawMessage($this->uids[1]);
            $this->assertTrue(proc_get_status($watch)['running'], 'served before the stuck service was resumed');
        } finally {
            putenv('PELAGO_IMAP_MEMBER_WAIT_SECONDS');
            posix_kill(proc_get_status($watch)['pid'], 15);
            proc_close($watch);
            posix_kill($supervisor, self::SIGCONT);
        }
        $this->assertStringContainsString('body m1', (string) $raw);
        self::waitFor(static fn (): bool => !self::alive($supervisor), 'the stuck service is ended');
        $this->assertNotSame($supervisor, (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock'));
    }

    /**
     * With every IMAP member the service may have held by a conversation, a
     * further conversation alone is answered that the service is busy (it
     * gets no member of its own, and ends nothing else), and the held ones
     * go on.
     */
    public function testAConversationPastTheMemberCapAloneIsAnsweredBusy(): void
    {
        $held = [];
        for ($i = 0; $i < self::IMAP_MEMBERS; $i++) {
            $held[] = $this->opened()[0];
        }
        $supervisor = (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock');
        $e = self::failureOf(fn () => $this->conversation()->getRawMessage($this->uids[1]));
        $this->assertInstanceOf(\ImapBusyException::class, $e, $e === null ? 'served' : $e->getMessage());
        $this->assertCount(self::IMAP_MEMBERS, self::imapMembers($supervisor));
        foreach ($held as $conv) {
            $this->assertStringContainsString('body m1', (string) $conv->getRawMessage($this->uids[1]));
            $conv->end();
        }
    }

    /**
     * Members started while all were busy go once they have been idle a
     * while (30 s), down to the two kept; those two stay.
     */
    public function testMembersStartedWhileAllWereBusyGoOnceIdle(): void
    {
        $held = [$this->opened()[0], $this->opened()[0], $this->opened()[0], $this->opened()[0]];
        $supervisor = (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock');
        $this->assertGreaterThanOrEqual(4, count(self::imapMembers($supervisor)));
        foreach ($held as $conv) {
            $conv->end();
        }
        self::waitFor(static fn (): bool => count(self::imapMembers($supervisor)) <= \BoundedWorkSupervisor::MEMBERS['imap'],
            'the extra members go');
        $this->assertCount(\BoundedWorkSupervisor::MEMBERS['imap'], self::imapMembers($supervisor));
    }

    /** @return list<int> the IMAP members of the service whose supervisor is $supervisor */
    private static function imapMembers(int $supervisor): array
    {
        $members = [];
        foreach (glob('/proc/[0-9]*') ?: [] as $dir) {
            $stat = @file_get_contents("$dir/stat");
            $cmd = @file_get_contents("$dir/cmdline");
            if (is_string($stat) && is_string($cmd) && str_contains($cmd, "imap-member")
                && (int) explode(' ', substr($stat, (int) strrpos($stat, ')') + 2))[1] === $supervisor) {
                $members[] = (int) basename($dir);
            }
        }
        return $members;
    }

    /**
     * The member holds none of its caller's secrets: no key in its
     * environment, none of its caller's descriptors (here a file standing for
     * the key's), and its standard input is its own socket.
     */
    public function testTheMemberHoldsNothingOfItsCaller(): void
    {
        $keyFile = TempDir::make('key') . '/key';
        file_put_contents($keyFile, str_repeat('k', 64));
        $held = fopen($keyFile, 'r');
        putenv('PELAGO_MASTER_KEY=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff');
        try {
            [$conv, $member] = $this->opened();
        } finally {
            fclose($held);
        }
        $environ = (string) file_get_contents("/proc/$member/environ");
        $this->assertStringNotContainsString('MASTER_KEY', $environ);
        $this->assertStringNotContainsString('00112233', $environ);
        foreach (glob("/proc/$member/fd/*") ?: [] as $fd) {
            $this->assertNotSame($keyFile, @readlink($fd), "descriptor $fd");
        }
        $this->assertStringStartsWith('socket:', (string) readlink("/proc/$member/fd/0"));
        $conv->end();
    }

    /**
     * Where the service cannot run (a data folder whose socket path would be
     * too long), the conversation gets a process of its own, held to the
     * same bound by the caller, which ends it.
     */
    public function testAConversationWithoutTheServiceIsHeldToTheSameBound(): void
    {
        $data = TempDir::make('conversation-alone') . '/' . str_repeat('d', 100);
        mkdir($data, 0700);
        $this->proxy->cutInside('FETCH', 'BODY', 0, true);
        $p = proc_open([PHP_BINARY, __DIR__ . '/fixtures/conversation.php', PELAGO_REPO, (string) $this->proxy->port(), $this->user,
            (string) $this->uids[1]], [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null,
            array_merge(getenv(), ['PELAGO_DATA_DIR' => $data, 'PELAGO_IMAP_SILENT_SECONDS' => '1']));
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        proc_close($p);
        $lines = array_map(static fn (string $l) => json_decode($l, true), array_filter(explode("\n", $out)));
        $this->assertGreaterThan(0, $lines[0]['child'] ?? 0, $out);
        $this->assertSame(['error' => \ImapServerSilentException::class, 'message' => 'The mail server stopped answering.'], $lines[1] ?? null, $out);
        self::waitFor(static fn (): bool => !self::alive($lines[0]['child']), 'its process is ended');
        $this->assertFileDoesNotExist($data . '/sanitizer/socket');
    }

    private static function residentPeakKb(int $pid): int
    {
        $status = (string) @file_get_contents("/proc/$pid/status");
        return preg_match('/^VmHWM:\s+(\d+) kB/m', $status, $m) === 1 ? (int) $m[1] : 0;
    }

    private static function alive(int $pid): bool
    {
        $stat = @file_get_contents("/proc/$pid/stat");
        return is_string($stat) && !str_contains(substr($stat, (int) strrpos($stat, ')')), ') Z');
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
}
