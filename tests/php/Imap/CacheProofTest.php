<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Only proof changes a folder's cache: a refused or cut command keeps rows,
 * bodies and marks and announces nothing; what only this computer knows about
 * a message (Important, the screening's marks) outlives a cache rebuilt on
 * proof. Real Dovecot, behind a proxy that refuses or cuts chosen commands;
 * the worker's own folder job where new mail is announced.
 */
final class CacheProofTest extends TestCase
{
    private Dovecot $dovecot;
    private ImapFaultProxy $proxy;
    private string $user;
    private int $account;
    private string $key;
    private \PDO $db;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('cache-proof'));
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
        $this->db->prepare("INSERT INTO mail_accounts (label, email, host, port, username, password) VALUES ('Proof', ?, 'localhost', ?, ?, ?)")
            ->execute(["{$this->user}@example.org", $this->proxy->port(), $this->user, encrypt_payload('secret', $this->key)]);
        $this->account = (int) $this->db->lastInsertId();
    }

    protected function tearDown(): void
    {
        $this->proxy->stop();
    }

    private function service(string $folder = 'INBOX'): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => $this->proxy->port(),
            'username' => $this->user, 'password' => 'secret', 'folder' => $folder]);
    }

    /** The worker's folder job, as one cycle runs it (it never raises; its log goes to the data folder). */
    private function workerSync(string $folder): void
    {
        $acc = $this->db->query("SELECT * FROM mail_accounts WHERE id = {$this->account}")->fetch();
        $log = ini_set('error_log', dirname(DB_PATH) . '/cache-proof-worker.log');
        try {
            worker_sync_folder($this->db, $acc, $folder, $this->key, \WorkerClock::system());
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
        }
    }

    private static function mail(string $name, string $user): string
    {
        return "From: a@example.org\r\nMessage-ID: <{$name}.{$user}@example.org>\r\nSubject: {$name}\r\n\r\n{$name}\r\n";
    }

    /** Seeds $n messages (every other one read) into a mailbox; returns their UIDs. */
    private function seed(string $box, int $n, string $stem = 'm'): array
    {
        return $this->dovecot->seed($this->user, $box, $n, fn (int $i) => ['raw' => self::mail("{$stem}{$i}", $this->user),
            'flags' => $i % 2 ? ['\\Seen'] : []]);
    }

    /** Important on the first row, the screening's spam verdict on the second, its clean verdict on the third. */
    private function markLocally(string $folder): void
    {
        $uids = array_keys($this->state($folder));
        $set = $this->db->prepare('UPDATE cached_headers SET is_important = ?, is_spam = ?, ai_scanned = ? WHERE account_id = ? AND folder = ? AND uid = ?');
        foreach ([[1, 0, 0], [0, 1, 1], [0, 0, 1]] as $i => [$important, $spam, $scanned]) {
            $set->execute([$important, $spam, $scanned, $this->account, $folder, $uids[$i]]);
        }
    }

    /** @return array<string, string> uid => "id subject important/spam/scanned" of the folder's rows */
    private function state(string $folder): array
    {
        return $this->rows($folder, 'CAST(uid AS INTEGER)', fn (array $r) => [$r['uid'], "{$r['id']} {$r['subject']} "]);
    }

    /** @return array<string, string> uid => "read/flagged" of the folder's rows */
    private function readStates(string $folder): array
    {
        $st = $this->db->prepare("SELECT uid, is_read || '/' || is_flagged FROM cached_headers WHERE account_id = ? AND folder = ? ORDER BY CAST(uid AS INTEGER)");
        $st->execute([$this->account, $folder]);
        return $st->fetchAll(\PDO::FETCH_KEY_PAIR);
    }

    /** @return array<string, string> subject (the Message-ID's stem) => "important/spam/scanned" of the folder's rows */
    private function marksByMessage(string $folder): array
    {
        return $this->rows($folder, 'subject', fn (array $r) => [$r['subject'], '']);
    }

    /** @param callable(array):array{0:string,1:string} $keyAndLead */
    private function rows(string $folder, string $order, callable $keyAndLead): array
    {
        $st = $this->db->prepare("SELECT uid, id, subject, is_important, is_spam, ai_scanned FROM cached_headers
            WHERE account_id = ? AND folder = ? ORDER BY {$order}");
        $st->execute([$this->account, $folder]);
        $out = [];
        foreach ($st->fetchAll() as $r) {
            [$key, $lead] = $keyAndLead($r);
            $out[$key] = $lead . "{$r['is_important']}/{$r['is_spam']}/{$r['ai_scanned']}";
        }
        return $out;
    }

    private function scalar(string $sql): int
    {
        $st = $this->db->prepare($sql);
        $st->execute([$this->account]);
        return (int) $st->fetchColumn();
    }

    /** @return array<string, array{0:list<array{0:string,1:string,2:?int,3:int,4?:string,5?:array<string,mixed>}>, 1:list<string>}> faults (command, action, times, skip, reply, options) and those met */
    public static function faultsThatProveNothing(): array
    {
        // The first SELECT of a connection is the library's own, at log-in: the second is the step's.
        return [
            'one refused SELECT' => [[['SELECT', 'refuse', 1, 1]], ['SELECT refuse']],
            'the link cut at the SELECT' => [[['SELECT', 'cut', 1, 1]], ['SELECT cut']],
            'a refused SELECT, then a refused LIST on the live link' => [[['SELECT', 'refuse', 1, 1], ['LIST', 'refuse', 1, 0]],
                ['SELECT refuse', 'LIST refuse']],
            'a listed mailbox whose SELECT keeps failing' => [[['SELECT', 'refuse', null, 1]], ['SELECT refuse']],
            'SELECT and LIST keep failing on a live link' => [[['SELECT', 'refuse', null, 1], ['LIST', 'refuse', null, 0]],
                ['SELECT refuse', 'LIST refuse']],
            'SELECT refused as a mailbox that does not exist, while it is listed' => [[['SELECT', 'refuse', 1, 1, 'NO [NONEXISTENT] No such mailbox']],
                ['SELECT refuse']],
            'SELECT refused with BAD' => [[['SELECT', 'refuse', null, 1, 'BAD [CLIENTBUG] Try again']], ['SELECT refuse']],
            'the server says BYE at the SELECT' => [[['SELECT', 'bye', 1, 1]], ['SELECT bye']],
            // No EXISTS: the library counts no messages, which is no proof that the mailbox is empty.
            'SELECT answered OK without its data' => [[['SELECT', 'refuse', 1, 1, 'OK [READ-WRITE] Select completed']], ['SELECT refuse']],
            'SELECT always answered OK without its data' => [[['SELECT', 'refuse', null, 1, 'OK [READ-WRITE] Select completed']], ['SELECT refuse']],
            // The library hands back the UIDs that came before the NO as the whole answer.
            'the state searches cut short by NO' => [[['UID SEARCH', 'partial', null, 0, 'NO [SERVERBUG] Internal error occurred',
                ['keep' => 1, 'split' => true]]], ['UID SEARCH partial']],
            'another UIDVALIDITY stated once' => [[['STATUS', 'alter', 1, 0, '', ['item' => 'UIDVALIDITY', 'add' => 1]]], ['STATUS alter']],
        ];
    }

    /**
     * The worker's INBOX job meets a refused or cut command: rows (the same
     * rows, not refetched ones), the cached body and the local marks stay,
     * the binding stays, and no message is announced as new.
     *
     * @dataProvider faultsThatProveNothing
     */
    public function testAFailedCommandKeepsRowsBodiesAndMarksAndAnnouncesNothing(array $faults, array $met): void
    {
        $this->seed('INBOX', 8);
        $this->workerSync('INBOX');
        $this->markLocally('INBOX');
        // The job prefetched the bodies: a refetched one would not read "kept".
        $this->db->prepare("UPDATE cached_bodies SET text_body = 'kept' WHERE account_id = ?")->execute([$this->account]);
        $bodies = $this->scalar("SELECT COUNT(*) FROM cached_bodies WHERE account_id = ? AND folder = 'INBOX'");
        $this->assertGreaterThan(0, $bodies);
        $before = $this->state('INBOX');
        $states = $this->readStates('INBOX');
        $binding = \Database::folderBinding($this->db, $this->account, 'INBOX');
        $events = $this->scalar('SELECT COUNT(*) FROM mail_sync_events WHERE account_id = ?');
        $this->assertCount(8, $before);

        foreach ($faults as $f) {
            $this->proxy->fault($f[0], $f[1], $f[2], '', $f[3], $f[4] ?? '', $f[5] ?? []);
        }
        $this->workerSync('INBOX');

        $this->assertSame($met, array_values(array_unique($this->proxy->faultsMet())), 'the faults were met');
        $this->assertSame($before, $this->state('INBOX'), 'the same rows with their marks');
        $this->assertSame($states, $this->readStates('INBOX'), 'the same read and flagged states');
        $this->assertSame($bodies, $this->scalar("SELECT COUNT(*) FROM cached_bodies WHERE account_id = ? AND folder = 'INBOX' AND text_body = 'kept'"));
        $this->assertSame($binding, \Database::folderBinding($this->db, $this->account, 'INBOX'));
        $this->assertSame($events, $this->scalar('SELECT COUNT(*) FROM mail_sync_events WHERE account_id = ?'), 'nothing announced as new');
    }

    /** @return array<string, array{0:string, 1:string}> the command and a text its arguments hold */
    public static function cutsAfterNewHeadersAreStored(): array
    {
        return [
            'at the body prefetch' => ['FETCH', 'BODYSTRUCTURE'],
            'at the read-state search' => ['UID SEARCH', ''],
        ];
    }

    /**
     * The link breaks after a worker step stored new mail in the INBOX: each
     * new message is announced once, by that step or the next, never lost
     * because the next step finds its row already cached; the user is told
     * the server stopped answering.
     *
     * @dataProvider cutsAfterNewHeadersAreStored
     */
    public function testNewMailStoredBeforeTheLinkBrokeIsAnnouncedOnce(string $command, string $holding): void
    {
        $this->seed('INBOX', 3);
        $this->workerSync('INBOX');
        $events = $this->db->prepare('SELECT uid, subject FROM mail_sync_events WHERE account_id = ? ORDER BY CAST(uid AS INTEGER)');
        $events->execute([$this->account]);
        $before = $events->fetchAll(\PDO::FETCH_KEY_PAIR);
        $this->dovecot->seed($this->user, 'INBOX', 2, fn (int $i) => self::mail("new{$i}", $this->user));

        $this->proxy->fault($command, 'cut', null, $holding);
        $this->workerSync('INBOX');
        $this->assertContains("{$command} cut", $this->proxy->faultsMet());
        $this->assertSame('silent', \Database::syncProblems($this->db)[$this->account]['cause'] ?? null, 'told as a link that broke');
        $this->proxy->clear();
        $this->workerSync('INBOX');

        $events->execute([$this->account]);
        $this->assertSame($before + ['4' => 'new0', '5' => 'new1'], $events->fetchAll(\PDO::FETCH_KEY_PAIR));
        $this->assertSame(['1', '2', '3', '4', '5'], array_map('strval', array_keys($this->state('INBOX'))));
    }

    /** @return array<string, array{0:list<array{0:string,1:string,2:?int}>}> */
    public static function faultsWhereAnotherMailboxWouldWin(): array
    {
        return [
            'a refused SELECT of the listed mailbox' => [[['SELECT', 'refuse', 1]]],
            'a refused SELECT, then a LIST refused on the live link' => [[['SELECT', 'refuse', 1], ['LIST', 'refuse', 1]]],
        ];
    }

    /**
     * Sent is bound to INBOX.Sent while another client filled "Sent Items"
     * with more: the live resolution now names the other mailbox, yet one
     * failed command is no proof that the bound one went.
     *
     * @dataProvider faultsWhereAnotherMailboxWouldWin
     */
    public function testAFailedSelectNeverRebindsToTheMailboxTheResolutionPrefersNow(array $faults): void
    {
        $this->user = $this->dovecot->addUser(null, 'secret', ['INBOX.Sent', 'INBOX.Sent Items']);
        $this->db->prepare('UPDATE mail_accounts SET username = ? WHERE id = ?')->execute([$this->user, $this->account]);
        $this->seed('INBOX.Sent', 3, 'sent');
        $this->service('Sent')->syncHeaders($this->db, 'Sent', $this->account);
        $this->markLocally('Sent');
        $this->seed('INBOX.Sent Items', 5, 'items');
        $before = $this->state('Sent');

        foreach ($faults as [$command, $action, $times]) {
            $this->proxy->fault($command, $action, $times, $command === 'SELECT' ? 'INBOX.Sent' : '');
        }
        $this->service('Sent')->syncHeaders($this->db, 'Sent', $this->account);

        $this->assertNotSame([], $this->proxy->faultsMet());
        $this->assertSame($before, $this->state('Sent'));
        $this->assertSame('INBOX.Sent', \Database::folderBinding($this->db, $this->account, 'Sent')['mailbox']);
    }

    /** @return array<string, array{0:string}> how the server ends a list it cut short */
    public static function listEndings(): array
    {
        return ['NO' => ['NO [SERVERBUG] Internal error occurred'], 'BAD' => ['BAD [SERVERBUG] Internal error occurred']];
    }

    /**
     * The bound mailbox's SELECT is refused once, and the list that follows
     * names every mailbox but the bound one and ends in NO or BAD on a live
     * link: a list that did not complete is no proof that the bound mailbox
     * went. Sent keeps its rows, bodies, marks and binding, though the
     * listed "Sent Items" holds more.
     *
     * @dataProvider listEndings
     */
    public function testAListCutShortOnALiveLinkKeepsTheFolderOnItsMailbox(string $ending): void
    {
        $this->user = $this->dovecot->addUser(null, 'secret', ['INBOX.Sent', 'INBOX.Sent Items']);
        $this->db->prepare('UPDATE mail_accounts SET username = ? WHERE id = ?')->execute([$this->user, $this->account]);
        $this->seed('INBOX.Sent', 3, 'sent');
        $this->service('Sent')->syncHeaders($this->db, 'Sent', $this->account, 100, 3);
        $this->markLocally('Sent');
        $this->db->prepare("UPDATE cached_bodies SET text_body = 'kept' WHERE account_id = ?")->execute([$this->account]);
        $this->seed('INBOX.Sent Items', 5, 'items');
        $before = $this->state('Sent');
        $binding = \Database::folderBinding($this->db, $this->account, 'Sent');

        $this->proxy->fault('SELECT', 'refuse', 1, 'INBOX.Sent');
        $this->proxy->cutShort('LIST', 10, $ending, omit: "INBOX.Sent\r\n");
        $this->service('Sent')->syncHeaders($this->db, 'Sent', $this->account);

        $this->assertSame(['SELECT refuse', 'LIST partial'], $this->proxy->faultsMet());
        $this->assertSame($before, $this->state('Sent'));
        $this->assertSame(3, $this->scalar("SELECT COUNT(*) FROM cached_bodies WHERE account_id = ? AND folder = 'Sent' AND text_body = 'kept'"));
        $this->assertSame(0, $this->scalar('SELECT COUNT(*) FROM kept_message_marks WHERE account_id = ?'), 'no mark left stranded');
        $this->assertSame($binding, \Database::folderBinding($this->db, $this->account, 'Sent'));
    }

    /**
     * Trash is bound to "Deleted Items", whose SELECT keeps failing, and
     * every LIST is refused on a live link: no list is no empty list, so the
     * folder is not moved to the "Trash" mailbox the resolution would name
     * without one.
     */
    public function testAMailboxThatCannotBeSelectedWhileNoListCanBeHadKeepsItsFolder(): void
    {
        $this->dovecot->createFolder($this->user, 'INBOX.Deleted Items');
        $this->seed('INBOX.Deleted Items', 3, 'd');
        $this->service('Trash')->syncHeaders($this->db, 'Trash', $this->account);
        $this->assertSame('INBOX.Deleted Items', \Database::folderBinding($this->db, $this->account, 'Trash')['mailbox']);
        $this->markLocally('Trash');
        $before = $this->state('Trash');

        $this->proxy->fault('SELECT', 'refuse', null, 'Deleted Items');
        $this->proxy->fault('LIST', 'refuse', null);
        try {
            $this->service('Trash')->syncHeaders($this->db, 'Trash', $this->account);
            $this->fail('a step without its mailbox succeeded');
        } catch (\ImapException $e) {
            $this->assertNotInstanceOf(\ImapFolderGoneException::class, $e);
        }
        $this->assertContains('LIST refuse', $this->proxy->faultsMet());
        $this->assertSame($before, $this->state('Trash'));
        $this->assertSame('INBOX.Deleted Items', \Database::folderBinding($this->db, $this->account, 'Trash')['mailbox']);
    }

    /**
     * A server whose STATUS counts one message more than its SELECT (a hidden
     * message, a lagging count) in every step: each new mail is stored and
     * announced by the step after it arrived.
     */
    public function testNewMailKeepsArrivingFromAServerWhoseStatusCountsOneMore(): void
    {
        $this->seed('INBOX', 2);
        $this->workerSync('INBOX');
        $this->proxy->alter('STATUS', 'MESSAGES', 1, null);
        foreach (['new0', 'new1', 'new2'] as $i => $name) {
            $this->dovecot->append($this->user, 'INBOX', self::mail($name, $this->user));
            $this->workerSync('INBOX');
            $this->assertCount(3 + $i, $this->state('INBOX'), "{$name} stored");
        }
        $this->assertContains('STATUS alter', $this->proxy->faultsMet());
        $events = $this->db->prepare('SELECT subject FROM mail_sync_events WHERE account_id = ? AND subject LIKE ? ORDER BY CAST(uid AS INTEGER)');
        $events->execute([$this->account, 'new%']);
        $this->assertSame(['new0', 'new1', 'new2'], $events->fetchAll(\PDO::FETCH_COLUMN));
    }

    /**
     * A SELECT answered once without its data leaves the library counting no
     * messages where STATUS counts them: asked again on a fresh link, the
     * same step syncs by the server's true count, and the mail that arrived
     * is stored and announced at once, not a step later.
     */
    public function testASelectAnsweredOnceWithoutItsCountCostsNoStep(): void
    {
        $this->seed('INBOX', 3);
        $this->workerSync('INBOX');
        $this->dovecot->append($this->user, 'INBOX', self::mail('arrived', $this->user));
        // The first SELECT of a connection is the library's own, at log-in: the second is the step's.
        $this->proxy->fault('SELECT', 'refuse', 1, '', 1, 'OK [READ-WRITE] Select completed');
        $this->workerSync('INBOX');
        $this->assertSame(['SELECT refuse'], $this->proxy->faultsMet());
        $this->assertCount(4, $this->state('INBOX'));
        $this->assertSame(1, $this->scalar("SELECT COUNT(*) FROM mail_sync_events WHERE account_id = ? AND subject = 'arrived'"));
    }

    /** @return array<string, array{0:list<array{0:string,1:string}>}> */
    public static function failuresBeforeAnyBinding(): array
    {
        return [
            'SELECT refused, the mailbox listed' => [[['SELECT', 'refuse']]],
            'SELECT and LIST refused on a live link' => [[['SELECT', 'refuse'], ['LIST', 'refuse']]],
            'the link cut while the cache is compared with the mailbox' => [[['UID FETCH', 'cut']]],
        ];
    }

    /**
     * A cache from before folders were bound is removed only when the
     * server's list answers without its mailbox, or its messages are proved
     * to be others.
     *
     * @dataProvider failuresBeforeAnyBinding
     */
    public function testAnUnboundCacheStaysWhenItsMailboxCannotBeSelectedButIsNotProvedGone(array $faults): void
    {
        $archive = $this->dovecot->folderName('Archive');
        $uid = $this->dovecot->append($this->user, $archive, self::mail('old', $this->user));
        $this->db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date, message_id) VALUES (?, ?, 'Archive', 'a@example.org', 'as cached', '2026-01-01T00:00:00Z', ?)")
            ->execute([$this->account, (string) $uid, "<old.{$this->user}@example.org>"]);
        foreach ($faults as [$command, $action]) {
            $this->proxy->fault($command, $action, null, $command === 'SELECT' ? $archive : '');
        }
        try {
            $this->service('Archive')->syncHeaders($this->db, 'Archive', $this->account);
            $this->fail('a step without its mailbox succeeded');
        } catch (\ImapException $e) {
            $this->assertNotInstanceOf(\ImapFolderGoneException::class, $e);
        }
        $this->assertNotSame([], $this->proxy->faultsMet());
        $this->assertSame(['1' => '1 as cached 0/0/0'], array_map(fn (string $s) => '1' . substr($s, strpos($s, ' ')), $this->state('Archive')));
    }

    /**
     * A rebuild on proof keeps the marks: the mailbox replaced by one with
     * the same messages under a new UIDVALIDITY (by Message-ID), and a
     * folder renamed on the server, whose marks follow to the new folder.
     */
    public function testMarksOutliveANewUidValidityAndARename(): void
    {
        $box = $this->dovecot->folderName('Projects');
        $this->dovecot->createFolder($this->user, $box);
        $this->seed($box, 4, 'p');
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->markLocally('Projects');
        $marks = $this->marksByMessage('Projects');
        $this->assertSame(['p0' => '1/0/0', 'p1' => '0/1/1', 'p2' => '0/0/1', 'p3' => '0/0/0'], $marks);

        // Another client replaces the mailbox and files the same messages into it
        // again, in the other order: each UID now names another message.
        $validity = $this->dovecot->uidValidity($this->user, $box);
        $this->dovecot->deleteFolder($this->user, $box);
        $this->dovecot->createFolder($this->user, $box);
        $this->dovecot->seed($this->user, $box, 4, fn (int $i) => self::mail('p' . (3 - $i), $this->user));
        $this->assertNotSame($validity, $this->dovecot->uidValidity($this->user, $box));
        // The first step takes the two newest; a copy of a screened message that
        // is still to come, filed elsewhere meanwhile, is another message of the user's.
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account, 2);
        $this->assertCount(2, $this->marksByMessage('Projects'));
        $this->dovecot->append($this->user, $this->dovecot->folderName('Archive'), self::mail('p2', $this->user));
        $this->service('Archive')->syncHeaders($this->db, 'Archive', $this->account);
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->assertSame($marks, $this->marksByMessage('Projects'), 'marks kept across the new UIDVALIDITY');
        $this->assertSame(['p2' => '0/0/0'], $this->marksByMessage('Archive'));

        $this->dovecot->renameFolder($this->user, $box, $box . ' old');
        $this->assertSame(4, $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account)['deleted_local']);
        $this->service('Projects old')->syncHeaders($this->db, 'Projects old', $this->account);
        $this->assertSame($marks, $this->marksByMessage('Projects old'), 'marks follow the rename');
        $this->assertSame(0, $this->scalar('SELECT COUNT(*) FROM kept_message_marks WHERE account_id = ?'), 'every kept mark found its row');
        // The rows that took marks back are counted and indexed as the marks say.
        $counts = $this->db->prepare("SELECT is_spam, total, unread FROM cached_header_counts WHERE account_id = ? AND folder = 'Projects old' AND total > 0 ORDER BY is_spam");
        $counts->execute([$this->account]);
        $actual = $this->db->prepare("SELECT is_spam, COUNT(*) AS total, SUM(is_read = 0) AS unread FROM cached_headers WHERE account_id = ? AND folder = 'Projects old' GROUP BY is_spam ORDER BY is_spam");
        $actual->execute([$this->account]);
        $this->assertEquals($actual->fetchAll(), $counts->fetchAll());
        $this->db->exec("INSERT INTO headers_fts(headers_fts) VALUES ('integrity-check')");
    }

    /** @return array<string, array{0:string}> */
    public static function rebuildsOfAFolder(): array
    {
        return ['a new UIDVALIDITY' => ['validity'], 'the mailbox unlisted for a step, then back' => ['unlisted']];
    }

    /**
     * A stranger sends mail carrying the Message-ID of a message the user
     * marked Important (screened clean): when the folder is rebuilt, his
     * copies come back first (newest first) yet take no mark, and the
     * user's message gets its marks back.
     *
     * @dataProvider rebuildsOfAFolder
     */
    public function testAStrangersMailWithAMarkedMessagesIdTakesNoMarkWhenTheFolderIsRebuilt(string $rebuild): void
    {
        $box = $this->dovecot->folderName('Projects');
        $this->dovecot->createFolder($this->user, $box);
        $this->dovecot->append($this->user, $box, "From: friend@example.org\r\nMessage-ID: <minutes.{$this->user}@example.org>\r\nSubject: minutes\r\n\r\nthe minutes\r\n");
        $this->dovecot->append($this->user, $box, "From: seller@example.net\r\nMessage-ID: <offer.{$this->user}@example.net>\r\nSubject: offer\r\n\r\nbuy\r\n");
        $this->dovecot->append($this->user, $box, "From: friend@example.org\r\nMessage-ID: <notes.{$this->user}@example.org>\r\nSubject: notes\r\n\r\nthe notes\r\n");
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->markLocally('Projects');
        foreach (['minutes', 'notes', 'minutes', 'notes'] as $i => $stem) {
            $this->dovecot->append($this->user, $box, "From: seller@example.net\r\nMessage-ID: <{$stem}.{$this->user}@example.org>\r\nSubject: copy{$i}\r\n\r\nbuy now\r\n");
        }
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $marks = ['minutes' => '1/0/0', 'offer' => '0/1/1', 'notes' => '0/0/1', 'copy0' => '0/0/0', 'copy1' => '0/0/0', 'copy2' => '0/0/0', 'copy3' => '0/0/0'];
        $this->assertEquals($marks, $this->marksByMessage('Projects'));

        if ($rebuild === 'validity') {
            $this->dovecot->setUidValidity($this->user, $box, $this->dovecot->uidValidity($this->user, $box) + 1);
        } else {
            $this->dovecot->renameFolder($this->user, $box, $box . ' away');
            $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
            $this->assertSame([], $this->marksByMessage('Projects'));
            $this->dovecot->renameFolder($this->user, $box . ' away', $box);
        }
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account, 2);
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->assertEquals($marks, $this->marksByMessage('Projects'));
    }

    /** @return array<string, array{0:string, 1:string, 2:string}> sender, subject and body of a copy that differs from the marked message in one way */
    public static function copiesThatDifferInOneWay(): array
    {
        return [
            'a body one byte longer' => ['friend@example.org', 'minutes', 'the minutes!'],
            'another sender of the same length' => ['fiend1@example.org', 'minutes', 'the minutes'],
            'another subject of the same length' => ['friend@example.org', 'minutez', 'the minutes'],
        ];
    }

    /**
     * A mail under the Message-ID of a message marked Important that differs
     * from it in its size alone, its sender alone or its subject alone comes
     * back first when the folder is rebuilt: it takes no mark, and the
     * user's message gets its mark back.
     *
     * @dataProvider copiesThatDifferInOneWay
     */
    public function testAMailUnderAMarkedMessagesIdThatDiffersInOneWayTakesNoMark(string $sender, string $subject, string $body): void
    {
        $box = $this->dovecot->folderName('Projects');
        $this->dovecot->createFolder($this->user, $box);
        $id = "<minutes.{$this->user}@example.org>";
        $ours = $this->dovecot->append($this->user, $box, "From: friend@example.org\r\nMessage-ID: {$id}\r\nSubject: minutes\r\n\r\nthe minutes\r\n");
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->db->prepare("UPDATE cached_headers SET is_important = 1 WHERE account_id = ? AND folder = 'Projects'")->execute([$this->account]);
        $copy = $this->dovecot->append($this->user, $box, "From: {$sender}\r\nMessage-ID: {$id}\r\nSubject: {$subject}\r\n\r\n{$body}\r\n");
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $important = function (): array {
            $st = $this->db->prepare("SELECT uid, is_important FROM cached_headers WHERE account_id = ? AND folder = 'Projects' ORDER BY CAST(uid AS INTEGER)");
            $st->execute([$this->account]);
            return array_map('intval', $st->fetchAll(\PDO::FETCH_KEY_PAIR));
        };
        $this->assertSame([$ours => 1, $copy => 0], $important());

        $this->dovecot->setUidValidity($this->user, $box, $this->dovecot->uidValidity($this->user, $box) + 1);
        // Newest first: the copy comes back alone in the first step.
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account, 1);
        $this->assertSame([$copy => 0], $important());
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->assertSame([$ours => 1, $copy => 0], $important());
    }

    /**
     * A folder bound to its mailbox under another hierarchy delimiter (the
     * server's separator changed from "/" to "."): the old name is not
     * listed, the folder binds to the new one and keeps its marks.
     */
    public function testMarksOutliveAChangeOfHierarchyDelimiter(): void
    {
        $box = $this->dovecot->folderName('Projects');
        $this->dovecot->createFolder($this->user, $box);
        $this->seed($box, 4, 'p');
        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->markLocally('Projects');
        $marks = $this->marksByMessage('Projects');
        $this->db->prepare("UPDATE folder_bindings SET mailbox = 'INBOX/Projects' WHERE account_id = ? AND folder = 'Projects'")
            ->execute([$this->account]);

        $this->service('Projects')->syncHeaders($this->db, 'Projects', $this->account);
        $this->assertSame($box, \Database::folderBinding($this->db, $this->account, 'Projects')['mailbox']);
        $this->assertSame($marks, $this->marksByMessage('Projects'));
    }

    /**
     * Through the built archive: a message marked Important, the folder's
     * cache cleared, the next sync brings the row back with the mark, found
     * by UID (the messages carry no Message-ID).
     */
    public function testImportantOutlivesAClearedCacheThroughTheApi(): void
    {
        $api = new MailApi();
        try {
            $this->dovecot->seed($this->user, 'INBOX', 3, fn (int $i) => "Subject: n{$i}\r\n\r\nno id\r\n");
            $id = $api->addAccount($this->dovecot, $this->user);
            $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
            $api->ok($api->postForm('toggle_important', ['uid' => '2', 'folder' => 'INBOX', 'is_important' => '1'], ['account_id' => (string) $id]));
            $marks = fn () => array_column($api->rows('SELECT uid, is_important FROM cached_headers WHERE account_id = ? ORDER BY uid', [$id]), 'is_important', 'uid');
            $this->assertEquals(['1' => 0, '2' => 1, '3' => 0], $marks());

            $api->ok($api->post('clear_account_cache', ['account_id' => $id, 'folder' => 'INBOX']));
            $this->assertSame([], $marks());
            $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
            $this->assertEquals(['1' => 0, '2' => 1, '3' => 0], $marks());
        } finally {
            $api->stop();
        }
    }
}
