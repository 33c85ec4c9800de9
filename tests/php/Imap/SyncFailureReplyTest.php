<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * A sync whose fetch of the new messages' headers did not complete OK stored
 * nothing new (it proves nothing), and says so: the sync action answers a
 * failure, not "Headers synced successfully." over mail it never stored.
 * The built archive under php -S, real Dovecot behind the fault proxy.
 */
final class SyncFailureReplyTest extends TestCase
{
    /** @return array<string, array{0:int,1:string}> the untagged lines handed back before the completion, and the completion */
    public static function unfinishedHeaderFetches(): array
    {
        return [
            'NO before any line' => [0, 'NO [SERVERBUG] Internal error occurred'],
            'NO after the first of two messages' => [1, 'NO [SERVERBUG] Internal error occurred'],
            'BAD before any line' => [0, 'BAD Error in IMAP command'],
        ];
    }

    /** @dataProvider unfinishedHeaderFetches */
    public function testASyncWhoseNewHeadersFetchDidNotCompleteAnswersAFailure(int $keep, string $reply): void
    {
        $dovecot = Dovecot::shared('dot');
        $user = $dovecot->addUser();
        $proxy = ImapFaultProxy::start($dovecot->imapsPort());
        $api = new MailApi();
        try {
            $mail = fn (string $s) => "From: a@example.org\r\nSubject: {$s}\r\n\r\n{$s}\r\n";
            $dovecot->seed($user, 'INBOX', 3, fn (int $i) => $mail("m{$i}"));
            $id = $api->addAccount($dovecot, $user, 'secret', ['port' => $proxy->port()]);
            $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
            $dovecot->append($user, 'INBOX', $mail('n0'));
            $dovecot->append($user, 'INBOX', $mail('n1'));
            $proxy->clear();
            $proxy->cutShort('FETCH', $keep, $reply, 1, 'ENVELOPE');

            $r = $api->postForm('sync', ['account_id' => (string) $id]);
            $this->assertSame(['FETCH partial'], $proxy->faultsMet());
            $stored = array_column($api->rows("SELECT subject FROM cached_headers WHERE account_id = ? AND folder = 'INBOX'
                ORDER BY CAST(uid AS INTEGER)", [$id]), 'subject');
            $this->assertFalse($r['json']['success'] ?? true, 'the reply to a sync that stored ' . json_encode($stored)
                . ' of m0..m2, n0, n1: ' . substr($r['body'], 0, 400));
        } finally {
            $api->stop();
            $proxy->stop();
        }
    }
}
