<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * A server that completes TLS and then never says a word (no greeting):
 * the worker's cycle and the opening of a message end with an error, as they
 * do when a server falls silent in the middle of an answer, instead of
 * waiting for good. The built archive (php -S and php api.phar worker), real
 * Dovecot behind the fault proxy.
 *
 * The waits below are fail-safes against a hang, many times the time the
 * worker takes to give up on a server silent inside an answer; they measure
 * nothing.
 */
final class SilentServerTest extends TestCase
{
    private const HANG = 180.0;

    private Dovecot $dovecot;
    private string $user;
    private ImapFaultProxy $proxy;
    private MailApi $api;
    private int $account;

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->user = $this->dovecot->addUser();
        $this->proxy = ImapFaultProxy::start($this->dovecot->imapsPort());
        $this->api = new MailApi();
        $this->dovecot->seed($this->user, 'INBOX', 4, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n");
        $this->account = $this->api->addAccount($this->dovecot, $this->user, 'secret', ['port' => $this->proxy->port()]);
    }

    protected function tearDown(): void
    {
        $this->api->stop();
        $this->proxy->stop();
    }

    public function testAWorkerCycleEndsWhenTheServerNeverGreets(): void
    {
        $this->proxy->greeting('stall', null);
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $this->api->server->dataDir, 'PELAGO_WORKER_MAX_CYCLES' => '1',
            'PELAGO_MASTER_KEY' => $this->api->masterKey]);
        $log = tempnam(sys_get_temp_dir(), 'silent-worker');
        $p = proc_open([PHP_BINARY, '-d', 'display_errors=stderr', PELAGO_PHAR, 'worker'],
            [0 => ['file', '/dev/null', 'r'], 1 => ['file', $log, 'w'], 2 => ['file', $log, 'a']], $pipes, null, $env);
        $deadline = microtime(true) + self::HANG;
        while (($status = proc_get_status($p))['running'] && microtime(true) < $deadline) {
            usleep(100000);
        }
        if ($status['running']) {
            proc_terminate($p, 9);
        }
        proc_close($p);
        $out = (string) file_get_contents($log);
        unlink($log);
        $this->assertContains('GREETING stall', $this->proxy->faultsMet());
        $this->assertFalse($status['running'], 'the worker still waited for a greeting after ' . self::HANG . " s: {$out}");
        $this->assertSame(0, $status['exitcode'], $out);
    }

    public function testOpeningMessagesOnAServerThatNeverGreetsEndsWithAnErrorAndLeavesTheApiServing(): void
    {
        $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $this->account, 'light' => '1']));
        $this->api->db()->exec('DELETE FROM cached_bodies');
        $this->proxy->clear();
        $this->proxy->greeting('stall', null);
        // As many opens as the API server has workers.
        $opens = [];
        foreach (range(1, 4) as $uid) {
            $opens[$uid] = new AsyncRequest($this->api->server, 'GET',
                '/api/mail.php?' . http_build_query(['action' => 'get_body', 'uid' => $uid, 'folder' => 'INBOX', 'account_id' => $this->account]));
        }
        try {
            $replies = AsyncRequest::waitAll($opens, self::HANG - 70);
        } catch (\RuntimeException $e) {
            $this->fail('an open on a server that never greets got no reply: ' . $e->getMessage()
                . ' (faults met: ' . json_encode($this->proxy->faultsMet()) . ')');
        }
        foreach ($replies as $uid => $r) {
            $this->assertFalse($r['json']['success'] ?? true, "open of UID {$uid}: " . substr($r['body'], 0, 300) . $r['error']);
        }
        $this->api->ok($this->api->get('list_accounts'));
    }
}
