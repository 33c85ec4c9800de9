<?php
declare(strict_types=1);

namespace Pelago\Tests\ClearGuard;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * mark_spam.php over HTTP against the built archive and a real Dovecot: the
 * server moves first, then the sender rule and the moved messages' rows.
 */
final class FeedbackTest extends TestCase
{
    private static ?Dovecot $dovecot = null;
    private static ?MailApi $api = null;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
        self::$api = new MailApi();
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
    }

    private function account(string $user, array $extra = []): int
    {
        return self::$api->insertAccount($extra + ['email' => "$user@example.com", 'host' => 'localhost',
            'port' => self::$dovecot->imapsPort(), 'username' => $user, 'password' => 'secret']);
    }

    /** Appends to a server folder (logical name) and caches the header under $cachedAs. */
    private function seed(int $account, string $user, string $folder, string $cachedAs, string $sender, int $isSpam = 0,
        string $subject = 's', bool $withMessageId = true): string
    {
        $raw = "From: <$sender>\r\nSubject: $subject\r\n"
            . ($withMessageId ? 'Message-ID: <' . bin2hex(random_bytes(6)) . "@example.org>\r\n" : '') . "\r\nbody\r\n";
        $uid = (string) self::$dovecot->append($user, self::$dovecot->folderName($folder), $raw);
        self::$api->bindFolder($account, $cachedAs, self::$dovecot, $user, self::$dovecot->folderName($folder));
        $this->cache($account, $cachedAs, $uid, $sender, $isSpam, $subject);
        return $uid;
    }

    private function cache(int $account, string $folder, string $uid, string $sender, int $isSpam = 0, string $subject = 's'): void
    {
        self::$api->db()->prepare('INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date, is_spam) VALUES (?, ?, ?, ?, ?, ?, ?)')
            ->execute([$account, $uid, $folder, $sender, $subject, '2026-03-04T10:00:00Z', $isSpam]);
    }

    /** @return array<string,string> UID => subject of a cached folder */
    private function cachedSubjects(int $account, string $folder): array
    {
        return array_column(self::$api->rows('SELECT uid, subject FROM cached_headers WHERE account_id = ? AND folder = ? ORDER BY CAST(uid AS INTEGER)',
            [$account, $folder]), 'subject', 'uid');
    }

    /** @return array<string,string> UID => subject of a server mailbox (logical name) */
    private function serverSubjects(string $user, string $folder): array
    {
        $stream = imap_open(self::$dovecot->mailbox(self::$dovecot->folderName($folder)), $user, 'secret', OP_READONLY);
        $out = [];
        foreach (imap_fetch_overview($stream, '1:*', FT_UID) ?: [] as $ov) {
            $out[(string) $ov->uid] = (string) $ov->subject;
        }
        imap_close($stream);
        return $out;
    }

    private function feedback(array $body): array
    {
        return self::$api->server->postJson('mark_spam.php', [], $body);
    }

    /** @return list<array{0:string,1:int,2:int}> [folder, is_spam, ai_scanned] per cached row of the account, by id */
    private function rows(int $account): array
    {
        return array_map(fn (array $r) => [$r['folder'], (int) $r['is_spam'], (int) $r['ai_scanned']],
            self::$api->rows('SELECT folder, is_spam, ai_scanned FROM cached_headers WHERE account_id = ? ORDER BY id', [$account]));
    }

    private function rule(string $sender): ?array
    {
        return self::$api->rows('SELECT id, action FROM mail_filters WHERE sender = ?', [$sender])[0] ?? null;
    }

    public function testSpamMovesThenWritesTheRule(): void
    {
        $user = self::$dovecot->addUser();
        $a = $this->account($user);
        $sender = 'deals@shop.example';
        self::$api->db()->prepare("INSERT INTO mail_filters (sender, action) VALUES (?, 'allow')")->execute([$sender]);
        $oldId = (int) $this->rule($sender)['id'];
        $uid = $this->seed($a, $user, 'INBOX', 'INBOX', $sender);
        $this->seed($a, $user, 'INBOX', 'INBOX', $sender);
        // all_from_sender with only one message of the sender in the folder moves it by itself.
        $lone = 'lone@shop.example';
        $loneUid = $this->seed($a, $user, 'INBOX', 'INBOX', $lone);

        $reply = self::$api->ok($this->feedback(['uid' => " $uid ", 'account_id' => $a, 'sender' => " $sender ", 'action' => ' SPAM ', 'folder' => 'INBOX']));
        $this->assertSame(['success' => true, 'message' => 'Message marked as spam and moved.', 'action' => 'spam', 'is_spam' => 1,
            'sender' => $sender, 'filter' => 'block', 'moved' => 1], $reply);
        $rule = $this->rule($sender);
        $this->assertSame('block', $rule['action']);
        $this->assertGreaterThan($oldId, (int) $rule['id']);
        $this->assertSame([['Spam', 1, 1], ['INBOX', 0, 0], ['INBOX', 0, 0]], $this->rows($a));
        $junk = self::$dovecot->folderName('Junk');
        $this->assertSame(1, self::$dovecot->count($user, $junk));
        // Spam had never been synced: the move bound it to the mailbox it copied to.
        $this->assertSame([['Spam', $junk]], array_map(fn (array $r) => [$r['folder'], $r['mailbox']],
            self::$api->rows('SELECT folder, mailbox FROM folder_bindings WHERE account_id = ? AND folder != ?', [$a, 'INBOX'])));

        $reply = self::$api->ok($this->feedback(['uid' => $loneUid, 'account_id' => $a, 'sender' => $lone, 'action' => 'spam',
            'folder' => 'INBOX', 'all_from_sender' => '1']));
        $this->assertSame([1, 'Message marked as spam and moved.'], [$reply['moved'], $reply['message']]);
        $this->assertSame(2, self::$dovecot->count($user, $junk));
    }

    public function testNotSpamForEveryMessageOfTheSender(): void
    {
        $user = self::$dovecot->addUser();
        $a = $this->account($user);
        $sender = 'news@list.example';
        $u1 = $this->seed($a, $user, 'Junk', 'Spam', $sender, 1);
        $this->seed($a, $user, 'Junk', 'Spam', $sender, 1);
        $other = $this->seed($a, $user, 'Junk', 'Spam', 'someone@else.example', 1);
        // The request's own message, not cached yet, joins the set.
        $u3 = (string) self::$dovecot->append($user, self::$dovecot->folderName('Junk'), "From: <$sender>\r\nSubject: s\r\n\r\nb\r\n");
        // An INBOX message under one of the moved UIDs is another message and stays as it is.
        $this->assertSame($u1, $this->seed($a, $user, 'INBOX', 'INBOX', 'friend@else.example'));

        $reply = self::$api->ok($this->feedback(['uid' => $u3, 'account_id' => (string) $a, 'sender' => $sender, 'action' => 'not_spam',
            'folder' => 'Spam', 'all_from_sender' => true]));
        $this->assertSame([3, '3 messages marked as not spam and restored to Inbox.', 'allow', 0],
            [$reply['moved'], $reply['message'], $reply['filter'], $reply['is_spam']]);
        $this->assertSame([(string) $other], array_map('strval', self::$dovecot->uids($user, self::$dovecot->folderName('Junk'))));
        $this->assertSame(4, self::$dovecot->count($user, 'INBOX'));
        $this->assertSame([['INBOX', 0, 1], ['INBOX', 0, 1], ['Spam', 1, 0], ['INBOX', 0, 0]], $this->rows($a));
        $this->assertSame('1', self::$api->rows("SELECT uid FROM cached_headers WHERE account_id = ? AND sender = 'friend@else.example'", [$a])[0]['uid']);
        $this->assertSame('allow', $this->rule($sender)['action']);
    }

    public function testAMovedRowTakesItsUidInTheTargetOrLeavesTheCache(): void
    {
        $user = self::$dovecot->addUser();
        $a = $this->account($user);
        foreach ([1, 2, 3] as $i) {
            $this->seed($a, $user, 'INBOX', 'INBOX', 'me@home.example', 0, "Inbox keep $i");
        }
        $junk = [];
        foreach ([1, 2, 3] as $i) {
            $junk[$i] = $this->seed($a, $user, 'Junk', 'Spam', 'j@junk.example', 1, "Junk $i");
        }
        $noId = $this->seed($a, $user, 'Junk', 'Spam', 'n@junk.example', 1, 'Junk without id', false);
        $this->assertSame([1 => '1', 2 => '2', 3 => '3'], $junk, 'Junk and INBOX share UIDs');

        self::$api->ok($this->feedback(['uid' => $junk[2], 'account_id' => $a, 'sender' => 'j@junk.example', 'action' => 'not_spam', 'folder' => 'Spam']));
        self::$api->ok($this->feedback(['uid' => $noId, 'account_id' => $a, 'sender' => 'n@junk.example', 'action' => 'not_spam', 'folder' => 'Spam']));
        self::$api->ok($this->feedback(['uid' => '3', 'account_id' => $a, 'sender' => 'me@home.example', 'action' => 'spam', 'folder' => 'INBOX']));

        // Every cached row names the server's message under its UID, as the server's answer to MOVE told it.
        $inbox = $this->serverSubjects($user, 'INBOX');
        $this->assertSame(['1' => 'Inbox keep 1', '2' => 'Inbox keep 2', '4' => 'Junk 2', '5' => 'Junk without id'], $inbox);
        $this->assertSame($inbox, $this->cachedSubjects($a, 'INBOX'));
        $spam = $this->serverSubjects($user, 'Junk');
        $this->assertSame(['1' => 'Junk 1', '3' => 'Junk 3', '5' => 'Inbox keep 3'], $spam);
        $this->assertSame($spam, $this->cachedSubjects($a, 'Spam'));
        $this->assertSame([0, 1], array_map('intval', array_values(self::$api->rows(
            "SELECT is_spam, ai_scanned FROM cached_headers WHERE account_id = ? AND folder = 'INBOX' AND uid = '4'", [$a])[0])));

        // Delete in INBOX now hits the message the list shows.
        self::$api->ok(self::$api->postForm('delete', ['uid' => '4', 'folder' => 'INBOX'], ['account_id' => $a]));
        $this->assertSame(['1' => 'Inbox keep 1', '2' => 'Inbox keep 2', '5' => 'Junk without id'], $this->serverSubjects($user, 'INBOX'));
    }

    public function testRefusedMovesChangeNothingLocally(): void
    {
        // A server without any spam mailbox refuses the copy.
        $user = self::$dovecot->addUser(null, 'secret', ['INBOX.Other']);
        $a = $this->account($user);
        $sender = 'x@spam.example';
        $u1 = $this->seed($a, $user, 'INBOX', 'INBOX', $sender);
        $this->seed($a, $user, 'INBOX', 'INBOX', $sender);
        $cases = [
            'the server refuses the set' => ['uid' => $u1, 'all_from_sender' => 1],
            'the server refuses one' => ['uid' => $u1],
            // A UID the mailbox does not hold (moved away already) is no move at all.
            'the mailbox lacks the UID' => ['uid' => '999', 'action' => 'not_spam', 'folder' => 'INBOX'],
        ];
        foreach ($cases as $name => $body) {
            $reply = $this->feedback($body + ['account_id' => $a, 'sender' => $sender, 'action' => 'spam', 'folder' => 'INBOX']);
            $this->assertSame([500, ['success' => false, 'error' => 'An internal error occurred.']], [$reply['status'], $reply['json']], $name);
        }
        $this->assertStringContainsString('[mark_spam.php] Remote mail server could not move the message(s). No local changes were made.', self::$api->server->log());
        $this->assertNull($this->rule($sender));
        $this->assertSame([['INBOX', 0, 0], ['INBOX', 0, 0]], $this->rows($a));
        $this->assertSame(2, self::$dovecot->count($user, 'INBOX'));
    }

    public function testRefusedRequests(): void
    {
        $known = $this->account('nobody-here');
        self::$api->dns(['mail.lan.example' => ['a' => ['192.168.1.20']]]);
        $lan = $this->account('lan', ['host' => 'mail.lan.example']);
        $ok = ['uid' => '4', 'account_id' => $known, 'sender' => 'a@b.example', 'action' => 'spam', 'folder' => 'INBOX'];
        // Every refusal answers the same generic text; its cause is only in the log.
        $cases = [
            [['uid' => ''] + $ok, 'uid, account_id and sender are required.'],
            [['account_id' => 0] + $ok, 'uid, account_id and sender are required.'],
            [['account_id' => 'x'] + $ok, 'uid, account_id and sender are required.'],
            [['sender' => ' '] + $ok, 'uid, account_id and sender are required.'],
            [['action' => 'ham'] + $ok, "Invalid action. Use 'spam' or 'not_spam'."],
            [['folder' => ''] + $ok, 'folder is required.'],
            [['folder' => "INBOX\r\nx"] + $ok, 'Invalid folder.'],
            [['account_id' => 99999] + $ok, 'Account not found.'],
            [['account_id' => $lan] + $ok, 'Mail server host is not allowed.'],
        ];
        foreach ($cases as [$body, $cause]) {
            $reply = $this->feedback($body);
            $this->assertSame([500, ['success' => false, 'error' => 'An internal error occurred.']], [$reply['status'], $reply['json']], json_encode($body));
            $this->assertStringContainsString('[mark_spam.php] ' . $cause, self::$api->server->log());
        }
        // A UID that is not decimal digits is refused with its own sentence, as everywhere.
        $reply = $this->feedback(['uid' => '1:*'] + $ok);
        $this->assertSame([400, ['success' => false, 'error' => 'Invalid message UID.']], [$reply['status'], $reply['json']]);

        // Form fields are read when the body is not JSON: the digits check sees the form's UID.
        $form = self::$api->server->request('POST', '/api/mark_spam.php', ['Content-Type' => 'application/x-www-form-urlencoded'],
            http_build_query(['uid' => '4 OR 1'] + $ok));
        $this->assertSame([400, 'Invalid message UID.'], [$form['status'], $form['json']['error']]);

        $get = self::$api->server->get('mark_spam.php', $ok);
        $this->assertSame([405, 'POST', 'This action requires POST.'], [$get['status'], $get['headers']['allow'] ?? null, $get['json']['error']]);
        $this->assertSame([], self::$api->rows('SELECT * FROM mail_filters WHERE sender = ?', ['a@b.example']));
    }
}
