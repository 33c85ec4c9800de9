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

    public function testPickPrefersEarliestThenListOrder(): void
    {
        $jobs = [
            ['acc' => ['id' => 1], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 500.0],
            ['acc' => ['id' => 2], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 100.0],
            ['acc' => ['id' => 3], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 100.0],
            ['acc' => ['id' => 4], 'folder' => 'INBOX', 'everyMs' => 1, 'nextDue' => 2000.0],
        ];
        $this->assertSame(1, worker_pick_job($jobs, 1000.0));
        $this->assertNull(worker_pick_job($jobs, 50.0));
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
            $this->assertArrayHasKey(1, $state->authBackoff, 'the refused host put the account in back-off');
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

    /**
     * An account whose server fell silent goes behind the other accounts'
     * due jobs, all its folders, for twice as long at each stall in a row;
     * the other account's job runs meanwhile. The silence bound is the
     * test's own (1 s); the schedule runs on the fake clock.
     */
    public function testAStalledAccountGoesBehindTheOthersForLongerAtEachStall(): void
    {
        $proxy = DropProxy::start(Dovecot::shared('dot')->imapsPort(), 0, 'stall');
        putenv('PELAGO_IMAP_SILENT_SECONDS=1');
        $logFile = TempDir::make('worker-log') . '/log';
        $log = ini_set('error_log', $logFile);
        try {
            self::$db->exec('DELETE FROM mail_accounts');
            self::$db->exec("INSERT INTO mail_accounts (id, sync_interval, host, port, email, label) VALUES (1, 45, 'localhost', {$proxy->port()}, 'a@example.org', 'A')");
            // Nothing listens there: its job fails at once, as an ordinary failure.
            self::$db->exec("INSERT INTO mail_accounts (id, sync_interval, host, port, email, label) VALUES (2, 45, 'localhost', " . Net::freePort() . ", 'b@example.org', 'B')");
            $now = 1.7e12;
            $clock = new \WorkerClock(function () use (&$now) { return $now; }, function (int $ms) use (&$now) { $now += $ms; });
            $state = new \WorkerState('');
            $state->jobs = worker_build_jobs(self::$db, $now);
            $dueOf = static fn (int $account): array => array_values(array_map(static fn (array $j): float => $j['nextDue'],
                array_filter($state->jobs, static fn (array $j): bool => (int) $j['acc']['id'] === $account)));

            worker_cycle(self::$db, $state, $clock);   // account 1's INBOX, first in the schedule, stalls
            foreach ($dueOf(1) as $due) {
                $this->assertGreaterThanOrEqual($now + 60000, $due, 'every job of the stalled account waits a minute: ' . file_get_contents($logFile));
            }
            $theirs = $dueOf(2)[0];
            $now = $theirs;
            worker_cycle(self::$db, $state, $clock);
            $this->assertSame($now + 45000, $dueOf(2)[0], 'the other account\'s INBOX ran meanwhile');

            $now = min($dueOf(1));
            worker_cycle(self::$db, $state, $clock);   // stalls again
            foreach ($dueOf(1) as $due) {
                $this->assertGreaterThanOrEqual($now + 120000, $due, 'twice as long after a second stall in a row');
            }
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
            putenv('PELAGO_IMAP_SILENT_SECONDS');
            $proxy->stop();
        }
    }
}
