<?php
// A loopback HTTPS stub (tests/servers/https_stub.py) standing in for the
// hosted services: test-CA certificate (or the untrusted one), every request
// recorded, scripted answers per method and path (default 200 "{}").
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class HttpsStub
{
    private ServerProcess $proc;

    public function __construct(bool $untrusted = false)
    {
        $this->proc = new ServerProcess('https_stub.py', $untrusted ? ['--untrusted'] : []);
    }

    public static function start(bool $untrusted = false): self
    {
        return new self($untrusted);
    }

    /** https://localhost:PORT (no trailing slash) */
    public function url(string $path = ''): string
    {
        return $this->proc->ready['url'] . $path;
    }

    public function port(): int
    {
        return (int) $this->proc->ready['port'];
    }

    /**
     * Answer $method $path (method "*" for any; a path with "?query" matches only that query,
     * one without matches every query) with this status, body and headers, after $delay seconds.
     * @param array<string,string> $headers Content-Type defaults to application/json
     */
    public function on(string $method, string $path, int $status = 200, string $body = '{}', array $headers = [], float $delay = 0.0): void
    {
        $this->proc->call('on', ['method' => $method, 'path' => $path, 'status' => $status,
            'body_b64' => base64_encode($body), 'headers' => (object) $headers, 'delay' => $delay]);
    }

    /**
     * Requests received so far, in order.
     * @return list<array{method:string, path:string, headers:array<string,string>, body:string}> header names in lower case
     */
    public function requests(): array
    {
        return array_map(fn (array $r) => ['method' => $r['method'], 'path' => $r['path'],
            'headers' => array_change_key_case($r['headers']), 'body' => base64_decode($r['body_b64'])], $this->proc->call('requests'));
    }

    /** Forget recorded requests (answers stay). */
    public function clear(): void
    {
        $this->proc->call('clear');
    }

    /** Forget recorded requests and answers. */
    public function reset(): void
    {
        $this->proc->call('reset');
    }

    public function stop(): void
    {
        $this->proc->stop();
    }
}
