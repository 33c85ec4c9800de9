<?php
// Settings, signature and template actions of the mail endpoint, and the
// display form of a stored API key (`maskGeminiKey`), which every action that
// mentions a key answers instead of the key itself.
//
// Divisions, in order: key masking; settings; signatures; templates.
declare(strict_types=1);

require_once __DIR__ . '/common.php';

// ---- key masking ------------------------------------------------------------

/**
 * The form of an API key that may be shown: empty for no key, eight bullets
 * for a short key (too little to hide a part of), else its first and last four
 * bytes around an ellipsis.
 */
function maskGeminiKey(string $key): string
{
    $key = trim($key);
    if ($key === '') {
        return '';
    }
    if (strlen($key) <= 10) {
        return str_repeat("\u{2022}", 8);
    }
    return substr($key, 0, 4) . "\u{2026}" . substr($key, -4);
}

// ---- settings ---------------------------------------------------------------

/** Settings keys that `save_setting` writes; null = any text, else the exact values allowed and the refusal. */
const MAIL_SETTING_RULES = [
    'sync_method' => [['polling', 'idle'], 'Invalid sync method.'],
    'clear_guard_enabled' => [['0', '1'], 'Invalid Clear Guard toggle.'],
    'spam_strength' => [['low', 'medium', 'high'], 'Invalid protection strength.'],
    'gemini_api_key' => null,
    'freeimage_api_key' => null,
    'freeimage_relay_enabled' => [['0', '1'], 'Invalid image hosting toggle.'],
];

function mail_get_settings(PDO $db): array
{
    $stored = $db->query('SELECT key, value FROM mail_settings')->fetchAll(PDO::FETCH_KEY_PAIR);
    $key = get_gemini_api_key($db);
    return ['success' => true, 'data' => [
        'sync_method' => (string) ($stored['sync_method'] ?? 'polling'),
        'gemini_api_key' => '',
        'gemini_api_key_masked' => maskGeminiKey($key),
        'has_gemini_key' => $key !== '',
        'clear_guard_enabled' => (string) ($stored['clear_guard_enabled'] ?? '1'),
        'spam_strength' => (string) ($stored['spam_strength'] ?? 'medium'),
        // The image relay's state, so the settings view shows the truth: the
        // switch, and whether a readable key is stored (never the key itself).
        'freeimage_relay_enabled' => (string) ($stored['freeimage_relay_enabled'] ?? '0'),
        'has_freeimage_key' => pelago_get_secret_setting($db, 'freeimage_api_key') !== '',
        // Compose refuses attachments that would push a request past this.
        'max_request_bytes' => settings_ini_bytes((string) ini_get('post_max_size')),
    ]];
}

/** An ini size ("64M", "8388608", "1G") in bytes; 0 means no limit. */
function settings_ini_bytes(string $size): int
{
    $size = trim($size);
    if (preg_match('/^(\d+)\s*([KMG]?)$/i', $size, $m) !== 1) {
        return 0;
    }
    $shift = ['' => 0, 'K' => 10, 'M' => 20, 'G' => 30][strtoupper($m[2])];
    return (int) $m[1] << $shift;
}

function mail_save_setting(PDO $db): array
{
    $in = mail_input();
    settings_save(trim(mail_text($in['key'] ?? '')), $in['value'] ?? null);
    return ['success' => true, 'message' => 'Setting saved.'];
}

/**
 * A request value as setting text: numbers in decimal, true as '1', false and
 * null as ''. A list or object is refused rather than stored as something else.
 */
function settings_value_text(mixed $value): string
{
    if ($value === null || $value === false) {
        return '';
    }
    if ($value === true) {
        return '1';
    }
    if (is_int($value) || is_float($value) || is_string($value)) {
        return trim((string) $value);
    }
    throw new MailError('Setting value must be text.');
}

/** Validates and stores one setting; API keys are stored encrypted, never in the clear. */
function settings_save(string $key, mixed $rawValue): void
{
    if (!array_key_exists($key, MAIL_SETTING_RULES)) {
        throw new MailError('Unknown setting key.');
    }
    $value = settings_value_text($rawValue);
    $rule = MAIL_SETTING_RULES[$key];
    if ($rule !== null && !in_array($value, $rule[0], true)) {
        throw new MailError($rule[1]);
    }
    $secret = in_array($key, ['gemini_api_key', 'freeimage_api_key'], true);
    if ($secret && $value !== '' && pelago_session_key() === '') {
        // Checked before anything is written: a key that could not be read back must not look saved.
        throw new MissingMasterKeyException();
    }
    if ($secret) {
        pelago_store_sealed(static fn () => Database::retry(static fn (PDO $db) => pelago_save_secret_setting($db, $key, $value)));
        return;
    }
    Database::retry(static function (PDO $db) use ($key, $value): void {
        $db->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)
                      ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP')
            ->execute([$key, $value]);
    });
}

// ---- signatures -------------------------------------------------------------

function mail_list_signatures(PDO $db): array
{
    $rows = $db->query('SELECT id, name, html, is_default, created_at FROM signatures ORDER BY is_default DESC, name ASC')
        ->fetchAll(PDO::FETCH_ASSOC);
    foreach ($rows as &$row) {
        $row['id'] = (int) $row['id'];
        $row['is_default'] = (int) $row['is_default'];
    }
    return ['success' => true, 'data' => $rows];
}

function mail_save_signature(PDO $db): array
{
    $in = mail_input();
    $id = mail_int($in['id'] ?? 0);
    $name = trim(mail_text($in['name'] ?? ''));
    $html = mail_text($in['html'] ?? '');
    $isDefault = !empty($in['is_default']) ? 1 : 0;
    if ($name === '' || trim($html) === '') {
        throw new MailError('Signature name and HTML are required.');
    }
    // One transaction: a failure after the default mark was cleared must not leave the library without a default.
    $id = Database::writeTransaction(static function (PDO $db) use ($id, $name, $html, $isDefault): int {
        if ($isDefault === 1) {
            $db->exec('UPDATE signatures SET is_default = 0');
        }
        if ($id !== 0) {
            $db->prepare('UPDATE signatures SET name = ?, html = ?, is_default = ? WHERE id = ?')
                ->execute([$name, $html, $isDefault, $id]);
            return $id;
        }
        $db->prepare('INSERT INTO signatures (name, html, is_default) VALUES (?, ?, ?)')->execute([$name, $html, $isDefault]);
        return (int) $db->lastInsertId();
    });
    return ['success' => true, 'id' => $id, 'message' => 'Signature saved.'];
}

function mail_delete_signature(PDO $db): array
{
    $id = settings_request_id('Signature ID is required.');
    $db->prepare('DELETE FROM signatures WHERE id = ?')->execute([$id]);
    return ['success' => true];
}

function mail_set_default_signature(PDO $db): array
{
    $id = settings_request_id('Signature ID is required.');
    Database::writeTransaction(static function (PDO $db) use ($id): void {
        $db->exec('UPDATE signatures SET is_default = 0');
        $db->prepare('UPDATE signatures SET is_default = 1 WHERE id = ?')->execute([$id]);
    });
    return ['success' => true];
}

// ---- templates --------------------------------------------------------------

function mail_list_templates(PDO $db): array
{
    $rows = $db->query('SELECT id, name, html, created_at FROM templates ORDER BY name ASC')->fetchAll(PDO::FETCH_ASSOC);
    foreach ($rows as &$row) {
        $row['id'] = (int) $row['id'];
    }
    return ['success' => true, 'data' => $rows];
}

function mail_save_template(PDO $db): array
{
    $in = mail_input();
    $id = mail_int($in['id'] ?? 0);
    $name = trim(mail_text($in['name'] ?? ''));
    $html = mail_text($in['html'] ?? '');
    if ($name === '' || trim($html) === '') {
        throw new MailError('Template name and HTML are required.');
    }
    if ($id !== 0) {
        $db->prepare('UPDATE templates SET name = ?, html = ? WHERE id = ?')->execute([$name, $html, $id]);
    } else {
        $db->prepare('INSERT INTO templates (name, html) VALUES (?, ?)')->execute([$name, $html]);
        $id = (int) $db->lastInsertId();
    }
    return ['success' => true, 'id' => $id, 'message' => 'Template saved.'];
}

function mail_delete_template(PDO $db): array
{
    $id = settings_request_id('Template ID is required.');
    $db->prepare('DELETE FROM templates WHERE id = ?')->execute([$id]);
    return ['success' => true];
}

// ---- helpers ----------------------------------------------------------------

/** `id` from the query string, else the request input; absent or 0 fails with $error. */
function settings_request_id(string $error): int
{
    $id = mail_int($_GET['id'] ?? mail_input()['id'] ?? 0);
    if ($id === 0) {
        throw new MailError($error);
    }
    return $id;
}
