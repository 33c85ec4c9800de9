<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * Reading and the message actions over HTTP against the built archive and a
 * real Dovecot: what changes in the cache, what changes on the server, and
 * that a message is always (account, folder, UID).
 */
final class MessageActionsTest extends TestCase
{
    private static ?MailApi $api = null;
    private static ?Dovecot $dovecot = null;

    private string $user = '';
    private int $account = 0;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
        self::$api = new MailApi();
        self::$api->ok(self::$api->get('list_categories'));
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
    }

    protected function setUp(): void
    {
        $this->user = self::$dovecot->addUser();
        $this->account = $this->addAccount($this->user);
    }

    private function addAccount(string $user, array $extra = []): int
    {
        return self::$api->insertAccount($extra + [
            'email' => $user . '@example.com', 'host' => 'localhost', 'port' => self::$dovecot->imapsPort(),
            'username' => $user, 'password' => 'secret', 'delete_on_server' => 1,
        ]);
    }

    private static function message(string $subject, string $body = ''): string
    {
        return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\nSubject: {$subject}\r\n"
            . "Date: Mon, 04 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" . md5($subject . microtime()) . "@example.org>\r\n"
            . "Content-Type: text/plain; charset=utf-8\r\n\r\n" . ($body !== '' ? $body : "Body of {$subject}") . "\r\n";
    }

    /** Appends a message to a server folder (logical name) and caches its header as sync would, the folder bound to its mailbox. */
    private function seed(string $folder, string $subject, array $flags = []): int
    {
        $mailbox = self::$dovecot->folderName($folder);
        $uid = self::$dovecot->append($this->user, $mailbox, self::message($subject), $flags);
        self::$api->bindFolder($this->account, $folder, self::$dovecot, $this->user, $mailbox);
        self::$api->db()->prepare('INSERT INTO cached_headers (account_id, uid, folder, sender, sender_name, subject, date, is_read, is_flagged)
            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)')
            ->execute([$this->account, (string) $uid, $folder, 'alice@example.org', 'Alice', $subject, '2024-03-04T10:00:00Z',
                in_array('\\Seen', $flags, true) ? 1 : 0, in_array('\\Flagged', $flags, true) ? 1 : 0]);
        return $uid;
    }

    private function header(string $folder, int $uid): ?array
    {
        return self::$api->rows('SELECT * FROM cached_headers WHERE account_id = ? AND folder = ? AND uid = ?', [$this->account, $folder, (string) $uid])[0] ?? null;
    }

    private function serverFlags(string $folder, int $uid): array
    {
        return self::$dovecot->flags($this->user, self::$dovecot->folderName($folder), $uid);
    }

    private function body(array $query): array
    {
        return self::$api->get('get_body', $query + ['account_id' => $this->account]);
    }

    public function testReadingNeverSetsSeen(): void
    {
        $uid = $this->seed('INBOX', 'Quarterly numbers');

        $first = self::$api->ok($this->body(['uid' => (string) $uid, 'folder' => 'INBOX']))['data'];
        $this->assertSame([(string) $uid, false], [$first['uid'], $first['cached']]);
        $this->assertStringContainsString('Body of Quarterly numbers', $first['text']);
        $this->assertSame(0, $this->header('INBOX', $uid)['is_read'], 'a server read changes no read state');
        $this->assertNotContains('\\Seen', $this->serverFlags('INBOX', $uid));

        $second = self::$api->ok($this->body(['uid' => (string) $uid]))['data'];
        $this->assertTrue($second['cached']);
        $this->assertSame($first['text'], $second['text']);
        $this->assertSame(0, $this->header('INBOX', $uid)['is_read'], 'a cached read changes no read state either');
        $this->assertNotContains('\\Seen', $this->serverFlags('INBOX', $uid));

        self::$api->db()->exec("UPDATE cached_bodies SET text_body = 'stale' WHERE uid = '{$uid}' AND account_id = {$this->account}");
        self::$api->db()->exec("UPDATE cached_headers SET is_read = 0 WHERE uid = '{$uid}' AND account_id = {$this->account}");
        $refreshed = self::$api->ok($this->body(['uid' => (string) $uid, 'refresh' => '1']))['data'];
        $this->assertSame([false, $first['text']], [$refreshed['cached'], $refreshed['text']]);
        $this->assertSame($first['text'], self::$api->rows('SELECT text_body FROM cached_bodies WHERE account_id = ? AND uid = ?', [$this->account, (string) $uid])[0]['text_body']);
        $this->assertSame(0, $this->header('INBOX', $uid)['is_read']);
        $this->assertNotContains('\\Seen', $this->serverFlags('INBOX', $uid));
    }

    public function testCachedHtmlIsSanitisedAgainAndServedWithoutTheServer(): void
    {
        $offline = $this->addAccount('nobody-' . bin2hex(random_bytes(3)), ['port' => 1]);
        self::$api->db()->prepare("INSERT INTO cached_bodies (account_id, folder, uid, html_body, text_body, attachments) VALUES (?, 'INBOX', '7', ?, '', ?)")
            ->execute([$offline, '<p onclick="x()">Hi<script>alert(1)</script></p>', '[{"part":"2","filename":"a.pdf"}]']);
        $r = self::$api->ok(self::$api->get('get_body', ['uid' => '7', 'folder' => 'INBOX', 'account_id' => $offline]))['data'];
        $this->assertTrue($r['cached']);
        $this->assertStringContainsString('Hi', $r['html']);
        $this->assertStringNotContainsStringIgnoringCase('script', $r['html']);
        $this->assertStringNotContainsStringIgnoringCase('onclick', $r['html']);
        $this->assertSame([['part' => '2', 'filename' => 'a.pdf']], $r['attachments']);
    }

    public function testFolderComesFromTheRequestElseFromTheCachedHeader(): void
    {
        $inbox = $this->seed('INBOX', 'Inbox copy');
        $sent = $this->seed('Sent', 'Sent copy');
        $this->assertSame($inbox, $sent, 'a fresh user gives both folders UID 1');

        $this->assertStringContainsString('Sent copy', self::$api->ok($this->body(['uid' => (string) $sent, 'folder' => 'Sent']))['data']['text']);
        $this->assertStringContainsString('Inbox copy', self::$api->ok($this->body(['uid' => (string) $inbox, 'folder' => 'INBOX']))['data']['text']);

        // Without a folder, the folder the message was cached under first.
        self::$api->db()->prepare('DELETE FROM cached_headers WHERE account_id = ? AND folder = ?')->execute([$this->account, 'INBOX']);
        $this->assertStringContainsString('Sent copy', self::$api->ok($this->body(['uid' => (string) $sent]))['data']['text']);
    }

    public function testEqualUidsInTwoFoldersStayIndependent(): void
    {
        $inbox = $this->seed('INBOX', 'In inbox');
        $archived = $this->seed('Archive', 'In archive');
        $this->assertSame($inbox, $archived);
        $uid = (string) $inbox;
        $q = ['account_id' => $this->account];

        self::$api->ok(self::$api->postForm('mark_read', ['uid' => $uid, 'folder' => 'Archive'], $q));
        self::$api->ok(self::$api->postForm('toggle_flag', ['uid' => $uid, 'folder' => 'INBOX', 'is_flagged' => '1'], $q));
        $this->assertSame([0, 1], [$this->header('INBOX', $inbox)['is_read'], $this->header('INBOX', $inbox)['is_flagged']]);
        $this->assertSame([1, 0], [$this->header('Archive', $archived)['is_read'], $this->header('Archive', $archived)['is_flagged']]);
        $this->assertSame(['\\Flagged'], $this->serverFlags('INBOX', $inbox));
        $this->assertSame(['\\Seen'], $this->serverFlags('Archive', $archived));

        self::$api->ok($this->body(['uid' => $uid, 'folder' => 'Archive']));
        self::$api->ok(self::$api->postForm('delete', ['uid' => $uid, 'folder' => 'Archive'], $q));
        $this->assertSame([[], [$inbox]], [self::$dovecot->uids($this->user, self::$dovecot->folderName('Archive')), self::$dovecot->uids($this->user, 'INBOX')]);
        $this->assertNull($this->header('Archive', $archived));
        $this->assertNotNull($this->header('INBOX', $inbox));
        $this->assertStringContainsString('In inbox', self::$api->ok($this->body(['uid' => $uid, 'folder' => 'INBOX']))['data']['text']);
    }

    public function testDeleteOnTheServer(): void
    {
        $uids = [$this->seed('INBOX', 'one'), $this->seed('INBOX', 'two'), $this->seed('INBOX', 'three')];
        self::$api->ok($this->body(['uid' => (string) $uids[0], 'folder' => 'INBOX']));
        $q = ['account_id' => $this->account];

        $two = self::$api->ok(self::$api->postForm('delete', ['uids' => " {$uids[0]}, ,{$uids[1]},0"], $q));
        $this->assertSame('2 messages deleted successfully.', $two['message']);
        $this->assertSame([$uids[2]], self::$dovecot->uids($this->user, 'INBOX'));
        $this->assertSame([(string) $uids[2]], array_column(self::$api->rows('SELECT uid FROM cached_headers WHERE account_id = ?', [$this->account]), 'uid'));
        $this->assertSame([], self::$api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$this->account]));

        $one = self::$api->ok(self::$api->postForm('delete', [], $q + ['uid' => (string) $uids[2], 'folder' => 'INBOX']));
        $this->assertSame('Message deleted successfully.', $one['message']);
        $this->assertSame([], self::$dovecot->uids($this->user, 'INBOX'));
    }

    public function testADeletionTheServerRefusesIsNotReportedAsDone(): void
    {
        $uid = $this->seed('INBOX', 'cannot go');
        $maildir = self::$dovecot->maildir($this->user);
        $this->assertDirectoryExists($maildir . '/cur');
        // With its maildir read-only the server can neither flag nor expunge the message.
        chmod($maildir . '/cur', 0555);
        chmod($maildir . '/new', 0555);
        try {
            $r = self::$api->postForm('delete', ['uid' => (string) $uid, 'folder' => 'INBOX'], ['account_id' => $this->account]);
        } finally {
            chmod($maildir . '/cur', 0700);
            chmod($maildir . '/new', 0700);
        }
        $this->assertSame([400, false], [$r['status'], $r['json']['success']]);
        $this->assertSame('The server did not delete the message; it was removed from Pelago and returns with the next sync.', $r['json']['error']);
        $this->assertSame([$uid], self::$dovecot->uids($this->user, 'INBOX'));
    }

    public function testDeletingWhatTheFolderNoLongerHoldsIsNotReportedAsDone(): void
    {
        $archive = self::$dovecot->folderName('Archive');
        $gone = $this->seed('Archive', 'deleted by another client');
        $kept = $this->seed('Archive', 'still here');
        self::$dovecot->expunge($this->user, $archive, $gone);
        $q = ['account_id' => $this->account];

        $r = self::$api->postForm('delete', ['uid' => (string) $gone, 'folder' => 'Archive'], $q);
        $this->assertSame([400, false, 'The message is no longer in this folder on the server, so the server deleted nothing; it was removed from Pelago.'],
            [$r['status'], $r['json']['success'], $r['json']['error'] ?? null]);
        $this->assertNull($this->header('Archive', $gone));
        $this->assertSame([$kept], self::$dovecot->uids($this->user, $archive));
        $this->assertSame([], self::$dovecot->flags($this->user, $archive, $kept), 'the other message is untouched');

        $this->seedCached('Archive', $gone);
        $r = self::$api->postForm('delete', ['uids' => "{$gone},{$kept}", 'folder' => 'Archive'], $q);
        $this->assertSame([400, '1 of 2 messages are no longer in this folder on the server and were not deleted there; they were removed from Pelago.'],
            [$r['status'], $r['json']['error'] ?? null]);
        $this->assertSame([], self::$dovecot->uids($this->user, $archive), 'the one still there is deleted');
    }

    /** A cached header for a UID the server may not hold. */
    private function seedCached(string $folder, int $uid): void
    {
        self::$api->db()->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES (?, ?, ?, 'a@example.org', 'stale', '2024-03-04T10:00:00Z')")
            ->execute([$this->account, (string) $uid, $folder]);
    }

    public function testDeleteKeptOnServer(): void
    {
        self::$api->db()->exec("UPDATE mail_accounts SET delete_on_server = 0 WHERE id = {$this->account}");
        $uids = [$this->seed('INBOX', 'keep one'), $this->seed('INBOX', 'keep two')];
        $sent = $this->seed('Sent', 'same uid elsewhere');
        self::$api->ok($this->body(['uid' => (string) $uids[0], 'folder' => 'INBOX']));

        $r = self::$api->ok(self::$api->postForm('delete', ['uids' => (string) $uids[0], 'folder' => 'INBOX'], ['account_id' => $this->account]));
        $this->assertSame('Message removed from Pelago (kept on server).', $r['message']);
        $this->assertSame($uids, self::$dovecot->uids($this->user, 'INBOX'));
        $this->assertNull($this->header('INBOX', $uids[0]));
        $this->assertNotNull($this->header('Sent', $sent), 'the same UID in another folder stays');
        $this->assertSame([], self::$api->rows('SELECT uid FROM cached_bodies WHERE account_id = ?', [$this->account]));

        $r = self::$api->ok(self::$api->postForm('delete', ['uids' => [(string) $uids[1], (string) $sent]], ['account_id' => $this->account]));
        $this->assertSame('2 messages removed from Pelago (kept on server).', $r['message']);
    }

    public function testEmptyFolderLocallyAndOnTheServer(): void
    {
        $this->seed('Trash', 't1');
        $this->seed('Trash', 't2');
        $this->seed('INBOX', 'stays');
        $q = ['account_id' => $this->account];

        self::$api->db()->exec("UPDATE mail_accounts SET delete_on_server = 0 WHERE id = {$this->account}");
        $local = self::$api->ok(self::$api->postForm('empty_folder', [], $q));
        $this->assertSame(['Emptied Trash locally (2 messages removed; kept on server).', 2], [$local['message'], $local['deleted_count']]);
        $this->assertSame(2, self::$dovecot->count($this->user, self::$dovecot->folderName('Trash')));

        self::$api->db()->exec("UPDATE mail_accounts SET delete_on_server = 1 WHERE id = {$this->account}");
        $server = self::$api->ok(self::$api->postForm('empty_folder', ['folder' => 'Trash'], $q));
        $this->assertSame(['Emptied Trash (2 messages removed).', 2, 0], [$server['message'], $server['deleted_count'], $server['remaining']]);
        $this->assertSame(0, self::$dovecot->count($this->user, self::$dovecot->folderName('Trash')));
        $this->assertSame(1, self::$dovecot->count($this->user, 'INBOX'));
    }

    public function testEmptyFolderWithATinyBudgetReportsWhatRemains(): void
    {
        $trash = self::$dovecot->folderName('Trash');
        self::$dovecot->seed($this->user, $trash, 600);
        // 40 s pass per look at the clock against a 60 s budget: two chunks of 250 go out, then it stops.
        $reply = self::emptyFolderWithClock(['folder' => 'Trash'], ['account_id' => (string) $this->account], 40.0);
        $this->assertSame([500, 100], [$reply['deleted_count'], $reply['remaining']], json_encode($reply));
        $this->assertSame('Emptied Trash (500 messages removed). 100 message(s) remain on the server — empty the folder again to finish.', $reply['message']);
        $this->assertSame(100, self::$dovecot->count($this->user, $trash));

        $rest = self::$api->ok(self::$api->postForm('empty_folder', ['folder' => 'Trash'], ['account_id' => $this->account]));
        $this->assertSame(['Emptied Trash (100 messages removed).', 0], [$rest['message'], $rest['remaining']]);
        $this->assertSame(0, self::$dovecot->count($this->user, $trash));
    }

    /**
     * Runs empty_folder from the sources in a PHP process of its own, on the
     * API server's store and with the session's key, with a clock that moves
     * $step seconds at every reading. @return array the reply
     */
    private static function emptyFolderWithClock(array $post, array $get, float $step): array
    {
        $cmd = [PHP_BINARY, __DIR__ . '/fixtures/empty_folder_with_clock.php', json_encode($post), json_encode($get), (string) $step];
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => self::$api->server->dataDir, 'PELAGO_TEST_KEY' => self::$api->masterKey]);
        $proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, PELAGO_REPO, $env);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        proc_close($proc);
        $reply = json_decode((string) $out, true);
        if (!is_array($reply)) {
            throw new \RuntimeException("handler run failed: {$out}\n{$err}");
        }
        return $reply;
    }

    public static function markCases(): array
    {
        return [
            'mark_read without is_read marks read' => ['mark_read', [], 'is_read', 1, 'Message marked as read.', '\\Seen', true],
            'is_read 0 marks unread' => ['mark_read', ['is_read' => '0'], 'is_read', 0, 'Message marked as unread.', '\\Seen', false],
            'is_read 2 stores 1' => ['toggle_read', ['is_read' => '2'], 'is_read', 1, 'Message marked as read.', '\\Seen', true],
            'toggle_flag without is_flagged unstars' => ['toggle_flag', [], 'is_flagged', 0, 'Unstarred.', '\\Flagged', false],
            'star' => ['toggle_flag', ['is_flagged' => '1'], 'is_flagged', 1, 'Starred.', '\\Flagged', true],
            'important' => ['toggle_important', ['is_important' => 'yes1'], 'is_important', 0, 'Removed Important mark.', '$Important', false],
            'important on' => ['toggle_important', ['is_important' => '1'], 'is_important', 1, 'Marked as Important.', '$Important', true],
        ];
    }

    /** @dataProvider markCases */
    public function testMarksReachTheServerAndTheCache(string $action, array $form, string $column, int $stored, string $message, string $flag, bool $onServer): void
    {
        $start = $onServer ? [] : [$flag];
        $uid = $this->seed('INBOX', 'mark me', $start);
        self::$api->db()->exec("UPDATE cached_headers SET {$column} = " . ($stored ? 0 : 1) . " WHERE account_id = {$this->account}");
        $r = self::$api->ok(self::$api->postForm($action, $form + ['uid' => (string) $uid, 'folder' => 'INBOX'], ['account_id' => $this->account]));
        $this->assertSame($message, $r['message']);
        $this->assertSame($stored, $this->header('INBOX', $uid)[$column]);
        $this->assertSame($onServer, in_array($flag, $this->serverFlags('INBOX', $uid), true));
    }

    /**
     * The cache takes a mark only once the server answered: a sync step that
     * read the server before the STORE must not find the new state cached
     * already. The server here holds the action's connection without a word
     * until the test lets it fail.
     */
    public function testAMarkReachesTheCacheOnlyAfterTheServerAnswered(): void
    {
        $uid = $this->seed('INBOX', 'mark me');
        $proxy = DropProxy::start(self::$dovecot->imapsPort(), 0, 'stall');
        try {
            $held = $this->addAccount($this->user, ['email' => 'held-' . $this->user . '@example.com', 'port' => $proxy->port()]);
            self::$api->bindFolder($held, 'INBOX', self::$dovecot, $this->user, 'INBOX');
            self::$api->db()->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date, is_read)
                VALUES (?, ?, 'INBOX', 'alice@example.org', 'mark me', '2024-03-04T10:00:00Z', 0)")->execute([$held, (string) $uid]);
            $mark = new AsyncRequest(self::$api->server, 'POST', '/api/mail.php?' . http_build_query(['action' => 'mark_read', 'account_id' => $held]),
                http_build_query(['uid' => (string) $uid, 'folder' => 'INBOX', 'is_read' => '1']),
                ['Content-Type' => 'application/x-www-form-urlencoded']);
            $deadline = microtime(true) + 30;
            while ($proxy->stats()['connections'] === 0 && !$mark->done() && microtime(true) < $deadline) {
                usleep(20000);
            }
            $this->assertFalse($mark->done(), 'the action waits for the server');
            $this->assertSame(1, $proxy->stats()['connections']);
            $row = self::$api->rows('SELECT is_read FROM cached_headers WHERE account_id = ? AND uid = ?', [$held, (string) $uid])[0];
            $this->assertSame(0, $row['is_read'], 'nothing cached while the server has not answered');

            // The server goes: the held link is cut and any new one too.
            $proxy->set(0);
            $proxy->dropAll();
            $reply = $mark->wait();
            $this->assertSame([200, 'Message marked as read.'], [$reply['status'], $reply['json']['message'] ?? null]);
            $row = self::$api->rows('SELECT is_read FROM cached_headers WHERE account_id = ? AND uid = ?', [$held, (string) $uid])[0];
            $this->assertSame(1, $row['is_read'], 'a server that failed leaves the mark kept here');
        } finally {
            $proxy->stop();
        }
    }

    public function testActionsOnAReplacedMailboxAreRefusedAndChangeNothing(): void
    {
        $uid = $this->seed('Archive', 'seen by the user');
        $mailbox = self::$dovecot->folderName('Archive');
        self::$dovecot->deleteFolder($this->user, $mailbox);
        self::$dovecot->createFolder($this->user, $mailbox);
        $this->assertSame($uid, self::$dovecot->append($this->user, $mailbox, self::message('never seen')));

        $refusal = 'The folder "Archive" changed on the server since it was last synchronised, so nothing was changed. Synchronise it and try again.';
        foreach (['delete' => [], 'mark_read' => ['is_read' => '1'], 'toggle_flag' => ['is_flagged' => '1'], 'archive' => []] as $action => $form) {
            $r = self::$api->postForm($action, $form + ['uid' => (string) $uid, 'folder' => 'Archive'], ['account_id' => $this->account]);
            $this->assertSame([400, $refusal], [$r['status'], $r['json']['error'] ?? null], $action);
        }
        foreach (['get_body', 'export_eml'] as $action) {
            $r = self::$api->get($action, ['uid' => (string) $uid, 'folder' => 'Archive', 'account_id' => $this->account]);
            $this->assertSame([400, $refusal], [$r['status'], $r['json']['error'] ?? null], $action . ': never the new message under the old UID');
        }
        $this->assertSame([$uid], self::$dovecot->uids($this->user, $mailbox));
        $this->assertSame([], self::$dovecot->flags($this->user, $mailbox, $uid));
        $row = $this->header('Archive', $uid);
        $this->assertSame(['seen by the user', 0, 0], [$row['subject'], $row['is_read'], $row['is_flagged']]);
    }

    public function testAMarkSucceedsLocallyWhenTheServerIsAway(): void
    {
        $away = $this->addAccount('away-' . bin2hex(random_bytes(3)), ['port' => 1]);
        $blocked = $this->addAccount('blocked-' . bin2hex(random_bytes(3)), ['host' => '10.1.2.3']);
        $ins = self::$api->db()->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES (?, '42', 'INBOX', 's@x.test', 's', '2024-01-01T00:00:00Z')");
        $bind = self::$api->db()->prepare("INSERT INTO folder_bindings (account_id, folder, mailbox, uidvalidity) VALUES (?, 'INBOX', 'INBOX', 1)");
        foreach ([$away, $blocked] as $acc) {
            $ins->execute([$acc]);
            $bind->execute([$acc]);
            $r = self::$api->ok(self::$api->postForm('mark_read', ['uid' => '42', 'account_id' => $this->account], ['account_id' => $acc]));
            $this->assertSame('Message marked as read.', $r['message']);
            $this->assertSame(1, self::$api->rows('SELECT is_read FROM cached_headers WHERE account_id = ?', [$acc])[0]['is_read']);
        }
        $this->assertSame(2, substr_count(self::$api->server->log(), 'Remote IMAP seen flag sync failed for UID 42: '));
        $this->assertStringContainsString('Remote IMAP seen flag sync failed for UID 42: Mail server host is not allowed.', self::$api->server->log());
    }

    public function testTheHostGuardStandsBeforeEveryConnection(): void
    {
        $blocked = $this->addAccount('guarded-' . bin2hex(random_bytes(3)), ['host' => 'mail.blocked.test']);
        self::$api->dns(['mail.blocked.test' => ['a' => ['192.168.1.10']]]);
        $cases = [
            ['GET', 'get_body', ['uid' => '3']],
            ['POST', 'delete', ['uid' => '3']],
            ['POST', 'empty_folder', []],
            ['POST', 'archive', ['uid' => '3']],
        ];
        foreach ($cases as [$method, $action, $params]) {
            $r = $method === 'GET'
                ? self::$api->get($action, $params + ['account_id' => $blocked])
                : self::$api->postForm($action, $params, ['account_id' => $blocked]);
            $this->assertSame([400, 'Mail server host is not allowed.'], [$r['status'], $r['json']['error'] ?? null], $action);
        }
        $search = self::$api->get('search_imap', ['search' => 'x', 'account_id' => $blocked]);
        $this->assertSame([200, ['success' => false, 'error' => 'Mail server host is not allowed.']], [$search['status'], $search['json']]);
    }

    public static function badUids(): array
    {
        return [
            'get_body range' => ['GET', 'get_body', ['uid' => '1:*'], 'Invalid message UID.'],
            'get_body injection' => ['GET', 'get_body', ['uid' => '5;DROP'], 'Invalid message UID.'],
            'get_body missing' => ['GET', 'get_body', [], 'Message UID is required.'],
            'get_body zero' => ['GET', 'get_body', ['uid' => ' 0 '], 'Message UID is required.'],
            'delete none' => ['POST', 'delete', ['uids' => ' , 0'], 'Message UID(s) required.'],
            'delete one bad in a list' => ['POST', 'delete', ['uids' => '1,2:4'], 'Invalid message UID.'],
            'mark_read range' => ['POST', 'mark_read', ['uid' => '1:*'], 'Invalid message UID.'],
            'toggle_flag missing' => ['POST', 'toggle_flag', [], 'Message UID is required.'],
            'toggle_important space' => ['POST', 'toggle_important', ['uid' => '1 2'], 'Invalid message UID.'],
            'archive bracket' => ['POST', 'archive', ['uid' => '1)'], 'Invalid message UID.'],
        ];
    }

    /** @dataProvider badUids */
    public function testUidsMustBeDigits(string $method, string $action, array $params, string $error): void
    {
        $uid = $this->seed('INBOX', 'untouchable', ['\\Flagged']);
        $r = $method === 'GET'
            ? self::$api->get($action, $params + ['account_id' => $this->account])
            : self::$api->postForm($action, $params, ['account_id' => $this->account]);
        $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']]);
        $this->assertSame([$uid], self::$dovecot->uids($this->user, 'INBOX'));
        $this->assertSame(['\\Flagged'], $this->serverFlags('INBOX', $uid));
        $this->assertSame([0, 1], [$this->header('INBOX', $uid)['is_read'], $this->header('INBOX', $uid)['is_flagged']]);
    }

    public function testArchive(): void
    {
        // Archive already holds another message under the same UID as the one archived.
        $other = $this->seed('Archive', 'already archived');
        $uid = $this->seed('INBOX', 'keep this');
        $this->assertSame($other, $uid);
        self::$api->db()->exec("UPDATE cached_headers SET is_spam = 1 WHERE account_id = {$this->account} AND folder = 'INBOX'");
        self::$api->ok($this->body(['uid' => $uid, 'folder' => 'INBOX']));
        $r = self::$api->ok(self::$api->postForm('archive', ['uid' => (string) $uid, 'folder' => 'INBOX'], ['account_id' => $this->account]));
        $this->assertSame('Message archived.', $r['message']);
        $this->assertSame([], self::$dovecot->uids($this->user, 'INBOX'));
        $archiveUids = self::$dovecot->uids($this->user, self::$dovecot->folderName('Archive'));
        $this->assertCount(2, $archiveUids);
        $newUid = max($archiveUids);
        $this->assertSame('already archived', $this->header('Archive', $other)['subject']);
        $row = $this->header('Archive', $newUid);
        $this->assertSame(['keep this', 0], [$row['subject'], $row['is_spam']]);
        $this->assertNull($this->header('INBOX', $uid));
        $listed = self::$api->ok(self::$api->get('list_headers', ['folder' => 'Archive', 'account_id' => $this->account]));
        $this->assertEqualsCanonicalizing(['keep this', 'already archived'], array_column($listed['data'], 'subject'));
        // Each UID reads its own message.
        $this->assertStringContainsString('Body of keep this', self::$api->ok($this->body(['uid' => $newUid, 'folder' => 'Archive']))['data']['text']);
        $this->assertStringContainsString('Body of already archived', self::$api->ok($this->body(['uid' => $other, 'folder' => 'Archive']))['data']['text']);
    }

    public function testArchiveGoesToTheMailboxTheArchiveFolderIsBoundTo(): void
    {
        $d = self::$dovecot;
        $bound = $d->folderName('Archive');
        $rival = $d->folderName('Archives');
        $this->user = $d->addUser(null, 'secret', [$bound, $rival]);
        $this->account = $this->addAccount($this->user);
        // Archive was bound when its mailbox held the most mail; "Archives" has overtaken it since.
        $uids = [];
        foreach (range(1, 6) as $i) {
            $uids[] = $this->seed('Archive', "Bound $i");
        }
        $d->expunge($this->user, $bound, array_slice($uids, 0, 4));
        self::$api->db()->prepare("DELETE FROM cached_headers WHERE account_id = ? AND folder = 'Archive' AND CAST(uid AS INTEGER) <= 4")->execute([$this->account]);
        $d->seed($this->user, $rival, 5);
        $uid = $this->seed('INBOX', 'to archive');

        self::$api->ok(self::$api->postForm('archive', ['uid' => (string) $uid, 'folder' => 'INBOX'], ['account_id' => $this->account]));
        $this->assertSame([5, 6, 7], $d->uids($this->user, $bound), 'the copy went to the bound mailbox');
        $this->assertSame(5, $d->count($this->user, $rival));
        $this->assertSame(['Bound 5', 'Bound 6', 'to archive'], array_map(fn (int $u) => $this->header('Archive', $u)['subject'] ?? null, [5, 6, 7]));

        self::$api->ok(self::$api->postForm('delete', ['uid' => '7', 'folder' => 'Archive'], ['account_id' => $this->account]));
        $this->assertSame([5, 6], $d->uids($this->user, $bound), 'Delete on the archived row removes that message only');
    }

    public function testArchiveWithoutAnArchiveMailbox(): void
    {
        $user = self::$dovecot->addUser(null, 'secret', [self::$dovecot->folderName('Sent')]);
        $this->user = $user;
        $this->account = $this->addAccount($user);
        $uid = $this->seed('INBOX', 'nowhere to go');
        $r = self::$api->postForm('archive', ['uid' => (string) $uid, 'folder' => 'INBOX'], ['account_id' => $this->account]);
        $this->assertSame([400, 'No Archive folder found on this account.'], [$r['status'], $r['json']['error']]);
        $this->assertSame([$uid], self::$dovecot->uids($user, 'INBOX'));
        $this->assertSame('INBOX', $this->header('INBOX', $uid)['folder']);
    }

    /** This user's account on the API, through the fault proxy. */
    private function accountThrough(ImapFaultProxy $proxy): int
    {
        return $this->account = $this->addAccount($this->user, ['email' => 'proxied-' . $this->user . '@example.com', 'port' => $proxy->port()]);
    }

    public function testAnArchiveWhoseLinkDroppedBeforeTheServerToldLeavesOneCopyWhenTriedAgain(): void
    {
        $proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        try {
            $this->accountThrough($proxy);
            $uid = $this->seed('INBOX', 'archive me');
            // The server moves the message; its answer never comes.
            $proxy->cutInside('UID MOVE', '', 0);
            $form = ['uid' => (string) $uid, 'folder' => 'INBOX'];
            $r = self::$api->postForm('archive', $form, ['account_id' => $this->account]);
            $this->assertSame([400, 'The connection to the mail server dropped during the move, so it may not be finished. '
                . 'Try again: a message that reached its new folder is not moved twice.'], [$r['status'], $r['json']['error'] ?? null]);
            $this->assertSame(['UID MOVE cutin'], $proxy->faultsMet());

            $r = self::$api->ok(self::$api->postForm('archive', $form, ['account_id' => $this->account]));
            $this->assertSame('Message archived.', $r['message']);
            $this->assertCount(1, self::$dovecot->uids($this->user, self::$dovecot->folderName('Archive')));
            $this->assertSame([], self::$dovecot->uids($this->user, 'INBOX'));
            $this->assertNull($this->header('INBOX', $uid));
        } finally {
            $proxy->stop();
        }
    }

    public function testAMarkWhoseLinkDroppedRightAfterTheFolderOpenedReachesTheServer(): void
    {
        $proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        try {
            $this->accountThrough($proxy);
            $uid = $this->seed('Archive', 'star me');
            $proxy->cutAfter('SELECT', 1, self::$dovecot->folderName('Archive'));
            $r = self::$api->ok(self::$api->postForm('toggle_flag', ['uid' => (string) $uid, 'folder' => 'Archive', 'is_flagged' => '1'],
                ['account_id' => $this->account]));
            $this->assertSame('Starred.', $r['message']);
            $this->assertSame(['SELECT cutafter'], $proxy->faultsMet());
            $this->assertSame(['\\Flagged'], $this->serverFlags('Archive', $uid));
            $this->assertSame(1, $this->header('Archive', $uid)['is_flagged']);
        } finally {
            $proxy->stop();
        }
    }

    public function testUnknownAccountIsRefusedForChanges(): void
    {
        foreach (['delete' => ['uid' => '1'], 'empty_folder' => [], 'archive' => ['uid' => '1'], 'mark_read' => ['uid' => '1']] as $action => $form) {
            $r = self::$api->postForm($action, $form, ['account_id' => '9999']);
            $this->assertSame([400, 'Account not found.'], [$r['status'], $r['json']['error']], $action);
        }
    }

    public function testServerSearchStoresAndAnswersHits(): void
    {
        $this->seed('INBOX', 'Invoice for March');
        self::$dovecot->append($this->user, 'INBOX', self::message('Another invoice', 'see attached'), ['\\Seen']);
        self::$dovecot->append($this->user, 'INBOX', self::message('Lunch'));
        $r = self::$api->ok(self::$api->get('search_imap', ['search' => 'invoice', 'account_id' => $this->account]));
        $this->assertSame(['total' => 2, 'unread' => 1], $r['counts']);
        $this->assertEqualsCanonicalizing(['Invoice for March', 'Another invoice'], array_column($r['data'], 'subject'));
        $this->assertCount(1, self::$api->rows("SELECT 1 FROM cached_headers WHERE account_id = ? AND subject = 'Another invoice' AND folder = 'INBOX'", [$this->account]), 'hits are cached');

        $missing = self::$api->get('search_imap', ['search' => 'x', 'folder' => 'No Such Folder', 'account_id' => $this->account]);
        $this->assertSame([200, false], [$missing['status'], $missing['json']['success']]);
        $this->assertNotSame('', $missing['json']['error']);
    }
}
