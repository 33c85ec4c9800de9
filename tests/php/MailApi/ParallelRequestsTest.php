<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** Requests of one session run side by side: none waits for a slow one, and parallel writers lose nothing. */
final class ParallelRequestsTest extends TestCase
{
    private MailApi $api;

    protected function setUp(): void
    {
        $this->api = new MailApi();
    }

    protected function tearDown(): void
    {
        $this->api->stop();
    }

    public function testSessionAnswersWhileOneRequestWaitsOnSilentMailServer(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $id = $this->api->addAccount($dovecot, $user, 'pw');
        $proxy = DropProxy::start($dovecot->imapsPort(), 0, 'stall');
        $silent = $this->api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => $user, 'password' => 'pw']);
        try {
            $held = AsyncRequest::mailForm($this->api->server, 'sync', ['account_id' => (string) $silent]);
            $deadline = microtime(true) + 20;
            while ($proxy->stats()['connections'] === 0 && microtime(true) < $deadline) {
                $this->assertFalse($held->done(), 'the sync ended before it reached the silent server');
                usleep(20000);
            }
            $this->assertGreaterThan(0, $proxy->stats()['connections'], 'the sync reached the silent server');

            $probes = [
                'poll_events' => new AsyncRequest($this->api->server, 'POST', '/api/mail.php?action=poll_events'),
                'list_headers' => new AsyncRequest($this->api->server, 'GET', '/api/mail.php?' . http_build_query(
                    ['action' => 'list_headers', 'account_id' => $id, 'folder' => 'INBOX'])),
            ];
            foreach ($probes as $action => $probe) {
                $r = $probe->wait(20);
                $this->assertSame([200, true], [$r['status'], $r['json']['success'] ?? null], "$action: {$r['body']}");
            }
            $this->assertFalse($held->done(), 'the held sync was still waiting while the others answered');
        } finally {
            $proxy->stop();
        }
        $this->assertSame(false, $held->wait(60)['json']['success'] ?? null, 'the cut sync fails');
    }

    public function testParallelWritersLoseNothing(): void
    {
        $requests = [];
        for ($i = 0; $i < 24; $i++) {
            $requests[] = AsyncRequest::mailForm($this->api->server, 'save_contact',
                ['name' => "Person $i", 'email' => "person$i@example.org"]);
        }
        foreach ($requests as $i => $request) {
            $r = $request->wait(60);
            $this->assertSame([200, true], [$r['status'], $r['json']['success'] ?? null], "writer $i: {$r['body']}");
        }
        $this->assertSame(24, (int) $this->api->rows("SELECT COUNT(*) AS n FROM contacts WHERE email LIKE 'person%@example.org'")[0]['n']);
    }
}
