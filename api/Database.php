<?php
// The mail store: the one SQLite connection of a script run, the busy retry
// shared by the API server and the worker, and the schema with its migrations.
//
// Divisions, in order: connection; busy retry and write transactions; folder
// bindings; unfinished moves; kept marks; body prefetch records; outbox
// attachments; sync problems; the worker's turns; migration; schema statements.
declare(strict_types=1);

require_once __DIR__ . '/config.php';

final class Database
{
    /** Raised each time the schema below changes; stored in PRAGMA user_version. */
    public const SCHEMA_VERSION = 14;

    private static ?PDO $pdo = null;

    /** @var callable(int):void sleeps the given milliseconds; tests replace it */
    public static $sleeper = null;

    /** Depth of writeTransaction calls running now; an inner call joins the outer one. */
    private static int $writeDepth = 0;

    // ---- connection -------------------------------------------------------

    public static function get(): PDO
    {
        if (self::$pdo !== null) {
            return self::$pdo;
        }
        $dir = dirname(DB_PATH);
        if (!is_dir($dir)) {
            @mkdir($dir, 0700, true);
        }
        // Nothing is written into a data folder the rule refuses (the worker
        // too), and a store another user planted (or their link) is never opened.
        pelago_check_data_folder();
        pelago_check_own_files(pelago_store_files());
        // A web worker keeps its connection from one request to the next: opening
        // the file, its log index and its schema anew cost more than most requests.
        // The key names the file's inode, so a store deleted or replaced meanwhile
        // gets a connection of its own, never the old file's.
        $inode = PHP_SAPI === 'cli-server' ? @fileinode(DB_PATH) : false;
        $persistent = $inode !== false ? 'pelago-store-' . $inode : false;
        // The store holds mail and encrypted secrets: owner-only from its creation on.
        $umask = umask(0077);
        try {
            $pdo = new PDO('sqlite:' . DB_PATH, null, null, [
                PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
                PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
                PDO::ATTR_EMULATE_PREPARES => false,
                // Busy waiting from the first statement on: switching a new file to WAL
                // needs a lock that the other process may hold at its own first start.
                PDO::ATTR_TIMEOUT => 30,
                PDO::ATTR_PERSISTENT => $persistent,
            ]);
        } finally {
            umask($umask);
        }
        self::$pdo = $pdo;
        if ($persistent !== false) {
            self::endOpenTransaction($pdo);
            // A request that ends inside a transaction must not leave the store locked.
            register_shutdown_function(static fn () => self::endOpenTransaction($pdo));
        }
        self::switchToWal($pdo);
        $pdo->exec('PRAGMA busy_timeout = 30000;');
        $pdo->exec('PRAGMA foreign_keys = ON;');
        $pdo->exec('PRAGMA synchronous = NORMAL;');
        // A statement that fires triggers (every header insert: the counts and
        // the full-text index) keeps a statement journal; on disk it cost about
        // seventeen page writes to a temporary file per row inserted.
        $pdo->exec('PRAGMA temp_store = MEMORY;');
        self::migrate();
        return $pdo;
    }

    /**
     * Switching a new file to WAL answers "locked" at once, without waiting,
     * while another process opens the same new file: on a first start the API
     * server and the worker do just that. The switch is retried briefly.
     */
    private static function switchToWal(PDO $pdo): void
    {
        for ($attempt = 1; ; $attempt++) {
            try {
                $pdo->exec('PRAGMA journal_mode = WAL;');
                return;
            } catch (PDOException $e) {
                if (!self::isBusy($e) || $attempt >= 100) {
                    throw $e;
                }
                usleep(10000 * min($attempt, 10));
            }
        }
    }

    /** Rolls back what a request left open on a connection kept between requests. */
    private static function endOpenTransaction(PDO $pdo): void
    {
        // PDO does not see a transaction begun by a statement: ROLLBACK is cheap and
        // fails harmlessly when nothing is open.
        try {
            $pdo->exec('ROLLBACK');
        } catch (PDOException) {
        }
    }

    /** Forgets the connection of this run (the worker after a fatal store error; tests). */
    public static function reset(): void
    {
        self::$pdo = null;
    }

    // ---- busy retry and write transactions --------------------------------

    /**
     * Runs $callback with the connection, again when the other process holds
     * the store. Only SQLite's busy (5) and locked (6) count: anything else
     * (a missing table, a constraint, a corrupt file) reaches the caller at once,
     * so a callback that is not idempotent never runs twice for such an error.
     */
    public static function retry(callable $callback, int $maxRetries = 8, int $delayMs = 200): mixed
    {
        for ($attempt = 1; ; $attempt++) {
            try {
                return $callback(self::get());
            } catch (Throwable $e) {
                if (!self::isBusy($e) || $attempt >= $maxRetries) {
                    throw $e;
                }
                $sleep = self::$sleeper ?? static function (int $ms): void {
                    usleep($ms * 1000);
                };
                $sleep($delayMs * $attempt);
            }
        }
    }

    /**
     * Runs $work with the connection inside one write transaction and returns
     * what it returns. BEGIN IMMEDIATE takes the write lock before the first
     * read, so what $work reads still holds when it writes. When $work throws,
     * everything it wrote is rolled back and the error goes on to the caller;
     * when the other process holds the store, the whole transaction runs again
     * from its start, so nothing is counted or written twice. Called inside
     * another write transaction, $work simply joins it.
     *
     * @template T
     * @param callable(PDO):T $work
     * @return T
     */
    public static function writeTransaction(callable $work): mixed
    {
        if (self::$writeDepth > 0) {
            return $work(self::get());
        }
        return self::retry(static function (PDO $db) use ($work): mixed {
            // PDO does not see a transaction begun by a statement (inTransaction()
            // stays false), so this call keeps its own account of it.
            $db->exec('BEGIN IMMEDIATE');
            self::$writeDepth++;
            try {
                $result = $work($db);
                $db->exec('COMMIT');
                return $result;
            } catch (Throwable $e) {
                try {
                    $db->exec('ROLLBACK');
                } catch (PDOException) {
                    // SQLite already ended it (a failed COMMIT, a full disk): the error that did so counts.
                }
                throw $e;
            } finally {
                self::$writeDepth--;
            }
        });
    }

    public static function isBusy(Throwable $e): bool
    {
        if ($e instanceof PDOException && is_array($e->errorInfo ?? null) && isset($e->errorInfo[1])) {
            return in_array((int) $e->errorInfo[1], [5, 6], true);
        }
        $m = strtolower($e->getMessage());
        return str_contains($m, 'database is locked') || str_contains($m, 'database table is locked')
            || str_contains($m, 'database is busy');
    }

    // ---- folder bindings --------------------------------------------------

    /** @return array{mailbox:string, uidvalidity:int}|null the server mailbox a cached folder was built from */
    public static function folderBinding(PDO $db, int $accountId, string $folder): ?array
    {
        $st = $db->prepare('SELECT mailbox, uidvalidity FROM folder_bindings WHERE account_id = ? AND folder = ?');
        $st->execute([$accountId, $folder]);
        $row = $st->fetch(PDO::FETCH_ASSOC);
        $st->closeCursor();
        return is_array($row) ? ['mailbox' => (string) $row['mailbox'], 'uidvalidity' => (int) $row['uidvalidity']] : null;
    }

    /**
     * Binds a cached folder to a server mailbox. With $dropCache its cached
     * headers and bodies go in the same transaction: they were built from
     * another mailbox (or an earlier one of the same name), where their UIDs
     * name other messages. Their local marks stay behind (keepMarks).
     */
    public static function bindFolder(PDO $db, int $accountId, string $folder, string $mailbox, int $uidValidity, bool $dropCache): void
    {
        self::writeTransaction(static function (PDO $db) use ($accountId, $folder, $mailbox, $uidValidity, $dropCache): void {
            if ($dropCache) {
                self::keepMarks($db, $accountId, $folder);
                foreach (['cached_headers', 'cached_bodies', 'body_prefetch_records'] as $table) {
                    $db->prepare("DELETE FROM {$table} WHERE account_id = ? AND folder = ?")->execute([$accountId, $folder]);
                }
            }
            $db->prepare('INSERT OR REPLACE INTO folder_bindings (account_id, folder, mailbox, uidvalidity) VALUES (?, ?, ?, ?)')
                ->execute([$accountId, $folder, $mailbox, $uidValidity]);
        });
    }

    /**
     * Removes a folder's binding and its cached headers and bodies, in one
     * transaction and only while the folder is still bound as $binding (null:
     * not bound): another process may have bound it to a new mailbox and
     * filled it meanwhile. Returns the headers removed, or null when the
     * binding had changed and nothing was removed.
     *
     * @param array{mailbox:string, uidvalidity:int}|null $binding
     */
    public static function unbindFolder(PDO $db, int $accountId, string $folder, ?array $binding): ?int
    {
        return self::writeTransaction(static function (PDO $db) use ($accountId, $folder, $binding): ?int {
            if (self::folderBinding($db, $accountId, $folder) !== $binding) {
                return null;
            }
            self::keepMarks($db, $accountId, $folder);
            $removed = 0;
            foreach (['cached_headers', 'cached_bodies', 'body_prefetch_records'] as $table) {
                $st = $db->prepare("DELETE FROM {$table} WHERE account_id = ? AND folder = ?");
                $st->execute([$accountId, $folder]);
                if ($table === 'cached_headers') {
                    $removed = $st->rowCount();
                }
            }
            $db->prepare('DELETE FROM folder_bindings WHERE account_id = ? AND folder = ?')->execute([$accountId, $folder]);
            return $removed;
        });
    }

    /**
     * The sync mark of a bound folder: every server message whose UID lies in
     * [low, next) is cached, `below` server messages had a UID under low when
     * it was recorded, and `steps` quick steps ran since the last full check.
     * Null while none is recorded (a new binding, a store from before marks):
     * the next step then compares the whole folder.
     *
     * @return array{low:int, next:int, below:int, steps:int}|null
     */
    public static function folderSyncMark(PDO $db, int $accountId, string $folder): ?array
    {
        $st = $db->prepare('SELECT sync_low, sync_next, sync_below, sync_steps FROM folder_bindings WHERE account_id = ? AND folder = ?');
        $st->execute([$accountId, $folder]);
        $row = $st->fetch(PDO::FETCH_NUM);
        $st->closeCursor();
        if (!is_array($row) || (int) $row[1] <= 0 || (int) $row[0] <= 0) {
            return null;
        }
        return ['low' => (int) $row[0], 'next' => (int) $row[1], 'below' => (int) $row[2], 'steps' => (int) $row[3]];
    }

    /** Records a folder's sync mark (null forgets it); the caller holds the write transaction. */
    public static function setFolderSyncMark(PDO $db, int $accountId, string $folder, ?array $mark): void
    {
        $mark ??= ['low' => 0, 'next' => 0, 'below' => 0, 'steps' => 0];
        $db->prepare('UPDATE folder_bindings SET sync_low = ?, sync_next = ?, sync_below = ?, sync_steps = ? WHERE account_id = ? AND folder = ?')
            ->execute([$mark['low'], $mark['next'], $mark['below'], $mark['steps'], $accountId, $folder]);
    }

    /** True when the cache holds any header of the folder. */
    public static function folderHasCache(PDO $db, int $accountId, string $folder): bool
    {
        $st = $db->prepare('SELECT EXISTS(SELECT 1 FROM cached_headers WHERE account_id = ? AND folder = ?)');
        $st->execute([$accountId, $folder]);
        return (bool) $st->fetchColumn();
    }

    // ---- unfinished moves -------------------------------------------------

    /** Days an unfinished move is remembered: a retry comes long before. */
    private const MOVE_ATTEMPT_DAYS = 30;

    /**
     * Records that these messages of a source mailbox are about to be copied
     * to a target whose next UID is $target['uidnext'], before the COPY goes
     * out: a link that drops after the copy but before the source is
     * cleared leaves the record, and the retry looks for the copies from
     * that UID on instead of copying again (see ImapOperations). Records
     * older than MOVE_ATTEMPT_DAYS go at the same time.
     *
     * @param array{mailbox:string, uidvalidity:int} $source
     * @param array{mailbox:string, uidvalidity:int, uidnext:int} $target
     * @param array<string, array{id:string, size:int}> $messages UID in the source => its Message-ID and size
     */
    public static function recordMoveAttempt(PDO $db, int $accountId, array $source, array $target, array $messages): void
    {
        $now = time();
        self::writeTransaction(static function (PDO $db) use ($accountId, $source, $target, $messages, $now): void {
            $db->prepare('DELETE FROM move_attempts WHERE at < ?')->execute([$now - self::MOVE_ATTEMPT_DAYS * 86400]);
            $st = $db->prepare('INSERT OR REPLACE INTO move_attempts (account_id, mailbox, uidvalidity, uid, target, target_uidvalidity,
                target_uidnext, message_id, size, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)');
            foreach ($messages as $uid => $m) {
                $st->execute([$accountId, $source['mailbox'], $source['uidvalidity'], (int) $uid, $target['mailbox'],
                    $target['uidvalidity'], $target['uidnext'], $m['id'], $m['size'], $now]);
            }
        });
    }

    /**
     * The unfinished moves of these messages to this target (the same
     * mailbox under the same UIDVALIDITY).
     *
     * @param array{mailbox:string, uidvalidity:int} $source
     * @param array{mailbox:string, uidvalidity:int} $target
     * @param list<string> $uids
     * @return array<string, array{uidnext:int, id:string, size:int}>
     */
    public static function moveAttempts(PDO $db, int $accountId, array $source, array $target, array $uids): array
    {
        $found = [];
        foreach (array_chunk($uids, 500) as $chunk) {
            $in = implode(',', array_fill(0, count($chunk), '?'));
            $st = $db->prepare("SELECT uid, target_uidnext, message_id, size FROM move_attempts WHERE account_id = ? AND mailbox = ?
                AND uidvalidity = ? AND target = ? AND target_uidvalidity = ? AND uid IN ($in)");
            $st->execute([$accountId, $source['mailbox'], $source['uidvalidity'], $target['mailbox'], $target['uidvalidity'],
                ...array_map('intval', $chunk)]);
            foreach ($st->fetchAll(PDO::FETCH_NUM) as [$uid, $next, $id, $size]) {
                $found[(string) $uid] = ['uidnext' => (int) $next, 'id' => (string) $id, 'size' => (int) $size];
            }
        }
        return $found;
    }

    /**
     * Forgets the unfinished moves of these messages: the move ended.
     *
     * @param array{mailbox:string, uidvalidity:int} $source
     * @param list<string> $uids
     */
    public static function forgetMoveAttempts(PDO $db, int $accountId, array $source, array $uids): void
    {
        self::writeTransaction(static function (PDO $db) use ($accountId, $source, $uids): void {
            foreach (array_chunk($uids, 500) as $chunk) {
                $in = implode(',', array_fill(0, count($chunk), '?'));
                $db->prepare("DELETE FROM move_attempts WHERE account_id = ? AND mailbox = ? AND uidvalidity = ? AND uid IN ($in)")
                    ->execute([$accountId, $source['mailbox'], $source['uidvalidity'], ...array_map('intval', $chunk)]);
            }
        });
    }

    // ---- kept marks -------------------------------------------------------

    /**
     * Keeps what only this computer knows about the cached messages of a
     * folder (null: every folder of the account) before their rows go: the
     * Important mark and the screening's marks. The server holds none of it,
     * so a rebuilt row could not learn it again. A row inserted later takes
     * the marks back (trigger kept_message_marks_ai, see KEPT_MARKS): by UID
     * while its folder is bound to the same mailbox and UIDVALIDITY, else by
     * Message-ID in the same folder or when the kept marks' folder is no
     * longer bound (renamed away, or listed under another delimiter). $uids:
     * only those rows of the folder. The caller holds the write transaction.
     */
    public static function keepMarks(PDO $db, int $accountId, ?string $folder, ?array $uids = null): void
    {
        $where = $folder === null ? '' : ' AND LOWER(h.folder) = LOWER(?)';
        $args = $folder === null ? [$accountId] : [$accountId, $folder];
        if ($uids !== null) {
            // Only these rows go (a prune): the folder's other rows stay.
            $where .= ' AND h.uid IN (' . implode(', ', array_fill(0, count($uids), '?')) . ')';
            $args = array_merge($args, array_map('strval', $uids));
        }
        $db->prepare('INSERT OR REPLACE INTO kept_message_marks
                (account_id, folder, mailbox, uidvalidity, uid, message_id, size, sender, subject, is_important, is_spam, ai_scanned)
            SELECT h.account_id, h.folder, COALESCE(b.mailbox, \'\'), COALESCE(b.uidvalidity, 0), h.uid,
                   NULLIF(h.message_id, \'\'), h.size, h.sender, h.subject, h.is_important, h.is_spam, h.ai_scanned
              FROM cached_headers h
              LEFT JOIN folder_bindings b ON b.account_id = h.account_id AND b.folder = h.folder
             WHERE h.account_id = ?' . $where . '
               AND (h.is_important = 1 OR h.is_spam = 1 OR h.ai_scanned = 1)')
            ->execute($args);
    }

    // ---- body prefetch records ---------------------------------------------

    /**
     * The record of a body that a prefetch is preparing ('working', with the
     * process id) or could not prepare ('failed'), or null.
     *
     * @return array{state:string, pid:int}|null
     */
    public static function prefetchRecord(PDO $db, int $accountId, string $folder, string $uid): ?array
    {
        $st = $db->prepare('SELECT state, pid FROM body_prefetch_records WHERE account_id = ? AND folder = ? AND uid = ?');
        $st->execute([$accountId, $folder, $uid]);
        $row = $st->fetch(PDO::FETCH_ASSOC);
        $st->closeCursor();
        return is_array($row) ? ['state' => (string) $row['state'], 'pid' => (int) $row['pid']] : null;
    }

    /**
     * Notes that this process starts preparing a body; false when a record is
     * there already. The process holds its prefetch lock from here until
     * endPrefetch (see prefetchRunning).
     */
    public static function startPrefetch(PDO $db, int $accountId, string $folder, string $uid): bool
    {
        self::holdPrefetchLock();
        $pid = getmypid();
        $started = false;
        try {
            $started = self::retry(static function (PDO $db) use ($accountId, $folder, $uid, $pid): bool {
                $st = $db->prepare("INSERT OR IGNORE INTO body_prefetch_records (account_id, folder, uid, state, pid) VALUES (?, ?, ?, 'working', ?)");
                $st->execute([$accountId, $folder, $uid, $pid]);
                return $st->rowCount() === 1;
            });
        } finally {
            if (!$started) {
                self::releasePrefetchLock();
            }
        }
        return $started;
    }

    /** Ends a prefetch: its record goes when it succeeded (or may succeed later), else it stays as failed with the reason. */
    public static function endPrefetch(PDO $db, int $accountId, string $folder, string $uid, ?string $failure): void
    {
        try {
            self::retry(static function (PDO $db) use ($accountId, $folder, $uid, $failure): void {
                if ($failure === null) {
                    $db->prepare('DELETE FROM body_prefetch_records WHERE account_id = ? AND folder = ? AND uid = ?')
                        ->execute([$accountId, $folder, $uid]);
                } else {
                    $db->prepare("UPDATE body_prefetch_records SET state = 'failed', reason = ?, at = CURRENT_TIMESTAMP WHERE account_id = ? AND folder = ? AND uid = ?")
                        ->execute([mb_strcut($failure, 0, 500, 'UTF-8'), $accountId, $folder, $uid]);
                }
            });
        } finally {
            self::releasePrefetchLock();
        }
    }

    /**
     * Marks as failed a record that process $pid left 'working' and no
     * longer prepares; false when the record changed meanwhile (ended, or
     * taken by another process).
     */
    public static function abandonPrefetch(PDO $db, int $accountId, string $folder, string $uid, int $pid, string $reason): bool
    {
        return self::retry(static function (PDO $db) use ($accountId, $folder, $uid, $pid, $reason): bool {
            $st = $db->prepare("UPDATE body_prefetch_records SET state = 'failed', reason = ?, at = CURRENT_TIMESTAMP
                WHERE account_id = ? AND folder = ? AND uid = ? AND state = 'working' AND pid = ?");
            $st->execute([mb_strcut($reason, 0, 500, 'UTF-8'), $accountId, $folder, $uid, $pid]);
            return $st->rowCount() === 1;
        });
    }

    /**
     * True while process $pid is preparing a body: it holds its prefetch
     * lock. The system lets go of the lock however the preparation ends: the
     * process's end, or the end of a server worker's request in a fatal
     * error, where the process lives on to serve other requests (its id
     * alone would keep a record 'working' for as long as it lives).
     */
    public static function prefetchRunning(int $pid): bool
    {
        $lock = @fopen(self::prefetchLockPath($pid), 'r');
        if ($lock === false) {
            return false;
        }
        $free = flock($lock, LOCK_SH | LOCK_NB);
        fclose($lock);
        return !$free;
    }

    /** @var resource|null this process's prefetch lock while it prepares a body */
    private static $prefetchLock = null;

    private static function prefetchLockPath(int $pid): string
    {
        return dirname(DB_PATH) . DIRECTORY_SEPARATOR . 'prefetch-' . $pid . '.lock';
    }

    private static function holdPrefetchLock(): void
    {
        if (self::$prefetchLock !== null) {
            return;
        }
        // Owner-only, as everything in the data folder. A file already there
        // under this process's id is not its own: one left by an earlier
        // process of the same id, or one another user planted (and may hold
        // locked) while the folder was open to others. Ours is always new.
        $path = self::prefetchLockPath(getmypid());
        $umask = umask(0077);
        try {
            @unlink($path);
            $lock = @fopen($path, 'x');
        } finally {
            umask($umask);
        }
        if ($lock === false || !flock($lock, LOCK_EX)) {
            throw new RuntimeException('Cannot take the body prefetch lock in the data folder.');
        }
        self::$prefetchLock = $lock;
    }

    /** Lets go of the prefetch lock; the file goes first, so that no one finds it free while it names this process. */
    private static function releasePrefetchLock(): void
    {
        if (self::$prefetchLock === null) {
            return;
        }
        @unlink(self::prefetchLockPath(getmypid()));
        flock(self::$prefetchLock, LOCK_UN);
        fclose(self::$prefetchLock);
        self::$prefetchLock = null;
    }

    // ---- outbox attachments -----------------------------------------------

    /**
     * Keeps the attachment list (JSON) of one queued batch once, however many
     * recipients the batch has; its rows name it by the id returned.
     */
    public static function storeOutboxAttachments(PDO $db, string $json): int
    {
        $db->prepare('INSERT INTO outbox_attachments (attachments) VALUES (?)')->execute([$json]);
        return (int) $db->lastInsertId();
    }

    /** The attachment list (JSON) of an outbox row: its batch's, or the row's own copy from an earlier version; '' when none. */
    public static function outboxAttachments(PDO $db, int $rowId): string
    {
        $st = $db->prepare('SELECT COALESCE(a.attachments, o.attachments) FROM outbox o
                              LEFT JOIN outbox_attachments a ON a.id = o.attachments_id WHERE o.id = ?');
        $st->execute([$rowId]);
        return (string) ($st->fetchColumn() ?: '');
    }

    /**
     * Marks an outbox row sent. The row stays, its attachment bytes go: the
     * batch's list once no unsent row names it any more.
     */
    public static function markOutboxSent(PDO $db, int $rowId): void
    {
        $db->prepare("UPDATE outbox SET status = 'sent', attachments = NULL, attachments_id = NULL WHERE id = ?")->execute([$rowId]);
        self::dropUnusedOutboxAttachments($db);
    }

    /** Removes the attachment lists no outbox row names (after a send, a deletion). */
    public static function dropUnusedOutboxAttachments(PDO $db): void
    {
        $db->exec('DELETE FROM outbox_attachments WHERE NOT EXISTS (SELECT 1 FROM outbox WHERE outbox.attachments_id = outbox_attachments.id)');
    }

    // ---- sync problems ----------------------------------------------------

    /**
     * Records why the worker could not check an account. `since` stays when
     * the account was already failing: it tells how long new mail has not
     * been checked, whatever the reasons in between.
     */
    public static function recordSyncProblem(PDO $db, int $accountId, string $cause, string $message, int $at): void
    {
        $db->prepare('INSERT INTO account_sync_problems (account_id, cause, message, since) VALUES (?, ?, ?, ?)
                      ON CONFLICT (account_id) DO UPDATE SET cause = excluded.cause, message = excluded.message')
            ->execute([$accountId, $cause, $message, $at]);
    }

    /** Forgets an account's problem; with $keep, only when its cause is not one of those. */
    public static function clearSyncProblem(PDO $db, int $accountId, array $keep = []): void
    {
        $params = array_merge([$accountId], $keep);
        $unless = $keep === [] ? '' : ' AND cause NOT IN (' . implode(', ', array_fill(0, count($keep), '?')) . ')';
        $db->prepare('DELETE FROM account_sync_problems WHERE account_id = ?' . $unless)->execute($params);
    }

    /** Forgets the problems of every account that have this cause. */
    public static function clearSyncProblemsOfCause(PDO $db, string $cause): void
    {
        $db->prepare('DELETE FROM account_sync_problems WHERE cause = ?')->execute([$cause]);
    }

    /** @return array<int, array{cause:string, message:string, since:int}> by account id */
    public static function syncProblems(PDO $db): array
    {
        $out = [];
        foreach ($db->query('SELECT account_id, cause, message, since FROM account_sync_problems ORDER BY account_id') as $row) {
            $out[(int) $row['account_id']] = ['cause' => (string) $row['cause'], 'message' => (string) $row['message'], 'since' => (int) $row['since']];
        }
        return $out;
    }

    // ---- the worker's turns -----------------------------------------------

    /** What a turn record holds when the store has none for the account. */
    public const NO_TURN = ['settings' => '', 'stalls' => 0, 'wait_until' => 0, 'refused_until' => 0, 'refused_by' => '',
        'job_folder' => null, 'job_started' => null];

    /**
     * The worker's turn records by account id (see T_WORKER_TURNS).
     *
     * @return array<int, array{settings:string, stalls:int, wait_until:int, refused_until:int, refused_by:string, job_folder:?string, job_started:?int}>
     */
    public static function workerTurns(PDO $db): array
    {
        $out = [];
        foreach ($db->query('SELECT * FROM worker_turns ORDER BY account_id') as $row) {
            $out[(int) $row['account_id']] = ['settings' => (string) $row['settings'], 'stalls' => (int) $row['stalls'],
                'wait_until' => (int) $row['wait_until'], 'refused_until' => (int) $row['refused_until'],
                'refused_by' => (string) $row['refused_by'], 'job_folder' => $row['job_folder'] === null ? null : (string) $row['job_folder'],
                'job_started' => $row['job_started'] === null ? null : (int) $row['job_started']];
        }
        return $out;
    }

    /** @param array{settings:string, stalls:int, wait_until:int, refused_until:int, refused_by:string, job_folder:?string, job_started:?int} $turn */
    public static function saveWorkerTurn(PDO $db, int $accountId, array $turn): void
    {
        $db->prepare('INSERT INTO worker_turns (account_id, settings, stalls, wait_until, refused_until, refused_by, job_folder, job_started)
                      VALUES (?, ?, ?, ?, ?, ?, ?, ?)
                      ON CONFLICT (account_id) DO UPDATE SET settings = excluded.settings, stalls = excluded.stalls,
                        wait_until = excluded.wait_until, refused_until = excluded.refused_until, refused_by = excluded.refused_by,
                        job_folder = excluded.job_folder, job_started = excluded.job_started')
            ->execute([$accountId, $turn['settings'], $turn['stalls'], (int) $turn['wait_until'], (int) $turn['refused_until'],
                $turn['refused_by'], $turn['job_folder'], $turn['job_started'] === null ? null : (int) $turn['job_started']]);
    }

    /** Forgets the turn records of accounts that are gone. */
    public static function dropOrphanWorkerTurns(PDO $db): void
    {
        $db->exec('DELETE FROM worker_turns WHERE account_id NOT IN (SELECT id FROM mail_accounts)');
    }

    // ---- migration --------------------------------------------------------

    /**
     * Brings the schema up to date. On a current store this is one read of
     * user_version and the category check. The full migration runs inside one
     * write transaction, so when the API server and the worker start together
     * one of them migrates and the other waits and then finds the work done.
     */
    public static function migrate(): void
    {
        $pdo = self::$pdo ?? self::get();
        if ((int) $pdo->query('PRAGMA user_version')->fetchColumn() === self::SCHEMA_VERSION) {
            self::seedCategories($pdo);
            return;
        }
        self::writeTransaction(static function (PDO $pdo): void {
            if ((int) $pdo->query('PRAGMA user_version')->fetchColumn() !== self::SCHEMA_VERSION) {
                self::createSchema($pdo);
                $pdo->exec('PRAGMA user_version = ' . self::SCHEMA_VERSION);
            }
        });
        self::seedCategories($pdo);
    }

    private static function seedCategories(PDO $pdo): void
    {
        if ($pdo->query('SELECT EXISTS(SELECT 1 FROM mail_categories)')->fetchColumn()) {
            return;
        }
        self::writeTransaction(static function (PDO $pdo): void {
            if (!$pdo->query('SELECT EXISTS(SELECT 1 FROM mail_categories)')->fetchColumn()) {
                $ins = $pdo->prepare('INSERT INTO mail_categories (name, color, filter_keywords) VALUES (:name, :color, :keywords)');
                foreach (self::SEED_CATEGORIES as [$name, $color, $keywords]) {
                    $ins->execute([':name' => $name, ':color' => $color, ':keywords' => $keywords]);
                }
            }
        });
    }

    /** True when the store has the full-text index (FTS5 was available). */
    public static function hasFts(PDO $pdo): bool
    {
        return (bool) $pdo->query("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'headers_fts')")->fetchColumn();
    }

    private static function createSchema(PDO $pdo): void
    {
        $pdo->exec(self::T_ACCOUNTS);
        self::addColumns($pdo, 'mail_accounts', [
            'smtp_host' => 'TEXT', 'smtp_port' => 'INTEGER DEFAULT 465', 'smtp_ssl' => 'INTEGER DEFAULT 1',
            'smtp_username' => 'TEXT', 'smtp_password' => 'TEXT', 'sort_order' => 'INTEGER DEFAULT 0',
            'sync_interval' => 'INTEGER DEFAULT 45', 'delete_on_server' => 'INTEGER DEFAULT 1', 'color' => "TEXT DEFAULT ''",
        ]);
        $pdo->exec(self::T_HEADERS);
        self::addColumns($pdo, 'cached_headers', [
            'account_id' => 'INTEGER DEFAULT 1', 'message_id' => 'TEXT', 'in_reply_to' => 'TEXT',
            'is_spam' => 'INTEGER DEFAULT 0', 'is_important' => 'INTEGER DEFAULT 0', 'ai_scanned' => 'INTEGER DEFAULT 0',
        ]);
        foreach (self::HEADER_INDEXES as $name => $cols) {
            $pdo->exec("CREATE INDEX IF NOT EXISTS {$name} ON cached_headers ({$cols})");
        }
        foreach (self::SUPERSEDED_INDEXES as $name) {
            $pdo->exec("DROP INDEX IF EXISTS {$name}");
        }
        $pdo->exec(self::T_SETTINGS);
        self::migrateBodies($pdo);
        $pdo->exec(self::T_CATEGORIES);
        $pdo->exec(self::T_USERS);
        self::addColumns($pdo, 'app_users', [
            'login_failures' => 'INTEGER DEFAULT 0', 'locked_until' => 'INTEGER DEFAULT 0', 'remember_token' => "TEXT DEFAULT ''",
        ]);
        foreach ([self::T_CONTACTS, self::T_GROUPS, self::T_GROUP_MEMBERS, self::T_DRAFTS, self::T_OUTBOX,
                     'CREATE INDEX IF NOT EXISTS idx_outbox_status ON outbox (status)',
                     'CREATE INDEX IF NOT EXISTS idx_outbox_scheduled ON outbox (scheduled_at)'] as $sql) {
            $pdo->exec($sql);
        }
        self::addColumns($pdo, 'outbox', ['attachments' => 'TEXT', 'attachments_id' => 'INTEGER']);
        $pdo->exec(self::T_OUTBOX_ATTACHMENTS);
        $pdo->exec('CREATE INDEX IF NOT EXISTS idx_outbox_attachments ON outbox (attachments_id)');
        // Sent rows of an earlier version kept their attachments for ever.
        $pdo->exec("UPDATE outbox SET attachments = NULL WHERE status = 'sent' AND attachments IS NOT NULL");
        $pdo->exec(self::T_FOLDER_BINDINGS);
        $pdo->exec(self::T_PREFETCH_RECORDS);
        $pdo->exec(self::T_MOVE_ATTEMPTS);
        self::addColumns($pdo, 'folder_bindings', [
            'sync_low' => 'INTEGER NOT NULL DEFAULT 0', 'sync_next' => 'INTEGER NOT NULL DEFAULT 0',
            'sync_below' => 'INTEGER NOT NULL DEFAULT 0', 'sync_steps' => 'INTEGER NOT NULL DEFAULT 0',
        ]);
        foreach ([self::T_SIGNATURES, 'CREATE INDEX IF NOT EXISTS idx_signatures_default ON signatures (is_default)',
                     self::T_TEMPLATES, self::T_FILTERS,
                     'CREATE INDEX IF NOT EXISTS idx_mail_filters_sender ON mail_filters (sender)',
                     self::T_EVENTS, self::T_SYNC_PROBLEMS, self::T_WORKER_TURNS,
                     'CREATE INDEX IF NOT EXISTS idx_mail_sync_events_delivered ON mail_sync_events (delivered)'] as $sql) {
            $pdo->exec($sql);
        }
        try {
            // Stores before version 11 reindexed a row at every update of any column.
            $pdo->exec('DROP TRIGGER IF EXISTS cached_headers_au');
            foreach (self::FTS as $sql) {
                $pdo->exec($sql);
            }
            $rebuilt = $pdo->query("SELECT value FROM mail_settings WHERE key = '_fts_rebuilt'")->fetchColumn();
            if ($rebuilt === false || $rebuilt === null || $rebuilt === '' || $rebuilt === '0') {
                $pdo->exec("INSERT INTO headers_fts(headers_fts) VALUES ('rebuild');");
                $pdo->exec("INSERT OR REPLACE INTO mail_settings (key, value) VALUES ('_fts_rebuilt', '1')");
            }
        } catch (Throwable $e) {
            error_log('FTS5 unavailable: ' . $e->getMessage());
        }
        $fresh = !$pdo->query("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'cached_header_counts')")->fetchColumn();
        foreach (self::COUNTS as $sql) {
            $pdo->exec($sql);
        }
        // Stores before version 12 matched kept marks by Message-ID alone.
        $pdo->exec('DROP TRIGGER IF EXISTS kept_message_marks_ai');
        $keptMarks = self::keptMarksSchema();
        $trigger = array_pop($keptMarks);
        foreach ($keptMarks as $sql) {
            $pdo->exec($sql);
        }
        self::addColumns($pdo, 'kept_message_marks', ['size' => 'INTEGER', 'sender' => 'TEXT', 'subject' => 'TEXT']);
        $pdo->exec($trigger);
        if ($fresh) {
            $pdo->exec("INSERT INTO cached_header_counts (account_id, folder, is_spam, total, unread)
                SELECT COALESCE(account_id, -1), COALESCE(folder, ''), COALESCE(is_spam, -1), COUNT(*), SUM(COALESCE(is_read = 0, 0))
                FROM cached_headers GROUP BY 1, 2, 3");
        }
    }

    /** @param array<string,string> $columns name => definition, added in order when missing */
    private static function addColumns(PDO $pdo, string $table, array $columns): void
    {
        $have = array_column($pdo->query("PRAGMA table_info({$table})")->fetchAll(), 'name');
        foreach ($columns as $name => $definition) {
            if (!in_array($name, $have, true)) {
                $pdo->exec("ALTER TABLE {$table} ADD COLUMN {$name} {$definition}");
            }
        }
    }

    /**
     * The body cache is keyed by account, folder and UID: UIDs are unique only
     * within one mailbox. A store of the older form (account and UID only) is
     * moved over with every body kept, each filed under the folder its cached
     * header names (INBOX first), or INBOX when no header names it.
     */
    private static function migrateBodies(PDO $pdo): void
    {
        $cols = array_column($pdo->query('PRAGMA table_info(cached_bodies)')->fetchAll(), 'name');
        if ($cols === []) {
            $pdo->exec(self::T_BODIES);
            return;
        }
        if (in_array('folder', $cols, true)) {
            return;
        }
        if (!in_array('account_id', $cols, true)) {
            $pdo->exec('ALTER TABLE cached_bodies ADD COLUMN account_id INTEGER DEFAULT 1');
        }
        if (!in_array('attachments', $cols, true)) {
            $pdo->exec('ALTER TABLE cached_bodies ADD COLUMN attachments TEXT');
        }
        $pdo->exec('ALTER TABLE cached_bodies RENAME TO cached_bodies_old');
        $pdo->exec(self::T_BODIES);
        $pdo->exec("INSERT OR IGNORE INTO cached_bodies (account_id, folder, uid, html_body, text_body, fetched_at, attachments)
            SELECT b.account_id,
                   COALESCE((SELECT h.folder FROM cached_headers h
                              WHERE h.account_id = b.account_id AND h.uid = b.uid
                              ORDER BY (h.folder = 'INBOX') DESC, h.id LIMIT 1), 'INBOX'),
                   b.uid, b.html_body, b.text_body, b.fetched_at, b.attachments
              FROM cached_bodies_old b");
        $pdo->exec('DROP TABLE cached_bodies_old');
    }

    // ---- schema statements ------------------------------------------------

    private const T_ACCOUNTS = "CREATE TABLE IF NOT EXISTS mail_accounts (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_type TEXT DEFAULT 'imap',
        label TEXT NOT NULL,
        email TEXT NOT NULL UNIQUE,
        host TEXT NOT NULL,
        port INTEGER DEFAULT 993,
        ssl INTEGER DEFAULT 1,
        validate_cert INTEGER DEFAULT 1,
        username TEXT NOT NULL,
        password TEXT NOT NULL,
        smtp_host TEXT,
        smtp_port INTEGER DEFAULT 465,
        smtp_ssl INTEGER DEFAULT 1,
        smtp_username TEXT,
        smtp_password TEXT,
        is_active INTEGER DEFAULT 0,
        sort_order INTEGER DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        sync_interval INTEGER DEFAULT 45,
        delete_on_server INTEGER DEFAULT 1,
        color TEXT DEFAULT ''
    )";

    private const T_HEADERS = "CREATE TABLE IF NOT EXISTS cached_headers (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER DEFAULT 1,
        uid TEXT NOT NULL,
        folder TEXT DEFAULT 'INBOX',
        sender TEXT NOT NULL,
        sender_name TEXT,
        recipient TEXT,
        subject TEXT,
        date DATETIME,
        is_read INTEGER DEFAULT 0,
        is_flagged INTEGER DEFAULT 0,
        size INTEGER DEFAULT 0,
        is_spam INTEGER DEFAULT 0,
        ai_scanned INTEGER DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        message_id TEXT,
        in_reply_to TEXT,
        is_important INTEGER DEFAULT 0
    )";

    private const HEADER_INDEXES = [
        'idx_cached_headers_account' => 'account_id',
        'idx_cached_headers_uid' => 'uid',
        'idx_cached_headers_folder' => 'folder',
        'idx_cached_headers_date' => 'date',
        'idx_cached_headers_is_read' => 'is_read',
        'idx_cached_headers_is_flagged' => 'is_flagged',
        'idx_cached_headers_is_important' => 'is_important',
        'idx_cached_headers_is_spam' => 'is_spam',
        'idx_cached_headers_account_folder_date' => 'account_id, folder, date DESC',
        // The message list: a folder's page in date order and its counts from the index alone.
        'idx_cached_headers_list' => 'account_id, folder, is_spam, date DESC, is_read',
        // One message by its identity: without it the planner walks the whole
        // folder in the list index for every row a sync inserts or a flag updates.
        'idx_cached_headers_message' => 'account_id, folder, uid',
        // The unified inbox in date order over every account.
        'idx_cached_headers_unified' => 'folder, is_spam, date DESC',
        // The starred view in date order, and its counts from the index alone.
        'idx_cached_headers_starred' => 'is_flagged, date DESC',
        'idx_cached_headers_flagged' => 'account_id, is_flagged, folder, is_read',
        // A sync step reads a folder's rows by UID range, and the UIDs of its
        // read (or unread) and its flagged rows in UID order from the index alone.
        'idx_cached_headers_uid_number' => 'account_id, folder, CAST(uid AS INTEGER)',
        'idx_cached_headers_read_uids' => 'account_id, folder, is_read, CAST(uid AS INTEGER)',
        'idx_cached_headers_flagged_uids' => 'account_id, folder, is_flagged, CAST(uid AS INTEGER)',
    ];

    /** Indexes of earlier versions that a longer one above serves now. */
    private const SUPERSEDED_INDEXES = ['idx_cached_headers_unread'];

    /**
     * The server mailbox each cached folder was synced from, with that
     * mailbox's UIDVALIDITY: a cached UID names a message only in there.
     * The sync_ columns are the folder's sync mark (see folderSyncMark);
     * rebinding a folder resets them.
     */
    private const T_FOLDER_BINDINGS = 'CREATE TABLE IF NOT EXISTS folder_bindings (
        account_id INTEGER NOT NULL,
        folder TEXT NOT NULL,
        mailbox TEXT NOT NULL,
        uidvalidity INTEGER NOT NULL,
        sync_low INTEGER NOT NULL DEFAULT 0,
        sync_next INTEGER NOT NULL DEFAULT 0,
        sync_below INTEGER NOT NULL DEFAULT 0,
        sync_steps INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (account_id, folder)
    )';

    /**
     * Bodies the prefetch left alone: one it could not prepare, or one a
     * process was preparing when it ended (a fatal error cannot be caught),
     * is not tried again by a later pass; opening the message still reads it.
     */
    private const T_PREFETCH_RECORDS = "CREATE TABLE IF NOT EXISTS body_prefetch_records (
        account_id INTEGER NOT NULL,
        folder TEXT NOT NULL,
        uid TEXT NOT NULL,
        state TEXT NOT NULL,
        pid INTEGER NOT NULL DEFAULT 0,
        reason TEXT,
        at DATETIME DEFAULT CURRENT_TIMESTAMP,
        PRIMARY KEY (account_id, folder, uid)
    ) WITHOUT ROWID";

    /**
     * Moves whose copy may have reached the target while the source still
     * holds the messages (see recordMoveAttempt): by the source's server
     * mailbox and UIDVALIDITY, where a UID names one message for good.
     */
    private const T_MOVE_ATTEMPTS = 'CREATE TABLE IF NOT EXISTS move_attempts (
        account_id INTEGER NOT NULL,
        mailbox TEXT NOT NULL,
        uidvalidity INTEGER NOT NULL,
        uid INTEGER NOT NULL,
        target TEXT NOT NULL,
        target_uidvalidity INTEGER NOT NULL,
        target_uidnext INTEGER NOT NULL,
        message_id TEXT NOT NULL,
        size INTEGER NOT NULL,
        at INTEGER NOT NULL,
        PRIMARY KEY (account_id, mailbox, uidvalidity, uid)
    ) WITHOUT ROWID';

    private const T_SETTINGS = 'CREATE TABLE IF NOT EXISTS mail_settings (
        key TEXT PRIMARY KEY,
        value TEXT,
        updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_BODIES = "CREATE TABLE IF NOT EXISTS cached_bodies (
        account_id INTEGER DEFAULT 1,
        folder TEXT NOT NULL DEFAULT 'INBOX',
        uid TEXT NOT NULL,
        html_body TEXT,
        text_body TEXT,
        fetched_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        attachments TEXT,
        PRIMARY KEY (account_id, folder, uid)
    )";

    private const T_CATEGORIES = "CREATE TABLE IF NOT EXISTS mail_categories (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL UNIQUE,
        color TEXT DEFAULT '#C5A059',
        filter_keywords TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )";

    private const SEED_CATEGORIES = [
        ['Work', '#C5A059', 'work, project, invoice, meeting, contract, client, .org, .io, .co'],
        ['Personal', '#3B82F6', 'family, photo, trip, receipt, order, gmail.com, outlook.com, yahoo., hotmail., icloud.'],
        ['Finance', '#10B981', 'bank, invoice, payment, bill, statement, paypal, stripe, transfer'],
    ];

    private const T_USERS = "CREATE TABLE IF NOT EXISTS app_users (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        username TEXT NOT NULL UNIQUE,
        password_hash TEXT NOT NULL,
        salt TEXT,
        require_login INTEGER DEFAULT 1,
        login_failures INTEGER DEFAULT 0,
        locked_until INTEGER DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        remember_token TEXT DEFAULT ''
    )";

    private const T_CONTACTS = 'CREATE TABLE IF NOT EXISTS contacts (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT,
        email TEXT NOT NULL UNIQUE,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_GROUPS = "CREATE TABLE IF NOT EXISTS contact_groups (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL UNIQUE,
        color TEXT DEFAULT '#C5A059',
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )";

    private const T_GROUP_MEMBERS = 'CREATE TABLE IF NOT EXISTS contact_group_members (
        group_id INTEGER NOT NULL,
        contact_id INTEGER NOT NULL,
        PRIMARY KEY (group_id, contact_id)
    )';

    private const T_DRAFTS = 'CREATE TABLE IF NOT EXISTS drafts (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER,
        to_email TEXT,
        subject TEXT,
        body_html TEXT,
        body_text TEXT,
        updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_OUTBOX = "CREATE TABLE IF NOT EXISTS outbox (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER NOT NULL,
        to_email TEXT NOT NULL,
        to_name TEXT,
        subject TEXT,
        body_text TEXT,
        body_html TEXT,
        scheduled_at DATETIME,
        status TEXT DEFAULT 'pending',
        error TEXT,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        attachments TEXT
    )";

    /** One row per queued batch with attachments; outbox rows name it by attachments_id. */
    private const T_OUTBOX_ATTACHMENTS = 'CREATE TABLE IF NOT EXISTS outbox_attachments (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        attachments TEXT NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_SIGNATURES = 'CREATE TABLE IF NOT EXISTS signatures (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        html TEXT NOT NULL,
        is_default INTEGER DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_TEMPLATES = 'CREATE TABLE IF NOT EXISTS templates (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        html TEXT NOT NULL,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )';

    private const T_FILTERS = "CREATE TABLE IF NOT EXISTS mail_filters (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        sender TEXT NOT NULL UNIQUE,
        action TEXT NOT NULL DEFAULT 'block',
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP
    )";

    private const T_EVENTS = 'CREATE TABLE IF NOT EXISTS mail_sync_events (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER NOT NULL,
        uid TEXT NOT NULL,
        sender TEXT,
        subject TEXT,
        account_label TEXT,
        delivered INTEGER DEFAULT 0,
        created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
        UNIQUE(account_id, uid)
    )';

    /**
     * Why the worker last failed to check an account, as the user reads it
     * (never a server's text, a password or a key), and since when (Unix
     * seconds) it has been failing. A successful check removes the row.
     */
    private const T_SYNC_PROBLEMS = 'CREATE TABLE IF NOT EXISTS account_sync_problems (
        account_id INTEGER PRIMARY KEY,
        cause TEXT NOT NULL,
        message TEXT NOT NULL,
        since INTEGER NOT NULL
    )';

    /**
     * The sync worker's turn of each account, kept here so that a restarted
     * worker goes on from where the last one ended: `stalls` in a row (a
     * server that fell silent, crashed the IMAP library or held a job past its
     * limit) and `wait_until` (Unix ms) before which no job of the account
     * starts; `refused_until` (Unix ms), the pause after a refused login or a
     * job that cannot run, and `refused_by`, its cause (a key of the worker's
     * problems: only a refused login's pause outlives its worker); `settings`, a digest of the connection settings the
     * record was made under (other settings void it); `job_folder` and
     * `job_started` (Unix ms), the job running now, written before it starts:
     * one still here when a worker starts was cut short with its worker.
     */
    private const T_WORKER_TURNS = 'CREATE TABLE IF NOT EXISTS worker_turns (
        account_id INTEGER PRIMARY KEY,
        settings TEXT NOT NULL DEFAULT \'\',
        stalls INTEGER NOT NULL DEFAULT 0,
        wait_until INTEGER NOT NULL DEFAULT 0,
        refused_until INTEGER NOT NULL DEFAULT 0,
        refused_by TEXT NOT NULL DEFAULT \'\',
        job_folder TEXT,
        job_started INTEGER
    )';

    /**
     * The message list's counts per (account, folder, spam mark), kept by triggers:
     * counting a folder of tens of thousands of headers row by row costs
     * milliseconds at every page. A missing value is stored as -1 (or '' for the
     * folder), which no list condition asks for, as it never matches NULL.
     */
    private const COUNTS = [
        'CREATE TABLE IF NOT EXISTS cached_header_counts (
            account_id INTEGER NOT NULL,
            folder TEXT NOT NULL,
            is_spam INTEGER NOT NULL,
            total INTEGER NOT NULL,
            unread INTEGER NOT NULL,
            PRIMARY KEY (account_id, folder, is_spam)
        ) WITHOUT ROWID',
        "CREATE TRIGGER IF NOT EXISTS cached_header_counts_ai AFTER INSERT ON cached_headers BEGIN
            INSERT INTO cached_header_counts (account_id, folder, is_spam, total, unread)
            VALUES (COALESCE(new.account_id, -1), COALESCE(new.folder, ''), COALESCE(new.is_spam, -1), 1, COALESCE(new.is_read = 0, 0))
            ON CONFLICT (account_id, folder, is_spam) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
        END",
        "CREATE TRIGGER IF NOT EXISTS cached_header_counts_ad AFTER DELETE ON cached_headers BEGIN
            UPDATE cached_header_counts SET total = total - 1, unread = unread - COALESCE(old.is_read = 0, 0)
            WHERE account_id = COALESCE(old.account_id, -1) AND folder = COALESCE(old.folder, '') AND is_spam = COALESCE(old.is_spam, -1);
        END",
        "CREATE TRIGGER IF NOT EXISTS cached_header_counts_au AFTER UPDATE OF account_id, folder, is_spam, is_read ON cached_headers BEGIN
            UPDATE cached_header_counts SET total = total - 1, unread = unread - COALESCE(old.is_read = 0, 0)
            WHERE account_id = COALESCE(old.account_id, -1) AND folder = COALESCE(old.folder, '') AND is_spam = COALESCE(old.is_spam, -1);
            INSERT INTO cached_header_counts (account_id, folder, is_spam, total, unread)
            VALUES (COALESCE(new.account_id, -1), COALESCE(new.folder, ''), COALESCE(new.is_spam, -1), 1, COALESCE(new.is_read = 0, 0))
            ON CONFLICT (account_id, folder, is_spam) DO UPDATE SET total = total + 1, unread = unread + excluded.unread;
        END",
    ];

    /**
     * Local marks of rows dropped from the cache (see keepMarks), until a row
     * of the same message comes back and takes them. mailbox and uidvalidity
     * are the folder's binding when the row went ('' and 0: it had none).
     * A row matches by UID when its folder is bound to that mailbox and
     * UIDVALIDITY now, else by Message-ID in the same folder, or in any
     * folder once the marks' own folder is no longer bound. Anyone can send
     * mail under a Message-ID he has seen: a match by Message-ID also needs
     * the same size, sender and subject, so a stranger's mail never takes
     * the user's Important mark or a clean verdict that spares it the
     * screening. The screening's verdict (ai_scanned) wins over a spam mark
     * the server's headers give.
     */
    private const KEPT_MARKS_MATCH = '%1$s.account_id = new.account_id AND (
            (%1$s.uid = new.uid AND %1$s.mailbox != \'\' AND EXISTS (SELECT 1 FROM folder_bindings b
                WHERE b.account_id = new.account_id AND b.folder = new.folder AND b.mailbox = %1$s.mailbox AND b.uidvalidity = %1$s.uidvalidity))
            OR (new.message_id IS NOT NULL AND new.message_id != \'\' AND %1$s.message_id = new.message_id
                AND %1$s.size = new.size AND %1$s.sender IS new.sender AND %1$s.subject IS new.subject
                AND (%1$s.folder = new.folder OR NOT EXISTS (SELECT 1 FROM folder_bindings b
                    WHERE b.account_id = %1$s.account_id AND b.folder = %1$s.folder))))';

    /** @return list<string> the kept marks' table, indexes and trigger */
    private static function keptMarksSchema(): array
    {
        $match = sprintf(self::KEPT_MARKS_MATCH, 'k');
        $pick = "FROM kept_message_marks k WHERE {$match} ORDER BY k.uid = new.uid DESC LIMIT 1";
        return [
            'CREATE TABLE IF NOT EXISTS kept_message_marks (
                account_id INTEGER NOT NULL,
                folder TEXT NOT NULL,
                mailbox TEXT NOT NULL,
                uidvalidity INTEGER NOT NULL,
                uid TEXT NOT NULL,
                message_id TEXT,
                size INTEGER,
                sender TEXT,
                subject TEXT,
                is_important INTEGER NOT NULL DEFAULT 0,
                is_spam INTEGER NOT NULL DEFAULT 0,
                ai_scanned INTEGER NOT NULL DEFAULT 0,
                PRIMARY KEY (account_id, folder, mailbox, uidvalidity, uid)
            ) WITHOUT ROWID',
            'CREATE INDEX IF NOT EXISTS idx_kept_message_marks_uid ON kept_message_marks (account_id, uid)',
            'CREATE INDEX IF NOT EXISTS idx_kept_message_marks_message ON kept_message_marks (account_id, message_id)',
            "CREATE TRIGGER IF NOT EXISTS kept_message_marks_ai AFTER INSERT ON cached_headers
            WHEN EXISTS (SELECT 1 FROM kept_message_marks k WHERE {$match})
            BEGIN
                UPDATE cached_headers SET
                    is_important = MAX(COALESCE(is_important, 0), (SELECT k.is_important {$pick})),
                    is_spam = (SELECT CASE WHEN k.ai_scanned = 1 THEN k.is_spam ELSE MAX(COALESCE(new.is_spam, 0), k.is_spam) END {$pick}),
                    ai_scanned = MAX(COALESCE(ai_scanned, 0), (SELECT k.ai_scanned {$pick}))
                WHERE id = new.id;
                DELETE FROM kept_message_marks WHERE " . sprintf(self::KEPT_MARKS_MATCH, 'kept_message_marks') . ';
            END',
        ];
    }

    private const FTS = [
        "CREATE VIRTUAL TABLE IF NOT EXISTS headers_fts USING fts5(subject, sender, sender_name, content='cached_headers', content_rowid='id')",
        'CREATE TRIGGER IF NOT EXISTS cached_headers_ai AFTER INSERT ON cached_headers BEGIN
            INSERT INTO headers_fts(rowid, subject, sender, sender_name) VALUES (new.id, new.subject, new.sender, new.sender_name);
        END',
        "CREATE TRIGGER IF NOT EXISTS cached_headers_ad AFTER DELETE ON cached_headers BEGIN
            INSERT INTO headers_fts(headers_fts, rowid, subject, sender, sender_name) VALUES ('delete', old.id, old.subject, old.sender, old.sender_name);
        END",
        // Only the indexed columns: a mark's update has nothing to index, and the
        // kept marks' trigger updates a row before this index may hold it.
        "CREATE TRIGGER IF NOT EXISTS cached_headers_au AFTER UPDATE OF subject, sender, sender_name ON cached_headers BEGIN
            INSERT INTO headers_fts(headers_fts, rowid, subject, sender, sender_name) VALUES ('delete', old.id, old.subject, old.sender, old.sender_name);
            INSERT INTO headers_fts(rowid, subject, sender, sender_name) VALUES (new.id, new.subject, new.sender, new.sender_name);
        END",
    ];
}
