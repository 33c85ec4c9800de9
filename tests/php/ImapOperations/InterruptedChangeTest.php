<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapOperations;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Changes interrupted at the worst moment, against a real Dovecot behind the
 * fault proxy: a link that drops right after the server did a move (the
 * user then tries again) or right after the folder was opened for a mark, a
 * move whose source could not be cleared, and mailboxes another client
 * replaced in the middle of a move.
 */
final class InterruptedChangeTest extends TestCase
{
    private static Dovecot $dovecot;
    private static ?ImapFaultProxy $proxy = null;

    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('interrupted-change-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        self::$dovecot = Dovecot::shared('dot');
    }

    public static function tearDownAfterClass(): void
    {
        self::$proxy?->stop();
        self::$proxy = null;
    }

    protected function setUp(): void
    {
        self::$proxy ??= ImapFaultProxy::start(self::$dovecot->imapsPort());
        self::$proxy->clear();
    }

    /** A session through the proxy. */
    private static function service(string $user, string $folder = 'INBOX'): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => self::$proxy->port(), 'username' => $user, 'password' => 'secret',
            'folder' => $folder]);
    }

    /** Caches one header of a folder, bound to its mailbox as a sync binds it (straight to the server). */
    private static function cache(int $account, string $folder, int $uid, string $user): void
    {
        $db = \Database::get();
        if (\Database::folderBinding($db, $account, $folder) === null) {
            (new \ImapService(['host' => 'localhost', 'port' => self::$dovecot->imapsPort(), 'username' => $user, 'password' => 'secret']))
                ->selectForCache($db, $account, $folder);
        }
        $db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES (?, ?, ?, 'a@example.org', 's', '2026-01-05T09:00:00Z')")
            ->execute([$account, (string) $uid, $folder]);
    }

    /** @return list<string> "folder:uid" of the account's cached headers */
    private static function cached(int $account): array
    {
        $st = \Database::get()->prepare('SELECT folder, uid FROM cached_headers WHERE account_id = ? ORDER BY folder, CAST(uid AS INTEGER)');
        $st->execute([$account]);
        return array_map(fn ($r) => $r['folder'] . ':' . $r['uid'], $st->fetchAll(\PDO::FETCH_ASSOC));
    }

    /**
     * @return array<string, array{0:bool, 1:bool, 2?:bool}> the server can MOVE; the OK reached the client before the link
     *         dropped; the server can MOVE when the user tries again (as at first unless told)
     */
    public static function cutMoves(): array
    {
        return [
            'MOVE, dropped once its OK came' => [true, true],
            'MOVE, dropped before its OK came' => [true, false],
            'COPY, dropped once its OK came' => [false, true],
            'COPY, dropped before its OK came' => [false, false],
            'COPY, dropped once its OK came, tried again where MOVE is offered' => [false, true, true],
        ];
    }

    /** @dataProvider cutMoves */
    public function testAMoveWhoseLinkDroppedRightAfterTheServerDidItAndTriedAgainLeavesOneCopy(bool $canMove, bool $okCame,
        ?bool $canMoveLater = null): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        [$a, $b] = $d->seed($user, 'INBOX', 2, fn (int $i) => "Subject: m{$i}\r\nMessage-ID: <m{$i}.{$user}@example.org>\r\n\r\nbody {$i}\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'INBOX', $a, $user);
        self::cache($account, 'INBOX', $b, $user);
        $db = \Database::get();
        $p = self::$proxy;
        if (!$canMove) {
            // The capability goes from every answer that states it, on every link.
            $p->rewrite('AUTHENTICATE', ' MOVE(?= |\])', '', null, '', 0, true);
            $p->rewrite('CAPABILITY', ' MOVE(?= |\])', '', null);
        }
        $command = $canMove ? 'UID MOVE' : 'UID COPY';
        if ($okCame) {
            $p->cutAfter($command);
        } else {
            $p->cutInside($command, '', 0);
        }

        try {
            $moved = self::service($user)->moveMessages([(string) $a], 'Archive', $db, $account);
            // Only a MOVE whose OK came is done, whatever happens to its link later.
            $this->assertTrue($canMove && $okCame, 'a move whose link dropped passed for done');
            $this->assertSame([(string) $a], $moved);
            $this->assertSame(['Archive:' . $d->uids($user, $archive)[0], 'INBOX:' . $b], self::cached($account));
        } catch (\ImapConnectionLostException $e) {
            $this->assertFalse($canMove && $okCame, 'a move done and told failed');
            $this->assertSame(\ImapService::MOVE_DROPPED, $e->getMessage());
            $this->assertSame(['INBOX:' . $a, 'INBOX:' . $b], self::cached($account), 'nothing moved in the cache before the server said so');
        }
        $this->assertSame([$command . ($okCame ? ' cutafter' : ' cutin')],
            array_values(array_filter($p->faultsMet(), fn ($f) => !str_contains($f, 'rewrite'))));

        if ($canMoveLater !== null && $canMoveLater !== $canMove) {
            $p->clear();   // an unfinished COPY is finished as it began
        }
        $this->assertSame([(string) $a], self::service($user)->moveMessages([(string) $a], 'Archive', $db, $account));
        $this->assertCount(1, $d->uids($user, $archive), 'one copy in the target');
        $this->assertSame([$b], $d->uids($user, 'INBOX'), 'none left in the source');
        $this->assertSame([], array_filter($p->commands(), fn ($c) => str_starts_with($c, $canMove ? 'UID COPY' : 'UID MOVE')));
        $this->assertNotContains('INBOX:' . $a, self::cached($account));
        $st = $db->prepare('SELECT COUNT(*) FROM move_attempts WHERE account_id = ?');
        $st->execute([$account]);
        $this->assertSame(0, (int) $st->fetchColumn(), 'a finished move leaves no record');
    }

    public function testAMoveThatCouldNotClearItsSourceFindsItsCopyWhenTriedAgain(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        [$a] = $d->seed($user, 'INBOX', 1, fn () => "Subject: once\r\nMessage-ID: <once.{$user}@example.org>\r\n\r\nx\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'INBOX', $a, $user);
        $p = self::$proxy;
        $p->rewrite('AUTHENTICATE', ' MOVE(?= |\])', '', null, '', 0, true);
        // Without the list of marked messages no EXPUNGE may go: the source keeps the message.
        $p->fault('UID SEARCH', 'refuse', 1, 'DELETED');
        $db = \Database::get();
        self::service($user)->moveMessages([(string) $a], 'Archive', $db, $account);
        $this->assertSame([$a], $d->uids($user, 'INBOX'));

        self::service($user)->moveMessages([(string) $a], 'Archive', $db, $account);
        $this->assertCount(1, $d->uids($user, $archive), 'one copy in the target');
        $this->assertSame([], $d->uids($user, 'INBOX'));
    }

    /**
     * A COPY whose link dropped before it reached the server made no copy;
     * a message of the same Message-ID that arrives meanwhile is another
     * message when its size differs, and the source is not cleared for it.
     */
    public function testARetryTakesNoOtherMessageOfTheSameMessageIdForItsCopy(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $id = "<same.{$user}@example.org>";
        [$a] = $d->seed($user, 'INBOX', 1, fn () => "Subject: mine\r\nMessage-ID: {$id}\r\n\r\nmine\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'INBOX', $a, $user);
        $p = self::$proxy;
        $p->rewrite('AUTHENTICATE', ' MOVE(?= |\])', '', null, '', 0, true);
        $p->fault('UID COPY', 'cut');
        try {
            self::service($user)->moveMessages([(string) $a], 'Archive', \Database::get(), $account);
            self::fail('a move whose link dropped passed for done');
        } catch (\ImapConnectionLostException $e) {
            $this->assertSame(\ImapService::MOVE_DROPPED, $e->getMessage());
        }
        $d->append($user, $archive, "Subject: a reply quoting mine\r\nMessage-ID: {$id}\r\n\r\nnot mine at all\r\n");

        self::service($user)->moveMessages([(string) $a], 'Archive', \Database::get(), $account);
        $this->assertSame([], $d->uids($user, 'INBOX'));
        $imap = imap_open($d->mailbox($archive), $user, 'secret');
        $bodies = array_map(fn (int $u) => imap_body($imap, $u, FT_UID | FT_PEEK), $d->uids($user, $archive));
        imap_close($imap);
        $this->assertSame(["not mine at all\r\n", "mine\r\n"], $bodies);
    }

    /**
     * The earlier attempt's record speaks of the target as it was: in a
     * target replaced since, a message like ours is not taken for our copy,
     * and no UID of the new mailbox is cached under the old one's binding.
     */
    public function testARetryIntoATargetReplacedMeanwhileCachesNoUidOfTheNewMailbox(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        [$a] = $d->seed($user, 'INBOX', 1, fn () => "Subject: moving\r\nMessage-ID: <moving.{$user}@example.org>\r\n\r\nx\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'INBOX', $a, $user);
        self::service($user)->selectForCache(\Database::get(), $account, 'Archive');
        $p = self::$proxy;
        $p->rewrite('AUTHENTICATE', ' MOVE(?= |\])', '', null, '', 0, true);
        $p->cutAfter('UID COPY');
        try {
            self::service($user)->moveMessages([(string) $a], 'Archive', \Database::get(), $account);
            self::fail('a move whose link dropped passed for done');
        } catch (\ImapConnectionLostException) {
        }
        // Before the retry looks into the target, another client replaces it
        // and puts a message like ours where our copy would be.
        $p->meanwhile('SELECT', $user, ["DELETE {$archive}", "CREATE {$archive}", 'SELECT INBOX', "UID COPY {$a} {$archive}"], $archive);
        $this->assertSame([(string) $a], self::service($user)->moveMessages([(string) $a], 'Archive', \Database::get(), $account));
        $this->assertContains('SELECT meanwhile', $p->faultsMet());
        $this->assertSame([], $d->uids($user, 'INBOX'));
        $this->assertSame([], self::cached($account));
    }

    /** @return array<string, array{0:bool, 1:int}> the kept link went between the moves; log-ins */
    public static function keptLinks(): array
    {
        return ['the link of the first move serves the second' => [false, 1], 'it went meanwhile: a fresh one serves' => [true, 2]];
    }

    /** @dataProvider keptLinks */
    public function testMovesOfOneSessionShareTheirLinkWhileItLasts(bool $went, int $logIns): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        [$a, $b] = $d->seed($user, 'INBOX', 2);
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'INBOX', $a, $user);
        self::cache($account, 'INBOX', $b, $user);
        self::service($user)->selectForCache(\Database::get(), $account, 'Archive');
        self::$proxy->clear();
        $svc = self::service($user);
        $this->assertSame([(string) $a], $svc->moveMessages([(string) $a], 'Archive', \Database::get(), $account));
        if ($went) {
            self::$proxy->fault('SELECT', 'cut', 1, '"INBOX"');
        }
        $this->assertSame([(string) $b], $svc->moveMessages([(string) $b], 'Archive', \Database::get(), $account));
        $svc->close();
        $this->assertSame([], $d->uids($user, 'INBOX'));
        $this->assertCount($logIns, array_filter(self::$proxy->commands(), fn ($c) => str_starts_with($c, 'AUTHENTICATE')));
        $this->assertSame($went ? ['SELECT cut'] : [], self::$proxy->faultsMet());
    }

    /** @return array<string, array{0:int}> */
    public static function drops(): array
    {
        return ['dropped once: the mark is made on a fresh link' => [1], 'dropped twice: the dropped link is told' => [2]];
    }

    /** @dataProvider drops */
    public function testAMarkWhoseLinkDropsRightAfterTheFolderOpenedIsTriedOnceMore(int $drops): void
    {
        $error = $drops > 1 ? \ImapService::LINK_DROPPED : null;
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $uid = $d->append($user, $archive, "Subject: star me\r\n\r\nx\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'Archive', $uid, $user);
        self::$proxy->cutAfter('SELECT', $drops, $archive);
        try {
            self::service($user, 'Archive')->setMessageFlag((string) $uid, true, \Database::get(), $account);
            $this->assertNull($error, 'the mark passed for done');
            $this->assertSame(['\\Flagged'], $d->flags($user, $archive, $uid));
        } catch (\ImapException $e) {
            $this->assertSame([\ImapConnectionLostException::class, sprintf((string) $error, 'Archive')], [get_class($e), $e->getMessage()]);
            $this->assertSame([], $d->flags($user, $archive, $uid));
        }
        $this->assertSame(array_fill(0, $drops, 'SELECT cutafter'), self::$proxy->faultsMet());
    }

    public function testAMoveOutOfAMailboxReplacedSinceItsSyncMovesNothing(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $uid = $d->append($user, $archive, "Subject: cached\r\n\r\nx\r\n");
        [$other] = $d->seed($user, 'INBOX', 1, fn () => "Subject: another client's\r\n\r\ny\r\n");
        $account = random_int(1000, PHP_INT_MAX >> 1);
        self::cache($account, 'Archive', $uid, $user);
        // Right before the link that moves opens the folder, another client
        // replaces it by one whose first message has the cached UID.
        self::$proxy->meanwhile('SELECT', $user, ["DELETE {$archive}", "CREATE {$archive}", 'SELECT INBOX', "UID COPY {$other} {$archive}"],
            '"' . $archive . '"');
        try {
            self::service($user, 'Archive')->moveMessages([(string) $uid], 'Spam', \Database::get(), $account);
            self::fail('a move out of a replaced mailbox passed');
        } catch (\ImapFolderChangedException $e) {
            $this->assertSame(sprintf(\ImapService::FOLDER_CHANGED, 'Archive'), $e->getMessage());
        }
        $this->assertSame(['SELECT meanwhile'], self::$proxy->faultsMet());
        $this->assertSame([$uid], $d->uids($user, $archive));
        $this->assertSame(0, $d->count($user, $d->folderName('Junk')));
        $this->assertSame(['Archive:' . $uid], self::cached($account));
    }
}
