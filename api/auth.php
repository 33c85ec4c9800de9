<?php
// Master login endpoint: set-up with the shell's token, login with lock-out,
// logout, and the lock-screen switch with an optional new master password.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/config.php';
require_once __DIR__ . '/Database.php';
require_once __DIR__ . '/crypto.php';

const AUTH_POST_ONLY = ['login', 'setup', 'logout', 'toggle_login_requirement'];
const AUTH_LOCK_AFTER = 5;
const AUTH_LOCK_SECONDS = 300;
const REMEMBER_LIFETIME = 315360000;
const AUTH_CURRENT_REQUIRED = 'The current Master Password is required to change it.';

final class AuthFailure extends RuntimeException
{
}

function auth_reply(array $body, int $status = 200): never
{
    http_response_code($status);
    echo json_encode($body);
    exit;
}

/** Body as a JSON object, else the form fields. */
function auth_input(): array
{
    $raw = file_get_contents('php://input');
    $json = $raw === '' || $raw === false ? null : json_decode($raw, true);
    if ($json === null) {
        return $_POST;
    }
    return is_array($json) && !array_is_list($json) ? $json : [];
}

function auth_text(array $in, string $name): string
{
    $v = $in[$name] ?? '';
    if (!is_string($v) && !is_int($v) && !is_float($v)) {
        throw new AuthFailure(ucfirst(str_replace('_', ' ', $name)) . ' must be text.');
    }
    return (string) $v;
}

function auth_trim(string $s): string
{
    return trim($s, " \t\n\r\0\x0B");
}

function auth_set_remember_cookie(string $value, int $expires): void
{
    $https = $_SERVER['HTTPS'] ?? '';
    setcookie('pelago_remember', $value, [
        'expires' => $expires,
        'path' => '/',
        'httponly' => true,
        'samesite' => 'Lax',
        'secure' => $value !== '' && is_string($https) && $https !== '' && strtolower($https) !== 'off',
    ]);
}

/**
 * The stored form of a master password. bcrypt reads only its first 72
 * bytes, so a longer wrong password sharing them would pass: Argon2id reads
 * the whole of it.
 */
function auth_hash_password(string $password): string
{
    return password_hash($password, PASSWORD_ARGON2ID);
}

/**
 * True when the password matches the stored hash in full. A bcrypt hash of
 * an earlier version cannot tell passwords apart beyond 72 bytes; for a
 * longer password the key derived from the whole of it must also open a
 * stored secret. Null: bcrypt matched a long password and no secret can tell.
 */
function auth_password_matches(PDO $db, string $password, string $hash, string $salt): ?bool
{
    if (!password_verify($password, $hash)) {
        return false;
    }
    if (!str_starts_with($hash, '$2') || strlen($password) <= 72) {
        return true;
    }
    return auth_key_opens_a_secret($db, derive_master_key($password, $salt));
}

/** Whether the key opens one stored authenticated secret; null when none is stored. */
function auth_key_opens_a_secret(PDO $db, string $key): ?bool
{
    $values = $db->query("SELECT password FROM mail_accounts WHERE password LIKE 'v1:%'
        UNION ALL SELECT smtp_password FROM mail_accounts WHERE smtp_password LIKE 'v1:%'
        UNION ALL SELECT value FROM mail_settings WHERE key IN ('" . implode("', '", PELAGO_SECRET_SETTINGS) . "') AND value LIKE 'v1:%'
        LIMIT 1")->fetchAll(PDO::FETCH_COLUMN);
    if ($values === []) {
        return null;
    }
    $bin = base64_decode(substr((string) $values[0], 3), true);
    if ($bin === false || strlen($bin) < 28) {
        return null;
    }
    return openssl_decrypt(substr($bin, 28), 'aes-256-gcm', (string) hex2bin($key), OPENSSL_RAW_DATA,
        substr($bin, 0, 12), substr($bin, 12, 16)) !== false;
}

/**
 * With the lock off, a new remember token for the app's own page: its cookie
 * now, its hash in the store. With the lock on, none: the stored one is
 * revoked and the page's cookie dropped, so nothing kept opens mail.
 */
function auth_renew_remember(PDO $db, int $userId, bool $lockOn): void
{
    if ($lockOn) {
        $db->prepare("UPDATE app_users SET remember_token = '' WHERE id = ?")->execute([$userId]);
        setcookie('pelago_remember', '', ['expires' => time() - 3600, 'path' => '/', 'httponly' => true, 'samesite' => 'Lax']);
        return;
    }
    $remember = bin2hex(random_bytes(32));
    $db->prepare('UPDATE app_users SET remember_token = ? WHERE id = ?')->execute([hash('sha256', $remember), $userId]);
    auth_set_remember_cookie($remember, time() + REMEMBER_LIFETIME);
}

/** Logs the master user into a fresh session identifier with the given key. */
function auth_start_session(int $userId, string $key): void
{
    pelago_renew_session_id();
    pelago_sign_in_session($userId);
    pelago_set_session_key($key);
}

/** The session's user once more, under the sign-in lock: one ended meanwhile changes nothing. */
function auth_still_signed_in(int $userId): void
{
    if (pelago_session_user() !== $userId) {
        throw new AuthFailure('Unauthorized.');
    }
}

function auth_check_setup(PDO $db): array
{
    $isSetup = (int) $db->query('SELECT COUNT(*) FROM app_users')->fetchColumn() > 0;
    $loggedIn = pelago_session_user() > 0;
    $requireLogin = false;
    if ($isSetup) {
        // Same admission as the login guard, key included, so this session can read secrets.
        $loggedIn = $loggedIn || pelago_remember_sign_in($db);
        $requireLogin = (int) $db->query('SELECT require_login FROM app_users ORDER BY id LIMIT 1')->fetchColumn() === 1;
    }
    // Read (and perhaps admitted) the session: release its lock for the other requests.
    session_write_close();
    return ['success' => true, 'is_setup' => $isSetup, 'is_logged_in' => $loggedIn, 'require_login' => $requireLogin];
}

function auth_setup(PDO $db, array $in): array
{
    $password = auth_trim(auth_text($in, 'password'));
    if ($password === '') {
        throw new AuthFailure('Master Password is required.');
    }
    $expected = (string) getenv('PELAGO_SETUP_TOKEN');
    if ($expected === '') {
        throw new AuthFailure('Setup token is not configured.');
    }
    if (!hash_equals($expected, auth_text($in, 'setup_token'))) {
        throw new AuthFailure('Invalid setup token.');
    }
    $setUp = static fn (): bool => (int) $db->query('SELECT COUNT(*) FROM app_users')->fetchColumn() > 0;
    if ($setUp()) {
        throw new AuthFailure('Application is already set up.');
    }
    // The slow derivations first, outside the lock.
    $salt = bin2hex(random_bytes(16));
    $hash = auth_hash_password($password);
    $key = derive_master_key($password, $salt);
    // Judged again and made under the exclusive sign-in lock: of set-ups sent
    // at once, one makes the user and the others are told it is set up.
    pelago_with_sign_in_lock(true, static function () use ($db, $setUp, $hash, $salt, $key): void {
        if ($setUp()) {
            throw new AuthFailure('Application is already set up.');
        }
        // The lock starts on: no remember cookie until the owner switches it off.
        $db->prepare("INSERT INTO app_users (username, password_hash, salt, require_login, remember_token) VALUES ('admin', :hash, :salt, 1, '')")
            ->execute([':hash' => $hash, ':salt' => $salt]);
        auth_start_session((int) $db->lastInsertId(), $key);
    });
    return ['success' => true, 'message' => 'Master password configured.', 'master_key' => $key];
}

/**
 * The master user's row with the password checked against it: a failure is
 * counted (and locks logins out after five), a match gives what the sign-in
 * needs. The slow part, done outside the sign-in lock.
 *
 * @return array{id:int, hash:string, salt:string, key:string, rehash:?string}
 */
function auth_check_password(PDO $db, string $password): array
{
    $user = $db->query('SELECT id, password_hash, salt, login_failures, locked_until FROM app_users ORDER BY id LIMIT 1')->fetch();
    if (!$user) {
        throw new AuthFailure('No master user configured.');
    }
    $now = time();
    $lockedUntil = (int) $user['locked_until'];
    if ($lockedUntil !== 0 && $now < $lockedUntil) {
        throw new AuthFailure('Too many failed attempts. Please try again in ' . ($lockedUntil - $now) . ' seconds.');
    }
    $salt = (string) $user['salt'];
    $hash = (string) $user['password_hash'];
    $matches = auth_password_matches($db, $password, $hash, $salt);
    if ($matches === false) {
        $failures = (int) $user['login_failures'] + 1;
        $lock = 0;
        if ($failures >= AUTH_LOCK_AFTER) {
            $lock = $now + AUTH_LOCK_SECONDS;
            $failures = 0;
        }
        $db->prepare('UPDATE app_users SET login_failures = ?, locked_until = ? WHERE id = ?')->execute([$failures, $lock, $user['id']]);
        throw new AuthFailure($lock ? 'Too many failed attempts. Please try again later.' : 'Incorrect Master Password.');
    }
    return [
        'id' => (int) $user['id'],
        'hash' => $hash,
        'salt' => $salt,
        'key' => derive_master_key($password, $salt),
        // The whole password is proved: the hash of an earlier version is replaced.
        'rehash' => $matches === true && password_needs_rehash($hash, PASSWORD_ARGON2ID) ? auth_hash_password($password) : null,
    ];
}

/**
 * Signs the session in after a checked password, under the shared sign-in
 * lock and only while the row is still the one checked: false when the
 * password changed meanwhile (a login checked before a password change is
 * never signed in after it, with a key that no longer opens the secrets).
 *
 * @param array{id:int, hash:string, salt:string, key:string, rehash:?string} $checked
 */
function auth_sign_in_checked(PDO $db, array $checked): bool
{
    return pelago_with_sign_in_lock(false, static function () use ($db, $checked): bool {
        $st = $db->prepare('SELECT password_hash, salt, require_login FROM app_users WHERE id = ?');
        $st->execute([$checked['id']]);
        $row = $st->fetch();
        if (!$row || (string) $row['password_hash'] !== $checked['hash'] || (string) $row['salt'] !== $checked['salt']) {
            return false;
        }
        $db->prepare('UPDATE app_users SET login_failures = 0, locked_until = 0 WHERE id = ?')->execute([$checked['id']]);
        if ($checked['rehash'] !== null) {
            $db->prepare('UPDATE app_users SET password_hash = ? WHERE id = ?')->execute([$checked['rehash'], $checked['id']]);
        }
        auth_renew_remember($db, $checked['id'], (int) $row['require_login'] !== 0);
        auth_start_session($checked['id'], $checked['key']);
        return true;
    });
}

function auth_login(PDO $db, array $in): array
{
    $password = auth_trim(auth_text($in, 'password'));
    if ($password === '') {
        throw new AuthFailure('Master Password is required.');
    }
    // A password changed between the check and the sign-in is checked again.
    $tries = 0;
    do {
        if (++$tries > 3) {
            throw new AuthFailure('The Master Password was changed meanwhile. Please try again.');
        }
        $checked = auth_check_password($db, $password);
    } while (!auth_sign_in_checked($db, $checked));
    [$salt, $key] = [$checked['salt'], $checked['key']];
    try {
        $n = migrate_credential_keys($db, legacy_master_key($password, $salt), $key);
        if ($n > 0) {
            error_log('[auth.php] Migrated ' . $n . ' account credential(s) to the PBKDF2 key.');
        }
        migrate_gemini_key($db);
        migrate_tessaly_key($db);
    } catch (Throwable $e) {
        error_log('[auth.php] Credential key migration failed: ' . $e->getMessage());
    }
    return ['success' => true, 'message' => 'Logged in successfully.', 'master_key' => $key];
}

/**
 * Signing out here signs out everywhere: every session and the remember
 * token. A request that is not the session's own browser (its id alone, read
 * from the session folder) ends nothing but its own cookies.
 */
function auth_logout(PDO $db): array
{
    $userId = pelago_session_user();
    if ($userId > 0) {
        pelago_end_all_sessions($db, $userId);
    } else {
        // The remember cookie alone (its session ended or gone) is a way in
        // too: a log-out by it ends every session and revokes it.
        pelago_with_sign_in_lock(true, static function () use ($db): void {
            $user = $db->query('SELECT id, require_login, remember_token FROM app_users ORDER BY id LIMIT 1')->fetch();
            if ($user && pelago_remember_admits($user)) {
                pelago_end_all_sessions($db, (int) $user['id']);
            }
        });
    }
    $gone = ['expires' => time() - 3600, 'path' => '/', 'httponly' => true, 'samesite' => 'Lax'];
    setcookie('pelago_remember', '', $gone);
    setcookie(PELAGO_SESSION_KEY_COOKIE, '', $gone);
    setcookie(session_name(), '', $gone);
    if (pelago_session_bound()) {
        $_SESSION = [];
        session_destroy();
    } else {
        session_abort();
    }
    return ['success' => true];
}

function auth_toggle(PDO $db, array $in): array
{
    $userId = pelago_session_user();
    if ($userId === 0) {
        throw new AuthFailure('Unauthorized.');
    }
    $raw = $in['require_login'] ?? null;
    $on = is_array($raw) ? $raw !== [] : (bool) $raw;
    $password = auth_trim(auth_text($in, 'password'));

    $change = null;
    if ($on && $password !== '') {
        $oldKey = pelago_session_key();
        // Without the old key the stored secrets could never be read again.
        if ($oldKey === '') {
            throw new AuthFailure('The master key is not available in this session. Please log in again before changing the Master Password.');
        }
        // A session alone does not change the password: the current one is asked for.
        $current = auth_trim(auth_text($in, 'current_password'));
        if ($current === '') {
            throw new AuthFailure(AUTH_CURRENT_REQUIRED);
        }
        $st = $db->prepare('SELECT password_hash, salt FROM app_users WHERE id = ?');
        $st->execute([$userId]);
        $user = $st->fetch();
        if (!$user || auth_password_matches($db, $current, (string) $user['password_hash'], (string) $user['salt']) !== true) {
            throw new AuthFailure('Incorrect Master Password.');
        }
        $salt = (string) $user['salt'] !== '' ? (string) $user['salt'] : bin2hex(random_bytes(16));
        $change = [
            'checked' => [(string) $user['password_hash'], (string) $user['salt']],
            'old' => $oldKey,
            'new' => derive_master_key($password, $salt),
            'hash' => auth_hash_password($password),
            'salt' => $salt,
        ];
    }
    // The session judged again, the row changed and (lock on) every other
    // session ended under one hold of the exclusive sign-in lock: a switch
    // judged before a lock-on or a log-out elsewhere changes nothing after it.
    pelago_with_sign_in_lock(true, static function () use ($db, $userId, $on, $change): void {
        auth_still_signed_in($userId);
        if ($change !== null) {
            $st = $db->prepare('SELECT password_hash, salt FROM app_users WHERE id = ?');
            $st->execute([$userId]);
            $row = $st->fetch();
            // The old key opens only what the checked password's key locked.
            if (!$row || [(string) $row['password_hash'], (string) $row['salt']] !== $change['checked']) {
                throw new AuthFailure('The Master Password was changed meanwhile. Please try again.');
            }
            Database::writeTransaction(static function (PDO $db) use ($change, $userId): void {
                if (strtolower($change['old']) !== strtolower($change['new'])) {
                    pelago_reencrypt_all_secrets($db, $change['old'], $change['new']);
                }
                $db->prepare('UPDATE app_users SET require_login = 1, password_hash = :hash, salt = :salt WHERE id = :id')
                    ->execute([':hash' => $change['hash'], ':salt' => $change['salt'], ':id' => $userId]);
            });
            pelago_set_session_key($change['new']);
        } else {
            $db->prepare('UPDATE app_users SET require_login = :req WHERE id = :id')->execute([':req' => $on ? 1 : 0, ':id' => $userId]);
        }
        if ($on) {
            // The lock on ends every other session, wherever it was opened;
            // this one stays signed in.
            $_SESSION['pelago_generation'] = pelago_end_all_sessions($db, $userId);
        }
        // With the lock off the page comes back through this cookie alone; with
        // it on, an old one kept anywhere opens nothing.
        auth_renew_remember($db, $userId, $on);
    });
    // The key goes out only where the password was proved here (a change):
    // a session the remember cookie opened never learns it.
    if ($change !== null) {
        return ['success' => true, 'message' => 'Master Password changed.', 'master_key' => $change['new']];
    }
    return ['success' => true, 'message' => 'Login requirement updated.'];
}

header('Content-Type: application/json');
$action = $_GET['action'] ?? '';
$action = is_string($action) ? $action : '';
$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
if (in_array($action, AUTH_POST_ONLY, true) && $method !== 'POST') {
    header('Allow: POST');
    auth_reply(['success' => false, 'error' => 'This action requires POST.'], 405);
}

$db = Database::get();
try {
    $in = in_array($action, ['setup', 'login', 'toggle_login_requirement'], true) ? auth_input() : [];
    $reply = match ($action) {
        'check_setup' => auth_check_setup($db),
        'setup' => auth_setup($db, $in),
        'login' => auth_login($db, $in),
        'logout' => auth_logout($db),
        'toggle_login_requirement' => auth_toggle($db, $in),
        default => throw new AuthFailure('Unknown action: ' . htmlspecialchars($action, ENT_QUOTES | ENT_HTML401)),
    };
    auth_reply($reply);
} catch (Throwable $e) {
    if (!$e instanceof AuthFailure && !$e instanceof PDOException) {
        error_log('[auth.php] ' . get_class($e) . ': ' . $e->getMessage());
    }
    if ($e instanceof SignInLockBusy) {
        auth_reply(['success' => false, 'error' => $e->getMessage()], 503);
    }
    $message = $e instanceof AuthFailure || $e instanceof PDOException ? $e->getMessage() : 'The request could not be processed.';
    auth_reply(['success' => false, 'error' => $message], 400);
}
