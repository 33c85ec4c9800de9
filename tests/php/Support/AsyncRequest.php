<?php
// One HTTP request to an ApiServer that runs in the background while the test
// goes on: it carries the server client's cookies (so it belongs to the same
// session) and is driven forward by done() and wait().
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class AsyncRequest
{
    private \CurlMultiHandle $multi;
    private \CurlHandle $curl;
    private ?array $result = null;

    /** @param array<string,string> $headers */
    public function __construct(ApiServer $server, string $method, string $path, ?string $body = null, array $headers = [])
    {
        $cookies = [];
        foreach ($server->cookies() as $line) {
            $f = explode("\t", $line);
            if (isset($f[5], $f[6])) {
                $cookies[] = $f[5] . '=' . $f[6];
            }
        }
        if ($cookies !== []) {
            $headers['Cookie'] = implode('; ', $cookies);
        }
        $this->curl = curl_init($server->url($path));
        curl_setopt_array($this->curl, [
            CURLOPT_CUSTOMREQUEST => $method,
            CURLOPT_RETURNTRANSFER => true,
            CURLOPT_HTTPHEADER => array_map(fn ($k, $v) => "$k: $v", array_keys($headers), $headers),
            CURLOPT_TIMEOUT => 120,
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

    /** @return array{status:int, body:string, json:mixed, error:string} the reply, after at most $timeout seconds */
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
            ];
            curl_multi_remove_handle($this->multi, $this->curl);
        }
    }
}
