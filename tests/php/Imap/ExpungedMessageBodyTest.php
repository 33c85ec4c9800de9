<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A message expunged on the server (by another client) leaves the cache with
 * its row: its body, kept by the prefetch, goes with it rather than staying
 * on disk with no message to show it. Real Dovecot, the worker's folder job.
 */
final class ExpungedMessageBodyTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('expunged-body'));
        }
        require_once PELAGO_REPO . '/api/worker/loop.php';
    }

    public function testTheBodyOfAMessageExpungedOnTheServerGoesWithItsRow(): void
    {
        $dovecot = Dovecot::shared('dot');
        $user = $dovecot->addUser();
        $db = \Database::get();
        $key = bin2hex(random_bytes(32));
        $db->prepare("INSERT INTO mail_accounts (label, email, host, port, username, password) VALUES ('Expunged', ?, 'localhost', ?, ?, ?)")
            ->execute(["{$user}@example.org", $dovecot->imapsPort(), $user, encrypt_payload('secret', $key)]);
        $account = (int) $db->lastInsertId();
        $uids = $dovecot->seed($user, 'INBOX', 4, fn (int $i) => "From: a@example.org\r\nSubject: m{$i}\r\n\r\nsecret {$i}\r\n");
        $sync = function () use ($db, $account, $key): void {
            $acc = $db->query("SELECT * FROM mail_accounts WHERE id = {$account}")->fetch();
            worker_sync_folder($db, $acc, 'INBOX', $key, \WorkerClock::system());
        };
        $kept = function (string $table) use ($db, $account): array {
            $st = $db->prepare("SELECT CAST(uid AS INTEGER) FROM {$table} WHERE account_id = ? AND folder = 'INBOX' ORDER BY CAST(uid AS INTEGER)");
            $st->execute([$account]);
            return array_map('intval', $st->fetchAll(\PDO::FETCH_COLUMN));
        };

        $sync();
        $this->assertSame($uids, $kept('cached_bodies'), 'the prefetch kept every body');
        $dovecot->expunge($user, 'INBOX', [$uids[1]]);
        $sync();
        $left = array_values(array_diff($uids, [$uids[1]]));
        $this->assertSame($left, $kept('cached_headers'));
        $this->assertSame($left, $kept('cached_bodies'), 'bodies kept after UID ' . $uids[1] . ' was expunged');
    }
}
