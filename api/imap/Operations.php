<?php
// The write side of ImapService: read, star and important marks, deletions,
// emptying a folder, moves to the spam mailbox, back to INBOX or to the
// archive, and appending a message. Every operation acts on the session's
// folder (the logical folder the service was built for, or the one named)
// and on UIDs of that folder only: the cache rows it changes are those of
// (account, folder, UID), since equal UIDs in two folders are two messages.
// UIDs are checked to be plain numbers before anything is changed, and the
// folder's mailbox is proved to be the one its cache was built from (see
// ImapService::selectForWrite) before any STORE, COPY or EXPUNGE. A move
// copies to the mailbox its target folder is bound to, and its cached rows
// follow under the UIDs the copies got there, never under the source's.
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

    /** @return list<string> as deleteMessages */
    public function deleteMessage(string|int $uid, PDO $db, string $folder = 'INBOX', int $accountId = 1): array
    {
        return $this->deleteMessages([$uid], $db, $folder, $accountId);
    }

    /**
     * Deletes messages of $folder for good, once its mailbox is proved to be
     * the cached one: the cached rows first (the list empties at once), then
     * \Deleted in chunks and one EXPUNGE of the UIDs that took the mark.
     * The library reports every STORE as done, also one that named no message
     * (gone already, or its mailbox renamed or deleted since the SELECT), so
     * the marks are read back: only marked UIDs are expunged, a UID the
     * mailbox no longer holds is returned, and a mailbox that cannot be read
     * back raises.
     *
     * @param list<string|int> $uids
     * @return list<string> the UIDs the mailbox did not hold
     */
    public function deleteMessages(array $uids, PDO $db, string $folder = 'INBOX', int $accountId = 1): array
    {
        if ($uids === []) {
            return [];
        }
        $uids = ImapMessageRef::uidList($uids);
        $this->selectForWrite($db, $accountId, $folder);
        $this->deleteCachedRows($db, $accountId, $folder, $uids);

        $stream = $this->stream;
        foreach (array_chunk($uids, self::$storeChunk) as $chunk) {
            @imap_setflag_full($stream, ImapMessageRef::uidSet($chunk), '\\Deleted', ST_UID);
        }
        $this->takeErrors();
        try {
            [$present, $marked] = $this->uidsPresentAndMarked($uids);
        } catch (ImapConnectionLostException|ImapAnswerUnknownException $e) {
            throw new ImapException(self::DELETE_UNCONFIRMED, 0, $e);
        }
        $this->expungeOnly($marked);
        $this->takeErrors();
        return array_values(array_diff($uids, $present));
    }

    public const DELETE_UNCONFIRMED = 'The server did not confirm the deletion: the folder changed or the connection ended. '
        . 'The message was removed from Pelago and comes back with the next sync if the server still has it.';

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

        // An empty folder answers no UIDs; a search that did not complete raises, never passes for one.
        $found = $this->completed(static fn ($stream) => @imap_search($stream, 'ALL', SE_UID));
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

    /**
     * Moves one message of the session's folder to the account's spam mailbox;
     * true when the server took the copy. These four leave the cached rows to
     * the caller (batch screening marks them itself); moveMessages brings them
     * along.
     */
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
     * Moves messages of the session's folder to a logical target folder
     * ("Spam", "INBOX", "Archive") and brings their cached rows along: each
     * row takes the UID the server gave the copy in the target, found by its
     * Message-ID among the UIDs the target assigned from the copy on (the
     * client library does not pass on the server's COPYUID answer). A row
     * whose new UID cannot be told leaves the cache; the next sync of the
     * target brings the message in. A UID of the source never stands under
     * the target folder, where it names another message. $columns are set on
     * the moved rows as well (is_spam, ai_scanned).
     *
     * @param list<string|int> $uids
     * @param array<string,int> $columns
     * @return list<string>|null the UIDs moved; null when the server refused the copy
     */
    public function moveMessages(array $uids, string $targetFolder, PDO $db, int $accountId, array $columns = []): ?array
    {
        if ($uids === []) {
            return [];
        }
        $uids = ImapMessageRef::uidList($uids);
        foreach (array_keys($columns) as $column) {
            if (!in_array($column, ['is_spam', 'ai_scanned'], true)) {
                throw new LogicException('not a column a move sets: ' . $column);
            }
        }
        $source = $this->operationFolder();
        $moved = $this->moveAndLocate($uids, $targetFolder, $db, $accountId, true);
        if ($moved === null) {
            return null;
        }
        $this->moveCachedRows($accountId, $source, $targetFolder, $moved['target'], $moved['uids'], $columns);
        return $uids;
    }

    /**
     * The UIDs of the list that the selected folder still holds, as after a
     * deletion's EXPUNGE when the server refused some \Deleted flags.
     *
     * @param list<string|int> $uids
     * @return list<string>
     */
    public function uidsStillPresent(array $uids): array
    {
        $uids = ImapMessageRef::uidList($uids);
        $this->getStream();
        $left = [];
        foreach (array_chunk($uids, 250) as $chunk) {
            // A fetch that did not complete raises: a message it left out may still be there.
            $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, implode(',', $chunk), FT_UID));
            foreach (is_array($found) ? $found : [] as $o) {
                if (in_array((string) ($o->uid ?? ''), $chunk, true)) {
                    $left[] = (string) $o->uid;
                }
            }
        }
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

    /** Messages read per overview batch while listing what a mailbox holds. */
    private const HELD_BATCH = 500;

    /**
     * What the selected mailbox holds, for an import that must never add a
     * message twice: the UIDs of its messages by Message-ID and size (anyone
     * can reuse a Message-ID: one of another size is another message), and
     * the UIDs of those without one by size (holdsMessage compares bytes
     * where the size alone does not tell). Raises when the mailbox cannot be
     * read, wholly: an import that does not know what is there must not
     * append.
     *
     * @return array{ids: array<string, array<int, list<int>>>, bare: array<int, list<int>>}
     */
    public function messagesHeld(): array
    {
        $stream = $this->getStream();
        $count = (int) @imap_num_msg($stream);
        $held = ['ids' => [], 'bare' => []];
        for ($from = 1; $from <= $count; $from += self::HELD_BATCH) {
            $to = min($count, $from + self::HELD_BATCH - 1);
            try {
                $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, $from . ':' . $to));
            } catch (ImapAnswerUnknownException) {
                $found = false;
            }
            // The library answers a refused part of its FETCHes with the overviews it did get.
            if (!is_array($found) || count($found) !== $to - $from + 1) {
                throw new ImapException(self::HELD_UNKNOWN);
            }
            foreach ($found as $ov) {
                $id = self::messageIdKey((string) ($ov->message_id ?? ''));
                if ($id !== '') {
                    $held['ids'][$id][(int) ($ov->size ?? 0)][] = (int) $ov->uid;
                } else {
                    $held['bare'][(int) ($ov->size ?? 0)][] = (int) $ov->uid;
                }
            }
        }
        return $held;
    }

    public const HELD_UNKNOWN = 'The server did not tell which messages the folder holds, so nothing was imported.';

    /**
     * True when the mailbox holds this message ($id: its Message-ID, '' for
     * none): one of the same Message-ID and size, or one whose bytes are
     * these. Bytes compare with line ends aside (the server may store a bare
     * LF as CRLF) and without a last line break: a file of mbox form ends
     * every message's last line, so a message held without one comes back
     * from its own backup two bytes longer, yet is the same message.
     *
     * @param array{ids: array<string, array<int, list<int>>>, bare: array<int, list<int>>} $held
     */
    public function holdsMessage(array $held, string $raw, string $id): bool
    {
        $raw = (string) preg_replace('/\r?\n/', "\r\n", $raw);
        $bySize = $id !== '' ? ($held['ids'][$id] ?? []) : $held['bare'];
        if ($id !== '' && isset($bySize[strlen($raw)])) {
            return true;
        }
        $bare = self::withoutLastLineBreak($raw);
        $uids = array_unique(array_merge($bySize[strlen($raw)] ?? [], $bySize[strlen($bare)] ?? []));
        if ($uids === []) {
            return false;
        }
        $this->getStream();
        foreach ($uids as $uid) {
            // Bytes of a fetch that did not complete are no message: that raises.
            $bytes = $this->completed(static fn ($stream) => @imap_fetchbody($stream, $uid, '', FT_UID | FT_PEEK));
            if (is_string($bytes) && self::withoutLastLineBreak((string) preg_replace('/\r?\n/', "\r\n", $bytes)) === $bare) {
                return true;
            }
        }
        return false;
    }

    private static function withoutLastLineBreak(string $crlf): string
    {
        return str_ends_with($crlf, "\r\n") ? substr($crlf, 0, -2) : $crlf;
    }

    /** The "<...>" of a Message-ID header's value (else the value trimmed); '' when there is none. */
    public static function messageIdKey(string $value): string
    {
        return preg_match('/<[^<>\s]+>/', $value, $m) === 1 ? $m[0] : trim($value);
    }

    // ---- helpers ------------------------------------------------------------

    /**
     * The UIDs of the list that the selected mailbox holds, and those of them
     * with \Deleted set. Raises when the mailbox cannot be read (the link
     * ended, as when the server closes a mailbox deleted or renamed under the
     * session).
     *
     * @param list<string> $uids
     * @return array{0:list<string>, 1:list<string>}
     */
    private function uidsPresentAndMarked(array $uids): array
    {
        $present = [];
        $marked = [];
        foreach (array_chunk($uids, self::$storeChunk) as $chunk) {
            $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, ImapMessageRef::uidSet($chunk), FT_UID));
            if ($found === false) {
                $this->failIfLinkLost([]);
            }
            foreach (is_array($found) ? $found : [] as $ov) {
                $uid = (string) ($ov->uid ?? '');
                if (!in_array($uid, $chunk, true)) {
                    continue;
                }
                $present[] = $uid;
                if (!empty($ov->deleted)) {
                    $marked[] = $uid;
                }
            }
        }
        return [$present, $marked];
    }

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
        Database::writeTransaction(static function (PDO $db) use ($accountId, $folder, $uids): void {
            foreach (array_chunk($uids, 500) as $chunk) {
                $in = implode(',', array_fill(0, count($chunk), '?'));
                $db->prepare("DELETE FROM cached_headers WHERE account_id = ? AND folder = ? AND uid IN ($in)")
                    ->execute([$accountId, $folder, ...$chunk]);
                $db->prepare("DELETE FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid IN ($in)")
                    ->execute([$accountId, $folder, ...$chunk]);
            }
        });
    }

    /** A move whose rows the caller keeps as they are. @param list<string> $uids */
    private function moveUids(array $uids, string $logicalTarget, PDO $db, int $accountId): bool
    {
        return $this->moveAndLocate($uids, $logicalTarget, $db, $accountId, false) !== null;
    }

    /**
     * COPY to the mailbox the target folder is bound to, then \Deleted and an
     * EXPUNGE of these UIDs once the server took the copy, on the source
     * mailbox selectForWrite proved. The target is never resolved anew by
     * name: the copy must land where the target folder's cache comes from.
     * With $locate the new UIDs are looked up afterwards and the source
     * mailbox is selected again.
     *
     * @param list<string> $uids
     * @return array{target: array{mailbox:string, uidvalidity:int}, uids: array<string, ?string>}|null
     *         the binding copied to, and each moved UID => its UID there (null: not found); null when the copy was refused
     */
    private function moveAndLocate(array $uids, string $logicalTarget, PDO $db, int $accountId, bool $locate): ?array
    {
        // The source is proved first: binding the target must never stand in for that proof.
        $source = $this->operationFolder();
        $this->selectForWrite($db, $accountId, $source);
        $sourceMailbox = $this->selectedMailbox;
        $bound = $this->boundTarget($db, $accountId, $logicalTarget);
        if ($bound === null) {
            return null;
        }
        if ($this->stream === null || $this->selectedMailbox !== $sourceMailbox) {
            // Binding the target selected it: the source is selected and proved again.
            $this->selectForWrite($db, $accountId, $source);
        }
        $stream = $this->stream;
        $target = $bound['mailbox'];
        $set = ImapMessageRef::uidSet($uids);
        self::keepFolderPrivate($logicalTarget, $target);
        // The copies take UIDs from the target's UIDNEXT on (others may arrive too).
        $uidNext = $bound['uidnext'];
        $messageIds = $locate ? $this->messageIdsOf($uids) : [];
        $this->takeErrors();
        $copied = @imap_mail_copy($stream, $set, $target, CP_UID);
        if (!$copied) {
            $this->takeErrors();
            return null;
        }
        @imap_setflag_full($stream, $set, '\\Deleted', ST_UID);
        $this->expungeOnly($uids);
        $this->takeErrors();
        $found = array_fill_keys($uids, null);
        if ($locate && $uidNext > 0 && $this->selectExactly($target)) {
            if ($this->selectedValidityIs($bound['uidvalidity'])) {
                $found = $this->locateCopies($messageIds, $uidNext) + $found;
            }
            $this->selectExactly($sourceMailbox);
        }
        return ['target' => ['mailbox' => $bound['mailbox'], 'uidvalidity' => $bound['uidvalidity']], 'uids' => $found];
    }

    /**
     * The mailbox a logical target folder is bound to, with its UIDVALIDITY
     * and UIDNEXT. A folder without a binding, or whose bound mailbox is gone
     * or replaced, is bound first as a sync would bind it (a replaced one's
     * cache goes). Null when the server has no such mailbox.
     *
     * @return array{mailbox:string, uidvalidity:int, uidnext:int}|null
     */
    private function boundTarget(PDO $db, int $accountId, string $folder): ?array
    {
        $this->connectPlain();
        $binding = Database::folderBinding($db, $accountId, $folder);
        $status = $binding === null ? null : $this->mailboxStatus($binding['mailbox']);
        if ($status === null || $status['uidvalidity'] !== $binding['uidvalidity']) {
            $selected = $this->config['folder'];
            try {
                $binding = $this->selectForCache($db, $accountId, $folder);
            } catch (ImapConnectionLostException $e) {
                throw $e;
            } catch (ImapException) {
                return null;
            } finally {
                $this->config['folder'] = $selected;
            }
            $status = $this->mailboxStatus($binding['mailbox']);
            if ($status === null || $status['uidvalidity'] !== $binding['uidvalidity']) {
                return null;
            }
        }
        return $binding + ['uidnext' => $status['uidnext']];
    }

    /** @return array{uidvalidity:int, uidnext:int}|null STATUS of a mailbox by its server name; null when it has none */
    private function mailboxStatus(string $mailbox): ?array
    {
        $this->getStream();
        $name = $this->serverPrefix() . $mailbox;
        try {
            $status = $this->completed(static fn ($stream) => @imap_status($stream, $name, SA_UIDVALIDITY | SA_UIDNEXT));
        } catch (ImapAnswerUnknownException) {
            return null;
        }
        if (!is_object($status) || !isset($status->uidvalidity, $status->uidnext)) {
            $this->failIfLinkLost([]);
            return null;
        }
        return ['uidvalidity' => (int) $status->uidvalidity, 'uidnext' => (int) $status->uidnext];
    }

    /** True when the selected mailbox has this UIDVALIDITY (false when the server does not tell). */
    private function selectedValidityIs(int $uidValidity): bool
    {
        try {
            return $this->selectedUidValidity() === $uidValidity;
        } catch (ImapConnectionLostException $e) {
            throw $e;
        } catch (ImapException) {
            return false;
        }
    }

    /**
     * Message-IDs of messages of the selected mailbox, by UID; messages
     * without one are left out.
     *
     * @param list<string> $uids
     * @return array<string,string>
     */
    private function messageIdsOf(array $uids): array
    {
        $ids = [];
        try {
            $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, ImapMessageRef::uidSet($uids), FT_UID));
        } catch (ImapAnswerUnknownException) {
            return [];
        }
        foreach (is_array($found) ? $found : [] as $ov) {
            $id = trim((string) ($ov->message_id ?? ''));
            if ($id !== '' && in_array((string) ($ov->uid ?? ''), $uids, true)) {
                $ids[(string) $ov->uid] = $id;
            }
        }
        return $ids;
    }

    /**
     * The UIDs the copies took in the selected target: the messages from
     * $uidNext on, matched by Message-ID. A Message-ID that is not exactly
     * once among the moved messages and once among the arrivals tells nothing
     * for sure, and its messages stay unlocated.
     *
     * @param array<string,string> $messageIds moved UID => Message-ID
     * @return array<string,string> moved UID => UID in the target
     */
    private function locateCopies(array $messageIds, int $uidNext): array
    {
        if ($messageIds === []) {
            return [];
        }
        $arrivedById = [];
        try {
            // Part of the arrivals could make a Message-ID look unique that is not.
            $arrived = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, $uidNext . ':*', FT_UID));
        } catch (ImapAnswerUnknownException) {
            return [];
        }
        foreach (is_array($arrived) ? $arrived : [] as $ov) {
            $id = trim((string) ($ov->message_id ?? ''));
            if ($id !== '' && (int) ($ov->uid ?? 0) >= $uidNext) {
                $arrivedById[$id][] = (string) $ov->uid;
            }
        }
        $movedById = array_count_values($messageIds);
        $located = [];
        foreach ($messageIds as $uid => $id) {
            if ($movedById[$id] === 1 && count($arrivedById[$id] ?? []) === 1) {
                $located[(string) $uid] = $arrivedById[$id][0];
            }
        }
        return $located;
    }

    /**
     * Moves the cached rows of moved messages from the source folder to the
     * target folder under their new UIDs, in one transaction; a row whose new
     * UID is unknown is removed, header and body. A row of the target that
     * still holds a new UID (left by an earlier message there) goes first.
     * The new UIDs are recorded only while the target folder is still bound
     * to the mailbox the copy went to; otherwise the rows leave the cache.
     *
     * @param array{mailbox:string, uidvalidity:int} $targetBinding
     * @param array<string, ?string> $newUids
     * @param array<string,int> $columns
     */
    private function moveCachedRows(int $accountId, string $source, string $target, array $targetBinding, array $newUids, array $columns): void
    {
        Database::writeTransaction(static function (PDO $db) use ($accountId, $source, $target, $targetBinding, $newUids, $columns): void {
            if (Database::folderBinding($db, $accountId, $target) !== $targetBinding) {
                $newUids = array_fill_keys(array_keys($newUids), null);
            }
            $set = '';
            foreach (array_keys($columns) as $column) {
                $set .= ", {$column} = ?";
            }
            $moveHeader = $db->prepare("UPDATE cached_headers SET folder = ?, uid = ?{$set} WHERE account_id = ? AND folder = ? AND uid = ?");
            $moveBody = $db->prepare('UPDATE cached_bodies SET folder = ?, uid = ? WHERE account_id = ? AND folder = ? AND uid = ?');
            foreach ($newUids as $old => $new) {
                $old = (string) $old;
                if ($new === null) {
                    foreach (['cached_headers', 'cached_bodies'] as $table) {
                        $db->prepare("DELETE FROM {$table} WHERE account_id = ? AND folder = ? AND uid = ?")->execute([$accountId, $source, $old]);
                    }
                    continue;
                }
                foreach (['cached_headers', 'cached_bodies'] as $table) {
                    $db->prepare("DELETE FROM {$table} WHERE account_id = ? AND folder = ? AND uid = ?")->execute([$accountId, $target, $new]);
                }
                $moveHeader->execute([$target, $new, ...array_values($columns), $accountId, $source, $old]);
                $moveBody->execute([$target, $new, $accountId, $source, $old]);
            }
        });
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
        try {
            $marked = $this->completed(static fn ($stream) => @imap_search($stream, 'DELETED', SE_UID));
        } catch (ImapAnswerUnknownException) {
            // A mark another client set and this list left out would be expunged with ours.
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
