<?php
// The screening queue: the cached INBOX messages that wait for Clear Guard,
// newest first, each with a short snippet of its cached plain-text body.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/clear_guard/screening.php';

header('Content-Type: application/json; charset=utf-8');
$pelagoKey = pelago_session_key();
session_write_close();

try {
    $db = Database::get();
    $settings = clear_guard_settings($db, $pelagoKey);
    if (!$settings['enabled']) {
        $reply = ['success' => true, 'data' => [], 'count' => 0];
    } elseif (clear_guard_needs_key($settings)) {
        $reply = ['success' => false, 'error' => CLEAR_GUARD_NO_KEY];
    } else {
        $rows = clear_guard_queue($db);
        $reply = ['success' => true, 'data' => $rows, 'count' => count($rows)];
    }
    echo json_encode($reply, JSON_INVALID_UTF8_SUBSTITUTE);
} catch (Throwable $e) {
    error_log('[get_unscanned.php] ' . $e->getMessage());
    http_response_code(500);
    echo json_encode(['success' => false, 'error' => 'An internal error occurred.']);
}
