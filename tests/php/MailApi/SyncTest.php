<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** sync, sync_all and poll_events over HTTP, with mail on the Dovecot harness. */
final class SyncTest extends TestCase
{
    private MailApi $api;
    private Dovecot $dovecot;

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared();
        $this->api = new MailApi();
    }

    protected function tearDown(): void
    {
        $this->api->stop();
    }

    private static function message(string $from, string $subject, string $date): string
    {
        return "From: $from\r\nTo: me@example.com\r\nSubject: $subject\r\nDate: $date\r\n"
            . 'Message-ID: <' . bin2hex(random_bytes(6)) . "@example.com>\r\n\r\nHello.\r\n";
    }

    private function append(string $user, string $from, string $subject, string $date, array $flags = []): int
    {
        return $this->dovecot->append($user, 'INBOX', self::message($from, $subject, $date), $flags);
    }

    public function testSyncAnswersTheUnreadMessagesItStoredNewestFirst(): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw', ['label' => 'Home']);
        // Cached by the first sync and unread, but no news for the second one.
        $this->append($user, 'Old <old@example.com>', 'From the future', 'Fri, 01 Jan 2038 00:00:00 +0000');
        $first = $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $id]));
        $this->assertSame(1, $first['stats']['synced_new']);
        $this->assertCount(1, $first['new_messages']);

        $uids = [
            'mid' => $this->append($user, '"Bob Builder" <bob@example.com>', 'Second', 'Tue, 02 Jun 2026 10:00:00 +0000'),
            'new' => $this->append($user, 'carol@example.com', '', 'Wed, 03 Jun 2026 10:00:00 +0000'),
            'old' => $this->append($user, 'Dave <dave@example.com>', 'First', 'Mon, 01 Jun 2026 10:00:00 +0000'),
            'seen' => $this->append($user, 'Eve <eve@example.com>', 'Already read', 'Thu, 04 Jun 2026 10:00:00 +0000', ['\Seen']),
        ];
        $reply = $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $id, 'folder' => 'INBOX']));
        $this->assertSame(['Headers synced successfully.', $id], [$reply['message'], $reply['account_id']]);
        $this->assertSame(4, $reply['stats']['synced_new']);
        $this->assertSame(5, $reply['stats']['total_remote']);
        $this->assertSame([
            ['account_id' => $id, 'account_label' => 'Home', 'sender' => 'carol@example.com', 'subject' => '(No Subject)', 'uid' => (string) $uids['new']],
            ['account_id' => $id, 'account_label' => 'Home', 'sender' => 'Bob Builder', 'subject' => 'Second', 'uid' => (string) $uids['mid']],
            ['account_id' => $id, 'account_label' => 'Home', 'sender' => 'Dave', 'subject' => 'First', 'uid' => (string) $uids['old']],
        ], $reply['new_messages']);

        $again = $this->api->ok($this->api->postForm('sync', [], ['account_id' => (string) $id, 'light' => '1']));
        $this->assertSame([0, []], [$again['stats']['synced_new'], $again['new_messages']]);
    }

    /** The sender as the server's envelope gives it, cached whole; the name never supplies the address. */
    public function testSenderNamesWithSpecialsArriveWhole(): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw');
        $froms = [
            'brackets' => ['"Mallory & <Co>" <m@x.test>', 'Mallory & <Co>', 'm@x.test'],
            'escapes' => ['"Ann \\"Bo\\" Lee" <a@x.test>', 'Ann "Bo" Lee', 'a@x.test'],
            'comment' => ['c@x.test (Carol Ng)', 'Carol Ng', 'c@x.test'],
            'encoded' => ['=?UTF-8?B?QmFuayA8YmFua0BiYW5rLnRlc3Q+?= <m@evil.test>', 'Bank <bank@bank.test>', 'm@evil.test'],
        ];
        foreach ($froms as $subject => [$from]) {
            $this->append($user, $from, $subject, 'Mon, 01 Jun 2026 10:00:00 +0000');
        }
        $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $id]));
        $rows = $this->api->ok($this->api->get('list_headers', ['account_id' => (string) $id, 'folder' => 'INBOX']))['data'];
        $got = [];
        foreach ($rows as $r) {
            $got[$r['subject']] = [$r['sender_name'], $r['sender']];
        }
        ksort($got);
        $want = array_map(fn ($f) => [$f[1], $f[2]], $froms);
        ksort($want);
        $this->assertSame($want, $got);
    }

    public function testLightMeansExactlyOne(): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $this->dovecot->seed($user, 'INBOX', 12);
        $light = $this->api->addAccount($this->dovecot, $user, 'pw', ['email' => "light-$user@example.com"]);
        $full = $this->api->addAccount($this->dovecot, $user, 'pw', ['email' => "full-$user@example.com"]);
        $r = $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $light, 'light' => '1']));
        $this->assertSame([10, 12], [$r['stats']['synced_new'], $r['stats']['total_new']]);
        $this->assertCount(10, $r['new_messages']);
        $r = $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $full, 'light' => 'true']));
        $this->assertSame(12, $r['stats']['synced_new']);
    }

    /** @return array<string, array{0:callable}> what another client (a phone) does to the Trash */
    public static function trashEmptiedElsewhere(): array
    {
        return [
            'emptied' => [fn (Dovecot $d, string $user, string $trash, array $uids) => $d->expunge($user, $trash, $uids)],
            'deleted' => [fn (Dovecot $d, string $user, string $trash) => $d->deleteFolder($user, $trash)],
        ];
    }

    /**
     * Trash emptied or deleted in another client: after one sync of it the
     * list shows it empty, and the sync answers success, not an error.
     *
     * @dataProvider trashEmptiedElsewhere
     */
    public function testAFolderEmptiedElsewhereListsNothingAfterOneSync(callable $other): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw');
        $trash = $this->dovecot->folderName('Trash');
        $uids = $this->dovecot->seed($user, $trash, 3);
        $sync = fn () => $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $id, 'folder' => 'Trash']));
        $list = fn () => $this->api->ok($this->api->get('list_headers', ['account_id' => (string) $id, 'folder' => 'Trash']));
        $sync();
        $sync();
        $this->assertSame(['unread' => 3, 'total' => 3], $list()['counts']);

        $other($this->dovecot, $user, $trash, $uids);
        $this->assertSame(3, $sync()['stats']['deleted_local']);
        $after = $list();
        $this->assertSame([[], ['unread' => 0, 'total' => 0]], [$after['data'], $after['counts']]);
        $this->assertSame(0, $sync()['stats']['total_remote']);
    }

    public function testSyncReadsNoJsonBodyAndGuardsTheHost(): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $active = $this->api->addAccount($this->dovecot, $user, 'pw');
        $blocked = $this->api->insertAccount(['host' => 'intranet.example.com']);
        $this->api->dns(['intranet.example.com' => ['a' => ['10.1.2.3']]]);

        // The JSON body is ignored: the active account's INBOX is synchronised.
        $r = $this->api->ok($this->api->post('sync', ['account_id' => $blocked, 'folder' => 'Sent']));
        $this->assertSame($active, $r['account_id']);
        $this->assertSame([], $this->api->rows('SELECT id FROM cached_headers WHERE account_id = ?', [$blocked]));

        $r = $this->api->postForm('sync', ['account_id' => (string) $blocked]);
        $this->assertSame([400, 'Mail server host is not allowed.'], [$r['status'], $r['json']['error']]);
    }

    public function testSyncAllGoesOnPastAFailingAccount(): void
    {
        $none = $this->api->ok($this->api->post('sync_all'));
        $this->assertSame(['success' => true, 'new_messages' => [], 'stats' => []], $none);

        $good = $this->dovecot->addUser(null, 'pw');
        $bad = $this->dovecot->addUser(null, 'pw');
        $a = $this->api->addAccount($this->dovecot, $good, 'pw', ['sync_interval' => 0]);
        $b = $this->api->addAccount($this->dovecot, $bad, 'pw');
        $c = $this->api->insertAccount(['host' => 'intranet.example.com']);
        $this->api->dns(['intranet.example.com' => ['a' => ['10.1.2.3']]]);
        // The second account's stored password stops working.
        $this->api->db()->prepare('UPDATE mail_accounts SET password = ? WHERE id = ?')->execute([$this->api->encrypt('wrong'), $b]);
        $this->append($good, 'Ann <ann@example.com>', 'Hi', 'Mon, 01 Jun 2026 10:00:00 +0000');
        $this->append($bad, 'Ann <ann@example.com>', 'Hi', 'Mon, 01 Jun 2026 10:00:00 +0000');

        $raw = $this->api->post('sync_all');
        $reply = $this->api->ok($raw);
        $this->assertStringContainsString('"stats":{"' . $a . '":', $raw['body'], 'stats is an object keyed by account id');
        $this->assertSame([$a, $b, $c], array_keys($reply['stats']));
        $this->assertSame(1, $reply['stats'][(string) $a]['synced_new'], 'sync_interval 0 is synchronised too');
        $this->assertSame(['error'], array_keys($reply['stats'][(string) $b]));
        $this->assertStringStartsWith('IMAP Connection Failed: ', $reply['stats'][(string) $b]['error']);
        $this->assertSame(['error' => 'Mail server host is not allowed.'], $reply['stats'][(string) $c]);
        $this->assertSame([[$a, 'Hi']], array_map(fn ($n) => [$n['account_id'], $n['subject']], $reply['new_messages']));
    }

    public function testPollEventsHandsEachEventOutOnce(): void
    {
        $db = $this->api->db();
        $ins = $db->prepare('INSERT INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES (?, ?, ?, ?, ?)');
        foreach (range(1, 24) as $i) {
            $ins->execute([1 + $i % 2, (string) $i, "s$i", "subject $i", 'Label']);
        }
        $ins->execute([1, 'outbox_complete_1700000000', 'Pelago Mail Outbox', 'All queued emails have been sent successfully.', 'Outbox Complete']);

        $first = $this->api->ok($this->api->post('poll_events'))['events'];
        $this->assertCount(20, $first);
        $this->assertSame(['id' => 1, 'account_id' => 2, 'uid' => '1', 'sender' => 's1', 'subject' => 'subject 1', 'account_label' => 'Label'], $first[0]);
        $this->assertSame(range(1, 20), array_column($first, 'id'));
        $second = $this->api->ok($this->api->post('poll_events'))['events'];
        $this->assertSame([21, 22, 23, 24, 25], array_column($second, 'id'));
        $this->assertSame('outbox_complete_1700000000', $second[4]['uid']);
        $this->assertSame([], $this->api->ok($this->api->post('poll_events'))['events']);
        $this->assertSame('25', (string) $this->api->rows('SELECT COUNT(*) AS n FROM mail_sync_events WHERE delivered = 1')[0]['n']);
    }
}
