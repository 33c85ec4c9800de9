<?php
// Endpoint bootstrap, run first by every web endpoint: session settings, the
// origin and Host checks, hidden errors with the reporter, nosniff.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/request_guard.php';
require_once __DIR__ . '/crypto.php';

/** The origins a page of ours can have. */
const PELAGO_ALLOWED_ORIGINS = ['http://127.0.0.1:8484', 'http://localhost:8484', 'http://' . PELAGO_DEV_HOST];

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
    // A signed-in session of an earlier server run (a window keeps its cookies
    // between starts) is an empty one now: only the password or, with the lock
    // off, the remember cookie opens this run's.
    if (isset($_SESSION['app_user_id']) && ($_SESSION['pelago_run'] ?? '') !== pelago_run_id()) {
        $_SESSION = [];
    }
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
