<?php
// Cleaning of attachment input records (name, type, Base64 content) into the
// SMTP engine's attachment records; shared by sending at once and the
// worker's outbox sender, so both drop and rename exactly alike.
declare(strict_types=1);

/**
 * @param list<mixed> $inputs attachment input records as the page sent them
 * @return list<array{name:string,type:string,content:string}>
 */
function mail_clean_attachments(array $inputs): array
{
    $out = [];
    foreach ($inputs as $item) {
        if (!is_array($item)) {
            continue;
        }
        $name = str_replace(['/', '\\', "\r", "\n", '"', "'"], '', mail_attachment_text($item['name'] ?? 'attachment'));
        $type = str_replace(["\r", "\n"], '', mail_attachment_text($item['type'] ?? 'application/octet-stream'));
        if (!preg_match('/^[A-Za-z0-9_.+\-]+\/[A-Za-z0-9_.+\-]+$/', $type)) {
            $type = 'application/octet-stream';
        }
        $content = mail_strict_base64(mail_attachment_text($item['content'] ?? ''));
        if ($content === null) {
            continue;
        }
        $out[] = ['name' => $name === '' ? 'attachment' : $name, 'type' => $type, 'content' => $content];
    }
    return $out;
}

function mail_attachment_text(mixed $v): string
{
    return is_string($v) || is_int($v) || is_float($v) ? (string) $v : '';
}

/**
 * Strict Base64 (RFC 4648): white space skipped, padding optional but correct
 * when present, nothing after it. Null when the text is not such Base64, so a
 * data: URL or URL-safe Base64 is never read as file bytes.
 */
function mail_strict_base64(string $text): ?string
{
    $clean = (string) preg_replace('/\s+/', '', $text);
    if (!preg_match('/^[A-Za-z0-9+\/]*(={0,2})$/', $clean, $m)) {
        return null;
    }
    $pad = strlen($m[1]);
    $len = strlen($clean);
    if ($pad > 0 && $len % 4 !== 0) {
        return null;
    }
    if ($pad === 0 && $len % 4 === 1) {
        return null;
    }
    $decoded = base64_decode($clean, true);
    return $decoded === false ? null : $decoded;
}
