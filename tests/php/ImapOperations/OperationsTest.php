<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapOperations;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\ServerProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Message operations against a real Dovecot, with the commands that reach it
 * recorded by a proxy in between: chunked deletes, folder emptying within its
 * budget, flags and deletes that keep to one folder, moves and appends.
 */
final class OperationsTest extends TestCase
{
    private static Dovecot $dovecot;
    private static ?ServerProcess $recorder = null;

    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('operations-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        self::$dovecot = Dovecot::shared('dot');
    }

    public static function tearDownAfterClass(): void
    {
        self::$recorder?->stop();
        self::$recorder = null;
    }

    /** The recording proxy in front of the shared Dovecot, its record cleared. */
    private static function recorder(): ServerProcess
    {
        self::$recorder ??= new ServerProcess('../php/ImapOperations/imap_recorder.py',
            ['--target-port', (string) self::$dovecot->imapsPort()]);
        self::$recorder->call('clear');
        return self::$recorder;
    }

    /** @return list<string> the commands the server received since the last recorder() */
    private static function commands(): array
    {
        return self::$recorder->call('commands');
    }

    /** @param list<string> $commands @return list<string> */
    private static function only(array $commands, string $verb): array
    {
        return array_values(array_filter($commands, fn ($c) => stripos($c, $verb) === 0));
    }

    /** How many UIDs a sequence set names ("1:3,7" names 4). */
    private static function setSize(string $set): int
    {
        $n = 0;
        foreach (explode(',', $set) as $piece) {
            $ends = explode(':', $piece);
            $n += count($ends) === 2 ? (int) $ends[1] - (int) $ends[0] + 1 : 1;
        }
        return $n;
    }

    private static function service(string $user, string $folder = 'INBOX', bool $recorded = false, array $extra = []): \ImapService
    {
        $port = $recorded ? (int) self::recorder()->ready['port'] : self::$dovecot->imapsPort();
        return new \ImapService($extra + ['host' => 'localhost', 'port' => $port, 'username' => $user, 'password' => 'secret',
            'folder' => $folder]);
    }

    private static function account(): int
    {
        return random_int(1000, PHP_INT_MAX >> 1);
    }

    /** Caches one header (and body) in a folder, binding the folder to its mailbox first as a sync does. */
    private static function cacheHeader(int $account, string $folder, int $uid, ?string $user = null): void
    {
        if ($user !== null && \Database::folderBinding(\Database::get(), $account, $folder) === null) {
            self::service($user)->selectForCache(\Database::get(), $account, $folder);
        }
        \Database::get()->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES (?, ?, ?, 'a@example.com', 's', '2026-12-14T09:00:00Z')")
            ->execute([$account, (string) $uid, $folder]);
        \Database::get()->prepare("INSERT INTO cached_bodies (account_id, folder, uid, html_body, text_body, attachments) VALUES (?, ?, ?, '', 'body', '[]')")
            ->execute([$account, $folder, (string) $uid]);
    }

    private static function cached(int $account, string $table): array
    {
        $st = \Database::get()->prepare("SELECT folder, uid FROM $table WHERE account_id = ? ORDER BY folder, CAST(uid AS INTEGER)");
        $st->execute([$account]);
        return array_map(fn ($r) => $r['folder'] . ':' . $r['uid'], $st->fetchAll(\PDO::FETCH_ASSOC));
    }

    public function testDeletingSixHundredSendsThreeStoresAndOneExpunge(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $uids = $d->seed($user, 'INBOX', 610);
        $doomed = array_slice($uids, 0, 600);
        $account = self::account();
        foreach ([$uids[0], $uids[605]] as $u) {
            self::cacheHeader($account, 'INBOX', $u, $user);
        }

        self::assertSame([], self::service($user, 'INBOX', true)->deleteMessages(array_map('strval', $doomed), \Database::get(), 'INBOX', $account));

        $commands = self::commands();
        $stores = self::only($commands, 'UID STORE');
        self::assertCount(3, $stores);
        self::assertSame([250, 250, 100], array_map(fn ($c) => self::setSize(explode(' ', $c)[2]), $stores));
        self::assertStringContainsStringIgnoringCase('+FLAGS (\\Deleted)', $stores[0]);
        self::assertCount(1, self::only($commands, 'EXPUNGE'));
        self::assertSame(array_slice($uids, 600), $d->uids($user, 'INBOX'));
        self::assertSame(['INBOX:' . $uids[605]], self::cached($account, 'cached_headers'));
        self::assertSame(['INBOX:' . $uids[605]], self::cached($account, 'cached_bodies'));
    }

    public function testADeletionInAMailboxRenamedAfterItsSelectFailsAndDeletesNothing(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $moved = $d->folderName('Renamed');
        [$a, $b] = $d->seed($user, $archive, 2);
        $account = self::account();
        self::cacheHeader($account, 'Archive', $a, $user);
        // Another client renames the mailbox right after the SELECT proved it.
        $svc = new class(['host' => 'localhost', 'port' => $d->imapsPort(), 'username' => $user, 'password' => 'secret']) extends \ImapService {
            public ?\Closure $afterSelect = null;

            public function selectForWrite(\PDO $db, int $accountId, string $folder): void
            {
                parent::selectForWrite($db, $accountId, $folder);
                if ($this->afterSelect !== null) {
                    ($this->afterSelect)();
                }
            }
        };
        $svc->afterSelect = static function () use ($d, $user, $archive, $moved): void {
            $other = imap_open($d->mailbox('INBOX'), $user, 'secret');
            self::assertTrue(imap_renamemailbox($other, $d->mailbox($archive), $d->mailbox($moved)));
            imap_close($other);
        };
        try {
            $svc->deleteMessages([(string) $a], \Database::get(), 'Archive', $account);
            self::fail('a deletion that named no message passed for done');
        } catch (\ImapException $e) {
            self::assertSame(\ImapService::DELETE_UNCONFIRMED, $e->getMessage());
        }
        self::assertSame([$a, $b], $d->uids($user, $moved));
        self::assertSame([], $d->flags($user, $moved, $a));
        imap_errors();
    }

    public function testDeletingUidsTheMailboxNoLongerHoldsReturnsThem(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        [$a, $b, $c] = $d->seed($user, 'INBOX', 3);
        $d->expunge($user, 'INBOX', $b);
        $account = self::account();
        self::cacheHeader($account, 'INBOX', $b, $user);
        self::assertSame([(string) $b], self::service($user)->deleteMessages([(string) $a, (string) $b], \Database::get(), 'INBOX', $account));
        self::assertSame([$c], $d->uids($user, 'INBOX'));
        self::assertSame([], self::cached($account, 'cached_headers'));
    }

    /** @return array<string,array{0:list<float>,1:int,2:int,3:list<int>}> clock readings, STOREs, deleted, chunks followed by an EXPUNGE */
    public static function emptyingCases(): array
    {
        return [
            'fast server: everything, EXPUNGE after the 4th and 8th chunk and at the end' => [[0.0], 11, 2600, [4, 8, 11]],
            'budget spent during the 3rd chunk: one EXPUNGE, then no more' => [[0.0, 10.0, 30.0, 61.0], 3, 750, [3]],
        ];
    }

    /** @dataProvider emptyingCases */
    public function testEmptyFolderChunksAndBudget(array $clock, int $stores, int $deleted, array $expungedAfter): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $trash = $d->folderName('Trash');
        $uids = $d->seed($user, $trash, 2600);
        $account = self::account();
        self::cacheHeader($account, 'Trash', $uids[0], $user);
        self::cacheHeader($account, 'INBOX', $uids[0], $user);

        $readings = $clock;
        $now = function () use (&$readings): float {
            return count($readings) > 1 ? array_shift($readings) : $readings[0];
        };
        $result = self::service($user, 'INBOX', true)->emptyFolder(\Database::get(), 'Trash', $account, $now);

        self::assertSame(['deleted' => $deleted, 'remaining' => 2600 - $deleted, 'total' => 2600], $result);
        $commands = self::commands();
        self::assertCount($stores, self::only($commands, 'UID STORE'));
        // which chunks an EXPUNGE followed, and the final one
        $after = [];
        $chunk = 0;
        foreach ($commands as $c) {
            if (stripos($c, 'UID STORE') === 0) {
                $chunk++;
            } elseif (stripos($c, 'EXPUNGE') === 0) {
                $after[] = $chunk;
            }
        }
        self::assertSame($expungedAfter, $after);
        self::assertSame(2600 - $deleted, $d->count($user, $trash));
        self::assertSame(['INBOX:' . $uids[0]], self::cached($account, 'cached_headers'), 'only the emptied folder is cleared');
    }

    public function testEmptyingAnEmptyFolderSendsNoStore(): void
    {
        $user = self::$dovecot->addUser();
        $account = self::account();
        self::cacheHeader($account, 'Trash', 5, $user);
        $result = self::service($user, 'INBOX', true)->emptyFolder(\Database::get(), 'Trash', $account);
        self::assertSame(['deleted' => 0, 'remaining' => 0, 'total' => 0], $result);
        self::assertSame([], self::only(self::commands(), 'UID STORE'));
        self::assertSame([], self::cached($account, 'cached_headers'));
    }

    public function testEqualUidsInInboxAndArchiveStayApart(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $uid = $d->append($user, 'INBOX', "Subject: in inbox\r\n\r\nx\r\n");
        self::assertSame($uid, $d->append($user, $archive, "Subject: in archive\r\n\r\ny\r\n"));
        $account = self::account();
        self::cacheHeader($account, 'INBOX', $uid, $user);
        self::cacheHeader($account, 'Archive', $uid, $user);
        $db = \Database::get();

        $inbox = self::service($user, 'INBOX');
        $inbox->getBody((string) $uid, $db, $account);
        $inbox->setMessageRead((string) $uid, true, $db, $account);
        $inbox->setMessageFlag((string) $uid, true, $db, $account);
        $inbox->setMessageImportant((string) $uid, true, $db, $account);
        self::assertEqualsCanonicalizing(['\\Seen', '\\Flagged', '$Important'], $d->flags($user, 'INBOX', $uid));
        self::assertSame([], $d->flags($user, $archive, $uid));
        $st = $db->prepare('SELECT folder, is_read, is_flagged, is_important FROM cached_headers WHERE account_id = ? ORDER BY folder');
        $st->execute([$account]);
        self::assertSame([
            ['folder' => 'Archive', 'is_read' => 0, 'is_flagged' => 0, 'is_important' => 0],
            ['folder' => 'INBOX', 'is_read' => 1, 'is_flagged' => 1, 'is_important' => 1],
        ], $st->fetchAll(\PDO::FETCH_ASSOC));

        // deleting the Archive copy, through a session opened on INBOX, touches only Archive
        self::service($user, 'INBOX')->deleteMessages([(string) $uid], $db, 'Archive', $account);
        self::assertSame([], $d->uids($user, $archive));
        self::assertSame([$uid], $d->uids($user, 'INBOX'));
        self::assertSame(['INBOX:' . $uid], self::cached($account, 'cached_headers'));
        self::assertSame(['INBOX:' . $uid], self::cached($account, 'cached_bodies'));

        $inbox->setMessageRead((string) $uid, false, $db, $account);
        self::assertNotContains('\\Seen', $d->flags($user, 'INBOX', $uid));
    }

    /** @return array<string,array{0:string}> */
    public static function badUids(): array
    {
        return ['every message' => ['1:*'], 'a set' => ['1,2'], 'a command tail' => ['1 +FLAGS (\\Deleted)'], 'zero' => ['0'], 'text' => ['abc']];
    }

    /** @dataProvider badUids */
    public function testOnlyPlainUidsReachTheServer(string $bad): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $uids = $d->seed($user, 'INBOX', 3);
        $svc = self::service($user, 'INBOX', true);
        $db = \Database::get();
        $calls = [
            fn () => $svc->setMessageRead($bad, true, $db, 1),
            fn () => $svc->setMessageFlag($bad, true, $db),
            fn () => $svc->setMessageImportant($bad, true, $db),
            fn () => $svc->deleteMessages(['2', $bad], $db),
            fn () => $svc->markAsSpam($bad, $db, 1),
            fn () => $svc->markAsSpamMany(['1', $bad], $db, 1),
            fn () => $svc->moveToInbox($bad, $db, 1),
            fn () => $svc->moveMessages([$bad], 'Archive', $db, 1),
            fn () => $svc->getBody($bad, $db),
        ];
        foreach ($calls as $i => $call) {
            try {
                $call();
                self::fail("call $i accepted $bad");
            } catch (\InvalidArgumentException $e) {
                self::assertSame('Invalid message UID.', $e->getMessage());
            }
        }
        foreach (self::commands() as $c) {
            self::assertDoesNotMatchRegularExpression('/STORE|COPY|EXPUNGE|FETCH/i', $c);
        }
        self::assertSame($uids, $d->uids($user, 'INBOX'));
        foreach ($uids as $u) {
            self::assertSame([], $d->flags($user, 'INBOX', $u));
        }
    }

    public function testMovesToSpamArchiveAndBack(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        [$a, $b, $c] = $d->seed($user, 'INBOX', 3);
        $db = \Database::get();
        $account = self::account();
        $svc = self::service($user);
        self::assertTrue($svc->markAsSpam((string) $a, $db, $account));
        self::assertSame([(string) $b], $svc->moveMessages([(string) $b], 'Archive', $db, $account));
        self::assertSame([$c], $d->uids($user, 'INBOX'));
        self::assertSame(1, $d->count($user, $d->folderName('Junk')));
        self::assertSame(1, $d->count($user, $d->folderName('Archive')));

        $spam = self::service($user, 'Spam');
        self::assertTrue($spam->moveToInboxMany(array_map('strval', $d->uids($user, $d->folderName('Junk'))), $db, $account));
        self::assertSame(2, $d->count($user, 'INBOX'));
        self::assertTrue((new \ImapService(['host' => 'localhost', 'port' => Net::freePort()]))->markAsSpamMany([], $db, $account), 'empty list: no connection');
    }

    public function testAMoveRecordsNoUidUnderATargetReboundMeanwhile(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $junk = $d->folderName('Junk');
        [$a] = $d->seed($user, 'INBOX', 1, fn () => "Subject: moving\r\nMessage-ID: <moving@example.org>\r\n\r\nx\r\n");
        $account = self::account();
        $db = \Database::get();
        self::cacheHeader($account, 'INBOX', $a, $user);
        self::service($user)->selectForCache($db, $account, 'Spam');
        // The move waits for the store while Junk is replaced and a sync binds
        // Spam to the new mailbox, whose first message has the copy's UID.
        $other = new \PDO('sqlite:' . DB_PATH);
        $other->exec('BEGIN IMMEDIATE');
        $rebound = false;
        \Database::$sleeper = static function () use (&$rebound, $other, $d, $user, $junk, $account): void {
            if ($rebound) {
                return;
            }
            $rebound = true;
            $other->exec('COMMIT');
            $d->deleteFolder($user, $junk);
            $d->createFolder($user, $junk);
            $d->append($user, $junk, "Subject: new junk\r\n\r\ny\r\n");
            self::service($user)->syncHeaders(\Database::get(), 'Spam', $account);
        };
        $db->exec('PRAGMA busy_timeout = 0');
        try {
            $moved = self::service($user)->moveMessages([(string) $a], 'Spam', $db, $account, ['is_spam' => 1]);
        } finally {
            $db->exec('PRAGMA busy_timeout = 30000');
            \Database::$sleeper = null;
        }
        self::assertTrue($rebound);
        self::assertSame([(string) $a], $moved);
        $st = $db->prepare('SELECT folder, uid, subject FROM cached_headers WHERE account_id = ?');
        $st->execute([$account]);
        self::assertSame([['folder' => 'Spam', 'uid' => '1', 'subject' => 'new junk']], $st->fetchAll(\PDO::FETCH_ASSOC));
    }

    /**
     * @return array<string, array{0:?string, 1:list<string>}> what the server's answer to moving UIDs 1 and 2 says instead
     *         of the truth ({v}: the target's UIDVALIDITY; null: the truth), and the rows that land under their copies' UIDs
     */
    public static function copyUidAnswers(): array
    {
        return [
            'as the server said' => [null, ['Archive:1', 'Archive:2']],
            'ranges written the other way round' => ['[COPYUID {v} 2:1 2:1]', ['Archive:1', 'Archive:2']],
            'one of the two' => ['[COPYUID {v} 2 2]', ['Archive:2']],
            'another UIDVALIDITY' => ['[COPYUID 7 1:2 1:2]', []],
            'more UIDs than were moved' => ['[COPYUID {v} 1:100000 2:100001]', []],
            'not the moved UIDs' => ['[COPYUID {v} 99 1]', []],
            'sets of two sizes' => ['[COPYUID {v} 1:2 1]', []],
            'no numbers' => ['[COPYUID {v} 1:2 x:y]', []],
        ];
    }

    /**
     * Where moved messages went, as the answer to MOVE tells it: messages
     * without a Message-ID can be found no other way. An answer that does
     * not speak of exactly this move tells nothing, and such a row leaves
     * the cache for the next sync of the target to bring.
     *
     * @dataProvider copyUidAnswers
     */
    public function testMovedRowsTakeTheUidsTheServersAnswerGives(?string $answer, array $followed): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        self::assertSame([1, 2], $d->seed($user, 'INBOX', 2, fn (int $i) => "Subject: no id {$i}\r\n\r\nx\r\n"));
        $account = self::account();
        self::cacheHeader($account, 'INBOX', 1, $user);
        self::cacheHeader($account, 'INBOX', 2);
        self::service($user)->selectForCache(\Database::get(), $account, 'Archive');
        $svc = self::service($user, 'INBOX', true);
        if ($answer !== null) {
            $validity = imap_status($imap = imap_open($d->mailbox('INBOX'), $user, 'secret'), $d->mailbox($archive), SA_UIDVALIDITY)->uidvalidity;
            imap_close($imap);
            self::$recorder->call('fault', ['command' => 'UID MOVE', 'action' => 'rewrite', 'pattern' => '\\[COPYUID [^\\]]*\\]',
                'replace' => strtr($answer, ['{v}' => $validity]), 'tagged' => true]);
        }
        self::assertSame(['1', '2'], $svc->moveMessages(['1', '2'], 'Archive', \Database::get(), $account));
        self::assertSame([1, 2], $d->uids($user, $archive));
        self::assertSame($followed, self::cached($account, 'cached_headers'));
        self::assertSame($answer === null ? [] : ['UID MOVE rewrite'], self::$recorder->call('met'));
    }

    /** A target is bound first, as a sync binds it, and the move then goes as one MOVE all the same. */
    public function testAMoveToATargetNeverSynchronisedIsOneMove(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        [$a] = $d->seed($user, 'INBOX', 1);
        $account = self::account();
        self::cacheHeader($account, 'INBOX', $a, $user);
        self::assertSame([(string) $a], self::service($user, 'INBOX', true)->moveMessages([(string) $a], 'Archive', \Database::get(), $account));
        self::assertSame([1], $d->uids($user, $archive));
        self::assertSame(['Archive:1'], self::cached($account, 'cached_headers'));
        $commands = self::commands();
        self::assertCount(1, self::only($commands, 'UID MOVE'));
        self::assertSame([], self::only($commands, 'UID COPY'));
    }

    public function testARefusedCopyReportsFalseAndExpungesNothing(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser(null, 'secret', ['INBOX.Other']);   // no archive mailbox anywhere
        [$a, $b] = $d->seed($user, 'INBOX', 2);
        $d->setFlags($user, 'INBOX', $b, ['\\Deleted']);
        self::assertNull(self::service($user, 'INBOX', true)->moveMessages([(string) $a], 'Archive', \Database::get(), self::account()));
        self::assertSame([], self::only(self::commands(), 'EXPUNGE'));
        self::assertSame([$a, $b], $d->uids($user, 'INBOX'));
    }

    /** @return array<string,array{0:list<string>,1:string}> */
    public static function uidSets(): array
    {
        return [
            'one' => [['7'], '7'],
            'a run' => [['1', '2', '3'], '1:3'],
            'runs and gaps' => [['1', '2', '3', '7', '9', '10'], '1:3,7,9:10'],
            'order kept, no run backwards' => [['5', '4', '6', '7'], '5,4,6:7'],
        ];
    }

    /** @dataProvider uidSets */
    public function testUidSetsNameExactlyTheGivenUids(array $uids, string $set): void
    {
        self::assertSame($set, \ImapMessageRef::uidSet($uids));
    }

    /** @return array<string,array{0:string}> */
    public static function layouts(): array
    {
        return ['INBOX. prefix' => ['dot'], 'slash with special-use' => ['slash']];
    }

    /** @dataProvider layouts */
    public function testAppendToSentFindsTheRealSentMailbox(string $layout): void
    {
        $d = $layout === 'dot' ? self::$dovecot : Dovecot::shared('slash');
        $user = $d->addUser();
        $raw = "From: a@example.com\r\nSubject: sent copy\r\n\r\nhello\r\n";
        $svc = new \ImapService(['host' => 'localhost', 'port' => $d->imapsPort(), 'username' => $user, 'password' => 'secret']);
        self::assertTrue($svc->appendMessage('Sent', $raw, '\\Seen'));
        $sent = $d->folderName('Sent');
        self::assertSame(1, $d->count($user, $sent));
        self::assertSame(['\\Seen'], $d->flags($user, $sent, $d->uids($user, $sent)[0]));

        self::assertTrue($svc->appendMessage('INBOX', $raw));
        self::assertSame([], $d->flags($user, 'INBOX', $d->uids($user, 'INBOX')[0]), 'arrives unread');
        self::assertFalse($svc->appendMessage('No Such Folder', $raw));
    }
}
