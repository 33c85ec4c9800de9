<?php
// A bare IMAP client over a TLS stream socket, for benchmarks only: it sends
// commands and reads their answers (literals included) without building any
// message model, so its timings are the protocol's floor on this machine.
declare(strict_types=1);

final class RawImapClient
{
    /** @var resource */
    private $sock;
    private int $tag = 0;

    public function __construct(string $host, int $port, string $user, string $password)
    {
        $ssl = ['peer_name' => $host, 'verify_peer' => true, 'verify_peer_name' => true];
        $ca = getenv('SSL_CERT_FILE');
        if (is_string($ca) && $ca !== '') {
            // The CA the caller named wins over any openssl.cafile of the php.ini in use.
            $ssl['cafile'] = $ca;
        }
        $ctx = stream_context_create(['ssl' => $ssl]);
        $sock = stream_socket_client("tls://{$host}:{$port}", $errno, $errstr, 10, STREAM_CLIENT_CONNECT, $ctx);
        if ($sock === false) {
            throw new RuntimeException("raw IMAP: cannot connect: {$errstr}");
        }
        stream_set_timeout($sock, 30);
        $this->sock = $sock;
        fgets($this->sock); // greeting
        $this->command('LOGIN ' . self::quote($user) . ' ' . self::quote($password));
    }

    /** @return list<string> the untagged lines, literals inlined */
    public function command(string $command): array
    {
        $tag = 'r' . ++$this->tag;
        fwrite($this->sock, "{$tag} {$command}\r\n");
        $lines = [];
        while (true) {
            $line = fgets($this->sock);
            if ($line === false) {
                throw new RuntimeException("raw IMAP: connection closed during {$command}");
            }
            while (preg_match('/\{(\d+)\}\r\n$/', $line, $m)) {
                $line .= $this->readExactly((int) $m[1]) . fgets($this->sock);
            }
            if (str_starts_with($line, $tag . ' ')) {
                if (!str_starts_with($line, $tag . ' OK')) {
                    throw new RuntimeException('raw IMAP: ' . trim($line));
                }
                return $lines;
            }
            $lines[] = $line;
        }
    }

    /** @return list<int> */
    public function uidSearch(string $criteria): array
    {
        $uids = [];
        foreach ($this->command('UID SEARCH ' . $criteria) as $line) {
            if (str_starts_with($line, '* SEARCH')) {
                foreach (preg_split('/\s+/', trim(substr($line, 8)), -1, PREG_SPLIT_NO_EMPTY) as $u) {
                    $uids[] = (int) $u;
                }
            }
        }
        return $uids;
    }

    public function close(): void
    {
        try {
            $this->command('LOGOUT');
        } catch (RuntimeException) {
        }
        fclose($this->sock);
    }

    private function readExactly(int $n): string
    {
        $out = '';
        while (strlen($out) < $n) {
            $chunk = fread($this->sock, $n - strlen($out));
            if ($chunk === false || $chunk === '') {
                throw new RuntimeException('raw IMAP: connection closed inside a literal');
            }
            $out .= $chunk;
        }
        return $out;
    }

    private static function quote(string $s): string
    {
        return '"' . str_replace(['\\', '"'], ['\\\\', '\\"'], $s) . '"';
    }
}
