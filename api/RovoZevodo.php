<?php
// Clear Guard's batch evaluator: judges up to ten queued rows posted as JSON
// (`emails`), moves the spam among them to the Spam mailbox and marks every
// judged row as screened. POST only; answers HTTP 200 whatever the outcome,
// except a request naming a UID that is not a UID.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';

// It moves mail and marks rows screened: never on a GET.
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
    http_response_code(405);
    header('Allow: POST');
    header('Content-Type: application/json; charset=utf-8');
    echo json_encode(['success' => false, 'error' => 'This action requires POST.']);
    exit;
}

require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/clear_guard/screening.php';

header('Content-Type: application/json; charset=utf-8');
$pelagoKey = pelago_session_key();
session_write_close();

const CLEAR_GUARD_FAILED = 'Clear Guard processing failed.';

try {
    $db = Database::get();
    $settings = clear_guard_settings($db, $pelagoKey);
    if (!$settings['enabled']) {
        $reply = ['success' => true, 'message' => 'Clear Guard is disabled', 'evaluated' => 0, 'spam_detected' => 0, 'spam_uids' => []];
    } elseif (clear_guard_needs_key($settings)) {
        $reply = ['success' => false, 'error' => CLEAR_GUARD_NO_KEY];
    } else {
        $models = clear_guard_model_list();
        // Form fields are not read: a request without a JSON body is an empty batch.
        $body = json_decode((string) file_get_contents('php://input'), true);
        $emails = is_array($body) ? ($body['emails'] ?? null) : null;
        if ($emails === null || $emails === [] || $emails === '' || $emails === false) {
            $reply = ['success' => true, 'message' => 'No emails to evaluate'];
        } else {
            $batch = clear_guard_batch($emails);
            $reply = clear_guard_judge_batch($db, $settings, $batch, clear_guard_server_mover($pelagoKey, 'RovoZevodo.php'), $models);
        }
    }
    echo json_encode($reply, JSON_INVALID_UTF8_SUBSTITUTE);
} catch (ClearGuardBadRequest $e) {
    http_response_code(400);
    echo json_encode(['success' => false, 'error' => $e->getMessage()]);
} catch (Throwable $e) {
    error_log('[RovoZevodo.php] ' . $e->getMessage());
    $reply = ['success' => false, 'error' => CLEAR_GUARD_FAILED];
    if ($e instanceof ClearGuardFailure && $e->spamUids !== []) {
        $reply += ['spam_detected' => count($e->spamUids), 'spam_uids' => $e->spamUids];
    }
    echo json_encode($reply, JSON_INVALID_UTF8_SUBSTITUTE);
}
