<?php
// A link to an account's IMAP server of our own, for the commands the client
// library cannot send or whose completion it hides: the whole mailbox list
// (imap/MailboxList.php), MOVE (RFC 6851, imap/Operations.php) and a
// message read in bounded pieces (imap/Pieces.php). It goes
// through the session's relay (imap/Relay.php) as the library's link does:
// the same approved address, the same certificate check, the same bounds
// on what the server delivers. Each
// command goes through `command`, which refuses CR and LF in what it sends
// and reads every response up to its tagged completion; nothing read or
// sent here is logged, the log-in least of all.
declare(strict_types=1);

final class ImapRawLink
{
    /** Bytes of one response line, and of one literal in it, past which the link counts as broken. */
    private const MAX_LINE = 65536;
    private const MAX_LITERAL = 65536;
    /** Bytes a socket read may take at once: a piece of a message comes in a few reads, not thousands. */
    private const READ_CHUNK = 1 << 20;

    /** @var resource|null */
    private $socket = null;
    private int $tag = 0;
    /** @var list<string> what the server last said it can do, upper-cased */
    private array $capabilities = [];
    /** How many times the server stated what it can do. */
    private int $stated = 0;

    private function __construct(private readonly int $readTimeout)
    {
    }

    public function __destruct()
    {
        $this->close();
    }

    /**
     * A link logged in to the account's server through the relay's port
     * (the relay logs in to the server for a link that gives the port's
     * secret); null when none could be had: no connection, no secure link
     * where one is required (the relay refuses it), a refused log-in.
     */
    public static function logIn(int $relayPort, #[\SensitiveParameter] string $secret, int $readTimeout): ?self
    {
        $link = new self($readTimeout);
        if (!$link->open($relayPort) || !$link->authenticate($secret)) {
            $link->close();
            return null;
        }
        return $link;
    }

    /** True when the server says it can do this (an atom of CAPABILITY: "MOVE", "UIDPLUS"). */
    public function offers(string $capability): bool
    {
        if ($this->capabilities === [] && !self::isOk($this->command(['CAPABILITY']))) {
            return false;
        }
        return in_array(strtoupper($capability), $this->capabilities, true);
    }

    /**
     * Sends one command: its first piece, then each further piece when the
     * server asks for it ("+"); reads every response up to the tagged one.
     * A piece holding CR or LF is never sent.
     *
     * @param non-empty-list<string> $pieces
     * @param null|callable(string): void $untagged takes each untagged response
     * @param int $literal bytes of one literal of the answer past which the link counts as broken (a piece
     *   of a message asks for its own length)
     * @return string|null the tagged completion; null when the link ended, broke or fell silent first
     */
    public function command(array $pieces, ?callable $untagged = null, int $literal = self::MAX_LITERAL): ?string
    {
        foreach ($pieces as $piece) {
            if (strpbrk($piece, "\r\n") !== false) {
                throw new InvalidArgumentException('An IMAP command holds no line break.');
            }
        }
        if ($this->socket === null) {
            return null;
        }
        $tag = 'L' . ++$this->tag;
        if (!$this->write($tag . ' ' . array_shift($pieces) . "\r\n")) {
            return null;
        }
        while (($response = $this->readResponse(max($literal, self::MAX_LITERAL))) !== null) {
            if (str_starts_with($response, '+')) {
                if ($pieces === [] || !$this->write(array_shift($pieces) . "\r\n")) {
                    $this->drop();
                    return null;
                }
                continue;
            }
            $this->noteCapabilities($response);
            if (str_starts_with($response, $tag . ' ')) {
                // An OK before every piece went is no completion of this command.
                return $pieces === [] || !self::isOk($response) ? $response : $tag . " NO\r\n";
            }
            if ($untagged !== null && str_starts_with($response, '* ')) {
                $untagged($response);
            }
        }
        $this->drop();
        return null;
    }

    /** True for a tagged completion that says OK. */
    public static function isOk(?string $completion): bool
    {
        return $completion !== null && preg_match('/^\S+ OK\b/i', $completion) === 1;
    }

    /**
     * The pieces of a command ending in a mailbox name: a quoted string
     * where the name is plain printable text, a literal otherwise.
     *
     * @return non-empty-list<string>
     */
    public static function withMailbox(string $command, string $mailbox): array
    {
        if (preg_match('/^[\x20-\x7e]*$/', $mailbox) === 1) {
            return [$command . ' "' . addcslashes($mailbox, '"\\') . '"'];
        }
        return [$command . ' {' . strlen($mailbox) . '}', $mailbox];
    }

    /** An IMAP astring as the rest of a response holds it: a literal, a quoted string or an atom. */
    public static function astring(string $text): ?string
    {
        if (preg_match('/^\{(\d+)\+?\}\r\n/', $text, $m) === 1) {
            $value = substr($text, strlen($m[0]), (int) $m[1]);
            return strlen($value) === (int) $m[1] ? $value : null;
        }
        $text = rtrim($text, "\r\n");
        if (preg_match('/^"((?:[^"\\\\]|\\\\.)*)"$/s', $text, $m) === 1) {
            return preg_replace('/\\\\(.)/s', '$1', $m[1]);
        }
        return preg_match('/^[^\s()"{]+$/', $text) === 1 ? $text : null;
    }

    /** Logs out and closes; does nothing once closed. */
    public function close(): void
    {
        if ($this->socket === null) {
            return;
        }
        $this->write('L' . ++$this->tag . " LOGOUT\r\n");
        $this->drop();
    }

    /** Connects to the relay, which secures the link once logged in to, and reads its greeting. */
    private function open(int $relayPort): bool
    {
        $socket = @stream_socket_client('tcp://127.0.0.1:' . $relayPort, $errno, $errstr, 5);
        if (!is_resource($socket)) {
            return false;
        }
        stream_set_timeout($socket, $this->readTimeout);
        stream_set_chunk_size($socket, self::READ_CHUNK);
        $this->socket = $socket;
        $greeting = $this->readResponse(self::MAX_LITERAL);
        return $greeting !== null && preg_match('/^\* OK\b/i', $greeting) === 1;
    }

    /** LOGIN to the relay with its secret; the answer is the server's to the relay's own log-in. */
    private function authenticate(#[\SensitiveParameter] string $secret): bool
    {
        if (preg_match('/^[0-9a-f]+$/', $secret) !== 1) {
            return false;
        }
        $stated = $this->stated;
        $ok = self::isOk($this->command(['LOGIN ' . ImapRelay::LOGIN_NAME . ' ' . $secret]));
        if ($ok && $this->stated === $stated) {
            // What was said before the log-in (the relay's greeting) is not what the server can do (RFC 3501 6.2.3).
            $this->capabilities = [];
        }
        return $ok;
    }

    /** Takes a CAPABILITY response, or a [CAPABILITY ...] response code. */
    private function noteCapabilities(string $response): void
    {
        if (preg_match('/^(?:\* CAPABILITY |\S+ OK \[CAPABILITY |\* (?:OK|PREAUTH) \[CAPABILITY )([^\]\r\n]*)/i', $response, $m) === 1) {
            $this->capabilities = array_values(array_filter(explode(' ', strtoupper($m[1]))));
            $this->stated++;
        }
    }

    /**
     * One response: a line with every literal it announces, CRLFs kept;
     * null at the end of the link, a silence past the read budget, or a
     * line or literal larger than any answer of ours needs.
     */
    private function readResponse(int $maxLiteral): ?string
    {
        if ($this->socket === null) {
            return null;
        }
        $response = '';
        while (true) {
            $line = @fgets($this->socket, self::MAX_LINE + 1);
            if (!is_string($line) || !str_ends_with($line, "\n")) {
                return null;
            }
            $response .= $line;
            if (preg_match('/\{(\d+)\+?\}\r?\n$/', $line, $m) !== 1) {
                return $response;
            }
            $size = (int) $m[1];
            if ($size > $maxLiteral) {
                return null;
            }
            // A read may return less than asked.
            for ($left = $size; $left > 0; $left -= strlen($bytes)) {
                $bytes = @fread($this->socket, $left);
                if (!is_string($bytes) || $bytes === '') {
                    return null;
                }
                $response .= $bytes;
            }
        }
    }

    private function write(string $data): bool
    {
        if ($this->socket === null) {
            return false;
        }
        for ($off = 0, $len = strlen($data); $off < $len; $off += $n) {
            $n = @fwrite($this->socket, substr($data, $off));
            if ($n === false || $n === 0) {
                return false;
            }
        }
        return true;
    }

    /** Closes without a word: after a break nothing more is read from the link. */
    private function drop(): void
    {
        if ($this->socket !== null) {
            @fclose($this->socket);
            $this->socket = null;
        }
    }
}
