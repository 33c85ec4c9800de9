<?php
// Clear Guard feedback: the user's "spam" or "not spam" for one message (or
// every cached message of its sender in that folder). A UID that is not
// decimal digits answers 400 with its own sentence; every other failure 500
// with a generic one, the cause going only to the error log.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/clear_guard/feedback.php';

header('Content-Type: application/json; charset=utf-8');

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
    http_response_code(405);
    header('Allow: POST');
    echo json_encode(['success' => false, 'error' => 'This action requires POST.']);
    exit;
}

$pelagoKey = pelago_session_key();
session_write_close();

try {
    echo json_encode(clear_guard_feedback(Database::get(), feedback_input(), $pelagoKey), JSON_INVALID_UTF8_SUBSTITUTE);
} catch (FeedbackRefused $e) {
    http_response_code(400);
    echo json_encode(['success' => false, 'error' => $e->getMessage()]);
} catch (Throwable $e) {
    error_log('[mark_spam.php] ' . $e->getMessage());
    http_response_code(500);
    echo json_encode(['success' => false, 'error' => 'An internal error occurred.']);
}
