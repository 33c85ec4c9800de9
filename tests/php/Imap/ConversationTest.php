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

    /**
     * A service that hands a new conversation no member (stopped as a whole)
     * is ended at the wait for one (2 s here), and a new service serves the
     * conversation. Were it waited for, the call would be answered only once
     * the test's watchdog resumes it, by the same service.
     */
    public function testAConversationThatGetsNoMemberEndsTheStuckServiceAndIsServedByANewOne(): void
    {
        [$conv] = $this->opened();
        $conv->end();
        $supervisor = (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock');
        posix_kill($supervisor, self::SIGSTOP);
        $watchdog = proc_open(['perl', '-e', 'sleep 40; kill "CONT", $ARGV[0]', (string) $supervisor], [0 => ['file', '/dev/null', 'r']], $pipes);
        putenv('PELAGO_IMAP_MEMBER_WAIT_SECONDS=2');
        try {
            $raw = $this->conversation()->getRawMessage($this->uids[1]);
            $this->assertTrue(proc_get_status($watchdog)['running'], 'served before the stuck service was resumed');
        } finally {
            putenv('PELAGO_IMAP_MEMBER_WAIT_SECONDS');
            posix_kill(proc_get_status($watchdog)['pid'], 15);
            proc_close($watchdog);
            posix_kill($supervisor, self::SIGCONT);
        }
        $this->assertStringContainsString('body m1', (string) $raw);
        self::waitFor(static fn (): bool => !self::alive($supervisor), 'the stuck service is ended');
        $this->assertNotSame($supervisor, (int) file_get_contents(PELAGO_DATA_PATH . '/sanitizer/service.lock'));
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
