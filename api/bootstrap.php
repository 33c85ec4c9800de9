<?php
// Endpoint bootstrap, run first by every web endpoint: session settings, the
// origin and Host checks, hidden errors with the reporter, nosniff.
declare(strict_types=1);

require_once __DIR__ . '/config.php';

/** The origins a page of ours can have. */
const PELAGO_ALLOWED_ORIGINS = ['http://127.0.0.1:8484', 'http://localhost:8484', 'http://' . PELAGO_DEV_HOST];

function pelago_refuse_request(): never
{
    http_response_code(403);
    header('Content-Type: application/json; charset=utf-8');
    echo json_encode(['success' => false, 'error' => 'Blocked cross-origin request.']);
    exit;
}

/**
 * A page that rebinds its own DNS name to 127.0.0.1 reaches us with its own
 * name in Host: only our loopback names at our port (and the dev host) pass.
 */
function pelago_host_allowed(string $host, string $port): bool
{
    $host = strtolower($host);
    if ($host === PELAGO_DEV_HOST || $host === PELAGO_DEV_HOST . ':' . $port) {
        return true;
    }
    return in_array($host, ['127.0.0.1:' . $port, 'localhost:' . $port], true);
}

ini_set('session.use_strict_mode', '1');
ini_set('session.use_only_cookies', '1');
ini_set('session.use_trans_sid', '0');
ini_set('session.cookie_httponly', '1');
ini_set('session.gc_maxlifetime', '2592000');

if (session_status() !== PHP_SESSION_ACTIVE) {
    // Sessions live in the data folder, owner-only, never in a shared temp folder.
    $sessionDir = PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . 'sessions';
    if (!is_dir($sessionDir)) {
        @mkdir($sessionDir, 0700, true);
    }
    @chmod($sessionDir, 0700);
    session_save_path($sessionDir);
    $https = $_SERVER['HTTPS'] ?? '';
    session_set_cookie_params([
        'lifetime' => 2592000,
        'path' => '/',
        'httponly' => true,
        'samesite' => 'Lax',
        'secure' => is_string($https) && $https !== '' && strtolower($https) !== 'off',
    ]);
    $oldUmask = umask(0077);
    @session_start();
    umask($oldUmask);
}

/**
 * Our fixed origins, and this server's own origin: the same thing on 8484,
 * and what a page of ours served from a test server's port sends.
 */
function pelago_origin_allowed(string $origin, string $port): bool
{
    return in_array($origin, PELAGO_ALLOWED_ORIGINS, true)
        || ($port !== '' && in_array($origin, ['http://127.0.0.1:' . $port, 'http://localhost:' . $port], true));
}

$pelagoOrigin = (string) ($_SERVER['HTTP_ORIGIN'] ?? '');
if ($pelagoOrigin !== '' && !pelago_origin_allowed($pelagoOrigin, (string) ($_SERVER['SERVER_PORT'] ?? ''))) {
    pelago_refuse_request();
}
if (!pelago_host_allowed((string) ($_SERVER['HTTP_HOST'] ?? ''), (string) ($_SERVER['SERVER_PORT'] ?? ''))) {
    pelago_refuse_request();
}
unset($pelagoOrigin);

ini_set('display_errors', '0');
ini_set('log_errors', '0');
error_reporting(E_ALL);

require_once __DIR__ . '/error_reporter.php';
PelagoErrorReporter::register('php_web');

header('X-Content-Type-Options: nosniff');
