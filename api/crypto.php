<?php
// Payload encryption under the master key, key derivation, re-encryption of
// stored secrets from one key to another, and the stored API keys.
// The session never holds the master key in the clear: it holds it encrypted
// under a random per-session secret that lives only in an HttpOnly cookie.
declare(strict_types=1);

require_once __DIR__ . '/config.php';

/** Raised when a secret would have to be stored but no master key is available. */
final class MissingMasterKeyException extends RuntimeException
{
    public function __construct()
    {
        parent::__construct('The master key is not available. Please unlock Pelago Mail and try again.');
    }
}

const PELAGO_SESSION_KEY_COOKIE = 'pelago_sk';

/** The secret that wraps this session's master key; '' when the browser sent none. */
function pelago_session_secret(): string
{
    $v = $GLOBALS['pelago_session_secret'] ?? ($_COOKIE[PELAGO_SESSION_KEY_COOKIE] ?? '');
    return is_string($v) && preg_match('/^[0-9a-f]{64}$/', $v) ? $v : '';
}

/**
 * The session's master key, or '' when the session holds none. Endpoints
 * release the session's lock early; what was read stays in $_SESSION.
 */
function pelago_session_key(): string
{
    if (!isset($_SESSION['master_key']) || !is_string($_SESSION['master_key'])) {
        return '';
    }
    $secret = pelago_session_secret();
    if ($secret === '' || $_SESSION['master_key'] === '') {
        return '';
    }
    $key = decrypt_payload($_SESSION['master_key'], $secret);
    return preg_match('/^[0-9a-fA-F]{64}$/', $key) ? $key : '';
}

/** Places a master key in the session ('' removes it). */
function pelago_set_session_key(string $key): void
{
    if ($key === '') {
        unset($_SESSION['master_key']);
        return;
    }
    // A new secret at each key placed, not the one the browser sent: one an
    // earlier version asked the window to keep on disk stops being of use.
    $secret = $GLOBALS['pelago_session_secret'] ?? '';
    if ($secret === '' && headers_sent()) {
        $secret = pelago_session_secret();
    }
    if ($secret === '') {
        $secret = pelago_new_session_secret();
    }
    $_SESSION['master_key'] = encrypt_payload($key, $secret);
}

/**
 * Gives the browser a new session secret and binds the session to it (the
 * session file holds its hash only). A session file is named by the
 * session's id, so the data folder holds every id: the secret, never kept
 * on disk, is what makes a request the browser's.
 */
function pelago_new_session_secret(): string
{
    $secret = bin2hex(random_bytes(32));
    $GLOBALS['pelago_session_secret'] = $secret;
    $_SESSION['pelago_bound'] = hash('sha256', $secret);
    if (!headers_sent()) {
        $https = $_SERVER['HTTPS'] ?? '';
        // No expiry: a window that keeps cookies on disk keeps none
        // without one, so the data folder never holds what unwraps the key.
        setcookie(PELAGO_SESSION_KEY_COOKIE, $secret, [
            'path' => '/',
            'httponly' => true,
            'samesite' => 'Lax',
            'secure' => is_string($https) && $https !== '' && strtolower($https) !== 'off',
        ]);
    }
    return $secret;
}

/** Whether the request carries the secret the session was bound to at sign-in. */
function pelago_session_bound(): bool
{
    $bound = $_SESSION['pelago_bound'] ?? '';
    $secret = pelago_session_secret();
    return is_string($bound) && $secret !== '' && hash_equals($bound, hash('sha256', $secret));
}

/**
 * The key in force now as the desktop shell hands it: the shell passes a
 * memory file it rewrites at every key change and names its descriptor in
 * PELAGO_MASTER_KEY_FD (standard input), so a key change needs no restart of
 * this server. Empty text: no key. Null when no descriptor is named (the
 * server was started some other way).
 */
function pelago_handed_key(): ?string
{
    $fd = getenv('PELAGO_MASTER_KEY_FD');
    if (!is_string($fd) || !preg_match('/^\d{1,4}$/', $fd)) {
        return null;
    }
    // A memory file opens only through these (not through /proc/self/fd/N),
    // and php://fd/N only from the command line.
    $handle = @fopen($fd === '0' ? 'php://stdin' : 'php://fd/' . $fd, 'rb');
    if ($handle === false) {
        return '';
    }
    try {
        return pelago_read_shared_text($handle) ?? '';
    } finally {
        fclose($handle);
    }
}

// About a second in all, then no key: a file that never checks is not waited on for ever.
const PELAGO_SHARED_TEXT_TRIES = 60;

/**
 * The text of the shell's self-checking record ("sha256:" + 16 hex digits of
 * the text's SHA-256 + "\n" + text), or null when no whole record is read.
 * Every holder of the file shares its offset, and the shell rewrites it in
 * place: a read that does not check (another reader moved the offset, a
 * rewrite is half done) is read again.
 *
 * @param resource $handle
 */
function pelago_read_shared_text($handle): ?string
{
    for ($try = 0; $try < PELAGO_SHARED_TEXT_TRIES; $try++) {
        if ($try > 0) {
            usleep(min(1000 * $try, 20000));
        }
        if (fseek($handle, 0) !== 0) {
            continue;
        }
        $record = stream_get_contents($handle, 4096);
        if (is_string($record) && preg_match('/\Asha256:([0-9a-f]{16})\n(.*)\z/s', $record, $m)
            && hash_equals($m[1], substr(hash('sha256', $m[2]), 0, 16))) {
            return $m[2];
        }
    }
    return null;
}

/** The master key in force: the shell's handed key, else the one the server was started with, or ''. */
function pelago_environment_key(): string
{
    $handed = pelago_handed_key();
    if ($handed !== null) {
        return preg_match('/^[0-9a-fA-F]{64}$/', $handed) ? $handed : '';
    }
    $key = trim((string) getenv('PELAGO_MASTER_KEY'));
    if ($key === '' && is_file(MASTER_KEY_PATH)) {
        $file = trim((string) @file_get_contents(MASTER_KEY_PATH));
        $key = preg_match('/^[0-9a-fA-F]{64}$/', $file) ? $file : '';
    }
    return preg_match('/^[0-9a-fA-F]{64}$/', $key) ? $key : '';
}

/** True when the request's remember cookie matches the stored hash. */
function pelago_remember_matches(string $storedHash): bool
{
    $cookie = $_COOKIE['pelago_remember'] ?? '';
    return is_string($cookie) && $cookie !== '' && $storedHash !== ''
        && hash_equals($storedHash, hash('sha256', $cookie));
}

/**
 * Whether the remember cookie admits the request for this app_users row
 * (require_login, remember_token). The desktop window keeps it between
 * starts: with the lock on it opens nothing, whatever it holds.
 */
function pelago_remember_admits(array $user): bool
{
    return (int) $user['require_login'] === 0
        && pelago_remember_matches((string) $user['remember_token']);
}

/**
 * This server run: the shell gives every start a new set-up token. A session
 * belongs to the run that opened it, so one a window kept from an earlier
 * start never skips the password.
 */
function pelago_run_id(): string
{
    return hash('sha256', 'pelago-run:' . (string) getenv('PELAGO_SETUP_TOKEN'));
}

/**
 * Opens the session for the master user with the environment's key. The id
 * the browser sent may be one a page on another local port planted (cookies
 * are not scoped by port): the admitted session always gets a new one.
 */
function pelago_open_session(int $userId): void
{
    pelago_renew_session_id();
    pelago_sign_in_session($userId);
    pelago_set_session_key(pelago_environment_key());
}

/**
 * Moves the session to a new id before it is signed in. What it leaves
 * behind is deleted only when it was this browser's (bound to its secret):
 * an id alone may name the owner's signed-in session, which a request that
 * only knows the id must leave as it was.
 */
function pelago_renew_session_id(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        session_regenerate_id(pelago_session_bound());
    }
}

function pelago_effective_key(?string $key): string
{
    return $key ?? pelago_session_key();
}

/**
 * "v1:" + Base64(IV 12 | tag 16 | AES-256-GCM ciphertext). Without a key this
 * fails: a secret is never stored in the clear.
 */
function encrypt_payload(string $plaintext, ?string $key = null): string
{
    if ($plaintext === '') {
        return '';
    }
    $key = pelago_effective_key($key);
    if ($key === '') {
        throw new MissingMasterKeyException();
    }
    $raw = @hex2bin($key);
    if ($raw === false || strlen($raw) !== 32) {
        return '';
    }
    $iv = random_bytes(12);
    $tag = '';
    $cipher = openssl_encrypt($plaintext, 'aes-256-gcm', $raw, OPENSSL_RAW_DATA, $iv, $tag, '', 16);
    if ($cipher === false) {
        return '';
    }
    return 'v1:' . base64_encode($iv . $tag . $cipher);
}

/** The plaintext, or '' on any failure; never the stored text itself. */
function decrypt_payload(?string $payload, ?string $key = null): string
{
    if ($payload === null || $payload === '') {
        return '';
    }
    $key = pelago_effective_key($key);
    $raw = $key === '' ? false : @hex2bin($key);
    if ($raw === false || strlen($raw) !== 32) {
        return '';
    }
    if (str_starts_with($payload, 'v1:')) {
        $bin = base64_decode(substr($payload, 3), false);
        if ($bin === false || strlen($bin) < 28) {
            return '';
        }
        $plain = openssl_decrypt(substr($bin, 28), 'aes-256-gcm', $raw, OPENSSL_RAW_DATA, substr($bin, 0, 12), substr($bin, 12, 16));
        return $plain === false ? '' : $plain;
    }
    return pelago_decrypt_legacy($payload, $raw);
}

/**
 * True for a value that has the shape of an encrypted payload, current
 * ("v1:...") or older (Base64 of an IV and whole cipher blocks), whatever key
 * it is under: such a value is never taken for a plain password.
 */
function pelago_is_encrypted_payload(string $value): bool
{
    if (str_starts_with($value, 'v1:')) {
        return true;
    }
    $bin = base64_decode($value, true);
    return $bin !== false && strlen($bin) >= 32 && strlen($bin) % 16 === 0;
}

/** The older AES-256-CBC form: Base64(IV 16 | ciphertext), no authentication. */
function pelago_decrypt_legacy(string $payload, string $rawKey): string
{
    $bin = base64_decode($payload, false);
    if ($bin === false || strlen($bin) < 16) {
        return '';
    }
    $cipher = substr($bin, 16);
    if ($cipher === '' || strlen($cipher) % 16 !== 0) {
        return '';
    }
    $plain = @openssl_decrypt($cipher, 'aes-256-cbc', $rawKey, OPENSSL_RAW_DATA, substr($bin, 0, 16));
    return $plain === false ? '' : $plain;
}

/** PBKDF2-HMAC-SHA256, 600,000 iterations, 32 bytes as 64 lowercase hex digits. */
function derive_master_key(string $password, string $salt): string
{
    return bin2hex(openssl_pbkdf2($password, $salt, 32, 600000, 'sha256'));
}

/** The master key of earlier versions, used only to migrate their payloads. */
function legacy_master_key(string $password, string $salt): string
{
    return hash('sha256', $password . $salt);
}

/**
 * Re-encrypts one stored value from $oldKey to $newKey. Returns the new value,
 * or null when it stays as it is (empty, already under the new key, or opened
 * by neither). A legacy (unauthenticated) value is opened with the old key
 * only: trying the new key first would accept a chance padding match.
 */
function pelago_reencrypt_value(string $value, string $oldKey, string $newKey): ?string
{
    if ($value === '') {
        return null;
    }
    if (str_starts_with($value, 'v1:') && decrypt_payload($value, $newKey) !== '') {
        return null;
    }
    $plain = decrypt_payload($value, $oldKey);
    if ($plain === '' || $plain === $value) {
        return null;
    }
    $out = encrypt_payload($plain, $newKey);
    return $out === '' ? null : $out;
}

/** Re-encrypts the account passwords that $legacyKey opens; returns the rows written. */
function migrate_credential_keys(PDO $db, string $legacyKey, string $newKey): int
{
    if ($legacyKey === '' || $newKey === '' || strtolower($legacyKey) === strtolower($newKey)) {
        return 0;
    }
    $rows = $db->query('SELECT id, password, smtp_password FROM mail_accounts')->fetchAll(PDO::FETCH_ASSOC);
    $update = $db->prepare('UPDATE mail_accounts SET password = :p, smtp_password = :s WHERE id = :id');
    $count = 0;
    foreach ($rows as $row) {
        $p = (string) ($row['password'] ?? '');
        $s = (string) ($row['smtp_password'] ?? '');
        $np = pelago_reencrypt_value($p, $legacyKey, $newKey);
        $ns = pelago_reencrypt_value($s, $legacyKey, $newKey);
        if ($np === null && $ns === null) {
            continue;
        }
        $update->execute([':p' => $np ?? $p, ':s' => $ns ?? $s, ':id' => $row['id']]);
        $count++;
    }
    return $count;
}

/** Settings rows that hold API keys as encrypted payloads. */
const PELAGO_SECRET_SETTINGS = ['gemini_api_key', 'tessaly_key', 'freeimage_api_key'];

/**
 * Re-encrypts every stored secret (account and SMTP passwords, every stored
 * API key) from one key to another. The caller owns the transaction.
 */
function pelago_reencrypt_all_secrets(PDO $db, string $oldKey, string $newKey): void
{
    migrate_credential_keys($db, $oldKey, $newKey);
    $read = $db->prepare('SELECT value FROM mail_settings WHERE key = ?');
    $write = $db->prepare('UPDATE mail_settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = ?');
    foreach (PELAGO_SECRET_SETTINGS as $name) {
        $read->execute([$name]);
        $value = (string) ($read->fetchColumn() ?: '');
        $new = pelago_reencrypt_value($value, $oldKey, $newKey);
        if ($new !== null) {
            $write->execute([$new, $name]);
        }
    }
}

function pelago_get_secret_setting(PDO $db, string $name): string
{
    $st = $db->prepare('SELECT value FROM mail_settings WHERE key = ?');
    $st->execute([$name]);
    $value = $st->fetchColumn();
    return trim(decrypt_payload(is_string($value) ? $value : ''));
}

/** Stores an API key encrypted under the session's key; blanks clear it. */
function pelago_save_secret_setting(PDO $db, string $name, string $key): void
{
    $key = trim($key);
    $value = $key === '' ? '' : encrypt_payload($key);
    $db->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP')
        ->execute([$name, $value]);
}

/** Encrypts a plaintext key of an earlier version under the session's key. */
function pelago_migrate_secret_setting(PDO $db, string $name): void
{
    $st = $db->prepare('SELECT value FROM mail_settings WHERE key = ?');
    $st->execute([$name]);
    $value = (string) ($st->fetchColumn() ?: '');
    if ($value === '' || str_starts_with($value, 'v1:') || pelago_session_key() === '') {
        return;
    }
    pelago_save_secret_setting($db, $name, $value);
}

function get_gemini_api_key(PDO $db): string
{
    return pelago_get_secret_setting($db, 'gemini_api_key');
}

function save_gemini_api_key(PDO $db, string $key): void
{
    pelago_save_secret_setting($db, 'gemini_api_key', $key);
}

function migrate_gemini_key(PDO $db): void
{
    pelago_migrate_secret_setting($db, 'gemini_api_key');
}

function get_tessaly_key(PDO $db): string
{
    return pelago_get_secret_setting($db, 'tessaly_key');
}

function save_tessaly_key(PDO $db, string $key): void
{
    pelago_save_secret_setting($db, 'tessaly_key', $key);
}

function migrate_tessaly_key(PDO $db): void
{
    pelago_migrate_secret_setting($db, 'tessaly_key');
}
