<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A server whose answers complete OK but mislead: an EXPUNGE it never did,
 * a UID named twice or for another message, UIDs the folder never had, a
 * message without its envelope. One such answer may cost that sync, never
 * a message's own header, body or marks, and never mail for good: the next
 * honest sync shows the folder as the server holds it. Real Dovecot behind
 * the fault proxy, the worker's own folder job.
 */
final class MisleadingAnswerTest extends TestCase
{
    private Dovecot $dovecot;
    private ImapFaultProxy $proxy;
    private string $user;
    private int $account;
    private string $key;
    private \PDO $db;
    /** @var array<int, string> uid => subject, as the server holds the INBOX */
    private array $held = [];
    /** @var array<string, int> subject => the UID it had, for messages expunged */
    private array $gone = [];

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('misleading-answer'));
        }
        require_once PELAGO_REPO . '/api/worker/loop.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->proxy = ImapFaultProxy::start($this->dovecot->imapsPort());
        $this->user = $this->dovecot->addUser();
        $this->db = \Database::get();
        $this->key = bin2hex(random_bytes(32));
        $this->db->prepare("INSERT INTO mail_accounts (label, email, host, port, username, password) VALUES ('Misled', ?, 'localhost', ?, ?, ?)")
            ->execute(["{$this->user}@example.org", $this->proxy->port(), $this->user, encrypt_payload('secret', $this->key)]);
        $this->account = (int) $this->db->lastInsertId();
    }

    protected function tearDown(): void
    {
        $this->proxy->stop();
    }

    private function workerSync(): void
    {
        $acc = $this->db->query("SELECT * FROM mail_accounts WHERE id = {$this->account}")->fetch();
        $log = ini_set('error_log', dirname(DB_PATH) . '/misleading-answer-worker.log');
        try {
            worker_sync_folder($this->db, $acc, 'INBOX', $this->key, \WorkerClock::system());
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
        }
    }

    private function append(string $subject): int
    {
        $raw = "From: a@example.org\r\nMessage-ID: <{$subject}.{$this->user}@example.org>\r\nSubject: {$subject}\r\n\r\n{$subject}\r\n";
        $uid = $this->dovecot->append($this->user, 'INBOX', $raw);
        $this->held[$uid] = $subject;
        return $uid;
    }

    private function expunge(int $uid): void
    {
        $this->dovecot->expunge($this->user, 'INBOX', [$uid]);
        $this->gone[$this->held[$uid]] = $uid;
        unset($this->held[$uid]);
    }

    /**
     * m0..m4 synced, m1 Important, m2 spam (screened), m3 expunged; n1 and n2
     * arrive: the next sync fetches two new messages and checks for deletions.
     */
    private function syncedThenChanged(): void
    {
        foreach (range(0, 4) as $i) {
            $this->append("m{$i}");
        }
        $this->workerSync();
        $set = $this->db->prepare('UPDATE cached_headers SET is_important = ?, is_spam = ?, ai_scanned = ? WHERE account_id = ? AND subject = ?');
        $set->execute([1, 0, 0, $this->account, 'm1']);
        $set->execute([0, 1, 1, $this->account, 'm2']);
        $this->expunge((int) array_search('m3', $this->held, true));
        $this->append('n1');
        $this->append('n2');
        $this->proxy->clear();
    }

    /** @return array<int, string> uid => subject of the folder's rows */
    private function rows(): array
    {
        $st = $this->db->prepare("SELECT uid, subject FROM cached_headers WHERE account_id = ? AND folder = 'INBOX' ORDER BY CAST(uid AS INTEGER)");
        $st->execute([$this->account]);
        return $st->fetchAll(\PDO::FETCH_KEY_PAIR);
    }

    /** @return array<string, string> subject => "important/spam/scanned" */
    private function marks(): array
    {
        $st = $this->db->prepare("SELECT subject, is_important || '/' || is_spam || '/' || ai_scanned FROM cached_headers
            WHERE account_id = ? AND folder = 'INBOX' ORDER BY subject");
        $st->execute([$this->account]);
        return $st->fetchAll(\PDO::FETCH_KEY_PAIR);
    }

    /** @return array<int, string> uid => the kept body's text, for the messages the server still holds */
    private function keptBodies(): array
    {
        $st = $this->db->prepare("SELECT uid, text_body FROM cached_bodies WHERE account_id = ? AND folder = 'INBOX' ORDER BY CAST(uid AS INTEGER)");
        $st->execute([$this->account]);
        return array_map('trim', array_intersect_key($st->fetchAll(\PDO::FETCH_KEY_PAIR), $this->held));
    }

    private function assertFolderAsHeld(string $when): void
    {
        $context = "{$when}; commands: " . implode(' | ', $this->proxy->commands());
        $this->assertSame($this->held, $this->rows(), "rows by UID, {$when}: {$context}");
        foreach ($this->keptBodies() as $uid => $text) {
            $this->assertSame($this->held[$uid], $text, "the body kept for UID {$uid} is its own message's, {$when}: {$context}");
        }
    }

    /** An honest sync, then one more after new mail: both must show the folder as it is. */
    private function assertHonestSyncsHeal(): void
    {
        $this->proxy->clear();
        $this->workerSync();
        $this->assertFolderAsHeld('after an honest sync');
        $this->append('n3');
        $this->proxy->clear();
        $this->workerSync();
        $this->assertFolderAsHeld('after new mail and another honest sync');
    }

    /**
     * @return array<string, array{0:string,1:bool,2:int}> the FETCH answered (a text its arguments hold, after
     * $skip such), the EXPUNGE first in its answer or at its end
     */
    public static function pushedExpunges(): array
    {
        return [
            'at the end of the new headers' => ['ENVELOPE', false, 0],
            'before a body structure' => ['BODYSTRUCTURE', true, 0],
            // the first FETCH holding it is the headers' own
            'before a body' => ['BODY.PEEK[', true, 1],
        ];
    }

    /**
     * A server that says "* 1 EXPUNGE" in the middle of a sync and still
     * numbers its messages as before: the client that moves its numbers
     * must not file one message's header or body under the next one's UID.
     *
     * @dataProvider pushedExpunges
     */
    public function testAnExpungeThatNeverHappenedGivesNoMessageAnothersHeaderOrBody(string $holding, bool $first, int $skip): void
    {
        $this->syncedThenChanged();
        $this->proxy->inject('FETCH', ['* 1 EXPUNGE'], $first, 1, $holding, $skip);
        $this->workerSync();
        $this->assertSame(['FETCH inject'], $this->proxy->faultsMet());
        foreach ($this->keptBodies() as $uid => $text) {
            $this->assertSame($this->held[$uid], $text, "the body kept for UID {$uid} right after the pushed EXPUNGE");
        }
        $this->assertHonestSyncsHeal();
    }

    /** @return array<string, array{0:string}> the UID the newest message is named by */
    public static function misnamedUids(): array
    {
        return [
            'the UID of the message before it (named twice)' => ['n1'],
            'the UID of an older cached message' => ['m1'],
            'the UID of the message expunged since the last sync' => ['m3'],
            // No message of the folder can have a UID at or above the UIDNEXT the server gave.
            'the server\'s UIDNEXT' => ['UIDNEXT'],
        ];
    }

    /**
     * The new headers' answer names the newest message by another UID once;
     * the sync after it must still store that message and drop the expunged
     * one, not take the folder for complete because its count matches.
     *
     * @dataProvider misnamedUids
     */
    public function testANewMessageNamedByAnotherUidOnceIsStoredByTheNextSync(string $namedAs): void
    {
        $this->syncedThenChanged();
        $newest = max(array_keys($this->held));
        $uid = $namedAs === 'UIDNEXT' ? $newest + 1 : $this->gone[$namedAs] ?? (int) array_search($namedAs, $this->held, true);
        $this->proxy->rewrite('FETCH', "UID {$newest} ", "UID {$uid} ", 1, 'ENVELOPE');
        $this->workerSync();
        $this->assertSame(['FETCH rewrite'], $this->proxy->faultsMet());
        $this->assertHonestSyncsHeal();
    }

    /**
     * The deletion check answers OK with UIDs at or above UIDNEXT, which no
     * message of the folder can have. Whatever the sync makes of it, the
     * rows that come back carry their marks: Important and the screening's
     * verdict are known only here.
     */
    public function testADeletionCheckNamingUidsTheFolderNeverHadCostsNoMarks(): void
    {
        $this->syncedThenChanged();
        $this->proxy->rewrite('FETCH', '^\* (\d+) FETCH \(UID (\d+)\)', '* \1 FETCH (UID 9\2)', 1, ' UID');
        $this->workerSync();
        $this->assertSame(['FETCH rewrite'], $this->proxy->faultsMet());
        $cached = array_filter($this->held, static fn (string $s): bool => $s[0] === 'm');
        $this->assertSame($cached, array_intersect_key($this->rows(), $cached), 'rows of the messages still held, right after the answer');
        $this->proxy->clear();
        $this->workerSync();
        $this->assertFolderAsHeld('after an honest sync');
        $marks = $this->marks();
        $this->assertSame(['1/0/0', '0/1/1'], [$marks['m1'] ?? 'gone', $marks['m2'] ?? 'gone'],
            'm1 Important and m2 spam after the folder came back: ' . json_encode($marks));
    }

    /** @return array<string, array{0:int}> how many messages fewer the SELECT and the STATUS both count */
    public static function understatedCounts(): array
    {
        return [
            'two fewer (the two newest rows dropped)' => [2],
            'all but one fewer' => [5],
        ];
    }

    /**
     * For one sync the server counts fewer messages than it holds, the SELECT
     * and the STATUS alike, so rows of messages it still holds are dropped.
     * When an honest sync brings them back, they come back with their marks.
     *
     * @dataProvider understatedCounts
     */
    public function testRowsDroppedOnAnUnderstatedCountComeBackWithTheirMarks(int $fewer): void
    {
        foreach (range(0, 5) as $i) {
            $this->append("m{$i}");
        }
        $this->workerSync();
        $set = $this->db->prepare('UPDATE cached_headers SET is_important = ?, is_spam = ?, ai_scanned = ? WHERE account_id = ? AND subject = ?');
        $set->execute([1, 0, 0, $this->account, 'm1']);
        $set->execute([0, 1, 1, $this->account, 'm2']);
        $set->execute([1, 0, 1, $this->account, 'm5']);
        $before = $this->marks();
        $this->proxy->clear();
        $this->proxy->alter('SELECT', 'EXISTS', -$fewer, null);
        $this->proxy->alter('STATUS', 'MESSAGES', -$fewer, null);
        $this->workerSync();
        $this->assertNotSame([], $this->proxy->faultsMet());
        $this->assertLessThan(count($this->held), count($this->rows()), 'the understated count dropped rows');
        $this->proxy->clear();
        $this->workerSync();
        $this->assertFolderAsHeld('after an honest sync');
        $this->assertSame($before, $this->marks(), 'marks after the dropped rows came back');
    }

    /** @return array<string, array{0:string}> what stands where the envelope was */
    public static function envelopesLeftOut(): array
    {
        return [
            'ENVELOPE NIL' => ['ENVELOPE NIL '],
            'no ENVELOPE item at all' => [''],
        ];
    }

    /**
     * A new message's FETCH answer without its envelope is not the message's
     * header: it is not stored as "(No Subject)" from nobody for good.
     *
     * @dataProvider envelopesLeftOut
     */
    public function testANewMessageAnsweredWithoutItsEnvelopeIsStoredWithItsOwnHeaderByTheNextSync(string $instead): void
    {
        $this->syncedThenChanged();
        $n1 = (int) array_search('n1', $this->held, true);
        $this->proxy->rewrite('FETCH', "(UID {$n1} .*?)ENVELOPE \\(.*?\"<[^>]*>\"\\) ", '\1' . $instead, 1, 'ENVELOPE');
        $this->workerSync();
        $this->assertSame(['FETCH rewrite'], $this->proxy->faultsMet());
        $this->assertHonestSyncsHeal();
    }
}
