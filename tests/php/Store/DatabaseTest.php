<?php
declare(strict_types=1);

namespace Pelago\Tests\Store;

use Pelago\Tests\Support\TempDir;
use Pelago\Tests\Support\PhpProcess;
use PHPUnit\Framework\TestCase;

/**
 * The mail store: schema of a fresh store, upgrade of an old one, the
 * full-text index, the busy retry and two processes on one file.
 * Each case runs in its own PHP process: the connection belongs to a script run.
 */
final class DatabaseTest extends TestCase
{
    private static function inStore(string $dataDir, string $code): mixed
    {
        return PhpProcess::json($dataDir, 'Database.php', $code);
    }

    public function testFreshStoreSchema(): void
    {
        $s = self::inStore(TempDir::make('db'), <<<'PHP'
            $db = Database::get();
            $out = ['objects' => [], 'columns' => []];
            foreach ($db->query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'headers_fts_%' ORDER BY type, name") as $r) {
                $out['objects'][$r['type']][] = $r['name'];
            }
            foreach ($out['objects']['table'] as $t) {
                if ($t !== 'headers_fts') {
                    $out['columns'][$t] = array_map(fn ($c) => $c['name'] . ' ' . $c['type'] . ($c['dflt_value'] !== null ? ' = ' . $c['dflt_value'] : ''), $db->query("PRAGMA table_info($t)")->fetchAll());
                }
            }
            $out['categories'] = $db->query('SELECT id, name FROM mail_categories ORDER BY id')->fetchAll(PDO::FETCH_KEY_PAIR);
            $out['fts_rebuilt'] = $db->query("SELECT value FROM mail_settings WHERE key = '_fts_rebuilt'")->fetchColumn();
            $out['journal'] = $db->query('PRAGMA journal_mode')->fetchColumn();
            echo json_encode($out);
            PHP);

        $this->assertSame(['account_sync_problems', 'app_users', 'body_prefetch_records', 'cached_bodies', 'cached_header_counts', 'cached_headers', 'contact_group_members', 'contact_groups', 'contacts',
            'drafts', 'folder_bindings', 'headers_fts', 'kept_message_marks', 'mail_accounts', 'mail_categories', 'mail_filters', 'mail_settings', 'mail_sync_events', 'move_attempts', 'outbox',
            'outbox_attachments', 'signatures', 'templates', 'worker_turns'], $s['objects']['table']);
        $this->assertSame(['idx_cached_headers_account', 'idx_cached_headers_account_folder_date', 'idx_cached_headers_date',
            'idx_cached_headers_flagged', 'idx_cached_headers_flagged_uids', 'idx_cached_headers_folder', 'idx_cached_headers_is_flagged',
            'idx_cached_headers_is_important', 'idx_cached_headers_is_read', 'idx_cached_headers_is_spam', 'idx_cached_headers_list',
            'idx_cached_headers_message', 'idx_cached_headers_read_uids', 'idx_cached_headers_starred', 'idx_cached_headers_uid',
            'idx_cached_headers_uid_number', 'idx_cached_headers_unified', 'idx_kept_message_marks_message',
            'idx_kept_message_marks_uid', 'idx_mail_filters_sender', 'idx_mail_sync_events_delivered',
            'idx_outbox_attachments', 'idx_outbox_scheduled', 'idx_outbox_status', 'idx_signatures_default'], $s['objects']['index']);
        $this->assertSame(['cached_header_counts_ad', 'cached_header_counts_ai', 'cached_header_counts_au',
            'cached_headers_ad', 'cached_headers_ai', 'cached_headers_au', 'kept_message_marks_ai'], $s['objects']['trigger']);
        $this->assertSame(['1' => 'Work', '2' => 'Personal', '3' => 'Finance'], $s['categories']);
        $this->assertSame('1', $s['fts_rebuilt']);
        $this->assertSame('wal', $s['journal']);

        $this->assertSame(['id INTEGER', "account_type TEXT = 'imap'", 'label TEXT', 'email TEXT', 'host TEXT', 'port INTEGER = 993',
            'ssl INTEGER = 1', 'validate_cert INTEGER = 1', 'username TEXT', 'password TEXT', 'smtp_host TEXT', 'smtp_port INTEGER = 465',
            'smtp_ssl INTEGER = 1', 'smtp_username TEXT', 'smtp_password TEXT', 'is_active INTEGER = 0', 'sort_order INTEGER = 0',
            'created_at DATETIME = CURRENT_TIMESTAMP', 'sync_interval INTEGER = 45', 'delete_on_server INTEGER = 1', "color TEXT = ''"],
            $s['columns']['mail_accounts']);
        $this->assertSame(['id INTEGER', 'account_id INTEGER = 1', 'uid TEXT', "folder TEXT = 'INBOX'", 'sender TEXT', 'sender_name TEXT',
            'recipient TEXT', 'subject TEXT', 'date DATETIME', 'is_read INTEGER = 0', 'is_flagged INTEGER = 0', 'size INTEGER = 0',
            'is_spam INTEGER = 0', 'ai_scanned INTEGER = 0', 'created_at DATETIME = CURRENT_TIMESTAMP', 'message_id TEXT',
            'in_reply_to TEXT', 'is_important INTEGER = 0'], $s['columns']['cached_headers']);
        $this->assertSame(['account_id INTEGER = 1', "folder TEXT = 'INBOX'", 'uid TEXT', 'html_body TEXT', 'text_body TEXT',
            'fetched_at DATETIME = CURRENT_TIMESTAMP', 'attachments TEXT'], $s['columns']['cached_bodies']);
        $this->assertSame(['id INTEGER', 'account_id INTEGER', 'to_email TEXT', 'to_name TEXT', 'subject TEXT', 'body_text TEXT',
            'body_html TEXT', 'scheduled_at DATETIME', "status TEXT = 'pending'", 'error TEXT', 'created_at DATETIME = CURRENT_TIMESTAMP',
            'attachments TEXT', 'attachments_id INTEGER'], $s['columns']['outbox']);
        $this->assertSame(['id INTEGER', 'username TEXT', 'password_hash TEXT', 'salt TEXT', 'require_login INTEGER = 1',
            'login_failures INTEGER = 0', 'locked_until INTEGER = 0', 'created_at DATETIME = CURRENT_TIMESTAMP', "remember_token TEXT = ''"],
            $s['columns']['app_users']);
        $this->assertSame(['account_id INTEGER', 'folder TEXT', 'uid TEXT', 'state TEXT', 'pid INTEGER = 0', 'reason TEXT',
            'at DATETIME = CURRENT_TIMESTAMP'], $s['columns']['body_prefetch_records']);
        $this->assertSame(['account_id INTEGER', 'folder TEXT', 'mailbox TEXT', 'uidvalidity INTEGER', 'sync_low INTEGER = 0',
            'sync_next INTEGER = 0', 'sync_below INTEGER = 0', 'sync_steps INTEGER = 0'], $s['columns']['folder_bindings']);
        $this->assertSame(['account_id INTEGER', 'cause TEXT', 'message TEXT', 'since INTEGER'], $s['columns']['account_sync_problems']);
    }

    /**
     * Stores of earlier versions, made from a fresh one: the indexes they
     * lacked are dropped (and the one they had that a longer one replaced is
     * put back), version 7 also loses the sync mark columns; none of them
     * has the table of the worker's sync problems.
     */
    public static function earlierVersions(): array
    {
        return [
            'version 7: no sync mark, none of the sync indexes' => [7,
                ['unified', 'starred', 'flagged', 'uid_number', 'read_uids', 'flagged_uids'], false, true],
            'version 8: the unread index, no UID lists of read and flagged rows' => [8, ['read_uids', 'flagged_uids'], true, false],
            'version 9: every index' => [9, [], false, false],
        ];
    }

    /**
     * @dataProvider earlierVersions
     * @param list<string> $missing
     */
    public function testAStoreOfAnEarlierVersionGainsTheSyncMarkAndIndexes(int $version, array $missing, bool $unreadIndex, bool $noMark): void
    {
        $dir = TempDir::make('db-v' . $version);
        $setUp = json_encode(['version' => $version, 'missing' => $missing, 'unread' => $unreadIndex, 'noMark' => $noMark]);
        // A folder bound by that version: its binding has no sync mark yet.
        $s = self::inStore($dir, "\$old = json_decode('{$setUp}', true);\n" . <<<'PHP'
            $db = Database::get();
            if ($old['noMark']) {
                $db->exec('DROP TABLE folder_bindings');
                $db->exec('CREATE TABLE folder_bindings (account_id INTEGER NOT NULL, folder TEXT NOT NULL, mailbox TEXT NOT NULL,
                    uidvalidity INTEGER NOT NULL, PRIMARY KEY (account_id, folder))');
            }
            $db->exec("INSERT INTO folder_bindings (account_id, folder, mailbox, uidvalidity) VALUES (1, 'INBOX', 'INBOX', 77)");
            $db->exec('DROP TABLE account_sync_problems');
            $db->exec('DROP TABLE move_attempts');
            $db->exec('DROP TABLE worker_turns');
            foreach ($old['missing'] as $name) {
                $db->exec("DROP INDEX idx_cached_headers_{$name}");
            }
            if ($old['unread']) {
                $db->exec('CREATE INDEX idx_cached_headers_unread ON cached_headers (account_id, folder, is_read)');
            }
            // Those versions reindexed a row at every update of any column.
            $db->exec('DROP TRIGGER cached_headers_au');
            $db->exec("CREATE TRIGGER cached_headers_au AFTER UPDATE ON cached_headers BEGIN
                INSERT INTO headers_fts(headers_fts, rowid, subject, sender, sender_name) VALUES ('delete', old.id, old.subject, old.sender, old.sender_name);
                INSERT INTO headers_fts(rowid, subject, sender, sender_name) VALUES (new.id, new.subject, new.sender, new.sender_name);
            END");
            $db->exec('PRAGMA user_version = ' . $old['version']);
            Database::reset();
            $db = Database::get();
            echo json_encode([
                'version' => $db->query('PRAGMA user_version')->fetchColumn(),
                'binding' => Database::folderBinding($db, 1, 'INBOX'),
                'mark' => Database::folderSyncMark($db, 1, 'INBOX'),
                'problems' => Database::syncProblems($db),
                'moves' => Database::moveAttempts($db, 1, ['mailbox' => 'INBOX', 'uidvalidity' => 77], ['mailbox' => 'Archive', 'uidvalidity' => 1], ['1']),
                'turns' => Database::workerTurns($db),
                'reindexed' => (bool) preg_match('/AFTER UPDATE OF subject, sender, sender_name ON/',
                    (string) $db->query("SELECT sql FROM sqlite_master WHERE name = 'cached_headers_au'")->fetchColumn()),
                'indexes' => $db->query("SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('idx_cached_headers_unified',
                    'idx_cached_headers_starred', 'idx_cached_headers_flagged', 'idx_cached_headers_unread', 'idx_cached_headers_uid_number',
                    'idx_cached_headers_read_uids', 'idx_cached_headers_flagged_uids') ORDER BY name")->fetchAll(PDO::FETCH_COLUMN),
            ]);
            PHP);
        $this->assertSame(['version' => 14, 'binding' => ['mailbox' => 'INBOX', 'uidvalidity' => 77], 'mark' => null, 'problems' => [],
            'moves' => [], 'turns' => [], 'reindexed' => true,
            'indexes' => ['idx_cached_headers_flagged', 'idx_cached_headers_flagged_uids', 'idx_cached_headers_read_uids',
                'idx_cached_headers_starred', 'idx_cached_headers_uid_number', 'idx_cached_headers_unified']], $s);
    }

    /**
     * A store of version 11 kept marks without the message's size, sender
     * and subject, and gave them back by Message-ID alone: it gains the
     * columns, keeps its marks, and a row with the Message-ID but another
     * sender takes none of them.
     */
    public function testKeptMarksOfVersion11GainTheMessagesFingerprint(): void
    {
        $s = self::inStore(TempDir::make('db-v11'), <<<'PHP'
            $db = Database::get();
            $db->exec('DROP TRIGGER kept_message_marks_ai');
            $db->exec('DROP TABLE kept_message_marks');
            $db->exec('CREATE TABLE kept_message_marks (account_id INTEGER NOT NULL, folder TEXT NOT NULL, mailbox TEXT NOT NULL,
                uidvalidity INTEGER NOT NULL, uid TEXT NOT NULL, message_id TEXT, is_important INTEGER NOT NULL DEFAULT 0,
                is_spam INTEGER NOT NULL DEFAULT 0, ai_scanned INTEGER NOT NULL DEFAULT 0,
                PRIMARY KEY (account_id, folder, mailbox, uidvalidity, uid)) WITHOUT ROWID');
            $db->exec("CREATE TRIGGER kept_message_marks_ai AFTER INSERT ON cached_headers
                WHEN EXISTS (SELECT 1 FROM kept_message_marks k WHERE k.message_id = new.message_id)
                BEGIN UPDATE cached_headers SET is_important = 1 WHERE id = new.id; END");
            $db->exec("INSERT INTO kept_message_marks (account_id, folder, mailbox, uidvalidity, uid, message_id, is_important)
                VALUES (1, 'INBOX', 'INBOX', 7, '3', '<m@example.org>', 1)");
            $db->exec('PRAGMA user_version = 11');
            Database::reset();
            $db = Database::get();
            $db->exec("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, size, message_id)
                VALUES (1, '9', 'INBOX', 'stranger@example.net', 'copy', 120, '<m@example.org>')");
            echo json_encode([
                'columns' => array_column($db->query('PRAGMA table_info(kept_message_marks)')->fetchAll(), 'name'),
                'kept' => (int) $db->query('SELECT COUNT(*) FROM kept_message_marks')->fetchColumn(),
                'important' => (int) $db->query("SELECT is_important FROM cached_headers WHERE uid = '9'")->fetchColumn(),
            ]);
            PHP);
        $this->assertSame(['columns' => ['account_id', 'folder', 'mailbox', 'uidvalidity', 'uid', 'message_id', 'is_important', 'is_spam',
            'ai_scanned', 'size', 'sender', 'subject'], 'kept' => 1, 'important' => 0], $s);
    }

    public function testOldStoreIsUpgradedInPlaceWithItsData(): void
    {
        $dir = TempDir::make('db-old');
        $old = new \PDO('sqlite:' . $dir . '/mail.sqlite');
        $old->exec((string) file_get_contents(__DIR__ . '/old-store.sql'));
        unset($old);

        $s = self::inStore($dir, <<<'PHP'
            $db = Database::get();
            echo json_encode([
                'account' => $db->query('SELECT label, sync_interval, delete_on_server, color FROM mail_accounts')->fetch(),
                'last_columns' => array_slice(array_column($db->query('PRAGMA table_info(mail_accounts)')->fetchAll(), 'name'), -3),
                'bodies' => $db->query('SELECT folder, uid, text_body FROM cached_bodies ORDER BY CAST(uid AS INTEGER)')->fetchAll(PDO::FETCH_NUM),
                'fts' => $db->query("SELECT rowid FROM headers_fts WHERE headers_fts MATCH 'quarterly'")->fetchAll(PDO::FETCH_COLUMN),
                'bindings' => $db->query('SELECT COUNT(*) FROM folder_bindings')->fetchColumn(),
                'counts' => $db->query('SELECT account_id, folder, is_spam, total, unread FROM cached_header_counts ORDER BY 1, 2, 3')->fetchAll(PDO::FETCH_NUM),
                'direct' => $db->query("SELECT COALESCE(account_id, -1), COALESCE(folder, ''), COALESCE(is_spam, -1), COUNT(*), SUM(COALESCE(is_read = 0, 0))
                    FROM cached_headers GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")->fetchAll(PDO::FETCH_NUM),
            ]);
            PHP);
        $this->assertSame(['label' => 'Old', 'sync_interval' => 45, 'delete_on_server' => 1, 'color' => ''], $s['account']);
        $this->assertSame(['sync_interval', 'delete_on_server', 'color'], $s['last_columns']);
        $this->assertSame([['Archive', '7', 'report'], ['INBOX', '9', 'lunch'], ['INBOX', '11', 'orphan body']], $s['bodies']);
        $this->assertSame([1], $s['fts']);
        $this->assertSame(0, $s['bindings'], 'no folder is bound until it is synced again');
        $this->assertNotSame([], $s['direct']);
        $this->assertSame($s['direct'], $s['counts'], 'the list counts of the old headers are filled in');
    }

    public function testFullTextIndexFollowsTheHeaders(): void
    {
        $s = self::inStore(TempDir::make('db'), <<<'PHP'
            $db = Database::get();
            $ins = $db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, sender_name, subject, date) VALUES (1, ?, 'INBOX', ?, ?, ?, '2024-01-01T00:00:00Z')");
            $ins->execute(['1', 'anna@example.org', 'Anna Lind', 'Invoice for March']);
            $ins->execute(['2', 'bob@example.org', 'Bob', 'Holiday photos']);
            $find = fn (string $q) => $db->query("SELECT rowid FROM headers_fts WHERE headers_fts MATCH " . $db->quote($q))->fetchAll(PDO::FETCH_COLUMN);
            $out = ['insert' => $find('invoice'), 'name' => $find('lind')];
            $db->exec("UPDATE cached_headers SET is_read = 1 WHERE uid = '1'");
            $out['after_read'] = $find('invoice');
            $db->exec("UPDATE cached_headers SET subject = 'Receipt' WHERE uid = '1'");
            $out['old_subject'] = $find('invoice');
            $out['new_subject'] = $find('receipt');
            $db->exec("DELETE FROM cached_headers WHERE uid = '2'");
            $out['deleted'] = $find('holiday');
            $db->exec('DELETE FROM mail_categories');
            Database::reset();
            $out['categories'] = (int) Database::get()->query('SELECT COUNT(*) FROM mail_categories')->fetchColumn();
            echo json_encode($out);
            PHP);
        $this->assertSame(['insert' => [1], 'name' => [1], 'after_read' => [1], 'old_subject' => [], 'new_subject' => [1], 'deleted' => [], 'categories' => 3], $s);
    }

    public function testRetryOnlyRetriesBusyStores(): void
    {
        $s = self::inStore(TempDir::make('db'), <<<'PHP'
            $sleeps = [];
            Database::$sleeper = function (int $ms) use (&$sleeps) { $sleeps[] = $ms; };
            $busy = fn () => new PDOException('SQLSTATE[HY000]: General error: 5 database is locked');
            $out = [];

            $n = 0;
            $out['busy_busy_ok'] = [Database::retry(function () use (&$n, $busy) { if (++$n < 3) { throw $busy(); } return 'ok'; }), $n, $sleeps];

            $sleeps = []; $n = 0;
            try {
                Database::retry(function (PDO $db) use (&$n) { $n++; $db->exec("INSERT INTO mail_categories (name) VALUES ('Work')"); });
            } catch (PDOException $e) { $out['constraint'] = [$n, $sleeps, $e->getCode()]; }

            $sleeps = []; $n = 0;
            try {
                Database::retry(function (PDO $db) use (&$n) { $n++; $db->query('SELECT * FROM no_such_table'); });
            } catch (PDOException $e) { $out['missing_table'] = [$n, $sleeps]; }

            $sleeps = []; $n = 0;
            try {
                Database::retry(function () use (&$n, $busy) { $n++; throw $busy(); });
            } catch (PDOException $e) { $out['always_busy'] = [$n, $sleeps]; }

            $out['null'] = Database::retry(fn () => null);
            echo json_encode($out);
            PHP);
        $this->assertSame(['ok', 3, [200, 400]], $s['busy_busy_ok']);
        $this->assertSame([1, [], '23000'], $s['constraint']);
        $this->assertSame([1, []], $s['missing_table']);
        $this->assertSame([8, [200, 400, 600, 800, 1000, 1200, 1400]], $s['always_busy']);
        $this->assertNull($s['null']);
    }

    public function testFailedWriteTransactionLeavesNothingWritten(): void
    {
        $s = self::inStore(TempDir::make('db'), <<<'PHP'
            $out = [];
            try {
                Database::writeTransaction(function (PDO $db) {
                    $db->exec("INSERT INTO contacts (email) VALUES ('half@example.org')");
                    $db->exec("UPDATE mail_categories SET name = 'Changed' WHERE id = 1");
                    throw new RuntimeException('refused halfway');
                });
            } catch (RuntimeException $e) {
                $out['error'] = $e->getMessage();
            }
            // A callback error that is not a busy store runs once: it is no reason to try again.
            $n = 0;
            try {
                Database::writeTransaction(function (PDO $db) use (&$n) { $n++; $db->exec("INSERT INTO mail_categories (name) VALUES ('Work')"); });
            } catch (PDOException $e) {
                $out['constraint'] = [$n, $e->getCode()];
            }
            $db = Database::get();
            $out['contacts'] = (int) $db->query('SELECT COUNT(*) FROM contacts')->fetchColumn();
            $out['categories'] = $db->query('SELECT name FROM mail_categories ORDER BY id')->fetchAll(PDO::FETCH_COLUMN);
            // Nothing stays open on the connection: another one writes at once, and so does this one.
            $other = new PDO('sqlite:' . DB_PATH, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
            $other->exec('PRAGMA busy_timeout = 0');
            $other->exec("INSERT INTO contacts (email) VALUES ('other@example.org')");
            $out['next'] = Database::writeTransaction(function (PDO $db) {
                $db->exec("INSERT INTO contacts (email) VALUES ('next@example.org')");
                return Database::writeTransaction(fn (PDO $inner) => (int) $inner->query('SELECT COUNT(*) FROM contacts')->fetchColumn());
            });
            echo json_encode($out);
            PHP);
        $this->assertSame('refused halfway', $s['error']);
        $this->assertSame([1, '23000'], $s['constraint']);
        $this->assertSame(0, $s['contacts']);
        $this->assertSame(['Work', 'Personal', 'Finance'], $s['categories']);
        $this->assertSame(2, $s['next'], 'the inner call joins the outer transaction and sees its row');
    }

    public function testWriteTransactionWaitsOutABusyStore(): void
    {
        $s = self::inStore(TempDir::make('db'), <<<'PHP'
            $db = Database::get();
            // Another connection holds the write lock until the second retry sleep.
            $other = new PDO('sqlite:' . DB_PATH, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
            $other->exec('BEGIN IMMEDIATE');
            $other->exec("INSERT INTO contacts (email) VALUES ('holder@example.org')");
            $sleeps = [];
            Database::$sleeper = function (int $ms) use (&$sleeps, $other) {
                $sleeps[] = $ms;
                if (count($sleeps) === 2) {
                    $other->exec('COMMIT');
                }
            };
            $db->exec('PRAGMA busy_timeout = 0');
            $runs = 0;
            $out = ['result' => Database::writeTransaction(function (PDO $db) use (&$runs) {
                $runs++;
                $db->exec("INSERT INTO contacts (email) VALUES ('waiting@example.org')");
                return 'written';
            })];
            $out += ['runs' => $runs, 'sleeps' => $sleeps];

            // Busy in the middle of the work: what the attempt wrote goes, and the work runs again from its start.
            $runs = 0; $sleeps = [];
            Database::writeTransaction(function (PDO $db) use (&$runs) {
                $runs++;
                $db->exec("INSERT INTO contacts (email) VALUES ('once-" . $runs . "@example.org')");
                if ($runs === 1) {
                    throw new PDOException('SQLSTATE[HY000]: General error: 5 database is locked');
                }
            });
            $out['midway'] = [$runs, $sleeps];
            $out['contacts'] = $db->query('SELECT email FROM contacts ORDER BY id')->fetchAll(PDO::FETCH_COLUMN);
            echo json_encode($out);
            PHP);
        $this->assertSame('written', $s['result']);
        $this->assertSame([1, [200, 400]], [$s['runs'], $s['sleeps']], 'free on the third attempt; the work ran once');
        $this->assertSame([2, [200]], $s['midway']);
        $this->assertSame(['holder@example.org', 'waiting@example.org', 'once-2@example.org'], $s['contacts']);
    }

    public function testTwoProcessesShareTheStore(): void
    {
        $dir = TempDir::make('db-two');
        self::inStore($dir, 'Database::get(); echo "1";');
        // One process holds a write transaction for a moment; the other's write waits and succeeds.
        $holder = proc_open([PHP_BINARY, '-r', 'require ' . var_export(PELAGO_REPO . '/api/Database.php', true) . '; $db = Database::get();'
            . ' $db->exec("BEGIN IMMEDIATE"); $db->exec("INSERT INTO contacts (email) VALUES (\'first@example.org\')"); echo "held\n"; usleep(1500000); $db->exec("COMMIT");'],
            [1 => ['pipe', 'w']], $pipes, null, array_merge(getenv(), ['PELAGO_DATA_DIR' => $dir]));
        $this->assertSame("held\n", fgets($pipes[1]));
        $s = self::inStore($dir, <<<'PHP'
            Database::retry(function (PDO $db) { $db->exec("INSERT INTO contacts (email) VALUES ('second@example.org')"); });
            echo json_encode(Database::get()->query('SELECT email FROM contacts ORDER BY id')->fetchAll(PDO::FETCH_COLUMN));
            PHP);
        proc_close($holder);
        $this->assertSame(['first@example.org', 'second@example.org'], $s);
    }

    public function testFirstStartRaceMigratesOnce(): void
    {
        // Several rounds of six processes opening one new store at the same moment.
        for ($round = 0; $round < 5; $round++) {
            $dir = TempDir::make('db-race');
            $procs = [];
            $pipes = [];
            for ($i = 0; $i < 6; $i++) {
                $procs[] = proc_open([PHP_BINARY, '-r', 'require ' . var_export(PELAGO_REPO . '/api/Database.php', true) . '; Database::get(); echo "ok";'],
                    [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes[$i], null, array_merge(getenv(), ['PELAGO_DATA_DIR' => $dir]));
            }
            foreach ($procs as $i => $p) {
                $this->assertSame('ok', stream_get_contents($pipes[$i][1]) . stream_get_contents($pipes[$i][2]), "round $round");
                proc_close($p);
            }
            $db = new \PDO('sqlite:' . $dir . '/mail.sqlite');
            $this->assertSame(3, (int) $db->query('SELECT COUNT(*) FROM mail_categories')->fetchColumn());
            $this->assertSame('wal', $db->query('PRAGMA journal_mode')->fetchColumn());
        }
    }
}
