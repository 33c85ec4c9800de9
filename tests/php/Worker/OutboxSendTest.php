<?php
declare(strict_types=1);

namespace Pelago\Tests\Worker;

use Pelago\Tests\Support\SmtpServer;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The worker's outbox sender against the aiosmtpd server: each row goes out
 * once, to its own address only, and never through a refused host.
 */
final class OutboxSendTest extends TestCase
{
    private static SmtpServer $smtp;
    private static string $key;
    private \PDO $db;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('outbox-send'));
        }
        require_once PELAGO_REPO . '/api/worker/loop.php';
        self::$smtp = SmtpServer::start();
        self::$key = bin2hex(random_bytes(32));
    }

    public static function tearDownAfterClass(): void
    {
        self::$smtp->stop();
    }

    protected function setUp(): void
    {
        self::$smtp->clear();
        $this->db = \Database::get();
        $this->db->exec("UPDATE outbox SET status = 'sent' WHERE status = 'pending'");
    }

    private function account(string $smtpHost = 'localhost'): int
    {
        $this->db->prepare("INSERT INTO mail_accounts (label, email, host, username, password, smtp_host, smtp_port, smtp_ssl, validate_cert)
            VALUES ('Outbox', ?, 'localhost', 'user', ?, ?, ?, 0, 1)")
            ->execute(['me-' . bin2hex(random_bytes(4)) . '@example.org', encrypt_payload('secret', self::$key), $smtpHost, self::$smtp->starttlsPort()]);
        return (int) $this->db->lastInsertId();
    }

    private function queue(int $account, string $to): int
    {
        $this->db->prepare("INSERT INTO outbox (account_id, to_email, to_name, subject, body_text, body_html, status)
            VALUES (?, ?, '', 'Queued', 'text', '<p>html</p>', 'pending')")->execute([$account, $to]);
        return (int) $this->db->lastInsertId();
    }

    /** @return array<int,array{status:string,error:?string}> */
    private function rows(array $ids): array
    {
        $st = $this->db->prepare('SELECT id, status, error FROM outbox WHERE id IN (' . implode(',', $ids) . ') ORDER BY id');
        $st->execute();
        $out = [];
        foreach ($st->fetchAll(\PDO::FETCH_ASSOC) as $r) {
            $out[(int) $r['id']] = ['status' => $r['status'], 'error' => $r['error']];
        }
        return $out;
    }

    private static function clock(callable $onSleep): \WorkerClock
    {
        return new \WorkerClock(static fn (): float => microtime(true) * 1000, $onSleep);
    }

    public function testTwoSendersNeverSendOneRowTwice(): void
    {
        $account = $this->account();
        $ids = [$this->queue($account, 'first@example.net'), $this->queue($account, 'second@example.net')];
        // The first sender read both rows; during its pause after the first, a
        // second sender runs over what is still pending.
        $second = false;
        $clock = self::clock(function () use (&$second): void {
            if (!$second) {
                $second = true;
                worker_process_outbox($this->db, self::$key, self::clock(static function (): void {
                }));
            }
        });
        worker_process_outbox($this->db, self::$key, $clock);

        $this->assertTrue($second);
        $this->assertSame([['first@example.net'], ['second@example.net']], array_column(self::$smtp->messages(), 'to'));
        $this->assertSame(['sent', 'sent'], array_column($this->rows($ids), 'status'));
    }

    public function testARowGoesToItsOwnAddressAndARefusedHostFailsIt(): void
    {
        $quoted = '"help,attacker@evil.test,"@bank.example';
        $good = $this->queue($this->account(), $quoted);
        $refused = $this->queue($this->account('10.0.0.9'), 'bob@example.net');
        worker_process_outbox($this->db, self::$key, self::clock(static function (): void {
        }));

        $this->assertSame([[$quoted]], array_column(self::$smtp->messages(), 'to'));
        $this->assertSame([
            $good => ['status' => 'sent', 'error' => null],
            $refused => ['status' => 'failed', 'error' => 'SMTP server host is not allowed.'],
        ], $this->rows([$good, $refused]));
    }

    /**
     * One batch's attachment goes to each of its recipients; once a row is
     * sent its bytes are dropped (the row stays), and the batch's list goes
     * with the last row that needs it. A failed row keeps its own.
     */
    public function testSentRowsDropTheirAttachmentBytes(): void
    {
        $bytes = random_bytes(3000);
        $json = json_encode([['name' => 'report.bin', 'type' => 'application/octet-stream', 'content' => base64_encode($bytes)]]);
        $good = $this->account();
        $refused = $this->account('10.0.0.9');
        $list = \Database::storeOutboxAttachments($this->db, $json);
        $failedList = \Database::storeOutboxAttachments($this->db, $json);
        $ids = [$this->queue($good, 'one@example.net'), $this->queue($good, 'two@example.net'), $this->queue($refused, 'bob@example.net')];
        $legacy = $this->queue($good, 'old@example.net');
        $this->db->prepare('UPDATE outbox SET attachments_id = ? WHERE id IN (?, ?)')->execute([$list, $ids[0], $ids[1]]);
        $this->db->prepare('UPDATE outbox SET attachments_id = ? WHERE id = ?')->execute([$failedList, $ids[2]]);
        // A row queued by an earlier version holds its own copy.
        $this->db->prepare('UPDATE outbox SET attachments = ? WHERE id = ?')->execute([$json, $legacy]);

        worker_process_outbox($this->db, self::$key, self::clock(static function (): void {
        }));

        $received = self::$smtp->messages();
        $this->assertSame([['one@example.net'], ['two@example.net'], ['old@example.net']], array_column($received, 'to'));
        foreach ($received as $m) {
            $this->assertStringContainsString(chunk_split(base64_encode($bytes), 76, "\r\n"), $m['data']);
        }
        $st = $this->db->prepare('SELECT status, attachments, attachments_id FROM outbox WHERE id IN (' . implode(',', [...$ids, $legacy]) . ') ORDER BY id');
        $st->execute();
        $this->assertSame([
            ['status' => 'sent', 'attachments' => null, 'attachments_id' => null],
            ['status' => 'sent', 'attachments' => null, 'attachments_id' => null],
            ['status' => 'failed', 'attachments' => null, 'attachments_id' => $failedList],
            ['status' => 'sent', 'attachments' => null, 'attachments_id' => null],
        ], $st->fetchAll(\PDO::FETCH_ASSOC));
        $this->assertSame([$failedList], array_map('intval', $this->db->query('SELECT id FROM outbox_attachments')->fetchAll(\PDO::FETCH_COLUMN)));
    }
}
