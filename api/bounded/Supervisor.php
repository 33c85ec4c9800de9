<?php
// The bounded-work service's supervisor (see Service.php; WarmSanitizer for
// how a body reaches a member, ImapConversation for an IMAP conversation).
// - BoundedWorkSupervisor: one per data folder. It takes each connection,
//   reads its request line (a body to sanitise with its limits, or an IMAP
//   conversation with its silence bound), and hands the connection to an
//   idle member of that kind over the member's own socket, starting one when
//   none is idle (so no request waits behind another one's bound); it ends a
//   member past its body's wall-clock bound, or whose IMAP call has made no
//   progress (no byte read or written, no processor time) for its silence
//   bound, and when a member dies while working it answers for it, saying
//   what stopped it. It never reads a body or a call.
// - SanitizerMember (html/SanitizerMember.php): the sanitiser loaded once,
//   each body under its own processor time and address space.
// - ImapConversationMember (imap/Conversation.php): the IMAP engine loaded
//   once, holding one conversation at a time, under no processor limit (a
//   long sync makes progress) and no core file.
// None holds a secret: the environment is the path and the data folder, and
// every descriptor but those given is closed before they start; an IMAP
// member gets the one account's settings with its conversation.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once __DIR__ . '/Process.php';
require_once __DIR__ . '/Service.php';
require_once __DIR__ . '/Progress.php';
require_once dirname(__DIR__) . '/html/SanitizerChild.php';
require_once dirname(__DIR__) . '/html/SanitizerReply.php';
require_once dirname(__DIR__) . '/imap/Conversation.php';

final class BoundedWorkSupervisor
{
    /**
     * Members of each kind kept while idle; more start while all are busy, up
     * to MAX_MEMBERS. One each: the sync's conversation every minute or so
     * and the next body to open find a loaded member, and an idle service
     * keeps no more than that (each member is an interpreter of its own,
     * about 10 MB).
     */
    public const MEMBERS = ['sanitize' => 1, 'imap' => 1];
    /**
     * Members of each kind at most. A body or conversation held at its bound
     * keeps its member: the next request gets another member rather than
     * waiting behind it. The API server's four processes (at most three of
     * them in conversations, ImapCallGate), each with one body or
     * conversation at a time (an IMAP member's bodies go to sanitiser
     * members), and the sync worker's conversations (at most four at once,
     * WORKER_JOBS_AT_ONCE) never need more. An IMAP member may map
     * ImapConversation::ADDRESS_SPACE_MB and its relay
     * ImapRelayClient::ADDRESS_SPACE_MB: eight of them map at most 7.5 GB,
     * and the largest message held by all eight at once took 2.3 GB resident.
     */
    public const MAX_MEMBERS = ['sanitize' => 8, 'imap' => 8];
    /**
     * Seconds a conversation waits for a member while all IMAP members are
     * busy, after which it alone is answered that the service is busy.
     */
    private const IMAP_BUSY_SECONDS = 2.0;
    /** A member's processor seconds in all (its hard limit: SIGKILL), and before its first body. */
    public const MEMBER_CPU_SECONDS = 300;
    public const MEMBER_START_CPU_SECONDS = 20;
    /** Seconds a new service waits for an ending one to let go of the folder. */
    private const TAKE_OVER_SECONDS = 30;
    /** Members in a row that end before they are ready, after which the service ends: its clients use processes of one body. */
    private const FAILED_STARTS = 3;
    private const REQUEST_LINE = 64;
    private const MAX_ERRORS = 8192;
    private const SIGKILL = 9;
    private const SIGXCPU = 24;

    /** @var resource */
    private $listen;
    private int $socketInode;
    /** @var list<array{conn:resource, since:float, kind:?string, limits:?array<int,int>}> connections waiting for a member */
    private array $waiting = [];
    /** @var array<int,array<string,mixed>> members by a number of ours */
    private array $members = [];
    private int $nextMember = 0;
    /** Members in a row that ended before they were ready. */
    private int $failedStarts = 0;
    private float $lastWork;
    private bool $ending = false;

    /** @param resource $lock */
    private function __construct(private readonly string $dir, private $lock, private readonly int $starter,
        private readonly int $idleSeconds, private readonly int $memberBodies, private readonly int $extraIdleSeconds)
    {
        $this->lastWork = self::now();
    }

    /**
     * The supervisor's process: leaves its starter at once, then serves until
     * idle for $idleSeconds or its starter is gone; each member serves
     * $memberBodies bodies at most, and one past those kept while idle goes
     * once idle for $extraIdleSeconds.
     */
    public static function main(string $dir, int $starter, int $idleSeconds, int $memberBodies, int $extraIdleSeconds): void
    {
        // The starter waits for this first process only; the service lives on in its process group.
        $pid = pcntl_fork();
        if ($pid !== 0) {
            exit($pid > 0 ? 0 : 1);
        }
        $lock = self::takeFolder($dir);
        if ($lock === null) {
            exit(0);
        }
        $self = new self($dir, $lock, $starter, $idleSeconds, $memberBodies, $extraIdleSeconds);
        if (!$self->bind()) {
            exit(1);
        }
        $self->serve();
        exit(0);
    }

    /**
     * The folder's lock, held while the service takes connections: one
     * service per folder. It names the process holding it.
     *
     * @return resource|null
     */
    private static function takeFolder(string $dir)
    {
        $lock = BoundedWorkService::ownFile($dir . '/' . BoundedWorkService::LOCK);
        if ($lock === null) {
            return null;
        }
        $until = self::now() + self::TAKE_OVER_SECONDS;
        while (!flock($lock, LOCK_EX | LOCK_NB)) {
            if (self::now() > $until) {
                return null;
            }
            usleep(50000);
        }
        ftruncate($lock, 0);
        fwrite($lock, getmypid() . "\n");
        return $lock;
    }

    private function bind(): bool
    {
        $path = $this->dir . '/' . BoundedWorkService::SOCKET;
        @unlink($path);
        $umask = umask(0077);
        $listen = @stream_socket_server('unix://' . $path, $errno, $errstr, STREAM_SERVER_BIND | STREAM_SERVER_LISTEN,
            stream_context_create(['socket' => ['backlog' => 64]]));
        umask($umask);
        $st = @lstat($path);
        if (!is_resource($listen) || !is_array($st)) {
            error_log("sanitiser service: cannot listen at $path: $errstr");
            return false;
        }
        stream_set_blocking($listen, false);
        $this->listen = $listen;
        $this->socketInode = (int) $st['ino'];
        return true;
    }

    private function serve(): void
    {
        while (!$this->ending || $this->members !== []) {
            $read = [];
            if (!$this->ending) {
                $read[] = $this->listen;
            }
            foreach ($this->waiting as $w) {
                if ($w['limits'] === null) {
                    $read[] = $w['conn'];
                }
            }
            foreach ($this->members as $m) {
                if ($m['gone'] === null) {
                    $read[] = $m['chan'];
                    $read[] = $m['err'];
                }
            }
            $wait = $this->nextDeadline() - self::now();
            $wait = max(0.0, min(1.0, $wait));
            $write = $except = null;
            if (@stream_select($read, $write, $except, (int) $wait, (int) (fmod($wait, 1.0) * 1e6)) === false) {
                $read = [];
            }
            foreach ($read as $stream) {
                $this->ready($stream);
            }
            $this->dispatch();
            $this->endOverdue();
            $this->lookAround();
        }
    }

    /** The earliest moment something must be looked at. */
    private function nextDeadline(): float
    {
        $next = self::now() + 1.0;
        foreach ($this->members as $m) {
            if ($m['conn'] !== null && $m['kind'] === 'sanitize') {
                $next = min($next, $m['deadline']);
            }
            if ($m['gone'] !== null) {
                $next = self::now() + 0.01;   // its end is being waited for
            }
        }
        return $next;
    }

    /** @param resource $stream */
    private function ready($stream): void
    {
        if ($stream === $this->listen) {
            while (is_resource($conn = @stream_socket_accept($this->listen, 0))) {
                $this->waiting[] = ['conn' => $conn, 'since' => self::now(), 'kind' => null, 'limits' => null];
            }
            return;
        }
        foreach ($this->waiting as $i => $w) {
            if ($w['conn'] === $stream) {
                $this->readRequestLine($i);
                return;
            }
        }
        foreach ($this->members as $id => $m) {
            if ($m['chan'] === $stream) {
                $this->readReports($id);
                return;
            }
            if ($m['err'] === $stream) {
                $chunk = fread($stream, 8192);
                if (is_string($chunk) && $chunk !== '') {
                    $this->members[$id]['errors'] = substr($m['errors'] . $chunk, -self::MAX_ERRORS);
                }
                return;
            }
        }
    }

    /**
     * The request line, taken off the connection to the byte: what follows
     * is the member's. "sanitize <cpu seconds> <address space MB> <wall
     * seconds>" (a body), or "imap <silence seconds>" (a conversation). Each
     * limit may only lower the usual one.
     */
    private function readRequestLine(int $i): void
    {
        $conn = $this->waiting[$i]['conn'];
        $peek = @stream_socket_recvfrom($conn, self::REQUEST_LINE, STREAM_PEEK);
        $end = is_string($peek) ? strpos($peek, "\n") : false;
        if ($end === false) {
            if (!is_string($peek) || $peek === '' || strlen($peek) >= self::REQUEST_LINE) {
                $this->drop($i);   // gone, or no request of ours
            }
            return;
        }
        $line = (string) stream_socket_recvfrom($conn, $end + 1);
        if (preg_match('/^sanitize ([1-9]\d{0,5}) ([1-9]\d{0,5}) ([1-9]\d{0,5})\n$/', $line, $m) === 1) {
            $this->waiting[$i]['kind'] = 'sanitize';
            $this->waiting[$i]['limits'] = [min((int) $m[1], SanitizerChild::CPU_SECONDS),
                min((int) $m[2], SanitizerChild::ADDRESS_SPACE_MB), min((int) $m[3], SanitizerChild::WALL_SECONDS)];
        } elseif (preg_match('/^imap ([1-9]\d{0,5})\n$/', $line, $m) === 1) {
            $this->waiting[$i]['kind'] = 'imap';
            $this->waiting[$i]['limits'] = [min((int) $m[1], ImapConversation::SILENT_SECONDS)];
        } else {
            $this->drop($i);
        }
    }

    private function drop(int $i): void
    {
        fclose($this->waiting[$i]['conn']);
        unset($this->waiting[$i]);
    }

    /**
     * Each waiting request whose line is read goes to an idle member of its
     * kind, in the order they came. Requests that find none get members
     * started for them, one each (up to the kind's most): none waits for a
     * member that is held by another request's bound.
     */
    private function dispatch(): void
    {
        $unserved = ['sanitize' => 0, 'imap' => 0];
        foreach ($this->waiting as $i => $w) {
            if ($w['limits'] === null) {
                continue;
            }
            $kind = $w['kind'];
            $id = $this->idleMember($kind);
            if ($id === null) {
                $unserved[$kind]++;
                continue;
            }
            $m = &$this->members[$id];
            $m['errors'] = '';
            $line = $kind === 'sanitize' ? implode(' ', $w['limits']) . "\n" : 'imap ' . $w['limits'][0] . "\n";
            $sent = @socket_sendmsg($m['sock'], ['iov' => [$line],
                'control' => [['level' => SOL_SOCKET, 'type' => SCM_RIGHTS, 'data' => [$w['conn']]]]], 0);
            if ($sent === false) {
                unset($m);
                $this->endMember($id);
                $unserved[$kind]++;
                continue;   // the request waits for another member
            }
            $m['conn'] = $w['conn'];
            if ($kind === 'sanitize') {
                $m['deadline'] = self::now() + $w['limits'][2];
                $m['working'] = true;   // until it says it answers
            } else {
                $m['silent'] = $w['limits'][0];
                $m['working'] = false;  // until it says a call began
            }
            unset($m, $this->waiting[$i]);
            $this->lastWork = self::now();
        }
        foreach ($unserved as $kind => $n) {
            while (!$this->ending && $this->starting($kind) < $n && $this->count($kind) < self::MAX_MEMBERS[$kind]) {
                if (!$this->startMember($kind)) {
                    break;
                }
            }
        }
        // A conversation that finds every IMAP member busy is answered so after a while, and only it: nothing else waits on it.
        if ($unserved['imap'] > 0 && $this->count('imap') >= self::MAX_MEMBERS['imap'] && $this->starting('imap') === 0) {
            foreach ($this->waiting as $i => $w) {
                if ($w['kind'] === 'imap' && self::now() - $w['since'] > self::IMAP_BUSY_SECONDS) {
                    @fwrite($w['conn'], ImapConversation::frame('stopped', ImapConversation::BUSY));
                    $this->drop($i);
                }
            }
        }
    }

    private function idleMember(string $kind): ?int
    {
        foreach ($this->members as $id => $m) {
            if ($m['kind'] === $kind && $m['ready'] && $m['conn'] === null && $m['gone'] === null) {
                return $id;
            }
        }
        return null;
    }

    /** Members of $kind still starting. */
    private function starting(string $kind): int
    {
        return count(array_filter($this->members, static fn (array $m): bool => $m['kind'] === $kind && !$m['ready'] && $m['gone'] === null));
    }

    /** Members of $kind not told to go. */
    private function count(string $kind): int
    {
        return count(array_filter($this->members, static fn (array $m): bool => $m['kind'] === $kind && $m['gone'] === null));
    }

    /**
     * A member: its interpreter under the kernel's limits, talking to this
     * process over a socket pair on its standard input. A sanitiser member is
     * held to processor seconds and address space; an IMAP member to an
     * address space only (a long sync is work, not a fault), and neither
     * writes a core file.
     */
    private function startMember(string $kind): bool
    {
        if (!socket_create_pair(AF_UNIX, SOCK_STREAM, 0, $pair)) {
            return false;
        }
        try {
            $limits = $kind === 'sanitize'
                ? BoundedProcess::limited(self::MEMBER_START_CPU_SECONDS, self::MEMBER_CPU_SECONDS, SanitizerChild::ADDRESS_SPACE_MB)
                : BoundedProcess::limited(null, null, ImapConversation::ADDRESS_SPACE_MB);
            $script = $kind === 'sanitize'
                ? BoundedProcess::interpreter(__DIR__ . '/bounded_service.php', ['member', (string) $this->memberBodies], SanitizerChild::MEMORY_LIMIT_MB)
                : BoundedProcess::interpreter(__DIR__ . '/bounded_service.php', ['imap-member'], null);
            $cmd = ['/usr/bin/perl', '-MPOSIX', '-e', BoundedWorkService::CLOSE_AND_EXEC, '--', ...$limits, ...$script];
        } catch (SanitizerStopped $e) {
            error_log('bounded-work service: ' . $e->getMessage());
            $this->endService();
            return false;
        }
        $theirs = socket_export_stream($pair[1]);
        $proc = @proc_open($cmd, [0 => $theirs, 1 => ['file', '/dev/null', 'w'], 2 => ['pipe', 'w']], $pipes, $this->dir,
            BoundedProcess::environment());
        fclose($theirs);
        unset($pair[1]);
        if (!is_resource($proc)) {
            error_log('bounded-work service: cannot start a member');
            return false;
        }
        $chan = socket_export_stream($pair[0]);
        stream_set_blocking($chan, false);
        stream_set_blocking($pipes[2], false);
        $this->members[$this->nextMember++] = ['kind' => $kind, 'proc' => $proc, 'pid' => (int) proc_get_status($proc)['pid'],
            'sock' => $pair[0], 'chan' => $chan, 'err' => $pipes[2], 'ready' => false, 'conn' => null, 'deadline' => 0.0,
            'working' => false, 'silent' => 0, 'progress' => null, 'progressAt' => 0.0, 'endedFor' => null,
            'errors' => '', 'reports' => '', 'gone' => null, 'idleSince' => self::now()];
        return true;
    }

    /**
     * Reports of a member, one letter a line: r (ready), w (an IMAP call
     * began: its silence is watched), a (answering now), d (done) and x (done
     * and leaving) with the body or conversation. End of file: it ended.
     */
    private function readReports(int $id): void
    {
        $m = &$this->members[$id];
        $chunk = fread($m['chan'], 1024);
        if ($chunk === false || ($chunk === '' && feof($m['chan']))) {
            unset($m);
            $this->endMember($id);
            return;
        }
        $m['reports'] .= $chunk;
        while (($end = strpos($m['reports'], "\n")) !== false) {
            $report = substr($m['reports'], 0, $end);
            $m['reports'] = substr($m['reports'], $end + 1);
            if ($report === 'r') {
                $m['ready'] = true;
                $m['idleSince'] = self::now();
            } elseif ($report === 'w') {
                $m['working'] = true;
                $m['progress'] = BoundedWorkProgress::of($m['pid']);
                $m['progressAt'] = self::now();
            } elseif ($report === 'a') {
                $m['working'] = false;
            } elseif (($report === 'd' || $report === 'x') && $m['conn'] !== null) {
                fclose($m['conn']);
                $m['conn'] = null;
                $m['working'] = false;
                $m['idleSince'] = $this->lastWork = self::now();
                if ($report === 'x') {
                    $m['gone'] = self::now();
                }
            }
        }
    }

    /**
     * A member past its body's wall-clock bound is ended, and so is one whose
     * IMAP call has made no progress for its silence bound; its end is
     * judged once it has ended. A request that waited longer than any body
     * may take is closed: its client has given up.
     */
    private function endOverdue(): void
    {
        foreach ($this->waiting as $i => $w) {
            if (self::now() - $w['since'] > SanitizerChild::WALL_SECONDS) {
                $this->drop($i);
            }
        }
        foreach ($this->members as $id => $m) {
            if ($m['conn'] === null || $m['gone'] !== null) {
                continue;
            }
            if ($m['kind'] === 'sanitize') {
                if (self::now() > $m['deadline']) {
                    $this->endFor($id, 'wall-clock time');
                }
                continue;
            }
            if (!$m['working']) {
                continue;
            }
            $progress = BoundedWorkProgress::of($m['pid']);
            if ($progress !== $m['progress']) {
                $this->members[$id]['progress'] = $progress;
                $this->members[$id]['progressAt'] = self::now();
            } elseif (self::now() - $m['progressAt'] > $m['silent']) {
                // A call that ended just now has said so: it is not cut short.
                $this->readReports($id);
                if (isset($this->members[$id]) && $this->members[$id]['working'] && $this->members[$id]['gone'] === null) {
                    $this->endFor($id, ImapConversation::SILENT);
                }
            }
        }
    }

    private function endFor(int $id, string $reason): void
    {
        $this->members[$id]['endedFor'] = $reason;
        proc_terminate($this->members[$id]['proc'], self::SIGKILL);
        $this->endMember($id);
    }

    /**
     * A member whose socket closed: once its process has ended, its body or
     * IMAP call (if it had one and had not begun to answer) gets the answer
     * of what stopped it. One that began to answer is cut short: its client
     * finds the answer incomplete.
     */
    private function endMember(int $id): void
    {
        $m = &$this->members[$id];
        $m['gone'] ??= self::now();
        $status = proc_get_status($m['proc']);
        if ($status['running']) {
            if (self::now() - $m['gone'] < 5.0) {
                return;   // looked at again shortly (nextDeadline)
            }
            proc_terminate($m['proc'], self::SIGKILL);
            $status = proc_get_status($m['proc']);
        }
        $rest = @stream_get_contents($m['err']);
        $errors = $m['errors'] . (is_string($rest) ? $rest : '');
        if ($m['conn'] !== null) {
            if ($m['working']) {
                @fwrite($m['conn'], $m['kind'] === 'sanitize'
                    ? SanitizerReply::stopped($m['endedFor'] ?? self::bound($status, $errors))
                    : ImapConversation::frame('stopped', $m['endedFor'] ?? self::ended($status, $errors)));
            }
            fclose($m['conn']);
        }
        if (!$m['ready'] && !$this->ending) {
            error_log('bounded-work service: a member ended before it was ready: ' . substr($errors, -500));
            if (++$this->failedStarts >= self::FAILED_STARTS) {
                $this->endService();
            }
        } elseif ($m['ready']) {
            $this->failedStarts = 0;
        }
        fclose($m['chan']);
        fclose($m['err']);
        proc_close($m['proc']);
        unset($m, $this->members[$id]);
    }

    /** @param array<string,mixed> $status */
    private static function bound(array $status, string $errors): string
    {
        $signal = $status['signaled'] ? (int) $status['termsig'] : null;
        if ($signal === self::SIGXCPU || $signal === self::SIGKILL) {
            return 'processor time limit';
        }
        if (BoundedProcess::outOfMemory($errors)) {
            return 'memory limit';
        }
        return $signal !== null ? "ended by signal $signal" : 'ended with status ' . (int) $status['exitcode'];
    }

    /**
     * How an IMAP member ended in the middle of a call: the library's crash
     * (a signal), memory, or an exit.
     *
     * @param array<string,mixed> $status
     */
    private static function ended(array $status, string $errors): string
    {
        if (BoundedProcess::outOfMemory($errors)) {
            return ImapConversation::MEMORY;
        }
        return $status['signaled'] ? 'ended by signal ' . (int) $status['termsig'] : 'ended with status ' . (int) $status['exitcode'];
    }

    /**
     * Ends the service when it has been idle long enough, when its starter
     * is gone, or when its socket is no longer the folder's; and members
     * that were told to go once they have gone.
     */
    private function lookAround(): void
    {
        foreach ($this->members as $id => $m) {
            if ($m['gone'] !== null) {
                $this->endMember($id);
            }
        }
        // Members started while all were busy go once they have been idle a while.
        foreach (['sanitize', 'imap'] as $kind) {
            foreach ($this->members as $id => $m) {
                if ($this->count($kind) <= self::MEMBERS[$kind]) {
                    break;
                }
                if ($m['kind'] === $kind && $m['ready'] && $m['conn'] === null && $m['gone'] === null
                    && self::now() - $m['idleSince'] > $this->extraIdleSeconds) {
                    stream_socket_shutdown($m['chan'], STREAM_SHUT_RDWR);
                    $this->members[$id]['gone'] = self::now();
                }
            }
        }
        if (!$this->ending) {
            $busy = $this->waiting !== [] || array_filter($this->members, static fn (array $m): bool => $m['conn'] !== null) !== [];
            $idle = !$busy && self::now() - $this->lastWork > $this->idleSeconds;
            if ($idle || !$this->socketIsOurs() || !self::alive($this->starter)) {
                $this->endService();
            }
        }
        if ($this->ending) {
            foreach ($this->members as $id => $m) {
                if ($m['conn'] === null && $m['gone'] === null) {
                    // Its socket closed: the member ends after reading the end of it.
                    stream_socket_shutdown($m['chan'], STREAM_SHUT_RDWR);
                    $this->members[$id]['gone'] = self::now();
                }
            }
        }
    }

    /**
     * Takes no more connections; the members finish their bodies, the idle
     * ones are told to go, and those waiting are closed unanswered (their
     * clients start another service).
     */
    private function endService(): void
    {
        if ($this->ending) {
            return;
        }
        $this->ending = true;
        if ($this->socketIsOurs()) {
            @unlink($this->dir . '/' . BoundedWorkService::SOCKET);
        }
        fclose($this->listen);
        foreach (array_keys($this->waiting) as $i) {
            $this->drop($i);
        }
        // A new service may start at once: this one only finishes its bodies.
        ftruncate($this->lock, 0);
        flock($this->lock, LOCK_UN);
        fclose($this->lock);
    }

    private function socketIsOurs(): bool
    {
        $st = @lstat($this->dir . '/' . BoundedWorkService::SOCKET);
        return is_array($st) && (int) $st['ino'] === $this->socketInode;
    }

    /** Whether process $pid exists (and is ours: another user's process of that id is not our starter). */
    private static function alive(int $pid): bool
    {
        return $pid > 0 && posix_kill($pid, 0);
    }

    private static function now(): float
    {
        return hrtime(true) / 1e9;
    }
}
