<?php
// The user's "spam" or "not spam" for a message: first the server move (to
// the account's Spam mailbox, or back to INBOX), which brings the moved
// messages' cached rows along, and only when the server moved something the
// sender's rule ("block" or "allow").
//
// A message is (account, folder, UID): the request names its folder, and
// only UIDs that the source mailbox holds are moved and relabelled, so a
// stale UID never moves or relabels another message.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
require_once __DIR__ . '/../Database.php';
require_once __DIR__ . '/../crypto.php';
require_once __DIR__ . '/../ImapService.php';
require_once __DIR__ . '/../imap/MessageRef.php';

/**
 * A UID that is not decimal digits: refused with its own sentence (HTTP 400),
 * as every endpoint refuses one. Every other failure of a feedback request
 * answers the same generic 500, its cause going only to the error log.
 */
final class FeedbackRefused extends RuntimeException
{
}

const FEEDBACK_NOT_MOVED = 'Remote mail server could not move the message(s). No local changes were made.';

/** The request body as a JSON object, else the form fields. */
function feedback_input(): array
{
    $raw = (string) file_get_contents('php://input');
    $json = $raw !== '' ? json_decode($raw, true) : null;
    return is_array($json) && str_starts_with(ltrim($raw), '{') ? $json : $_POST;
}

/** True, a number other than 0, or a non-empty text other than "0". */
function feedback_truth(mixed $v): bool
{
    return match (true) {
        is_bool($v) => $v,
        is_int($v), is_float($v) => $v != 0,
        is_string($v) => $v !== '' && $v !== '0',
        default => false,
    };
}

function feedback_text(mixed $v): string
{
    return is_string($v) || is_int($v) || is_float($v) ? trim((string) $v) : '';
}

/**
 * Carries out one feedback request and answers it.
 *
 * @throws FeedbackRefused for a UID that is not decimal digits
 * @throws Throwable for any other failure: a request that cannot be carried
 *                   out as given, a server or store failure
 */
function clear_guard_feedback(PDO $db, array $in, string $masterKey): array
{
    $uid = feedback_text($in['uid'] ?? null);
    $accountId = is_int($in['account_id'] ?? null) || is_float($in['account_id'] ?? null) || is_numeric($in['account_id'] ?? null)
        ? (int) $in['account_id'] : 0;
    $sender = feedback_text($in['sender'] ?? null);
    $action = strtolower(feedback_text($in['action'] ?? null));
    $folder = feedback_text($in['folder'] ?? null);
    $all = feedback_truth($in['all_from_sender'] ?? null);

    if ($uid === '' || $accountId <= 0 || $sender === '') {
        throw new RuntimeException('uid, account_id and sender are required.');
    }
    if ($action !== 'spam' && $action !== 'not_spam') {
        throw new RuntimeException("Invalid action. Use 'spam' or 'not_spam'.");
    }
    if (!ImapMessageRef::isUid($uid)) {
        throw new FeedbackRefused(ImapMessageRef::INVALID_UID);
    }
    $uid = ImapMessageRef::uid($uid);
    // UIDs are unique only within a mailbox: without the folder the message is not named.
    if ($folder === '') {
        throw new RuntimeException('folder is required.');
    }
    if (preg_match('/[\x00-\x1F\x7F]/', $folder) === 1) {
        throw new RuntimeException('Invalid folder.');
    }
    $account = Database::retry(static function (PDO $db) use ($accountId) {
        $st = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
        $st->execute([$accountId]);
        return $st->fetch(PDO::FETCH_ASSOC);
    });
    if (!is_array($account)) {
        throw new RuntimeException('Account not found.');
    }
    if (!isAllowedMailHost((string) $account['host'])) {
        throw new RuntimeException(ImapService::HOST_REFUSED);
    }

    $uids = [$uid];
    if ($all) {
        $uids = Database::retry(static function (PDO $db) use ($accountId, $folder, $sender): array {
            $st = $db->prepare('SELECT uid FROM cached_headers WHERE account_id = ? AND folder = ? AND sender = ? ORDER BY id');
            $st->execute([$accountId, $folder, $sender]);
            return array_values(array_filter(array_map('strval', $st->fetchAll(PDO::FETCH_COLUMN)), [ImapMessageRef::class, 'isUid']));
        });
        $uids = array_values(array_unique(array_map([ImapMessageRef::class, 'uid'], $uids)));
        if (!in_array($uid, $uids, true)) {
            $uids[] = $uid;
        }
    }

    $imap = new ImapConversation(mail_imap_config(['password' => decrypt_payload((string) $account['password'], $masterKey)] + $account, $folder));
    $spam = $action === 'spam';
    // A UID the mailbox no longer holds (moved away by screening, say) would be
    // "moved" by an empty COPY; only messages that are there count.
    $present = $imap->uidsStillPresent($uids);
    $uids = array_values(array_filter($uids, static fn (string $u): bool => in_array($u, $present, true)));
    // The engine brings each moved row along under the UID the message has in
    // the target (or drops it until the target's next sync), marked as judged.
    $target = $spam ? 'Spam' : 'INBOX';
    $columns = ['is_spam' => $spam ? 1 : 0, 'ai_scanned' => 1];
    $moved = [];
    if ($all && count($uids) > 1) {
        $moved = $imap->moveMessages($uids, $target, $db, $accountId, $columns) ?? [];
    } else {
        foreach ($uids as $u) {
            array_push($moved, ...($imap->moveMessages([$u], $target, $db, $accountId, $columns) ?? []));
        }
    }
    $imap->close();
    if ($moved === []) {
        throw new RuntimeException(FEEDBACK_NOT_MOVED);
    }

    // REPLACE drops the sender's old rule: the new one takes a new id.
    Database::retry(static fn (PDO $db) => $db
        ->prepare('INSERT OR REPLACE INTO mail_filters (sender, action, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)')
        ->execute([$sender, $spam ? 'block' : 'allow']));

    $n = count($moved);
    $message = match (true) {
        $n === 1 && $spam => 'Message marked as spam and moved.',
        $n === 1 => 'Message marked as not spam and restored to Inbox.',
        $spam => $n . ' messages marked as spam and moved.',
        default => $n . ' messages marked as not spam and restored to Inbox.',
    };
    return ['success' => true, 'message' => $message, 'action' => $action, 'is_spam' => $spam ? 1 : 0,
        'sender' => $sender, 'filter' => $spam ? 'block' : 'allow', 'moved' => $n];
}
