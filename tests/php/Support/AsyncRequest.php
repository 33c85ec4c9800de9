<?php
// One HTTP request to an ApiServer that runs in the background while the test
// goes on: it carries the server client's cookies (so it belongs to the same
// session) unless it names its own, and is driven forward by done() and wait().
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class AsyncRequest
{
    private \CurlMultiHandle $multi;
    private \CurlHandle $curl;
    private ?array $result = null;
    /** @var array<string,string> cookies the reply set, by name ('' for one it dropped) */
    private array $setCookies = [];

    /** @param array<string,string> $headers a Cookie header here is sent instead of the client's cookies */
    public function __construct(ApiServer $server, string $method, string $path, ?string $body = null, array $headers = [])
    {
        $cookies = [];
        foreach ($server->cookies() as $line) {
            $f = explode("\t", $line);
            if (isset($f[5], $f[6])) {
                $cookies[] = $f[5] . '=' . $f[6];
            }
        }
        if ($cookies !== [] && !isset($headers['Cookie'])) {
            $headers['Cookie'] = implode('; ', $cookies);
        }
        $set = &$this->setCookies;
        $this->curl = curl_init($server->url($path));
        curl_setopt_array($this->curl, [
            CURLOPT_CUSTOMREQUEST => $method,
            CURLOPT_RETURNTRANSFER => true,
            CURLOPT_HTTPHEADER => array_map(fn ($k, $v) => "$k: $v", array_keys($headers), $headers),
            CURLOPT_TIMEOUT => 120,
            // Bound to the property, not to $this: a handle that held its own
            // object would keep its connection open until a cycle collection.
            CURLOPT_HEADERFUNCTION => static function ($ch, string $line) use (&$set): int {
                if (preg_match('/^set-cookie:\s*([^=;\s]+)=([^;]*)(.*)$/is', trim($line), $m)) {
                    $dropped = $m[2] === 'deleted' || stripos($m[3], 'max-age=0') !== false;
                    $set[$m[1]] = $dropped ? '' : $m[2];
                }
                return strlen($line);
            },
        ]);
        if ($body !== null) {
            curl_setopt($this->curl, CURLOPT_POSTFIELDS, $body);
        }
        $this->multi = curl_multi_init();
        curl_multi_add_handle($this->multi, $this->curl);
        $this->pump(0.0);
    }

    /** A POST of form fields to the mail endpoint. */
    public static function mailForm(ApiServer $server, string $action, array $fields): self
    {
        return new self($server, 'POST', '/api/mail.php?action=' . rawurlencode($action), http_build_query($fields),
            ['Content-Type' => 'application/x-www-form-urlencoded']);
    }

    /** True once the reply has come (or the transfer failed). */
    public function done(): bool
    {
        $this->pump(0.0);
        return $this->result !== null;
    }

    /** @return array{status:int, body:string, json:mixed, error:string, cookies:array<string,string>} the reply, after at most $timeout seconds */
    public function wait(float $timeout = 60.0): array
    {
        $deadline = microtime(true) + $timeout;
        while ($this->result === null && microtime(true) < $deadline) {
            $this->pump(min(0.05, max(0.0, $deadline - microtime(true))));
        }
        if ($this->result === null) {
            throw new \RuntimeException('no reply within ' . $timeout . ' s');
        }
        return $this->result;
    }

    /**
     * Drives the pending requests (and $alsoDriven) forward together until
     * at least one pending request has its reply; takes those out of
     * $pending and answers their replies under their keys.
     *
     * @param array<array-key, self> $pending
     * @param list<self> $alsoDriven
     * @return array<array-key, array{status:int, body:string, json:mixed, error:string, cookies:array<string,string>}>
     */
    public static function waitAny(array &$pending, array $alsoDriven = [], float $timeout = 60.0): array
    {
        $deadline = microtime(true) + $timeout;
        while (true) {
            foreach ($alsoDriven as $r) {
                $r->done();
            }
            $done = array_filter($pending, static fn (self $r): bool => $r->done());
            if ($done !== [] || $pending === []) {
                break;
            }
            if (microtime(true) >= $deadline) {
                throw new \RuntimeException('no reply within ' . $timeout . ' s');
            }
            reset($pending)->pump(0.002);
        }
        $pending = array_diff_key($pending, $done);
        return array_map(static fn (self $r): array => $r->wait(0.0), $done);
    }

    /**
     * Every reply, the requests driven forward together.
     *
     * @param array<array-key, self> $requests
     * @return array<array-key, array{status:int, body:string, json:mixed, error:string, cookies:array<string,string>}>
     */
    public static function waitAll(array $requests, float $timeout = 60.0): array
    {
        $replies = [];
        while ($requests !== []) {
            $replies += self::waitAny($requests, [], $timeout);
        }
        return $replies;
    }

    private function pump(float $select): void
    {
        if ($this->result !== null) {
            return;
        }
        curl_multi_exec($this->multi, $running);
        if ($running && $select > 0) {
            curl_multi_select($this->multi, $select);
            curl_multi_exec($this->multi, $running);
        }
        if (!$running) {
            $body = (string) curl_multi_getcontent($this->curl);
            $this->result = [
                'status' => (int) curl_getinfo($this->curl, CURLINFO_RESPONSE_CODE),
                'body' => $body,
                'json' => json_decode($body, true),
                'error' => curl_error($this->curl),
                'cookies' => $this->setCookies,
            ];
            curl_multi_remove_handle($this->multi, $this->curl);
        }
    }
}
