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

    /** @return array<string, array{0:string, 1:string}> the fault, and the problem recorded for the account */
    public static function faults(): array
    {
        return [
            'silent after the TLS handshake' => ['silent', 'silent'],
            'library crash in the middle of an answer' => ['crash', 'crashed'],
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
                $members = self::imapMembers($api->server->dataDir);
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
}
