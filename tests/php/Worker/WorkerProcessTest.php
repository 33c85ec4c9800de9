<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\SmtpServer;
use PHPUnit\Framework\TestCase;

/** The real worker process (php api.phar worker) against Dovecot and the SMTP test server. */
final class WorkerProcessTest extends TestCase
{
    private static Dovecot $dovecot;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
    }

    private static function mail(string $from, string $subject, int $n): string
    {
        $subjectLine = $subject === '' ? '' : "Subject: $subject\r\n";
        return "From: $from\r\nTo: someone@example.org\r\n{$subjectLine}Date: " . date('r', 1700000000 + $n * 60)
            . "\r\nMessage-ID: <w$n." . bin2hex(random_bytes(4)) . "@example.org>\r\n\r\nBody $n\r\n";
    }

    public function testNewUnreadMailGivesOneEventEach(): void
    {
        $api = new MailApi();
        $user = self::$dovecot->addUser();
        $id = $api->insertAccount(['label' => 'Work', 'host' => 'localhost', 'port' => self::$dovecot->imapsPort(), 'username' => $user, 'email' => "$user@example.org"]);
        // A first sync of an empty INBOX, as a running worker would have done.
        $log = $api->runWorker($api->masterKey);
        $this->assertStringContainsString('[worker] started', $log);

        self::$dovecot->append($user, 'INBOX', self::mail('"Anna Lind" <anna@example.org>', 'Quarterly numbers', 1));
        self::$dovecot->append($user, 'INBOX', self::mail('bob@example.org', '', 2));
        self::$dovecot->append($user, 'INBOX', self::mail('Carl <carl@example.org>', 'Lunch?', 3));
        self::$dovecot->append($user, 'INBOX', self::mail('dora@example.org', 'Already read', 4), ['\Seen']);
        $api->runWorker($api->masterKey);

        $events = $api->rows('SELECT account_id, sender, subject, account_label FROM mail_sync_events ORDER BY subject');
        $this->assertSame([
            ['account_id' => $id, 'sender' => 'bob@example.org', 'subject' => '(No Subject)', 'account_label' => 'Work'],
            ['account_id' => $id, 'sender' => 'Carl', 'subject' => 'Lunch?', 'account_label' => 'Work'],
            ['account_id' => $id, 'sender' => 'Anna Lind', 'subject' => 'Quarterly numbers', 'account_label' => 'Work'],
        ], $events);
        // Reading never set \Seen on the server, and a second run adds nothing.
        $api->runWorker($api->masterKey);
        $this->assertCount(3, $api->rows('SELECT id FROM mail_sync_events'));
        $api->stop();
    }

    public function testCatchUpGivesNoEventsAndUnreadableKeySkipsTheAccount(): void
    {
        $api = new MailApi();
        $user = self::$dovecot->addUser();
        self::$dovecot->seed($user, 'INBOX', 25);
        $api->insertAccount(['host' => 'localhost', 'port' => self::$dovecot->imapsPort(), 'username' => $user]);

        $log = $api->runWorker(str_repeat('0', 64));
        $this->assertStringContainsString('cannot be decrypted', $log);
        $this->assertStringNotContainsString('v1:', $log, 'the encrypted text never goes to the server');
        $this->assertSame([], $api->rows('SELECT id FROM cached_headers'));

        $api->runWorker($api->masterKey);
        $this->assertCount(25, $api->rows('SELECT id FROM cached_headers'));
        $this->assertSame([], $api->rows('SELECT id FROM mail_sync_events'));
        $api->stop();
    }

    public function testOutboxSendsDueRowsOnceAndRecoversInterruptedOnes(): void
    {
        $smtp = SmtpServer::start(['user' => 'sender', 'password' => 'smtp-pw']);
        $api = new MailApi();
        $id = $api->insertAccount(['email' => 'me@example.org', 'label' => 'Me', 'smtp_host' => 'localhost',
            'smtp_port' => $smtp->starttlsPort(), 'smtp_ssl' => 0, 'smtp_username' => 'sender', 'smtp_password' => 'smtp-pw']);
        $db = $api->db();
        $ins = $db->prepare("INSERT INTO outbox (account_id, to_email, to_name, subject, body_text, body_html, scheduled_at, status, attachments) VALUES (?, ?, '', ?, 'text', '<p>html</p>', ?, ?, ?)");
        $attachment = json_encode([['name' => 'a"b/c.txt', 'type' => 'text/plain', 'content' => base64_encode('hello')]]);
        $ins->execute([$id, 'one@example.org', 'First', null, 'pending', $attachment]);
        $ins->execute([$id, 'two@example.org', 'Second', '2000-01-01 00:00:00', 'pending', null]);
        $ins->execute([$id, 'three@example.org', 'Third', null, 'pending', null]);
        $ins->execute([$id, 'later@example.org', 'Later', '2999-01-01 00:00:00', 'pending', null]);
        $ins->execute([$id, 'stuck@example.org', 'Stuck', null, 'sending', null]);

        $api->runWorker(null);
        $this->assertSame(['pending', 'pending', 'pending', 'pending'], array_column($api->rows("SELECT status FROM outbox WHERE status != 'failed' ORDER BY id"), 'status'),
            'without a key due rows wait');

        $api->runWorker($api->masterKey);
        $messages = $smtp->waitForMessages(3);
        $this->assertSame(['one@example.org', 'two@example.org', 'three@example.org'], array_map(fn ($m) => $m['to'][0], $messages));
        $this->assertSame('sender', $messages[0]['auth_user']);
        $this->assertStringContainsString('name="abc.txt"', $messages[0]['data']);
        $this->assertSame(
            [['sent', null], ['sent', null], ['sent', null], ['pending', null]],
            array_map(fn ($r) => [$r['status'], $r['error']], $api->rows("SELECT status, error FROM outbox WHERE to_email != 'stuck@example.org' ORDER BY id")));
        $stuck = $api->rows("SELECT status, error FROM outbox WHERE to_email = 'stuck@example.org'")[0];
        $this->assertSame('failed', $stuck['status']);
        $this->assertStringContainsString('may or may not have been sent', $stuck['error']);
        // A row scheduled for later still waits, so no completion event yet.
        $this->assertSame([], $api->rows("SELECT uid FROM mail_sync_events WHERE uid LIKE 'outbox_complete_%'"));

        $db->exec("UPDATE outbox SET scheduled_at = '2000-01-01 00:00:00' WHERE to_email = 'later@example.org'");
        $api->runWorker($api->masterKey);
        $smtp->waitForMessages(4);
        $event = $api->rows("SELECT subject, account_label FROM mail_sync_events WHERE uid LIKE 'outbox_complete_%'");
        $this->assertSame([['subject' => 'All queued emails have been sent successfully.', 'account_label' => 'Outbox Complete']], $event);
        $this->assertCount(4, $smtp->messages(), 'nothing was sent twice');
        $api->stop();
        $smtp->stop();
    }

    /**
     * A job its server holds past the worker's limit (here 2 s, below the
     * conversation's own silence bound) is ended alone, named, and counted as
     * a stall that the next worker keeps: it does not run that account first.
     */
    public function testAJobHeldPastItsLimitEndsAloneAsAStallTheNextWorkerKeeps(): void
    {
        $api = new MailApi();
        $proxy = DropProxy::start(self::$dovecot->imapsPort(), 0, 'stall');
        $id = $api->insertAccount(['host' => 'localhost', 'port' => $proxy->port(), 'username' => self::$dovecot->addUser()]);
        $log = $api->runWorker($api->masterKey, 1, ['PELAGO_WORKER_JOB_LIMIT' => '2']);
        $this->assertStringContainsString("sync failed account {$id} folder INBOX: the mail server did not answer within 2 seconds", $log);
        $this->assertStringContainsString("account {$id} waits 60 s before its next check (1 stall(s) in a row)", $log);
        $this->assertSame([['cause' => 'silent', 'message' => 'The mail server stopped answering.']],
            $api->rows('SELECT cause, message FROM account_sync_problems WHERE account_id = ?', [$id]), 'the page is told too');

        $connections = $proxy->stats()['connections'];
        $log = $api->runWorker($api->masterKey, 1);
        $this->assertStringNotContainsString("sync failed account {$id}", $log);
        $this->assertSame($connections, $proxy->stats()['connections'], 'the restarted worker left the stalled account waiting');
        $proxy->stop();
        $api->stop();
    }

    /** Who left a body's prefetch record 'working', and whether the next worker takes it as abandoned. */
    public static function workingRecords(): array
    {
        return [
            'a worker that ended midway (a fatal error cannot be caught)' => ['ended', true],
            'a process that lives on but prepares nothing (a server worker whose request ended in a fatal error)' => ['alive', true],
            'a process preparing it now' => ['preparing', false],
        ];
    }

    /**
     * A body whose preparation stopped midway leaves a record; the next
     * worker skips that body, says so once, marks it failed and prefetches
     * the rest; opening the message still reads it. A record of a process
     * that is preparing the body right now is left alone.
     *
     * @dataProvider workingRecords
     */
    public function testABodyLeftWorkingIsSkippedAndFailedOnceNoOneIsPreparingIt(string $holder, bool $abandoned): void
    {
        $api = new MailApi();
        $user = self::$dovecot->addUser();
        $id = $api->insertAccount(['host' => 'localhost', 'port' => self::$dovecot->imapsPort(), 'username' => $user]);
        $uids = [];
        foreach ([1, 2, 3] as $n) {
            $uids[] = self::$dovecot->append($user, 'INBOX', self::mail('a@example.org', "Message $n", $n));
        }
        $proc = null;
        $proxy = null;
        try {
            if ($holder === 'preparing') {
                // It prepares the body over a link that fell silent, and stays at it.
                $proxy = DropProxy::start(self::$dovecot->imapsPort(), 0, 'stall');
                $proc = proc_open([PHP_BINARY, __DIR__ . '/fixtures/prepare-body.php', PELAGO_REPO, (string) $proxy->port(), $user,
                    (string) $id, (string) $uids[1]], [1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes,
                    null, ['PELAGO_DATA_DIR' => $api->server->dataDir] + getenv());
                $pid = proc_get_status($proc)['pid'];
                for ($i = 0; $i < 600 && $api->rows('SELECT pid FROM body_prefetch_records WHERE account_id = ?', [$id]) === []; $i++) {
                    usleep(100000);
                }
                $this->assertSame([['pid' => $pid]], $api->rows('SELECT pid FROM body_prefetch_records WHERE account_id = ?', [$id]));
            } else {
                $proc = proc_open($holder === 'ended' ? ['true'] : ['sleep', '600'], [], $pipes);
                $pid = proc_get_status($proc)['pid'];
                if ($holder === 'ended') {
                    proc_close($proc);
                    $proc = null;
                }
                $api->db()->prepare("INSERT INTO body_prefetch_records (account_id, folder, uid, state, pid) VALUES (?, 'INBOX', ?, 'working', ?)")
                    ->execute([$id, (string) $uids[1], $pid]);
            }

            $log = $api->runWorker($api->masterKey);
            $this->assertSame([(string) $uids[0], (string) $uids[2]],
                array_column($api->rows('SELECT uid FROM cached_bodies WHERE account_id = ? ORDER BY uid', [$id]), 'uid'), $log);
            $record = $api->rows('SELECT state, pid FROM body_prefetch_records WHERE account_id = ?', [$id]);
            $this->assertSame([['state' => $abandoned ? 'failed' : 'working', 'pid' => $pid]], $record);
            $this->assertSame($abandoned ? 1 : 0,
                substr_count($log, "IMAP body prefetch skips UID {$uids[1]} of INBOX: the process preparing it stopped (process {$pid})"), $log);
        } finally {
            if ($proc !== null) {
                proc_terminate($proc, 9);
                proc_close($proc);
            }
            $proxy?->stop();
        }
        $body = $api->ok($api->get('get_body', ['uid' => (string) $uids[1], 'account_id' => $id, 'folder' => 'INBOX']));
        $this->assertSame("Body 2\r\n", $body['data']['text']);
        $api->stop();
    }

    public function testWebRequestIsRefused(): void
    {
        $api = new MailApi();
        $r = $api->server->request('GET', '/api/worker.php');
        $this->assertSame([403, ''], [$r['status'], $r['body']]);
        $api->stop();
    }
}
