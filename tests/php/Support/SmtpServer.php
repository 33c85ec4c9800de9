<?php
// Our small real SMTP server (tests/servers/smtp_server.py, aiosmtpd) on two
// free loopback ports: STARTTLS and implicit TLS, AUTH LOGIN/PLAIN, every
// accepted message kept as a file.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class SmtpServer
{
    public readonly string $dir;
    private ServerProcess $proc;

    /**
     * Options: user (default "user"), password ("secret"), auth (true: AUTH required
     * before MAIL), allow_plain (false: MAIL needs STARTTLS first), untrusted (false:
     * present the certificate nobody trusts), reject_rcpt (list of addresses refused with 550).
     */
    public function __construct(array $opts = [])
    {
        $this->dir = TempDir::make('smtp');
        $args = ['--dir', $this->dir,
            '--user', (string) ($opts['user'] ?? 'user'), '--password', (string) ($opts['password'] ?? 'secret')];
        if (!($opts['auth'] ?? true)) {
            $args[] = '--no-auth';
        }
        if ($opts['allow_plain'] ?? false) {
            $args[] = '--allow-plain';
        }
        if ($opts['untrusted'] ?? false) {
            $args[] = '--untrusted';
        }
        foreach ($opts['reject_rcpt'] ?? [] as $addr) {
            array_push($args, '--reject-rcpt', (string) $addr);
        }
        $this->proc = new ServerProcess('smtp_server.py', $args);
    }

    public static function start(array $opts = []): self
    {
        return new self($opts);
    }

    public function host(): string
    {
        return 'localhost';
    }

    public function starttlsPort(): int
    {
        return (int) $this->proc->ready['starttls_port'];
    }

    public function tlsPort(): int
    {
        return (int) $this->proc->ready['tls_port'];
    }

    /**
     * Accepted messages in order.
     * @return list<array{from:string, to:list<string>, data:string, auth_user:?string, port:string, tls:bool, helo:?string}>
     */
    public function messages(): array
    {
        $out = [];
        foreach (glob($this->dir . '/*.json') as $file) {
            $r = json_decode((string) file_get_contents($file), true, 512, JSON_THROW_ON_ERROR);
            $out[] = ['from' => $r['mail_from'], 'to' => $r['rcpt_tos'], 'data' => base64_decode($r['data_b64']),
                'auth_user' => $r['auth_user'], 'port' => $r['port'], 'tls' => $r['tls'], 'helo' => $r['helo']];
        }
        return $out;
    }

    /**
     * Wait until at least $n messages arrived (for senders that run in another process).
     * @return list<array> the messages
     */
    public function waitForMessages(int $n, float $timeout = 10.0): array
    {
        $deadline = microtime(true) + $timeout;
        while (count($messages = $this->messages()) < $n) {
            if (microtime(true) > $deadline) {
                throw new \RuntimeException("expected $n messages, got " . count($messages));
            }
            usleep(20000);
        }
        return $messages;
    }

    /** Forget the messages received so far. */
    public function clear(): void
    {
        $this->proc->call('clear');
    }

    public function stop(): void
    {
        $this->proc->stop();
    }
}
