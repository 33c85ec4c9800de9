<?php
// Model discovery: lists the language-model API's models with the stored key,
// probes each usable one and writes the list file. POST only, since it runs
// long and writes a file; the reply body is empty whatever the outcome.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
    http_response_code(405);
    header('Allow: POST');
    exit;
}

require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/ai/models.php';

set_time_limit(AI_DISCOVERY_TIME_LIMIT);

try {
    $pelagoKey = get_gemini_api_key(Database::get());
} catch (Throwable) {
    $pelagoKey = '';
}
// The session is read; the long run below must not hold other requests.
session_write_close();
if ($pelagoKey !== '') {
    $pelagoPauseMs = getenv('PELAGO_PROBE_PAUSE_MS');
    $pelagoPauseMs = is_string($pelagoPauseMs) && ctype_digit($pelagoPauseMs) ? (int) $pelagoPauseMs : 1000;
    ai_discover_models($pelagoKey, static function () use ($pelagoPauseMs): void {
        usleep($pelagoPauseMs * 1000);
    });
}
