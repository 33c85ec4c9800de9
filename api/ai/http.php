<?php
// The one HTTPS client of the hosted-service calls (AI, sibling, spam model, image host): certificate and host name
// always checked, a time budget on every call, no retries, no redirects.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';

/**
 * The outcome of one call: status 0 with an error text (cURL's own, for the
 * log) and its cURL error number when the transfer failed.
 */
final class AiHttpResult
{
    public function __construct(
        public readonly int $status,
        public readonly string $body,
        public readonly string $error = '',
        public readonly int $errno = 0,
    ) {
    }

    /**
     * What went wrong with the transfer, in words for the user ('' when it
     * worked): a reply status means nothing when no reply came.
     */
    public function failure(): string
    {
        if ($this->error === '') {
            return '';
        }
        return match ($this->errno) {
            CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY => "the server's name could not be resolved",
            CURLE_COULDNT_CONNECT => 'no connection could be made',
            CURLE_OPERATION_TIMEOUTED => 'no answer came within the time limit',
            CURLE_SSL_PEER_CERTIFICATE, CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CERTPROBLEM,
            CURLE_SSL_PINNEDPUBKEYNOTMATCH => "the server's certificate was refused",
            CURLE_SSL_CONNECT_ERROR => 'the secure connection could not be set up',
            CURLE_GOT_NOTHING, CURLE_RECV_ERROR, CURLE_SEND_ERROR => 'the connection was closed before an answer came',
            default => 'the request failed',
        };
    }

    public function ok(): bool
    {
        return $this->error === '' && $this->status >= 200 && $this->status <= 299;
    }

    /** The body as decoded JSON, null when it does not decode. */
    public function json(): mixed
    {
        return json_decode($this->body, true);
    }
}

/**
 * One request. $headers are "Name: value" lines; $timeout and $connectTimeout
 * are seconds (0 = no separate connection budget); an array body is sent as
 * form fields (multipart).
 * @param list<string> $headers
 * @param string|array<string,string>|null $body
 */
function ai_http(string $method, string $url, array $headers = [], string|array|null $body = null, int $timeout = 10,
                 int $connectTimeout = 0, string $userAgent = ''): AiHttpResult
{
    if (!function_exists('curl_init')) {
        return new AiHttpResult(0, '', 'cURL is not available');
    }
    $ch = curl_init($url);
    if ($ch === false) {
        return new AiHttpResult(0, '', 'cannot start the request');
    }
    $opts = [
        CURLOPT_CUSTOMREQUEST => $method,
        CURLOPT_RETURNTRANSFER => true,
        CURLOPT_HTTPHEADER => $headers,
        CURLOPT_TIMEOUT => $timeout,
        CURLOPT_SSL_VERIFYPEER => true,
        CURLOPT_SSL_VERIFYHOST => 2,
        CURLOPT_FOLLOWLOCATION => false,
        CURLOPT_PROTOCOLS => CURLPROTO_HTTPS,
        CURLOPT_NOSIGNAL => true,
    ];
    if ($connectTimeout > 0) {
        $opts[CURLOPT_CONNECTTIMEOUT] = $connectTimeout;
    }
    if ($body !== null) {
        $opts[CURLOPT_POSTFIELDS] = $body;
    }
    if ($userAgent !== '') {
        $opts[CURLOPT_USERAGENT] = $userAgent;
    }
    curl_setopt_array($ch, $opts);
    $out = curl_exec($ch);
    if ($out === false) {
        $error = curl_error($ch);
        $errno = curl_errno($ch);
        curl_close($ch);
        return new AiHttpResult(0, '', $error !== '' ? $error : 'request failed', $errno);
    }
    $status = (int) curl_getinfo($ch, CURLINFO_RESPONSE_CODE);
    curl_close($ch);
    return new AiHttpResult($status, (string) $out);
}

/** The message of an error reply: `error.message`, else a text `error`, else ''. */
function ai_error_message(mixed $decoded): string
{
    if (!is_array($decoded) || !array_key_exists('error', $decoded)) {
        return '';
    }
    $error = $decoded['error'];
    if (is_array($error) && is_string($error['message'] ?? null)) {
        return $error['message'];
    }
    return is_string($error) ? $error : '';
}

/**
 * Replaces a file whole: a new file in the same folder renamed over the old
 * one, so a failure never leaves it cut short.
 */
function ai_replace_file(string $path, string $bytes): bool
{
    $dir = dirname($path);
    if (!is_dir($dir) && !@mkdir($dir, 0755, true) && !is_dir($dir)) {
        return false;
    }
    $tmp = @tempnam($dir, '.' . basename($path) . '.');
    if ($tmp === false) {
        return false;
    }
    if (@file_put_contents($tmp, $bytes) !== strlen($bytes) || !@rename($tmp, $path)) {
        @unlink($tmp);
        return false;
    }
    @chmod($path, 0644);
    return true;
}

// ---- service addresses --------------------------------------------------------
// Each is a setting: the environment wins, then the build configuration.

function ai_gemini_base_url(): string
{
    return rtrim(pelago_setting('PELAGO_GEMINI_BASE_URL', 'gemini_base_url', 'https://generativelanguage.googleapis.com'), '/');
}

function ai_models_proxy_url(): string
{
    return pelago_setting('PELAGO_MODELS_PROXY_URL', 'models_proxy_url', 'https://ai.pelago-mail.example/gem');
}

function ai_models_proxy_token(): string
{
    return pelago_setting('PELAGO_MODELS_PROXY_TOKEN', 'models_proxy_token', '');
}

/** The sibling's web origin (scheme, host and port only). */
function ai_tessaly_origin(): string
{
    return pelago_origin_of(pelago_setting('PELAGO_TESSALY_BASE_URL', 'tessaly_base_url', 'https://app.tessaly.example'));
}

function ai_tessaly_sync_url(): string
{
    return rtrim(pelago_setting('PELAGO_TESSALY_SYNC_URL', 'tessaly_sync_url', 'https://sync.tessaly.example'), '/') . '/sync/pull';
}

/** "https://host[:port]" of a URL; '' when it has no https scheme and host. */
function pelago_origin_of(string $url): string
{
    $p = parse_url($url);
    if (!is_array($p) || strtolower((string) ($p['scheme'] ?? '')) !== 'https' || ($p['host'] ?? '') === '') {
        return '';
    }
    return 'https://' . strtolower((string) $p['host']) . (isset($p['port']) ? ':' . $p['port'] : '');
}

/** The sibling's two web origins: its own, and the same with www. on the host. */
function ai_tessaly_origins(): array
{
    $origin = ai_tessaly_origin();
    if ($origin === '') {
        return [];
    }
    return [$origin, preg_replace('#^https://#', 'https://www.', $origin)];
}
