<?php
// The worker's turns: which account's job runs when, and jobs side by side.
//
// Each folder job runs in a fiber of its own, and its IMAP conversation waits
// on its link through the loop here (ImapConversation::$linkWaiter): a server
// that answers slowly or not at all holds only its own account's job, and the
// other accounts' due jobs start and run meanwhile. At most
// WORKER_JOBS_AT_ONCE jobs run at once (each holds a member of the
// bounded-work service, whose IMAP members the API server's conversations
// share), one per account (an account's steps keep their order, and its
// server sees one connection of ours at a time) and WORKER_JOBS_PER_SERVER
// per server (one server's outage holds no more of them); accounts whose last
// job stalled leave WORKER_JOBS_KEPT_FREE of them to the others. The fibers share the worker's one store connection; none waits on
// its link inside a write transaction, so the store sees one writer at a time
// from this process, as before (the IMAP members write through their own
// connections, with the store's busy waits).
//
// Each account's turn record is kept in the store (Database::workerTurns): a
// stall's back-off and a refused login's pause outlive the worker, and a job
// is recorded before it starts, so a worker that was ended in the middle of
// one (by the shell's watchdog, a crash, a restart) leaves it there for the
// next worker, which counts one that had run for long as a stall. A restarted
// worker therefore never runs a stalled account first.
//
// Divisions, in order: turn records; the order of jobs; jobs side by side.
declare(strict_types=1);

// ---- turn records --------------------------------------------------------

/**
 * Jobs that run at once: with the API server's conversations (all of its
 * serving processes but one), one less than the bounded-work service's eight
 * IMAP members, so a member still ending a call given up is no request's wait.
 */
const WORKER_JOBS_AT_ONCE = 4;
/** Of those, kept for accounts whose last job did not stall. */
const WORKER_JOBS_KEPT_FREE = 1;
/** Jobs at once with accounts of one server (host and port): its accounts fall silent together. */
const WORKER_JOBS_PER_SERVER = 2;
/** Seconds a job may hold its account's turn (PELAGO_WORKER_JOB_LIMIT may set another): past it, it is ended as a stall. */
const WORKER_JOB_LIMIT_S = 600;

/** A job that held its account's turn too long: past the worker's limit, or when its worker was ended. */
final class WorkerJobHeld extends RuntimeException
{
    public function __construct(public readonly int $seconds, public readonly bool $cutShort = false)
    {
        parent::__construct($cutShort
            ? sprintf('the mail server had not answered in %d seconds when the worker ended', $seconds)
            : sprintf('the mail server did not answer within %d seconds', $seconds));
    }
}

/**
 * How long (ms) a job cut short with its worker must have run to count as a
 * stall: as long as a call may go without progress before its conversation
 * ends it (PELAGO_IMAP_SILENT_SECONDS lowers both). An ordinary step takes
 * well under it, and a worker ended for another reason (a new master key
 * restarts it) must not put the accounts it was checking behind the others,
 * nor tell the user their server stopped answering.
 */
function worker_held_ms(): int
{
    $v = getenv('PELAGO_IMAP_SILENT_SECONDS');
    $silent = is_string($v) && preg_match('/^[1-9]\d{0,5}$/', $v) ? min((int) $v, ImapConversation::SILENT_SECONDS) : ImapConversation::SILENT_SECONDS;
    return $silent * 1000;
}

function worker_job_limit_s(): int
{
    $v = getenv('PELAGO_WORKER_JOB_LIMIT');
    return is_string($v) && preg_match('/^[1-9]\d{0,5}$/', $v) ? (int) $v : WORKER_JOB_LIMIT_S;
}

/** A digest of the settings a connection is made with: a turn record made under others says nothing of these. */
function worker_settings_digest(array $acc): string
{
    $fields = [];
    foreach (['host', 'port', 'ssl', 'validate_cert', 'username', 'password'] as $name) {
        $fields[] = (string) ($acc[$name] ?? '');
    }
    return hash('sha256', implode("\0", $fields));
}

/** The account's turn record as this worker keeps it; a fresh one when its connection settings changed. */
function worker_turn(WorkerState $state, array $acc): array
{
    $id = (int) $acc['id'];
    $digest = worker_settings_digest($acc);
    $turn = $state->turns[$id] ?? Database::NO_TURN;
    if ($turn['settings'] !== $digest) {
        $turn = ['settings' => $digest, 'job_folder' => $turn['job_folder'], 'job_started' => $turn['job_started']] + Database::NO_TURN;
        $state->turns[$id] = $turn;
    }
    return $turn;
}

/** Stores a turn record; a store that fails here costs only what a restart would remember. */
function worker_save_turn(int $accountId, array $turn): void
{
    try {
        Database::retry(static fn (PDO $db) => Database::saveWorkerTurn($db, $accountId, $turn));
    } catch (Throwable $e) {
        worker_log("account {$accountId}: its turn could not be stored: " . $e->getMessage());
    }
}

/**
 * Whether a job's failure was its server holding it: silent, crashing the IMAP
 * library, an answer past its limit (asked again, it would come again), or
 * past the job's limit.
 */
function worker_is_stall(?Throwable $failure): bool
{
    return $failure instanceof ImapServerSilentException || $failure instanceof ImapLibraryCrashedException
        || $failure instanceof ImapAnswerTooLargeException || $failure instanceof WorkerJobHeld;
}

/** How long an account waits after $stalls stalls in a row (ms): doubled at each, up to the most. */
function worker_stall_delay(int $stalls): int
{
    return min(WORKER_STALL_MAX_MS, WORKER_STALL_MS * 2 ** min(max(0, $stalls - 1), 10));
}

/**
 * The turn record after a job: a job that synced ends a row of stalls and
 * any pause; a stall puts the account behind the others for longer at each
 * one in a row; a refused login, or a job that cannot run, pauses it.
 */
function worker_turn_after(array $turn, ?Throwable $failure, float $nowMs): array
{
    $turn['job_folder'] = null;
    $turn['job_started'] = null;
    if ($failure === null) {
        return ['stalls' => 0, 'wait_until' => 0, 'refused_until' => 0, 'refused_by' => ''] + $turn;
    }
    if (worker_is_stall($failure)) {
        $turn['stalls']++;
        $turn['wait_until'] = (int) ($nowMs + worker_stall_delay($turn['stalls']));
    } elseif ($failure instanceof WorkerSkip || $failure instanceof ImapLoginRefusedException) {
        $turn['refused_until'] = (int) ($nowMs + WORKER_BACKOFF_S * 1000);
        $turn['refused_by'] = $failure instanceof WorkerSkip ? $failure->cause : 'login';
    }
    return $turn;
}

/**
 * Takes the turn records the last worker left: a job still recorded as
 * running was cut short with it, and counts as a stall when it had run long;
 * of the pauses only a refused login's goes on; no wait runs past its most
 * (a clock set back). A waiting account's jobs start once its wait is over.
 */
function worker_take_turns(WorkerState $state, WorkerClock $clock): void
{
    try {
        $state->turns = Database::retry(static function (PDO $db): array {
            Database::dropOrphanWorkerTurns($db);
            return Database::workerTurns($db);
        });
    } catch (Throwable $e) {
        worker_log('the accounts\' turns could not be read: ' . $e->getMessage());
        $state->turns = [];
    }
    $now = $clock->now();
    foreach ($state->turns as $id => $turn) {
        $before = $turn;
        if ($turn['job_started'] !== null) {
            $held = (int) max(0, $now - $turn['job_started']);
            if ($held >= worker_held_ms()) {
                $failure = new WorkerJobHeld(intdiv($held, 1000), true);
                worker_log(sprintf('sync failed account %d folder %s: %s', $id, (string) $turn['job_folder'], $failure->getMessage()));
                $turn = worker_turn_after($turn, $failure, $now);
                worker_record_problem($id, 'silent', $clock);
                worker_log(sprintf('account %d waits %d s before its next check (%d stall(s) in a row)',
                    $id, intdiv(worker_stall_delay($turn['stalls']), 1000), $turn['stalls']));
            } else {
                worker_log(sprintf('account %d folder %s: its check was cut short with the last worker, %d s in',
                    $id, (string) $turn['job_folder'], intdiv($held, 1000)));
                $turn['job_folder'] = $turn['job_started'] = null;
            }
        }
        // Only a refused login's pause outlives its worker: each try would be
        // one more refusal towards a lock-out. The others (no key, a refused
        // host) cost the server nothing, and a new worker may hold another key.
        if ($turn['refused_by'] !== 'login') {
            $turn['refused_until'] = 0;
            $turn['refused_by'] = '';
        }
        $turn['wait_until'] = (int) min($turn['wait_until'], $now + WORKER_STALL_MAX_MS);
        $turn['refused_until'] = (int) min($turn['refused_until'], $now + WORKER_BACKOFF_S * 1000);
        $state->turns[$id] = $turn;
        if ($turn !== $before) {
            worker_save_turn($id, $turn);
        }
    }
}

// ---- the order of jobs ---------------------------------------------------

/**
 * Indexes of the due jobs, in the order they get their turn: accounts whose
 * last job did not stall first, then the smallest due time (list order
 * breaks ties).
 *
 * @return list<int>
 */
function worker_due_jobs(WorkerState $state, float $nowMs): array
{
    $due = [];
    foreach ($state->jobs as $i => $job) {
        if ($job['nextDue'] <= $nowMs) {
            $due[] = [($state->turns[(int) $job['acc']['id']]['stalls'] ?? 0) > 0 ? 1 : 0, $job['nextDue'], $i];
        }
    }
    sort($due);
    return array_column($due, 2);
}

/** The server an account's jobs talk to. */
function worker_server(array $acc): string
{
    return strtolower((string) ($acc['host'] ?? '')) . ':' . (int) ($acc['port'] ?? 0);
}

/** Whether a job of account $acc, whose record is $turn, may start beside those running now. */
function worker_may_start(WorkerState $state, array $acc, array $turn): bool
{
    $running = count($state->running);
    if ($running >= ($turn['stalls'] > 0 ? WORKER_JOBS_AT_ONCE - WORKER_JOBS_KEPT_FREE : WORKER_JOBS_AT_ONCE)) {
        return false;
    }
    $server = worker_server($acc);
    return count(array_filter($state->running, static fn (array $job): bool => $job['server'] === $server)) < WORKER_JOBS_PER_SERVER;
}

/** Starts every due job that may start now: one per account, within the number at once. */
function worker_start_due_jobs(PDO $db, WorkerState $state, WorkerClock $clock): void
{
    $now = $clock->now();
    foreach (worker_due_jobs($state, $now) as $i) {
        $job = $state->jobs[$i];
        if (isset($state->running[(int) $job['acc']['id']])) {
            continue;   // due again once the account's running job has ended
        }
        $turn = worker_turn($state, $job['acc']);
        if ($now < $turn['wait_until']) {
            $state->jobs[$i]['nextDue'] = max($job['nextDue'], (float) $turn['wait_until']);
            continue;
        }
        if ($now < $turn['refused_until']) {
            $state->jobs[$i]['nextDue'] = $now + 60000;
            continue;
        }
        if (!worker_may_start($state, $job['acc'], $turn)) {
            continue;
        }
        $state->jobs[$i]['nextDue'] = $now + $job['everyMs'];
        worker_start_job($db, $state, $clock, $job);
    }
}

/** When the loop next has a job to start (worker clock ms): never later than WORKER_SLEEP_MS from now. */
function worker_next_start(WorkerState $state, float $nowMs): float
{
    $next = $nowMs + WORKER_SLEEP_MS;
    foreach ($state->jobs as $job) {
        $id = (int) $job['acc']['id'];
        $turn = $state->turns[$id] ?? Database::NO_TURN;
        if (!isset($state->running[$id]) && worker_may_start($state, $job['acc'], $turn)) {
            $next = min($next, max($job['nextDue'], (float) $turn['wait_until']));
        }
    }
    // One that came due since the cycle began starts at the next one.
    return max($next, $nowMs + 100);
}

// ---- jobs side by side ---------------------------------------------------

/**
 * Starts a job in a fiber of its own and runs it until it first waits on its
 * server. The job is recorded in the store before it starts.
 */
function worker_start_job(PDO $db, WorkerState $state, WorkerClock $clock, array $job): void
{
    $id = (int) $job['acc']['id'];
    $turn = worker_turn($state, $job['acc']);
    $turn['job_folder'] = $job['folder'];
    $turn['job_started'] = (int) $clock->now();
    $state->turns[$id] = $turn;
    worker_save_turn($id, $turn);
    $acc = $job['acc'];
    $folder = $job['folder'];
    $key = $state->key;
    // Outside a job's fiber the waiter waits as the conversation would on its own.
    ImapConversation::$linkWaiter = 'worker_wait_for_link';
    $fiber = new Fiber(static fn (): ?Throwable => worker_sync_folder($db, $acc, $folder, $key, $clock));
    $state->running[$id] = ['fiber' => $fiber, 'folder' => $folder, 'server' => worker_server($acc), 'started' => hrtime(true) / 1e9,
        'wait' => null];
    worker_step($state, $clock, $id, static fn (): mixed => $fiber->start());
}

/** Runs a job's fiber on ($go starts, resumes or throws into it) until it waits again or ends; true when it ended. */
function worker_step(WorkerState $state, WorkerClock $clock, int $accountId, callable $go): bool
{
    $fiber = $state->running[$accountId]['fiber'];
    try {
        $wait = $go();
        if (!$fiber->isTerminated()) {
            $state->running[$accountId]['wait'] = is_array($wait) ? $wait : [[], [], 0.0];
            return false;
        }
        $failure = $fiber->getReturn();
    } catch (Throwable $e) {
        // The job itself raises nothing: a fault of the loop's own, logged as such.
        worker_log("account {$accountId}: its job ended in a fault: " . $e->getMessage());
        $failure = $e;
    }
    $folder = $state->running[$accountId]['folder'];
    unset($state->running[$accountId]);
    worker_job_ended($state, $accountId, $folder, $failure, $clock);
    return true;
}

/**
 * Records how a job ended; a stall puts every job of its account behind its
 * wait, and a job that found every conversation process busy (the API
 * server's conversations and others held them) is due again shortly.
 */
function worker_job_ended(WorkerState $state, int $accountId, string $folder, ?Throwable $failure, WorkerClock $clock): void
{
    $turn = worker_turn_after($state->turns[$accountId] ?? Database::NO_TURN, $failure, $clock->now());
    $state->turns[$accountId] = $turn;
    worker_save_turn($accountId, $turn);
    if ($failure instanceof ImapBusyException) {
        foreach ($state->jobs as $i => $job) {
            if ((int) $job['acc']['id'] === $accountId && $job['folder'] === $folder) {
                $state->jobs[$i]['nextDue'] = min($job['nextDue'], $clock->now() + WORKER_SLEEP_MS);
            }
        }
        return;
    }
    if (!worker_is_stall($failure)) {
        return;
    }
    foreach ($state->jobs as $i => $job) {
        if ((int) $job['acc']['id'] === $accountId) {
            $state->jobs[$i]['nextDue'] = max($job['nextDue'], (float) $turn['wait_until']);
        }
    }
    worker_log(sprintf('account %d waits %d s before its next check (%d stall(s) in a row)',
        $accountId, intdiv(worker_stall_delay($turn['stalls']), 1000), $turn['stalls']));
}

/**
 * Waits until $untilMs (the worker's clock) passes or a running job ends;
 * meanwhile each job runs on as its link is ready or its wait is over, and a
 * job past its limit is ended.
 */
function worker_wait_turns(PDO $db, WorkerState $state, WorkerClock $clock, float $untilMs): void
{
    if ($state->running === []) {
        $ms = (int) ceil($untilMs - $clock->now());
        if ($ms > 0) {
            $clock->sleep($ms);
        }
        return;
    }
    $limit = worker_job_limit_s();
    do {
        worker_report_progress(WORKER_QUIET_S);
        $now = hrtime(true) / 1e9;
        $left = max(0.0, min(WORKER_SLEEP_MS, $untilMs - $clock->now()) / 1000);
        $read = $write = $owner = [];
        foreach ($state->running as $id => $job) {
            if ($now - $job['started'] > $limit) {
                if (worker_step($state, $clock, $id, static fn (): mixed => $job['fiber']->throw(new WorkerJobHeld($limit)))) {
                    return;
                }
                continue;
            }
            [$r, $w, $until] = $job['wait'];
            foreach ($r as $s) {
                $read[] = $s;
                $owner[get_resource_id($s)] = $id;
            }
            foreach ($w as $s) {
                $write[] = $s;
                $owner[get_resource_id($s)] = $id;
            }
            $left = min($left, max(0.0, $until - $now), max(0.0, $job['started'] + $limit - $now));
        }
        if ($read === [] && $write === []) {
            usleep((int) ($left * 1e6));
        } else {
            $except = null;
            if (@stream_select($read, $write, $except, (int) $left, (int) (fmod($left, 1.0) * 1e6)) === false) {
                $read = $write = [];   // interrupted: each waits on
            }
        }
        $ready = [];
        foreach ($read as $s) {
            $ready[$owner[get_resource_id($s)]][0][] = $s;
        }
        foreach ($write as $s) {
            $ready[$owner[get_resource_id($s)]][1][] = $s;
        }
        $now = hrtime(true) / 1e9;
        $ended = false;
        foreach ($state->running as $id => $job) {
            if (isset($ready[$id]) || $now >= $job['wait'][2]) {
                $answer = [$ready[$id][0] ?? [], $ready[$id][1] ?? []];
                $ended = worker_step($state, $clock, $id, static fn (): mixed => $job['fiber']->resume($answer)) || $ended;
            }
        }
    } while (!$ended && $state->running !== [] && $clock->now() < $untilMs);
}

/** Runs the running jobs to their end. */
function worker_settle(PDO $db, WorkerState $state, WorkerClock $clock): void
{
    while ($state->running !== []) {
        worker_wait_turns($db, $state, $clock, INF);
    }
}

/**
 * The worker's waiter for its conversations' links (ImapConversation::$linkWaiter):
 * inside a job's fiber the wait is handed to the loop, which hands back the
 * streams that are ready once one is or $seconds have passed.
 */
function worker_wait_for_link(array &$read, array &$write, float $seconds): int|false
{
    if (Fiber::getCurrent() === null) {
        $except = null;
        return @stream_select($read, $write, $except, (int) $seconds, (int) (fmod($seconds, 1.0) * 1e6));
    }
    [$read, $write] = Fiber::suspend([$read, $write, hrtime(true) / 1e9 + $seconds]);
    return count($read) + count($write);
}
