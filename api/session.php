<?php
// The session of every endpoint: where its files live, how its cookie is
// given, and whether a signed-in session still counts. Session files hold a
// signed-in state: they go only into a folder that is ours alone, and their
// cookie lives for the browser's run (a window that keeps cookies on disk
// keeps none without an expiry).
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/crypto.php';

/**
 * The session folder, checked: the data folder ours (made owner-only), the
 * files beside it ours alone, and `sessions/` in it a folder of ours that no
 * one else can enter, by the data folder's rule. One that another user made
 * or could have written into is moved aside and made anew: what others put
 * there stays theirs, and no file of ours goes in. The new folder is made
 * first: where none of ours alone can be made, what is there stays (no
 * request leaves another one aside), nothing is written and the request fails.
 */
function pelago_session_folder(): string
{
    pelago_check_data_folder();
    // What the back end keeps beside the sessions is checked with them, so a
    // planted store or key file is refused with the same clear message.
    pelago_check_own_files([...pelago_store_files(), MASTER_KEY_PATH]);
    $dir = PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . 'sessions';
    // Not tightened: what others could put in it while it was open stays theirs.
    $found = pelago_entry_refusal($dir, true, 'The folder', false);
    if ($found === null && is_dir($dir)) {
        return pelago_checked_session_folder($dir);
    }
    // Nothing made here could be ours alone either: refused as it is.
    if ($found !== null && in_array($found->why, [EntryRefusal::FILE_SYSTEM, EntryRefusal::UNREACHABLE], true)) {
        throw DataFolderRefused::of($found);
    }
    // The new folder is made and judged before anything moves: where none of
    // ours alone can be made, what is there stays, and nothing is left aside.
    $fresh = $dir . '.new-' . bin2hex(random_bytes(6));
    $oldUmask = umask(0077);
    $made = @mkdir($fresh, 0700);
    umask($oldUmask);
    if (!$made) {
        throw new DataFolderRefused('The folder ' . $dir . ' cannot be made (' . pelago_last_error() . ').');
    }
    $refusal = pelago_entry_refusal($fresh, true, 'The folder');
    if ($refusal !== null) {
        @rmdir($fresh);
        throw new DataFolderRefused(str_replace($fresh, $dir, $refusal->reason), str_replace($fresh, $dir, $refusal->command));
    }
    if ($found !== null) {
        $aside = $dir . '.not-ours-' . bin2hex(random_bytes(6));
        if (!@rename($dir, $aside)) {
            @rmdir($fresh);
            throw new DataFolderRefused('The folder ' . $dir . ' is not a folder of this user alone and cannot be moved aside: move it away, then start Pelago Mail again.');
        }
        error_log('[session.php] The session folder was not ours alone: moved aside to ' . $aside . '.');
    }
    if (!@rename($fresh, $dir)) {
        $error = pelago_last_error();
        @rmdir($fresh);
        // Another request of ours made it meanwhile.
        if (pelago_entry_refusal($dir, true, 'The folder', false) !== null || !is_dir($dir)) {
            throw new DataFolderRefused('The folder ' . $dir . ' cannot be made (' . $error . ').');
        }
    }
    return pelago_checked_session_folder($dir);
}

/**
 * What decides who is signed in is checked with the folder, by the rule:
 * a file there that others can open is refused with the same clear message.
 */
function pelago_checked_session_folder(string $dir): string
{
    pelago_check_own_files([pelago_session_generation_file(), pelago_sign_in_lock_file()]);
    return $dir;
}

/** The system's words for the last failed file operation, without the path PHP puts before them. */
function pelago_last_error(): string
{
    $message = (string) (error_get_last()['message'] ?? '');
    $colon = strrpos($message, ': ');
    return $colon === false ? $message : substr($message, $colon + 2);
}

/**
 * Starts this request's session in the checked folder, its cookie without
 * an expiry. A signed-in session of an earlier server run (a window keeps
 * its cookies between starts) is emptied: only the password or, with the
 * lock off, the remember cookie opens this run's.
 */
function pelago_start_session(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    ini_set('session.use_strict_mode', '1');
    ini_set('session.use_only_cookies', '1');
    ini_set('session.use_trans_sid', '0');
    ini_set('session.cookie_httponly', '1');
    ini_set('session.gc_maxlifetime', '2592000');
    session_save_path(pelago_session_folder());
    $https = $_SERVER['HTTPS'] ?? '';
    session_set_cookie_params([
        // No expiry: the cookie is kept for the browser's run only, so the
        // window's cookie file never holds what opens a session.
        'lifetime' => 0,
        'path' => '/',
        'httponly' => true,
        'samesite' => 'Lax',
        'secure' => is_string($https) && $https !== '' && strtolower($https) !== 'off',
    ]);
    $oldUmask = umask(0077);
    @session_start();
    umask($oldUmask);
    if (isset($_SESSION['app_user_id']) && ($_SESSION['pelago_run'] ?? '') !== pelago_run_id()) {
        $_SESSION = [];
    }
    $id = session_id();
    if (is_string($id) && $id !== '' && ($_COOKIE[session_name()] ?? null) !== $id) {
        register_shutdown_function('pelago_forget_empty_session', $id);
    }
}

/**
 * At the end of a request that began a session of its own (it came
 * without the cookie, or with one naming no session), that session's file
 * goes when the request left it empty: a request that signs nothing in
 * (a watchdog's question, a refused call) keeps nothing, so such files
 * never pile up in the session folder, which nothing else empties. The id
 * is this request's own: only its answer names it, and a sign-in moves
 * the session to a new id.
 */
function pelago_forget_empty_session(string $id): void
{
    if (session_status() === PHP_SESSION_ACTIVE && session_id() === $id) {
        if ($_SESSION === []) {
            @session_destroy();
        }
        return;
    }
    // Closed, or moved to a new id by a sign-in: the file under this id goes when nothing was written to it.
    if (preg_match('/^[A-Za-z0-9,-]+$/', $id) !== 1) {
        return;
    }
    $file = rtrim((string) session_save_path(), '/') . '/sess_' . $id;
    clearstatcache(true, $file);
    if (@filesize($file) === 0) {
        @unlink($file);
    }
}

function pelago_session_generation_file(): string
{
    return PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . 'sessions' . DIRECTORY_SEPARATOR . 'generation';
}

function pelago_sign_in_lock_file(): string
{
    return PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . 'sessions' . DIRECTORY_SEPARATOR . 'sign-in.lock';
}

/** Raised when another process has held the sign-in lock for longer than any holder of ours would. */
final class SignInLockBusy extends RuntimeException
{
}

/**
 * How long a request waits for the sign-in lock. Our own holders hold it
 * for a few store writes, which may themselves wait out the store's 30 s
 * busy time-out; past this, the holder is something else (a stopped copy
 * of the application, a `flock` of the user's) that may never let go.
 * PELAGO_SIGN_IN_WAIT_S sets it for tests.
 */
const PELAGO_SIGN_IN_WAIT_S = 60;

function pelago_sign_in_wait_seconds(): float
{
    $v = getenv('PELAGO_SIGN_IN_WAIT_S');
    return is_string($v) && is_numeric($v) && (float) $v > 0 ? (float) $v : (float) PELAGO_SIGN_IN_WAIT_S;
}

/**
 * The clock and the pause of the waits for the sign-in lock: the system's,
 * unless a test replaces them (a clock that moves only by each pause, so a
 * wait of a minute is run through at once).
 */
final class SignInWaitClock
{
    /** @var null|callable(): float seconds */
    public static $now = null;
    /** @var null|callable(int): void a pause of so many microseconds */
    public static $pause = null;

    public static function now(): float
    {
        return self::$now !== null ? (self::$now)() : microtime(true);
    }

    public static function pause(int $microseconds): void
    {
        self::$pause !== null ? (self::$pause)($microseconds) : usleep($microseconds);
    }
}

/**
 * Takes $operation (LOCK_SH or LOCK_EX) on $lock within $seconds: true
 * once held, false when another holder kept it all along. PHP's flock()
 * cannot wait for a limited time, so it is asked again and again, at most
 * 25 ms apart (a holder of ours holds it for milliseconds). A lock the
 * system will not give at all is a session folder that cannot be used.
 *
 * @param resource $lock
 */
function pelago_lock_within($lock, int $operation, float $seconds): bool
{
    $deadline = SignInWaitClock::now() + $seconds;
    for ($pause = 1000; ; $pause = min(25000, $pause * 2)) {
        if (flock($lock, $operation | LOCK_NB, $wouldBlock)) {
            return true;
        }
        if (!$wouldBlock) {
            throw new DataFolderRefused('The session folder cannot be written: Pelago Mail cannot sign in.');
        }
        if (SignInWaitClock::now() >= $deadline) {
            return false;
        }
        SignInWaitClock::pause($pause);
    }
}

/**
 * What the user reads when the sign-in lock stayed held: who holds it, as
 * the system's list of locks names the process, and what to do.
 */
function pelago_sign_in_lock_busy_text(): string
{
    $file = pelago_sign_in_lock_file();
    $holder = '';
    $st = @stat($file);
    foreach ($st === false ? [] : (@file('/proc/locks', FILE_IGNORE_NEW_LINES) ?: []) as $line) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->".
        if (preg_match('/^\d+: FLOCK\s+\S+\s+\S+\s+(\d+)\s+[0-9a-f]+:[0-9a-f]+:(\d+)\s/', $line, $m) && (int) $m[2] === $st['ino']) {
            $name = trim((string) @file_get_contents('/proc/' . $m[1] . '/comm'));
            $holder = ' (process ' . $m[1] . ($name !== '' ? ', ' . $name : '') . ')';
            break;
        }
    }
    return 'Pelago Mail cannot go on: another process' . $holder . ' has held its sign-in lock, ' . $file . ', for more than '
        . (int) ceil(pelago_sign_in_wait_seconds()) . ' seconds. If another copy of Pelago Mail uses this data folder, close it;'
        . ' then try again.';
}

/**
 * Runs $work under the sign-in lock: shared for a sign-in (the user's row
 * read, then the session signed in under the generation in force),
 * exclusive for whatever changes who may sign in (the lock switched, a
 * log-out, a password change, the set-up). So a sign-in judged before the
 * end of every session is signed in before it too, under the generation it
 * replaces. Inside, only the store and the session folder are touched,
 * never a mail server. The system lets go of the lock however the holder
 * ends; a holder that keeps it past pelago_sign_in_wait_seconds() is no
 * request of ours, and the wait ends with SignInLockBusy, saying so. A
 * nested call runs under the lock already held.
 *
 * @template T
 * @param callable(): T $work
 * @return T
 */
function pelago_with_sign_in_lock(bool $exclusive, callable $work): mixed
{
    static $held = null;
    if ($held !== null) {
        if ($exclusive && $held !== LOCK_EX) {
            throw new LogicException('The sign-in lock is held shared and cannot be made exclusive.');
        }
        return $work();
    }
    $oldUmask = umask(0077);
    try {
        $lock = @fopen(pelago_sign_in_lock_file(), 'c');
    } finally {
        umask($oldUmask);
    }
    if ($lock === false) {
        throw new DataFolderRefused('The session folder cannot be written: Pelago Mail cannot sign in.');
    }
    try {
        $got = pelago_lock_within($lock, $exclusive ? LOCK_EX : LOCK_SH, pelago_sign_in_wait_seconds());
    } finally {
        if (!($got ?? false)) {
            fclose($lock);
        }
    }
    if (!$got) {
        throw new SignInLockBusy(pelago_sign_in_lock_busy_text());
    }
    $held = $exclusive ? LOCK_EX : LOCK_SH;
    try {
        return $work();
    } finally {
        $held = null;
        flock($lock, LOCK_UN);
        fclose($lock);
    }
}

/**
 * The sign-in generation: a random token in the session folder that the
 * lock switched on and a log-out replace. Each signed-in session holds the
 * one it was signed in under, so replacing it ends every session at once,
 * wherever it was opened, without opening the store on each request.
 * '' when none was made yet.
 */
function pelago_session_generation(): string
{
    $file = pelago_session_generation_file();
    pelago_check_own_files([$file]);
    $token = @file_get_contents($file);
    return is_string($token) && preg_match('/^[0-9a-f]{32}$/', $token) ? $token : '';
}

/**
 * Puts a new sign-in generation in place and answers it; with $first, only
 * where none is yet (two first sign-ins at once get the same one).
 */
function pelago_new_session_generation(bool $first = false): string
{
    $file = pelago_session_generation_file();
    $token = bin2hex(random_bytes(16));
    $tmp = $file . '.' . bin2hex(random_bytes(6));
    $oldUmask = umask(0077);
    try {
        if (@file_put_contents($tmp, $token) !== strlen($token)) {
            throw new DataFolderRefused('The session folder cannot be written: Pelago Mail cannot sign in.');
        }
        $placed = $first ? @link($tmp, $file) : @rename($tmp, $file);
    } finally {
        umask($oldUmask);
        @unlink($tmp);
    }
    if (!$placed && !$first) {
        throw new DataFolderRefused('The session folder cannot be written: Pelago Mail cannot sign in.');
    }
    return $first ? pelago_session_generation() : $token;
}

/**
 * Marks the session signed in for the user, under this server run and the
 * sign-in generation in force, and bound to a new secret of the browser's.
 */
function pelago_sign_in_session(int $userId): void
{
    $_SESSION = [];
    $_SESSION['app_user_id'] = $userId;
    $_SESSION['pelago_run'] = pelago_run_id();
    $_SESSION['pelago_generation'] = pelago_session_generation() ?: pelago_new_session_generation(true);
    pelago_new_session_secret();
}

/**
 * The user this session is signed in for, or 0. A session signed in before
 * the last lock-on or log-out (under an older generation) is emptied and
 * counts for nothing.
 */
function pelago_session_user(): int
{
    $id = (int) ($_SESSION['app_user_id'] ?? 0);
    // An id alone (read from the session folder's file names) is not the
    // browser: it counts for nothing, and leaves the session as it is.
    if ($id <= 0 || !pelago_session_bound()) {
        return 0;
    }
    $held = $_SESSION['pelago_generation'] ?? '';
    $current = pelago_session_generation();
    if ($current !== '' && is_string($held) && hash_equals($current, $held)) {
        return $id;
    }
    $_SESSION = [];
    return 0;
}

/**
 * Signs this session in by the remember cookie where the user's row lets
 * it (lock off, the token matching). The row is read and the session
 * signed in under one hold of the shared sign-in lock: a lock-on or a
 * log-out comes wholly before (the row refuses) or wholly after (the
 * generation this session holds is replaced).
 */
function pelago_remember_sign_in(PDO $db): bool
{
    return pelago_with_sign_in_lock(false, static function () use ($db): bool {
        $user = $db->query('SELECT id, require_login, remember_token FROM app_users ORDER BY id LIMIT 1')->fetch();
        if (!$user || !pelago_remember_admits($user)) {
            return false;
        }
        pelago_open_session((int) $user['id']);
        return true;
    });
}

/**
 * Runs $write, which stores what this session's key sealed, under the shared
 * sign-in lock and only while the session is still signed in. A master
 * password change reseals every secret and ends every other session under
 * the exclusive lock, so nothing sealed under the key it replaced is stored
 * after it. Taken before any store transaction opens (the change takes the
 * lock, then the store).
 *
 * @template T
 * @param callable(): T $write
 * @return T
 */
function pelago_store_sealed(callable $write): mixed
{
    return pelago_with_sign_in_lock(false, static function () use ($write): mixed {
        if (pelago_session_user() === 0) {
            throw new MissingMasterKeyException();
        }
        return $write();
    });
}

/**
 * Ends every signed-in session, wherever it was opened, and revokes the
 * remember token, under the exclusive sign-in lock. Answers the new
 * generation, for a session that is to stay signed in.
 */
function pelago_end_all_sessions(PDO $db, int $userId): string
{
    return pelago_with_sign_in_lock(true, static function () use ($db, $userId): string {
        $db->prepare("UPDATE app_users SET remember_token = '' WHERE id = ?")->execute([$userId]);
        return pelago_new_session_generation();
    });
}

/**
 * The refusal when the data folder is not ours alone: a clear message,
 * nothing written. The desktop window shows it in place of the page that
 * asked, from the X-Pelago-Refusal header (the reason and the command, each
 * percent-encoded, so a path reaches it byte for byte).
 */
function pelago_refuse_session(DataFolderRefused $e): never
{
    error_log('[session.php] ' . $e->getMessage());
    http_response_code(503);
    header('X-Pelago-Refusal: reason=' . rawurlencode($e->reason) . '&command=' . rawurlencode($e->command));
    header('Content-Type: application/json; charset=utf-8');
    // A path in it need not be UTF-8: the header carries its bytes.
    echo json_encode(['success' => false, 'error' => $e->getMessage()], JSON_INVALID_UTF8_SUBSTITUTE);
    exit;
}
