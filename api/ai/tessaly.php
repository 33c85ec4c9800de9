<?php
// The Tessaly link: the guardians of the sibling data file, the five link
// settings, and the three services of the sibling that the link calls.
// The Tessaly Key is stored only encrypted; every outward call is made once.
declare(strict_types=1);

require_once __DIR__ . '/assistant.php';

/** Sent to the sibling's bridge endpoint: the shell web view's own user agent. */
const TESSALY_USER_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 TessalyDesktop/1.0';
const TESSALY_SYNC_TIMEOUT = 30;
const TESSALY_CREATE_TIMEOUT = 25;
const TESSALY_BRIDGE_CONNECT_TIMEOUT = 5;
const TESSALY_BRIDGE_TIMEOUT = 15;

/** The plain settings of the link, besides the key. */
const TESSALY_PLAIN_SETTINGS = ['tessaly_guardian_id', 'tessaly_guardian_name', 'tessaly_user_name', 'tessaly_language'];

/** @return list<array<string,mixed>> the guardian records of the data file, in order */
function tessaly_guardians(): array
{
    $list = loadTessalyProofreadData()['guardians'] ?? [];
    return is_array($list) ? array_values(array_filter($list, 'is_array')) : [];
}

/** The record whose id is exactly $id, or null. */
function tessaly_guardian_by_id(string $id): ?array
{
    foreach (tessaly_guardians() as $g) {
        if (is_string($g['id'] ?? null) && $g['id'] === $id) {
            return $g;
        }
    }
    return null;
}

/**
 * The guardian a profile names: a translation key "guardian.ID.name", else a
 * display name (ASCII case ignored) or an id in lower case.
 */
function resolveTessalyGuardian(string $reference, array $guardians): ?array
{
    $reference = trim($reference);
    if ($reference === '') {
        return null;
    }
    if (preg_match('/^guardian\.([A-Za-z0-9_-]+)\.name$/', $reference, $m)) {
        foreach ($guardians as $g) {
            if (($g['id'] ?? null) === strtolower($m[1])) {
                return $g;
            }
        }
    }
    foreach ($guardians as $g) {
        $name = $g['name'] ?? null;
        if ((is_string($name) && strcasecmp($name, $reference) === 0) || ($g['id'] ?? null) === strtolower($reference)) {
            return $g;
        }
    }
    return null;
}

/** @return array<string,string> the plain link settings, trimmed, '' when missing */
function tessaly_read_settings(PDO $db): array
{
    $st = $db->prepare('SELECT key, value FROM mail_settings WHERE key IN (?, ?, ?, ?)');
    $st->execute(TESSALY_PLAIN_SETTINGS);
    $rows = $st->fetchAll(PDO::FETCH_KEY_PAIR);
    $out = [];
    foreach (TESSALY_PLAIN_SETTINGS as $k) {
        $out[$k] = trim((string) ($rows[$k] ?? ''));
    }
    return $out;
}

/**
 * Writes settings rows together: a failure leaves none of them written, so a
 * link never ends half made (a key without its guardian). The Tessaly Key is
 * encrypted under $masterKey (taken from the session before it was released);
 * without one nothing is written.
 * @param array<string,string> $plain
 */
function tessaly_write_settings(PDO $db, array $plain, ?string $tessalyKey = null, string $masterKey = ''): void
{
    $write = static function (array $plain): void {
        Database::writeTransaction(static function (PDO $db) use ($plain): void {
            $st = $db->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)
                                ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP');
            foreach ($plain as $k => $v) {
                $st->execute([$k, $v]);
            }
        });
    };
    if ($tessalyKey === null) {
        $write($plain);
        return;
    }
    // Sealed under the session's key: stored only while that key is in force.
    pelago_store_sealed(static fn () => $write(['tessaly_key' => encrypt_payload(trim($tessalyKey), $masterKey !== '' ? $masterKey : null)] + $plain));
}

function tessaly_post_json(string $url, array $body, int $timeout, int $connectTimeout = 0, string $userAgent = ''): AiHttpResult
{
    return ai_http('POST', $url, ['Content-Type: application/json'],
        json_encode($body, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE),
        $timeout, $connectTimeout, $userAgent);
}

/** The sibling web app's address that signs the user in with a one-time token. */
function tessaly_launch_url(string $token): string
{
    return ai_tessaly_origin() . '/#bridge=' . urlencode($token);
}
