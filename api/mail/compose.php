<?php
// Compose side of the mail endpoint: sending at once (with the copy filed in
// Sent), local drafts, and the outbox queue that only the sync worker sends.
// Attachments are cleaned by mail/attachments.php, as in the worker's outbox sender.
//
// Divisions, in order: shared pieces (recipients, merge fields,
// schedule times); send_mail; drafts; the outbox queue and its views.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
require_once __DIR__ . '/attachments.php';

// ---- shared pieces ------------------------------------------------------------

/**
 * Recipients of a To text: pieces separated by commas or semicolons (outside
 * double quotes and angle brackets); a piece is "Name <address>", or one or
 * more bare addresses separated by blanks. Invalid addresses are counted.
 *
 * @return array{0:list<array{name:string,email:string}>,1:int} recipients and the number skipped
 */
function mail_parse_recipients(string $to): array
{
    $pieces = [];
    $buf = '';
    $quoted = false;
    $angle = false;
    foreach (str_split($to) as $ch) {
        if ($ch === '"' && !$angle) {
            $quoted = !$quoted;
        } elseif ($ch === '<' && !$quoted) {
            $angle = true;
        } elseif ($ch === '>' && !$quoted) {
            $angle = false;
        } elseif (($ch === ',' || $ch === ';') && !$quoted && !$angle) {
            $pieces[] = $buf;
            $buf = '';
            continue;
        }
        $buf .= $ch;
    }
    $pieces[] = $buf;

    $found = [];
    $skipped = 0;
    foreach ($pieces as $piece) {
        $piece = trim($piece);
        if ($piece === '') {
            continue;
        }
        if (preg_match('/^(.*)<([^<>]*)>\s*$/s', $piece, $m) === 1) {
            $candidates = [[trim(trim($m[1]), '"'), trim($m[2])]];
        } else {
            $candidates = array_map(static fn ($w) => ['', $w], preg_split('/\s+/', $piece, -1, PREG_SPLIT_NO_EMPTY) ?: []);
        }
        foreach ($candidates as [$name, $email]) {
            if (mail_valid_address($email)) {
                $found[] = ['name' => trim($name), 'email' => $email];
            } else {
                $skipped++;
            }
        }
    }
    return [$found, $skipped];
}

/** The address check that sending applies. */
function mail_valid_address(string $email): bool
{
    require_once __DIR__ . '/../SmtpService.php';
    return $email !== '' && SmtpService::isValidAddress($email);
}

/**
 * Replaces the merge tokens ({{ key }}) of a text by the recipient's values:
 * name, first_name and email, overlaid by the caller's map. Tokens without a
 * value stay as written; keys are case-sensitive. In HTML the values are
 * escaped, so a name cannot add markup to the message.
 */
function apply_merge_fields(string $text, array $merge, string $name, string $email, bool $html = false): string
{
    $values = ['name' => $name !== '' ? $name : $email, 'first_name' => mail_first_name($name, $email), 'email' => $email];
    foreach ($merge as $k => $v) {
        $values[(string) $k] = $v;
    }
    return (string) preg_replace_callback('/\{\{[ \t]*([A-Za-z0-9_]+)[ \t]*\}\}/', static function (array $m) use ($values, $html): string {
        if (!array_key_exists($m[1], $values)) {
            return $m[0];
        }
        $v = $values[$m[1]];
        $text = match (true) {
            $v === null, $v === false => '',
            $v === true => '1',
            is_int($v), is_float($v), is_string($v) => (string) $v,
            default => null,
        };
        if ($text === null) {
            return $m[0];
        }
        return $html ? htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8') : $text;
    }, $text);
}

/** The first word of the name, else the address's local part made readable ("jane.doe" gives "Jane doe"). */
function mail_first_name(string $name, string $email): string
{
    $name = trim($name);
    if ($name !== '') {
        return preg_split('/\s+/', $name)[0];
    }
    $local = strtr(explode('@', $email)[0], ['.' => ' ', '_' => ' ', '-' => ' ']);
    return ucfirst($local);
}

const MAIL_INVALID_SCHEDULE = 'Invalid scheduled time. Give the date and time as YYYY-MM-DD HH:MM in UTC, or with a zone as YYYY-MM-DDTHH:MM+HH:MM (or Z).';

/**
 * A send-not-before time as the store's UTC text "YYYY-MM-DD HH:MM:SS", from
 * ISO 8601 with a blank or a T between date and time and an optional zone
 * (Z or an offset); without a zone the time is UTC.
 */
function mail_parse_scheduled_at(string $text): string
{
    $re = '/^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$/i';
    if (preg_match($re, $text, $m) === 1 && checkdate((int) $m[2], (int) $m[3], (int) $m[1])
        && (int) $m[4] < 24 && (int) $m[5] < 60 && (int) ($m[6] ?? 0) < 60) {
        $zone = strtoupper($m[7] ?? '');
        $zone = $zone === '' || $zone === 'Z' ? '+00:00' : $zone;
        if (strlen($zone) === 3) {
            $zone .= ':00';
        } elseif (strlen($zone) === 5) {
            $zone = substr($zone, 0, 3) . ':' . substr($zone, 3);
        }
        $local = sprintf('%s-%s-%s %s:%s:%02d', $m[1], $m[2], $m[3], $m[4], $m[5], (int) ($m[6] ?? 0));
        $t = DateTimeImmutable::createFromFormat('Y-m-d H:i:sP', $local . $zone);
        if ($t !== false && (int) substr($zone, 1, 2) < 24 && (int) substr($zone, 4, 2) < 60) {
            return $t->setTimezone(new DateTimeZone('UTC'))->format('Y-m-d H:i:s');
        }
    }
    // The examples carry no digits after a colon: the reply's port mask would rewrite them.
    throw new MailError(MAIL_INVALID_SCHEDULE);
}

/** Subject, HTML body and text body of a compose request. */
function mail_compose_fields(array $in): array
{
    $subject = array_key_exists('subject', $in) && $in['subject'] !== null ? trim(mail_text($in['subject'])) : '(No Subject)';
    $html = mail_text($in['body_html'] ?? ($in['body'] ?? ''));
    return [$subject, $html, mail_text($in['body_text'] ?? '')];
}

/** A list input: a JSON object counts as the list of its values. */
function mail_list_input(mixed $v): array
{
    return is_array($v) ? array_values($v) : [];
}

// ---- send_mail ------------------------------------------------------------------

function mail_send_mail(PDO $db): array
{
    $in = mail_input();
    $to = trim(mail_text($in['to'] ?? ''));
    [$subject, $html, $text] = mail_compose_fields($in);
    if ($to === '') {
        throw new MailError("Recipient 'To' address is required.");
    }
    // A named account that is gone is refused: the message never leaves as another one.
    $account = getActiveAccount($db, mail_requested_account_id(), true);

    $smtpHost = (string) ($account['smtp_host'] ?? '') !== '' ? (string) $account['smtp_host'] : (string) $account['host'];
    mail_require_allowed_host($smtpHost, 'SMTP server host is not allowed.');
    require_once __DIR__ . '/../SmtpService.php';
    $smtp = new SmtpService([
        'host' => $smtpHost,
        'port' => mail_int($account['smtp_port'] ?? 0) !== 0 ? mail_int($account['smtp_port']) : 465,
        'ssl' => mail_int($account['smtp_ssl'] ?? 0) !== 0,
        'username' => (string) ($account['smtp_username'] ?? '') !== '' ? (string) $account['smtp_username'] : (string) $account['username'],
        'password' => (string) ($account['smtp_password'] ?? '') !== '' ? (string) $account['smtp_password'] : (string) $account['password'],
        'validate_cert' => (int) $account['validate_cert'] === 1,
        'from_email' => (string) $account['email'],
        'from_name' => (string) ($account['label'] ?? '') !== '' ? (string) $account['label'] : 'Pelago User',
    ]);
    // Semicolons and display names are read the same way as in the queue.
    $valid = array_column(mail_parse_recipients($to)[0], 'email');
    $attachments = mail_clean_attachments(mail_list_input($in['attachments'] ?? []));
    $raw = $smtp->send($valid, $subject, $html, $text, [], $attachments);

    $reply = ['success' => true, 'message' => "Email sent successfully to {$to}."];
    $copyError = mail_file_sent_copy($account, (string) $raw);
    if ($copyError !== null) {
        $reply['sent_copy'] = false;
        $reply['warning'] = 'The message was sent, but its copy could not be filed in the Sent folder: ' . mail_mask($copyError);
    }
    return $reply;
}

/** Files the sent message in the account's Sent mailbox; the failure text, or null when it was filed. */
function mail_file_sent_copy(array $account, string $raw): ?string
{
    try {
        mail_require_allowed_host((string) $account['host']);
        require_once __DIR__ . '/../ImapService.php';
        $imap = new ImapConversation(mail_imap_config($account, 'INBOX'));
        if ($imap->appendMessage('Sent', $raw, '\\Seen')) {
            return null;
        }
        $error = 'the server refused the message.';
    } catch (Throwable $e) {
        $error = $e->getMessage();
    }
    error_log('IMAP Append to Sent failed: ' . $error);
    return $error;
}

// ---- drafts ---------------------------------------------------------------------

function mail_save_draft(PDO $db): array
{
    $in = mail_input();
    $to = trim(mail_text($in['to'] ?? ''));
    [$subject, $html, $text] = mail_compose_fields($in);
    $id = max(0, mail_int($in['id'] ?? 0));
    $accountId = (int) getActiveAccount($db, mail_requested_account_id())['id'];
    $id = Database::retry(static function (PDO $db) use ($id, $accountId, $to, $subject, $html, $text): int {
        if ($id > 0) {
            $db->prepare('UPDATE drafts SET to_email = ?, subject = ?, body_html = ?, body_text = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND account_id = ?')
                ->execute([$to, $subject, $html, $text, $id, $accountId]);
            return $id;
        }
        $db->prepare('INSERT INTO drafts (account_id, to_email, subject, body_html, body_text) VALUES (?, ?, ?, ?, ?)')
            ->execute([$accountId, $to, $subject, $html, $text]);
        return (int) $db->lastInsertId();
    });
    return ['success' => true, 'id' => $id, 'message' => 'Draft saved.'];
}

function mail_get_drafts(PDO $db): array
{
    $accountId = (int) getActiveAccount($db, mail_int($_GET['account_id'] ?? 0))['id'];
    $st = $db->prepare('SELECT id, to_email, subject, body_html, body_text, updated_at FROM drafts WHERE account_id = ? ORDER BY updated_at DESC, id DESC');
    $st->execute([$accountId]);
    return ['success' => true, 'data' => $st->fetchAll()];
}

function mail_delete_draft(PDO $db): array
{
    $id = max(0, mail_int(mail_input()['id'] ?? 0));
    if ($id > 0) {
        $accountId = (int) getActiveAccount($db, mail_requested_account_id())['id'];
        Database::retry(static fn (PDO $db) => $db->prepare('DELETE FROM drafts WHERE id = ? AND account_id = ?')->execute([$id, $accountId]));
    }
    return ['success' => true];
}

// ---- outbox -------------------------------------------------------------------------

/**
 * Queues one message per recipient, merge fields applied, for the sync worker
 * to send. One request's rows go in one transaction: all of them or none.
 */
function mail_queue_mail(PDO $db): array
{
    $in = mail_input();
    [$subject, $html, $text] = mail_compose_fields($in);
    $when = trim(mail_text($in['scheduled_at'] ?? ''));
    $scheduledAt = $when === '' ? null : mail_parse_scheduled_at($when);
    $merge = isset($in['merge']) && is_array($in['merge']) && ($in['merge'] === [] || !array_is_list($in['merge'])) ? $in['merge'] : [];

    $recipients = [];
    $skipped = 0;
    $list = mail_list_input($in['recipients'] ?? null);
    $given = $list !== [];
    if (!$given) {
        $to = trim(mail_text($in['to'] ?? ''));
        $given = $to !== '';
        [$recipients, $skipped] = mail_parse_recipients($to);
    }
    foreach ($list as $r) {
        if (is_array($r)) {
            $email = trim(mail_text($r['email'] ?? ''));
            if (mail_valid_address($email)) {
                $recipients[] = ['name' => trim(mail_text($r['name'] ?? '')), 'email' => $email];
            } else {
                $skipped++;
            }
        } else {
            [$found, $bad] = mail_parse_recipients(mail_text($r));
            $recipients = array_merge($recipients, $found);
            $skipped += $bad + ($found === [] && $bad === 0 ? 1 : 0);
        }
    }
    // Separators alone (", ;") name nobody, the same as nothing at all.
    if (!$given || ($recipients === [] && $skipped === 0)) {
        throw new MailError('At least one recipient is required.');
    }
    $accountId = (int) getActiveAccount($db, mail_requested_account_id(), true)['id'];
    $attachments = mail_list_input($in['attachments'] ?? null);
    $attachmentsJson = $attachments === [] ? null : json_encode($in['attachments'], JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);

    $rows = [];
    foreach ($recipients as ['name' => $name, 'email' => $email]) {
        $rows[] = [$accountId, $email, $name,
            apply_merge_fields($subject, $merge, $name, $email),
            apply_merge_fields($text, $merge, $name, $email),
            apply_merge_fields($html, $merge, $name, $email, true),
            $scheduledAt];
    }
    if ($rows !== []) {
        Database::writeTransaction(static function (PDO $db) use ($rows, $attachmentsJson): void {
            // The batch's attachments are kept once, not once per recipient.
            $attachmentsId = $attachmentsJson === null ? null : Database::storeOutboxAttachments($db, $attachmentsJson);
            $ins = $db->prepare("INSERT INTO outbox (account_id, to_email, to_name, subject, body_text, body_html, scheduled_at, status, attachments_id)
                                 VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?)");
            foreach ($rows as $row) {
                $ins->execute([...$row, $attachmentsId]);
            }
        });
    }
    $n = count($rows);
    return ['success' => true, 'queued' => $n, 'skipped' => $skipped, 'message' => "Queued {$n} message(s)."];
}

/** Only the sync worker sends queued mail; the page's call does nothing. */
function mail_process_outbox(PDO $db): array
{
    return ['success' => true, 'sent' => 0, 'failed' => 0];
}

function mail_outbox_status(PDO $db): array
{
    $n = (int) $db->query("SELECT COUNT(*) FROM outbox WHERE status IN ('pending', 'sending')")->fetchColumn();
    return ['success' => true, 'pending' => $n];
}

function mail_list_outbox(PDO $db): array
{
    $rows = $db->query("SELECT id, account_id, to_email, to_name, subject, scheduled_at, status, error, created_at
                          FROM outbox WHERE status != 'sent' ORDER BY id DESC LIMIT 100")->fetchAll();
    return ['success' => true, 'data' => $rows];
}

function mail_delete_outbox(PDO $db): array
{
    $id = mail_text($_GET['id'] ?? '') !== '' ? mail_int($_GET['id']) : mail_int(mail_input()['id'] ?? 0);
    if ($id > 0) {
        $db->prepare("DELETE FROM outbox WHERE id = ? AND status = 'pending'")->execute([$id]);
        Database::dropUnusedOutboxAttachments($db);
    }
    return ['success' => true];
}
