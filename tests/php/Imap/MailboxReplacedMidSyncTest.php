<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Another client deletes a folder's mailbox and creates one of the same name
 * in the middle of a sync (the server ends the link: "Mailbox was deleted
 * under us"). A UID of the new mailbox names another message than the same
 * UID of the old one: nothing fetched from the new mailbox is filed under the
 * old mailbox's rows. Real Dovecot behind the fault proxy, the worker's own
 * folder job.
 */
final class MailboxReplacedMidSyncTest extends TestCase
{
    private Dovecot $dovecot;
    private ImapFaultProxy $proxy;
    private string $user;
    private int $account;
    private string $key;
    private \PDO $db;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('mailbox-replaced'));
        }
        require_once PELAGO_REPO . '/api/worker/loop.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('dot');
        $this->proxy = ImapFaultProxy::start($this->dovecot->imapsPort());
        $this->user = $this->dovecot->addUser(null, 'secret', ['INBOX.Trash']);
        $this->db = \Database::get();
        $this->key = bin2hex(random_bytes(32));
        $this->db->prepare("INSERT INTO mail_accounts (label, email, host, port, username, password) VALUES ('Replaced', ?, 'localhost', ?, ?, ?)")
            ->execute(["{$this->user}@example.org", $this->proxy->port(), $this->user, encrypt_payload('secret', $this->key)]);
        $this->account = (int) $this->db->lastInsertId();
    }

    protected function tearDown(): void
    {
        $this->proxy->stop();
    }

    private function workerSync(): void
    {
        $acc = $this->db->query("SELECT * FROM mail_accounts WHERE id = {$this->account}")->fetch();
        $log = ini_set('error_log', dirname(DB_PATH) . '/mailbox-replaced-worker.log');
        try {
            worker_sync_folder($this->db, $acc, 'Trash', $this->key, \WorkerClock::system());
        } finally {
            ini_set('error_log', $log === false ? '' : $log);
        }
    }

    private function mail(string $subject): string
    {
        return "From: a@example.org\r\nMessage-ID: <{$subject}.{$this->user}@example.org>\r\nSubject: {$subject}\r\n\r\n{$subject}\r\n";
    }

    private function appendCommand(string $subject): string
    {
        $raw = $this->mail($subject);
        return 'APPEND INBOX.Trash {' . strlen($raw) . "+}\r\n" . $raw;
    }

    /** @return array<string, string> uid => "subject: the kept body's text" for the rows whose body is kept */
    private function rowsWithBodies(): array
    {
        $st = $this->db->prepare("SELECT h.uid, h.subject, b.text_body FROM cached_headers h
            JOIN cached_bodies b ON b.account_id = h.account_id AND b.folder = h.folder AND b.uid = h.uid
            WHERE h.account_id = ? AND h.folder = 'Trash' ORDER BY CAST(h.uid AS INTEGER)");
        $st->execute([$this->account]);
        $out = [];
        foreach ($st->fetchAll() as $r) {
            $out[$r['uid']] = $r['subject'] . ': ' . trim((string) $r['text_body']);
        }
        return $out;
    }

    /**
     * The headers of n1 and n2 come from the old mailbox; before their bodies
     * are fetched the mailbox is replaced by one holding x1..x4, whose UID 4
     * is x4. Whatever this sync keeps or drops, no row holds x4's body.
     */
    public function testABodyFetchedAfterTheMailboxWasReplacedIsNeverKeptForTheOldMailboxsMessage(): void
    {
        $this->dovecot->seed($this->user, 'INBOX.Trash', 3, fn (int $i) => $this->mail("m{$i}"));
        $this->workerSync();
        $this->dovecot->append($this->user, 'INBOX.Trash', $this->mail('n1'));
        $this->dovecot->append($this->user, 'INBOX.Trash', $this->mail('n2'));
        $this->proxy->clear();
        // The first FETCH holding it is the new headers' own; the next is the first body's.
        $this->proxy->meanwhile('FETCH', $this->user, ['DELETE INBOX.Trash', 'CREATE INBOX.Trash', $this->appendCommand('x1'),
            $this->appendCommand('x2'), $this->appendCommand('x3'), $this->appendCommand('x4')], 'BODY.PEEK[', 1);
        $this->workerSync();
        $this->assertSame(['FETCH meanwhile'], $this->proxy->faultsMet());

        foreach ($this->rowsWithBodies() as $uid => $row) {
            [$subject, $text] = explode(': ', $row, 2);
            $this->assertSame($subject, $text, "UID {$uid} keeps its own message's body; commands: " . implode(' | ', $this->proxy->commands()));
        }
    }
}
