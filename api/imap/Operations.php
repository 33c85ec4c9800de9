<?php
// The write side of ImapService: read, star and important marks, deletions,
// emptying a folder, moves to the spam mailbox, back to INBOX or to the
// archive, and appending a message. Every operation acts on the session's
// folder (the logical folder the service was built for, or the one named)
// and on UIDs of that folder only: the cache rows it changes are those of
// (account, folder, UID), since equal UIDs in two folders are two messages.
// UIDs are checked to be plain numbers before anything is changed, and the
// folder's mailbox is proved to be the one its cache was built from (see
// ImapService::selectForWrite) before any STORE, COPY or EXPUNGE.
//
// Divisions, in order: flags; deletions; moves; append; helpers.
declare(strict_types=1);

require_once dirname(__DIR__) . '/Database.php';
require_once __DIR__ . '/MessageRef.php';

trait ImapOperations
{
    /** UIDs per STORE: one command naming thousands can overrun a server's line limit. */
    private static int $storeChunk = 250;
    /** Folder emptying expunges after every this many chunks. */
    private static int $expungeEveryChunks = 4;
    /** Seconds of server work one folder emptying may take before it reports the rest as remaining. */
    private static int $emptyBudgetSeconds = 60;

    // ---- flags ------------------------------------------------------------

    /** Sets or clears \Seen on the server and `is_read` of the folder's cached header. Always true. */
    public function setMessageRead(string|int $uid, bool $isRead, PDO $db, int $accountId): bool
    {
        $uid = ImapMessageRef::uid($uid);
        $this->selectForWrite($db, $accountId, $this->operationFolder());
        $this->storeFlag($uid, '\\Seen', $isRead);
        $st = $db->prepare('UPDATE cached_headers SET is_read = ? WHERE account_id = ? AND folder = ? AND uid = ?');
        $st->execute([$isRead ? 1 : 0, $accountId, $this->operationFolder(), $uid]);
        return true;
    }

    /** Sets or clears \Flagged (the star). Always true. */
    public function setMessageFlag(string|int $uid, bool $isFlagged, PDO $db, int $accountId = 1): bool
    {
        $uid = ImapMessageRef::uid($uid);
        $this->selectForWrite($db, $accountId, $this->operationFolder());
        $this->storeFlag($uid, '\\Flagged', $isFlagged);
        $this->updateHeaderColumn($db, 'is_flagged', $isFlagged, $accountId, $uid);
        return true;
    }

    /** Sets or clears the $Important keyword; a server that refuses keywords still gets the local change. Always true. */
    public function setMessageImportant(string|int $uid, bool $isImportant, PDO $db, int $accountId = 1): bool
    {
        $uid = ImapMessageRef::uid($uid);
        $this->selectForWrite($db, $accountId, $this->operationFolder());
        $this->storeFlag($uid, '$Important', $isImportant);
        $this->updateHeaderColumn($db, 'is_important', $isImportant, $accountId, $uid);
        return true;
    }

    // ---- deletions --------------------------------------------------------

    public function deleteMessage(string|int $uid, PDO $db, string $folder = 'INBOX', int $accountId = 1): bool
    {
        return $this->deleteMessages([$uid], $db, $folder, $accountId);
    }

    /**
     * Deletes messages of $folder for good, once its mailbox is proved to be
     * the cached one: the cached rows first (the list empties at once), then
     * \Deleted in chunks and one EXPUNGE of these UIDs only. Refused STOREs
     * are not examined. Always true.
     *
     * @param list<string|int> $uids
     */
    public function deleteMessages(array $uids, PDO $db, string $folder = 'INBOX', int $accountId = 1): bool
    {
        if ($uids === []) {
            return true;
        }
        $uids = ImapMessageRef::uidList($uids);
        $this->selectForWrite($db, $accountId, $folder);
        $this->deleteCachedRows($db, $accountId, $folder, $uids);

        $stream = $this->stream;
        foreach (array_chunk($uids, self::$storeChunk) as $chunk) {
            @imap_setflag_full($stream, ImapMessageRef::uidSet($chunk), '\\Deleted', ST_UID);
        }
        $this->expungeOnly($uids);
        $this->takeErrors();
        return true;
    }

    /**
     * Empties a folder within a time budget: its cached rows go first, then
     * the server's messages in chunks of \Deleted with an EXPUNGE after every
     * fourth chunk. When the budget is spent no further chunk starts; the
     * rest is reported as `remaining` and a second call carries on.
     *
     * @param null|callable():float $clock seconds, for tests; the real clock otherwise
     * @return array{deleted:int, remaining:int, total:int}
     */
    public function emptyFolder(PDO $db, string $folder, int $accountId = 1, ?callable $clock = null): array
    {
        $clock ??= static fn (): float => microtime(true);
        $this->selectForWrite($db, $accountId, $folder);
        $stream = $this->stream;

        $found = @imap_search($stream, 'ALL', SE_UID);
        $errors = $this->takeErrors();
        if ($found === false && $errors !== []) {
            // an empty folder answers no UIDs; a broken link must not pass for one
            $this->failIfLinkLost($errors);
        }
        $uids = [];
        if (is_array($found)) {
            foreach ($found as $u) {
                if (ImapMessageRef::isUid((string) $u)) {
                    $uids[] = (string) (int) $u;
                }
            }
        }
        $total = count($uids);

        if ($uids === []) {
            $db->prepare('DELETE FROM cached_headers WHERE account_id = ? AND folder = ?')->execute([$accountId, $folder]);
        } else {
            $this->deleteCachedRows($db, $accountId, $folder, $uids);
        }

        $deleted = 0;
        $marked = [];
        $deadline = $clock() + self::$emptyBudgetSeconds;
        foreach (array_chunk($uids, self::$storeChunk) as $i => $chunk) {
            @imap_setflag_full($stream, ImapMessageRef::uidSet($chunk), '\\Deleted', ST_UID);
            $deleted += count($chunk);
            array_push($marked, ...$chunk);
            $late = $clock() >= $deadline;
            if (($i + 1) % self::$expungeEveryChunks === 0 || $late) {
                $this->expungeOnly($marked);
                $marked = [];
            }
            if ($late) {
                break;
            }
        }
        $this->expungeOnly($marked);
        $this->takeErrors();
        return ['deleted' => $deleted, 'remaining' => max(0, $total - $deleted), 'total' => $total];
    }

    // ---- moves --------------------------------------------------------------

    /** Moves one message of the session's folder to the account's spam mailbox; true when the server took the copy. */
    public function markAsSpam(string|int $uid, PDO $db, int $accountId): bool
    {
        return $this->moveUids([ImapMessageRef::uid($uid)], 'Spam', $db, $accountId);
    }

    /** @param list<string|int> $uids */
    public function markAsSpamMany(array $uids, PDO $db, int $accountId): bool
    {
        return $uids === [] ? true : $this->moveUids(ImapMessageRef::uidList($uids), 'Spam', $db, $accountId);
    }

    public function moveToInbox(string|int $uid, PDO $db, int $accountId): bool
    {
        return $this->moveUids([ImapMessageRef::uid($uid)], 'INBOX', $db, $accountId);
    }

    /** @param list<string|int> $uids */
    public function moveToInboxMany(array $uids, PDO $db, int $accountId): bool
    {
        return $uids === [] ? true : $this->moveUids(ImapMessageRef::uidList($uids), 'INBOX', $db, $accountId);
    }

    /**
     * Moves one message to the archive mailbox and tells its UID there: the
     * server gives the copy a new UID, and the old one may name another
     * message in that mailbox. Null when the server has no archive mailbox;
     * '' when the message moved but cannot be found again by its Message-ID.
     */
    public function archiveMessageLocated(string|int $uid, PDO $db, int $accountId): ?string
    {
        $uid = ImapMessageRef::uid($uid);
        $this->selectForWrite($db, $accountId, $this->operationFolder());
        $stream = $this->stream;
        $overview = @imap_fetch_overview($stream, $uid, FT_UID);
        $messageId = is_array($overview) && isset($overview[0]->message_id) ? trim((string) $overview[0]->message_id) : '';
        // The copy takes the archive mailbox's next UID unless something else arrives first.
        $archivePath = $this->serverPrefix() . $this->resolveMailboxPath($this->serverPrefix(), 'Archive');
        $status = @imap_status($stream, $archivePath, SA_UIDNEXT);
        $this->takeErrors();
        if (!$this->moveSelected([$uid], 'Archive')) {
            return null;
        }
        if ($status === false || !isset($status->uidnext) || $messageId === '') {
            return '';
        }
        try {
            $this->switchFolder('Archive');
        } catch (Throwable) {
            return '';
        }
        $arrived = @imap_fetch_overview($this->getStream(), (int) $status->uidnext . ':*', FT_UID);
        $this->takeErrors();
        foreach (is_array($arrived) ? $arrived : [] as $ov) {
            if (trim((string) ($ov->message_id ?? '')) === $messageId && (int) $ov->uid >= (int) $status->uidnext) {
                return (string) $ov->uid;
            }
        }
        return '';
    }

    /**
     * The UIDs of the list that the selected folder still holds, as after a
     * deletion's EXPUNGE when the server refused some \Deleted flags (the
     * deletion itself does not examine the STORE replies).
     *
     * @param list<string|int> $uids
     * @return list<string>
     */
    public function uidsStillPresent(array $uids): array
    {
        $uids = ImapMessageRef::uidList($uids);
        $stream = $this->getStream();
        $left = [];
        foreach (array_chunk($uids, 250) as $chunk) {
            $found = @imap_fetch_overview($stream, implode(',', $chunk), FT_UID);
            foreach (is_array($found) ? $found : [] as $o) {
                if (in_array((string) ($o->uid ?? ''), $chunk, true)) {
                    $left[] = (string) $o->uid;
                }
            }
        }
        $this->takeErrors();
        return $left;
    }

    // ---- append -------------------------------------------------------------

    /**
     * Appends a message to a folder, stamped by the server. The logical Sent
     * and Drafts folders are resolved to the account's real mailbox; other
     * names are used as given. A Gmail account whose sent mailbox carries a
     * localised name gets a second try on "Sent", with the same certificate
     * checking as every other connection of the account.
     */
    public function appendMessage(string $folder, string $rawMime, string $flags = ''): bool
    {
        $this->connect();
        $stream = $this->getStream();
        $prefix = $this->serverPrefix();
        $lower = strtolower(trim($folder));
        $target = in_array($lower, ['sent', 'sent items', 'sent messages', 'drafts'], true)
            ? $this->resolveMailboxPath($prefix, $folder)
            : $folder;
        $options = $flags !== '' ? $flags : null;
        self::keepFolderPrivate($folder, $target);
        $ok = @imap_append($stream, $prefix . $target, $rawMime, $options);
        if (!$ok && $lower === 'sent' && $this->isGmailHost()) {
            $ok = @imap_append($stream, $prefix . 'Sent', $rawMime, $options);
        }
        $this->takeErrors();
        return $ok;
    }

    // ---- helpers ------------------------------------------------------------

    /** The logical folder of the session: the folder part of the cache keys these operations touch. */
    private function operationFolder(): string
    {
        $folder = (string) ($this->config['folder'] ?? 'INBOX');
        return $folder === '' ? 'INBOX' : $folder;
    }

    private function storeFlag(string $uid, string $flag, bool $set): void
    {
        $stream = $this->getStream();
        if ($set) {
            @imap_setflag_full($stream, $uid, $flag, ST_UID);
        } else {
            @imap_clearflag_full($stream, $uid, $flag, ST_UID);
        }
        $this->takeErrors();
    }

    private function updateHeaderColumn(PDO $db, string $column, bool $value, int $accountId, string $uid): void
    {
        $sql = match ($column) {
            'is_flagged' => 'UPDATE cached_headers SET is_flagged = ? WHERE account_id = ? AND folder = ? AND uid = ?',
            'is_important' => 'UPDATE cached_headers SET is_important = ? WHERE account_id = ? AND folder = ? AND uid = ?',
        };
        $folder = $this->operationFolder();
        Database::retry(static function () use ($db, $sql, $value, $accountId, $folder, $uid): void {
            $db->prepare($sql)->execute([$value ? 1 : 0, $accountId, $folder, $uid]);
        });
    }

    /**
     * Removes the cached headers and bodies of these UIDs in this folder, all
     * or nothing, in statements of a bounded number of parameters.
     *
     * @param list<string> $uids
     */
    private function deleteCachedRows(PDO $db, int $accountId, string $folder, array $uids): void
    {
        Database::retry(static function () use ($db, $accountId, $folder, $uids): void {
            $own = !$db->inTransaction();
            if ($own) {
                $db->exec('BEGIN IMMEDIATE');
            }
            try {
                foreach (array_chunk($uids, 500) as $chunk) {
                    $in = implode(',', array_fill(0, count($chunk), '?'));
                    $db->prepare("DELETE FROM cached_headers WHERE account_id = ? AND folder = ? AND uid IN ($in)")
                        ->execute([$accountId, $folder, ...$chunk]);
                    $db->prepare("DELETE FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid IN ($in)")
                        ->execute([$accountId, $folder, ...$chunk]);
                }
                if ($own) {
                    $db->exec('COMMIT');
                }
            } catch (Throwable $e) {
                if ($own && $db->inTransaction()) {
                    $db->exec('ROLLBACK');
                }
                throw $e;
            }
        });
    }

    /**
     * COPY to the target, then \Deleted and an EXPUNGE of these UIDs once the
     * server took the copy. Spam and Archive are resolved on the open connection;
     * every server has an INBOX.
     *
     * @param list<string> $uids
     */
    private function moveUids(array $uids, string $logicalTarget, PDO $db, int $accountId): bool
    {
        $this->selectForWrite($db, $accountId, $this->operationFolder());
        return $this->moveSelected($uids, $logicalTarget);
    }

    /** moveUids on the mailbox selectForWrite has just proved. @param list<string> $uids */
    private function moveSelected(array $uids, string $logicalTarget): bool
    {
        $stream = $this->stream;
        $target = $logicalTarget === 'INBOX' ? 'INBOX' : $this->resolveMailboxPath($this->serverPrefix(), $logicalTarget);
        $set = ImapMessageRef::uidSet($uids);
        self::keepFolderPrivate($logicalTarget, $target);
        $copied = @imap_mail_copy($stream, $set, $target, CP_UID);
        if ($copied) {
            @imap_setflag_full($stream, $set, '\\Deleted', ST_UID);
            $this->expungeOnly($uids);
        }
        $this->takeErrors();
        return $copied;
    }

    /**
     * An EXPUNGE that removes only these UIDs of the selected mailbox. The
     * server may offer UID EXPUNGE (UIDPLUS), but the client library cannot
     * send it, and a plain EXPUNGE removes every \Deleted message: those that
     * another client marked \Deleted lose the mark for the moment of the
     * EXPUNGE and get it back right after. Should anything break in between,
     * such a message stays on the server unmarked, never lost. When the
     * marked messages cannot be listed, nothing is expunged.
     *
     * @param list<string> $uids
     */
    private function expungeOnly(array $uids): void
    {
        if ($uids === []) {
            return;
        }
        $stream = $this->stream;
        $this->takeErrors();
        $marked = @imap_search($stream, 'DELETED', SE_UID);
        if ($marked === false && $this->takeErrors() !== []) {
            return;
        }
        $ours = array_fill_keys($uids, true);
        $others = [];
        foreach (is_array($marked) ? $marked : [] as $u) {
            if (!isset($ours[(string) $u])) {
                $others[] = (string) $u;
            }
        }
        foreach (array_chunk($others, self::$storeChunk) as $chunk) {
            @imap_clearflag_full($stream, ImapMessageRef::uidSet($chunk), '\\Deleted', ST_UID);
        }
        @imap_expunge($stream);
        foreach (array_chunk($others, self::$storeChunk) as $chunk) {
            @imap_setflag_full($stream, ImapMessageRef::uidSet($chunk), '\\Deleted', ST_UID);
        }
        $this->takeErrors();
    }
}
