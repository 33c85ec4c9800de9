<?php
// The server's whole list of mailboxes, read on a link of its own. The
// client library hands back the part of a LIST answer that came before a NO
// or BAD as if it were the whole list, and reports nothing; yet that list
// decides whether a folder's mailbox is gone, and its cache with it. Here
// the tagged completion is read, so a list counts only when its LIST
// completed OK. The link passes the same host guard, goes to the address
// the guard approved and checks the certificate as every connection of the
// account does. Nothing read or sent here is logged, the log-in least of all.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';

final class ImapMailboxList
{
    /** Bytes of one response line, and of one literal in it, past which the answer counts as no list. */
    private const MAX_LINE = 65536;
    private const MAX_LITERAL = 65536;
    /** Mailboxes one list may hold before it counts as no list. */
    private const MAX_MAILBOXES = 100000;

    /** @var resource|null */
    private $socket = null;
    private int $tag = 0;
    /** @var list<string> what the server last said it can do, upper-cased */
    private array $capabilities = [];
    /** The greeting logged the session in already (PREAUTH). */
    private bool $preauth = false;

    private function __construct(private readonly int $readTimeout)
    {
    }

    /**
     * The names of the mailboxes the server lists as ones that can be
     * selected (neither \Noselect nor \NonExistent), as the server writes
     * them; null when the list was not had whole: no connection, a refused
     * log-in, a LIST that ended in NO or BAD, a link that broke or fell
     * silent.
     *
     * @param array<string,mixed> $config the IMAP config record (host, port, username, password, validate_cert)
     * @return list<string>|null
     */
    public static function selectable(array $config, bool $implicitTls, bool $requireTls, int $openTimeout, int $readTimeout): ?array
    {
        $link = new self($readTimeout);
        try {
            if (!$link->open($config, $implicitTls, $requireTls, $openTimeout)
                || !$link->logIn((string) $config['username'], (string) $config['password'])) {
                return null;
            }
            return $link->list();
        } finally {
            $link->close();
        }
    }

    /** Connects, reads the greeting and secures the link (implicit TLS, or STARTTLS when offered or required). */
    private function open(array $config, bool $implicitTls, bool $requireTls, int $openTimeout): bool
    {
        $host = (string) $config['host'];
        $approved = pelago_mail_host_address($host);
        if ($approved === null) {
            return false;
        }
        $address = (filter_var($approved, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false ? "[{$approved}]" : $approved)
            . ':' . (int) $config['port'];
        $verify = (bool) $config['validate_cert'];
        $context = stream_context_create(['ssl' => [
            'verify_peer' => $verify,
            'verify_peer_name' => $verify,
            'allow_self_signed' => !$verify,
            'peer_name' => $host,
            'SNI_enabled' => filter_var($host, FILTER_VALIDATE_IP) === false,
            'crypto_method' => STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT,
        ]]);
        $socket = @stream_socket_client(($implicitTls ? 'tls://' : 'tcp://') . $address, $errno, $errstr, $openTimeout,
            STREAM_CLIENT_CONNECT, $context);
        if (!is_resource($socket)) {
            return false;
        }
        stream_set_timeout($socket, $this->readTimeout);
        $this->socket = $socket;
        $greeting = $this->readResponse();
        if ($greeting === null || preg_match('/^\* (OK|PREAUTH)\b/i', $greeting, $m) !== 1) {
            return false;
        }
        $this->preauth = strtoupper($m[1]) === 'PREAUTH';
        $this->noteCapabilities($greeting);
        if ($implicitTls) {
            return true;
        }
        if (!$this->preauth && ($this->capabilities !== [] || $this->command(['CAPABILITY']))
            && in_array('STARTTLS', $this->capabilities, true)) {
            if (!$this->command(['STARTTLS'])
                || @stream_socket_enable_crypto($socket, true, STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT) !== true) {
                return false;
            }
            // What the server said before TLS counts no more (RFC 3501 6.2.1).
            $this->capabilities = [];
            return true;
        }
        return !$requireTls;
    }

    /** AUTHENTICATE PLAIN where offered, else LOGIN with both values as literals (nothing to quote). */
    private function logIn(#[\SensitiveParameter] string $username, #[\SensitiveParameter] string $password): bool
    {
        if ($this->preauth) {
            return true;
        }
        if ($this->capabilities === [] && !$this->command(['CAPABILITY'])) {
            return false;
        }
        if (in_array('AUTH=PLAIN', $this->capabilities, true)) {
            return $this->command(['AUTHENTICATE PLAIN', base64_encode("\0" . $username . "\0" . $password)]);
        }
        if (in_array('LOGINDISABLED', $this->capabilities, true)) {
            return false;
        }
        return $this->command(['LOGIN {' . strlen($username) . '}', $username . ' {' . strlen($password) . '}', $password]);
    }

    /** @return list<string>|null */
    private function list(): ?array
    {
        $names = [];
        $whole = true;
        $ok = $this->command(['LIST "" "*"'], static function (string $response) use (&$names, &$whole): void {
            if (preg_match('/^\* LIST \(([^)]*)\) (?:NIL|"(?:[^"\\\\]|\\\\.)*") (.*)$/si', $response, $m) !== 1) {
                return;
            }
            $name = self::astring($m[2]);
            if ($name === null || count($names) >= self::MAX_MAILBOXES) {
                $whole = false;
                return;
            }
            $attributes = strtolower($m[1]);
            if (!str_contains($attributes, '\\noselect') && !str_contains($attributes, '\\nonexistent')) {
                $names[] = $name;
            }
        });
        return $ok && $whole ? $names : null;
    }

    /** An IMAP astring as the rest of a response holds it: a literal, a quoted string or an atom. */
    private static function astring(string $text): ?string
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

    /**
     * Sends one command: its first piece, then each further piece when the
     * server asks for it ("+"); reads every response up to the tagged one.
     * True only when the command completed OK with every piece sent.
     *
     * @param non-empty-list<string> $pieces
     * @param null|callable(string): void $untagged takes each untagged response
     */
    private function command(array $pieces, ?callable $untagged = null): bool
    {
        $tag = 'L' . ++$this->tag;
        if (!$this->write($tag . ' ' . array_shift($pieces) . "\r\n")) {
            return false;
        }
        while (($response = $this->readResponse()) !== null) {
            if (str_starts_with($response, '+')) {
                if ($pieces === [] || !$this->write(array_shift($pieces) . "\r\n")) {
                    return false;
                }
                continue;
            }
            if (str_starts_with($response, $tag . ' ')) {
                $this->noteCapabilities($response);
                return $pieces === [] && preg_match('/^\S+ OK\b/i', $response) === 1;
            }
            $this->noteCapabilities($response);
            if ($untagged !== null && str_starts_with($response, '* ')) {
                $untagged($response);
            }
        }
        return false;
    }

    /** Takes a CAPABILITY response, or a [CAPABILITY ...] response code. */
    private function noteCapabilities(string $response): void
    {
        if (preg_match('/^(?:\* CAPABILITY |\S+ OK \[CAPABILITY |\* (?:OK|PREAUTH) \[CAPABILITY )([^\]\r\n]*)/i', $response, $m) === 1) {
            $this->capabilities = array_values(array_filter(explode(' ', strtoupper($m[1]))));
        }
    }

    /**
     * One response: a line with every literal it announces, CRLFs kept;
     * null at the end of the link, a silence past the read budget, or an
     * answer larger than any list needs.
     */
    private function readResponse(): ?string
    {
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
            if ($size > self::MAX_LITERAL) {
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
        for ($off = 0, $len = strlen($data); $off < $len; $off += $n) {
            $n = @fwrite($this->socket, substr($data, $off));
            if ($n === false || $n === 0) {
                return false;
            }
        }
        return true;
    }

    private function close(): void
    {
        if ($this->socket === null) {
            return;
        }
        $this->write('L' . ++$this->tag . " LOGOUT\r\n");
        @fclose($this->socket);
        $this->socket = null;
    }
}
