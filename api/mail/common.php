<?php
// Shared pieces of the mail endpoint's actions: request input, typed
// parameters, the reply, the catch-all's failure reply, account resolution,
// and the worker's sync problems as the page reads them.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
require_once __DIR__ . '/../Database.php';
require_once __DIR__ . '/../crypto.php';
require_once __DIR__ . '/../error_reporter.php';

/** A failure with a sentence for the user; the catch-all answers it with 400. */
class MailError extends RuntimeException
{
    public function __construct(string $message, public readonly int $status = 400)
    {
        parent::__construct($message);
    }
}

/** The request body as a JSON object, else the form fields. */
function mail_input(): array
{
    static $input = null;
    if ($input === null) {
        $raw = file_get_contents('php://input');
        $json = is_string($raw) && $raw !== '' ? json_decode($raw, true) : null;
        // Only an object counts: a JSON list or scalar leaves the form fields in charge.
        $input = is_array($json) && str_starts_with(ltrim($raw), '{') ? $json : $_POST;
    }
    return $input;
}

/** A parameter from the query string, else the form fields, else the JSON body. */
function mail_param(string $name, mixed $default = null): mixed
{
    return $_GET[$name] ?? $_POST[$name] ?? mail_input()[$name] ?? $default;
}

/** Set when present and not empty, zero or false. */
function mail_flag(mixed $v): bool
{
    if (is_bool($v)) {
        return $v;
    }
    if (is_int($v) || is_float($v)) {
        return $v != 0;
    }
    if (is_string($v)) {
        $t = strtolower(trim($v));
        return !($t === '' || $t === '0' || $t === 'false');
    }
    return !empty($v);
}

/** An integer from its leading digits; a text without them reads as 0. */
function mail_int(mixed $v): int
{
    if (is_int($v)) {
        return $v;
    }
    if (is_float($v)) {
        return (int) $v;
    }
    if (is_bool($v)) {
        return (int) $v;
    }
    if (!is_string($v)) {
        return 0;
    }
    return preg_match('/^\s*([+-]?\d+)/', $v, $m) ? (int) $m[1] : 0;
}

function mail_text(mixed $v): string
{
    return is_string($v) || is_int($v) || is_float($v) ? (string) $v : '';
}

/** True for a colour as the store keeps it: "#" and six hexadecimal digits. */
function mail_is_color(string $v): bool
{
    return preg_match('/^#[0-9a-fA-F]{6}$/D', $v) === 1;
}

const MAIL_BAD_COLOR = 'Colour must be "#" followed by six hexadecimal digits, such as #C5A059.';

/** A colour from a request, trimmed: a colour as stored, or empty for none; any other text is refused. */
function mail_color_input(string $v): string
{
    $v = trim($v);
    if ($v !== '' && !mail_is_color($v)) {
        throw new MailError(MAIL_BAD_COLOR);
    }
    return $v;
}

/** A message UID from a request: decimal digits only, so "1:*" never reaches a server. */
function mail_uid(mixed $v): string
{
    $s = is_int($v) ? (string) $v : (is_string($v) ? trim($v) : '');
    if (!preg_match('/^\d{1,10}$/', $s) || (int) $s === 0) {
        throw new MailError('Invalid message UID.');
    }
    return ltrim($s, '0');
}

/** @return list<string> UIDs from a list or a comma-separated text; each must be digits. */
function mail_uid_list(mixed $v): array
{
    $items = is_array($v) ? $v : explode(',', mail_text($v));
    $out = [];
    foreach ($items as $item) {
        if (is_string($item) && trim($item) === '') {
            continue;
        }
        $out[] = mail_uid($item);
    }
    return array_values(array_unique($out));
}

function mail_send_json(array $reply, int $status = 200): void
{
    http_response_code($status);
    echo json_encode($reply, JSON_INVALID_UTF8_SUBSTITUTE);
}

/** Masks IPv4 addresses and ports, as every failure text leaves this endpoint. */
function mail_mask(string $message): string
{
    $message = (string) preg_replace('/\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/', '[ip]', $message);
    return (string) preg_replace('/:\d{2,5}(?=\D|$)/', ':[port]', $message);
}

/** The catch-all: report the failure unmasked, answer it masked. */
function mail_fail(Throwable $e): void
{
    if (class_exists('PelagoErrorReporter', false)) {
        PelagoErrorReporter::sendReport([
            'source' => 'php_web',
            'error_type' => 'php_exception',
            'message' => $e->getMessage(),
            'file' => $e->getFile(),
            'line' => $e->getLine(),
            'stack' => $e->getTraceAsString(),
        ]);
    }
    if (!$e instanceof MailError && !$e instanceof PDOException && !$e instanceof RuntimeException) {
        error_log(get_class($e) . ': ' . $e->getMessage() . ' in ' . $e->getFile() . ':' . $e->getLine());
    }
    $status = $e instanceof MailError ? $e->status : 400;
    if (!headers_sent()) {
        header('Content-Type: application/json; charset=utf-8');
    }
    mail_send_json(['success' => false, 'error' => mail_mask($e->getMessage())], $status);
}

// ---- account resolution ---------------------------------------------------

const MAIL_NO_ACCOUNT = 'No email account configured. Please add your email account.';

/** The account id named by the request (query, form or JSON body), 0 for none. */
function mail_requested_account_id(): int
{
    return max(0, mail_int(mail_param('account_id', 0)));
}

/**
 * The account an action works on, with both passwords decrypted: the requested
 * one, else the active one, else the lowest id, else the legacy settings.
 * With $mustExist an id that no account has fails instead of falling through,
 * so an action that changes or deletes something never acts on another account.
 */
function getActiveAccount(PDO $db, ?int $requestedId = null, bool $mustExist = false): array
{
    $row = false;
    if ($requestedId !== null && $requestedId > 0) {
        $st = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
        $st->execute([$requestedId]);
        $row = $st->fetch();
        if (!$row && $mustExist) {
            throw new MailError('Account not found.');
        }
    }
    if (!$row) {
        $row = $db->query('SELECT * FROM mail_accounts WHERE is_active = 1 ORDER BY id LIMIT 1')->fetch();
    }
    if (!$row) {
        $row = $db->query('SELECT * FROM mail_accounts ORDER BY id LIMIT 1')->fetch();
    }
    if (!$row && mail_migrate_legacy_settings($db)) {
        $row = $db->query('SELECT * FROM mail_accounts WHERE is_active = 1 ORDER BY id LIMIT 1')->fetch();
    }
    if (!$row) {
        throw new MailError(MAIL_NO_ACCOUNT);
    }
    $row['password'] = decrypt_payload((string) ($row['password'] ?? ''));
    $row['smtp_password'] = decrypt_payload((string) ($row['smtp_password'] ?? ''));
    return $row;
}

/**
 * Turns the single-account settings of an earlier version into the first
 * account. The password is stored encrypted (a plain one is encrypted under
 * the session's key) and the legacy entries are removed, so the account keeps
 * logging in on later requests and no password stays in the clear.
 */
function mail_migrate_legacy_settings(PDO $db): bool
{
    $rows = $db->query("SELECT key, value FROM mail_settings WHERE key IN ('host','port','ssl','validate_cert','username','password')")
        ->fetchAll(PDO::FETCH_KEY_PAIR);
    $host = (string) ($rows['host'] ?? '');
    $user = (string) ($rows['username'] ?? '');
    $password = (string) ($rows['password'] ?? '');
    if ($host === '' || $user === '' || $password === '') {
        return false;
    }
    if (decrypt_payload($password) === '' && !pelago_is_encrypted_payload($password)) {
        // A plain password is encrypted before it moves; without a key in the
        // session this fails with the clear master-key error and moves nothing.
        // One already encrypted (under the earlier version's key) moves as it
        // is: the login's key migration opens it with that key.
        $password = encrypt_payload($password);
    }
    $gmail = str_contains($host, 'gmail');
    Database::writeTransaction(function (PDO $db) use ($rows, $host, $user, $password, $gmail): void {
        $db->prepare('INSERT OR IGNORE INTO mail_accounts (account_type, label, email, host, port, ssl, validate_cert, username, password, is_active)
                      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)')
            ->execute([
                $gmail ? 'gmail' : 'imap', $gmail ? 'Gmail' : 'Default Mail', $user, $host,
                isset($rows['port']) ? mail_int($rows['port']) : 993,
                isset($rows['ssl']) && (string) $rows['ssl'] !== '1' ? 0 : 1,
                // Certificate checks stay on unless the old version stored them off.
                isset($rows['validate_cert']) && (string) $rows['validate_cert'] !== '1' ? 0 : 1,
                $user, $password,
            ]);
        $db->exec("DELETE FROM mail_settings WHERE key IN ('host','port','ssl','validate_cert','username','password')");
    });
    return true;
}

const MAIL_HOST_REFUSED = 'Mail server host is not allowed.';

/**
 * Refuses a mail host that the guard does not admit, before any connection.
 * The text never names the host: failure replies carry no addresses.
 */
function mail_require_allowed_host(string $host, string $refusal = MAIL_HOST_REFUSED): void
{
    if (!isAllowedMailHost($host)) {
        throw new MailError($refusal);
    }
}

/**
 * Why the sync worker cannot check each account, by account id: the worker's
 * sentence and since when (ISO 8601, UTC). Accounts it checks are absent.
 *
 * @return array<int, array{cause:string, message:string, since:string}>
 */
function mail_sync_problems(PDO $db): array
{
    $out = [];
    foreach (Database::syncProblems($db) as $id => $p) {
        $out[$id] = ['cause' => $p['cause'], 'message' => $p['message'], 'since' => gmdate('Y-m-d\TH:i:s\Z', $p['since'])];
    }
    return $out;
}
