<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\Net;
use PHPUnit\Framework\TestCase;

/**
 * Why the worker cannot check an account, as the page reads it: the real
 * worker process against Dovecot records the cause in the store, the list and
 * poll actions hand it out, and a good sync of the account takes it away.
 */
final class SyncProblemTest extends TestCase
{
    private static Dovecot $dovecot;
    private static MailApi $api;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
        self::$api = new MailApi();
    }

    public static function tearDownAfterClass(): void
    {
        self::$api->stop();
    }

    protected function setUp(): void
    {
        // One account at a time: a one-cycle worker runs the first account's INBOX only.
        self::$api->db()->exec('DELETE FROM mail_accounts; DELETE FROM account_sync_problems');
    }

    private function account(array $fields = []): int
    {
        return self::$api->insertAccount($fields + ['host' => 'localhost', 'port' => self::$dovecot->imapsPort(),
            'username' => self::$dovecot->addUser(), 'password' => 'secret']);
    }

    /** @return list<array{account_id:int, cause:string, message:string, since:int}> */
    private function problems(): array
    {
        return array_map(fn ($r) => ['account_id' => (int) $r['account_id'], 'cause' => $r['cause'], 'message' => $r['message'], 'since' => (int) $r['since']],
            self::$api->rows('SELECT account_id, cause, message, since FROM account_sync_problems ORDER BY account_id'));
    }

    /** The key a case's worker runs with: the session's, none, or one that opens no stored password. */
    private static function key(string $which): ?string
    {
        return ['right' => self::$api->masterKey, 'none' => null, 'other' => str_repeat('0', 64)][$which];
    }

    public static function causes(): array
    {
        return [
            'no master key' => [[], 'none', 'locked', 'Unlock Pelago Mail to check this account.'],
            'a key that opens no password' => [[], 'other', 'key',
                'The saved password of this account cannot be read: enter it again in Settings.'],
            'a host the guard refuses' => [['host' => '10.0.0.1'], 'right', 'host',
                'Pelago Mail does not connect to this mail server\'s address: check the server in Settings.'],
            'a refused login' => [['password' => 'wrong'], 'right', 'login',
                'The mail server refused the login: check the account\'s password in Settings.'],
            'nothing listening' => [['port' => 'free'], 'right', 'unreachable', 'The mail server cannot be reached.'],
        ];
    }

    /** @dataProvider causes */
    public function testTheCauseIsRecordedInTheUsersWordsAndHandedToThePage(array $fields, string $key, string $cause, string $message): void
    {
        if (($fields['port'] ?? null) === 'free') {
            $fields['port'] = Net::freePort();
        }
        $id = $this->account($fields);
        $before = time();
        $log = self::$api->runWorker(self::key($key));
        $problems = $this->problems();
        $this->assertSame([['account_id' => $id, 'cause' => $cause, 'message' => $message]],
            array_map(fn ($p) => array_diff_key($p, ['since' => 0]), $problems), $log);
        $this->assertGreaterThanOrEqual($before, $problems[0]['since']);
        $this->assertLessThanOrEqual(time(), $problems[0]['since']);

        $expected = ['cause' => $cause, 'message' => $message, 'since' => gmdate('Y-m-d\TH:i:s\Z', $problems[0]['since'])];
        $this->assertSame([$expected], array_column(self::$api->ok(self::$api->get('list_accounts'))['data'], 'sync_problem'));
        $this->assertSame([['account_id' => $id] + $expected], self::$api->ok(self::$api->post('poll_events'))['sync_problems']);
    }

    public function testAGoodSyncClearsTheProblemAndItsStartHoldsWhileItLasts(): void
    {
        $id = $this->account(['password' => 'wrong']);
        self::$api->runWorker(self::$api->masterKey);
        $this->assertSame('login', $this->problems()[0]['cause']);
        self::$api->db()->exec('UPDATE account_sync_problems SET since = 1000');

        // A restarted worker keeps the pause: no second refused login towards a lock-out.
        $log = self::$api->runWorker(self::$api->masterKey);
        $this->assertStringNotContainsString("sync failed account {$id}", $log);

        // Other settings end the pause. Another failure, for another reason: new mail has still not been checked since then.
        self::$api->db()->prepare('UPDATE mail_accounts SET port = ? WHERE id = ?')->execute([Net::freePort(), $id]);
        self::$api->runWorker(self::$api->masterKey);
        $this->assertSame([['account_id' => $id, 'cause' => 'unreachable', 'message' => 'The mail server cannot be reached.', 'since' => 1000]],
            $this->problems());

        self::$api->db()->prepare('UPDATE mail_accounts SET password = ?, port = ? WHERE id = ?')
            ->execute([self::$api->encrypt('secret'), self::$dovecot->imapsPort(), $id]);
        self::$api->runWorker(self::$api->masterKey);
        $this->assertSame([], $this->problems());
        $this->assertSame([null], array_column(self::$api->ok(self::$api->get('list_accounts'))['data'], 'sync_problem'));
        $this->assertSame([], self::$api->ok(self::$api->post('poll_events'))['sync_problems']);
    }

    public function testAWorkerThatHasTheKeyClearsTheLockedProblemOfAccountsItHasNotReachedYet(): void
    {
        $first = $this->account();
        $second = $this->account(['password' => 'wrong']);
        foreach ([$first, $second] as $id) {
            self::$api->db()->prepare("INSERT INTO account_sync_problems (account_id, cause, message, since) VALUES (?, 'locked', 'Unlock', 1)")
                ->execute([$id]);
        }
        self::$api->runWorker(self::$api->masterKey);
        $this->assertSame([], $this->problems(), 'the second account waits for its turn, but not for a key any more');
    }

    /**
     * What one folder job does to the record, in this process's own store: a
     * folder the server lacks is an empty folder, synced after a login that
     * worked; a failure only the INBOX job records waits for the INBOX.
     */
    public static function folderJobs(): array
    {
        return [
            'a folder the server lacks, no problem before' => [null, 'Nowhere', null],
            'a folder the server lacks, after a refused login' => ['login', 'Nowhere', null],
            'a folder the server lacks, after an INBOX failure' => ['other', 'Nowhere', 'other'],
            'Sent syncs after a refused login' => ['login', 'Sent', null],
            'Sent syncs after an INBOX failure' => ['other', 'Sent', 'other'],
            'the INBOX syncs after an INBOX failure' => ['other', 'INBOX', null],
        ];
    }

    /** @dataProvider folderJobs */
    public function testAFolderJobClearsOnlyWhatItProves(?string $before, string $folder, ?string $after): void
    {
        require_once PELAGO_REPO . '/api/worker/loop.php';
        $db = \Database::get();
        $key = bin2hex(random_bytes(32));
        $user = self::$dovecot->addUser();
        $db->prepare("INSERT INTO mail_accounts (label, email, host, port, username, password) VALUES ('P', ?, 'localhost', ?, ?, ?)")
            ->execute(["$user@example.org", self::$dovecot->imapsPort(), $user, encrypt_payload('secret', $key)]);
        $id = (int) $db->lastInsertId();
        // Other tests' workers in this process may have left a record under this id.
        \Database::clearSyncProblem($db, $id);
        if ($before !== null) {
            \Database::recordSyncProblem($db, $id, $before, 'before', 1);
        }
        $log = ini_set('error_log', self::$api->server->dataDir . '/in-process-worker.log');
        try {
            worker_sync_folder($db, $db->query("SELECT * FROM mail_accounts WHERE id = $id")->fetch(), $folder, $key, \WorkerClock::system());
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
        }
        $this->assertSame($after, \Database::syncProblems($db)[$id]['cause'] ?? null);
    }
}
