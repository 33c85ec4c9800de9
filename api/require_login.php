<?php
// Login guard: admits a request whose session holds the master user, or one
// that the remember cookie opens; otherwise 401. The switched-off lock screen
// spares the owner the password, not the credential: the set-up, every login
// and the lock toggle give the app's own page the remember cookie.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/Database.php';
require_once __DIR__ . '/crypto.php';

(static function (): void {
    if (!empty($_SESSION['app_user_id'])) {
        return;
    }
    try {
        $user = Database::get()->query('SELECT id, remember_token FROM app_users ORDER BY id LIMIT 1')->fetch();
        if ($user && pelago_remember_matches((string) $user['remember_token'])) {
            pelago_open_session((int) $user['id']);
        }
    } catch (Throwable) {
        // any failure while checking is a refusal
    }
    if (empty($_SESSION['app_user_id'])) {
        http_response_code(401);
        header('Content-Type: application/json; charset=utf-8');
        echo json_encode(['success' => false, 'error' => 'Unauthorized']);
        exit;
    }
})();
