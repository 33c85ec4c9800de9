<?php
// Reading a message and the actions on messages: delete, empty a folder, read,
// star and important marks, archive. The local cache changes first, so the
// list reflects an action at once; the server follows. A message is named by
// account, folder and UID: UIDs are unique only within one mailbox.
//
// Divisions, in order: request pieces; get_body; delete and empty_folder;
// flags; archive.
declare(strict_types=1);

require_once __DIR__ . '/common.php';

// ---- request pieces -------------------------------------------------------------

/** The first of the named sources that holds the input: 'post' (form) or 'get' (query). */
function mail_form_or_query(string $name, array $order = ['post', 'get']): mixed
{
    foreach ($order as $source) {
        $bag = $source === 'post' ? $_POST : $_GET;
        if (isset($bag[$name])) {
            return $bag[$name];
        }
    }
    return null;
}

/** The request's single UID: missing (empty or 0) fails with the user's sentence, anything but digits with 400 too. */
function mail_required_uid(mixed $v): string
{
    $s = is_string($v) ? trim($v) : mail_text($v);
    if ($s === '' || $s === '0') {
        throw new MailError('Message UID is required.');
    }
    return mail_uid($s);
}

/**
 * The folder a message action works on: the one the page names, else the
 * folder the message was cached under, else $default. The page always knows
 * the message's folder; the look-up serves callers that do not send it.
 */
function mail_message_folder(PDO $db, int $accountId, ?string $uid, mixed $requested, string $default = 'INBOX'): string
{
    $folder = mail_text($requested);
    if ($folder !== '') {
        return $folder;
    }
    if ($uid !== null) {
        $st = $db->prepare("SELECT folder FROM cached_headers WHERE account_id = ? AND uid = ? AND folder IS NOT NULL AND folder != '' ORDER BY id LIMIT 1");
        $st->execute([$accountId, $uid]);
        $found = $st->fetchColumn();
        if (is_string($found) && $found !== '') {
            return $found;
        }
    }
    return $default;
}

/** The IMAP engine for one folder of an account, after the host guard admitted its server. */
function mail_imap_for(array $account, string $folder): ImapConversation
{
    mail_require_allowed_host((string) $account['host']);
    require_once __DIR__ . '/../ImapService.php';
    return new ImapConversation(mail_imap_config($account, $folder));
}

// ---- get_body -------------------------------------------------------------------

/**
 * A message's body. Reading changes nothing: it never sets \Seen, and the
 * cached header keeps its read state (a GET from an image address must not
 * mark mail read; the reader marks it with mark_read).
 */
function mail_get_body(PDO $db): array
{
    $uid = mail_required_uid($_GET['uid'] ?? '');
    $account = getActiveAccount($db, mail_int($_GET['account_id'] ?? 0));
    $accountId = (int) $account['id'];
    $folder = mail_message_folder($db, $accountId, $uid, $_GET['folder'] ?? null);
    $refresh = mail_flag($_GET['refresh'] ?? '');

    if (!$refresh) {
        $st = $db->prepare('SELECT html_body, text_body, attachments FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid = ?');
        $st->execute([$accountId, $folder, $uid]);
        $row = $st->fetch();
        if (is_array($row) && ((string) $row['html_body'] !== '' || (string) $row['text_body'] !== '')) {
            require_once __DIR__ . '/../ImapService.php';
            $attachments = json_decode((string) ($row['attachments'] ?? ''), true);
            [$html, $text] = ImapService::shownBody((string) $row['html_body'], (string) $row['text_body'], '', true);
            return ['success' => true, 'data' => [
                'uid' => $uid,
                'html' => $html,
                'text' => $text,
                'attachments' => is_array($attachments) ? $attachments : [],
                'cached' => true,
            ]];
        }
    }
    $body = mail_imap_for($account, $folder)->getBody($uid, $db, $accountId, $refresh);
    return ['success' => true, 'data' => $body];
}

// ---- delete and empty_folder --------------------------------------------------------

function mail_delete(PDO $db): array
{
    $raw = null;
    foreach ([['uids', 'post'], ['uids', 'get'], ['uid', 'post'], ['uid', 'get']] as [$name, $source]) {
        $raw = mail_form_or_query($name, [$source]);
        if ($raw !== null) {
            break;
        }
    }
    $items = is_array($raw) ? $raw : explode(',', mail_text($raw));
    $uids = [];
    foreach ($items as $item) {
        $s = is_string($item) ? trim($item) : mail_text($item);
        if ($s !== '' && $s !== '0') {
            $uids[] = mail_uid($s);
        }
    }
    $uids = array_values(array_unique($uids));
    if ($uids === []) {
        throw new MailError('Message UID(s) required.');
    }
    $account = getActiveAccount($db, mail_requested_account_id(), true);
    $accountId = (int) $account['id'];
    $folder = mail_message_folder($db, $accountId, $uids[0], mail_form_or_query('folder'));
    $n = count($uids);

    if ((int) ($account['delete_on_server'] ?? 1) === 0) {
        $marks = implode(', ', array_fill(0, $n, '?'));
        $db->prepare("DELETE FROM cached_headers WHERE account_id = ? AND folder = ? AND uid IN ({$marks})")
            ->execute(array_merge([$accountId, $folder], $uids));
        $db->prepare("DELETE FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid IN ({$marks})")
            ->execute(array_merge([$accountId, $folder], $uids));
        return ['success' => true, 'message' => $n === 1
            ? 'Message removed from Pelago (kept on server).'
            : "{$n} messages removed from Pelago (kept on server)."];
    }

    $imap = mail_imap_for($account, $folder);
    $missing = $imap->deleteMessages($uids, $db, $folder, $accountId);
    if ($missing !== []) {
        // A message that is not there was not deleted: saying so keeps a stale or replaced folder from passing for done.
        throw new MailError(count($missing) === 1 && $n === 1
            ? 'The message is no longer in this folder on the server, so the server deleted nothing; it was removed from Pelago.'
            : count($missing) . " of {$n} messages are no longer in this folder on the server and were not deleted there; they were removed from Pelago.");
    }
    $left = $imap->uidsStillPresent($uids);
    if ($left !== []) {
        throw new MailError(count($left) === 1 && $n === 1
            ? 'The server did not delete the message; it was removed from Pelago and returns with the next sync.'
            : 'The server did not delete ' . count($left) . " of {$n} messages; they were removed from Pelago and return with the next sync.");
    }
    return ['success' => true, 'message' => $n === 1 ? 'Message deleted successfully.' : "{$n} messages deleted successfully."];
}

/**
 * Empties a folder. The server side stops when its time budget is spent and
 * reports what is left, so the page calls again instead of holding the
 * single-threaded API server for a huge folder. $clock is for tests.
 */
function mail_empty_folder(PDO $db, ?callable $clock = null): array
{
    $account = getActiveAccount($db, mail_requested_account_id(), true);
    $accountId = (int) $account['id'];
    $folder = mail_text(mail_form_or_query('folder'));
    $folder = $folder === '' ? 'Trash' : $folder;

    if ((int) ($account['delete_on_server'] ?? 1) === 0) {
        $st = $db->prepare('DELETE FROM cached_headers WHERE account_id = ? AND folder = ?');
        $st->execute([$accountId, $folder]);
        $count = $st->rowCount();
        return ['success' => true, 'message' => "Emptied {$folder} locally ({$count} messages removed; kept on server).", 'deleted_count' => $count];
    }

    $result = mail_imap_for($account, $folder)->emptyFolder($db, $folder, $accountId, $clock);
    $deleted = (int) $result['deleted'];
    $remaining = (int) $result['remaining'];
    $message = "Emptied {$folder} ({$deleted} messages removed).";
    if ($remaining > 0) {
        $message .= " {$remaining} message(s) remain on the server — empty the folder again to finish.";
    }
    return ['success' => true, 'message' => $message, 'deleted_count' => $deleted, 'remaining' => $remaining];
}

// ---- flags --------------------------------------------------------------------------

function mail_mark_read(PDO $db): array
{
    $on = mail_flag_action($db, 'is_read', 1, 'Remote IMAP seen flag sync failed for UID ',
        static fn (ImapConversation $imap, string $uid, bool $on, int $accountId) => $imap->setMessageRead($uid, $on, $db, $accountId));
    return ['success' => true, 'message' => 'Message marked as ' . ($on ? 'read' : 'unread') . '.'];
}

function mail_toggle_flag(PDO $db): array
{
    $on = mail_flag_action($db, 'is_flagged', 0, 'Remote IMAP flag sync failed for UID ',
        static fn (ImapConversation $imap, string $uid, bool $on, int $accountId) => $imap->setMessageFlag($uid, $on, $db, $accountId));
    return ['success' => true, 'message' => $on ? 'Starred.' : 'Unstarred.'];
}

function mail_toggle_important(PDO $db): array
{
    $on = mail_flag_action($db, 'is_important', 0, 'Remote IMAP important sync failed for UID ',
        static fn (ImapConversation $imap, string $uid, bool $on, int $accountId) => $imap->setMessageImportant($uid, $on, $db, $accountId));
    return ['success' => true, 'message' => $on ? 'Marked as Important.' : 'Removed Important mark.'];
}

/**
 * One mark of one message: the server first, then the cached header, the
 * order of every other action. A sync step reads a row before it asks the
 * server, so one that read the server before the STORE read the row before
 * this write too and cannot put the old state back over it (written the
 * other way round, it could until its next step). A failure at the server
 * is one log line and the mark is kept here; the next sync of the folder
 * brings the read and star states back in line. Returns the new state.
 */
function mail_flag_action(PDO $db, string $column, int $default, string $logText, callable $remote): bool
{
    if (!in_array($column, ['is_read', 'is_flagged', 'is_important'], true)) {
        throw new LogicException('not a mark column: ' . $column);
    }
    $uid = mail_required_uid(mail_form_or_query('uid'));
    $value = mail_form_or_query($column);
    $on = ($value === null ? $default : mail_int($value)) !== 0;
    // The account comes from the query alone: the page sends it there.
    $account = getActiveAccount($db, mail_int($_GET['account_id'] ?? 0), true);
    $accountId = (int) $account['id'];
    $folder = mail_message_folder($db, $accountId, $uid, mail_form_or_query('folder'));

    try {
        $remote(mail_imap_for($account, $folder), $uid, $on, $accountId);
    } catch (ImapFolderChangedException $e) {
        // The cached row names another message now: nothing is marked.
        throw $e;
    } catch (Throwable $e) {
        error_log($logText . $uid . ': ' . $e->getMessage());
    }
    Database::retry(static fn (PDO $db) => $db
        ->prepare("UPDATE cached_headers SET {$column} = ? WHERE account_id = ? AND folder = ? AND uid = ?")
        ->execute([$on ? 1 : 0, $accountId, $folder, $uid]));
    return $on;
}

// ---- archive ------------------------------------------------------------------------------

/**
 * Moves a message to the account's archive mailbox. The cache changes only
 * after the server took it: the row follows the message under its new UID in
 * Archive, or leaves the cache until the next sync of Archive brings it.
 */
function mail_archive(PDO $db): array
{
    $uid = mail_required_uid(mail_form_or_query('uid'));
    $account = getActiveAccount($db, mail_requested_account_id(), true);
    $accountId = (int) $account['id'];
    $folder = mail_message_folder($db, $accountId, $uid, mail_form_or_query('folder'));
    if (mail_imap_for($account, $folder)->moveMessages([$uid], 'Archive', $db, $accountId, ['is_spam' => 0]) === null) {
        throw new MailError('No Archive folder found on this account.');
    }
    return ['success' => true, 'message' => 'Message archived.'];
}
