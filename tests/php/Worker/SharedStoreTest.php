<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The API server and a running worker write the same store at once: sync
 * actions and message actions through the API, worker cycles beside them,
 * new mail arriving all the while. Nothing may be lost or doubled, and no
 * "database is locked" may reach a reply or a log.
 */
final class SharedStoreTest extends TestCase
{
    public function testApiAndWorkerShareTheStore(): void
    {
        $dovecot = Dovecot::shared('dot');
        $api = new MailApi();
        $accounts = [];
        for ($i = 0; $i < 3; $i++) {
            $user = $dovecot->addUser();
            $dovecot->seed($user, 'INBOX', 150);
            $accounts[$user] = $api->insertAccount(['host' => 'localhost', 'port' => $dovecot->imapsPort(), 'username' => $user,
                'email' => "$user@example.org", 'sync_interval' => 1]);
        }

        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $api->server->dataDir, 'PELAGO_MASTER_KEY' => $api->masterKey,
            'PELAGO_WORKER_MAX_CYCLES' => '8']);
        $workerLog = $api->server->dataDir . '/worker.log';
        $worker = proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [1 => ['file', $workerLog, 'a'], 2 => ['file', $workerLog, 'a']], $pipes, null, $env);

        $replies = [];
        $deadline = microtime(true) + 40;
        $n = 0;
        while (microtime(true) < $deadline) {
            $status = proc_get_status($worker);
            foreach ($accounts as $user => $id) {
                $dovecot->append($user, 'INBOX', "From: x@example.org\r\nSubject: live $n\r\n\r\nbody\r\n");
                $replies[] = $api->postForm('sync', ['account_id' => (string) $id]);
                $row = $api->rows("SELECT uid FROM cached_headers WHERE account_id = ? AND folder = 'INBOX' ORDER BY id DESC LIMIT 1", [$id]);
                if ($row) {
                    $replies[] = $api->postForm('toggle_flag', ['account_id' => (string) $id, 'uid' => $row[0]['uid'], 'folder' => 'INBOX']);
                }
            }
            $n++;
            if (!$status['running'] && $n > 3) {
                break;
            }
        }
        proc_close($worker);
        foreach ($accounts as $id) {
            $replies[] = $api->postForm('sync', ['account_id' => (string) $id, 'full' => '1']);
        }

        foreach ($replies as $r) {
            $this->assertSame(200, $r['status'], $r['body']);
            $this->assertStringNotContainsStringIgnoringCase('locked', $r['body']);
        }
        $this->assertStringNotContainsStringIgnoringCase('locked', (string) file_get_contents($workerLog));
        $this->assertStringNotContainsStringIgnoringCase('locked', $api->server->log());
        $this->assertStringContainsString('[worker] started', (string) file_get_contents($workerLog));

        foreach ($accounts as $user => $id) {
            $cached = array_map('intval', array_column($api->rows("SELECT uid FROM cached_headers WHERE account_id = ? AND folder = 'INBOX' ORDER BY CAST(uid AS INTEGER)", [$id]), 'uid'));
            $this->assertSame($dovecot->uids($user, 'INBOX'), $cached, "account $id: one row per message, none lost");
        }
        $api->stop();
    }
}
