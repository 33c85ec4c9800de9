<?php
// An IMAP conversation held where the back end can end it. The IMAP library
// can wait without a limit (its TLS reads have none) and can crash on what a
// server sends; either would take the process that called it, an API
// serving process or the worker, with it. So every conversation runs in a
// member of the bounded-work service (BoundedWorkSupervisor, the warm
// sanitiser's own), which ends it when a call makes no progress for its
// silence bound and answers for it when it crashes: the caller gets an error
// (ImapServerSilentException, ImapLibraryCrashedException) and goes on.
//
// - ImapConversation: the caller's side, standing for an ImapService. Each
//   call of an ImapService method goes to the member as a frame and comes
//   back as its result or its exception; the store argument is the member's
//   own connection to the same store. Where the service cannot run, the
//   conversation has a process of its own that this side watches the same way.
// - ImapConversationMember: the member's side, the IMAP engine loaded once.
// - BoundedWorkProgress: what counts as progress of a process.
//
// Frames, both ways: "<kind> <length>\n" and that many bytes. To the member:
// "open" (the account's settings, no answer), "call", "close" (no answer).
// From it: "hello" (its process id, once), then for each call "ok" or "fail";
// from the supervisor in its place, "stopped" (silent, or how it ended).
// Results and exceptions cross as serialized arrays and scalars only: no
// object of the member's is ever made here.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once dirname(__DIR__) . '/bounded/Service.php';
require_once dirname(__DIR__) . '/bounded/Progress.php';
require_once __DIR__ . '/CallGate.php';

final class ImapConversation
{
    /** Seconds a call may make no progress before it is ended (PELAGO_IMAP_SILENT_SECONDS may lower it). */
    public const SILENT_SECONDS = 30;
    /**
     * Address space of a conversation's process: the largest message it
     * fetches (ImapRelay::MAX_LITERAL), several copies of it, and the
     * library. Reading a message of 62.6 MB whole (an export) mapped 342 MB
     * here, 282 MB of it resident; an ordinary message of 25 MB about half.
     */
    public const ADDRESS_SPACE_MB = 768;
    /** What the service says of a call it ended for its silence. */
    public const SILENT = 'silent';
    /** What the service says of a call whose member ran out of memory. */
    public const MEMORY = 'memory limit';
    /** What the service says of a conversation it has no member for: every one is busy. */
    public const BUSY = 'busy';
    /** The ImapService methods a conversation serves. */
    public const CALLS = ['connect', 'getBody', 'prefetchBody', 'getRawMessage', 'attachmentData', 'releaseFetched', 'partInfo', 'messagePiece',
        'syncHeaders', 'newUnreadStored', 'lastStoredUids', 'searchMessages', 'selectForRead', 'setMessageRead', 'setMessageFlag',
        'setMessageImportant', 'deleteMessages', 'uidsStillPresent', 'emptyFolder', 'markAsSpamMany', 'moveMessages',
        'appendMessage', 'messagesHeld', 'holdsMessage'];
    /**
     * Settings of this process the conversation works under: the trusted
     * certificates, the tests' name look-ups, and the limits a member's
     * bodies are sanitised under (which may only be lowered).
     */
    private const SETTINGS = ['SSL_CERT_FILE', 'SSL_CERT_DIR', 'PELAGO_DNS_OVERRIDE', 'PELAGO_IMAP_CALL_SECONDS', 'PELAGO_IMAP_READ_SECONDS',
        'PELAGO_SANITIZER_CPU_SECONDS',
        'PELAGO_SANITIZER_ADDRESS_SPACE_MB', 'PELAGO_SANITIZER_WALL_SECONDS', 'PELAGO_SANITIZER_IDLE_SECONDS',
        'PELAGO_SANITIZER_MEMBER_BODIES', 'PELAGO_SANITIZER_EXTRA_IDLE_SECONDS'];
    /** Seconds past the silence bound this side waits on its own: the service ends the call and says so first. */
    private const GRACE_SECONDS = 5;
    /**
     * Seconds a conversation waits for its member to say hello (one being
     * started on a busy machine takes a few): a service that hands it none
     * by then is stuck (stopped, say), and is ended for a new one
     * (PELAGO_IMAP_MEMBER_WAIT_SECONDS may lower it).
     */
    private const MEMBER_WAIT_SECONDS = 20;
    private const CHUNK = 65536;
    private const SIGKILL = 9;

    /**
     * Runs every conversation in this process instead (tests that hand a
     * call what cannot cross processes: a clock they move). The bounds then
     * do not apply.
     */
    public static bool $inProcess = false;

    /**
     * How a conversation waits on its link, in stream_select's terms (the
     * streams left in $read and $write are the ready ones; false: interrupted).
     * A caller that holds several conversations at once puts its own here (the
     * worker: each conversation waits in a fiber while the others go on).
     *
     * @var (callable(array &$read, array &$write, float $seconds): (int|false))|null
     */
    public static $linkWaiter = null;

    /** The engine in this process, under $inProcess. */
    private ?ImapService $engine = null;
    /** @var resource|null the connection to the member */
    private $conn = null;
    /** @var resource|null a process of its own, where the service cannot run */
    private $alone = null;
    /** The member's process id, once it said hello. */
    private int $member = 0;
    /** This conversation's share of the API server's processes that may wait on mail servers (ImapCallGate). */
    private ?ImapCallGate $gate = null;
    private int $silent = self::SILENT_SECONDS;
    private string $in = '';

    public function __construct(private readonly array $config)
    {
    }

    public function __destruct()
    {
        $this->end();
    }

    /** The merged config record, as ImapService::config gives it. */
    public function config(): array
    {
        return array_merge(ImapService::DEFAULTS, $this->config);
    }

    /** @param list<mixed> $args */
    public function __call(string $method, array $args): mixed
    {
        if (!in_array($method, self::CALLS, true)) {
            throw new BadMethodCallException('Not an IMAP conversation call: ' . $method);
        }
        if (self::$inProcess) {
            $this->engine ??= new ImapService($this->config);
            return $this->engine->$method(...$args);
        }
        $store = [];
        foreach (array_values($args) as $i => $arg) {
            if ($arg instanceof PDO) {
                $store[] = $i;
                $args[$i] = null;
            } elseif (is_object($arg)) {
                throw new LogicException('An IMAP call takes no object across processes: ' . $method);
            }
        }
        $this->begin();
        [$kind, $payload] = $this->exchange(self::frame('call', serialize([$method, array_values($args), $store])), true);
        if ($kind === 'stopped') {
            $this->end();
            throw self::stopped($payload);
        }
        $answer = @unserialize($payload, ['allowed_classes' => false]);
        if (!is_array($answer) || !array_key_exists(0, $answer)) {
            $this->end();
            throw new ImapConnectionLostException(self::ENDED);
        }
        self::keepPrivate($answer[1] ?? []);
        foreach (explode("\n", is_string($answer[2] ?? null) ? $answer[2] : '') as $line) {
            if ($line !== '') {
                // The member's own lines, stamped as it wrote them: without a second stamp.
                error_log(preg_replace('/^\[[^\]]*\] /', '', $line));
            }
        }
        if ($kind === 'fail') {
            throw self::rebuilt(is_array($answer[0]) ? $answer[0] : []);
        }
        return $answer[0];
    }

    /** Closes the link to the server; the conversation stays for calls that need none (lastStoredUids). */
    public function close(): void
    {
        $this->engine?->close();
        if ($this->conn === null) {
            return;
        }
        try {
            $this->exchange(self::frame('close', ''), false);
        } catch (Throwable) {
            $this->end();
        }
    }

    /** Ends the conversation: the member closes the link and serves another. */
    public function end(): void
    {
        if ($this->conn !== null) {
            @fclose($this->conn);
            $this->conn = null;
        }
        if ($this->alone !== null) {
            // Its end of file is its cue to close the link and leave; one stuck there is not waited for.
            $until = self::now() + 1.0;
            while (proc_get_status($this->alone)['running'] && self::now() < $until) {
                usleep(5000);
            }
            proc_terminate($this->alone, self::SIGKILL);
            proc_close($this->alone);
            $this->alone = null;
        }
        $this->member = 0;
        $this->in = '';
        $this->gate = null;
    }

    public static function frame(string $kind, string $payload): string
    {
        return $kind . ' ' . strlen($payload) . "\n" . $payload;
    }

    public const ENDED = 'IMAP Connection Failed: the connection to the mail server ended unexpectedly.';
    public const BUSY_TEXT = 'Too many mail server conversations are under way. Try again in a moment.';

    // ---- this side ------------------------------------------------------------

    /** A member for the conversation, and the account's settings handed to it. */
    private function begin(): void
    {
        if ($this->conn !== null) {
            return;
        }
        $this->silent = BoundedProcess::setting('PELAGO_IMAP_SILENT_SECONDS', self::SILENT_SECONDS);
        $dir = BoundedWorkService::folder();
        $config = $this->config();
        $this->gate = ImapCallGate::enter(strtolower($config['host'] . ':' . $config['port'] . ':' . $config['username']), $dir);
        for ($attempt = 0; $this->conn === null; $attempt++) {
            $conn = $dir === null || $attempt > 1 ? null : BoundedWorkService::connect($dir, self::now() + self::MEMBER_WAIT_SECONDS);
            if ($conn === null) {
                $this->startAlone();
                break;
            }
            $this->conn = $conn;
            $supervisor = (int) @file_get_contents($dir . '/' . BoundedWorkService::LOCK);
            try {
                $this->exchange('imap ' . $this->silent . "\n", false);
                $greeted = $this->awaitHello();
            } catch (ImapConnectionLostException) {
                $greeted = false;   // a service that was ending closed the connection: the next one serves
            }
            if (!$greeted) {
                $this->end();
                // No later conversation waits for it either.
                BoundedWorkService::endStuck($dir, $supervisor);
            } elseif ($this->member === -1) {
                // The service answered in a member's place (all are busy): this conversation alone ends.
                $frame = $this->takeFrame();
                $this->end();
                throw self::stopped($frame[1] ?? self::BUSY);
            }
        }
        $settings = [];
        foreach (self::SETTINGS as $name) {
            $v = getenv($name);
            if (is_string($v)) {
                $settings[$name] = $v;
            }
        }
        $this->exchange(self::frame('open', serialize([$this->config, $settings])), false);
    }

    /** Waits for the member's hello within MEMBER_WAIT_SECONDS; false when none came (or the service closed the connection). */
    private function awaitHello(): bool
    {
        $until = self::now() + BoundedProcess::setting('PELAGO_IMAP_MEMBER_WAIT_SECONDS', self::MEMBER_WAIT_SECONDS);
        while ($this->member === 0) {
            $left = $until - self::now();
            if ($left <= 0) {
                return false;
            }
            $read = [$this->conn];
            $write = [];
            if (self::waitForLink($read, $write, $left) !== 1) {
                continue;
            }
            $chunk = fread($this->conn, self::CHUNK);
            if ($chunk === false || ($chunk === '' && feof($this->conn))) {
                return false;
            }
            $this->in .= $chunk;
            $this->takeHello();
        }
        return true;
    }

    /** A member process of this conversation alone, on one end of a socket pair. */
    private function startAlone(): void
    {
        $pair = stream_socket_pair(STREAM_PF_UNIX, STREAM_SOCK_STREAM, STREAM_IPPROTO_IP);
        if ($pair === false) {
            throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
        }
        try {
            $cmd = [...BoundedProcess::limited(null, null, self::ADDRESS_SPACE_MB),
                ...BoundedProcess::interpreter(dirname(__DIR__) . '/bounded/bounded_service.php', ['imap-alone'], null)];
        } catch (SanitizerStopped $e) {
            throw new ImapConnectionLostException('IMAP Connection Failed: ' . $e->getMessage());
        }
        // Its complaints go where this process's go.
        $errors = defined('STDERR') ? STDERR : @fopen('php://stderr', 'w');
        $proc = @proc_open($cmd, [0 => $pair[1], 1 => ['file', '/dev/null', 'w'], 2 => $errors ?: ['file', '/dev/null', 'w']], $pipes,
            null, BoundedProcess::environment());
        fclose($pair[1]);
        if (!is_resource($proc)) {
            fclose($pair[0]);
            throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
        }
        $this->alone = $proc;
        $this->conn = $pair[0];
    }

    /**
     * Sends $out, then (with $answer) reads frames until the call's answer:
     * meanwhile the member's progress is watched, and the conversation given
     * up once it has made none for longer than the service would allow.
     *
     * @return array{0:string,1:string} the answer's kind and payload ('' and '' without $answer)
     */
    private function exchange(string $out, bool $answer): array
    {
        $conn = $this->conn;
        stream_set_blocking($conn, false);
        $written = 0;
        $since = self::now();
        $progress = null;
        while (true) {
            $frame = $answer ? $this->takeFrame() : null;
            if ($frame !== null) {
                return $frame;
            }
            if (!$answer && $written >= strlen($out)) {
                return ['', ''];
            }
            $read = [$conn];
            $write = $written < strlen($out) ? [$conn] : [];
            $ready = self::waitForLink($read, $write, 1.0);
            if ($ready === false) {
                continue;   // interrupted
            }
            if ($write !== []) {
                $n = @fwrite($conn, substr($out, $written, self::CHUNK));
                if ($n === false) {
                    $this->ended();
                }
                $written += $n;
            }
            if ($read !== []) {
                $chunk = fread($conn, self::CHUNK);
                if ($chunk === false || ($chunk === '' && feof($conn))) {
                    $this->ended();
                }
                $this->in .= $chunk;
                if ($this->member === 0) {
                    $this->takeHello();
                }
                continue;
            }
            if ($ready !== 0) {
                continue;
            }
            // Nothing for a second: has the member done anything?
            $now = self::now();
            if ($this->member === 0) {
                if ($now - $since > self::MEMBER_WAIT_SECONDS) {
                    $this->end();
                    throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
                }
                continue;
            }
            $seen = BoundedWorkProgress::of($this->member);
            if ($seen !== $progress) {
                [$progress, $since] = [$seen, $now];
            } elseif ($now - $since > $this->silent + ($this->alone !== null ? 0 : self::GRACE_SECONDS)) {
                $this->end();
                throw self::stopped(self::SILENT);
            }
        }
    }

    /** @see $linkWaiter */
    private static function waitForLink(array &$read, array &$write, float $seconds): int|false
    {
        if (self::$linkWaiter !== null) {
            return (self::$linkWaiter)($read, $write, $seconds);
        }
        $except = null;
        return @stream_select($read, $write, $except, (int) $seconds, (int) (fmod($seconds, 1.0) * 1e6));
    }

    /** The next whole frame read (the hello taken aside), or null. */
    private function takeFrame(): ?array
    {
        $this->takeHello();
        if ($this->member === 0) {
            return null;
        }
        $end = strpos($this->in, "\n");
        if ($end === false) {
            if (strlen($this->in) > 64) {
                $this->end();
                throw new ImapConnectionLostException(self::ENDED);
            }
            return null;
        }
        if (preg_match('/^(ok|fail|stopped) (\d{1,12})$/', substr($this->in, 0, $end), $m) !== 1) {
            $this->end();
            throw new ImapConnectionLostException(self::ENDED);
        }
        if (strlen($this->in) - $end - 1 < (int) $m[2]) {
            return null;
        }
        $payload = substr($this->in, $end + 1, (int) $m[2]);
        $this->in = (string) substr($this->in, $end + 1 + (int) $m[2]);
        return [$m[1], $payload];
    }

    private function takeHello(): void
    {
        if ($this->member !== 0) {
            return;
        }
        if (preg_match('/^hello (\d{1,7})\n(\d{1,7})/', $this->in, $m) === 1 && strlen($m[2]) === (int) $m[1]) {
            $this->member = (int) $m[2];
            $this->in = (string) substr($this->in, strlen($m[0]));
        } elseif (str_starts_with($this->in, 'stopped ')) {
            $this->member = -1;   // the service answered in its place before it said hello
        }
    }

    /** The member went without an answer: a process of its own is judged by how it ended. */
    private function ended(): never
    {
        $alone = $this->alone;
        if ($alone !== null) {
            $until = self::now() + 5.0;
            while (($status = proc_get_status($alone))['running'] && self::now() < $until) {
                usleep(5000);
            }
            if ($status['signaled']) {
                $this->end();
                throw self::stopped('ended by signal ' . (int) $status['termsig']);
            }
        }
        $this->end();
        throw new ImapConnectionLostException(self::ENDED);
    }

    /** The error of a call the service ended, or that ended its member. */
    private static function stopped(string $why): ImapException
    {
        return match ($why) {
            self::SILENT => new ImapServerSilentException(ImapServerSilentException::TEXT),
            self::BUSY => new ImapBusyException(self::BUSY_TEXT),
            self::MEMORY => new ImapMemoryStopException(ImapMemoryStopException::TEXT),
            default => new ImapLibraryCrashedException(sprintf(ImapLibraryCrashedException::TEXT, $why)),
        };
    }


    /** The member's exception, as one of ours: its class when it is of the IMAP engine's, else a plain runtime error. */
    private static function rebuilt(array $record): Throwable
    {
        $class = (string) ($record['class'] ?? '');
        $message = (string) ($record['message'] ?? 'IMAP error');
        if ($class === ImapFolderGoneException::class) {
            return new ImapFolderGoneException($message, (int) ($record['removed'] ?? 0));
        }
        if (($class === ImapException::class || is_subclass_of($class, ImapException::class)) && $class !== ImapFolderGoneException::class) {
            return new $class($message);
        }
        if ($class === InvalidArgumentException::class) {
            return new InvalidArgumentException($message);
        }
        return new RuntimeException($message);
    }

    /** @param mixed $texts the member's private texts of this call */
    private static function keepPrivate(mixed $texts): void
    {
        if (!is_array($texts) || !class_exists('PelagoErrorReporter', false)) {
            return;
        }
        foreach ($texts as $t) {
            if (is_array($t) && is_string($t[0] ?? null) && is_string($t[1] ?? null)) {
                PelagoErrorReporter::keepPrivate($t[0], trim($t[1], '[]'));
            }
        }
    }

    private static function now(): float
    {
        return hrtime(true) / 1e9;
    }
}

/** The member's side: the IMAP engine, one conversation at a time. */
final class ImapConversationMember
{
    /** Conversations a member holds before it makes way for a fresh one. */
    private const CONVERSATIONS = 500;

    /**
     * The member's process: under the service, conversations handed over its
     * socket on standard input; alone, the one conversation on $alone.
     *
     * @param resource|null $alone
     */
    public static function main($alone): void
    {
        require_once __DIR__ . '/Service.php';
        require_once dirname(__DIR__) . '/error_reporter.php';
        if ($alone !== null) {
            self::converse($alone, static function (string $report): void {
            });
            exit(0);
        }
        $chan = socket_import_stream(STDIN);
        if ($chan === false) {
            exit(1);
        }
        $report = static function (string $what) use ($chan): void {
            if (@socket_write($chan, "$what\n") === false) {
                exit(0);   // the service is gone
            }
        };
        $report('r');
        for ($served = 1; ; $served++) {
            $msg = ['name' => [], 'buffer_size' => 64, 'controllen' => socket_cmsg_space(SOL_SOCKET, SCM_RIGHTS, 1)];
            if (!@socket_recvmsg($chan, $msg, 0)) {
                exit(0);   // the service is ending
            }
            $conn = $msg['control'][0]['data'][0] ?? null;
            if (!$conn instanceof Socket || preg_match('/^imap \d+\n$/', (string) ($msg['iov'][0] ?? '')) !== 1) {
                exit(1);
            }
            $stream = socket_export_stream($conn);
            self::converse($stream, $report);
            $leave = $served >= self::CONVERSATIONS;
            $report($leave ? 'x' : 'd');
            fclose($stream);
            if ($leave) {
                exit(0);
            }
        }
    }

    /**
     * One conversation: calls until the caller closes its end. "w" is
     * reported before each piece of work on the server and "a" after it, so
     * the service watches exactly the time a call runs.
     *
     * @param resource $stream
     * @param callable(string):void $report
     */
    private static function converse($stream, callable $report): void
    {
        // What the engine logs goes back with each answer, to the caller's log.
        $log = tmpfile();
        $logPath = is_resource($log) ? (string) stream_get_meta_data($log)['uri'] : '';
        if ($logPath !== '') {
            ini_set('error_log', $logPath);
        }
        stream_set_blocking($stream, true);
        self::send($stream, ImapConversation::frame('hello', (string) getmypid()));
        $imap = null;
        $failure = null;
        $saved = [];
        try {
            while (($frame = self::receive($stream)) !== null) {
                [$kind, $payload] = $frame;
                if ($kind === 'open' && $imap === null && $failure === null) {
                    $open = unserialize($payload, ['allowed_classes' => false]);
                    try {
                        if (!is_array($open) || !is_array($open[0] ?? null) || !is_array($open[1] ?? null)) {
                            throw new LogicException('no account settings');
                        }
                        $saved = self::useSettings($open[1]);
                        $imap = new ImapService($open[0]);
                    } catch (Throwable $e) {
                        $failure = $e;
                    }
                } elseif ($kind === 'close') {
                    $report('w');
                    $imap?->close();
                    $report('a');
                } elseif ($kind === 'call') {
                    $report('w');
                    $answer = self::call($imap, $failure, $payload, $log);
                    $report('a');
                    self::send($stream, $answer);
                } else {
                    break;
                }
            }
        } finally {
            if ($imap !== null) {
                $report('w');
                $imap->close();
                unset($imap);
            }
            self::useSettings($saved);
            ini_restore('error_log');
            if (is_resource($log)) {
                fclose($log);
            }
        }
    }

    /**
     * The answer frame of one call: its result or exception, the texts it
     * kept private, and the lines it logged.
     *
     * @param resource|false $log
     */
    private static function call(?ImapService $imap, ?Throwable $failure, string $payload, $log): string
    {
        $known = count(PelagoErrorReporter::privateTexts());
        try {
            $call = unserialize($payload, ['allowed_classes' => false]);
            if (!is_array($call) || !is_string($call[0] ?? null) || !is_array($call[1] ?? null) || !is_array($call[2] ?? null)) {
                throw new LogicException('not a call');
            }
            [$method, $args, $store] = $call;
            if ($failure !== null) {
                throw $failure;
            }
            if ($imap === null || !in_array($method, ImapConversation::CALLS, true)) {
                throw new BadMethodCallException('Not an IMAP conversation call: ' . $method);
            }
            foreach ($store as $i) {
                if (is_int($i) && array_key_exists($i, $args)) {
                    $args[$i] = Database::get();
                }
            }
            ImapService::$timeouts['read'] = BoundedProcess::setting('PELAGO_IMAP_READ_SECONDS', 15);
            ImapRelayClient::shared()->beginCall(BoundedProcess::setting('PELAGO_IMAP_CALL_SECONDS', ImapRelay::CALL_SECONDS));
            try {
                $result = $imap->$method(...$args);
            } catch (Throwable $e) {
                throw self::judged($e);
            }
            // A call whose links the relay cut may have taken what it got for all there was.
            $cut = self::judged(null);
            if ($cut !== null) {
                throw $cut;
            }
            $kind = 'ok';
            $body = $result;
        } catch (Throwable $e) {
            $kind = 'fail';
            $body = ['class' => get_class($e), 'message' => $e->getMessage(),
                'removed' => $e instanceof ImapFolderGoneException ? $e->removed : 0];
        }
        $logged = '';
        if (is_resource($log) && (int) (fstat($log)['size'] ?? 0) > 0) {
            rewind($log);
            $logged = (string) stream_get_contents($log, 65536);
            ftruncate($log, 0);
            rewind($log);
        }
        return ImapConversation::frame($kind, serialize([$body, array_slice(PelagoErrorReporter::privateTexts(), $known), $logged]));
    }

    /**
     * A call as the relay saw it: a server past its time or its bounds ended
     * it (whatever the library made of the cut), and a link lost while the
     * server owed an answer and sent nothing (the library's own read
     * time-out) is the server's silence. Other failures are the call's own;
     * null for a call the relay has nothing against.
     */
    private static function judged(?Throwable $e): ?Throwable
    {
        $lost = $e instanceof ImapConnectionLostException || ($e !== null && get_class($e) === ImapConnectFailedException::class);
        // How long the server had been quiet matters only for a lost link; a verdict the relay told is read without asking.
        [$verdict, $quiet] = ImapRelayClient::shared()->verdict($lost);
        if ($verdict === 's' || ($lost && $quiet >= 0.8 * min(ImapRelay::QUIET_SECONDS, ImapService::$timeouts['read']))) {
            return $e instanceof ImapServerSilentException ? $e : new ImapServerSilentException(ImapServerSilentException::TEXT);
        }
        if ($verdict === 'l') {
            return new ImapAnswerTooLargeException(ImapAnswerTooLargeException::TEXT);
        }
        return $e;
    }

    /**
     * Takes the caller's settings for the conversation; answers the ones they
     * replaced, to be put back after it.
     *
     * @param array<string,mixed> $settings
     * @return array<string,string|false>
     */
    private static function useSettings(array $settings): array
    {
        $before = [];
        foreach ($settings as $name => $value) {
            if (!is_string($name) || preg_match('/^(SSL_CERT_(FILE|DIR)|PELAGO_[A-Z_]+)$/', $name) !== 1) {
                continue;
            }
            $before[$name] = getenv($name);
            putenv($value === false ? $name : $name . '=' . $value);
        }
        return $before;
    }

    /** @param resource $stream */
    private static function send($stream, string $bytes): void
    {
        for ($at = 0, $len = strlen($bytes); $at < $len; $at += $n) {
            $n = @fwrite($stream, substr($bytes, $at, 1 << 20));
            if ($n === false || $n === 0) {
                return;   // the caller went
            }
        }
    }

    /**
     * @param resource $stream
     * @return array{0:string,1:string}|null
     */
    private static function receive($stream): ?array
    {
        $line = fgets($stream, 64);
        if (!is_string($line) || preg_match('/^(open|call|close) (\d{1,12})\n$/', $line, $m) !== 1) {
            return null;
        }
        $payload = '';
        while (strlen($payload) < (int) $m[2]) {
            $chunk = fread($stream, min(1 << 20, (int) $m[2] - strlen($payload)));
            if ($chunk === false || $chunk === '') {
                return null;
            }
            $payload .= $chunk;
        }
        return [$m[1], $payload];
    }
}
