<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** syncHeaders against a real Dovecot and the real store. */
final class HeaderSyncTest extends TestCase
{
    private Dovecot $dovecot;
    private string $user;
    private int $account;
    private \PDO $db;
    /** The logical folder under test, and its server mailbox (the state helpers read these). */
    private string $folder = 'INBOX';
    private string $box = 'INBOX';

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('imap-sync'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->user = $this->dovecot->addUser();
        $this->account = random_int(1000, PHP_INT_MAX >> 1);
        $this->db = \Database::get();
    }

    private function service(?int $port = null): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => $port ?? $this->dovecot->imapsPort(),
            'username' => $this->user, 'password' => 'secret']);
    }

    private function sync(string $folder = 'INBOX', int $cap = 100, ?\ImapService $svc = null): array
    {
        return ($svc ?? $this->service())->syncHeaders($this->db, $folder, $this->account, $cap);
    }

    /** @return array<string, array<string,mixed>> uid => row, for this test's account */
    private function rows(string $folder = 'INBOX'): array
    {
        $st = $this->db->prepare('SELECT * FROM cached_headers WHERE account_id = ? AND folder = ? ORDER BY CAST(uid AS INTEGER)');
        $st->execute([$this->account, $folder]);
        $out = [];
        foreach ($st->fetchAll() as $r) {
            $this->assertArrayNotHasKey($r['uid'], $out, "two rows for UID {$r['uid']}");
            $out[$r['uid']] = $r;
        }
        return $out;
    }

    /**
     * Runs $step with the store held by another connection: at the step's
     * first wait for it the store is let go and $meanwhile runs (another
     * client and another step acting in between); then the step goes on.
     */
    private function meanwhileAtTheStore(callable $meanwhile, callable $step): void
    {
        $other = new \PDO('sqlite:' . DB_PATH);
        $other->exec('BEGIN IMMEDIATE');
        $ran = false;
        \Database::$sleeper = function () use (&$ran, $other, $meanwhile): void {
            if ($ran) {
                return;
            }
            $ran = true;
            $other->exec('COMMIT');
            $meanwhile();
        };
        $this->db->exec('PRAGMA busy_timeout = 0');
        try {
            $step();
        } finally {
            $this->db->exec('PRAGMA busy_timeout = 30000');
            \Database::$sleeper = null;
        }
        $this->assertTrue($ran, 'the step waited for the store');
    }

    public function testNewestFirstUnderTheCap(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 1200);
        $this->assertSame(
            ['total_remote' => 1200, 'synced_new' => 100, 'total_new' => 1200, 'deleted_local' => 0, 'remote_unread' => 1200],
            $this->sync());
        $this->assertSame(array_slice($uids, 1100), array_keys($this->rows()));

        $stats = $this->sync();
        $this->assertSame([100, 1100], [$stats['synced_new'], $stats['total_new']]);
        $this->assertSame(array_slice($uids, 1000), array_keys($this->rows()));
    }

    /** @return array<string, array{int}> */
    public static function uncappedValues(): array
    {
        return ['zero' => [0], 'negative' => [-7]];
    }

    /** @dataProvider uncappedValues */
    public function testCapOfZeroOrLessMeans500(int $cap): void
    {
        $this->dovecot->seed($this->user, 'INBOX', 520);
        $stats = $this->sync('INBOX', $cap);
        $this->assertSame([500, 520], [$stats['synced_new'], $stats['total_new']]);
        $this->assertCount(500, $this->rows());
    }

    public function testRowsCarryTheHeaderValues(): void
    {
        $fixtures = __DIR__ . '/fixtures/';
        $a = $this->dovecot->append($this->user, 'INBOX', file_get_contents($fixtures . 'no-sender-odd-charset.eml'), ['\Seen']);
        $b = $this->dovecot->append($this->user, 'INBOX', file_get_contents($fixtures . 'quoted-name.eml'), ['\Flagged']);
        $c = $this->dovecot->append($this->user, 'INBOX', file_get_contents($fixtures . 'spam-flagged.eml'));
        // A header holding none of the envelope's fields: stored as it is.
        $d = $this->dovecot->append($this->user, 'INBOX', "X-Mailer: bare\r\n\r\nOnly a body.\r\n");
        $log = TempDir::make('sync-log') . '/err.log';
        $before = ini_set('error_log', $log);
        try {
            $this->sync();
        } finally {
            ini_set('error_log', (string) $before);
        }
        $rows = $this->rows();
        $pick = function (array $r): array {
            $r = array_intersect_key($r, array_flip(['sender', 'sender_name', 'recipient', 'subject', 'date',
                'is_read', 'is_flagged', 'is_important', 'is_spam', 'message_id', 'in_reply_to']));
            ksort($r);
            return $r;
        };
        $sorted = function (array $r): array {
            ksort($r);
            return $r;
        };
        $sentinel = \ImapService::storedDate(mktime(0, 0, 0, 1, 1, 2000));
        $this->assertSame($sorted([
            'sender' => 'Unknown Sender', 'sender_name' => 'Unknown Sender', 'recipient' => $this->user,
            'subject' => "gr\xFC\xDF and café", 'date' => $sentinel, 'is_read' => 1, 'is_flagged' => 0,
            'message_id' => '<no-from@test>', 'in_reply_to' => null, 'is_important' => 0, 'is_spam' => 0,
        ]), $pick($rows[$a]));
        $this->assertSame($sorted([
            'sender' => 'ann@example.org', 'sender_name' => 'Lee, Ann', 'recipient' => 'Björn',
            'subject' => 'Quoted name', 'date' => '2024-03-05T19:07:09Z', 'is_read' => 0, 'is_flagged' => 1,
            'message_id' => '<quoted@test>', 'in_reply_to' => '<parent@test>', 'is_important' => 0, 'is_spam' => 0,
        ]), $pick($rows[$b]));
        $this->assertSame(['Unknown Sender', $this->user, '(No Subject)', $sentinel],
            [$rows[$d]['sender'], $rows[$d]['recipient'], $rows[$d]['subject'], $rows[$d]['date']]);
        // Sync never looks at the spam header: that costs one exchange per message.
        $this->assertSame(0, $rows[$c]['is_spam']);
        $this->assertGreaterThan(0, $rows[$c]['size']);
        $this->assertStringContainsString('Could not parse email date: Sat, 1 Jan 1966', (string) file_get_contents($log));
    }

    public function testSpamFolderRowsAreSpamAndFolderNamesAreKeptApart(): void
    {
        $this->dovecot->seed($this->user, 'INBOX.Junk', 2);
        $this->dovecot->seed($this->user, 'INBOX.Sent', 3);
        $this->sync('junk');
        $this->assertSame([1, 1], array_values(array_column($this->rows('junk'), 'is_spam')));
        $this->sync('sent');
        $this->sync('Sent');
        $this->assertCount(3, $this->rows('sent'));
        $this->assertCount(3, $this->rows('Sent'));
        $this->dovecot->expunge($this->user, 'INBOX.Sent', 1);
        $this->assertSame(1, $this->sync('Sent')['deleted_local']);
        $this->assertCount(3, $this->rows('sent'), 'each logical name is pruned on its own');
    }

    public function testExpungeOnTheServerPrunes(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 5);
        $this->sync();
        $this->dovecot->expunge($this->user, 'INBOX', [$uids[1], $uids[3]]);
        $stats = $this->sync();
        $this->assertSame(['total_remote' => 3, 'synced_new' => 0, 'total_new' => 0, 'deleted_local' => 2, 'remote_unread' => 3], $stats);
        $this->assertSame([$uids[0], $uids[2], $uids[4]], array_keys($this->rows()));
    }

    /** How the Trash was synced before another client empties it: callables given the test. */
    public static function foldersEmptiedElsewhere(): array
    {
        return [
            'quick steps' => [function (self $t): void {
                $t->sync('Trash');
                $t->sync('Trash');
            }],
            'the full comparison due' => [function (self $t): void {
                $t->sync('Trash');
                $mark = \Database::folderSyncMark($t->db, $t->account, 'Trash');
                \Database::setFolderSyncMark($t->db, $t->account, 'Trash', ['steps' => 50] + $mark);
            }],
            'still being filled, with a search hit under the filled range' => [function (self $t): void {
                $t->sync('Trash', 10);
                $t->assertCount(1, $t->service()->searchMessages('needle', $t->db, 'Trash', $t->account));
            }],
        ];
    }

    /**
     * A folder emptied by another client (Trash emptied on a phone) is empty
     * in the cache after one step, whichever step it is.
     *
     * @dataProvider foldersEmptiedElsewhere
     */
    public function testAFolderEmptiedElsewhereIsEmptyAfterOneStep(callable $synced): void
    {
        $box = $this->dovecot->folderName('Trash');
        $uids = $this->dovecot->seed($this->user, $box, 30, fn (int $i) => "Subject: T{$i}" . ($i === 0 ? ' needle' : '') . "\r\n\r\nx\r\n");
        $synced($this);
        $cached = count($this->rows('Trash'));
        $this->assertGreaterThan(0, $cached);
        $this->dovecot->expunge($this->user, $box, $uids);
        $stats = $this->sync('Trash', 10);
        $this->assertSame([], $this->rows('Trash'));
        $this->assertSame([0, 0, $cached], [$stats['total_remote'], $stats['synced_new'], $stats['deleted_local']]);
    }

    /** @return array<string, array{0:string, 1:callable}> logical folder, and how another client takes its mailbox away */
    public static function foldersGoneElsewhere(): array
    {
        $delete = fn (self $t, string $box) => $t->dovecot->deleteFolder($t->user, $box);
        return [
            'Trash deleted' => ['Trash', $delete],
            'Archive deleted' => ['Archive', $delete],
            'a folder of the user\'s own renamed away' => ['Projects', fn (self $t, string $box) => $t->dovecot->renameFolder($t->user, $box, $box . ' old')],
        ];
    }

    /**
     * A folder whose mailbox another client deleted or renamed away is empty
     * after one step, with no error; the rows of other folders under the
     * same UIDs stay; when the folder resolves again it fills as new.
     *
     * @dataProvider foldersGoneElsewhere
     */
    public function testAFolderWhoseMailboxLeftTheServerEmptiesInOneStepAndFillsAgainWhenBack(string $folder, callable $takeAway): void
    {
        $box = $this->dovecot->folderName($folder);
        if (!in_array($folder, Dovecot::LOGICAL_FOLDERS, true)) {
            $this->dovecot->createFolder($this->user, $box);
        }
        $inbox = $this->dovecot->seed($this->user, 'INBOX', 12);
        $this->assertSame($inbox, $this->dovecot->seed($this->user, $box, 12));
        $this->sync();
        $this->service()->syncHeaders($this->db, $folder, $this->account, 100, 2);
        $this->sync($folder);
        $this->assertCount(12, $this->rows($folder));
        $bodies = $this->db->prepare('SELECT COUNT(*) FROM cached_bodies WHERE account_id = ? AND folder = ?');
        $bodies->execute([$this->account, $folder]);
        $this->assertSame(2, (int) $bodies->fetchColumn());

        $takeAway($this, $box);
        $this->assertSame(['total_remote' => 0, 'synced_new' => 0, 'total_new' => 0, 'deleted_local' => 12, 'remote_unread' => 0],
            $this->sync($folder));
        $this->assertSame([], $this->rows($folder));
        $bodies->execute([$this->account, $folder]);
        $this->assertSame(0, (int) $bodies->fetchColumn());
        $this->assertNull(\Database::folderBinding($this->db, $this->account, $folder));
        $this->assertSame($inbox, array_keys($this->rows()), 'another folder\'s rows under the same UIDs stay');
        $this->assertSame(0, $this->sync($folder)['deleted_local'], 'the next step finds it empty too');

        $this->dovecot->createFolder($this->user, $box);
        $back = $this->dovecot->seed($this->user, $box, 3, fn (int $i) => "Subject: back {$i}\r\n\r\nx\r\n");
        $this->assertSame(3, $this->sync($folder)['synced_new']);
        $rows = $this->rows($folder);
        $this->assertSame($back, array_keys($rows));
        $this->assertSame(['back 0', 'back 1', 'back 2'], array_values(array_column($rows, 'subject')));
        $this->assertSame($box, \Database::folderBinding($this->db, $this->account, $folder)['mailbox']);
    }

    public function testAStepThatFoundTheMailboxGoneRemovesNothingUnderTheNewBinding(): void
    {
        $trash = $this->dovecot->folderName('Trash');
        $this->dovecot->seed($this->user, $trash, 3);
        $this->sync('Trash');
        $this->dovecot->deleteFolder($this->user, $trash);
        // The step has found the mailbox gone and waits for the store; meanwhile
        // the mailbox is created anew and another step binds the folder to it.
        $this->meanwhileAtTheStore(function () use ($trash): void {
            $this->dovecot->createFolder($this->user, $trash);
            $this->dovecot->seed($this->user, $trash, 2, fn (int $i) => "Subject: New {$i}\r\n\r\nx\r\n");
            $this->sync('Trash');
        }, fn () => $this->sync('Trash'));
        $this->assertSame(['1' => 'New 0', '2' => 'New 1'], array_map(fn (array $r) => $r['subject'], $this->rows('Trash')));
        $this->assertSame(['mailbox' => $trash, 'uidvalidity' => $this->dovecot->uidValidity($this->user, $trash)],
            \Database::folderBinding($this->db, $this->account, 'Trash'));
    }

    /** @return array<string, array{0:int}> bytes a new connection gets beyond its log-in before the cut */
    public static function serverGoneWhileSelecting(): array
    {
        return ['no new connection answers' => [-1], 'the new connection breaks during the list' => [20]];
    }

    /**
     * A SELECT that fails because the server went (not because the mailbox
     * did) removes nothing, whether or not a new connection could be made.
     *
     * @dataProvider serverGoneWhileSelecting
     */
    public function testASelectThatFailsWithTheServerGoneRemovesNothing(int $beyondLogin): void
    {
        $box = $this->dovecot->folderName('Trash');
        $this->dovecot->seed($this->user, $box, 5);
        $this->sync('Trash');
        $binding = \Database::folderBinding($this->db, $this->account, 'Trash');

        $proxy = DropProxy::start($this->dovecot->imapsPort());
        try {
            $svc = $this->service($proxy->port());
            $svc->connect();
            $login = $proxy->stats()['server_bytes'][0];
            $proxy->set($beyondLogin < 0 ? 0 : $login + $beyondLogin);
            $proxy->dropAll();
            try {
                $this->sync('Trash', 100, $svc);
                $this->fail('a step without a server succeeded');
            } catch (\ImapException $e) {
                $this->assertNotInstanceOf(\ImapFolderGoneException::class, $e);
            }
        } finally {
            $proxy->stop();
        }
        $this->assertCount(5, $this->rows('Trash'));
        $this->assertSame($binding, \Database::folderBinding($this->db, $this->account, 'Trash'));
    }

    public function testPruneOfManyThousandsStaysUnderTheParameterLimit(): void
    {
        // 40,000 cached rows whose messages are gone, beside one that is still there.
        $uid = $this->dovecot->seed($this->user, 'INBOX', 1)[0];
        $this->sync();
        // Rows above the server's UIDNEXT can only be judged by the full comparison.
        \Database::setFolderSyncMark($this->db, $this->account, 'INBOX', null);
        $ins = $this->db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender) VALUES (?, ?, 'INBOX', 'x@example.org')");
        $this->db->exec('BEGIN');
        for ($i = 1; $i <= 40000; $i++) {
            $ins->execute([$this->account, (string) ($uid + $i)]);
        }
        $this->db->exec('COMMIT');
        $this->assertSame(40000, $this->sync()['deleted_local']);
        $this->assertSame([$uid], array_keys($this->rows()));
    }

    public function testServerFlagsAreMirroredAndNewRowsLeftAlone(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 4);
        $this->sync();
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[0], ['\Seen']);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[1], ['\Flagged']);
        $new = $this->dovecot->seed($this->user, 'INBOX', 2);

        // Record every write of the two flags; invert is_read of each row as it
        // is inserted, so a flag step that touched this call's new rows would show.
        $this->db->exec('CREATE TEMP TABLE flag_writes (uid TEXT)');
        $this->db->exec("CREATE TEMP TRIGGER log_flag_writes AFTER UPDATE OF is_read, is_flagged ON cached_headers
            WHEN new.account_id = {$this->account} BEGIN INSERT INTO flag_writes VALUES (new.uid); END");
        $this->db->exec("CREATE TEMP TRIGGER invert_new AFTER INSERT ON cached_headers
            WHEN new.account_id = {$this->account} BEGIN UPDATE cached_headers SET is_read = 1 - new.is_read WHERE id = new.id; END");
        try {
            $stats = $this->sync();
            $writes = $this->db->query('SELECT uid FROM flag_writes ORDER BY rowid')->fetchAll(\PDO::FETCH_COLUMN);
        } finally {
            $this->db->exec('DROP TRIGGER invert_new');
            $this->db->exec('DROP TRIGGER log_flag_writes');
            $this->db->exec('DROP TABLE flag_writes');
        }
        $this->assertSame(['total_remote' => 6, 'synced_new' => 2, 'total_new' => 2, 'deleted_local' => 0, 'remote_unread' => 5], $stats);
        $rows = $this->rows();
        $this->assertSame([1, 0], [$rows[$uids[0]]['is_read'], $rows[$uids[0]]['is_flagged']]);
        $this->assertSame([0, 1], [$rows[$uids[1]]['is_read'], $rows[$uids[1]]['is_flagged']]);
        $this->assertSame([1, 1], [$rows[$new[0]]['is_read'], $rows[$new[1]]['is_read']], 'new rows untouched');
        // Only the inversion of the two new rows and the two changed rows were written.
        $this->assertEqualsCanonicalizing(array_map('strval', [$new[0], $new[1], $uids[0], $uids[1]]), $writes);
    }

    public function testBusyStoreDuringTheInsertStoresEachRowOnce(): void
    {
        $this->dovecot->seed($this->user, 'INBOX', 30);
        $svc = $this->service();
        $svc->connect();
        // Another connection holds the write lock until the second retry sleep.
        $other = new \PDO('sqlite:' . DB_PATH);
        $other->exec('BEGIN IMMEDIATE');
        $sleeps = 0;
        \Database::$sleeper = function (int $ms) use (&$sleeps, $other): void {
            if (++$sleeps === 2) {
                $other->exec('COMMIT');
            }
        };
        $this->db->exec('PRAGMA busy_timeout = 0');
        try {
            $stats = $svc->syncHeaders($this->db, 'INBOX', $this->account, 100);
        } finally {
            $this->db->exec('PRAGMA busy_timeout = 30000');
            \Database::$sleeper = null;
            if ($other->inTransaction()) {
                $other->exec('ROLLBACK');
            }
        }
        $this->assertSame(2, $sleeps, 'free on the third attempt');
        $this->assertSame(30, $stats['synced_new']);
        $this->assertCount(30, $this->rows());
    }

    public function testASyncThatReadAReplacedMailboxInsertsNothingUnderTheNewBinding(): void
    {
        $junk = $this->dovecot->folderName('Junk');
        $this->dovecot->seed($this->user, $junk, 5, fn (int $i) => "Subject: Old junk " . ($i + 1) . "\r\nMessage-ID: <old$i@example.org>\r\n\r\nx\r\n");
        $this->sync('Spam', 2);
        // Sync A has read the old mailbox and waits for the store; meanwhile the
        // mailbox is deleted and created anew, and sync B binds the folder to it.
        $this->meanwhileAtTheStore(function () use ($junk): void {
            $this->dovecot->deleteFolder($this->user, $junk);
            $this->dovecot->createFolder($this->user, $junk);
            $this->dovecot->seed($this->user, $junk, 2, fn (int $i) => "Subject: New junk " . ($i + 1) . "\r\nMessage-ID: <new$i@example.org>\r\n\r\ny\r\n");
            $this->sync('Spam');
        }, function (): void {
            try {
                $this->sync('Spam');
            } catch (\ImapException) {
                // Sync A's link ends with its deleted mailbox; what matters is what it stored.
            }
        });
        $this->assertSame(['1' => 'New junk 1', '2' => 'New junk 2'], array_map(fn (array $r) => $r['subject'], $this->rows('Spam')));
        $this->assertSame(['mailbox' => $junk, 'uidvalidity' => $this->dovecot->uidValidity($this->user, $junk)],
            \Database::folderBinding($this->db, $this->account, 'Spam'));
    }

    /**
     * A step that found its mailbox emptied removes the rows only while the
     * folder is still bound to that mailbox: here it was replaced (and
     * synced by another step) before the removal, and the new mailbox's rows
     * under the same UIDs stay.
     */
    public function testAStepThatReadAnEmptiedMailboxRemovesNothingUnderTheNewBinding(): void
    {
        $trash = $this->dovecot->folderName('Trash');
        $old = $this->dovecot->seed($this->user, $trash, 3);
        $this->sync('Trash');
        $this->sync('Trash');
        $this->dovecot->expunge($this->user, $trash, $old);
        $this->meanwhileAtTheStore(function () use ($trash): void {
            $this->dovecot->deleteFolder($this->user, $trash);
            $this->dovecot->createFolder($this->user, $trash);
            $this->dovecot->seed($this->user, $trash, 3, fn (int $i) => "Subject: New {$i}\r\n\r\nx\r\n");
            $this->sync('Trash');
        }, function (): void {
            try {
                $this->sync('Trash');
            } catch (\ImapException) {
                // The step's link may end with its deleted mailbox; what matters is what it removed.
            }
        });
        $this->assertSame(['1' => 'New 0', '2' => 'New 1', '3' => 'New 2'], array_map(fn (array $r) => $r['subject'], $this->rows('Trash')));
    }

    public function testTwoProcessesSyncingOneFolderLeaveOneRowPerUid(): void
    {
        $this->dovecot->seed($this->user, 'INBOX', 400);
        $data = TempDir::make('two-syncs');
        $go = $data . '/go';
        $procs = [];
        foreach ([1, 2] as $n) {
            $procs[$n] = proc_open([PHP_BINARY, __DIR__ . '/fixtures/sync-folder.php', PELAGO_REPO,
                (string) $this->dovecot->imapsPort(), $this->user, (string) $this->account, $go],
                [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['file', "$data/err$n.log", 'w']],
                $pipes[$n], null, ['PELAGO_DATA_DIR' => $data] + getenv());
        }
        touch($go);
        $results = [];
        foreach ($procs as $n => $p) {
            $results[$n] = json_decode((string) stream_get_contents($pipes[$n][1]), true);
            proc_close($p);
        }
        $this->assertSame(400, $results[1]['total_remote'] ?? null, (string) @file_get_contents("$data/err1.log"));
        $this->assertSame(400, $results[2]['total_remote'] ?? null, (string) @file_get_contents("$data/err2.log"));
        $db = new \PDO('sqlite:' . $data . '/mail.sqlite');
        $this->assertSame([400, 400], array_map('intval', $db->query(
            'SELECT COUNT(*), COUNT(DISTINCT uid) FROM cached_headers')->fetch(\PDO::FETCH_NUM)));
    }

    public function testLinkCutMidFetchKeepsTheCacheAndTheNextSyncCompletes(): void
    {
        $this->dovecot->seed($this->user, 'INBOX', 300);
        $this->assertSame(100, $this->sync()['synced_new']);

        $proxy = DropProxy::start($this->dovecot->imapsPort());
        try {
            $through = $this->service($proxy->port());
            $through->switchFolder('INBOX');
            imap_search($through->getStream(), 'ALL', SE_UID);
            $bytes = $proxy->stats()['server_bytes'];
            $through->close();
            // Cut each new connection about halfway through the second batch of overviews.
            $proxy->set(end($bytes) + 25000);
            try {
                $this->sync('INBOX', 500, $this->service($proxy->port()));
                $this->fail('the cut went unnoticed');
            } catch (\ImapConnectionLostException $e) {
                $this->assertStringStartsWith('IMAP Connection Failed: ', $e->getMessage());
            }
        } finally {
            $proxy->stop();
        }
        $rows = $this->rows();
        $this->assertGreaterThanOrEqual(100, count($rows));
        $this->assertLessThan(300, count($rows));
        $this->assertSame([0], array_values(array_unique(array_column($rows, 'is_read'))), 'no row marked read');

        $stats = $this->sync('INBOX', 500);
        $this->assertSame(300 - count($rows), $stats['synced_new']);
        $this->assertCount(300, $this->rows());
    }

    /** @return array<int, array{0:int, 1:int}> uid => [read, flagged] of the server's mailbox under test, read by a client of its own */
    private function serverStates(): array
    {
        $stream = imap_open($this->dovecot->mailbox($this->box), $this->user, 'secret', OP_READONLY, 1);
        $out = [];
        if (imap_num_msg($stream) > 0) {
            foreach (imap_fetch_overview($stream, '1:*') as $ov) {
                $out[(int) $ov->uid] = [(int) $ov->seen, (int) $ov->flagged];
            }
        }
        imap_close($stream);
        imap_errors();
        ksort($out);
        return $out;
    }

    /** @return array<int, array{0:int, 1:int}> uid => [read, flagged] of the cache of the folder under test */
    private function cachedStates(): array
    {
        $out = [];
        foreach ($this->rows($this->folder) as $uid => $r) {
            $out[(int) $uid] = [(int) $r['is_read'], (int) $r['is_flagged']];
        }
        return $out;
    }

    /** New messages from another client in the mailbox under test; their UIDs. */
    private function arrive(int $n): array
    {
        return $this->dovecot->seed($this->user, $this->box, $n, fn (int $i) => "Subject: Late {$i}\r\nMessage-ID: <late-{$i}-" . uniqid() . "@example.org>\r\n\r\nx\r\n");
    }

    /**
     * Changes another client makes between two steps, each given the UIDs of
     * the 40 messages seeded (every third read, every fifth flagged); how the
     * steps that follow run: [steps, cap]; and the folder (INBOX, or one the
     * worker syncs on its slower schedule).
     */
    public static function changesByAnotherClient(): array
    {
        $swap = function (self $t, array $u): void {
            // Read and unread once each: the unseen count stays as it was.
            $t->dovecot->setFlags($t->user, $t->box, $u[1], ['\Seen']);
            $t->dovecot->setFlags($t->user, $t->box, $u[3], []);
        };
        return [
            'new messages' => [fn (self $t, array $u) => $t->arrive(3), [1, 100], 'INBOX'],
            'an old message deleted' => [fn (self $t, array $u) => $t->dovecot->expunge($t->user, $t->box, $u[2]), [1, 100], 'INBOX'],
            'the newest message deleted' => [fn (self $t, array $u) => $t->dovecot->expunge($t->user, $t->box, $u[39]), [1, 100], 'INBOX'],
            'one deleted and one new, the count unchanged' => [function (self $t, array $u): void {
                $t->dovecot->expunge($t->user, $t->box, $u[10]);
                $t->arrive(1);
            }, [1, 100], 'INBOX'],
            'an old message read' => [fn (self $t, array $u) => $t->dovecot->setFlags($t->user, $t->box, $u[1], ['\Seen']), [1, 100], 'INBOX'],
            'a read message made unread' => [fn (self $t, array $u) => $t->dovecot->setFlags($t->user, $t->box, $u[3], []), [1, 100], 'INBOX'],
            'one read and one made unread, the unseen count unchanged' => [$swap, [1, 100], 'INBOX'],
            'one read and one made unread in Sent' => [$swap, [1, 100], 'Sent'],
            'an old message flagged, a flagged one unflagged' => [function (self $t, array $u): void {
                $t->dovecot->setFlags($t->user, $t->box, $u[1], ['\Flagged']);
                $t->dovecot->setFlags($t->user, $t->box, $u[5], []);
            }, [1, 100], 'INBOX'],
            'more new messages than one step takes' => [fn (self $t, array $u) => $t->arrive(25), [3, 10], 'INBOX'],
            'new messages, deletions and flags at once' => [function (self $t, array $u): void {
                $t->arrive(4);
                $t->dovecot->expunge($t->user, $t->box, [$u[0], $u[20], $u[38]]);
                $t->dovecot->setFlags($t->user, $t->box, $u[7], ['\Seen', '\Flagged']);
            }, [1, 100], 'INBOX'],
        ];
    }

    /**
     * After any change by another client, the steps that follow leave the
     * cache holding exactly the server's messages with their read and
     * flagged states.
     *
     * @dataProvider changesByAnotherClient
     */
    public function testChangesByAnotherClientAreFound(callable $change, array $steps, string $folder): void
    {
        [$this->folder, $this->box] = [$folder, $this->dovecot->folderName($folder)];
        $uids = $this->dovecot->seed($this->user, $this->box, 40, fn (int $i) => ['raw' => "Subject: M{$i}\r\nMessage-ID: <m{$i}@example.org>\r\n\r\nx\r\n",
            'flags' => array_merge($i % 3 === 0 ? ['\Seen'] : [], $i % 5 === 0 ? ['\Flagged'] : [])]);
        $this->sync($folder);
        $this->sync($folder);
        $this->assertSame($this->serverStates(), $this->cachedStates());
        $change($this, $uids);
        [$n, $cap] = $steps;
        for ($i = 0; $i < $n; $i++) {
            $this->sync($folder, $cap);
        }
        $this->assertSame($this->serverStates(), $this->cachedStates());
    }

    /**
     * While a large folder is still being filled (10 headers a step), states
     * another client changes show on the rows already cached after the next
     * step, on a search hit's row below the filled range too. Most of this
     * folder is read, where the table above has most of it unread.
     */
    public function testStatesChangedElsewhereShowWhileAFolderIsBeingFilled(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 1000, fn (int $i) => ['raw' => "Subject: F{$i}" . ($i === 5 ? ' needle' : '') . "\r\n\r\nx\r\n",
            'flags' => $i % 3 === 0 ? [] : ['\Seen']]);
        $this->sync('INBOX', 10);
        $this->sync('INBOX', 10);
        $this->assertCount(1, $this->service()->searchMessages('needle', $this->db, 'INBOX', $this->account));
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[990], ['\Seen']);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[991], []);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[995], ['\Seen', '\Flagged']);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[5], []);
        $this->sync('INBOX', 10);
        $cached = $this->cachedStates();
        $this->assertCount(31, $cached);
        $this->assertSame(array_intersect_key($this->serverStates(), $cached), $cached);
        $this->assertSame([[1, 0], [0, 0], [1, 1], [0, 0]],
            [$cached[$uids[990]], $cached[$uids[991]], $cached[$uids[995]], $cached[$uids[5]]]);
    }

    /**
     * A first sync of a large folder fetches it newest first over several
     * steps; messages deleted and arriving meanwhile, above and below what is
     * cached so far, end up exactly as on the server.
     */
    public function testAFolderFetchedOverManyStepsEndsAsTheServer(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 60, fn (int $i) => ['raw' => "Subject: M{$i}\r\n\r\nx\r\n",
            'flags' => $i % 4 === 0 ? ['\Seen'] : []]);
        $first = $this->sync('INBOX', 15);
        $this->assertSame(['total_remote' => 60, 'synced_new' => 15, 'total_new' => 60], array_intersect_key($first, array_flip(['total_remote', 'synced_new', 'total_new'])));
        $this->assertSame(array_slice($uids, 45), array_keys($this->rows()), 'the newest first');
        // Not fetched yet, fetched already, and new.
        $this->dovecot->expunge($this->user, 'INBOX', [$uids[3], $uids[50]]);
        $late = $this->arrive(2);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[10], ['\Seen']);
        $second = $this->sync('INBOX', 15);
        $this->assertSame(15, $second['synced_new']);
        $this->assertContains($late[1], array_keys($this->rows()), 'new mail before the older backlog');
        for ($i = 0; $i < 5; $i++) {
            $this->sync('INBOX', 15);
        }
        $this->assertSame($this->serverStates(), $this->cachedStates());
        $this->assertSame(0, $this->sync('INBOX', 15)['total_new']);
    }

    /**
     * With a larger budget for filling in older mail than for new mail, a
     * step takes new mail up to its own cap and older mail up to the fill
     * budget; deletions, arrivals and states changed by another client on
     * both sides of the filled range end as on the server. Bodies are
     * prefetched for the newest mail of the first step and for arrivals,
     * never for older mail filled in later.
     */
    public function testAFillBudgetTakesMoreOlderMailPerStepAndEndsAsTheServer(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 70, fn (int $i) => ['raw' => "Subject: M{$i}\r\n\r\nx\r\n",
            'flags' => $i % 4 === 0 ? ['\Seen'] : []]);
        $step = fn (): array => $this->service()->syncHeaders($this->db, 'INBOX', $this->account, 5, 3, 20);
        $bodies = function (): array {
            $st = $this->db->prepare('SELECT CAST(uid AS INTEGER) FROM cached_bodies WHERE account_id = ? ORDER BY 1');
            $st->execute([$this->account]);
            return $st->fetchAll(\PDO::FETCH_COLUMN);
        };

        $this->assertSame(20, $step()['synced_new']);
        $this->assertSame(array_slice($uids, 50), array_keys($this->rows()), 'the newest first');
        $this->assertSame(array_slice($uids, 67), $bodies(), 'bodies of the newest mail');

        // Filled already and not yet; a read state changed on each side; new mail.
        $this->dovecot->expunge($this->user, 'INBOX', [$uids[3], $uids[55]]);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[60], ['\Seen', '\Flagged']);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[12], []);
        $late = $this->arrive(2);
        $second = $step();
        $this->assertSame(20, $second['synced_new'], 'two new and eighteen older');
        $this->assertSame(array_merge(array_slice($uids, 67), $late), $bodies(), 'bodies of the new mail only');
        $this->assertSame(array_intersect_key($this->serverStates(), $this->cachedStates()), $this->cachedStates());

        $third = $step();
        $this->assertSame(20, $third['synced_new']);
        $fourth = $step();
        $this->assertSame([11, 11], [$fourth['synced_new'], $fourth['total_new']], 'the last eleven older');
        $this->assertSame(0, $step()['total_new'], 'filled in four steps');
        $this->assertSame($this->serverStates(), $this->cachedStates());
        $this->assertSame(array_merge(array_slice($uids, 67), $late), $bodies());
    }

    /**
     * Deletions by another client in a folder larger than one UID-by-UID
     * comparison are found by halving the range, wherever they lie, in one
     * step; a cached row whose message is gone between two present ones, too.
     */
    public function testDeletionsInALargeFolderAreFoundInOneStep(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 1300);
        $this->sync('INBOX', 500);
        $this->sync('INBOX', 500);
        $this->sync('INBOX', 500);
        $this->assertCount(1300, $this->rows());
        $gone = [$uids[0], $uids[401], $uids[402], $uids[777], $uids[1299]];
        $this->dovecot->expunge($this->user, 'INBOX', $gone);
        $stats = $this->sync('INBOX', 500);
        $this->assertSame(5, $stats['deleted_local']);
        $this->assertSame(array_values(array_diff($uids, $gone)), array_keys($this->rows()));
        $this->assertSame(4, \Database::folderSyncMark($this->db, $this->account, 'INBOX')['steps'], 'four quick steps, no full comparison');
    }

    /**
     * A cached row removed here while its message stays on the server (kept
     * on the server by the account's setting, or a delete the server
     * refused) comes back with the next step.
     */
    public function testARowRemovedHereReturnsWhileTheMessageStays(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 12);
        $this->sync();
        $this->db->prepare('DELETE FROM cached_headers WHERE account_id = ? AND folder = ? AND uid = ?')
            ->execute([$this->account, 'INBOX', (string) $uids[4]]);
        $this->sync();
        $this->assertSame($uids, array_keys($this->rows()));
    }

    /**
     * A message the API moves into a folder while a step of that folder runs
     * keeps the row the move gave it: the step counted the server's messages
     * before the move, so it cannot judge that row.
     */
    public function testAMessageMovedInWhileAStepRunsKeepsItsRow(): void
    {
        $archive = $this->dovecot->folderName('Archive');
        $this->dovecot->seed($this->user, $archive, 3);
        $moving = $this->dovecot->append($this->user, 'INBOX', "Subject: Moving\r\nMessage-ID: <moving@example.org>\r\n\r\nx\r\n");
        $this->sync();
        $this->sync('Archive');
        $this->sync('Archive');
        // An arrival, so that the step has rows to store and waits for the store.
        $this->dovecot->seed($this->user, $archive, 1);
        $other = new \PDO('sqlite:' . DB_PATH);
        $other->exec('BEGIN IMMEDIATE');
        $moved = null;
        \Database::$sleeper = function () use (&$moved, $other, $moving): void {
            if ($moved !== null) {
                return;
            }
            $other->exec('COMMIT');
            $moved = $this->service()->moveMessages([(string) $moving], 'Archive', $this->db, $this->account);
        };
        $this->db->exec('PRAGMA busy_timeout = 0');
        try {
            $this->sync('Archive');
        } finally {
            $this->db->exec('PRAGMA busy_timeout = 30000');
            \Database::$sleeper = null;
        }
        $this->assertSame([(string) $moving], $moved);
        $server = $this->dovecot->uids($this->user, $archive);
        $this->assertCount(5, $server);
        $this->assertSame($server, array_keys($this->rows('Archive')));
        $this->assertSame('Moving', $this->rows('Archive')[end($server)]['subject']);
    }

    /**
     * A message deleted by another client after the step counted the
     * messages comes back from the server without data: it is not stored as
     * an empty row, and the step, its fetch short, still counts toward the
     * periodic full comparison (a folder where that keeps happening gets
     * one all the same). The next step takes the batch.
     */
    public function testAStepWhoseFetchComesBackShortCountsTowardTheFullComparison(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 30);
        $this->sync('INBOX', 10);
        $this->sync('INBOX', 10);
        // An arrival, so that the step stores rows before it fetches older mail.
        $this->arrive(1);
        $other = new \PDO('sqlite:' . DB_PATH);
        $other->exec('BEGIN IMMEDIATE');
        $deleted = false;
        \Database::$sleeper = function () use (&$deleted, $other, $uids): void {
            if (!$deleted) {
                $deleted = true;
                $other->exec('COMMIT');
                $this->dovecot->expunge($this->user, 'INBOX', $uids[4]);
            }
        };
        $this->db->exec('PRAGMA busy_timeout = 0');
        try {
            $this->sync('INBOX', 10);
        } finally {
            $this->db->exec('PRAGMA busy_timeout = 30000');
            \Database::$sleeper = null;
        }
        $this->assertTrue($deleted);
        $this->assertCount(21, $this->rows(), 'the older batch came back short and waits');
        $this->assertSame(3, \Database::folderSyncMark($this->db, $this->account, 'INBOX')['steps']);
        $this->sync('INBOX', 10);
        $this->assertSame($this->serverStates(), $this->cachedStates());
        $this->assertNotContains('(No Subject)', array_column($this->rows(), 'subject'));
    }

    /**
     * The full comparison a folder gets once every so many steps mirrors the
     * states as well, and the count of quick steps starts again.
     */
    public function testThePeriodicFullComparisonMirrorsStatesAndStartsTheCountAgain(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 10, fn (int $i) => ['raw' => "Subject: S{$i}\r\n\r\nx\r\n",
            'flags' => $i === 0 ? ['\Seen'] : []]);
        $this->sync();
        $this->sync();
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[0], []);
        $this->dovecot->setFlags($this->user, 'INBOX', $uids[1], ['\Seen']);
        $mark = \Database::folderSyncMark($this->db, $this->account, 'INBOX');
        $this->assertNotNull($mark);
        \Database::setFolderSyncMark($this->db, $this->account, 'INBOX', ['steps' => 50] + $mark);
        $this->sync();
        $this->assertSame($this->serverStates(), $this->cachedStates());
        $this->assertSame(0, \Database::folderSyncMark($this->db, $this->account, 'INBOX')['steps'], 'the count starts again');
    }

    public static function unseenSearchSteps(): array
    {
        return [
            'the step that compares every UID' => [false],
            'a quick step after another client read a message' => [true],
        ];
    }

    /** @dataProvider unseenSearchSteps */
    public function testLinkCutDuringTheUnseenSearchMarksNothingRead(bool $quick): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 200);
        $this->sync('INBOX', 300);
        $proxy = DropProxy::start($this->dovecot->imapsPort());
        try {
            $through = $this->service($proxy->port());
            if ($quick) {
                // The counts now differ, so the quick step asks for the unseen set.
                $this->dovecot->setFlags($this->user, 'INBOX', $uids[5], ['\Seen']);
                $through->selectForCache($this->db, $this->account, 'INBOX');
                imap_search($through->getStream(), 'FLAGGED', SE_UID);
            } else {
                \Database::setFolderSyncMark($this->db, $this->account, 'INBOX', null);
                $through->switchFolder('INBOX');
                imap_search($through->getStream(), 'ALL', SE_UID);
            }
            $bytes = $proxy->stats()['server_bytes'];
            $through->close();
            // Everything up to the answer before it passes; the UNSEEN answer is cut.
            $proxy->set(end($bytes) + 5);
            $this->expectException(\ImapConnectionLostException::class);
            $this->sync('INBOX', 100, $this->service($proxy->port()));
        } finally {
            $proxy->stop();
            $this->assertSame([0], array_values(array_unique(array_column($this->rows(), 'is_read'))));
            $this->assertCount(200, $this->rows());
        }
    }
}
