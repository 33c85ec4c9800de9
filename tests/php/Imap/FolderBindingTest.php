<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A cached folder acts only on the server mailbox it was synced from: other
 * clients filing mail, replacing a mailbox or marking messages deleted never
 * make an action touch a message the user did not pick. Real Dovecot, the
 * other client being the harness's own IMAP connection.
 */
final class FolderBindingTest extends TestCase
{
    private Dovecot $dovecot;
    private int $account;
    private \PDO $db;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('folder-binding'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->account = random_int(1000, PHP_INT_MAX >> 1);
        $this->db = \Database::get();
    }

    private function service(string $user, string $folder = 'INBOX'): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => $this->dovecot->imapsPort(),
            'username' => $user, 'password' => 'secret', 'folder' => $folder]);
    }

    /** @return array<string,string> uid => subject of the folder's cached rows */
    private function cached(string $folder): array
    {
        $st = $this->db->prepare('SELECT uid, subject FROM cached_headers WHERE account_id = ? AND folder = ? ORDER BY CAST(uid AS INTEGER)');
        $st->execute([$this->account, $folder]);
        return $st->fetchAll(\PDO::FETCH_KEY_PAIR);
    }

    private static function mail(string $subject): string
    {
        return "From: a@example.org\r\nSubject: {$subject}\r\n\r\n{$subject}\r\n";
    }

    public function testTwoMailboxesForOneFolderNameTheDeleteStaysOnTheSyncedOne(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser(null, 'secret', ['INBOX.Sent', 'INBOX.Sent Items']);
        $sent1 = $d->append($user, 'INBOX.Sent', self::mail('Sent-1'));
        $d->append($user, 'INBOX.Sent', self::mail('Sent-2'));
        $d->append($user, 'INBOX.Sent Items', self::mail('SentItems-1'));
        $this->service($user, 'Sent')->syncHeaders($this->db, 'Sent', $this->account);
        $this->assertSame(['Sent-1', 'Sent-2'], array_values($this->cached('Sent')));

        // Another client files two messages: "Sent Items" now holds the most.
        $d->append($user, 'INBOX.Sent Items', self::mail('SentItems-2'));
        $d->append($user, 'INBOX.Sent Items', self::mail('SentItems-3'));

        $this->service($user, 'Sent')->deleteMessage((string) $sent1, $this->db, 'Sent', $this->account);
        $this->assertCount(1, $d->uids($user, 'INBOX.Sent'), 'Sent-1 is gone from where it was seen');
        $this->assertCount(3, $d->uids($user, 'INBOX.Sent Items'), 'the other mailbox is untouched');
        $this->service($user, 'Sent')->syncHeaders($this->db, 'Sent', $this->account);
        $this->assertSame(['Sent-2'], array_values($this->cached('Sent')), 'the folder stays on its mailbox');
    }

    public function testAReplacedMailboxRefusesActionsOnItsOldCacheAndSyncStartsAfresh(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        [$old1, $old2] = [$d->append($user, $archive, self::mail('old one')), $d->append($user, $archive, self::mail('old two'))];
        $this->service($user, 'Archive')->syncHeaders($this->db, 'Archive', $this->account);

        // Another client replaces the mailbox: same name, new UIDVALIDITY, the same UIDs name new mail.
        $d->deleteFolder($user, $archive);
        $d->createFolder($user, $archive);
        $this->assertSame([$old1, $old2], [$d->append($user, $archive, self::mail('new one')), $d->append($user, $archive, self::mail('new two'))]);

        $actions = [
            'delete' => fn (\ImapService $s) => $s->deleteMessage((string) $old1, $this->db, 'Archive', $this->account),
            'flag' => fn (\ImapService $s) => $s->setMessageFlag((string) $old1, true, $this->db, $this->account),
            'read' => fn (\ImapService $s) => $s->setMessageRead((string) $old1, true, $this->db, $this->account),
            'spam' => fn (\ImapService $s) => $s->markAsSpam((string) $old1, $this->db, $this->account),
            'empty' => fn (\ImapService $s) => $s->emptyFolder($this->db, 'Archive', $this->account),
            'body' => fn (\ImapService $s) => $s->getBody((string) $old1, $this->db, $this->account),
        ];
        foreach ($actions as $name => $act) {
            try {
                $act($this->service($user, 'Archive'));
                $this->fail("$name ran on a replaced mailbox");
            } catch (\ImapException $e) {
                $this->assertSame(sprintf(\ImapService::FOLDER_CHANGED, 'Archive'), $e->getMessage(), $name);
            }
        }
        $this->assertSame([$old1, $old2], $d->uids($user, $archive), 'nothing changed on the server');
        $this->assertSame([], $d->flags($user, $archive, $old1));
        $this->assertSame(['old one', 'old two'], array_values($this->cached('Archive')), 'nor in the cache');
        $st = $this->db->prepare('SELECT COUNT(*) FROM cached_bodies WHERE account_id = ?');
        $st->execute([$this->account]);
        $this->assertSame(0, (int) $st->fetchColumn(), 'no body of another message under the cached UID');

        $this->service($user, 'Archive')->syncHeaders($this->db, 'Archive', $this->account);
        $this->assertSame(['new one', 'new two'], array_values($this->cached('Archive')));
        $this->service($user, 'Archive')->deleteMessage((string) $old1, $this->db, 'Archive', $this->account);
        $this->assertSame([$old2], $d->uids($user, $archive));
    }

    /** @return array<string,array{0:string}> */
    public static function unselectableFolders(): array
    {
        return [
            'no such mailbox' => ['Nowhere'],
            'a name the client library refuses' => [str_repeat('x', 2000)],
        ];
    }

    /** @dataProvider unselectableFolders */
    public function testAFolderThatCannotBeSelectedChangesNothingElsewhere(string $folder): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        $uid = $d->append($user, 'INBOX', self::mail('keep me'));
        $svc = $this->service($user);
        $svc->syncHeaders($this->db, 'INBOX', $this->account);  // INBOX is selected on this session

        foreach ([
            fn () => $svc->deleteMessages([(string) $uid], $this->db, $folder, $this->account),
            fn () => $svc->emptyFolder($this->db, $folder, $this->account),
        ] as $act) {
            try {
                $act();
                $this->fail('an action ran without its folder selected');
            } catch (\ImapException) {
            }
        }
        $this->assertSame([$uid], $d->uids($user, 'INBOX'));
        $this->assertSame([], $d->flags($user, 'INBOX', $uid));
    }

    public function testABoundMailboxThatVanishedIsRefused(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        $trash = $d->folderName('Trash');
        $uid = $d->append($user, $trash, self::mail('in trash'));
        $inbox = $d->append($user, 'INBOX', self::mail('same uid in inbox'));
        $this->assertSame($uid, $inbox);
        $this->service($user, 'Trash')->syncHeaders($this->db, 'Trash', $this->account);
        $d->deleteFolder($user, $trash);

        try {
            $this->service($user, 'Trash')->deleteMessage((string) $uid, $this->db, 'Trash', $this->account);
            $this->fail('the delete ran');
        } catch (\ImapException $e) {
            $this->assertSame(sprintf(\ImapService::FOLDER_CHANGED, 'Trash'), $e->getMessage());
        }
        $this->assertSame([$inbox], $d->uids($user, 'INBOX'));
        $this->assertSame(['in trash'], array_values($this->cached('Trash')));
    }

    public function testAnUnboundCacheIsNotTrustedForActionsAndIsRebuiltBySync(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        $uid = $d->append($user, 'INBOX', self::mail('on the server'));
        // A cache from before folders were bound: whence its rows came is unknown.
        $this->db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES (?, ?, 'INBOX', 'a@example.org', 'stale', '2026-01-01T00:00:00Z')")
            ->execute([$this->account, (string) $uid]);

        try {
            $this->service($user)->deleteMessage((string) $uid, $this->db, 'INBOX', $this->account);
            $this->fail('the delete ran');
        } catch (\ImapException $e) {
            $this->assertSame(sprintf(\ImapService::FOLDER_NOT_BOUND, 'INBOX'), $e->getMessage());
        }
        $this->assertSame([$uid], $d->uids($user, 'INBOX'));

        $this->service($user)->syncHeaders($this->db, 'INBOX', $this->account);
        $this->assertSame([(string) $uid => 'on the server'], $this->cached('INBOX'));
    }

    /** @return array<string,array{0:bool}> */
    public static function legacyCaches(): array
    {
        return ['built from this mailbox: kept' => [true], 'built from another mailbox: dropped' => [false]];
    }

    /** @dataProvider legacyCaches */
    public function testACacheFromBeforeBindingIsKeptOnlyWhenItsMessagesAreTheServers(bool $same): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        $uids = [];
        foreach (['one', 'two'] as $n) {
            $uids[] = $d->append($user, 'INBOX', "Message-ID: <{$n}.{$user}@example.org>\r\nSubject: {$n}\r\n\r\nx\r\n");
        }
        $ins = $this->db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date, message_id) VALUES (?, ?, 'INBOX', 'a@example.org', ?, '2026-01-01T00:00:00Z', ?)");
        foreach (array_combine(['one', 'two'], $uids) as $n => $uid) {
            $ins->execute([$this->account, (string) $uid, 'as cached', $same ? "<{$n}.{$user}@example.org>" : "<{$n}.elsewhere@example.org>"]);
        }

        $this->service($user)->syncHeaders($this->db, 'INBOX', $this->account);
        $this->assertSame($same ? ['as cached', 'as cached'] : ['one', 'two'], array_values($this->cached('INBOX')));
        $this->assertSame('INBOX', \Database::folderBinding($this->db, $this->account, 'INBOX')['mailbox']);
    }

    public function testOnlyOurUidsAreExpungedAndOtherDeletionMarksStay(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        [$ours, $theirs, $plain] = $d->seed($user, 'INBOX', 3);
        $this->service($user)->syncHeaders($this->db, 'INBOX', $this->account);
        $d->setFlags($user, 'INBOX', $theirs, ['\\Deleted']);   // another client's, not yet expunged

        $this->service($user)->deleteMessage((string) $ours, $this->db, 'INBOX', $this->account);
        $this->assertSame([$theirs, $plain], $d->uids($user, 'INBOX'));
        $this->assertSame(['\\Deleted'], $d->flags($user, 'INBOX', $theirs));
    }

    /**
     * The search for the messages marked \Deleted answers our UID and ends
     * in NO before naming another client's: an EXPUNGE then would take that
     * message too, so nothing is expunged.
     */
    public function testADeletionWhoseSearchForDeletionMarksWasCutShortExpungesNothing(): void
    {
        $d = $this->dovecot;
        $user = $d->addUser();
        [$ours, $theirs, $plain] = $d->seed($user, 'INBOX', 3);
        $this->service($user)->syncHeaders($this->db, 'INBOX', $this->account);
        $d->setFlags($user, 'INBOX', $theirs, ['\\Deleted']);
        $proxy = ImapFaultProxy::start($d->imapsPort());
        try {
            $proxy->cutShort('UID SEARCH', 1, holding: 'DELETED', split: true);
            (new \ImapService(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $user, 'password' => 'secret']))
                ->deleteMessage((string) $ours, $this->db, 'INBOX', $this->account);
            $this->assertSame(['UID SEARCH partial'], $proxy->faultsMet());
        } finally {
            $proxy->stop();
        }
        $this->assertSame([$ours, $theirs, $plain], $d->uids($user, 'INBOX'));
        $this->assertSame(['\\Deleted'], $d->flags($user, 'INBOX', $theirs));
    }
}
