<?php
// Clear Guard actions of the mail endpoint: the statistics of the settings tab
// and the removal of one sender rule. Both read and write the store only.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
if (is_file(__DIR__ . '/settings.php')) {
    require_once __DIR__ . '/settings.php'; // maskGeminiKey
}

const MAIL_CLEAR_GUARD_NEWEST_RULES = 10;

function mail_clear_guard_stats(PDO $db): array
{
    $setting = function (string $name, string $default) use ($db): string {
        $st = $db->prepare('SELECT value FROM mail_settings WHERE key = ?');
        $st->execute([$name]);
        $v = $st->fetchColumn();
        return is_string($v) ? $v : $default;
    };
    $count = function (string $sql, array $params = []) use ($db): int {
        $st = $db->prepare($sql);
        $st->execute($params);
        return (int) $st->fetchColumn();
    };
    $rules = function (string $action) use ($db): array {
        $st = $db->prepare('SELECT id, sender, created_at FROM mail_filters WHERE action = ? ORDER BY id DESC LIMIT '
            . MAIL_CLEAR_GUARD_NEWEST_RULES);
        $st->execute([$action]);
        return array_map(fn (array $r) => ['id' => (int) $r['id'], 'sender' => $r['sender'], 'created_at' => $r['created_at']],
            $st->fetchAll());
    };
    $key = get_gemini_api_key($db);
    // Stored dates are UTC texts of the form 2024-03-05T14:07:09Z: text order is time order.
    $today = gmdate('Y-m-d') . 'T00:00:00Z';

    return ['success' => true, 'data' => [
        'enabled' => $setting('clear_guard_enabled', '1'),
        'strength' => $setting('spam_strength', 'medium'),
        'gemini_api_key' => '',
        'gemini_api_key_masked' => maskGeminiKey($key),
        'has_gemini_key' => $key !== '',
        'spam_blocked' => $count('SELECT COUNT(*) FROM cached_headers WHERE is_spam = 1'),
        'ai_scanned' => $count('SELECT COUNT(*) FROM cached_headers WHERE ai_scanned = 1'),
        'unscanned' => $count("SELECT COUNT(*) FROM cached_headers WHERE is_spam = 0 AND is_read = 0 AND ai_scanned = 0 AND folder = 'INBOX'"),
        'blocked_today' => $count('SELECT COUNT(*) FROM cached_headers WHERE is_spam = 1 AND date >= ?', [$today]),
        'blocklist' => $count("SELECT COUNT(*) FROM mail_filters WHERE action = 'block'"),
        'allowlist' => $count("SELECT COUNT(*) FROM mail_filters WHERE action = 'allow'"),
        'blocked_senders' => $rules('block'),
        'allowed_senders' => $rules('allow'),
    ]];
}

function mail_unblock_sender(PDO $db): array
{
    $id = mail_int(mail_input()['id'] ?? 0);
    if ($id > 0) {
        $db->prepare('DELETE FROM mail_filters WHERE id = ?')->execute([$id]);
    }
    return ['success' => true];
}
