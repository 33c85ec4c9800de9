<?php
// The back end's own SMTP client and MIME composer: one connection per
// message to the account's submission server, always over TLS (implicit on
// port 465, STARTTLS otherwise), AUTH LOGIN when credentials are set, and a
// multipart message composed here and handed back to the caller.
//
// Divisions, in order: configuration and limits; send (the whole exchange);
// the protocol verbs, one per SMTP command; the send-and-expect pair
// (sendCommand, readExpectedResponse); recipients; composition; socket helpers.
// The engine keeps no state between messages and neither retries nor logs.
declare(strict_types=1);

require_once __DIR__ . '/config.php';

/** A failed send; the message is the user's sentence, the code the SMTP reply code (0 when none). */
final class SmtpException extends RuntimeException
{
}

final class SmtpService
{
    /** RFC 5321 4.5.3.2 allows minutes per step; a desktop client gives up sooner. */
    public const TIMEOUT = 15;
    /** RFC 5322 2.1.1: a header line must not exceed 998 octets, and should not exceed 78. */
    public const MAX_LINE = 998;
    public const FOLD_AT = 78;
    /** RFC 2047 2: an encoded word is at most 75 characters, and a line holding one at most 76. */
    private const WORD_BYTES = 39;
    /** RFC 2045 6.8: Base64 lines of at most 76 characters (57 octets each). */
    private const B64_LINE = 76;
    /** One read takes at most 1,023 bytes, up to and including a line feed. */
    private const READ_BYTES = 1024;
    private const WRITE_SLICE = 65536;
    private const MAILER = 'Pelago Webmail Engine/1.0';
    private const HIDDEN = '[credentials hidden]';
    public const HOST_REFUSED = 'SMTP server host is not allowed.';

    private const DEFAULTS = [
        'host' => 'localhost',
        'port' => 465,
        'ssl' => true,
        // Certificate checks are on unless the account turns them off.
        'validate_cert' => true,
        'username' => '',
        'password' => '',
        'from_email' => '',
        'from_name' => 'Pelago Mail',
    ];

    /** @var array{host:string,port:int,ssl:bool,validate_cert:bool,username:string,password:string,from_email:string,from_name:string} */
    private array $config;

    /** Seconds allowed for the connection (with an implicit TLS handshake) and for each read. */
    public float $timeout = self::TIMEOUT;

    /**
     * Optional transcript sink, called with "C: ..." and "S: ..." lines.
     * Credentials reach it only as a placeholder. Nothing is recorded by default.
     * @var null|callable(string):void
     */
    public $transcript = null;

    /**
     * Where a connection really goes, as "host:port", for (host, port, the
     * address the host guard approved); the host and port themselves still
     * choose the TLS mode, the certificate name and the error text. Null
     * dials the approved address. A test seam: loopback test servers cannot
     * listen on port 465.
     * @var null|callable(string,int,string):string
     */
    public $dial = null;

    /** @var resource|null */
    private $socket = null;
    private bool $tls = false;
    /** What the next reply answers, for a failure that brings no reply: "its greeting", "EHLO", ... */
    private string $awaiting = 'its greeting';
    private string $clientDomain = 'localhost';

    /** @param array<string,mixed> $config SMTP config record; missing keys take the defaults */
    public function __construct(#[\SensitiveParameter] array $config = [])
    {
        $c = array_merge(self::DEFAULTS, $config);
        $this->config = [
            'host' => (string) $c['host'],
            'port' => (int) $c['port'],
            'ssl' => (bool) $c['ssl'],
            'validate_cert' => (bool) $c['validate_cert'],
            'username' => (string) $c['username'],
            'password' => (string) $c['password'],
            'from_email' => (string) $c['from_email'],
            'from_name' => (string) $c['from_name'],
        ];
    }

    public function __destruct()
    {
        $this->close();
    }

    // ---- send ------------------------------------------------------------

    /**
     * Composes one message and submits it over a new connection.
     *
     * @param array<string,string> $extraHeaders
     * @param list<array{name?:string,type?:string,content?:string}> $attachments
     * @return string the message exactly as written after DATA, without the end-of-data line
     * @param string|list<string> $to a recipient text, or a checked list passed on as it is
     * @throws SmtpException
     */
    public function send(
        string|array $to,
        string $subject,
        string $bodyHtml,
        string $bodyText = '',
        array $extraHeaders = [],
        array $attachments = []
    ): string {
        if (class_exists('PelagoErrorReporter', false)) {
            // A reply of the server that echoes the subject must not carry it into a report.
            PelagoErrorReporter::keepPrivate($subject, 'subject');
        }
        // A list is never split again: one address may hold a quoted comma.
        $recipients = is_array($to)
            ? array_values(array_filter(array_map('strval', $to), self::isValidAddress(...)))
            : self::parseRecipients($to);
        if ($recipients === []) {
            throw new SmtpException('No valid recipient email address provided.');
        }
        $this->clientDomain = self::clientDomain();
        $sender = $this->senderAddress();
        try {
            $this->connect();
            $this->readExpectedResponse([220]);
            $this->hello();
            if (!$this->tls) {
                $this->startTls();
                $this->hello();
            }
            if ($this->config['username'] !== '' && $this->config['password'] !== '') {
                $this->authenticate($this->config['username'], $this->config['password']);
            }
            $this->mail($sender);
            foreach ($recipients as $rcpt) {
                $this->recipient($rcpt);
            }
            $message = $this->compose($recipients, $subject, $bodyHtml, $bodyText, $extraHeaders, $attachments);
            $this->data($message);
        } catch (Throwable $e) {
            $this->close();
            throw $e;
        }
        // The server has taken the message: a lost or odd QUIT reply must not
        // report a failure, or a retry would deliver the message twice.
        try {
            $this->quit();
        } catch (SmtpException) {
        }
        $this->close();
        return $message;
    }

    // ---- protocol verbs ----------------------------------------------------

    /**
     * Opens the connection: implicit TLS only for `ssl` on port 465 (RFC 8314 3.3),
     * plain TCP otherwise, which send() always upgrades with STARTTLS.
     */
    public function connect(): void
    {
        $this->close();
        $host = $this->config['host'];
        $port = $this->config['port'];
        $implicit = $this->config['ssl'] && $port === 465;
        // The mail-host guard stands before every connection, the worker's too;
        // the connection goes to the address it approved, while the host name
        // stays the certificate's name and the SNI.
        $approved = pelago_mail_host_address($host);
        if ($approved === null) {
            throw new SmtpException(self::HOST_REFUSED);
        }
        $address = $this->dial !== null
            ? ($this->dial)($host, $port, $approved)
            : (filter_var($approved, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false ? "[$approved]" : $approved) . ':' . $port;
        $context = stream_context_create(['ssl' => $this->tlsOptions()]);
        $errno = 0;
        $errstr = '';
        [$socket, $warning] = self::quietly(function () use ($implicit, $address, $context, &$errno, &$errstr) {
            return stream_socket_client(
                ($implicit ? 'tls://' : 'tcp://') . $address,
                $errno,
                $errstr,
                $this->timeout,
                STREAM_CLIENT_CONNECT,
                $context
            );
        });
        if (!is_resource($socket)) {
            $error = $errstr !== '' ? $errstr : $warning;
            // errno 0 on the TLS road: the TCP connection stood, the handshake failed.
            if ($implicit && $errno === 0) {
                throw new SmtpException("The TLS handshake with the SMTP server ({$host}:{$port}) failed: " . self::tlsReason($warning));
            }
            throw new SmtpException("Could not connect to SMTP server ({$host}:{$port}): {$error} ({$errno})");
        }
        $this->setReadTimeout($socket);
        $this->socket = $socket;
        $this->tls = $implicit;
        $this->awaiting = 'its greeting';
    }

    /** RFC 5321 4.1.1.1: EHLO with the client's domain or address literal. */
    public function hello(): string
    {
        return $this->sendCommand('EHLO ' . $this->clientDomain, [250]);
    }

    /**
     * RFC 3207: STARTTLS, then the TLS handshake on the same connection. Sent
     * whether or not EHLO announced it: mail never leaves without TLS.
     */
    public function startTls(): void
    {
        $this->sendCommand('STARTTLS', [220]);
        [$ok] = self::quietly(fn () => stream_socket_enable_crypto(
            $this->socket,
            true,
            STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT
        ));
        if ($ok !== true) {
            throw new SmtpException("STARTTLS negotiation failed with {$this->config['host']}");
        }
        $this->tls = true;
    }

    /** RFC 4954 with the LOGIN mechanism: user name and password, each in Base64. */
    public function authenticate(#[\SensitiveParameter] string $username, #[\SensitiveParameter] string $password): void
    {
        $this->sendCommand('AUTH LOGIN', [334]);
        $this->sendCommand(base64_encode($username), [334], self::HIDDEN);
        $this->sendCommand(base64_encode($password), [235], self::HIDDEN);
    }

    /** RFC 5321 4.1.1.2: MAIL FROM without parameters. */
    public function mail(string $from): string
    {
        return $this->sendCommand('MAIL FROM:<' . $from . '>', [250]);
    }

    /** RFC 5321 4.1.1.3: RCPT TO; 251 (user not local, will forward) counts as accepted. */
    public function recipient(string $address): string
    {
        return $this->sendCommand('RCPT TO:<' . $address . '>', [250, 251]);
    }

    /**
     * RFC 5321 4.1.1.4: DATA, the message, the end-of-data line. No dot-stuffing
     * is needed: every composed line starts with a header name, a blank, "--",
     * a Base64 character or is empty, never with a full stop.
     */
    public function data(string $message): string
    {
        $this->sendCommand('DATA', [354]);
        $this->write($message);
        $this->write(".\r\n");
        $this->record('C: <message of ' . strlen($message) . ' bytes>');
        $this->awaiting = 'the message';
        return $this->readExpectedResponse([250]);
    }

    /** RFC 5321 4.1.1.10: QUIT, answered with 221. */
    public function quit(): string
    {
        return $this->sendCommand('QUIT', [221]);
    }

    /** Closes the connection without QUIT. */
    public function close(): void
    {
        if (is_resource($this->socket)) {
            fclose($this->socket);
        }
        $this->socket = null;
        $this->tls = false;
    }

    // ---- send and expect -------------------------------------------------

    /**
     * Writes one command line and reads its reply. A command holding CR or LF
     * is refused here, so nothing can smuggle a second command.
     *
     * @param list<int> $expect accepted reply codes
     * @param string|null $logAs what the transcript shows instead of the command
     */
    public function sendCommand(#[\SensitiveParameter] string $command, array $expect, ?string $logAs = null): string
    {
        if (strpbrk($command, "\r\n") !== false) {
            throw new SmtpException('SMTP command refused: it contains a line break.');
        }
        $this->record('C: ' . ($logAs ?? $command));
        // The verb alone (MAIL FROM, RCPT TO), never a credential line.
        $this->awaiting = $logAs === null ? (string) preg_replace('/^((?:MAIL FROM|RCPT TO)|\S+).*$/s', '$1', $command) : 'AUTH LOGIN';
        $this->write($command . "\r\n");
        return $this->readExpectedResponse($expect);
    }

    /**
     * Reads one reply (RFC 5321 4.2.1): lines until one whose fourth character
     * is a space or that is the bare three-digit code, or until a read returns
     * nothing (end of stream or time-out). The code is the leading digits of
     * the first three characters, 0 when there are none. When nothing came at
     * all, the failure says why: the connection closed, or the time ran out.
     *
     * @param list<int> $expect accepted reply codes
     */
    public function readExpectedResponse(array $expect): string
    {
        $reply = '';
        $timedOut = false;
        while (is_resource($this->socket)) {
            $line = @fgets($this->socket, self::READ_BYTES);
            if ($line === false || $line === '') {
                $timedOut = (bool) (stream_get_meta_data($this->socket)['timed_out'] ?? false);
                break;
            }
            $reply .= $line;
            if ((strlen($line) > 3 && $line[3] === ' ') || strlen(trim($line)) === 3) {
                break;
            }
        }
        $this->record('S: ' . rtrim($reply));
        $code = preg_match('/^\d+/', substr($reply, 0, 3), $m) === 1 ? (int) $m[0] : 0;
        if ($reply === '') {
            throw new SmtpException($this->noReplyText($timedOut), 0);
        }
        if (!in_array($code, $expect, true)) {
            throw new SmtpException('SMTP Error [Code ' . $code . ']: ' . trim($reply), $code);
        }
        return $reply;
    }

    /** What happened when no reply came at all; a missing greeting hints at a TLS-first port. */
    private function noReplyText(bool $timedOut): string
    {
        $greeting = $this->awaiting === 'its greeting';
        $text = match (true) {
            $timedOut && $greeting => 'The SMTP server sent no greeting within ' . $this->timeout . ' seconds.',
            $timedOut => 'The SMTP server did not answer ' . $this->awaiting . ' within ' . $this->timeout . ' seconds.',
            $greeting => 'The SMTP server closed the connection before its greeting.',
            default => 'The SMTP server closed the connection without answering ' . $this->awaiting . '.',
        };
        return $greeting && !$this->tls
            ? $text . ' A server that expects TLS from the first byte needs SSL on port 465.'
            : $text;
    }

    /** The reason OpenSSL gave for a failed handshake, or a plain word when it gave none. */
    private static function tlsReason(string $warning): string
    {
        if (preg_match('/error:[0-9A-F]+:[^:]*:[^:]*:([^.]+)/', $warning, $m) === 1) {
            return trim($m[1]);
        }
        return $warning !== '' ? $warning : 'no reason given';
    }

    // ---- recipients ------------------------------------------------------

    /**
     * The addresses of a comma-separated recipient text, in order, repeats
     * kept; a piece with an address in angle brackets gives that address,
     * and pieces that are no valid address are dropped.
     *
     * @return list<string>
     */
    public static function parseRecipients(string $to): array
    {
        $out = [];
        foreach (explode(',', $to) as $piece) {
            $piece = str_replace(["\r", "\n"], '', trim($piece));
            if (preg_match('/<([^>]*)>/', $piece, $m) === 1) {
                $piece = trim($m[1]);
            }
            if ($piece !== '' && self::isValidAddress($piece)) {
                $out[] = $piece;
            }
        }
        return $out;
    }

    /** A bare RFC 5321 address (local part, at sign, domain): no display name, comment or blank. */
    public static function isValidAddress(string $address): bool
    {
        return preg_match('/[\x00-\x20\x7f]/', $address) !== 1
            && filter_var($address, FILTER_VALIDATE_EMAIL) !== false;
    }

    // ---- composition -----------------------------------------------------

    /**
     * The message text: headers in a fixed order, a multipart/alternative of
     * the plain text and the HTML, inside a multipart/mixed when there are
     * attachments. Every header line stays within 998 octets.
     *
     * @param list<string> $recipients
     * @param array<string,string> $extraHeaders
     * @param list<array{name?:string,type?:string,content?:string}> $attachments
     */
    public function compose(
        array $recipients,
        string $subject,
        string $bodyHtml,
        string $bodyText = '',
        array $extraHeaders = [],
        array $attachments = []
    ): string {
        $mixed = '=_pelago_mixed_' . md5(uniqid('', true));
        $alt = '=_pelago_alt_' . md5(uniqid('', true));
        $hasAttachments = $attachments !== [];

        $h = [];
        $h[] = 'Date: ' . date('D, d M Y H:i:s O');
        $h[] = self::fold('From: ' . self::encodedWords($this->senderName()) . ' <' . $this->senderAddress() . '>');
        $h[] = self::fold('To: ' . implode(', ', $recipients));
        $h[] = $subject === '' ? 'Subject: ' : 'Subject: ' . self::encodedWords($subject);
        $h[] = 'Message-ID: <' . time() . '.' . uniqid() . '@' . $this->clientDomain . '>';
        $h[] = 'MIME-Version: 1.0';
        $h[] = 'X-Mailer: ' . self::MAILER;
        foreach ($extraHeaders as $name => $value) {
            $name = (string) $name;
            if (preg_match('/^[A-Za-z0-9-]+$/', $name) === 1) {
                $h[] = self::fold($name . ': ' . preg_replace('/[\r\n]+/', ' ', (string) $value));
            }
        }
        $h[] = $hasAttachments
            ? 'Content-Type: multipart/mixed; boundary="' . $mixed . '"'
            : 'Content-Type: multipart/alternative; boundary="' . $alt . '"';

        // Appended in place: a large attachment is never held twice as text.
        $out = implode("\r\n", $h) . "\r\n\r\n";
        if ($hasAttachments) {
            $out .= "--{$mixed}\r\nContent-Type: multipart/alternative; boundary=\"{$alt}\"\r\n\r\n";
        }
        $text = $bodyText !== '' ? $bodyText : self::textFromHtml($bodyHtml);
        foreach (['text/plain' => $text, 'text/html' => $bodyHtml] as $type => $body) {
            $out .= "--{$alt}\r\nContent-Type: {$type}; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
            self::base64Lines($body, $out);
            $out .= "\r\n";
        }
        $out .= "--{$alt}--\r\n";

        foreach ($attachments as $att) {
            [$typeLine, $dispositionLine] = self::attachmentHeaders(
                (string) ($att['name'] ?? 'attachment'),
                (string) ($att['type'] ?? 'application/octet-stream')
            );
            $out .= "\r\n--{$mixed}\r\n{$typeLine}\r\n{$dispositionLine}\r\nContent-Transfer-Encoding: base64\r\n\r\n";
            self::base64Lines((string) ($att['content'] ?? ''), $out);
            $out .= "\r\n";
        }
        if ($hasAttachments) {
            $out .= "--{$mixed}--\r\n";
        }
        return $out;
    }

    /**
     * The plain-text fallback of an HTML body: line-break tags become line
     * feeds, every other tag and comment goes, the text between stays.
     */
    public static function textFromHtml(string $html): string
    {
        return strip_tags((string) preg_replace('/<br\s*\/?>/i', "\n", $html));
    }

    /**
     * The Content-Type and Content-Disposition lines of one attachment. The
     * name loses every control character; an ASCII name goes in the quoted
     * name parameter with quotes and backslashes escaped (RFC 2045 5.1
     * quoted-string), any other in the RFC 2231 form, and a name too long
     * for one line in RFC 2231 continuations.
     *
     * @return array{0:string,1:string}
     */
    public static function attachmentHeaders(string $name, string $type): array
    {
        $name = (string) preg_replace('/[\x00-\x1f\x7f]/', '', $name);
        if ($name === '') {
            $name = 'attachment';
        }
        $type = str_replace(["\r", "\n"], '', $type);
        if (preg_match('/^[A-Za-z0-9_.+-]+\/[A-Za-z0-9_.+-]+$/', $type) !== 1) {
            $type = 'application/octet-stream';
        }
        $encoded = self::percentEncode($name);
        // 8-bit bytes are not allowed in a header without SMTPUTF8 (RFC 6532),
        // so a non-ASCII name takes the RFC 2231 form in both parameters.
        $typeLine = 'Content-Type: ' . $type . '; ' . (preg_match('/[\x80-\xff]/', $name) === 1
            ? "name*=UTF-8''" . $encoded
            : 'name="' . addcslashes($name, '"\\') . '"');
        $dispositionLine = "Content-Disposition: attachment; filename*=UTF-8''" . $encoded;
        if (strlen($typeLine) > self::MAX_LINE) {
            $typeLine = 'Content-Type: ' . $type . ';' . self::continuations('name', $encoded);
        }
        if (strlen($dispositionLine) > self::MAX_LINE) {
            $dispositionLine = 'Content-Disposition: attachment;' . self::continuations('filename', $encoded);
        }
        return [$typeLine, $dispositionLine];
    }

    /** RFC 2231 / RFC 3986: every byte but letters, digits and "-_.~" as %XX. */
    private static function percentEncode(string $s): string
    {
        return (string) preg_replace_callback(
            '/[^A-Za-z0-9\-_.~]/',
            static fn (array $m): string => sprintf('%%%02X', ord($m[0])),
            $s
        );
    }

    /** RFC 2231 3: a percent-encoded value cut into numbered parts, one folded line each. */
    private static function continuations(string $param, string $encoded): string
    {
        $out = '';
        $n = 0;
        $first = "UTF-8''";
        while ($encoded !== '') {
            $take = min(60, strlen($encoded));
            // never cut a %XX triplet
            $pct = strrpos(substr($encoded, 0, $take), '%');
            if ($pct !== false && $pct > $take - 3 && $take < strlen($encoded)) {
                $take = $pct;
            }
            $out .= "\r\n {$param}*{$n}*={$first}" . substr($encoded, 0, $take) . ';';
            $encoded = (string) substr($encoded, $take);
            $first = '';
            $n++;
        }
        return rtrim($out, ';');
    }

    /**
     * RFC 2047 Base64 encoded words of UTF-8 text, cut on character
     * boundaries so each word decodes alone, joined by folding whitespace.
     */
    public static function encodedWords(string $text): string
    {
        if ($text === '') {
            return '=?UTF-8?B??=';
        }
        $words = [];
        $len = strlen($text);
        for ($i = 0; $i < $len;) {
            $take = min(self::WORD_BYTES, $len - $i);
            // step back over UTF-8 continuation bytes so no character is split
            $back = 0;
            while ($i + $take < $len && $back < 3 && (ord($text[$i + $take]) & 0xC0) === 0x80) {
                $take--;
                $back++;
            }
            if ($take <= 0) {
                $take = min(self::WORD_BYTES, $len - $i);
            }
            $words[] = '=?UTF-8?B?' . base64_encode(substr($text, $i, $take)) . '?=';
            $i += $take;
        }
        return implode("\r\n ", $words);
    }

    /**
     * Folds an unstructured or address-list line at its blanks so lines stay
     * near 78 octets (RFC 5322 2.2.3); already folded lines are kept.
     */
    private static function fold(string $line): string
    {
        $out = [];
        foreach (explode("\r\n", $line) as $physical) {
            while (strlen($physical) > self::FOLD_AT) {
                $cut = strrpos(substr($physical, 0, self::FOLD_AT), ' ');
                if ($cut === false || $cut === 0 || trim(substr($physical, 0, $cut)) === '') {
                    $cut = strpos($physical, ' ', self::FOLD_AT);
                    if ($cut === false) {
                        break;
                    }
                }
                $out[] = substr($physical, 0, $cut);
                $physical = substr($physical, $cut);
            }
            $out[] = $physical;
        }
        return implode("\r\n", $out);
    }

    /**
     * Appends the Base64 of $data to $out in CRLF-ended lines of 76
     * characters, a slice at a time so no whole encoded copy is made.
     */
    private static function base64Lines(string $data, string &$out): void
    {
        $slice = 57 * 1024;
        $len = strlen($data);
        for ($i = 0; $i < $len; $i += $slice) {
            $out .= chunk_split(base64_encode(substr($data, $i, $slice)), self::B64_LINE, "\r\n");
        }
    }

    private function senderAddress(): string
    {
        $from = $this->config['from_email'] !== '' ? $this->config['from_email'] : $this->config['username'];
        return str_replace(["\r", "\n"], '', $from);
    }

    private function senderName(): string
    {
        $name = $this->config['from_name'] !== '' ? $this->config['from_name'] : 'Pelago User';
        return (string) preg_replace('/[\r\n]+/', ' ', $name);
    }

    /**
     * The EHLO name: the HTTP request's server name reduced to letters,
     * digits, dots and hyphens; "localhost" outside a request or when
     * nothing usable is left; an IP address goes as an address literal
     * (RFC 5321 4.1.3).
     */
    public static function clientDomain(): string
    {
        $name = trim((string) ($_SERVER['SERVER_NAME'] ?? ''), '[]');
        if (filter_var($name, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false) {
            return '[IPv6:' . $name . ']';
        }
        $name = (string) preg_replace('/[^A-Za-z0-9.\-]/', '', $name);
        if ($name === '' || $name === '.') {
            return 'localhost';
        }
        if (filter_var($name, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) !== false) {
            return '[' . $name . ']';
        }
        return $name;
    }

    // ---- socket helpers --------------------------------------------------

    /** @return array<string,mixed> stream ssl options for both TLS roads */
    private function tlsOptions(): array
    {
        $verify = $this->config['validate_cert'];
        $host = $this->config['host'];
        return [
            'verify_peer' => $verify,
            'verify_peer_name' => $verify,
            'allow_self_signed' => !$verify,
            'peer_name' => $host,
            'SNI_enabled' => filter_var($host, FILTER_VALIDATE_IP) === false,
            'crypto_method' => STREAM_CRYPTO_METHOD_TLSv1_2_CLIENT | STREAM_CRYPTO_METHOD_TLSv1_3_CLIENT,
        ];
    }

    /** @param resource $socket */
    private function setReadTimeout($socket): void
    {
        $seconds = (int) floor($this->timeout);
        stream_set_timeout($socket, $seconds, (int) round(($this->timeout - $seconds) * 1_000_000));
    }

    /**
     * Writes all of $data in slices; a failed write is not raised here: the
     * reply read next reports it (the server's last words, or code 0).
     */
    private function write(string $data): void
    {
        if (!is_resource($this->socket)) {
            return;
        }
        $len = strlen($data);
        for ($off = 0; $off < $len; $off += $n) {
            $n = @fwrite($this->socket, $off === 0 && $len <= self::WRITE_SLICE ? $data : substr($data, $off, self::WRITE_SLICE));
            if ($n === false || $n === 0) {
                return;
            }
        }
    }

    private function record(string $line): void
    {
        if ($this->transcript !== null) {
            ($this->transcript)($line);
        }
    }

    /**
     * Runs a socket call with its warnings caught instead of printed or
     * reported; returns the result and the first warning's text.
     *
     * @return array{0:mixed,1:string}
     */
    private static function quietly(callable $call): array
    {
        $warning = '';
        set_error_handler(static function (int $level, string $message) use (&$warning): bool {
            if ($warning === '') {
                $warning = (string) preg_replace('/^[a-z_]+\(\): /', '', str_replace(["\r", "\n"], ' ', $message));
            }
            return true;
        });
        try {
            return [$call(), $warning];
        } finally {
            restore_error_handler();
        }
    }
}
