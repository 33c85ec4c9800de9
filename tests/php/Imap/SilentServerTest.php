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
 * the worker's cycle and the opening of a message end with "The mail server
 * stopped answering" at the conversation's silence bound (set low here),
 * instead of waiting for good, and the API serves on. The built archive
 * (php -S and php api.phar worker), real Dovecot behind the fault proxy.
 *
 * The waits below are fail-safes against a hang, many times the bound; they
 * measure nothing.
 */
final class SilentServerTest extends TestCase
{
    private const HANG = 180.0;
    /** Seconds a call may make no progress: the test's own low bound. */
    private const BOUND = '3';

    private Dovecot $dovecot;
    private string $user;
    private ImapFaultProxy $proxy;
    private MailApi $api;
    private int $account;
    /** @var array<int,int> */
    private array $uids;

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->user = $this->dovecot->addUser();
        $this->proxy = ImapFaultProxy::start($this->dovecot->imapsPort());
        $this->api = new MailApi(['PELAGO_IMAP_SILENT_SECONDS' => self::BOUND]);
        $this->uids = $this->dovecot->seed($this->user, 'INBOX', 4, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nbody m{$i}\r\n");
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
            'PELAGO_MASTER_KEY' => $this->api->masterKey, 'PELAGO_IMAP_SILENT_SECONDS' => self::BOUND]);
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
        $this->assertStringContainsString('The mail server stopped answering.', $out);
        $this->assertSame(['silent'], array_column($this->api->rows('SELECT cause FROM account_sync_problems'), 'cause'));
    }

    /**
     * Ten opens at once, more than the API server has workers: each answers
     * the error within the bound, or at once that the server is slow (the
     * later ones once a worker is free), the API answers meanwhile-queued
     * requests after them, and once the server greets again a message opens.
     */
    public function testOpeningMessagesOnAServerThatNeverGreetsEndsWithAnErrorAndLeavesTheApiServing(): void
    {
        $this->api->ok($this->api->postForm('sync', ['account_id' => (string) $this->account, 'light' => '1']));
        $this->api->db()->exec('DELETE FROM cached_bodies');
        $this->proxy->clear();
        $this->proxy->greeting('stall', null);
        $opens = [];
        foreach (range(1, 10) as $n) {
            $opens[$n] = new AsyncRequest($this->api->server, 'GET',
                '/api/mail.php?' . http_build_query(['action' => 'get_body', 'uid' => $n % 4 + 1, 'folder' => 'INBOX', 'account_id' => $this->account]));
        }
        try {
            $replies = AsyncRequest::waitAll($opens, self::HANG - 70);
        } catch (\RuntimeException $e) {
            $this->fail('an open on a server that never greets got no reply: ' . $e->getMessage()
                . ' (faults met: ' . json_encode($this->proxy->faultsMet()) . ')');
        }
        // Two at a time wait on the server; the rest are told it is slow.
        foreach ($replies as $n => $r) {
            $this->assertContains($r['json']['error'] ?? null, ['The mail server stopped answering.', \ImapCallGate::ACCOUNT_BUSY],
                "open {$n}: " . substr($r['body'], 0, 300) . $r['error']);
        }
        $this->assertContains('The mail server stopped answering.', array_map(fn (array $r) => $r['json']['error'] ?? null, $replies));
        $this->api->ok($this->api->get('list_accounts'));
        $this->proxy->clear();
        $body = $this->api->ok($this->api->get('get_body', ['uid' => (string) $this->uids[1], 'folder' => 'INBOX', 'account_id' => (string) $this->account]));
        $this->assertSame("body m1\r\n", $body['data']['text']);
    }
}
