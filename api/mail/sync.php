<?php
// Synchronisation actions of the mail endpoint: one folder of one account on
// the page's demand, the INBOX of every account, and the hand-over of the
// new-mail events that the sync worker recorded, with the accounts it cannot
// check and why.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
require_once __DIR__ . '/../ImapService.php';

/**
 * Budgets of one sync call: new headers, bodies, and older headers while a
 * folder is first filled (a call then takes a second or two on a folder of
 * 100,000, and the page shows what arrived after each). The API server
 * serves one request at a time.
 */
const MAIL_SYNC_LIGHT = [10, 10, 0];
const MAIL_SYNC_FULL = [300, 25, 2000];
const MAIL_EVENTS_PER_POLL = 20;

/** A sync parameter: the form field, else the query string (a JSON body is not read). */
function mail_sync_param(string $name): string
{
    foreach ([$_POST, $_GET] as $source) {
        $v = mail_text($source[$name] ?? '');
        if ($v !== '') {
            return $v;
        }
    }
    return '';
}

/**
 * New-message notices for the rows that one sync itself stored: unread, not
 * spam, newest first.
 */
function mail_new_message_notices(array $account, array $rows): array
{
    $label = (string) ($account['label'] ?? '') !== '' ? (string) $account['label'] : (string) $account['email'];
    $notices = [];
    foreach ($rows as $row) {
        $notices[] = [
            'account_id' => (int) $account['id'],
            'account_label' => $label,
            'sender' => (string) ($row['sender_name'] ?? '') !== '' ? (string) $row['sender_name'] : (string) $row['sender'],
            'subject' => (string) ($row['subject'] ?? '') !== '' ? (string) $row['subject'] : '(No Subject)',
            'uid' => (string) $row['uid'],
        ];
    }
    return $notices;
}

/**
 * Synchronises one folder of an account and answers its stats and notices.
 * The host guard runs before the connection opens.
 *
 * @return array{0: array, 1: list<array>} the sync stats and the new-message notices
 */
function mail_sync_folder(PDO $db, array $account, string $folder, array $budget): array
{
    mail_require_allowed_host((string) $account['host']);
    $imap = new ImapConversation(mail_imap_config($account, $folder));
    try {
        $stats = $imap->syncHeaders($db, $folder, (int) $account['id'], $budget[0], $budget[1], $budget[2]);
    } finally {
        $imap->close();
    }
    $notices = mail_new_message_notices($account, $imap->newUnreadStored($db, $folder, (int) $account['id']));
    return [$stats, $notices];
}

function mail_sync(PDO $db): array
{
    $account = getActiveAccount($db, max(0, mail_int(mail_sync_param('account_id'))));
    $folder = mail_sync_param('folder');
    if ($folder === '') {
        $folder = 'INBOX';
    }
    $light = mail_sync_param('light') === '1';
    [$stats, $notices] = mail_sync_folder($db, $account, $folder, $light ? MAIL_SYNC_LIGHT : MAIL_SYNC_FULL);
    return [
        'success' => true,
        'message' => 'Headers synced successfully.',
        'account_id' => (int) $account['id'],
        'stats' => $stats,
        'new_messages' => $notices,
    ];
}

function mail_sync_all(PDO $db): array
{
    $accounts = $db->query('SELECT * FROM mail_accounts ORDER BY id ASC')->fetchAll();
    $stats = [];
    $notices = [];
    foreach ($accounts as $account) {
        // One account's failure stands in its own stats entry; the others go on.
        try {
            $account['password'] = decrypt_payload((string) $account['password']);
            $account['smtp_password'] = decrypt_payload((string) ($account['smtp_password'] ?? ''));
            [$accountStats, $accountNotices] = mail_sync_folder($db, $account, 'INBOX', MAIL_SYNC_LIGHT);
            $stats[(string) $account['id']] = $accountStats;
            array_push($notices, ...$accountNotices);
        } catch (Throwable $e) {
            $stats[(string) $account['id']] = ['error' => mail_mask($e->getMessage())];
        }
    }
    return ['success' => true, 'new_messages' => $notices, 'stats' => $stats === [] ? [] : (object) $stats];
}

function mail_poll_events(PDO $db): array
{
    $select = 'SELECT id, account_id, uid, sender, subject, account_label FROM mail_sync_events
               WHERE delivered = 0 ORDER BY id ASC LIMIT ' . MAIL_EVENTS_PER_POLL;
    // The page learns here, at every poll, when a worker problem begins or ends.
    $problems = [];
    foreach (mail_sync_problems($db) as $id => $p) {
        $problems[] = ['account_id' => $id] + $p;
    }
    // Most polls find nothing and take no lock. Events are taken and marked in one
    // write transaction: two polls running side by side must not both hand them out.
    if (!$db->query('SELECT EXISTS(SELECT 1 FROM mail_sync_events WHERE delivered = 0)')->fetchColumn()) {
        return ['success' => true, 'events' => [], 'sync_problems' => $problems];
    }
    $events = Database::writeTransaction(static function (PDO $db) use ($select): array {
        $events = $db->query($select)->fetchAll();
        if ($events !== []) {
            $ids = array_map(fn (array $e) => (int) $e['id'], $events);
            $db->prepare('UPDATE mail_sync_events SET delivered = 1 WHERE id IN (' . implode(',', array_fill(0, count($ids), '?')) . ')')
                ->execute($ids);
        }
        return $events;
    });
    foreach ($events as &$event) {
        $event['id'] = (int) $event['id'];
        $event['account_id'] = (int) $event['account_id'];
    }
    return ['success' => true, 'events' => $events, 'sync_problems' => $problems];
}
