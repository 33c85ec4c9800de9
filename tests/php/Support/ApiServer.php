<?php
// The real built api.phar under `php -S` on a free loopback port, with a
// throw-away data folder, and a small HTTP client with its own cookie jar.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class ApiServer
{
    public readonly int $port;
    public readonly string $dataDir;
    public readonly string $logFile;
    /** @var resource */
    private $proc;
    private ?\CurlHandle $curl = null;

    /**
     * @param array<string,string> $env extra environment for the server
     * @param array<string,string> $ini extra ini settings (max_execution_time ...), the defaults above included
     * @param string $phar the archive served (benchmarks compare another build)
     */
    public function __construct(array $env = [], ?string $dataDir = null, string $docRoot = PELAGO_REPO . '/dist', array $ini = [],
        string $phar = PELAGO_PHAR)
    {
        $this->dataDir = $dataDir ?? TempDir::make('api-data');
        $this->logFile = $this->dataDir . '.server.log';
        $this->port = Net::freePort();
        // The run layout's OPcache settings and memory limit (tools/php.ini): archive entries are cached.
        // The server leads its own process group, so stop() ends its workers too
        // (they outlive a killed parent).
        $cmd = ['setsid', PHP_BINARY, '-d', 'display_errors=0', '-d', 'log_errors=1', '-d', 'zend.exception_ignore_args=1',
            '-d', 'opcache.enable=1', '-d', 'opcache.validate_timestamps=0', '-d', 'opcache.file_update_protection=0',
            '-d', 'memory_limit=512M',
            '-S', '127.0.0.1:' . $this->port, '-t', $docRoot, $phar];
        // After the defaults, so that a test can tighten one of them (memory_limit).
        foreach ($ini as $name => $value) {
            array_splice($cmd, array_search('-S', $cmd, true), 0, ['-d', $name . '=' . $value]);
        }
        // curl takes its CA bundle from its own setting, not SSL_CERT_FILE: trust the test CA there too.
        $caFile = getenv('SSL_CERT_FILE');
        if (is_string($caFile) && $caFile !== '') {
            array_splice($cmd, 2, 0, ['-d', 'curl.cainfo=' . $caFile]);
        }
        // Four workers, as the application runs it: one slow request must not hold up the rest.
        $fullEnv = array_merge(getenv(), ['PELAGO_DATA_DIR' => $this->dataDir, 'PHP_CLI_SERVER_WORKERS' => '4'], $env);
        foreach ($fullEnv as $k => $v) {
            if ($v === null) {
                unset($fullEnv[$k]);
            }
        }
        $this->proc = proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', $this->logFile, 'a'], 2 => ['file', $this->logFile, 'a']], $pipes, PELAGO_REPO, $fullEnv);
        if (!is_resource($this->proc)) {
            throw new \RuntimeException('cannot start php -S');
        }
        Net::waitForPort('127.0.0.1', $this->port, 10.0);
    }

    public function url(string $path = ''): string
    {
        return 'http://127.0.0.1:' . $this->port . $path;
    }

    /**
     * @param array<string,string> $headers
     * @return array{status:int, headers:array<string,string>, body:string, json:mixed}
     */
    public function request(string $method, string $path, array $headers = [], ?string $body = null): array
    {
        $c = $this->handle();
        $respHeaders = [];
        curl_setopt_array($c, [
            CURLOPT_URL => $this->url($path),
            CURLOPT_CUSTOMREQUEST => $method,
            CURLOPT_RETURNTRANSFER => true,
            CURLOPT_HTTPHEADER => array_map(fn ($k, $v) => "$k: $v", array_keys($headers), $headers),
            CURLOPT_POSTFIELDS => $body,
            CURLOPT_HTTPGET => $method === 'GET' && $body === null,
            CURLOPT_TIMEOUT => 120,
            CURLOPT_HEADERFUNCTION => function ($ch, string $line) use (&$respHeaders) {
                $parts = explode(':', $line, 2);
                if (count($parts) === 2) {
                    $respHeaders[strtolower(trim($parts[0]))] = trim($parts[1]);
                }
                return strlen($line);
            },
        ]);
        if ($body === null && $method !== 'GET') {
            curl_setopt($c, CURLOPT_POSTFIELDS, '');
        }
        $out = curl_exec($c);
        if ($out === false) {
            throw new \RuntimeException('request failed: ' . curl_error($c));
        }
        return [
            'status' => (int) curl_getinfo($c, CURLINFO_RESPONSE_CODE),
            'headers' => $respHeaders,
            'body' => $out,
            'json' => json_decode($out, true),
        ];
    }

    /**
     * GET whose body goes to $take piece by piece as it arrives, never held
     * whole (a download of hundreds of megabytes); with the same cookies.
     *
     * @param callable(string): void $take
     * @return array{status:int, headers:array<string,string>, error:string} error: curl's, '' for a whole reply
     */
    public function download(string $path, callable $take): array
    {
        $c = $this->handle();
        $headers = [];
        curl_setopt_array($c, [
            CURLOPT_URL => $this->url($path),
            CURLOPT_CUSTOMREQUEST => 'GET',
            CURLOPT_HTTPGET => true,
            CURLOPT_HTTPHEADER => [],
            CURLOPT_TIMEOUT => 600,
            CURLOPT_HEADERFUNCTION => function ($ch, string $line) use (&$headers) {
                $parts = explode(':', $line, 2);
                if (count($parts) === 2) {
                    $headers[strtolower(trim($parts[0]))] = trim($parts[1]);
                }
                return strlen($line);
            },
            CURLOPT_WRITEFUNCTION => function ($ch, string $piece) use ($take) {
                $take($piece);
                return strlen($piece);
            },
        ]);
        try {
            $ok = curl_exec($c);
            return ['status' => (int) curl_getinfo($c, CURLINFO_RESPONSE_CODE), 'headers' => $headers,
                'error' => $ok === false ? curl_error($c) : ''];
        } finally {
            curl_setopt($c, CURLOPT_WRITEFUNCTION, null);
        }
    }

    /** The client, whose cookie jar every request shares. */
    private function handle(): \CurlHandle
    {
        if ($this->curl === null) {
            $this->curl = curl_init();
            curl_setopt($this->curl, CURLOPT_COOKIEFILE, '');
        }
        return $this->curl;
    }

    /** GET with query parameters. */
    public function get(string $endpoint, array $query = [], array $headers = []): array
    {
        return $this->request('GET', '/api/' . $endpoint . ($query ? '?' . http_build_query($query) : ''), $headers);
    }

    /** POST a JSON body. */
    public function postJson(string $endpoint, array $query, mixed $body, array $headers = []): array
    {
        return $this->request('POST', '/api/' . $endpoint . ($query ? '?' . http_build_query($query) : ''),
            $headers + ['Content-Type' => 'application/json'], json_encode($body));
    }

    public function cookies(): array
    {
        return $this->curl ? curl_getinfo($this->curl, CURLINFO_COOKIELIST) : [];
    }

    /** Forget every cookie (a new browser). */
    public function resetCookies(): void
    {
        $this->curl = null;
    }

    /**
     * A new browser session of the app's own page: the session cookies go, the
     * long-lived remember cookie stays.
     */
    public function endBrowserSession(): void
    {
        $keep = array_values(array_filter($this->cookies(), fn ($line) => (explode("\t", $line)[5] ?? '') === 'pelago_remember'));
        $this->curl = curl_init();
        curl_setopt($this->curl, CURLOPT_COOKIEFILE, '');
        foreach ($keep as $line) {
            curl_setopt($this->curl, CURLOPT_COOKIELIST, $line);
        }
    }

    /** The server's process group: it, its workers and whatever they start without leaving it. */
    public function processGroup(): int
    {
        return (int) proc_get_status($this->proc)['pid'];
    }

    public function log(): string
    {
        return (string) @file_get_contents($this->logFile);
    }

    public function stop(): void
    {
        if (is_resource($this->proc)) {
            $pid = proc_get_status($this->proc)['pid'];
            if (!posix_kill(-$pid, 15)) {
                proc_terminate($this->proc, 15);
            }
            proc_close($this->proc);
        }
    }

    public function __destruct()
    {
        $this->stop();
    }
}
