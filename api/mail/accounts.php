<?php
// Account actions of the mail endpoint: the sidebar list and its order, the
// account editor's read and save (with a live IMAP login before anything is
// stored), switching, deleting, clearing the local cache, and the proposal of
// server settings from a domain's MX records.
//
// Divisions, in order: reading; saving; switching and removal; discovery.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
require_once __DIR__ . '/../ImapService.php';

const MAIL_ACCOUNT_NOT_FOUND = 'Account not found.';
const MAIL_ACCOUNT_EXISTS = 'This account is already added.';

/** Published servers of the two providers that get presets. */
const MAIL_GMAIL_IMAP = 'imap.gmail.com';
const MAIL_GMAIL_SMTP = 'smtp.gmail.com';
const MAIL_OFFICE365_IMAP = 'outlook.office365.com';
const MAIL_OFFICE365_SMTP = 'smtp.office365.com';

// ---- reading ----------------------------------------------------------------

function mail_list_accounts(PDO $db): array
{
    $rows = $db->query("SELECT a.id, a.account_type, a.label, a.email, a.host, a.port, a.ssl, a.validate_cert,
                               a.username, a.is_active, a.sort_order, a.sync_interval, a.color, a.created_at,
                               (SELECT COALESCE(SUM(c.unread), 0) FROM cached_header_counts c
                                 WHERE c.account_id = a.id AND c.folder = 'INBOX') AS unread_inbox
                          FROM mail_accounts a
                         ORDER BY a.sort_order ASC, a.id ASC")->fetchAll();
    $problems = mail_sync_problems($db);
    foreach ($rows as &$row) {
        $row['unread_inbox'] = (int) $row['unread_inbox'];
        $row['sync_problem'] = $problems[(int) $row['id']] ?? null;
    }
    return ['success' => true, 'data' => $rows];
}

function mail_reorder_accounts(PDO $db): array
{
    $order = mail_input()['order'] ?? null;
    if (!is_array($order) || $order === [] || !array_is_list($order)) {
        throw new MailError('Account order is required.');
    }
    $ids = array_values(array_filter(array_map('mail_int', $order), fn (int $id) => $id > 0));
    if ($ids === []) {
        throw new MailError('Invalid account order.');
    }
    Database::writeTransaction(function (PDO $db) use ($ids): void {
        $st = $db->prepare('UPDATE mail_accounts SET sort_order = ? WHERE id = ?');
        foreach ($ids as $position => $id) {
            $st->execute([$position, $id]);
        }
    });
    return ['success' => true, 'message' => 'Account order saved.'];
}

/** An account row for the page: both passwords removed. */
function mail_account_without_secrets(array $account): array
{
    unset($account['password'], $account['smtp_password']);
    return $account;
}

function mail_get_account(PDO $db): array
{
    $account = getActiveAccount($db, mail_int($_GET['id'] ?? 0));
    $data = mail_account_without_secrets($account);
    $data['has_password'] = $account['password'] !== '';
    return ['success' => true, 'data' => $data];
}

// ---- saving -------------------------------------------------------------------

const MAIL_INCOMING_PASSWORD_AGAIN = 'The incoming server or port changed: please enter the password again.';
const MAIL_OUTGOING_PASSWORD_AGAIN = 'The outgoing (SMTP) server or port changed: please enter the SMTP password again.';

const MAIL_INCOMING_PASSWORD_WEAKER = 'TLS or the certificate check was switched off for the incoming server: please enter the password again.';
const MAIL_OUTGOING_PASSWORD_WEAKER = 'The outgoing (SMTP) server\'s TLS or certificate check was weakened: please enter the SMTP password again.';

/** Whether two host and port pairs name the same server (host names compare without case). */
function mail_same_server(mixed $storedHost, mixed $storedPort, string $host, int $port): bool
{
    return strcasecmp(trim((string) $storedHost), trim($host)) === 0 && (int) $storedPort === $port;
}

/**
 * Whether the new settings reach the incoming server less safely than the
 * stored password was given for: TLS from the first byte or the certificate
 * check switched off. Whatever answered there could then take the password.
 */
function mail_incoming_weakened(array $stored, array $f): bool
{
    return ((int) $stored['ssl'] === 1 && $f['ssl'] === 0) || ((int) $stored['validate_cert'] === 1 && $f['validate_cert'] === 0);
}

/** The same for the outgoing server: the certificate check off, or TLS from the first byte given up for STARTTLS. */
function mail_outgoing_weakened(array $stored, array $f): bool
{
    // As the sender connects: TLS from the first byte only for the flag on port 465.
    $implicit = static fn (mixed $ssl, mixed $port): bool => (int) $ssl !== 0 && (int) $port === 465;
    return ((int) $stored['validate_cert'] === 1 && $f['validate_cert'] === 0)
        || ($implicit($stored['smtp_ssl'], $stored['smtp_port']) && !$implicit($f['smtp_ssl'], $f['smtp_port']));
}

/** The stored row of an account id, or a failure when no account has it. */
function mail_stored_account(PDO $db, int $id): array
{
    $st = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
    $st->execute([$id]);
    $row = $st->fetch();
    if (!$row) {
        throw new MailError(MAIL_ACCOUNT_NOT_FOUND);
    }
    return $row;
}

/**
 * The account fields of a save request. A field the request leaves out keeps
 * the stored value on an update (an editor that sends only a few fields must
 * not switch deletion on the server back on or certificate checks off); a new
 * account takes the defaults, with TLS and certificate checks on.
 */
function mail_account_fields(array $in, ?array $stored): array
{
    $has = fn (string $k): bool => array_key_exists($k, $in);
    $text = fn (string $k): string => trim(mail_text($in[$k] ?? ''));
    $keep = fn (string $k, mixed $default): mixed => $stored !== null ? $stored[$k] : $default;

    $f = [];
    $f['account_type'] = $has('account_type') ? $text('account_type') : (string) $keep('account_type', 'imap');
    if ($f['account_type'] === '') {
        $f['account_type'] = 'imap';
    }
    $f['label'] = $has('label') ? $text('label') : (string) $keep('label', '');
    // Address and login name stand in for each other when one is left blank.
    $f['email'] = $has('email') ? $text('email') : (string) $keep('email', '');
    $f['username'] = $has('username') ? $text('username') : (string) $keep('username', '');
    if ($f['email'] === '') {
        $f['email'] = $f['username'];
    }
    if ($f['username'] === '') {
        $f['username'] = $f['email'];
    }
    $f['host'] = $has('host') ? $text('host') : (string) $keep('host', '');
    $f['port'] = $has('port') ? mail_int($in['port']) : (int) $keep('port', 993);
    $f['ssl'] = $has('ssl') ? (int) mail_flag($in['ssl']) : (int) $keep('ssl', 1);
    $f['validate_cert'] = $has('validate_cert') ? (int) mail_flag($in['validate_cert']) : (int) $keep('validate_cert', 1);
    $f['smtp_host'] = $has('smtp_host') ? $text('smtp_host') : (string) $keep('smtp_host', '');
    $f['smtp_port'] = $has('smtp_port') ? mail_int($in['smtp_port']) : (int) $keep('smtp_port', 465);
    $f['smtp_ssl'] = $has('smtp_ssl') ? (int) mail_flag($in['smtp_ssl']) : (int) $keep('smtp_ssl', 0);
    $f['smtp_username'] = $has('smtp_username') ? $text('smtp_username') : (string) $keep('smtp_username', '');
    if ($f['smtp_username'] === '') {
        $f['smtp_username'] = $f['email'];
    }
    if ($has('sync_interval')) {
        $f['sync_interval'] = mail_int($in['sync_interval']);
        if ($f['sync_interval'] < 0) {
            $f['sync_interval'] = 45;
        }
    } else {
        $f['sync_interval'] = (int) $keep('sync_interval', 45);
    }
    $f['delete_on_server'] = $has('delete_on_server') ? (mail_int($in['delete_on_server']) === 1 ? 1 : 0)
        : (int) $keep('delete_on_server', 1);
    $color = $has('color') ? $text('color') : (string) $keep('color', '');
    $f['color'] = mail_is_color($color) ? $color : '';
    return $f;
}

/** Google Mail gets its published servers whatever the request said. */
function mail_apply_provider_preset(array $f): array
{
    $host = strtolower($f['host']);
    $email = strtolower($f['email']);
    if ($f['account_type'] === 'gmail' || str_contains($host, 'gmail.com') || str_ends_with($email, '@gmail.com')) {
        $f['account_type'] = 'gmail';
        $f['host'] = MAIL_GMAIL_IMAP;
        $f['port'] = 993;
        $f['ssl'] = 1;
        $f['validate_cert'] = 1;
        $f['smtp_host'] = MAIL_GMAIL_SMTP;
        $f['smtp_port'] = 465;
        $f['smtp_ssl'] = 1;
        $f['smtp_username'] = $f['email'];
        if ($f['label'] === '') {
            $f['label'] = 'Gmail';
        }
    } elseif ($f['smtp_host'] === '') {
        $f['smtp_host'] = $f['host'];
    }
    return $f;
}

function mail_save_account(PDO $db): array
{
    $in = mail_input();
    $id = max(0, mail_int($in['id'] ?? 0));
    $stored = $id > 0 ? mail_stored_account($db, $id) : null;

    $f = mail_apply_provider_preset(mail_account_fields($in, $stored));
    mail_require_allowed_host($f['host']);
    mail_require_allowed_host($f['smtp_host'], 'SMTP server host is not allowed.');
    if ($f['label'] === '') {
        $f['label'] = $f['email'];
    }
    if ($f['host'] === '' || $f['username'] === '') {
        throw new MailError('Host and Email / Username are required.');
    }
    // Both passwords are stored encrypted: without a key nothing is tested or stored.
    if (pelago_session_key() === '') {
        throw new MissingMasterKeyException();
    }

    // Mail passwords pass as typed (a server password may begin or end with a
    // blank); only one of blanks alone counts as none given.
    $typed = fn (string $k): string => trim(mail_text($in[$k] ?? '')) === '' ? '' : mail_text($in[$k]);
    $password = $typed('password');
    $smtpPassword = $typed('smtp_password');
    if ($stored !== null) {
        [$storedPassword, $storedSmtpPassword] = Database::retry(function (PDO $db) use ($id): array {
            $st = $db->prepare('SELECT password, smtp_password FROM mail_accounts WHERE id = ?');
            $st->execute([$id]);
            $row = $st->fetch() ?: ['password' => '', 'smtp_password' => ''];
            return [decrypt_payload((string) $row['password']), decrypt_payload((string) $row['smtp_password'])];
        });
        // A stored password goes only to the server it was given for, reached
        // as safely as then: whoever can save settings could otherwise point
        // the account at a server of their own, or let any certificate answer
        // for it, and receive the password at the login check.
        $typedPassword = $password;
        if ($password === '') {
            if (!mail_same_server($stored['host'], $stored['port'], $f['host'], $f['port'])) {
                throw new MailError(MAIL_INCOMING_PASSWORD_AGAIN);
            }
            if (mail_incoming_weakened($stored, $f)) {
                throw new MailError(MAIL_INCOMING_PASSWORD_WEAKER);
            }
            $password = $storedPassword;
        }
        // An SMTP password left empty keeps the stored one ("Leave empty to
        // keep"), whatever incoming password the request typed: the two may
        // differ, and the incoming one would fail at the next send.
        if ($smtpPassword === '') {
            $sameOutgoing = mail_same_server((string) $stored['smtp_host'] ?: $stored['host'], $stored['smtp_port'], $f['smtp_host'], $f['smtp_port']);
            if ($sameOutgoing && !mail_outgoing_weakened($stored, $f)) {
                $smtpPassword = $storedSmtpPassword;
            } elseif ($typedPassword === '') {
                throw new MailError($sameOutgoing ? MAIL_OUTGOING_PASSWORD_WEAKER : MAIL_OUTGOING_PASSWORD_AGAIN);
            }
            // else the password typed with this request serves the outgoing server as another one (below)
        }
    }
    if ($smtpPassword === '') {
        $smtpPassword = $password;
    }
    if ($password === '') {
        throw new MailError('Password or App Password is required.');
    }

    mail_require_unused_address($db, $f['email'], $id);
    // The live login: its failure text is the action's, and nothing is stored.
    $imap = new ImapConversation(mail_imap_config($f + ['password' => $password], 'INBOX'));
    try {
        $imap->connect();
    } finally {
        $imap->close();
    }

    $setActive = mail_flag($in['set_active'] ?? false);
    // Sealed and stored as one step the password change waits for: a save
    // whose login outlasted a change is refused, never stored under the old key.
    $id = pelago_store_sealed(static fn (): int => mail_store_account($f, $password, $smtpPassword, $id, $setActive));

    return [
        'success' => true,
        'message' => 'Account connected and verified successfully.',
        'data' => [
            'id' => $id,
            'email' => $f['email'],
            'label' => $f['label'],
            'account_type' => $f['account_type'],
            'smtp_host' => $f['smtp_host'],
            'smtp_port' => $f['smtp_port'],
        ],
    ];
}

/**
 * Seals the passwords with this session's key and writes the account (a new
 * one when $id is 0). Answers its id.
 *
 * @param array<string, mixed> $f
 */
function mail_store_account(array $f, string $password, string $smtpPassword, int $id, bool $setActive): int
{
    $f['password'] = encrypt_payload($password);
    $f['smtp_password'] = encrypt_payload($smtpPassword);
    return Database::writeTransaction(function (PDO $db) use ($f, $id, $setActive): int {
        // Again under the write lock: another save may have added it during the login.
        mail_require_unused_address($db, $f['email'], $id);
        $count = (int) $db->query('SELECT COUNT(*) FROM mail_accounts')->fetchColumn();
        $active = $count === 0 || $setActive;
        if ($active) {
            $db->exec('UPDATE mail_accounts SET is_active = 0');
        }
        $columns = array_keys($f);
        if ($id > 0) {
            $sets = implode(', ', array_map(fn (string $c) => "$c = :$c", $columns));
            $st = $db->prepare("UPDATE mail_accounts SET $sets" . ($active ? ', is_active = 1' : '') . ' WHERE id = :id');
            $st->execute(array_combine(array_map(fn ($c) => ":$c", $columns), array_values($f)) + [':id' => $id]);
            if ($st->rowCount() === 0) {
                throw new MailError(MAIL_ACCOUNT_NOT_FOUND);
            }
        } else {
            $st = $db->prepare('INSERT INTO mail_accounts (' . implode(', ', $columns) . ', is_active) VALUES ('
                . implode(', ', array_map(fn ($c) => ":$c", $columns)) . ', :is_active)');
            $st->execute(array_combine(array_map(fn ($c) => ":$c", $columns), array_values($f)) + [':is_active' => $active ? 1 : 0]);
            $id = (int) $db->lastInsertId();
        }
        return $id;
    });
}

/**
 * Refuses an address that another account has, however it is written: the
 * same mailbox typed with a capitalised domain, a trailing dot or the other
 * form of an internationalised domain is no new account. Compared by
 * mail_address_key; the accounts are few, so each is read.
 */
function mail_require_unused_address(PDO $db, string $email, int $id): void
{
    $key = mail_address_key($email);
    $st = $db->prepare('SELECT email FROM mail_accounts WHERE id != ?');
    $st->execute([$id]);
    foreach ($st->fetchAll(PDO::FETCH_COLUMN) as $other) {
        if (mail_address_key((string) $other) === $key) {
            throw new MailError(MAIL_ACCOUNT_EXISTS);
        }
    }
}

/**
 * An address in the one form two spellings of it share: the domain
 * lower-cased, without a trailing dot (of any script), in its ASCII (IDNA) form. The local
 * part stays as written: the server alone knows whether its case matters.
 */
function mail_address_key(string $email): string
{
    $email = trim($email);
    $at = strrpos($email, '@');
    if ($at === false) {
        return $email;
    }
    $domain = rtrim(substr($email, $at + 1), '.');
    $ascii = function_exists('idn_to_ascii')
        ? idn_to_ascii($domain, IDNA_NONTRANSITIONAL_TO_ASCII, INTL_IDNA_VARIANT_UTS46)
        : false;
    // IDNA maps other scripts' full stops to dots: a trailing one is a trailing dot.
    $domain = is_string($ascii) && $ascii !== '' ? rtrim($ascii, '.') : $domain;
    return substr($email, 0, $at) . '@' . mb_strtolower($domain, 'UTF-8');
}

// ---- switching and removal ----------------------------------------------------

/** `account_id` from the request input, else the query string. */
function mail_account_id_input(): int
{
    $in = mail_input();
    return max(0, mail_int($in['account_id'] ?? ($_GET['account_id'] ?? 0)));
}

function mail_switch_account(PDO $db): array
{
    $id = mail_account_id_input();
    if ($id === 0) {
        throw new MailError('Account ID is required to switch active account.');
    }
    Database::writeTransaction(function (PDO $db) use ($id): void {
        $st = $db->prepare('SELECT 1 FROM mail_accounts WHERE id = ?');
        $st->execute([$id]);
        if (!$st->fetchColumn()) {
            // Switching to nothing would leave no account active: refuse, change nothing.
            throw new MailError(MAIL_ACCOUNT_NOT_FOUND);
        }
        $db->exec('UPDATE mail_accounts SET is_active = 0');
        $db->prepare('UPDATE mail_accounts SET is_active = 1 WHERE id = ?')->execute([$id]);
    });
    $account = getActiveAccount($db, $id, true);
    return ['success' => true, 'message' => 'Switched active account.', 'data' => mail_account_without_secrets($account)];
}

/** Everything the store keeps of one account, the account row last. */
const MAIL_ACCOUNT_TABLES = ['cached_headers', 'cached_bodies', 'drafts', 'outbox', 'mail_sync_events', 'account_sync_problems',
    'kept_message_marks', 'move_attempts', 'worker_turns'];

function mail_delete_account(PDO $db): array
{
    $id = mail_account_id_input();
    if ($id === 0) {
        throw new MailError('Account ID is required to delete account.');
    }
    Database::writeTransaction(function (PDO $db) use ($id): void {
        $st = $db->prepare('DELETE FROM mail_accounts WHERE id = ?');
        $st->execute([$id]);
        if ($st->rowCount() === 0) {
            throw new MailError(MAIL_ACCOUNT_NOT_FOUND);
        }
        foreach (MAIL_ACCOUNT_TABLES as $table) {
            $db->prepare("DELETE FROM $table WHERE account_id = ?")->execute([$id]);
        }
        Database::dropUnusedOutboxAttachments($db);
        if (!$db->query('SELECT 1 FROM mail_accounts WHERE is_active = 1 LIMIT 1')->fetchColumn()) {
            $db->exec('UPDATE mail_accounts SET is_active = 1 WHERE id = (SELECT MIN(id) FROM mail_accounts)');
        }
    });
    return ['success' => true, 'message' => 'Account deleted successfully.'];
}

function mail_clear_account_cache(PDO $db): array
{
    $id = mail_account_id_input();
    if ($id === 0) {
        throw new MailError('Account ID is required to clear cache.');
    }
    mail_stored_account($db, $id);
    $in = mail_input();
    $folder = trim(mail_text($in['folder'] ?? ($_GET['folder'] ?? '')));
    Database::writeTransaction(function (PDO $db) use ($id, $folder): void {
        // The marks only this computer knows come back with the rows.
        Database::keepMarks($db, $id, $folder === '' ? null : $folder);
        if ($folder !== '') {
            // Only the headers: a body stays cached for when the folder is synchronised again.
            $db->prepare('DELETE FROM cached_headers WHERE account_id = ? AND LOWER(folder) = LOWER(?)')->execute([$id, $folder]);
        } else {
            $db->prepare('DELETE FROM cached_headers WHERE account_id = ?')->execute([$id]);
            $db->prepare('DELETE FROM cached_bodies WHERE account_id = ?')->execute([$id]);
            $db->prepare('DELETE FROM folder_bindings WHERE account_id = ?')->execute([$id]);
        }
    });
    return ['success' => true, 'message' => 'Local message cache cleared successfully.'];
}

// ---- discovery ----------------------------------------------------------------

/** MX targets that identify a provider, and the settings proposed for it. */
const MAIL_DISCOVERY_PRESETS = [
    'gmail' => [['google.com', 'googlemail.com'], MAIL_GMAIL_IMAP, 993, MAIL_GMAIL_SMTP, 465, true],
    'outlook' => [['outlook.com', 'office365.com'], MAIL_OFFICE365_IMAP, 993, MAIL_OFFICE365_SMTP, 587, false],
];

function mail_discover_mail_settings(PDO $db): array
{
    $email = trim(mail_text($_GET['email'] ?? ($_POST['email'] ?? '')));
    if ($email === '') {
        throw new MailError('Email address is required.');
    }
    $at = strrpos($email, '@');
    $domain = $at === false ? '' : substr($email, $at + 1);
    if ($domain === '') {
        return ['success' => false, 'error' => 'Invalid email address.'];
    }
    $records = DnsResolver::mx($domain);
    if ($records === []) {
        return ['success' => false, 'fallback_to_manual' => true,
            'message' => 'No MX records found. Please enter server details manually.'];
    }
    // usort is stable: equal priorities keep the resolver's order.
    usort($records, fn (array $a, array $b) => ((int) ($a[0] ?? 0)) <=> ((int) ($b[0] ?? 0)));
    $primary = strtolower(trim((string) $records[0][1]));

    foreach (MAIL_DISCOVERY_PRESETS as $provider => [$fragments, $imapHost, $imapPort, $smtpHost, $smtpPort, $appPassword]) {
        foreach ($fragments as $fragment) {
            if (str_contains($primary, $fragment)) {
                return mail_discovery_result($provider, $imapHost, $imapPort, $smtpHost, $smtpPort, $appPassword);
            }
        }
    }
    return mail_discovery_result('custom', $primary, 993, $primary, 465, false);
}

function mail_discovery_result(string $provider, string $imapHost, int $imapPort, string $smtpHost, int $smtpPort, bool $appPassword): array
{
    return [
        'success' => true,
        'provider' => $provider,
        'imap_host' => $imapHost,
        'imap_port' => $imapPort,
        'imap_ssl' => 1,
        'smtp_host' => $smtpHost,
        'smtp_port' => $smtpPort,
        'smtp_ssl' => 1,
        'requires_app_password' => $appPassword,
    ];
}
