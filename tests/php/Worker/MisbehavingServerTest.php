<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * One account's server falls silent, or the IMAP library crashes in the
 * middle of its answer: the real worker (php api.phar worker) ends that job
 * (at the conversation's silence bound, set low here, or at the crash), says
 * which it was, puts the account behind the others, and a healthy second
 * account's new mail arrives in the same run. Were the job to hold the
 * worker (or take it down), the second account would get nothing: the job
 * limit below ends a held worker long before the test's own fail-safe.
 *
 * The crash is the signal a segfault raises, sent to the process holding
 * the stalled conversation (the library's own crash on a cut answer is
 * shown by the open of a message, BrokenLinkOnOpenTest).
 */
final class MisbehavingServerTest extends TestCase
{
    /** Seconds the test waits at most for the worker: a fail-safe, many times what it takes. */
    private const HANG = 150.0;
    /**
     * The silence bound of the restarted workers: a job cut short with its
     * worker counts as a stall once it ran that long. Well above what an
     * ordinary check takes on a busy machine (5-8 s at a load of 40 on 8
     * cores), which would count as a stall too.
     */
    private const SILENT_S = 15;

    /** @return array<string, array{0:string, 1:string}> the fault, and the problem recorded for the account */
    public static function faults(): array
    {
        return [
            'silent after the TLS handshake' => ['silent', 'silent'],
            'library crash in the middle of an answer' => ['crash', 'crashed'],
            'an answer line that never ends' => ['endless', 'crashed'],
        ];
    }

    /** @dataProvider faults */
    public function testAHealthyAccountsNewMailArrivesWhileAnotherServerMisbehaves(string $fault, string $cause): void
    {
        $dovecot = Dovecot::shared('dot');
        $sick = $dovecot->addUser();
        $well = $dovecot->addUser();
        $proxy = ImapFaultProxy::start($dovecot->imapsPort());
        $api = new MailApi();
        try {
            $message = fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n";
            $dovecot->seed($sick, 'INBOX', 3, $message);
            // Both checked every second: the misbehaving one comes first in the schedule.
            $first = $api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $sick, 'sync_interval' => 1]);
            $second = $api->insertAccount(['host' => 'localhost', 'port' => $dovecot->imapsPort(), 'username' => $well, 'sync_interval' => 1]);
            if ($fault === 'silent') {
                $proxy->greeting('stall', null);
            } elseif ($fault === 'endless') {
                $proxy->endless('FETCH', false);
            } else {
                $proxy->cutInside('FETCH', ' INTERNALDATE', 0, true, 'HEADER.FIELDS');
            }
            $dovecot->seed($well, 'INBOX', 3, $message);

            $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '3',
                'PELAGO_MASTER_KEY' => $api->masterKey, 'PELAGO_WORKER_JOB_LIMIT' => '60',
                'PELAGO_IMAP_SILENT_SECONDS' => $fault === 'silent' ? '2' : '60']);
            $logFile = $api->server->dataDir . '.worker.log';
            $worker = proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [0 => ['file', '/dev/null', 'r'], 1 => ['file', $logFile, 'w'],
                2 => ['file', $logFile, 'a']], $pipes, null, $env);
            $until = microtime(true) + self::HANG;
            if ($fault === 'crash') {
                while (!in_array('FETCH stall', $proxy->faultsMet(), true) && microtime(true) < $until) {
                    usleep(50000);
                }
                // Only the misbehaving account's: the healthy one's check may be under way beside it.
                $members = self::membersLinkedTo($api->server->dataDir, $proxy->port());
                $this->assertNotSame([], $members, 'the conversation is held by a process of its own');
                foreach ($members as $pid) {
                    posix_kill($pid, 11);   // SIGSEGV
                }
            }
            while (proc_get_status($worker)['running'] && microtime(true) < $until) {
                usleep(100000);
            }
            proc_terminate($worker, 9);
            proc_close($worker);
            $log = (string) file_get_contents($logFile);

            $this->assertCount(3, $api->rows("SELECT uid FROM cached_headers WHERE account_id = ? AND folder = 'INBOX'", [$second]), $log);
            $this->assertSame([[(int) $first, $cause]], array_map(static fn (array $r): array => [(int) $r['account_id'], $r['cause']],
                $api->rows('SELECT account_id, cause FROM account_sync_problems')), $log);
            $this->assertStringContainsString("account {$first} waits 60 s before its next check", $log);
            $this->assertStringNotContainsString('did not answer within', $log, 'a stall is not taken for a restart');
        } finally {
            $api->stop();
            $proxy->stop();
        }
    }

    /** @return array<string, array{0:string, 1:list<int>}> how the other accounts' servers misbehave, and how many accounts each holds */
    public static function heldServers(): array
    {
        return [
            'five accounts of one server, silent after the TLS handshake' => ['stall', [5]],
            'five accounts of one server, dripping one byte a second' => ['trickle', [5]],
            'three servers, silent' => ['stall', [1, 1, 1]],
            'three servers, dripping' => ['trickle', [1, 1, 1]],
        ];
    }

    /**
     * Accounts whose servers hold every job (silent, or dripping an answer
     * that never ends) and a healthy one, all checked every second, under
     * the real worker: the healthy account's new mail arrives while the
     * others' jobs are held or waiting, none of them given up (the worker
     * no longer waits for one account before it checks another). One server
     * holds at most two of the worker's jobs at once.
     *
     * @dataProvider heldServers
     * @param list<int> $accounts
     */
    public function testAHealthyAccountsNewMailArrivesWhileOtherServersHoldTheirJobs(string $fault, array $accounts): void
    {
        $dovecot = Dovecot::shared('dot');
        $api = new MailApi();
        $proxies = [];
        $worker = null;
        try {
            $held = [];
            foreach ($accounts as $n) {
                $proxies[] = $proxy = ImapFaultProxy::start($dovecot->imapsPort());
                $proxy->greeting($fault, null, 1.0);
                for ($i = 0; $i < $n; $i++) {
                    $held[] = $api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $dovecot->addUser(), 'sync_interval' => 1]);
                }
            }
            $user = $dovecot->addUser();
            $well = $api->insertAccount(['host' => 'localhost', 'port' => $dovecot->imapsPort(), 'username' => $user, 'sync_interval' => 1]);
            $worker = self::startWorker($api, 'held');
            $holding = fn (): array => array_map(static fn (ImapFaultProxy $p): int => count($p->faultsMet()), $proxies);
            $expected = array_map(static fn (int $n): int => min($n, 2), $accounts);
            $this->assertTrue(self::eventually(fn (): bool => $holding() === $expected), 'the held servers were not all tried: '
                . self::log($api, 'held'));

            $dovecot->append($user, 'INBOX', "From: a@example.org\r\nSubject: while held\r\n\r\nbody\r\n");
            $ended = fn (): array => $api->rows('SELECT account_id FROM account_sync_problems WHERE account_id IN (' . implode(',', $held) . ')');
            $arrived = fn (): bool => $api->rows("SELECT uid FROM cached_headers WHERE account_id = ? AND subject = 'while held'", [$well]) !== [];
            $this->assertTrue(self::eventually(fn (): bool => $arrived() || $ended() !== []), self::log($api, 'held'));
            $this->assertTrue($arrived(), 'a held account ended first: ' . self::log($api, 'held'));
            // Read before the check that nothing ended: no job had ended when these were counted.
            $heldThen = $holding();
            $this->assertSame([], $ended(), 'the mail came only after a held account\'s job ended: ' . self::log($api, 'held'));
            $this->assertSame($expected, $heldThen, 'one server holds at most two jobs');
        } finally {
            self::stopWorker($worker);
            $api->stop();
            foreach ($proxies as $proxy) {
                $proxy->stop();
            }
        }
    }

    /**
     * A server drips an answer that never ends, and the worker is ended
     * (as the shell's watchdog or a restart does: SIGKILL) while that job
     * runs. The next worker counts the job as a stall and does not run that
     * account first; neither does the one after it, while the wait lasts;
     * a healthy second account's new mail arrives each time.
     */
    public function testAHealthyAccountsNewMailArrivesThroughWorkerRestartsWhileAnotherServerDrips(): void
    {
        $dovecot = Dovecot::shared('dot');
        $proxy = ImapFaultProxy::start($dovecot->imapsPort());
        $api = new MailApi();
        $worker = null;
        try {
            $sickUser = $dovecot->addUser();
            $dovecot->seed($sickUser, 'INBOX', 3, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n");
            $sick = $api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $sickUser, 'sync_interval' => 1]);
            $user = $dovecot->addUser();
            $well = $api->insertAccount(['host' => 'localhost', 'port' => $dovecot->imapsPort(), 'username' => $user, 'sync_interval' => 1]);
            $arrived = fn (string $subject): bool => $api->rows('SELECT uid FROM cached_headers WHERE account_id = ? AND subject = ?', [$well, $subject]) !== [];
            $dovecot->append($user, 'INBOX', "From: a@example.org\r\nSubject: before\r\n\r\nbody\r\n");

            // The worker is ended while the dripping job runs, once it has held its account's turn
            // past the time from which a job cut short counts as a stall. The drip is never silent
            // (its bytes reach the conversation), so only the call's own bound ends it, 30 s after it
            // began; so that a busy machine cannot let that bound win all the same, the worker is
            // first stopped (SIGSTOP: nothing in it moves on), then ended as the watchdog ends it.
            $proxy->trickle('FETCH', 1.0);
            $env = ['PELAGO_WORKER_JOB_LIMIT' => '600', 'PELAGO_IMAP_SILENT_SECONDS' => (string) self::SILENT_S];
            $worker = self::startWorker($api, 'first', $env);
            $heldFor = function () use ($api, $sick): float {
                $started = $api->rows('SELECT job_started FROM worker_turns WHERE account_id = ?', [$sick])[0]['job_started'] ?? null;
                return $started === null ? 0.0 : microtime(true) - (int) $started / 1000;
            };
            $this->assertTrue(self::eventually(fn (): bool => $heldFor() > self::SILENT_S + 0.5 && $proxy->faultsMet() !== [] && $arrived('before')),
                'the dripping job did not run long beside the healthy account\'s: ' . self::log($api, 'first'));
            posix_kill(proc_get_status($worker)['pid'], 19);   // SIGSTOP
            $this->assertGreaterThan(self::SILENT_S, $heldFor(), 'the dripping job ended before the worker was stopped: ' . self::log($api, 'first'));
            $this->assertSame(['FETCH trickle'], $proxy->faultsMet(), 'the job held its turn on the dripping server');
            self::stopWorker($worker);
            // From now on the server drips from its greeting: a worker that so much as connects is seen at once.
            $proxy->greeting('trickle', null, 1.0);

            foreach (['second', 'third'] as $round) {
                $tried = count($proxy->faultsMet());
                $worker = self::startWorker($api, $round, $env);
                // The mail goes in once this worker runs: a check the last worker had under way goes on in
                // its conversation's process, which stores what it finds, and could bring a mail put in before.
                $this->assertTrue(self::eventually(fn (): bool => str_contains(self::log($api, $round), '[worker] started')), self::log($api, $round));
                $dovecot->append($user, 'INBOX', "From: a@example.org\r\nSubject: {$round}\r\n\r\nbody\r\n");
                // What the dripping server met, read as soon as the mail is seen: nothing before it.
                $met = null;
                $this->assertTrue(self::eventually(function () use ($arrived, $round, $proxy, &$met): bool {
                    return $arrived($round) && ($met = count($proxy->faultsMet())) >= 0;
                }), self::log($api, $round));
                $this->assertSame($tried, $met, 'the restarted worker ran the dripping account first: ' . self::log($api, $round)
                    . json_encode(['met' => $proxy->faultsMet(), 'turns' => $api->rows('SELECT * FROM worker_turns')]) . "\nfirst:\n" . self::log($api, 'first'));
                self::stopWorker($worker);
            }
            $this->assertStringContainsString("sync failed account {$sick} folder INBOX: the mail server had not answered in", self::log($api, 'second'));
            $this->assertStringContainsString("account {$sick} waits 60 s before its next check (1 stall(s) in a row)", self::log($api, 'second'));
            $this->assertSame([[(int) $sick, 'silent']], array_map(static fn (array $r): array => [(int) $r['account_id'], $r['cause']],
                $api->rows('SELECT account_id, cause FROM account_sync_problems')));
        } finally {
            self::stopWorker($worker);
            $api->stop();
            $proxy->stop();
        }
    }

    /** @return resource the real worker, running until stopped, its log in the data folder's neighbour "<data>.<name>.log" */
    private static function startWorker(MailApi $api, string $name, array $env = [])
    {
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_MASTER_KEY' => $api->masterKey], $env);
        unset($env['PELAGO_WORKER_MAX_CYCLES']);
        $logFile = $api->server->dataDir . ".{$name}.log";
        return proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [0 => ['file', '/dev/null', 'r'], 1 => ['file', $logFile, 'w'],
            2 => ['file', $logFile, 'a']], $pipes, null, $env);
    }

    /** Ends a worker as the shell's watchdog does, without a word. */
    private static function stopWorker(&$worker): void
    {
        if (is_resource($worker)) {
            proc_terminate($worker, 9);
            proc_close($worker);
        }
        $worker = null;
    }

    private static function log(MailApi $api, string $name): string
    {
        return (string) @file_get_contents($api->server->dataDir . ".{$name}.log");
    }

    /** Waits for $ready, up to the fail-safe. */
    private static function eventually(callable $ready): bool
    {
        $until = microtime(true) + self::HANG;
        while (!$ready()) {
            if (microtime(true) > $until) {
                return false;
            }
            usleep(100000);
        }
        return true;
    }

    /** @return list<int> the IMAP members of the bounded-work service of data folder $data */
    private static function imapMembers(string $data): array
    {
        $found = [];
        foreach (glob('/proc/[0-9]*/cmdline') ?: [] as $file) {
            $pid = (int) basename(dirname($file));
            if (str_contains((string) @file_get_contents($file), "imap-member")
                && str_contains("\0" . @file_get_contents("/proc/$pid/environ") . "\0", "\0PELAGO_DATA_DIR=$data\0")) {
                $found[] = $pid;
            }
        }
        return $found;
    }

    /**
     * The IMAP members of the data folder whose conversation holds a link to
     * the given loopback port, in the member itself or in a process under it
     * (its relay).
     *
     * @return list<int>
     */
    private static function membersLinkedTo(string $data, int $port): array
    {
        $sockets = [];
        foreach (['/proc/net/tcp', '/proc/net/tcp6'] as $table) {
            foreach (array_slice(file($table) ?: [], 1) as $line) {
                $f = preg_split('/\s+/', trim($line));
                if (hexdec(substr($f[2], strrpos($f[2], ':') + 1)) === $port) {
                    $sockets["socket:[{$f[9]}]"] = true;
                }
            }
        }
        $members = array_flip(self::imapMembers($data));
        $found = [];
        foreach (glob('/proc/[0-9]*/fd/*') ?: [] as $fd) {
            if (!isset($sockets[(string) @readlink($fd)])) {
                continue;
            }
            for ($pid = (int) explode('/', $fd)[2]; $pid > 1; $pid = self::parentOf($pid)) {
                if (isset($members[$pid])) {
                    $found[$pid] = $pid;
                    break;
                }
            }
        }
        return array_values($found);
    }

    private static function parentOf(int $pid): int
    {
        preg_match('/^PPid:\s+(\d+)/m', (string) @file_get_contents("/proc/$pid/status"), $m);
        return (int) ($m[1] ?? 0);
    }
}
