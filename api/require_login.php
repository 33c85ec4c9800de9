<?php
// Login guard: admits a request whose session (of this server run, signed in
// since the user's last lock-on or log-out) holds the master user, or, with
// the lock off, one that the remember cookie opens;
// otherwise 401. The switched-off lock screen spares the owner the password,
// not the credential: a login or the toggle with the lock off gives the app's
// own page the remember cookie, and the lock switched on revokes it.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/Database.php';
require_once __DIR__ . '/crypto.php';
require_once __DIR__ . '/session.php';

(static function (): void {
    $admitted = false;
    try {
        // A signed-in session is judged without the store: a refused method
        // is answered before the store opens.
        $admitted = pelago_session_user() > 0 || pelago_remember_sign_in(Database::get());
    } catch (SignInLockBusy $e) {
        // Not a refusal of the owner: what holds the lock up is said instead.
        http_response_code(503);
        header('Content-Type: application/json; charset=utf-8');
        echo json_encode(['success' => false, 'error' => $e->getMessage()]);
        exit;
    } catch (Throwable) {
        // any failure while checking is a refusal
    }
    // What follows only reads the session: release its lock, or every other
    // request of this browser waits until this one ends.
    session_write_close();
    if (!$admitted) {
        $_SESSION = [];
        http_response_code(401);
        header('Content-Type: application/json; charset=utf-8');
        echo json_encode(['success' => false, 'error' => 'Unauthorized']);
        exit;
    }
})();
