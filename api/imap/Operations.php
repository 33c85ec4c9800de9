<?php
// The write side of ImapService: read, star and important marks, deletions,
// emptying a folder, moves to the spam mailbox, back to INBOX or to the
// archive, and appending a message. Every operation acts on the session's
// folder (the logical folder the service was built for, or the one named)
// and on UIDs of that folder only: the cache rows it changes are those of
// (account, folder, UID), since equal UIDs in two folders are two messages.
// UIDs are checked to be plain numbers before anything is changed, and the
// folder's mailbox is proved to be the one its cache was built from (see
// ImapService::selectForWrite) before any STORE, COPY, MOVE or EXPUNGE. A
// move goes to the mailbox its target folder is bound to, as one MOVE where
// the server can, and its cached rows follow under the UIDs the messages got
// there, never under the source's.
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
    /** The link of our own that moves go on (false: none could be had), kept until the session closes. */
    private ImapRawLink|false|null $moveLink = null;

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
     * row takes the UID the server gave the message in the target, as its
     * answer to MOVE tells, else found by Message-ID and size among the UIDs
     * the target assigned from the move on (the client library does not pass
     * on the server's answer to COPY). A row whose new UID cannot be told
     * leaves the cache; the next sync of the target brings the message in. A UID of the source never stands under
     * the target folder, where it names another message. $columns are set on
     * the moved rows as well (is_spam, ai_scanned).
     *
     * @param list<string|int> $uids
     * @param array<string,int> $columns
     * @return list<string>|null the UIDs moved; null when the server refused the move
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
        return array_map('strval', array_keys($moved['uids']));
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
     * Moves these UIDs of the session's folder to the mailbox the target
     * folder is bound to, out of the source mailbox its cache was built
     * from. The target is never resolved anew by name: the move must land
     * where the target folder's cache comes from.
     *
     * Where the server can MOVE (RFC 6851), the move is that one command, on
     * a link of our own (the client library cannot send it): it happens
     * whole or not at all, however the link ends, and its COPYUID tells the
     * new UIDs. Elsewhere it is COPY, then \Deleted and an EXPUNGE of these
     * UIDs once the server took the copy; the attempt is recorded before the
     * COPY, so a retry after a link that dropped in between finds the
     * copies already made (copiesOfEarlierAttempts) and only clears the
     * source. With $locate the new UIDs of copies are looked up afterwards
     * and the source mailbox is selected again.
     *
     * @param list<string> $uids
     * @return array{target: array{mailbox:string, uidvalidity:int}, uids: array<string, ?string>}|null
     *         the binding moved to, and each moved UID => its UID there (null: not found); null when the server refused
     */
    private function moveAndLocate(array $uids, string $logicalTarget, PDO $db, int $accountId, bool $locate): ?array
    {
        $source = $this->operationFolder();
        self::keepFolderPrivate($source, $logicalTarget);
        $bindings = [Database::folderBinding($db, $accountId, $source), Database::folderBinding($db, $accountId, $logicalTarget)];
        $moved = $this->moveWhole($uids, $bindings, $db, $accountId);
        if ($moved !== null) {
            return $moved;
        }

        // The source is proved first: binding the target must never stand in for that proof.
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
        $from = Database::folderBinding($db, $accountId, $source) ?? throw new LogicException('a proved folder is bound');
        $target = ['mailbox' => $bound['mailbox'], 'uidvalidity' => $bound['uidvalidity']];
        self::keepFolderPrivate($target['mailbox']);
        if ($bindings !== [$from, $target]) {
            // Bound only now, or anew: the MOVE may go after all.
            $moved = $this->moveWhole($uids, [$from, $target], $db, $accountId);
            if ($moved !== null) {
                return $moved;
            }
        }
        $earlier = Database::moveAttempts($db, $accountId, $from, $target, $uids);

        $held = $this->messagesOf($uids);
        $found = array_fill_keys($uids, null);
        if ($earlier !== []) {
            $found = array_replace($found, $this->copiesOfEarlierAttempts($earlier, $bound));
            // Looking selected the target: the source is selected and proved again before anything changes.
            $this->selectForWrite($db, $accountId, $source);
        }
        $copy = [];
        foreach ($found as $uid => $new) {
            if ($new === null) {
                $copy[] = (string) $uid;
            }
        }
        if ($copy !== []) {
            Database::recordMoveAttempt($db, $accountId, $from, $bound,
                array_map(static fn (string $uid): array => $held[$uid] ?? ['id' => '', 'size' => 0], array_combine($copy, $copy)));
            $this->takeErrors();
            if (!@imap_mail_copy($this->stream, ImapMessageRef::uidSet($copy), $target['mailbox'], CP_UID)) {
                // A link that went may have made the copy: the record stays for the retry.
                try {
                    $this->failIfLinkLost($this->takeErrors());
                } catch (ImapConnectionLostException $e) {
                    throw new ImapConnectionLostException(self::MOVE_DROPPED, 0, $e);
                }
                Database::forgetMoveAttempts($db, $accountId, $from, $copy);
                return null;
            }
        }
        try {
            @imap_setflag_full($this->stream, ImapMessageRef::uidSet($uids), '\\Deleted', ST_UID);
            if ($this->expungeOnly($uids)) {
                Database::forgetMoveAttempts($db, $accountId, $from, $uids);
            }
        } catch (ImapConnectionLostException $e) {
            throw new ImapConnectionLostException(self::MOVE_DROPPED, 0, $e);
        }
        $this->takeErrors();
        $untold = $locate ? array_intersect_key($held, array_fill_keys($copy, true)) : [];
        if ($untold !== [] && $bound['uidnext'] > 0) {
            $found = array_replace($found, $this->copiesInTarget($untold, $bound, $sourceMailbox));
        }
        return ['target' => $target, 'uids' => $found];
    }

    public const MOVE_DROPPED = 'The connection to the mail server dropped during the move, so it may not be finished. '
        . 'Try again: a message that reached its new folder is not moved twice.';

    /**
     * The move as MOVE commands on a link of our own, where the server can
     * MOVE, both folders are bound and no COPY of these messages is
     * unfinished (that one is finished as it began). Null when it was not
     * made this way and nothing moved: no such link, no MOVE, a binding
     * missing, or the server refused (the target may be gone: binding it
     * anew tells).
     *
     * @param list<string> $uids
     * @param array{0: ?array{mailbox:string, uidvalidity:int}, 1: ?array{mailbox:string, uidvalidity:int}} $bindings source, target
     * @return array{target: array{mailbox:string, uidvalidity:int}, uids: array<string, ?string>}|null
     */
    private function moveWhole(array $uids, array $bindings, PDO $db, int $accountId): ?array
    {
        [$from, $target] = $bindings;
        if ($from === null || $target === null || Database::moveAttempts($db, $accountId, $from, $target, $uids) !== []) {
            return null;
        }
        // The source is proved on the link that moves; a kept link may have
        // gone since its last use, and nothing has changed yet: once more on
        // a fresh one.
        for ($attempt = 1; ; $attempt++) {
            $link = $this->moveLink();
            if ($link === null || !$link->offers('MOVE')) {
                return null;
            }
            $validity = self::selectOnLink($link, $from['mailbox']);
            if ($validity !== null) {
                break;
            }
            $this->closeMoveLink();
            if ($attempt === 2) {
                throw new ImapConnectionLostException(sprintf(self::LINK_DROPPED, $this->operationFolder()));
            }
        }
        if ($validity !== $from['uidvalidity']) {
            throw new ImapFolderChangedException(sprintf(self::FOLDER_CHANGED, $this->operationFolder()));
        }
        try {
            $found = $this->moveOnLink($link, $uids, $target);
        } catch (ImapConnectionLostException $e) {
            $this->closeMoveLink();
            throw $e;
        }
        return $found === null ? null : ['target' => $target, 'uids' => $found];
    }

    /** The link of our own that moves go on, kept for the session; null when none can be had. */
    private function moveLink(): ?ImapRawLink
    {
        if ($this->moveLink === null) {
            $this->moveLink = $this->rawLink() ?? false;
        }
        return $this->moveLink ?: null;
    }

    /** Closes the link of our own, if one is open; the next move opens another. */
    protected function closeMoveLink(): void
    {
        if ($this->moveLink instanceof ImapRawLink) {
            $this->moveLink->close();
        }
        $this->moveLink = null;
    }

    /**
     * SELECTs a mailbox on the link of our own: its UIDVALIDITY, 0 when the
     * server refused or did not tell it, null when the link ended first.
     */
    private static function selectOnLink(ImapRawLink $link, string $mailbox): ?int
    {
        $validity = 0;
        $selected = $link->command(ImapRawLink::withMailbox('SELECT', $mailbox), static function (string $response) use (&$validity): void {
            if (preg_match('/^\* OK \[UIDVALIDITY (\d+)\]/i', $response, $m) === 1) {
                $validity = (int) $m[1];
            }
        });
        if ($selected === null) {
            return null;
        }
        return ImapRawLink::isOk($selected) ? $validity : 0;
    }

    /**
     * UID MOVE on the link of our own, whose SELECT proved the source
     * mailbox, in chunks: one command naming thousands of UIDs can overrun a
     * server's line limit.
     *
     * @param list<string> $uids
     * @param array{mailbox:string, uidvalidity:int} $target
     * @return array<string, ?string>|null each moved UID => its UID in the target (null: not told); null when the server moved none
     */
    private function moveOnLink(ImapRawLink $link, array $uids, array $target): ?array
    {
        $found = [];
        foreach (array_chunk($uids, self::$storeChunk) as $chunk) {
            $told = [];
            $note = static function (string $response) use (&$told, $chunk, $target): void {
                $told += self::copyUids($response, count($chunk), $target['uidvalidity']);
            };
            $done = $link->command(ImapRawLink::withMailbox('UID MOVE ' . ImapMessageRef::uidSet($chunk), $target['mailbox']), $note);
            if ($done === null) {
                // The chunks before moved for good; this one may have as well.
                throw new ImapConnectionLostException(self::MOVE_DROPPED);
            }
            if (!ImapRawLink::isOk($done)) {
                break;
            }
            $note($done);
            foreach ($chunk as $uid) {
                $found[$uid] = $told[$uid] ?? null;
            }
        }
        return $found === [] ? null : $found;
    }

    /**
     * Source UID => target UID, as a COPYUID response code (RFC 4315) in
     * this response pairs them; none when it speaks of another UIDVALIDITY
     * than the target's, or names more than $most UIDs.
     *
     * @return array<string,string>
     */
    private static function copyUids(string $response, int $most, int $uidValidity): array
    {
        if (preg_match('/\[COPYUID (\d+) ([\d:,]+) ([\d:,]+)\]/i', $response, $m) !== 1 || (int) $m[1] !== $uidValidity) {
            return [];
        }
        $sources = self::expandUidSet($m[2], $most);
        $copies = self::expandUidSet($m[3], $most);
        if ($sources === null || $copies === null || count($sources) !== count($copies)) {
            return [];
        }
        return array_combine($sources, $copies);
    }

    /**
     * The UIDs of a set ("3:5,9"), ranges ascending; null when it is not
     * one or names more than $most.
     *
     * @return list<string>|null
     */
    private static function expandUidSet(string $set, int $most): ?array
    {
        $out = [];
        foreach (explode(',', $set) as $piece) {
            $ends = explode(':', $piece);
            if (count($ends) > 2 || !ImapMessageRef::isUid($ends[0]) || !ImapMessageRef::isUid($ends[1] ?? $ends[0])) {
                return null;
            }
            [$low, $high] = [min((int) $ends[0], (int) ($ends[1] ?? $ends[0])), max((int) $ends[0], (int) ($ends[1] ?? $ends[0]))];
            if ($high - $low + 1 > $most - count($out)) {
                return null;
            }
            for ($n = $low; $n <= $high; $n++) {
                $out[] = (string) $n;
            }
        }
        return $out;
    }

    /**
     * The copies an earlier attempt of this move made before its link
     * dropped: among the messages the target received from the UIDNEXT
     * recorded then, those of the same Message-ID and size, each found
     * exactly once. Leaves the target selected, or nothing when it cannot
     * be read as the same mailbox.
     *
     * @param array<string, array{uidnext:int, id:string, size:int}> $earlier
     * @param array{mailbox:string, uidvalidity:int} $bound
     * @return array<string,string> moved UID => its copy's UID in the target
     */
    private function copiesOfEarlierAttempts(array $earlier, array $bound): array
    {
        if (!$this->selectExactly($bound['mailbox'])) {
            if ($this->selectLinkLost) {
                throw new ImapConnectionLostException('IMAP Connection Failed: ' . (end($this->selectErrors) ?: self::NO_DETAIL));
            }
            return [];
        }
        if (!$this->selectedValidityIs($bound['uidvalidity'])) {
            return [];
        }
        $byNext = [];
        foreach ($earlier as $uid => $attempt) {
            $byNext[$attempt['uidnext']][(string) $uid] = ['id' => $attempt['id'], 'size' => $attempt['size']];
        }
        $found = [];
        foreach ($byNext as $uidNext => $messages) {
            $found += $this->locateCopies($messages, $uidNext);
        }
        return $found;
    }

    /**
     * The UIDs the copies took in the target, looked up from its UIDNEXT
     * before the move; the source mailbox is selected again afterwards.
     *
     * @param array<string, array{id:string, size:int}> $messages
     * @param array{mailbox:string, uidvalidity:int, uidnext:int} $bound
     * @return array<string,string>
     */
    private function copiesInTarget(array $messages, array $bound, string $sourceMailbox): array
    {
        $found = [];
        if ($this->selectExactly($bound['mailbox'])) {
            if ($this->selectedValidityIs($bound['uidvalidity'])) {
                $found = $this->locateCopies($messages, $bound['uidnext']);
            }
            $this->selectExactly($sourceMailbox);
        }
        return $found;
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
     * The Message-ID and size of messages of the selected mailbox, by UID:
     * what tells a copy of each among a target's new messages.
     *
     * @param list<string> $uids
     * @return array<string, array{id:string, size:int}>
     */
    private function messagesOf(array $uids): array
    {
        $held = [];
        try {
            $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, ImapMessageRef::uidSet($uids), FT_UID));
        } catch (ImapAnswerUnknownException) {
            return [];
        }
        foreach (is_array($found) ? $found : [] as $ov) {
            if (in_array((string) ($ov->uid ?? ''), $uids, true)) {
                $held[(string) $ov->uid] = ['id' => trim((string) ($ov->message_id ?? '')), 'size' => (int) ($ov->size ?? 0)];
            }
        }
        return $held;
    }

    /**
     * The UIDs the copies took in the selected target: the messages from
     * $uidNext on, matched by Message-ID and size. A message without a
     * Message-ID, or one whose Message-ID and size are not exactly once
     * among the moved messages and once among the arrivals, tells nothing
     * for sure and stays unlocated.
     *
     * @param array<string, array{id:string, size:int}> $messages moved UID => its Message-ID and size
     * @return array<string,string> moved UID => UID in the target
     */
    private function locateCopies(array $messages, int $uidNext): array
    {
        $keys = [];
        foreach ($messages as $uid => $m) {
            if ($m['id'] !== '') {
                $keys[(string) $uid] = $m['id'] . ' ' . $m['size'];
            }
        }
        if ($keys === []) {
            return [];
        }
        $arrivedByKey = [];
        try {
            // Part of the arrivals could make a Message-ID look unique that is not.
            $arrived = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, $uidNext . ':*', FT_UID));
        } catch (ImapAnswerUnknownException) {
            return [];
        }
        foreach (is_array($arrived) ? $arrived : [] as $ov) {
            $id = trim((string) ($ov->message_id ?? ''));
            if ($id !== '' && (int) ($ov->uid ?? 0) >= $uidNext) {
                $arrivedByKey[$id . ' ' . (int) ($ov->size ?? 0)][] = (string) $ov->uid;
            }
        }
        $movedByKey = array_count_values($keys);
        $located = [];
        foreach ($keys as $uid => $key) {
            if ($movedByKey[$key] === 1 && count($arrivedByKey[$key] ?? []) === 1) {
                $located[(string) $uid] = $arrivedByKey[$key][0];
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
     * @return bool false when nothing was expunged for want of that list
     */
    private function expungeOnly(array $uids): bool
    {
        if ($uids === []) {
            return true;
        }
        $stream = $this->stream;
        try {
            $marked = $this->completed(static fn ($stream) => @imap_search($stream, 'DELETED', SE_UID));
        } catch (ImapAnswerUnknownException) {
            // A mark another client set and this list left out would be expunged with ours.
            return false;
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
        return true;
    }
}
