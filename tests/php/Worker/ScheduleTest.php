<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** The worker's schedule on a fake clock: stagger, rebuilds, back-offs and their end, outbox interval, ties. */
final class ScheduleTest extends TestCase
{
    private static \PDO $db;

    public static function setUpBeforeClass(): void
    {
        putenv('PELAGO_DATA_DIR=' . TempDir::make('worker-schedule'));
        require_once PELAGO_REPO . '/api/worker/loop.php';
        require_once PELAGO_REPO . '/api/bounded/Supervisor.php';
        self::$db = new \PDO('sqlite::memory:', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION, \PDO::ATTR_DEFAULT_FETCH_MODE => \PDO::FETCH_ASSOC]);
        self::$db->exec('CREATE TABLE mail_accounts (id INTEGER PRIMARY KEY, sync_interval INTEGER, host TEXT, port INTEGER DEFAULT 993, ssl INTEGER DEFAULT 1, validate_cert INTEGER DEFAULT 1, username TEXT DEFAULT "u", password TEXT DEFAULT "", email TEXT, label TEXT)');
        self::$db->exec('CREATE TABLE outbox (id INTEGER PRIMARY KEY, status TEXT, scheduled_at TEXT)');
    }

    private function accounts(array $intervals): void
    {
        self::$db->exec('DELETE FROM mail_accounts');
        foreach ($intervals as $id => $interval) {
            self::$db->prepare("INSERT INTO mail_accounts (id, sync_interval, host) VALUES (?, ?, 'localhost')")->execute([$id, $interval]);
        }
    }

    private static function plan(array $jobs, float $start): array
    {
        return array_map(fn ($j) => [$j['acc']['id'], $j['folder'], $j['everyMs'], $j['nextDue'] - $start], $jobs);
    }

    public function testStaggerAndPeriods(): void
    {
        $this->accounts([1 => 45]);
        $this->assertSame([
            [1, 'INBOX', 45000, 0.0], [1, 'Sent', 240000, 48000.0], [1, 'Drafts', 240000, 96000.0],
            [1, 'Trash', 240000, 144000.0], [1, 'Spam', 240000, 192000.0],
        ], self::plan(worker_build_jobs(self::$db, 1000.0), 1000.0));

        $cases = [[30, 240000], [120, 480000], [null, 240000]];
        foreach ($cases as [$interval, $other]) {
            $this->accounts([1 => $interval]);
            $jobs = worker_build_jobs(self::$db, 0.0);
            $this->assertSame([($interval ?? 45) * 1000, $other], [$jobs[0]['everyMs'], $jobs[1]['everyMs']], (string) $interval);
        }
        $this->accounts([1 => 0, 2 => -5]);
        $this->assertSame([], worker_build_jobs(self::$db, 0.0));
    }

    public function testRebuildKeepsDueTimesAndAddsNewAccounts(): void
    {
        $this->accounts([1 => 45]);
        $old = worker_build_jobs(self::$db, 0.0);
        $old[0]['nextDue'] = 12345.0;
        $this->accounts([1 => 45, 2 => 60]);
        $merged = worker_merge_jobs($old, worker_build_jobs(self::$db, 70000.0));
        $this->assertCount(10, $merged);
        $this->assertSame(12345.0, $merged[0]['nextDue']);
        $this->assertSame(48000.0, $merged[1]['nextDue']);
        // The new account's jobs are staggered from the rebuild time.
        $this->assertSame(70000.0 + round(60000 * 5 / 10), $merged[5]['nextDue']);
        $this->accounts([2 => 60]);
        $this->assertSame([2], array_values(array_unique(array_map(fn ($j) => $j['acc']['id'], worker_merge_jobs($merged, worker_build_jobs(self::$db, 0.0))))));
    }

    public function testDueJobsGoInTurnUnstalledAccountsFirstThenEarliestThenListOrder(): void
    {
        $state = new \WorkerState('');
        $state->jobs = [
            ['acc' => ['id' => 1], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 500.0],
            ['acc' => ['id' => 2], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 100.0],
            ['acc' => ['id' => 3], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 100.0],
            ['acc' => ['id' => 4], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 2000.0],
        ];
        $this->assertSame([1, 2, 0], worker_due_jobs($state, 1000.0));
        $this->assertSame([], worker_due_jobs($state, 50.0));
        $state->turns[2] = ['stalls' => 1] + \Database::NO_TURN;
        $this->assertSame([2, 0, 1], worker_due_jobs($state, 1000.0), 'a stalled account goes last');
    }

    public function testCyclesFollowTheScheduleWithBackoffAndOutboxInterval(): void
    {
        // An account whose host the guard refuses: every sync attempt fails at once, without a network.
        self::$db->exec('DELETE FROM mail_accounts');
        self::$db->exec("INSERT INTO mail_accounts (id, sync_interval, host, email, label) VALUES (1, 45, '10.0.0.1', 'a@example.org', 'A')");
        $start = 1.7e12;
        $now = $start;
        $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
        $state = new \WorkerState('');
        $state->jobs = worker_build_jobs(self::$db, $now);
        $ran = [];
        $outboxAt = [];
        $log = ini_set('error_log', TempDir::make('worker-log') . '/log');
        for ($t = 0; $t < 400; $t++) {
            $due = [];
            foreach ($state->jobs as $job) {
                $due[$job['folder']] = $job['nextDue'];
            }
            $lastOutbox = $state->lastOutbox;
            worker_cycle(self::$db, $state, $clock);
            if ($state->lastOutbox !== $lastOutbox) {
                $outboxAt[] = (int) (($now - $start) / 1000);
            }
            foreach ($state->jobs as $job) {
                if (isset($due[$job['folder']]) && $job['nextDue'] !== $due[$job['folder']]) {
                    $ran[] = [(int) (($now - $start) / 1000), $job['folder'], $job['nextDue'] - $now];
                }
            }
            $clock->sleep(5000);
        }
        ini_set('error_log', $log === false ? '' : $log);
        // The first attempt enters a 900 s back-off; every job that comes due inside it is pushed by 60 s.
        $this->assertSame([0, 'INBOX', 45000.0], $ran[0]);
        foreach (array_slice($ran, 1) as [$at, $folder, $delay]) {
            if ($at < 900) {
                $this->assertSame(60000.0, $delay, "$folder at $at s");
            }
        }
        $this->assertContains(true, array_map(fn ($r) => $r[0] >= 900 && $r[2] !== 60000.0, $ran), 'a job runs again after the back-off');
        // 2000 s of cycles: an outbox pass every 300 s from the first cycle on.
        $this->assertSame([0, 300, 600, 900, 1200, 1500, 1800], $outboxAt);
    }

    /**
     * An account in back-off is tried at the first rebuild after its server
     * settings or password change, not 15 minutes after its last failure;
     * a change to anything else leaves the back-off as it was.
     */
    public function testAChangedAccountEndsItsBackOffAtTheNextRebuild(): void
    {
        foreach (['host' => "host = '10.0.0.2'", 'password' => "password = 'other'", 'label' => "label = 'B'"] as $what => $set) {
            self::$db->exec('DELETE FROM mail_accounts');
            self::$db->exec("INSERT INTO mail_accounts (id, sync_interval, host, email, label) VALUES (1, 45, '10.0.0.1', 'a@example.org', 'A')");
            $now = 1.7e12;
            $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
            $state = new \WorkerState('');
            $log = ini_set('error_log', TempDir::make('worker-log') . '/log');
            worker_cycle(self::$db, $state, $clock);
            $this->assertGreaterThan($now, $state->turns[1]['refused_until'], 'the refused host put the account in back-off');
            self::$db->exec("UPDATE mail_accounts SET {$set} WHERE id = 1");
            $clock->sleep(60000);
            worker_cycle(self::$db, $state, $clock);
            ini_set('error_log', $log === false ? '' : $log);
            $inbox = $state->jobs[0];
            $this->assertSame('INBOX', $inbox['folder']);
            // A job that ran is due a period later; one held back by the back-off a minute later.
            $this->assertSame($what === 'label' ? $now + 60000 : $now + 45000, $inbox['nextDue'], $what);
        }
    }

    /** The shell reads the progress report at any moment: each report is a new file put in place whole, never one rewritten. */
    public function testEachProgressReportReplacesTheFileWhole(): void
    {
        $file = worker_progress_file();
        worker_report_progress(7);
        clearstatcache();
        $first = fileinode($file);
        worker_report_progress(8);
        clearstatcache();
        $this->assertNotSame($first, fileinode($file));
        $this->assertMatchesRegularExpression('/^' . getmypid() . ' \d+ 8\n$/', (string) file_get_contents($file));
        $this->assertSame(0600, fileperms($file) & 0777);
        $this->assertSame([basename($file)], array_values(array_filter(scandir(dirname($file)), static fn (string $f): bool => str_starts_with($f, 'worker-progress'))),
            'no new file is left beside it');
    }

    /**
     * What a starting worker makes of the turn records the last one left
     * (held seconds of a job still recorded as running, or another field), as
     * stalls in a row, wait and pause from now (s).
     *
     * @return array<string, array{array<string,mixed>, array{int, int, int}}>
     */
    public static function leftTurns(): array
    {
        return [
            'a job cut short after 20 s: its worker was ended for another reason' => [['held' => 20], [0, 0, 0]],
            'a job cut short after 40 s, past the silence bound: a stall' => [['held' => 40], [1, 60, 0]],
            'the second stall in a row, cut short' => [['held' => 40, 'stalls' => 1], [2, 120, 0]],
            'a stall\'s wait goes on' => [['stalls' => 3, 'wait_until' => 100], [3, 100, 0]],
            'a wait past the most (a clock set back) ends at the most' => [['stalls' => 9, 'wait_until' => 86400], [9, 900, 0]],
            'a refused login\'s pause goes on' => [['refused_until' => 300, 'refused_by' => 'login'], [0, 0, 300]],
            'a pause for want of a key ends: this worker may hold one' => [['refused_until' => 300, 'refused_by' => 'locked'], [0, 0, 0]],
        ];
    }

    /** @dataProvider leftTurns */
    public function testAStartingWorkerTakesTheTurnsTheLastOneLeft(array $left, array $want): void
    {
        $db = \Database::get();
        $db->prepare("INSERT INTO mail_accounts (label, email, host, username, password) VALUES ('L', ?, 'localhost', 'u', '')")
            ->execute([bin2hex(random_bytes(6)) . '@example.org']);
        $id = (int) $db->lastInsertId();
        $now = 1.7e12;
        $turn = \Database::NO_TURN;
        foreach (['stalls', 'refused_by'] as $field) {
            $turn[$field] = $left[$field] ?? $turn[$field];
        }
        foreach (['wait_until', 'refused_until'] as $field) {
            $turn[$field] = isset($left[$field]) ? (int) ($now + $left[$field] * 1000) : 0;
        }
        if (isset($left['held'])) {
            [$turn['job_folder'], $turn['job_started']] = ['INBOX', (int) ($now - $left['held'] * 1000)];
        }
        \Database::saveWorkerTurn($db, $id, $turn);
        $clock = new \WorkerClock(fn (): float => $now, function (int $ms): void {
        });
        $state = new \WorkerState('');
        $log = ini_set('error_log', TempDir::make('worker-log') . '/log');
        try {
            worker_take_turns($state, $clock);
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
        }
        foreach ([$state->turns[$id], \Database::workerTurns($db)[$id]] as $taken) {
            $this->assertSame($want, [$taken['stalls'], intdiv(max(0, (int) ($taken['wait_until'] - $now)), 1000),
                intdiv(max(0, (int) ($taken['refused_until'] - $now)), 1000)]);
            $this->assertSame([null, null], [$taken['job_folder'], $taken['job_started']], 'the job is over');
        }
    }

    /** Runs one cycle and lets the jobs it started end (on real servers, in real time; the schedule stays on the fake clock). */
    private static function cycle(\WorkerState $state, \WorkerClock $clock): void
    {
        worker_cycle(self::$db, $state, $clock);
        worker_settle(self::$db, $state, $clock);
    }

    /** @return list<float> the due times of an account's jobs */
    private static function dueOf(\WorkerState $state, int $account): array
    {
        return array_values(array_map(static fn (array $j): float => $j['nextDue'],
            array_filter($state->jobs, static fn (array $j): bool => (int) $j['acc']['id'] === $account)));
    }

    /**
     * Account 1 behind a proxy that makes its server fall silent (the
     * silence bound is the test's own, 1 s), account 2 a real login on
     * Dovecot; runs $case with the state, the fake clock's time, the proxy
     * and the log file.
     */
    private function withAStallingAccount(callable $case): void
    {
        $dovecot = Dovecot::shared('dot');
        $proxy = DropProxy::start($dovecot->imapsPort(), 0, 'stall');
        putenv('PELAGO_IMAP_SILENT_SECONDS=1');
        $logFile = TempDir::make('worker-log') . '/log';
        $log = ini_set('error_log', $logFile);
        try {
            $key = bin2hex(random_bytes(32));
            self::$db->exec('DELETE FROM mail_accounts');
            $add = self::$db->prepare("INSERT INTO mail_accounts (id, sync_interval, host, port, username, password, email, label) VALUES (?, 45, 'localhost', ?, ?, ?, ?, ?)");
            $add->execute([1, $proxy->port(), $dovecot->addUser(), encrypt_payload('secret', $key), 'a@example.org', 'A']);
            $add->execute([2, $dovecot->imapsPort(), $dovecot->addUser(), encrypt_payload('secret', $key), 'b@example.org', 'B']);
            $now = 1.7e12;
            $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
            $state = new \WorkerState($key);
            $state->jobs = worker_build_jobs(self::$db, $now);
            $case($state, $clock, $now, $proxy, $logFile);
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
            putenv('PELAGO_IMAP_SILENT_SECONDS');
            $proxy->stop();
        }
    }

    /**
     * An account whose server fell silent goes behind the other accounts'
     * due jobs, all its folders, for twice as long at each stall in a row,
     * up to fifteen minutes; the other account's job runs meanwhile.
     */
    public function testAStalledAccountGoesBehindTheOthersForLongerAtEachStallUpToFifteenMinutes(): void
    {
        $this->withAStallingAccount(function (\WorkerState $state, \WorkerClock $clock, float &$now, DropProxy $proxy, string $logFile): void {
            self::cycle($state, $clock);   // account 1's INBOX, first in the schedule, stalls
            foreach (self::dueOf($state, 1) as $due) {
                $this->assertGreaterThanOrEqual($now + 60000, $due, 'every job of the stalled account waits a minute: ' . file_get_contents($logFile));
            }
            $now = self::dueOf($state, 2)[0];
            self::cycle($state, $clock);
            $this->assertSame($now + 45000, self::dueOf($state, 2)[0], 'the other account\'s INBOX ran meanwhile');

            foreach ([120, 240, 480, 900, 900] as $seconds) {
                $now = min(self::dueOf($state, 1));
                self::cycle($state, $clock);   // stalls again
                $this->assertSame($now + $seconds * 1000, min(self::dueOf($state, 1)), "after a stall that waits {$seconds} s: " . file_get_contents($logFile));
            }
        });
    }

    /**
     * Jobs run side by side, one per account, two per server, at most four
     * at once, and accounts whose last job stalled leave one of those to the
     * others. Accounts 1-3 share a server, 4, 5 and 6 have one each; every
     * server falls silent (the test's own silence bound, 1 s) and every
     * folder of each account is due at once.
     */
    public function testJobsRunSideBySideOnePerAccountTwoPerServerWithinTheirNumber(): void
    {
        $dovecot = Dovecot::shared('dot');
        $proxies = [];
        putenv('PELAGO_IMAP_SILENT_SECONDS=1');
        $log = ini_set('error_log', TempDir::make('worker-log') . '/log');
        try {
            self::$db->exec('DELETE FROM mail_accounts');
            foreach ([1 => 0, 2 => 0, 3 => 0, 4 => 1, 5 => 2, 6 => 3] as $id => $server) {
                $proxies[$server] ??= DropProxy::start($dovecot->imapsPort(), 0, 'stall');
                self::$db->exec("INSERT INTO mail_accounts (id, sync_interval, host, port, email, label) VALUES ({$id}, 45, 'localhost', {$proxies[$server]->port()}, 'a{$id}@example.org', 'A')");
            }
            $now = 1.7e12;
            $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
            $state = new \WorkerState('');
            $state->jobs = array_map(static fn (array $j): array => ['nextDue' => $now] + $j, worker_build_jobs(self::$db, $now));
            $state->lastRebuild = $state->lastOutbox = $now;
            $accounts = static fn (): array => array_keys($state->running);

            worker_cycle(self::$db, $state, $clock);
            $this->assertSame([1, 2, 4, 5], $accounts(), 'four at once, one job of each account, two of one server');
            worker_settle(self::$db, $state, $clock);
            worker_cycle(self::$db, $state, $clock);
            $this->assertSame([3, 6], $accounts(), 'the others once those are done; theirs wait');
            worker_settle(self::$db, $state, $clock);

            $now += 60000;
            worker_cycle(self::$db, $state, $clock);
            $this->assertSame([1, 2, 4], $accounts(), 'stalled accounts leave one job to the others');
            worker_settle(self::$db, $state, $clock);
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
            putenv('PELAGO_IMAP_SILENT_SECONDS');
            foreach ($proxies as $proxy) {
                $proxy->stop();
            }
        }
    }

    /**
     * Four accounts' first fills at once, each in its own member writing to
     * the one store: every account's cache ends equal to its server, and no
     * check failed on a store another held. Each account reaches Dovecot
     * through a proxy of its own, so that they count as four servers.
     */
    public function testJobsSideBySideEachLeaveTheirCacheEqualToTheirServer(): void
    {
        $dovecot = Dovecot::shared('dot');
        $key = bin2hex(random_bytes(32));
        $store = \Database::get();
        self::$db->exec('DELETE FROM mail_accounts');
        $add = self::$db->prepare("INSERT INTO mail_accounts (id, sync_interval, host, port, username, password, email, label) VALUES (?, 45, 'localhost', ?, ?, ?, ?, 'S')");
        $uids = [];
        $proxies = [];
        for ($id = 101; $id <= 104; $id++) {
            $user = $dovecot->addUser();
            $uids[$id] = array_map('strval', $dovecot->seed($user, 'INBOX', 60));
            $proxies[] = $proxy = DropProxy::start($dovecot->imapsPort());
            $add->execute([$id, $proxy->port(), $user, encrypt_payload('secret', $key), "{$user}@example.org"]);
            $store->prepare('DELETE FROM cached_headers WHERE account_id = ?')->execute([$id]);
            \Database::clearSyncProblem($store, $id);
        }
        $now = 1.7e12;
        $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
        $state = new \WorkerState($key);
        $state->jobs = array_values(array_filter(worker_build_jobs(self::$db, $now), static fn (array $j): bool => $j['folder'] === 'INBOX'));
        $state->jobs = array_map(static fn (array $j): array => ['nextDue' => $now] + $j, $state->jobs);
        $state->lastRebuild = $state->lastOutbox = $now;
        $logFile = TempDir::make('worker-log') . '/log';
        $log = ini_set('error_log', $logFile);
        try {
            worker_cycle(self::$db, $state, $clock);
            $this->assertCount(4, $state->running, 'all four at once');
            worker_settle(self::$db, $state, $clock);
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
            foreach ($proxies as $proxy) {
                $proxy->stop();
            }
        }
        foreach ($uids as $id => $want) {
            $st = $store->prepare("SELECT uid FROM cached_headers WHERE account_id = ? AND folder = 'INBOX' ORDER BY CAST(uid AS INTEGER)");
            $st->execute([$id]);
            $this->assertSame($want, $st->fetchAll(\PDO::FETCH_COLUMN), "account {$id}: " . @file_get_contents($logFile));
        }
        $this->assertSame([], array_intersect_key(\Database::syncProblems($store), $uids), (string) @file_get_contents($logFile));
    }

    /**
     * A job that finds every conversation process of the service held (here
     * by eight conversations of the test's own) asked nothing of its server:
     * no problem is recorded, nothing counts against the account, and the
     * job is due again within seconds instead of a whole interval.
     */
    public function testAJobThatFindsEveryConversationProcessBusyIsDueAgainSoon(): void
    {
        $dovecot = Dovecot::shared('dot');
        $key = bin2hex(random_bytes(32));
        $user = $dovecot->addUser();
        self::$db->exec('DELETE FROM mail_accounts');
        self::$db->prepare("INSERT INTO mail_accounts (id, sync_interval, host, port, username, password, email, label) VALUES (201, 45, 'localhost', ?, ?, ?, 'busy@example.org', 'B')")
            ->execute([$dovecot->imapsPort(), $user, encrypt_payload('secret', $key)]);
        \Database::clearSyncProblem(\Database::get(), 201);
        $held = [];
        $logFile = TempDir::make('worker-log') . '/log';
        $log = ini_set('error_log', $logFile);
        try {
            for ($i = 0; $i < \BoundedWorkSupervisor::MAX_MEMBERS['imap']; $i++) {
                $held[] = $conv = new \ImapConversation(['host' => 'localhost', 'port' => $dovecot->imapsPort(), 'username' => $user, 'password' => 'secret']);
                $conv->connect();
            }
            $now = 1.7e12;
            $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
            $state = new \WorkerState($key);
            $state->jobs = worker_build_jobs(self::$db, $now);
            $state->lastRebuild = $state->lastOutbox = $now;
            self::cycle($state, $clock);
            $this->assertSame($now + \WORKER_SLEEP_MS, self::dueOf($state, 201)[0], 'the INBOX is due again within seconds');
            $this->assertSame([0, 0, 0], [$state->turns[201]['stalls'], $state->turns[201]['wait_until'], $state->turns[201]['refused_until']]);
            $this->assertArrayNotHasKey(201, \Database::syncProblems(\Database::get()));
            $this->assertStringNotContainsString('ended in a fault', (string) file_get_contents($logFile), 'the job ended as it failed');
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
            foreach ($held as $conv) {
                $conv->end();
            }
        }
    }

    /** A job that synced ends the row of stalls: the next stall waits a minute again. */
    public function testAGoodRunEndsTheRowOfStalls(): void
    {
        $this->withAStallingAccount(function (\WorkerState $state, \WorkerClock $clock, float &$now, DropProxy $proxy, string $logFile): void {
            self::cycle($state, $clock);
            $now = min(self::dueOf($state, 1));
            self::cycle($state, $clock);
            $this->assertSame($now + 120000, min(self::dueOf($state, 1)), 'two stalls in a row');

            $proxy->set(null);
            $now = min(self::dueOf($state, 1));
            self::cycle($state, $clock);   // one of its jobs runs, and syncs
            $this->assertArrayNotHasKey(1, \Database::syncProblems(\Database::get()), file_get_contents($logFile));

            $proxy->set(0, 'stall');
            self::cycle($state, $clock);
            $this->assertSame($now + 60000, min(self::dueOf($state, 1)), file_get_contents($logFile));
        });
    }
}
