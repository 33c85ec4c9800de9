<?php
// Streams one attachment part of a message to the mail page, for a download
// or an inline preview. The part is fetched without setting \Seen, a piece at
// a time, each piece decoded and sent on as it comes, so a part of any size
// costs a piece of memory (imap/Download.php); it is typed by its first
// bytes, never by what the message claims; only images and PDFs may show
// inline, everything else (HTML above all) downloads, and the reply is
// sandboxed so nothing in it can run in the application's origin. Errors
// are short plain texts, not JSON; one after the first bytes went cuts the
// reply short (http/StreamedReply.php).
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/Database.php';
require_once __DIR__ . '/crypto.php';
require_once __DIR__ . '/ImapService.php';
require_once __DIR__ . '/imap/MessageRef.php';
require_once __DIR__ . '/imap/Mime.php';
require_once __DIR__ . '/imap/Download.php';
require_once __DIR__ . '/imap/TransferDecoder.php';
require_once __DIR__ . '/http/StreamedReply.php';

/** Types that may be shown inline; all of them are inert in a sandboxed frame. */
const PELAGO_INLINE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'application/pdf'];

function pelago_attachment_fail(int $status, string $text): never
{
    http_response_code($status);
    echo $text;
    exit;
}

/** A query parameter as trimmed text ("" when absent or not a plain value). */
function pelago_attachment_param(string $name): string
{
    $v = $_GET[$name] ?? '';
    return is_string($v) ? trim($v) : '';
}

/** Content-Disposition with the name percent-encoded (RFC 3986) and in its RFC 6266 UTF-8 form. */
function pelago_content_disposition(string $disposition, string $filename): string
{
    $encoded = rawurlencode($filename);
    return $disposition . '; filename="' . $encoded . '"; filename*=UTF-8\'\'' . $encoded;
}

$accountId = (int) pelago_attachment_param('account_id');
$uid = pelago_attachment_param('uid');
$part = pelago_attachment_param('part');
if ($accountId === 0 || $uid === '' || $part === '') {
    pelago_attachment_fail(400, 'Missing required parameters: account_id, uid, part');
}
if (!ImapMessageRef::isUid($uid)) {
    pelago_attachment_fail(400, ImapMessageRef::INVALID_UID);
}
if (!ImapMessageRef::isPart($part)) {
    pelago_attachment_fail(400, ImapMessageRef::INVALID_PART);
}
$uid = ImapMessageRef::uid($uid);
$folder = pelago_attachment_param('folder');
if (preg_match('/[\x00-\x1F\x7F]/', $folder) === 1) {
    pelago_attachment_fail(400, 'Invalid folder.');
}
$filename = pelago_attachment_param('filename');
if ($filename === '') {
    $filename = 'attachment';
}
$inlineAsked = pelago_attachment_param('inline');
$inlineAsked = $inlineAsked !== '' && $inlineAsked !== '0';

try {
    $db = Database::get();
    $st = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
    $st->execute([$accountId]);
    $account = $st->fetch(PDO::FETCH_ASSOC);
    if (!is_array($account)) {
        throw new RuntimeException('Account not found');
    }
    $password = decrypt_payload((string) $account['password']);

    if (!isAllowedMailHost((string) $account['host'])) {
        pelago_attachment_fail(403, 'Mail server host is not allowed.');
    }

    // The reader names the folder; older callers do not, and get the first cached header's.
    if ($folder === '') {
        $st = $db->prepare('SELECT folder FROM cached_headers WHERE account_id = ? AND uid = ? LIMIT 1');
        $st->execute([$accountId, $uid]);
        $cached = $st->fetchColumn();
        $folder = is_string($cached) && $cached !== '' ? $cached : 'INBOX';
    }

    $imap = new ImapConversation(mail_imap_config(['password' => $password] + $account, $folder));
    // The folder's bound mailbox: a cached UID names its message only in there.
    $imap->selectForRead($db, $accountId, $folder);
    $info = $imap->partInfo($uid, $part);
    $pieces = $info === null ? null : ImapDownload::pieces($imap, $uid, $part);
    if ($pieces === null || !$pieces->valid()) {
        pelago_attachment_fail(404, 'Attachment not found.');
    }
    $decoder = new ImapTransferDecoder($info['encoding']);
    $first = $decoder->feed($pieces->current());
    $pieces->next();
    $whole = !$pieces->valid();
    if ($whole) {
        $first .= $decoder->finish();
    }

    $type = (new finfo(FILEINFO_MIME_TYPE))->buffer($first);
    if (!is_string($type) || $type === '') {
        $type = 'application/octet-stream';
    }
    $disposition = $inlineAsked && in_array($type, PELAGO_INLINE_TYPES, true) ? 'inline' : 'attachment';

    // The sniffed type alone: the interpreter would add its own charset to text types.
    ini_set('default_charset', '');
    $reply = new StreamedReply([
        'Content-Type: ' . $type,
        'Content-Disposition: ' . pelago_content_disposition($disposition, $filename),
        'Content-Transfer-Encoding: binary',
        'Cache-Control: private, max-age=86400',
        'X-Content-Type-Options: nosniff',
        'Content-Security-Policy: sandbox',
    ]);
    if ($whole) {
        $imap->close();
        $reply->whole($first);
        exit;
    }
    $reply->write($first);
    unset($first);
    try {
        for (; $pieces->valid(); $pieces->next()) {
            $reply->write($decoder->feed($pieces->current()));
        }
        $reply->write($decoder->finish());
        $imap->close();
    } catch (Throwable $e) {
        $reply->cut($e, 'attachment.php');
    }
    $reply->finish();
} catch (Throwable $e) {
    error_log('[attachment.php] ' . $e->getMessage());
    if (!headers_sent()) {
        header_remove('Content-Disposition');
    }
    pelago_attachment_fail(500, 'Error streaming attachment.');
}
