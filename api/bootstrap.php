<?php
// Endpoint bootstrap, run first by every web endpoint: session settings, the
// origin and Host checks, hidden errors with the reporter, nosniff.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/request_guard.php';
require_once __DIR__ . '/crypto.php';
require_once __DIR__ . '/session.php';

/** The origins a page of ours can have. */
const PELAGO_ALLOWED_ORIGINS = ['http://127.0.0.1:8484', 'http://localhost:8484', 'http://' . PELAGO_DEV_HOST];

try {
    pelago_start_session();
} catch (DataFolderRefused $e) {
    pelago_refuse_session($e);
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
