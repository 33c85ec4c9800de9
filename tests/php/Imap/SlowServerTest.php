<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * A server that is never silent but sends one byte at a time: an open ends
 * with "The mail server stopped answering." once the call has kept the
 * server owing an answer for its bound (set low here) without the bytes
 * that would buy more time, and opens pending on such a server leave the
 * API serving every other request. The built archive under php -S, real
 * Dovecot behind the fault proxy.
 *
 * The waits below are fail-safes against a hang, many times the bound; they
 * measure nothing.
 */
final class SlowServerTest extends TestCase
{
    private const HANG = 120.0;

    private Dovecot $dovecot;
    private string $user;
    private ImapFaultProxy $proxy;
    private ?MailApi $api = null;

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->user = $this->dovecot->addUser();
        $this->proxy = ImapFaultProxy::start($this->dovecot->imapsPort());
        $this->dovecot->seed($this->user, 'INBOX', 2, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\n"
            . str_repeat("body m{$i} line\r\n", 200));
    }

    protected function tearDown(): void
    {
        $this->api?->stop();
        $this->proxy->stop();
    }

    /** An account behind the proxy whose headers are synced and whose bodies are not kept yet. */
    private function account(MailApi $api): int
    {
        $id = $api->addAccount($this->dovecot, $this->user, 'secret', ['port' => $this->proxy->port()]);
        $api->ok($api->postForm('sync', ['account_id' => (string) $id, 'light' => '1']));
        $api->db()->exec('DELETE FROM cached_bodies');
        $this->proxy->clear();
        return $id;
    }

    private function open(MailApi $api, int $account, int $uid): AsyncRequest
    {
        return new AsyncRequest($api->server, 'GET', '/api/mail.php?' . http_build_query(['action' => 'get_body', 'uid' => $uid,
            'folder' => 'INBOX', 'account_id' => $account]));
    }

    /** @return array<string, array{float}> seconds between the bytes of the server's answer */
    public static function drips(): array
    {
        return ['a byte every 5 s' => [5.0], 'a byte every second' => [1.0]];
    }

    /** @dataProvider drips */
    public function testAnOpenOnADrippingServerEndsWithTheServerError(float $every): void
    {
        $this->api = new MailApi(['PELAGO_IMAP_CALL_SECONDS' => '3']);
        $id = $this->account($this->api);
        $this->proxy->trickle('FETCH', $every);
        try {
            $r = $this->open($this->api, $id, 1)->wait(self::HANG);
        } catch (\RuntimeException $e) {
            $this->fail('an open on a dripping server got no answer: ' . $e->getMessage() . ' (' . json_encode($this->proxy->faultsMet()) . ')');
        }
        $this->assertContains('FETCH trickle', $this->proxy->faultsMet());
        $this->assertSame('The mail server stopped answering.', $r['json']['error'] ?? null, substr($r['body'], 0, 300));
    }

    /**
     * Six opens on a server that drips from its greeting on hold at most
     * two of the API's processes at a time: the others are answered that the
     * server is slow, and meanwhile the API answers another account's open
     * and a list. Without the bound on what waits, the six would hold every
     * process for the whole call bound (20 s here) and the others would wait
     * behind them.
     */
    public function testSixOpensOnADrippingServerLeaveTheApiServingOthers(): void
    {
        $this->api = new MailApi(['PELAGO_IMAP_CALL_SECONDS' => '20']);
        $id = $this->account($this->api);
        $healthyUser = $this->dovecot->addUser();
        $healthyUid = $this->dovecot->append($healthyUser, 'INBOX', "From: b@example.org\r\nSubject: healthy\r\n\r\nhealthy body\r\n");
        $healthy = $this->api->addAccount($this->dovecot, $healthyUser);
        $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $healthy, 'light' => '1']));
        $this->api->db()->exec('DELETE FROM cached_bodies');
        $this->proxy->greeting('trickle', null, 1.0);
        // One at a time, each once the one before is under way (or answered): each finds a serving process that waits for nothing.
        $six = [];
        foreach (range(1, 6) as $n) {
            $began = count(array_keys($this->proxy->faultsMet(), 'GREETING trickle', true));
            $six[$n] = $this->open($this->api, $id, $n % 2 + 1);
            $until = microtime(true) + 10.0;
            while (count(array_keys($this->proxy->faultsMet(), 'GREETING trickle', true)) === $began && !$six[$n]->done()
                && microtime(true) < $until) {
                usleep(20000);
            }
        }
        $others = ['list' => new AsyncRequest($this->api->server, 'GET', '/api/mail.php?action=list_accounts'),
            'healthy open' => $this->open($this->api, $healthy, $healthyUid)];
        $replies = AsyncRequest::waitAll($others, self::HANG);
        $this->assertTrue($replies['list']['json']['success'] ?? false, substr($replies['list']['body'], 0, 300));
        $this->assertSame("healthy body\r\n", $replies['healthy open']['json']['data']['text'] ?? null, substr($replies['healthy open']['body'], 0, 300));
        $ended = array_filter($six, fn (AsyncRequest $r) => $r->done() && ($r->wait(0.0)['json']['error'] ?? '') === 'The mail server stopped answering.');
        $this->assertSame([], array_keys($ended), 'the others were answered only once dripping opens ended');

        $errors = array_map(fn (array $r) => $r['json']['error'] ?? $r['body'], AsyncRequest::waitAll($six, self::HANG));
        $this->assertSame([], array_diff($errors, ['The mail server stopped answering.', \ImapCallGate::ACCOUNT_BUSY]), json_encode($errors));
    }

    /**
     * Two slow accounts, two opens each: between them they hold no more
     * than all but one of the API's four processes, so a list is answered
     * while they wait. Without that reserve the four opens would hold all
     * four processes for the call bound (20 s here).
     */
    public function testSlowAccountsTogetherLeaveOneProcessServing(): void
    {
        $this->api = new MailApi(['PELAGO_IMAP_CALL_SECONDS' => '20']);
        $first = $this->account($this->api);
        $this->user = $this->dovecot->addUser();
        $this->dovecot->seed($this->user, 'INBOX', 2, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n");
        $second = $this->account($this->api);
        $this->proxy->greeting('trickle', null, 1.0);
        $opens = [];
        foreach ([$first, $first, $second, $second] as $n => $account) {
            $began = count(array_keys($this->proxy->faultsMet(), 'GREETING trickle', true));
            $opens[$n] = $this->open($this->api, $account, 1);
            $until = microtime(true) + 10.0;
            while (count(array_keys($this->proxy->faultsMet(), 'GREETING trickle', true)) === $began && !$opens[$n]->done()
                && microtime(true) < $until) {
                usleep(20000);
            }
        }
        $list = (new AsyncRequest($this->api->server, 'GET', '/api/mail.php?action=list_accounts'))->wait(self::HANG);
        $this->assertTrue($list['json']['success'] ?? false, substr($list['body'], 0, 300));
        $ended = array_filter($opens, fn (AsyncRequest $r) => $r->done() && ($r->wait(0.0)['json']['error'] ?? '') === 'The mail server stopped answering.');
        $this->assertSame([], array_keys($ended), 'the list was answered only once dripping opens ended');
        $errors = array_map(fn (array $r) => $r['json']['error'] ?? $r['body'], AsyncRequest::waitAll($opens, self::HANG));
        $this->assertContains(\ImapCallGate::ALL_BUSY, $errors, json_encode($errors));
    }
}
