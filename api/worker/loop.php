<?php
// The sync worker's parts: job list, scheduling, one folder sync, the cycle
// loop and the outbox sender; which job runs when, and jobs side by side, are
// in turns.php. Clock and sleep come from a WorkerClock, so the schedule is
// tested without waiting real minutes.
//
// Divisions, in order: clock and log; jobs and scheduling; sync problems;
// folder sync; outbox sender; the loop.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
require_once __DIR__ . '/../Database.php';
require_once __DIR__ . '/../crypto.php';
require_once __DIR__ . '/../ImapService.php';
require_once __DIR__ . '/../SmtpService.php';
require_once __DIR__ . '/../mail/attachments.php';
require_once __DIR__ . '/turns.php';

// ---- clock and log -------------------------------------------------------

/** Time and sleep of the worker; tests pass a fake. */
final class WorkerClock
{
    /** @param callable():float $nowMs @param callable(int):void $sleepMs */
    public function __construct(public $nowMs, public $sleepMs)
    {
    }

    public static function system(): self
    {
        return new self(
            static fn (): float => microtime(true) * 1000,
            static function (int $ms): void {
                usleep($ms * 1000);
            }
        );
    }

    public function now(): float
    {
        return ($this->nowMs)();
    }

    public function seconds(): int
    {
        return (int) floor($this->now() / 1000);
    }

    public function sleep(int $ms): void
    {
        ($this->sleepMs)($ms);
    }
}

function worker_log(string $message): void
{
    error_log('[worker] ' . $message);
}

/*
 * Progress reports for the shell's watchdog, which replaces a worker that
 * stays silent longer than it said it might (a stopped or hung process):
 * "<pid> <beat> <quiet seconds>" in worker-progress beside the database,
 * rewritten before every piece of work with the time that piece may take.
 */
const WORKER_QUIET_S = 60;

function worker_progress_file(): string
{
    return dirname(DB_PATH) . DIRECTORY_SEPARATOR . 'worker-progress';
}

function worker_report_progress(int $quietSeconds): void
{
    static $beat = 0;
    static $last = [0.0, -1];
    // The loop comes here at every wake-up while jobs run: once a second says enough.
    $now = hrtime(true) / 1e9;
    if ($quietSeconds === $last[1] && $now - $last[0] < 1.0) {
        return;
    }
    $last = [$now, $quietSeconds];
    $beat++;
    worker_write_own_file(worker_progress_file(), getmypid() . ' ' . $beat . ' ' . max(0, $quietSeconds) . "\n");
}

/**
 * Puts a file of the data folder in place whole (the shell polls it: a new
 * file renamed over the old one, never one rewritten in place), unless what is
 * there is not a file of ours alone (then logged, left alone).
 */
function worker_write_own_file(string $file, string $content): void
{
    try {
        pelago_check_own_files([$file]);
    } catch (DataFolderRefused $e) {
        error_log('[worker] ' . $e->getMessage());
        return;
    }
    $tmp = $file . '.' . bin2hex(random_bytes(6));
    $umask = umask(0077);
    try {
        if (@file_put_contents($tmp, $content) !== strlen($content) || !@rename($tmp, $file)) {
            @unlink($tmp);
        }
    } finally {
        umask($umask);
    }
}

/** How many cycles to run: PELAGO_WORKER_MAX_CYCLES for a bounded run, otherwise for ever. */
function worker_max_cycles(): ?int
{
    $v = getenv('PELAGO_WORKER_MAX_CYCLES');
    return is_string($v) && preg_match('/^\d+$/', $v) ? (int) $v : null;
}

/** The worker's master key, read afresh: the shell's handed key, else the environment's, else a plain legacy key file, else none. */
function worker_master_key(): string
{
    return pelago_environment_key();
}

// ---- jobs and scheduling -------------------------------------------------

const WORKER_FOLDERS = ['INBOX', 'Sent', 'Drafts', 'Trash', 'Spam'];
const WORKER_REBUILD_MS = 60000;
const WORKER_OUTBOX_MS = 300000;
/** Pause of an account whose login was refused or whose job cannot run (no key, a refused host): one attempt per pause. */
const WORKER_BACKOFF_S = 900;
/** Back-off of an account whose server stalled a job: doubled at each stall in a row, up to the most. */
const WORKER_STALL_MS = 60000;
const WORKER_STALL_MAX_MS = 900000;
/** The longest the loop waits before it looks at the schedule again. */
const WORKER_SLEEP_MS = 5000;

/** @return list<array{acc:array, folder:string, everyMs:int, nextDue:float}> */
function worker_build_jobs(PDO $db, float $nowMs): array
{
    $jobs = [];
    foreach ($db->query('SELECT * FROM mail_accounts ORDER BY id ASC')->fetchAll() as $acc) {
        $interval = $acc['sync_interval'] === null ? 45 : max(0, (int) $acc['sync_interval']);
        if ($interval === 0) {
            continue;
        }
        foreach (WORKER_FOLDERS as $folder) {
            $every = $folder === 'INBOX' ? $interval * 1000 : max(4 * $interval * 1000, 240000);
            $jobs[] = ['acc' => $acc, 'folder' => $folder, 'everyMs' => $every, 'nextDue' => 0.0];
        }
    }
    $n = max(1, count($jobs));
    foreach ($jobs as $i => &$job) {
        $job['nextDue'] = $nowMs + round($job['everyMs'] * $i / $n);
    }
    unset($job);
    return $jobs;
}

/** A fresh list that keeps the due time of every job that was already scheduled. */
function worker_merge_jobs(array $current, array $fresh): array
{
    $due = [];
    foreach ($current as $job) {
        $due[$job['acc']['id'] . "\0" . $job['folder']] = $job['nextDue'];
    }
    foreach ($fresh as &$job) {
        $key = $job['acc']['id'] . "\0" . $job['folder'];
        if (isset($due[$key])) {
            $job['nextDue'] = $due[$key];
        }
    }
    unset($job);
    return $fresh;
}

// ---- sync problems -------------------------------------------------------

/*
 * Why an account is not being checked, in the user's words, recorded for the
 * mail page. The sentences are ours alone: a server's text could carry the
 * user name or worse, and would mean nothing to the reader.
 */
const WORKER_PROBLEMS = [
    'locked' => 'Unlock Pelago Mail to check this account.',
    'key' => 'The saved password of this account cannot be read: enter it again in Settings.',
    'host' => 'Pelago Mail does not connect to this mail server\'s address: check the server in Settings.',
    'login' => 'The mail server refused the login: check the account\'s password in Settings.',
    'unreachable' => 'The mail server cannot be reached.',
    'tls' => 'A secure connection to the mail server could not be made: check the server\'s security settings in Settings.',
    'silent' => 'The mail server stopped answering.',
    'crashed' => 'The mail server sent an answer Pelago Mail could not read; it keeps trying.',
    'other' => 'Checking this account failed; Pelago Mail keeps trying.',
];

/** A job that cannot run now for a reason that a retry every cycle would not fix. */
final class WorkerSkip extends RuntimeException
{
    /** @param string $cause a key of WORKER_PROBLEMS */
    public function __construct(string $message, public readonly string $cause)
    {
        parent::__construct($message);
    }
}

/**
 * The problem a failed folder job stands for, or null for one of the folder
 * alone (a mailbox the server lacks): that says nothing about new mail.
 */
function worker_problem_cause(Throwable $e, string $folder): ?string
{
    return match (true) {
        // No conversation was to be had: nothing was asked of the server.
        $e instanceof ImapBusyException => null,
        $e instanceof WorkerSkip => $e->cause,
        $e instanceof WorkerJobHeld => 'silent',
        $e instanceof ImapLoginRefusedException => 'login',
        $e instanceof ImapUnreachableException => 'unreachable',
        $e instanceof ImapTlsFailedException => 'tls',
        // Out of its memory, the conversation says nothing of the server.
        $e instanceof ImapMemoryStopException => 'other',
        // An answer past its limit is unreadable, not a server gone quiet.
        $e instanceof ImapLibraryCrashedException, $e instanceof ImapAnswerTooLargeException => 'crashed',
        $e instanceof ImapConnectionLostException => 'silent',
        $e instanceof ImapConnectFailedException, strcasecmp($folder, 'INBOX') === 0 => 'other',
        default => null,
    };
}

/** Records an account's problem for the page; a store that fails here only costs the notice. */
function worker_record_problem(int $accountId, string $cause, WorkerClock $clock): void
{
    try {
        Database::retry(static fn (PDO $db) => Database::recordSyncProblem($db, $accountId, $cause, WORKER_PROBLEMS[$cause], $clock->seconds()));
    } catch (Throwable $e) {
        worker_log("account {$accountId}: the sync problem could not be recorded: " . $e->getMessage());
    }
}

/**
 * A folder synced, so the account is checked again. A failure that only the
 * INBOX job records stays until the INBOX itself syncs.
 */
function worker_clear_problem(int $accountId, string $folder): void
{
    try {
        Database::retry(static fn (PDO $db) => Database::clearSyncProblem($db, $accountId,
            strcasecmp($folder, 'INBOX') === 0 ? [] : ['other']));
    } catch (Throwable $e) {
        worker_log("account {$accountId}: the sync problem could not be cleared: " . $e->getMessage());
    }
}

// ---- folder sync ---------------------------------------------------------

/**
 * The IMAP config record of an account. A stored password that the worker's
 * key cannot open is never sent as it stands: the encrypted text is no password.
 */
function worker_account_config(PDO $db, array $acc, string $key): array
{
    $stored = (string) ($acc['password'] ?? '');
    $password = $stored;
    if ($stored !== '') {
        $password = $key === '' ? '' : decrypt_payload($stored, $key);
        if ($password === '') {
            throw $key === ''
                ? new WorkerSkip('no master key is available to decrypt the account password', 'locked')
                : new WorkerSkip('the account password cannot be decrypted with the current master key', 'key');
        }
    }
    return mail_imap_config(['password' => $password] + $acc, 'INBOX');
}

/** New messages up to which a step announces them one by one (more: a first fill or a long absence). */
const WORKER_ANNOUNCE_MAX = 20;

/** Announces the unread messages the last sync of $imap itself stored (not those the page's own sync brought in). */
function worker_announce_stored(PDO $db, ImapConversation $imap, array $acc, string $folder): void
{
    $id = (int) $acc['id'];
    $rows = $imap->newUnreadStored($db, $folder, $id);
    $label = (string) ($acc['label'] ?: ($acc['email'] ?: ''));
    Database::retry(function (PDO $db) use ($rows, $id, $label): void {
        $ins = $db->prepare('INSERT OR IGNORE INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES (?, ?, ?, ?, ?)');
        foreach ($rows as $r) {
            $ins->execute([$id, $r['uid'], ($r['sender_name'] ?? '') !== '' ? $r['sender_name'] : $r['sender'],
                ($r['subject'] ?? '') !== '' ? $r['subject'] : '(No Subject)', $label]);
        }
    });
}

/**
 * Synchronises one folder of one account and records its new-mail events;
 * never raises. Answers the failure, or null when the folder synced.
 */
function worker_sync_folder(PDO $db, array $acc, string $folder, string $key, WorkerClock $clock): ?Throwable
{
    $imap = null;
    $failure = null;
    $id = (int) $acc['id'];
    try {
        $config = worker_account_config($db, $acc, $key);
        if (!isAllowedMailHost($config['host'])) {
            throw new WorkerSkip('mail server host is not allowed: ' . $config['host'], 'host');
        }
        $config['folder'] = $folder;
        $imap = new ImapConversation($config);
        $isInbox = strcasecmp($folder, 'INBOX') === 0;
        $stats = $imap->syncHeaders($db, $folder, $id, 100, 10);
        worker_clear_problem($id, $folder);

        if ((int) ($stats['synced_new'] ?? 0) > 0 && $isInbox && (int) ($stats['total_new'] ?? 0) <= WORKER_ANNOUNCE_MAX) {
            worker_announce_stored($db, $imap, $acc, $folder);
        }
        return null;
    } catch (WorkerSkip $e) {
        // One line per back-off period instead of one failed login per cycle.
        worker_log("account {$id} skipped for 15 minutes: " . $e->getMessage());
        worker_record_problem($id, $e->cause, $clock);
        return $failure = $e;
    } catch (Throwable $e) {
        $failure = $e;
        worker_log("sync failed account {$id} folder {$folder}: " . $e->getMessage());
        // Rows a step stored before it failed stay cached: the next step will
        // not find them new, so they are announced now or never.
        // A conversation that was ended took what it knew with it; its rows are announced as the next step finds them.
        // One that never had a process (every one busy) stored nothing, and would only be busy again.
        $ended = $e instanceof ImapServerSilentException || $e instanceof ImapLibraryCrashedException || $e instanceof WorkerJobHeld
            || $e instanceof ImapBusyException;
        $stored = $imap === null || $ended ? 0 : count($imap->lastStoredUids());
        if ($stored > 0 && $stored <= WORKER_ANNOUNCE_MAX && strcasecmp($folder, 'INBOX') === 0) {
            try {
                worker_announce_stored($db, $imap, $acc, $folder);
            } catch (Throwable $e2) {
                worker_log("announcing new mail failed account {$id}: " . $e2->getMessage());
            }
        }
        if ($e instanceof ImapLoginRefusedException) {
            // Every attempt is one more refused login, which servers count towards a lock-out.
            worker_log("account {$id} auth-failure backoff for 15 minutes");
        }
        $cause = worker_problem_cause($e, $folder);
        if ($cause !== null) {
            worker_record_problem($id, $cause, $clock);
        }
        return $e;
    } finally {
        if ($imap !== null) {
            try {
                // A conversation whose call was given up is ended, not asked to close.
                $failure instanceof WorkerJobHeld ? $imap->end() : $imap->close();
            } catch (Throwable) {
            }
        }
    }
}

// ---- outbox sender -------------------------------------------------------

const WORKER_OUTBOX_BATCH = 25;
const WORKER_OUTBOX_PAUSE_MS = 1500;
const WORKER_INTERRUPTED = 'Sending was interrupted because the sync worker stopped; this message may or may not have been sent. Check your Sent folder before sending it again.';

/**
 * Rows that a stopped worker left in 'sending' may or may not have gone out:
 * they are marked failed with a word on that, never sent again on their own.
 */
function worker_recover_interrupted(PDO $db): int
{
    return Database::retry(function (PDO $db): int {
        $st = $db->prepare("UPDATE outbox SET status = 'failed', error = ? WHERE status = 'sending'");
        $st->execute([WORKER_INTERRUPTED]);
        return $st->rowCount();
    });
}

/** The password a row would be sent with, or null when the worker's key cannot open it yet. */
function worker_smtp_password(array $acc, string $key): ?string
{
    $stored = (string) ($acc['smtp_password'] ?? '') !== '' ? (string) $acc['smtp_password'] : (string) ($acc['password'] ?? '');
    if ($stored === '') {
        return '';
    }
    $plain = $key === '' ? '' : decrypt_payload($stored, $key);
    return $plain === '' ? null : $plain;
}

function worker_smtp_config(array $acc, string $password): array
{
    return [
        'host' => (string) ($acc['smtp_host'] ?? '') !== '' ? (string) $acc['smtp_host'] : (string) $acc['host'],
        'port' => (int) ($acc['smtp_port'] ?? 0) !== 0 ? (int) $acc['smtp_port'] : 465,
        'ssl' => (int) ($acc['smtp_ssl'] ?? 0) !== 0,
        'validate_cert' => (int) $acc['validate_cert'] === 1,
        'username' => (string) ($acc['smtp_username'] ?? '') !== '' ? (string) $acc['smtp_username'] : (string) $acc['username'],
        'password' => $password,
        'from_email' => (string) $acc['email'],
        'from_name' => (string) ($acc['label'] ?? '') !== '' ? (string) $acc['label'] : 'Pelago User',
    ];
}

/** One pass over the due outbox rows; never raises. */
function worker_process_outbox(PDO $db, string $key, ?WorkerClock $clock = null): void
{
    $clock ??= WorkerClock::system();
    try {
        // Attachments are read row by row when sent, not for the whole batch at once.
        $batch = $db->query("SELECT id, account_id, to_email, subject, body_html, body_text FROM outbox
            WHERE status = 'pending' AND (scheduled_at IS NULL OR scheduled_at <= CURRENT_TIMESTAMP) ORDER BY id ASC LIMIT " . WORKER_OUTBOX_BATCH)->fetchAll();
        $accounts = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
        $sent = 0;
        $failed = 0;
        $waiting = 0;
        $lastAccount = null;
        foreach ($batch as $row) {
            // One message's exchange is bounded by the SMTP time-outs, not by one limit.
            worker_report_progress(WORKER_JOB_LIMIT_S);
            $accounts->execute([$row['account_id']]);
            $acc = $accounts->fetch() ?: null;
            $password = $acc === null ? '' : worker_smtp_password($acc, $key);
            if ($password === null) {
                // Not failed for good: it goes out once a key that opens the password is here.
                $waiting++;
                continue;
            }
            $claimed = Database::retry(function (PDO $db) use ($row): bool {
                $st = $db->prepare("UPDATE outbox SET status = 'sending' WHERE id = ? AND status = 'pending'");
                $st->execute([$row['id']]);
                return $st->rowCount() === 1;
            });
            if (!$claimed) {
                continue;
            }
            $lastAccount = (int) $row['account_id'];
            $error = null;
            try {
                if ($acc === null) {
                    throw new RuntimeException('Account not found.');
                }
                $attachments = [];
                $decoded = json_decode(Database::retry(fn (PDO $db): string => Database::outboxAttachments($db, (int) $row['id'])), true);
                if (is_array($decoded)) {
                    $attachments = mail_clean_attachments(array_values($decoded));
                }
                // The row holds one checked address: passed on as a list, never split again.
                (new SmtpService(worker_smtp_config($acc, $password)))->send(
                    [(string) $row['to_email']], (string) $row['subject'], (string) $row['body_html'], (string) $row['body_text'], [], $attachments);
            } catch (Throwable $e) {
                $error = mb_strcut($e->getMessage(), 0, 500, 'UTF-8');
            }
            Database::retry(function (PDO $db) use ($row, $error): void {
                if ($error === null) {
                    Database::markOutboxSent($db, (int) $row['id']);
                } else {
                    $db->prepare("UPDATE outbox SET status = 'failed', error = ? WHERE id = ?")->execute([$error, $row['id']]);
                }
            });
            $error === null ? $sent++ : $failed++;
            if (count($batch) > 1) {
                $clock->sleep(WORKER_OUTBOX_PAUSE_MS);
            }
        }
        if ($waiting > 0) {
            worker_log("outbox: {$waiting} queued message(s) wait for a master key that opens their account password");
        }
        $pending = (int) $db->query("SELECT COUNT(*) FROM outbox WHERE status = 'pending'")->fetchColumn();
        if ($pending === 0 && $lastAccount !== null) {
            $subject = $failed === 0
                ? 'All queued emails have been sent successfully.'
                : "{$sent} queued email(s) sent, {$failed} failed.";
            Database::retry(function (PDO $db) use ($lastAccount, $subject, $clock): void {
                $db->prepare('INSERT OR IGNORE INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES (?, ?, ?, ?, ?)')
                    ->execute([$lastAccount, 'outbox_complete_' . $clock->seconds(), 'Pelago Mail Outbox', $subject, 'Outbox Complete']);
            });
        }
    } catch (Throwable $e) {
        worker_log('outbox error: ' . $e->getMessage());
    }
}

// ---- the loop ------------------------------------------------------------

/** State of one worker process. */
final class WorkerState
{
    public array $jobs = [];
    /** @var array<int, array> each account's turn record (Database::workerTurns), as this worker keeps it */
    public array $turns = [];
    /** @var array<int, array{fiber:Fiber, folder:string, server:string, started:float, wait:?array}> the jobs running now, by account */
    public array $running = [];
    public float $lastRebuild = 0.0;
    public float $lastOutbox = 0.0;

    public function __construct(public string $key)
    {
    }
}

/**
 * One cycle: rebuild when due, outbox when due, then every due job that may
 * start now (each runs until it first waits on its server).
 */
function worker_cycle(PDO $db, WorkerState $state, WorkerClock $clock): void
{
    try {
        $now = $clock->now();
        if ($now - $state->lastRebuild >= WORKER_REBUILD_MS) {
            $state->lastRebuild = $now;
            $state->jobs = worker_merge_jobs($state->jobs, worker_build_jobs($db, $now));
        }
        if ($now - $state->lastOutbox >= WORKER_OUTBOX_MS) {
            $state->lastOutbox = $now;
            // Its pauses between messages keep the running jobs going.
            worker_process_outbox($db, $state->key, new WorkerClock($clock->nowMs, static function (int $ms) use ($db, $state, $clock): void {
                $until = $clock->now() + $ms;
                while ($clock->now() < $until) {
                    worker_wait_turns($db, $state, $clock, $until);
                }
            }));
        }
        worker_start_due_jobs($db, $state, $clock);
    } catch (Throwable $e) {
        worker_log('cycle error: ' . $e->getMessage());
    }
}

function worker_main(WorkerClock $clock, ?int $maxCycles = null): void
{
    $state = new WorkerState(worker_master_key());
    $db = Database::get();
    worker_report_progress(WORKER_QUIET_S);
    // The job marker of workers before the turns were kept in the store.
    @unlink(dirname(DB_PATH) . DIRECTORY_SEPARATOR . 'worker-job.json');
    if ($state->key !== '') {
        // The lock that kept the last worker from the passwords has ended.
        Database::retry(static fn (PDO $db) => Database::clearSyncProblemsOfCause($db, 'locked'));
    }
    $recovered = worker_recover_interrupted($db);
    if ($recovered > 0) {
        worker_log("{$recovered} outbox message(s) were left mid-send by a stopped worker and marked failed");
    }
    $state->jobs = worker_build_jobs($db, $clock->now());
    $state->lastRebuild = $clock->now();
    worker_take_turns($state, $clock);
    worker_log('started');
    for ($cycle = 0; $maxCycles === null || $cycle < $maxCycles; $cycle++) {
        worker_report_progress(WORKER_QUIET_S);
        worker_cycle($db, $state, $clock);
        if ($maxCycles !== null && $cycle + 1 >= $maxCycles) {
            break;
        }
        try {
            worker_wait_turns($db, $state, $clock, worker_next_start($state, $clock->now()));
        } catch (Throwable $e) {
            worker_log('cycle error: ' . $e->getMessage());
        }
    }
    // A bounded run ends once the jobs it started have.
    worker_settle($db, $state, $clock);
}
