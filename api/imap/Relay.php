<?php
// The link between the IMAP library and a mail server, held by a process of
// ours (the relay) that sees every byte the server delivers. The library
// reads its socket itself and would wait as long as a server keeps sending
// something, however little, and keep whatever line or literal a server
// announces in memory; so it never talks to a server directly. It talks
// plain IMAP to the relay over loopback, and the relay holds the server's
// link (TLS, the certificate checked against the account's host name, or
// STARTTLS) and bounds each call by what the server delivers:
// - a call may keep the server owing an answer (a command sent, its
//   completion not yet come) for CALL_SECONDS, and for one more second per
//   USEFUL_RATE bytes moved: a large body takes as long as it arrives at a
//   useful rate, a server that drips bytes of any speed runs out;
// - a line longer than MAX_LINE outside a literal, or a literal larger than
//   MAX_LITERAL (the largest message read), ends the call at once;
// - a link the library gives up on (its own read time-out) while the server
//   owes an answer and has sent nothing for QUIET_SECONDS is the server's
//   silence, not a fault of the link.
// At such an end the relay cuts every link, so the library's call returns
// at once, and its process asks the relay what ended it (ImapRelayClient::
// verdict).
//
// Its loopback port is any local process's to connect to, so the relay
// itself logs in to the server, with the account's credentials, and only
// for a connection that first logs in to the relay with the port's secret
// (handed to the process that asked for the port, over its control
// socket): nothing of another process reaches the server, and the library
// never holds the password. The server's answer to that log-in (its
// capabilities, or its refusal) goes to the library as the answer to its own.
//
// - ImapRelay: the relay's process (imap/imap_relay.php), one per process that
//   runs the IMAP library, ending when that process goes.
// - ImapRelayClient: that process's side: where the library connects for
//   an account (a loopback port per target), calls, verdicts and failures.
declare(strict_types=1);

final class ImapRelay
{
    /** Seconds a call may keep the server owing an answer before what it delivered counts (PELAGO_IMAP_CALL_SECONDS may lower it). */
    public const CALL_SECONDS = 30;
    /** Bytes moved that buy the call one more second: a server delivering slower than this is not worth waiting for. */
    public const USEFUL_RATE = 65536;
    /** Bytes of one line outside a literal (a SEARCH answer lists every message on one line: see MAX_SEARCH_LINE). */
    public const MAX_LINE = 1 << 20;
    /** Bytes of an untagged SEARCH line, a number a message: twenty million on a folder of two million. */
    public const MAX_SEARCH_LINE = 20 << 20;
    /** Bytes of one literal: the largest message (or part) read from a server. */
    public const MAX_LITERAL = 64 << 20;
    /** Seconds the server owed an answer without a byte when its link ended, past which the end is the server's silence. */
    public const QUIET_SECONDS = 5;
    /** Bytes held for either side before reading from the other pauses. */
    public const HELD_BYTES = 1 << 20;
    public const CHUNK_BYTES = 65536;
    /** The name the library logs in to the relay with; the port's secret is the password. */
    public const LOGIN_NAME = 'pelago';
    /** What the library hears first: no capability but the protocol's, so it logs in with LOGIN. */
    private const GREETING = "* OK [CAPABILITY IMAP4rev1] ready\r\n";
    /** Connections not yet logged in to the relay at once, the seconds one may take, and the bytes of its lines. */
    private const PENDING_MAX = 16;
    private const PENDING_SECONDS = 10;
    private const PENDING_LINE = 1024;

    /** @var resource the control socket to the process the relay serves */
    private $control;
    private string $controlIn = '';
    /** @var array<int, array{listen:resource, target:array<string,mixed>, secret:string, failure:?array{0:string,1:string}}> by port */
    private array $targets = [];
    /** @var list<array{conn:resource, port:int, in:string, since:float}> connections not yet logged in to the relay */
    private array $pending = [];
    /** @var list<ImapRelayLink> */
    private array $links = [];
    /** The call's bound in seconds; null while no call was begun (a process that runs no calls of the service). */
    private ?int $callSeconds = null;
    /** Seconds the server owed an answer during the call, and bytes moved during it. */
    private float $owed = 0.0;
    private int $moved = 0;
    /** The call's verdict: '' none, s (its time spent), l (too large). */
    private string $verdict = '';
    /** The number its process gave the call: a verdict it is told names the call it is about. */
    private string $callNumber = '';
    /** Seconds the server had owed an answer without a byte when the call's last link ended. */
    private float $endQuiet = 0.0;
    private float $last;

    /** @param resource $control */
    private function __construct($control)
    {
        $this->control = $control;
        $this->last = self::now();
    }

    /** The relay's process: control on standard input; it ends when its control socket closes. */
    public static function main(): void
    {
        $relay = new self(STDIN);
        stream_set_blocking(STDIN, false);
        $relay->serve();
        exit(0);
    }

    private function serve(): void
    {
        while (true) {
            $read = [$this->control];
            $write = [];
            foreach ($this->targets as $t) {
                $read[] = $t['listen'];
            }
            foreach ($this->pending as $p) {
                $read[] = $p['conn'];
            }
            $pending = false;
            foreach ($this->links as $link) {
                $link->streams($read, $write);
                $pending = $pending || $link->pending();
            }
            $except = null;
            $wait = $pending ? 0.0 : ($this->anyOwing() ? 0.25 : ($this->pending !== [] ? 1.0 : 5.0));
            $ready = @stream_select($read, $write, $except, (int) $wait, (int) (fmod($wait, 1.0) * 1e6));
            if ($ready === false) {
                $read = $write = [];
            }
            if (in_array($this->control, $read, true) && !$this->takeControl()) {
                return;
            }
            // Those not logged in first: one that went makes room for a new one.
            $this->hearPending($read);
            foreach ($this->targets as $port => $t) {
                if (in_array($t['listen'], $read, true)) {
                    $this->accept($port);
                }
            }
            $now = self::now();
            $this->moved += $this->move($read, $now);
            $this->account($now);
        }
    }

    /** Each link moves what is ready; the bytes moved in all. */
    private function move(array $read, float $now): int
    {
        $moved = 0;
        foreach ($this->links as $i => $link) {
            $moved += $link->move($read, $now);
            if ($link->tooLarge !== null && $this->verdict !== 'l') {
                $this->judge('l');
            }
            if ($link->closed()) {
                $this->endQuiet = $link->endQuiet;
                unset($this->links[$i]);
            }
        }
        $this->links = array_values($this->links);
        return $moved;
    }

    /** The call's time: while any link owes an answer it counts; spent, the call ends. */
    private function account(float $now): void
    {
        $dt = $now - $this->last;
        $this->last = $now;
        if (!$this->anyOwing()) {
            return;
        }
        $this->owed += $dt;
        if ($this->callSeconds !== null && $this->verdict !== 'l' && $this->owed > $this->callSeconds + $this->moved / self::USEFUL_RATE) {
            $this->judge('s');
        }
    }

    /**
     * Records the verdict, tells the process, and cuts every link: the
     * library's call returns at once, and the verdict is there to read
     * before the call has returned.
     */
    private function judge(string $verdict): void
    {
        $this->verdict = $verdict;
        $this->answer('judged ' . $verdict . ' ' . $this->callNumber);
        foreach ($this->links as $link) {
            $link->cut();
        }
        $this->links = [];
    }

    private function anyOwing(): bool
    {
        foreach ($this->links as $link) {
            if ($link->owing()) {
                return true;
            }
        }
        return false;
    }

    /** Reads control lines and answers each; false once the control socket closed. */
    private function takeControl(): bool
    {
        $chunk = fread($this->control, self::CHUNK_BYTES);
        if ($chunk === false || ($chunk === '' && feof($this->control))) {
            return false;
        }
        $this->controlIn .= $chunk;
        while (($end = strpos($this->controlIn, "\n")) !== false) {
            $line = substr($this->controlIn, 0, $end);
            $this->controlIn = substr($this->controlIn, $end + 1);
            $answer = $this->command($line);
            if ($answer !== null) {
                $this->answer($answer);
            }
        }
        return strlen($this->controlIn) < self::CHUNK_BYTES;
    }

    private function answer(string $line): void
    {
        stream_set_blocking($this->control, true);
        @fwrite($this->control, $line . "\n");
        stream_set_blocking($this->control, false);
    }

    /** One control command and its answer line; null for one that has none (call, forget). */
    private function command(string $line): ?string
    {
        [$verb, $arg] = explode(' ', $line, 2) + ['', ''];
        switch ($verb) {
            case 'listen':
                $target = json_decode($arg, true);
                if (!is_array($target) || !is_string($target['address'] ?? null) || !is_int($target['port'] ?? null)) {
                    return 'error';
                }
                $listen = @stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
                if (!is_resource($listen)) {
                    return 'error';
                }
                stream_set_blocking($listen, false);
                $port = (int) parse_url('tcp://' . stream_socket_get_name($listen, false), PHP_URL_PORT);
                $secret = bin2hex(random_bytes(16));
                $this->targets[$port] = ['listen' => $listen, 'target' => $target, 'secret' => $secret, 'failure' => null];
                return 'port ' . $port . ' ' . $secret;
            case 'forget':
                $port = (int) $arg;
                if (isset($this->targets[$port])) {
                    fclose($this->targets[$port]['listen']);
                    unset($this->targets[$port]);
                }
                foreach ($this->links as $i => $link) {
                    if ($link->port === $port) {
                        $link->cut();
                        unset($this->links[$i]);
                    }
                }
                $this->links = array_values($this->links);
                foreach ($this->pending as $i => $p) {
                    if ($p['port'] === $port) {
                        $this->dropPending($i);
                    }
                }
                return null;
            case 'call':
                [$seconds, $number] = explode(' ', $arg, 2) + ['', ''];
                $this->callSeconds = max(1, min(self::CALL_SECONDS, (int) $seconds ?: self::CALL_SECONDS));
                $this->callNumber = $number;
                $this->owed = 0.0;
                $this->moved = 0;
                $this->verdict = '';
                $this->endQuiet = 0.0;
                $this->last = self::now();
                return null;
            case 'verdict':
                $quiet = $this->endQuiet;
                foreach ($this->links as $link) {
                    $quiet = max($quiet, $link->quietFor(self::now()));
                }
                return 'verdict ' . ($this->verdict === '' ? '-' : $this->verdict) . ' ' . round($quiet, 1);
            case 'failure':
                $failure = $this->targets[(int) $arg]['failure'] ?? null;
                return $failure === null ? 'failure -' : 'failure ' . $failure[0] . ' ' . str_replace(["\r", "\n"], ' ', $failure[1]);
        }
        return 'error';
    }

    /** A connection to a port: it hears the relay's greeting and must log in with the port's secret before anything reaches the server. */
    private function accept(int $port): void
    {
        $conn = @stream_socket_accept($this->targets[$port]['listen'], 0);
        if (!is_resource($conn)) {
            return;
        }
        if (count($this->pending) >= self::PENDING_MAX) {
            fclose($conn);
            return;
        }
        self::noDelay($conn);
        stream_set_blocking($conn, false);
        if (@fwrite($conn, self::GREETING) !== strlen(self::GREETING)) {
            fclose($conn);
            return;
        }
        $this->pending[] = ['conn' => $conn, 'port' => $port, 'in' => '', 'since' => self::now()];
    }

    /**
     * Reads the connections not yet logged in: CAPABILITY, NOOP and LOGOUT
     * are answered here, a LOGIN with the port's secret makes the link to
     * the server; anything else, a wrong secret, a long line or a wait past
     * PENDING_SECONDS ends the connection.
     */
    private function hearPending(array $read): void
    {
        $now = self::now();
        foreach ($this->pending as $i => $p) {
            if (!in_array($p['conn'], $read, true)) {
                if ($now - $p['since'] > self::PENDING_SECONDS) {
                    $this->dropPending($i);
                }
                continue;
            }
            $chunk = @fread($p['conn'], self::PENDING_LINE);
            if ($chunk === false || ($chunk === '' && feof($p['conn']))) {
                $this->dropPending($i);
                continue;
            }
            $in = $p['in'] . $chunk;
            while (isset($this->pending[$i]) && ($end = strpos($in, "\n")) !== false) {
                $line = substr($in, 0, $end + 1);
                $in = (string) substr($in, $end + 1);
                $this->pendingLine($i, $line, $in);
            }
            if (isset($this->pending[$i])) {
                if (strlen($in) >= self::PENDING_LINE) {
                    $this->dropPending($i);
                } else {
                    $this->pending[$i]['in'] = $in;
                }
            }
        }
        $this->pending = array_values($this->pending);
    }

    /** One command of a connection not yet logged in; $after is what it sent past it. */
    private function pendingLine(int $i, string $line, string $after): void
    {
        $conn = $this->pending[$i]['conn'];
        $port = $this->pending[$i]['port'];
        if (preg_match('/^(\S+) ([A-Za-z]+)(?: ([^\r\n]*))?\r?\n$/', $line, $m) !== 1) {
            $this->dropPending($i);
            return;
        }
        [$tag, $verb] = [$m[1], strtoupper($m[2])];
        if ($verb === 'CAPABILITY' || $verb === 'NOOP') {
            @fwrite($conn, ($verb === 'CAPABILITY' ? "* CAPABILITY IMAP4rev1\r\n" : '') . "{$tag} OK done\r\n");
            return;
        }
        if ($verb === 'LOGOUT') {
            @fwrite($conn, "* BYE\r\n{$tag} OK done\r\n");
            $this->dropPending($i);
            return;
        }
        $args = $verb === 'LOGIN' ? self::astrings($m[3] ?? '') : null;
        if ($args === null || count($args) !== 2 || !hash_equals($this->targets[$port]['secret'] ?? '', $args[1]) || $after !== '') {
            @fwrite($conn, $verb === 'LOGIN' ? "{$tag} NO [AUTHENTICATIONFAILED] Not this relay's secret.\r\n" : "{$tag} BAD not here\r\n");
            $this->dropPending($i);
            return;
        }
        unset($this->pending[$i]);
        $this->link($port, $conn, $tag);
    }

    private function dropPending(int $i): void
    {
        @fclose($this->pending[$i]['conn']);
        unset($this->pending[$i]);
    }

    /** Atoms and quoted strings of a command's arguments (no literal: the secret is plain text); null for anything else. */
    private static function astrings(string $text): ?array
    {
        if (preg_match_all('/\G(?:"((?:[^"\\\\\r\n]|\\\\["\\\\])*)"|([^\s(){%*"\\\\\]]+))(?: |$)/', $text, $m, PREG_SET_ORDER) === false) {
            return null;
        }
        $args = [];
        $used = 0;
        foreach ($m as $a) {
            $used += strlen($a[0]);
            $args[] = ($a[2] ?? '') !== '' ? $a[2] : stripcslashes($a[1]);
        }
        return $used === strlen($text) ? $args : null;
    }

    /** The link for a connection that logged in to the relay: a new link to the server, which the relay logs in to for it. */
    private function link(int $port, $conn, string $tag): void
    {
        $this->targets[$port]['failure'] = null;
        // The dial is bounded by its own open time, and counts as owed time like any wait on the server.
        $start = self::now();
        $target = $this->targets[$port]['target'];
        [$server, $greeting, $failure] = ImapRelayDial::open($target);
        if ($this->callSeconds !== null) {
            $this->owed += self::now() - $start;
            $this->last = self::now();
        }
        if ($server === null) {
            $this->targets[$port]['failure'] = $failure;
            fclose($conn);
            return;
        }
        $login = new ImapRelayLogin($tag, (string) base64_decode((string) ($target['user64'] ?? '')),
            (string) base64_decode((string) ($target['pass64'] ?? '')));
        $this->links[] = new ImapRelayLink($port, $conn, $server, $login, $greeting, self::now());
    }

    /** @param resource $stream */
    public static function noDelay($stream): void
    {
        // Without it, a command written in two pieces waits for the other side's delayed acknowledgement.
        if (function_exists('socket_import_stream')) {
            $socket = @socket_import_stream($stream);
            if ($socket !== false && $socket !== null) {
                @socket_set_option($socket, SOL_TCP, TCP_NODELAY, 1);
            }
        }
    }

    public static function now(): float
    {
        return hrtime(true) / 1e9;
    }
}

/**
 * One link: the library's connection and the server's, and what crosses
 * them. Each direction is read as IMAP (lines, and the literals they
 * announce) to know when the server owes an answer, and to bound what it
 * sends.
 */
final class ImapRelayLink
{
    /** Set when the server sent a line or literal past its bound: what it was. */
    public ?string $tooLarge = null;
    /** Seconds the server had owed an answer without a byte when the link ended. */
    public float $endQuiet = 0.0;
    /** @var resource|null */
    private $client;
    /** @var resource|null */
    private $server;
    private string $toClient;
    private string $toServer = '';
    /** The piece being written to the server: a write that could not go is tried again with these very bytes. */
    private string $writing = '';
    /** The server's stream may hold bytes already read off the socket that select cannot see. */
    private bool $serverPending = true;
    // What the server sends: bytes of the current line, its start, its end, the literal being passed.
    private int $lineBytes = 0;
    private string $lineHead = '';
    private string $lineTail = '';
    private int $literal = 0;
    /** The server sent "+": the library's next line answers it, unless a command is under way. */
    private bool $continued = false;
    // What the library sends: the literal being passed, the end of its line, and whether a command is under way.
    private int $clientLiteral = 0;
    private string $clientTail = '';
    private bool $inCommand = false;
    /** Commands sent and not completed: the library's LOGIN first, which the relay answers with its own log-in's outcome. */
    private int $owed = 1;
    /** The relay's log-in to the server, until it is answered; then the link passes what the library says. */
    private ?ImapRelayLogin $login;
    /** The server's line being read during the log-in. */
    private string $loginLine = '';
    /** What the library sent during the log-in: it goes to the server after it. */
    private string $held = '';
    /** When the server last sent a byte, or began to owe one. */
    private float $heard;

    /**
     * @param resource $client @param resource $server
     * @param string|null $greeting the server's greeting where the dial read it already
     */
    public function __construct(public readonly int $port, $client, $server, ImapRelayLogin $login, ?string $greeting, float $now)
    {
        $this->client = $client;
        $this->server = $server;
        stream_set_blocking($client, false);
        stream_set_blocking($server, false);
        $this->login = $login;
        $this->toClient = $greeting === null ? '' : $this->loginSays($greeting);
        $this->heard = $now;
    }

    /** The streams to wait on: readable where there is room, writable where there is something to write. */
    public function streams(array &$read, array &$write): void
    {
        if ($this->client === null) {
            return;
        }
        if (strlen($this->toServer) + strlen($this->writing) + strlen($this->held) < ImapRelay::HELD_BYTES) {
            $read[] = $this->client;
        }
        if (strlen($this->toClient) < ImapRelay::HELD_BYTES && $this->tooLarge === null) {
            $read[] = $this->server;
        }
        if ($this->toClient !== '') {
            $write[] = $this->client;
        }
        if ($this->toServer !== '' || $this->writing !== '') {
            $write[] = $this->server;
        }
    }

    /** Whether the server's stream may hold bytes select does not show. */
    public function pending(): bool
    {
        return $this->client !== null && $this->serverPending && strlen($this->toClient) < ImapRelay::HELD_BYTES && $this->tooLarge === null;
    }

    public function owing(): bool
    {
        return $this->client !== null && $this->owed > 0;
    }

    /** Seconds the server has owed an answer without a byte. */
    public function quietFor(float $now): float
    {
        return $this->owing() ? $now - $this->heard : 0.0;
    }

    public function closed(): bool
    {
        return $this->client === null;
    }

    /**
     * Moves what is ready each way; the bytes moved. What was read goes on
     * at once where the other side takes it (a socket that would block
     * takes nothing, and select waits for it), not a turn of the loop later.
     */
    public function move(array $read, float $now): int
    {
        if ($this->client === null) {
            return 0;
        }
        $moved = 0;
        if (in_array($this->server, $read, true) || $this->pending()) {
            $moved += $this->fromServer($now);
        }
        if ($this->client !== null && in_array($this->client, $read, true)) {
            $moved += $this->fromClient($now);
        }
        if ($this->client !== null && ($this->toServer !== '' || $this->writing !== '')) {
            $moved += $this->writeServer();
        }
        while ($this->client !== null && $this->toClient !== '') {
            $n = @fwrite($this->client, substr($this->toClient, 0, ImapRelay::CHUNK_BYTES));
            if ($n === false) {
                $this->cut();
                return $moved;
            }
            if ($n === 0) {
                break;
            }
            $this->toClient = (string) substr($this->toClient, $n);
        }
        return $moved;
    }

    /** Reads what the server sent (until its stream holds no more, or enough is held for the library). */
    private function fromServer(float $now): int
    {
        $got = 0;
        $this->serverPending = false;
        while (strlen($this->toClient) < ImapRelay::HELD_BYTES) {
            $chunk = @fread($this->server, ImapRelay::CHUNK_BYTES);
            if ($chunk === false || $chunk === '') {
                if ($chunk === false || feof($this->server)) {
                    // The server ended the link: the library gets what came, then the end.
                    $this->finish();
                }
                return $got;
            }
            $got += strlen($chunk);
            $this->heard = $now;
            $pass = $this->readServer($chunk);
            $this->toClient .= $pass;
            if ($this->tooLarge !== null) {
                return $got;
            }
            if ($this->login !== null && $this->login->ended) {
                $this->finish();
                return $got;
            }
        }
        $this->serverPending = true;
        return $got;
    }

    /**
     * Follows the server's bytes as IMAP and answers those the library may
     * have: all, or those before a line or literal went past its bound.
     */
    private function readServer(string $chunk): string
    {
        if ($this->login !== null) {
            return $this->readLogin($chunk);
        }
        $at = 0;
        $len = strlen($chunk);
        while ($at < $len) {
            if ($this->literal > 0) {
                $take = min($this->literal, $len - $at);
                $this->literal -= $take;
                $at += $take;
                continue;
            }
            $nl = strpos($chunk, "\n", $at);
            $end = $nl === false ? $len : $nl + 1;
            $piece = substr($chunk, $at, $end - $at);
            $this->lineBytes += strlen($piece);
            if (strlen($this->lineHead) < 16) {
                $this->lineHead .= substr($piece, 0, 16 - strlen($this->lineHead));
            }
            $this->lineTail = substr($this->lineTail . $piece, -24);
            $limit = str_starts_with(strtoupper($this->lineHead), '* SEARCH') ? ImapRelay::MAX_SEARCH_LINE : ImapRelay::MAX_LINE;
            if ($this->lineBytes > $limit) {
                $this->tooLarge = 'line';
                return substr($chunk, 0, $at);
            }
            $at = $end;
            if ($nl === false) {
                break;
            }
            // A line ended: a literal it announces follows, and the response goes on after it.
            if (preg_match('/\{(\d{1,20})\+?\}\r?\n$/', $this->lineTail, $m) === 1) {
                if (strlen($m[1]) > 12 || (int) $m[1] > ImapRelay::MAX_LITERAL) {
                    $this->tooLarge = 'literal';
                    return substr($chunk, 0, $at);
                }
                $this->literal = (int) $m[1];
                $this->lineBytes = 0;
                $this->lineTail = '';
                continue;
            }
            $this->responseEnded($this->lineHead);
            $this->lineBytes = 0;
            $this->lineHead = '';
            $this->lineTail = '';
        }
        return $chunk;
    }

    /**
     * The server's lines during the log-in go to the relay's log-in, not to
     * the library; what follows its answer passes as any other answer.
     */
    private function readLogin(string $chunk): string
    {
        $out = '';
        $at = 0;
        $len = strlen($chunk);
        while ($this->login !== null && !$this->login->ended && $at < $len) {
            $nl = strpos($chunk, "\n", $at);
            $end = $nl === false ? $len : $nl + 1;
            $this->loginLine .= substr($chunk, $at, $end - $at);
            $at = $end;
            if (strlen($this->loginLine) > ImapRelay::MAX_LINE) {
                $this->tooLarge = 'line';
                return $out;
            }
            if ($nl !== false) {
                $line = $this->loginLine;
                $this->loginLine = '';
                $out .= $this->loginSays($line);
            }
        }
        return $this->login === null && $at < $len ? $out . $this->readServer(substr($chunk, $at)) : $out;
    }

    /** Hands a line of the server's to the log-in; what the library is to hear of it. */
    private function loginSays(string $line): string
    {
        [$toServer, $toClient] = $this->login->hear($line);
        $this->toServer .= $toServer;
        if ($this->login->answered) {
            // The library's LOGIN has its answer; what it sent meanwhile goes now.
            $this->login = null;
            $this->owed--;
            $this->toServer .= $this->held;
            $this->held = '';
        }
        return $toClient;
    }

    /** A whole response of the server: a continuation, or a command's completion. */
    private function responseEnded(string $head): void
    {
        if (str_starts_with($head, '+')) {
            $this->continued = true;
        } elseif (!str_starts_with($head, '*') && $this->owed > 0) {
            $this->owed--;
        }
    }

    /** Reads what the library sent, noting each command it begins. */
    private function fromClient(float $now): int
    {
        $chunk = @fread($this->client, ImapRelay::CHUNK_BYTES);
        if ($chunk === false || ($chunk === '' && feof($this->client))) {
            // The library gave up on the link (its own read time-out, say): was the server silent then?
            $this->endQuiet = $this->quietFor($now);
            $this->cut();
            return 0;
        }
        $at = 0;
        $len = strlen($chunk);
        while ($at < $len) {
            if ($this->clientLiteral > 0) {
                $take = min($this->clientLiteral, $len - $at);
                $this->clientLiteral -= $take;
                $at += $take;
                continue;
            }
            if (!$this->inCommand) {
                $this->inCommand = true;
                if ($this->continued) {
                    $this->continued = false;   // an answer to the server's "+"
                } else {
                    $this->owed++;
                    if ($this->owed === 1) {
                        $this->heard = $now;
                    }
                }
            }
            $nl = strpos($chunk, "\n", $at);
            $end = $nl === false ? $len : $nl + 1;
            $this->clientTail = substr($this->clientTail . substr($chunk, $at, $end - $at), -24);
            $at = $end;
            if ($nl === false) {
                break;
            }
            if (preg_match('/\{(\d{1,12})\+?\}\r?\n$/', $this->clientTail, $m) === 1) {
                $this->clientLiteral = (int) $m[1];
                $this->continued = false;
            } else {
                $this->inCommand = false;
            }
            $this->clientTail = '';
        }
        if ($this->login !== null) {
            $this->held .= $chunk;
        } else {
            $this->toServer .= $chunk;
        }
        return 0;
    }

    /** Writes to the server; the bytes the server took. */
    private function writeServer(): int
    {
        if ($this->writing === '') {
            $this->writing = substr($this->toServer, 0, 16384);
            $this->toServer = (string) substr($this->toServer, 16384);
        }
        $n = @fwrite($this->server, $this->writing);
        if ($n === false) {
            $this->cut();
            return 0;
        }
        if ($n > 0) {
            $this->writing = (string) substr($this->writing, $n);
        }
        return $n;
    }

    /** The server ended the link: what is held goes to the library, then the link closes. */
    private function finish(): void
    {
        if ($this->toClient !== '') {
            stream_set_blocking($this->client, true);
            stream_set_timeout($this->client, 5);
            @fwrite($this->client, $this->toClient);
        }
        $this->cut();
    }

    /** Closes both sides at once. */
    public function cut(): void
    {
        foreach ([$this->client, $this->server] as $s) {
            if (is_resource($s)) {
                @stream_socket_shutdown($s, STREAM_SHUT_RDWR);
                @fclose($s);
            }
        }
        $this->client = $this->server = null;
        $this->toClient = $this->toServer = $this->writing = '';
    }
}

/**
 * The relay's log-in to the server for the library, which logged in to the
 * relay: reads the greeting (and CAPABILITY where the greeting states
 * nothing, or TLS began after it), logs in by the first way the server
 * allows of AUTHENTICATE PLAIN with an initial response, LOGIN, AUTHENTICATE
 * PLAIN, AUTHENTICATE LOGIN, and hands the library the server's answer under
 * the library's own tag. A server that greets with anything but OK or
 * PREAUTH gets no log-in: the library hears its words as a refusal.
 */
final class ImapRelayLogin
{
    /** The library's LOGIN has its answer. */
    public bool $answered = false;
    /** The log-in cannot go on: the link ends once the library has heard why. */
    public bool $ended = false;
    /** greeting, capability (our CAPABILITY under way), auth (our log-in under way) */
    private string $step = 'greeting';
    /** @var list<string>|null what the server says it can do, upper-cased */
    private ?array $capabilities = null;
    private bool $preauth = false;
    /** @var list<string> what goes on each of the server's continuation requests */
    private array $pieces = [];
    private int $tags = 0;

    public function __construct(private readonly string $clientTag, #[\SensitiveParameter] private readonly string $username,
        #[\SensitiveParameter] private readonly string $password)
    {
    }

    /**
     * One line of the server's (CRLF kept).
     *
     * @return array{0:string, 1:string} what goes to the server, and what to the library
     */
    public function hear(string $line): array
    {
        $text = rtrim($line, "\r\n");
        if ($this->step === 'greeting') {
            if (preg_match('/^\* (OK|PREAUTH)\b/i', $text, $m) !== 1) {
                return ['', $this->refused(preg_replace('/^\* \S+ ?/', '', $text) ?: 'The server refused the connection.')];
            }
            $this->preauth = strtoupper($m[1]) === 'PREAUTH';
            $this->note($text);
            return $this->capabilities === null ? $this->send('CAPABILITY', 'capability') : $this->logIn();
        }
        if (str_starts_with($text, '* ')) {
            $this->note($text);
            // Said during the log-in, it may state what the server can do after it: the library hears it too.
            return ['', $this->step === 'auth' ? $line : ''];
        }
        if (str_starts_with($text, '+')) {
            // The next piece of the log-in; with none left, "*" cancels it and the server refuses.
            return $this->step === 'auth' ? [(array_shift($this->pieces) ?? '*') . "\r\n", ''] : ['', $this->refused('The server asked for more than CAPABILITY.')];
        }
        if (!str_starts_with($text, 'pelago' . $this->tags . ' ')) {
            return ['', ''];
        }
        $completion = substr($text, strlen('pelago' . $this->tags) + 1);
        if ($this->step === 'capability') {
            return preg_match('/^OK\b/i', $completion) === 1 && $this->capabilities !== null
                ? $this->logIn() : ['', $this->refused('The server did not say what it can do: ' . $completion)];
        }
        $this->answered = true;
        return ['', $this->clientTag . ' ' . $completion . "\r\n"];
    }

    /** Logs in by the first way the server allows; a server already logged in (PREAUTH) answers the library at once. */
    private function logIn(): array
    {
        $can = $this->capabilities ?? [];
        if ($this->preauth) {
            $this->answered = true;
            return ['', $this->clientTag . ' OK [CAPABILITY ' . implode(' ', $can) . "] Logged in\r\n"];
        }
        $plain = base64_encode("\0" . $this->username . "\0" . $this->password);
        if (in_array('AUTH=PLAIN', $can, true) && in_array('SASL-IR', $can, true)) {
            $pieces = ['AUTHENTICATE PLAIN ' . $plain];
        } elseif (!in_array('LOGINDISABLED', $can, true)) {
            $pieces = $this->loginCommand(in_array('LITERAL+', $can, true));
        } elseif (in_array('AUTH=PLAIN', $can, true)) {
            $pieces = ['AUTHENTICATE PLAIN', $plain];
        } elseif (in_array('AUTH=LOGIN', $can, true)) {
            $pieces = ['AUTHENTICATE LOGIN', base64_encode($this->username), base64_encode($this->password)];
        } else {
            return ['', $this->refused('The server allows no log-in: LOGINDISABLED.')];
        }
        $this->pieces = $pieces;
        return $this->send((string) array_shift($this->pieces), 'auth');
    }

    /**
     * LOGIN with each value as a quoted string where it is plain printable
     * text, as a literal otherwise (sent at once where the server takes
     * LITERAL+, else each on the server's continuation request).
     *
     * @return non-empty-list<string>
     */
    private function loginCommand(bool $literalPlus): array
    {
        $pieces = ['LOGIN'];
        foreach ([$this->username, $this->password] as $value) {
            $last = count($pieces) - 1;
            if (preg_match('/^[\x20-\x7e]*$/', $value) === 1) {
                $pieces[$last] .= ' "' . addcslashes($value, '"\\') . '"';
            } elseif ($literalPlus) {
                $pieces[$last] .= ' {' . strlen($value) . "+}\r\n" . $value;
            } else {
                $pieces[$last] .= ' {' . strlen($value) . '}';
                $pieces[] = $value;
            }
        }
        return $pieces;
    }

    /** @return array{0:string, 1:string} */
    private function send(string $command, string $step): array
    {
        $this->step = $step;
        return ['pelago' . ++$this->tags . ' ' . $command . "\r\n", ''];
    }

    /** The library's LOGIN is refused with the server's words; the link ends. */
    private function refused(string $why): string
    {
        $this->ended = true;
        return $this->clientTag . ' NO ' . str_replace(["\r", "\n"], ' ', $why) . "\r\n";
    }

    /** Takes a CAPABILITY response, or a [CAPABILITY ...] response code. */
    private function note(string $text): void
    {
        if (preg_match('/^(?:\* CAPABILITY |\S+ OK \[CAPABILITY |\* (?:OK|PREAUTH) \[CAPABILITY )([^\]\r\n]*)/i', $text, $m) === 1) {
            $this->capabilities = array_values(array_filter(explode(' ', strtoupper($m[1]))));
        }
    }
}

/** The server's end of a link: connected, secured and greeted as the account's settings say, within the open time. */
final class ImapRelayDial
{
    /**
     * @param array<string,mixed> $t the target: address, port, host (the name the certificate must hold), tls
     *   ("implicit", "required" STARTTLS, "optional" STARTTLS), verify, cafile, capath, open (seconds)
     * @return array{0:resource|null, 1:?string, 2:?array{0:string,1:string}} the stream, the greeting read
     *   already (null: the server's own follows), or the failure's kind and text
     */
    public static function open(array $t): array
    {
        $host = (string) ($t['host'] ?? '');
        $port = (int) $t['port'];
        $open = max(1, (int) ($t['open'] ?? 10));
        $deadline = ImapRelay::now() + $open;
        $address = (string) $t['address'];
        $verify = (bool) ($t['verify'] ?? true);
        $ssl = [
            'verify_peer' => $verify,
            'verify_peer_name' => $verify,
            'allow_self_signed' => !$verify,
            'peer_name' => $host,
            'SNI_enabled' => filter_var($host, FILTER_VALIDATE_IP) === false,
            'crypto_method' => STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT,
        ];
        foreach (['cafile', 'capath'] as $k) {
            if (is_string($t[$k] ?? null) && $t[$k] !== '') {
                $ssl[$k] = $t[$k];
            }
        }
        $context = stream_context_create(['ssl' => $ssl, 'socket' => ['tcp_nodelay' => true]]);
        $dialled = (filter_var($address, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false ? "[{$address}]" : $address) . ':' . $port;
        $server = @stream_socket_client('tcp://' . $dialled, $errno, $errstr, $open, STREAM_CLIENT_CONNECT, $context);
        if (!is_resource($server)) {
            return [null, null, ['unreachable', "Can't connect to {$host},{$port}: " . ($errstr !== '' ? $errstr : 'connection failed')]];
        }
        $greeting = null;
        $tls = (string) ($t['tls'] ?? 'implicit');
        if ($tls !== 'implicit') {
            [$greeting, $upgrade, $failure] = self::startTls($server, $tls === 'required', $deadline);
            if ($failure !== null) {
                fclose($server);
                return [null, null, $failure];
            }
            if (!$upgrade) {
                return [$server, $greeting, null];   // plain, as a loopback server without STARTTLS may be
            }
        }
        $failure = self::secure($server, $deadline, $host);
        if ($failure !== null) {
            fclose($server);
            return [null, null, $failure];
        }
        return [$server, $greeting, null];
    }

    /**
     * Reads the greeting and asks for STARTTLS when offered (or required).
     * Where TLS follows, the greeting loses its capabilities: what was said
     * before TLS counts no more.
     *
     * @param resource $server
     * @return array{0:?string, 1:bool, 2:?array{0:string,1:string}} the greeting, whether TLS follows, or the failure
     */
    private static function startTls($server, bool $required, float $deadline): array
    {
        $greeting = self::line($server, $deadline);
        if ($greeting === null) {
            return [null, false, ['silent', 'the server sent no greeting']];
        }
        if (preg_match('/^\* (OK|PREAUTH)\b/i', $greeting, $m) !== 1) {
            return [null, false, ['refused', rtrim($greeting)]];
        }
        $capabilities = preg_match('/\[CAPABILITY ([^\]]*)\]/i', $greeting, $c) === 1 ? strtoupper($c[1]) : null;
        if ($capabilities === null && strtoupper($m[1]) === 'OK') {
            @fwrite($server, "R1 CAPABILITY\r\n");
            while (($line = self::line($server, $deadline)) !== null && !str_starts_with($line, 'R1 ')) {
                if (preg_match('/^\* CAPABILITY (.*)$/i', rtrim($line), $c) === 1) {
                    $capabilities = strtoupper($c[1]);
                }
            }
            if ($line === null) {
                return [null, false, ['silent', 'the server did not answer CAPABILITY']];
            }
        }
        $offered = strtoupper($m[1]) === 'OK' && in_array('STARTTLS', explode(' ', (string) $capabilities), true);
        if (!$offered) {
            // Plain, as a loopback server may be: what it said it can do holds.
            return $required ? [null, false, ['tls', 'Unable to negotiate TLS with this server: it offers no STARTTLS']] : [$greeting, false, null];
        }
        $plain = (string) preg_replace('/^(\* \w+ )\[CAPABILITY [^\]]*\] ?/i', '$1', $greeting);
        @fwrite($server, "R2 STARTTLS\r\n");
        while (($line = self::line($server, $deadline)) !== null && !str_starts_with($line, 'R2 ')) {
        }
        if ($line === null) {
            return [null, false, ['silent', 'the server did not answer STARTTLS']];
        }
        if (preg_match('/^R2 OK\b/i', $line) !== 1) {
            return [null, false, ['tls', 'STARTTLS refused: ' . rtrim($line)]];
        }
        return [$plain, true, null];
    }

    /** @param resource $server */
    private static function line($server, float $deadline): ?string
    {
        stream_set_blocking($server, false);
        $line = '';
        while (!str_ends_with($line, "\n")) {
            $left = $deadline - ImapRelay::now();
            if ($left <= 0 || strlen($line) > 8192) {
                return null;
            }
            $r = [$server];
            $w = $e = null;
            if (@stream_select($r, $w, $e, (int) $left, (int) (fmod($left, 1.0) * 1e6)) < 1) {
                continue;
            }
            // One byte at a time: nothing past the line is taken off a link that is about to start TLS.
            $byte = @fread($server, 1);
            if ($byte === false || ($byte === '' && feof($server))) {
                return null;
            }
            $line .= $byte;
        }
        return $line;
    }

    /**
     * TLS on the link, within the deadline; the failure's kind and text, or null.
     *
     * @param resource $server
     * @return array{0:string,1:string}|null
     */
    private static function secure($server, float $deadline, string $host): ?array
    {
        stream_set_blocking($server, false);
        $warning = '';
        set_error_handler(static function (int $no, string $text) use (&$warning): bool {
            $warning = $text;
            return true;
        });
        try {
            while (true) {
                $done = stream_socket_enable_crypto($server, true, STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT);
                if ($done === true) {
                    return null;
                }
                if ($done === false) {
                    break;
                }
                $left = $deadline - ImapRelay::now();
                if ($left <= 0) {
                    return ['silent', 'the TLS handshake did not finish'];
                }
                $r = [$server];
                $w = $e = null;
                @stream_select($r, $w, $e, (int) $left, (int) (fmod($left, 1.0) * 1e6));
            }
        } finally {
            restore_error_handler();
        }
        $detail = preg_replace('/^.*?OpenSSL Error messages:\s*/s', '', $warning);
        $detail = preg_replace('/^error:[0-9A-F]+:[^:]*:[^:]*:/i', '', (string) $detail);
        if (stripos($warning, 'certificate') !== false) {
            return ['tls', "Certificate failure for {$host}: " . trim((string) $detail)];
        }
        return ['tls', "TLS/SSL failure for {$host}: " . (trim((string) $detail) !== '' ? trim((string) $detail) : 'SSL negotiation failed')];
    }
}

/**
 * A process's side of its relay: started at the first connection, ended with
 * the process (its control socket closes).
 */
final class ImapRelayClient
{
    /** Address space of the relay: the interpreter (about 90 MB mapped), and a megabyte held each way per link. */
    public const ADDRESS_SPACE_MB = 192;
    /** Seconds the relay may take to answer a control line (a dial it is making counts). */
    private const ANSWER_SECONDS = 30;

    private static ?self $shared = null;

    /** Control bytes read and not yet taken as lines. */
    private string $in = '';
    /** The number of the call under way, and the verdict the relay told of it ('' none). */
    private int $call = 0;
    private string $judged = '';

    /** @param resource $proc @param resource $control */
    private function __construct(private $proc, private $control)
    {
    }

    /** This process's relay, started when there is none (or it ended). */
    public static function shared(): self
    {
        if (self::$shared !== null && !proc_get_status(self::$shared->proc)['running']) {
            self::$shared->stop();
            self::$shared = null;
        }
        return self::$shared ??= self::start();
    }

    /** The relay's process id, once started (tests). */
    public static function pid(): ?int
    {
        return self::$shared === null ? null : (int) proc_get_status(self::$shared->proc)['pid'];
    }

    private static function start(): self
    {
        require_once dirname(__DIR__) . '/bounded/Service.php';
        $pair = stream_socket_pair(STREAM_PF_UNIX, STREAM_SOCK_STREAM, STREAM_IPPROTO_IP);
        if ($pair === false) {
            throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
        }
        try {
            // It holds nothing of this process but its control socket and its error output.
            $cmd = ['/usr/bin/perl', '-MPOSIX', '-e', BoundedWorkService::CLOSE_AND_EXEC, '--',
                ...BoundedProcess::limited(null, null, self::ADDRESS_SPACE_MB),
                ...BoundedProcess::interpreter(__DIR__ . '/imap_relay.php', [], 64)];
        } catch (SanitizerStopped $e) {
            throw new ImapConnectionLostException('IMAP Connection Failed: ' . $e->getMessage());
        }
        $errors = defined('STDERR') ? STDERR : ['file', '/dev/null', 'w'];
        $proc = @proc_open($cmd, [0 => $pair[1], 1 => ['file', '/dev/null', 'w'], 2 => $errors], $pipes,
            null, BoundedProcess::environment());
        fclose($pair[1]);
        if (!is_resource($proc)) {
            fclose($pair[0]);
            throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
        }
        return new self($proc, $pair[0]);
    }

    /**
     * A loopback port where each connection of the library that logs in
     * with the port's secret becomes a link to $target (see
     * ImapRelayDial::open), logged in with $username and $password.
     *
     * @param array<string,mixed> $target
     * @return array{0:int, 1:string} the port and its secret
     */
    public function listen(array $target, #[\SensitiveParameter] string $username, #[\SensitiveParameter] string $password): array
    {
        $answer = $this->ask('listen ' . json_encode($target + ['user64' => base64_encode($username), 'pass64' => base64_encode($password)],
            JSON_UNESCAPED_SLASHES));
        if (preg_match('/^port (\d+) ([0-9a-f]{32})$/', $answer, $m) !== 1) {
            throw new ImapConnectionLostException('IMAP Connection Failed: no mail connection could be started.');
        }
        return [(int) $m[1], $m[2]];
    }

    /** Closes the port and its links (no answer is awaited: what follows on the control socket comes after it). */
    public function forget(int $port): void
    {
        try {
            $this->tell('forget ' . $port);
        } catch (ImapException) {
            // a relay that ended holds nothing either
        }
    }

    /**
     * A call begins: it may keep the server owing an answer for $seconds,
     * and more as bytes arrive. Told, not asked: the relay reads its control
     * socket before the links in each turn, so the call has begun there
     * before the library's first byte of it is read.
     */
    public function beginCall(int $seconds): void
    {
        $this->takeTold();
        $this->judged = '';
        $this->tell('call ' . $seconds . ' ' . ++$this->call);
    }

    /**
     * The relay's verdict on the call so far: "s" (its time spent), "l" (too
     * large) or "", and (with $quiet) for how many seconds the server had
     * owed an answer without a byte when the last link ended (or has now).
     * Without $quiet nothing is asked: the relay tells a verdict before it
     * cuts the links, so one that ended the call is read already.
     *
     * @return array{0:string, 1:float}
     */
    public function verdict(bool $quiet = true): array
    {
        try {
            if (!$quiet) {
                $this->takeTold();
                return [$this->judged, 0.0];
            }
            $answer = $this->ask('verdict');
        } catch (ImapException) {
            return [$this->judged, 0.0];
        }
        return preg_match('/^verdict ([sl-]) ([\d.]+)$/', $answer, $m) === 1 ? [$m[1] === '-' ? '' : $m[1], (float) $m[2]] : ['', 0.0];
    }

    /**
     * Why the last link to $port's server could not be made, as its kind
     * (unreachable, tls, silent, refused) and text; null when it was made.
     *
     * @return array{0:string,1:string}|null
     */
    public function failure(int $port): ?array
    {
        try {
            $answer = $this->ask('failure ' . $port);
        } catch (ImapException) {
            return null;
        }
        return preg_match('/^failure (\w+) (.*)$/', $answer, $m) === 1 ? [$m[1], $m[2]] : null;
    }

    private function ask(string $line): string
    {
        $until = ImapRelay::now() + self::ANSWER_SECONDS;
        $this->tell($line);
        while (($answer = $this->line()) === null) {
            $left = $until - ImapRelay::now();
            if ($left <= 0) {
                $this->lost();
            }
            $r = [$this->control];
            $w = $e = null;
            if (@stream_select($r, $w, $e, (int) $left, (int) (fmod($left, 1.0) * 1e6)) < 1) {
                continue;
            }
            $this->read();
        }
        return $answer;
    }

    private function tell(string $line): void
    {
        stream_set_blocking($this->control, true);
        if (@fwrite($this->control, $line . "\n") !== strlen($line) + 1) {
            $this->lost();
        }
        stream_set_blocking($this->control, false);
    }

    /** Takes what the relay told without being asked, as far as it has come. */
    private function takeTold(): void
    {
        $r = [$this->control];
        $w = $e = null;
        while (@stream_select($r, $w, $e, 0) === 1) {
            $this->read();
            if ($this->line() !== null) {
                // Answers come only to questions, each awaited: a line here is the relay's fault.
                $this->lost();
            }
        }
    }

    private function read(): void
    {
        $chunk = fread($this->control, 4096);
        if ($chunk === false || ($chunk === '' && feof($this->control))) {
            $this->lost();
        }
        $this->in .= $chunk;
    }

    /** The next answer line read, taking the verdicts told before it (those of this call count); null when none is whole yet. */
    private function line(): ?string
    {
        while (($end = strpos($this->in, "\n")) !== false) {
            $line = substr($this->in, 0, $end);
            $this->in = (string) substr($this->in, $end + 1);
            if (preg_match('/^judged ([sl]) (\d+)$/', $line, $m) !== 1) {
                return $line;
            }
            if ((int) $m[2] === $this->call) {
                $this->judged = $m[1];
            }
        }
        return null;
    }

    private function lost(): never
    {
        $this->stop();
        self::$shared = null;
        throw new ImapConnectionLostException('IMAP Connection Failed: the link to the mail server ended unexpectedly.');
    }

    private function stop(): void
    {
        if (is_resource($this->control)) {
            fclose($this->control);
        }
        if (is_resource($this->proc)) {
            // Its control socket closed: it ends at once; one that does not is not waited for.
            $until = ImapRelay::now() + 1.0;
            while (proc_get_status($this->proc)['running'] && ImapRelay::now() < $until) {
                usleep(2000);
            }
            proc_terminate($this->proc, 9);
            proc_close($this->proc);
        }
    }
}
