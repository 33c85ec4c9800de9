<?php
// Header cache and server search of the IMAP engine (a trait of ImapService).
//
// The message list reads only cached_headers; syncHeaders keeps one folder of
// one account in step with the server and searchMessages stores server hits.
// Both read from the server first and then write in one short transaction per
// step (Database::writeTransaction): no store transaction is ever open while
// the server is being asked something, so a slow server never holds the write
// lock that the other process (API server or worker) waits for. Each step
// first checks that the folder is still bound to the mailbox it read from.
declare(strict_types=1);

if (!class_exists('Database', false)) {
    require_once __DIR__ . '/../Database.php';
}

trait ImapHeaderSync
{
    /** Overviews fetched per UID FETCH. */
    private static int $overviewBatch = 50;

    /** New headers per call when the caller gives 0 or less. */
    private static int $defaultNewCap = 500;

    /** Stale UIDs per prune statement: well under SQLite's bound-parameter limit. */
    private static int $pruneChunk = 500;

    /** Search terms sent to the server. */
    private static int $maxSearchTerms = 10;

    /** @var list<string> UIDs whose rows the last syncHeaders call added (not those another process added first) */
    private array $lastStoredUids = [];

    /** @return list<string> UIDs of the rows the last syncHeaders call itself added to the cache */
    public function lastStoredUids(): array
    {
        return $this->lastStoredUids;
    }

    /**
     * The cached rows that the last syncHeaders call itself added and that are
     * unread and not spam, newest first: the messages to announce as new.
     *
     * @return list<array{uid:string, sender:string, sender_name:?string, subject:?string}>
     */
    public function newUnreadStored(PDO $db, string $folder, int $accountId): array
    {
        if ($this->lastStoredUids === []) {
            return [];
        }
        $marks = implode(', ', array_fill(0, count($this->lastStoredUids), '?'));
        $st = $db->prepare("SELECT uid, sender, sender_name, subject FROM cached_headers
            WHERE account_id = ? AND folder = ? AND is_read = 0 AND is_spam = 0 AND uid IN ({$marks})
            ORDER BY date DESC");
        $st->execute(array_merge([$accountId, $folder], $this->lastStoredUids));
        return $st->fetchAll(PDO::FETCH_ASSOC);
    }

    private const HEADER_COLUMNS = ['account_id', 'uid', 'folder', 'sender', 'sender_name', 'recipient', 'subject',
        'date', 'is_read', 'is_flagged', 'is_important', 'size', 'message_id', 'in_reply_to', 'is_spam'];

    /**
     * Brings one logical folder of one account up to date: new headers
     * (newest first, at most $maxNewPerSync), removed messages, read and
     * flagged states.
     *
     * A step costs the same whatever the folder holds. The folder's sync
     * mark (Database::folderSyncMark) says which UIDs are cached: new
     * messages are the last ones by message number once UIDNEXT moved past
     * the mark, older ones still to fetch the messages just below its low
     * end; deletions are looked for only when the server holds fewer
     * messages from the low end up than the cache (and then by halving the
     * range, staleFrom); read and flagged states come from one search each
     * (mirrorStates). Without a mark, when the cache lacks a message, when
     * more arrived than one step takes, and once every $fullCheckEvery
     * steps, the step compares every UID of the folder instead (fullStep),
     * and records a mark. After any step the cache holds exactly the
     * server's messages with their states, an emptied mailbox included.
     *
     * $maxFillPerSync: older headers a step may take while the folder is
     * still being filled (at least $maxNewPerSync): each step pays the same
     * fixed cost for connecting and comparing states, so a first fill of a
     * large folder in fewer, larger steps costs far less in all.
     *
     * @return array<string,int> the sync stats record
     */
    public function syncHeaders(PDO $db, string $folder = 'INBOX', int $accountId = 1, int $maxNewPerSync = 100, int $prefetchBodies = 0, int $maxFillPerSync = 0): array
    {
        $this->lastStoredUids = [];
        $this->headersRefused = null;
        $stats = $this->syncStep($db, $folder, $accountId, $maxNewPerSync, $prefetchBodies, $maxFillPerSync);
        if ($this->headersRefused !== null) {
            // The rest of the step ran, but headers the server holds were not
            // stored: that is no finished sync, whatever else went well.
            throw new ImapException(sprintf(self::HEADERS_REFUSED, $folder, $this->headersRefused));
        }
        return $stats;
    }

    private const HEADERS_REFUSED = 'The server did not hand over the headers of new messages in %s (%s); they are fetched again next sync.';

    /** Why the server refused a fetch of headers during this syncHeaders call, or null. */
    private ?string $headersRefused = null;

    /** @return array<string,int> the sync stats record (see syncHeaders) */
    private function syncStep(PDO $db, string $folder, int $accountId, int $maxNewPerSync, int $prefetchBodies, int $maxFillPerSync): array
    {
        // The folder's bound mailbox; a replaced one drops the cache first.
        try {
            $binding = $this->selectForCache($db, $accountId, $folder);
            if ($this->selectedStatus !== null && $this->selectedStatus['messages'] !== $this->messageCount()) {
                // STATUS and SELECT disagree on the count: a SELECT answered
                // without its EXISTS leaves the library counting none, which
                // proves no deletion. Both are asked once more on a fresh link;
                // then the step goes by the SELECT's count, with which every
                // fetch by message number agrees, whatever STATUS says (a
                // server may count a hidden message there for good).
                $this->close();
                $binding = $this->selectForCache($db, $accountId, $folder);
                if ($this->selectedStatus !== null && $this->messageCount() === 0 && $this->selectedStatus['messages'] > 0) {
                    // Counting none would empty the folder on no proof at all.
                    throw new ImapException(sprintf(self::COUNT_UNKNOWN, $folder));
                }
            }
        } catch (ImapFolderGoneException $gone) {
            // Its mailbox left the server and its cache went with it: an empty folder, not a failure.
            return ['total_remote' => 0, 'synced_new' => 0, 'total_new' => 0, 'deleted_local' => $gone->removed, 'remote_unread' => 0];
        }
        $cap = $maxNewPerSync > 0 ? $maxNewPerSync : self::$defaultNewCap;
        $status = $this->selectedStatus;
        $mark = null;
        if ($status !== null) {
            $mark = Database::folderSyncMark($db, $accountId, $folder);
            if ($mark === null && !Database::folderHasCache($db, $accountId, $folder)) {
                // Nothing cached yet: every message lies below the mark.
                $mark = ['low' => $status['uidnext'], 'next' => $status['uidnext'], 'below' => $this->messageCount(), 'steps' => 0];
            }
        }
        if ($status !== null && $mark !== null && $mark['steps'] < self::$fullCheckEvery) {
            return $this->quickStep($db, $folder, $accountId, $binding, $mark, $status, $cap, max($cap, $maxFillPerSync), $prefetchBodies);
        }
        return $this->fullStep($db, $folder, $accountId, $binding, $cap, $prefetchBodies, 0);
    }

    private const COUNT_UNKNOWN = 'The server did not say how many messages %s holds; the folder was left as it was.';

    /** Quick steps between two full comparisons of a folder. */
    private static int $fullCheckEvery = 50;

    /**
     * One step from the sync mark (see syncHeaders). When the counts
     * disagree, or more arrived than it takes, it hands over to the full
     * step, with the rows it stored by then counted there.
     *
     * @param array{mailbox:string, uidvalidity:int} $binding
     * @param array{low:int, next:int, below:int, steps:int} $mark
     * @param array{uidnext:int, unseen:int} $status
     */
    private function quickStep(PDO $db, string $folder, int $accountId, array $binding, array $mark, array $status, int $cap, int $fillCap, int $prefetchBodies): array
    {
        // Nothing cached yet: the older headers this step takes are the newest mail.
        $firstFill = $mark['low'] >= $mark['next'];
        // An empty mailbox goes through the same comparison: every cached row is stale then.
        $count = $this->messageCount();
        $isSpam = self::isSpamFolder($folder) ? 1 : 0;
        $rows = [];
        $lost = null;
        $next = $mark['next'];
        $arrived = 0;
        $low = $mark['low'];
        $below = $mark['below'];
        $fallBack = false;
        $steady = true;
        $missingBelow = $mark['below'];
        $deleted = 0;
        try {
            $gap = $status['uidnext'] - $mark['next'];
            if ($gap > 0 && $count > 0) {
                $window = min($gap, $cap, $count);
                $from = $count - $window + 1;
                $list = $this->fetchOverviewRange($from, $count);
                $reached = $from === 1;
                foreach ($list as $ov) {
                    $uid = (int) $ov->uid;
                    if ($uid < $mark['next']) {
                        $reached = true;
                        continue;
                    }
                    $rows[] = $this->headerRow($ov, $accountId, $folder, $isSpam, false);
                    $next = max($next, $uid + 1);
                    $arrived++;
                }
                if (count($list) !== $window) {
                    $steady = false; // a refused batch: try again next time
                } elseif (!$reached && $window < $gap) {
                    // More arrived than one step takes: the full step fills the rest newest first.
                    $fallBack = true;
                }
            }
            if ($steady && !$fallBack) {
                // Every UID under the server's UIDNEXT is cached or gone, also
                // those of messages deleted before this step could fetch them.
                $next = max($next, $status['uidnext']);
            }
        } catch (ImapConnectionLostException $e) {
            $lost = $e;
        }
        $syncedNew = $this->insertHeaders($db, $rows, $accountId, $folder, $binding);
        $stored = $this->lastStoredUids;
        if ($lost !== null) {
            throw $lost;
        }

        try {
            if ($steady && !$fallBack) {
                // Every message from the mark's low end up is cached now, and
                // nothing else: unless one was deleted (or a row removed here).
                // Rows from $next up are left alone: a message moved in here
                // while this step ran has one, and this step's count is older.
                $below = $low <= 1 ? 0 : $this->countBelow($low, $mark['below'], $count);
                $missingBelow = $below ?? $mark['below'];
                if ($below === 0) {
                    // Nothing lies under the mark: rows there (search hits) are compared too.
                    $low = 1;
                }
                if ($below === null) {
                    $fallBack = true;
                } elseif ($this->cachedBetween($db, $accountId, $folder, $low, $next) !== $count - $below) {
                    $stale = $this->staleFrom($db, $accountId, $folder, $low, $next, $below, $count);
                    if ($stale === null) {
                        $fallBack = true;
                    } elseif ($stale !== []) {
                        $deleted = $this->pruneHeaders($db, $accountId, $folder, $binding, $stale);
                    }
                }
            }
            $budget = $fillCap - count($rows);
            $older = [];
            if ($steady && !$fallBack && $below > 0 && $budget > 0) {
                $from = max(1, $below - $budget + 1);
                $list = $this->fetchOverviewRange($from, $below);
                if (count($list) === $below - $from + 1) {
                    foreach ($list as $ov) {
                        $older[] = $this->headerRow($ov, $accountId, $folder, $isSpam, false);
                        $low = min($low, (int) $ov->uid);
                    }
                    $below = $from - 1;
                } else {
                    $steady = false;
                }
            }
            if ($below === 0) {
                $low = 1;
            }
        } catch (ImapConnectionLostException $e) {
            $lost = $e;
        }
        $arrivals = $rows;
        if ($older) {
            $syncedNew += $this->insertHeaders($db, $older, $accountId, $folder, $binding);
            $stored = array_merge($stored, $this->lastStoredUids);
            $rows = array_merge($rows, $older);
        }
        $this->lastStoredUids = $stored;
        if ($lost !== null) {
            throw $lost;
        }
        if ($fallBack) {
            return $this->fullStep($db, $folder, $accountId, $binding, max(0, $cap - $syncedNew), $prefetchBodies, $syncedNew);
        }
        // Bodies of arrivals, and of the newest mail on a first fill; older
        // mail filled in later waits until it is opened.
        $fetched = array_map(static fn (array $r): string => (string) $r['uid'], $firstFill ? $rows : $arrivals);
        rsort($fetched, SORT_NUMERIC);
        $this->prefetchNew($db, $accountId, $syncedNew, $fetched, $prefetchBodies);

        // Every step compares both states of every cached message with the
        // server's: no count can stand in for that (one message read and
        // another made unread leave the unseen count as it was).
        $this->mirrorStates($db, $accountId, $folder, $binding, array_fill_keys($stored, true), $count, $status['unseen'], $low);
        // A step that could not finish its comparison still counts toward the full one.
        $this->recordMark($db, $accountId, $folder, $binding, $steady
            ? ['low' => $low, 'next' => $next, 'below' => $below, 'steps' => $mark['steps'] + 1]
            : ['steps' => $mark['steps'] + 1] + $mark);
        return [
            'total_remote' => $count,
            'synced_new' => $syncedNew,
            'total_new' => $arrived + $missingBelow,
            'deleted_local' => $deleted,
            'remote_unread' => $status['unseen'],
        ];
    }

    /**
     * The step that compares every UID of the folder with the cache: new
     * headers newest first, stale rows removed, read and flagged states
     * mirrored; then it records the folder's sync mark. $stored: rows a quick
     * step of the same call stored before handing over.
     *
     * @param array{mailbox:string, uidvalidity:int} $binding
     */
    private function fullStep(PDO $db, string $folder, int $accountId, array $binding, int $cap, int $prefetchBodies, int $stored): array
    {
        // Read with the UIDVALIDITY before the list below: every message under it is in that list.
        $uidNext = $this->selectedStatus['uidnext'] ?? null;
        // The rows are read before the server is asked: a row names a message
        // the server held before the row was written, so one that the answers
        // below leave out is gone, never one that arrived (was moved in) meanwhile.
        $stmt = $db->prepare('SELECT uid, is_read, is_flagged FROM cached_headers WHERE account_id = ? AND folder = ?');
        $stmt->execute([$accountId, $folder]);
        $states = [];
        foreach ($stmt->fetchAll(PDO::FETCH_NUM) as [$uid, $read, $flag]) {
            $states[(string) $uid] = [(int) $read, (int) $flag];
        }
        $remote = $this->searchUids('ALL', true);
        if ($remote === null) {
            // A refused search tells nothing, least of all that the folder is empty.
            return ['total_remote' => 0, 'synced_new' => $stored, 'deleted_local' => 0, 'remote_unread' => 0];
        }
        $remoteSet = array_fill_keys($remote, true);

        $new = [];
        foreach ($remote as $uid) {
            if (!isset($states[$uid])) {
                $new[] = (int) $uid;
            }
        }
        // The server lists UIDs in ascending order: sorting that way and
        // reversing costs half of a descending sort of the same list.
        sort($new, SORT_NUMERIC);
        $new = array_reverse($new);
        $totalNew = count($new);
        $kept = $cap > 0 ? array_map('strval', array_slice($new, 0, $cap)) : [];

        $isSpam = self::isSpamFolder($folder) ? 1 : 0;
        $rows = [];
        $lost = null;
        try {
            foreach (array_chunk($kept, self::$overviewBatch) as $batch) {
                foreach ($this->fetchOverviews($batch) as $ov) {
                    $rows[] = $this->headerRow($ov, $accountId, $folder, $isSpam, false);
                }
            }
        } catch (ImapConnectionLostException $e) {
            // Keep what arrived before the link broke; raise after storing it.
            $lost = $e;
        }

        $already = $this->lastStoredUids;
        $syncedNew = $this->insertHeaders($db, $rows, $accountId, $folder, $binding);
        $this->lastStoredUids = array_merge($already, $this->lastStoredUids);
        if ($lost !== null) {
            throw $lost;
        }
        $this->prefetchNew($db, $accountId, $syncedNew, $kept, $prefetchBodies);

        $stale = [];
        foreach ($states as $uid => $_) {
            if (!isset($remoteSet[$uid])) {
                $stale[] = (string) $uid;
                unset($states[$uid]);
            }
        }
        $deleted = $stale ? $this->pruneHeaders($db, $accountId, $folder, $binding, $stale) : 0;

        $unseen = $this->searchUids('UNSEEN', true);
        $flagged = $unseen === null ? null : $this->searchUids('FLAGGED', true);
        if ($unseen !== null && $flagged !== null) {
            // Rows this call stored came with the server's states already.
            foreach ($this->lastStoredUids as $uid) {
                unset($states[$uid]);
            }
            $this->mirrorFlags($db, $accountId, $folder, $binding, $states, array_fill_keys($unseen, true), array_fill_keys($flagged, true));
        }

        // The mark: below the newest UID still to fetch nothing is known; above it all is cached.
        if ($uidNext !== null) {
            $fetched = [];
            foreach ($rows as $r) {
                $fetched[(int) $r['uid']] = true;
            }
            $low = 1;
            foreach ($new as $uid) { // newest first
                if (!isset($fetched[$uid])) {
                    $low = $uid + 1;
                    break;
                }
            }
            $below = 0;
            foreach ($remote as $uid) {
                if ((int) $uid < $low) {
                    $below++;
                }
            }
            $this->recordMark($db, $accountId, $folder, $binding, ['low' => $low, 'next' => $uidNext, 'below' => $below, 'steps' => 0]);
        }

        // Nothing in this call changes a seen state on the server (body
        // prefetch peeks), so the unseen set of the flag step is also the
        // final count; only when that search failed is it asked again.
        $finalUnseen = $unseen ?? $this->searchUids('UNSEEN', true);

        return [
            'total_remote' => count($remote),
            'synced_new' => $syncedNew + $stored,
            'total_new' => $totalNew + $stored,
            'deleted_local' => $deleted,
            'remote_unread' => $finalUnseen === null ? 0 : count($finalUnseen),
        ];
    }

    /** Bodies of the newest headers this call stored, when asked for. */
    private function prefetchNew(PDO $db, int $accountId, int $syncedNew, array $newestFirst, int $prefetchBodies): void
    {
        if ($prefetchBodies > 0 && $syncedNew > 0 && method_exists($this, 'prefetchBody')) {
            foreach (array_slice($newestFirst, 0, $prefetchBodies) as $uid) {
                $this->prefetchBody($uid, $db, $accountId);
            }
        }
    }

    /**
     * Full-text search on the server in the configured folder; hits are
     * stored in the cache (once) and all returned, newest first: by date,
     * then by UID. Each overview batch arrives in ascending message order,
     * so the order of the UIDs asked for does not survive the fetch.
     *
     * @return list<array<string,mixed>> search hit records
     */
    public function searchMessages(string $query, PDO $db, string $folder = 'INBOX', int $accountId = 1): array
    {
        // Hits join the folder's cache: they must come from its bound mailbox.
        $binding = $this->selectForCache($db, $accountId, $folder);

        // A search the server did not complete raises: it found nothing only when it says so.
        $uids = $this->searchUids(self::searchCriteria($query));
        if (!$uids) {
            return [];
        }
        rsort($uids, SORT_NUMERIC);

        $spamFolder = self::isSpamFolder($folder);
        $rows = [];
        $hits = [];
        foreach (array_chunk($uids, self::$overviewBatch) as $batch) {
            foreach ($this->fetchOverviews($batch) as $ov) {
                $row = $this->headerRow($ov, $accountId, $folder, $spamFolder ? 1 : 0, true);
                if (!$spamFolder) {
                    $head = @imap_fetchheader($this->stream, (int) $ov->uid, FT_UID);
                    if (is_string($head) && stripos($head, 'X-Spam-Flag: YES') !== false) {
                        $row['is_spam'] = 1;
                    }
                }
                $rows[] = $row;
                $hits[] = [
                    'account_id' => $accountId,
                    'uid' => $row['uid'],
                    'folder' => $folder,
                    'sender' => $row['sender'],
                    'sender_name' => $row['sender_name'],
                    'subject' => $row['subject'],
                    'date' => $row['date'],
                    'is_read' => $row['is_read'],
                    'is_flagged' => $row['is_flagged'],
                    'size' => $row['size'],
                    'message_id' => $row['message_id'],
                    'in_reply_to' => $row['in_reply_to'],
                ];
            }
        }
        $this->takeErrors();
        $this->insertHeaders($db, $rows, $accountId, $folder, $binding);
        // The stored date form sorts as text in time order.
        usort($hits, static fn (array $a, array $b): int => [$b['date'], (int) $b['uid']] <=> [$a['date'], (int) $a['uid']]);
        return $hits;
    }

    /**
     * The SEARCH criteria for a user's query: one TEXT criterion per term
     * (the first ten), ANDed by the server. Each term goes to the library as
     * a counted literal, {n} CRLF and its bytes: the library's criteria
     * parser knows no escapes inside quoted strings, so a quote or backslash
     * in a term would otherwise end the string early and the rest would be
     * read as search keys. The library puts the term on the wire as an
     * RFC 3501 string itself.
     */
    public static function searchCriteria(string $query): string
    {
        $terms = preg_split('/\s+/', trim(str_replace("\0", '', $query)), -1, PREG_SPLIT_NO_EMPTY) ?: [];
        $terms = array_slice($terms, 0, self::$maxSearchTerms);
        if (!$terms) {
            $terms = [''];
        }
        return implode(' ', array_map(static fn (string $t): string => 'TEXT {' . strlen($t) . "}\r\n" . $t, $terms));
    }

    /**
     * A Date header to Unix time. Dates that cannot be read, and those at or
     * before the start of 1970, give the sentinel (1 January 2000, local
     * time), so they sort below dated mail instead of posing as today's.
     */
    public static function parseEmailDate(string $date): int
    {
        $sentinel = mktime(0, 0, 0, 1, 1, 2000);
        if ($date === '') {
            return $sentinel;
        }
        $t = strtotime($date);
        if ($t !== false && $t > 0) {
            return $t;
        }
        $trimmed = preg_replace('/\s*\([^()]*\)\s*$/', '', trim($date)) ?? '';
        $t = $trimmed === '' ? false : strtotime($trimmed);
        if ($t !== false && $t > 0) {
            return $t;
        }
        $parsed = @imap_rfc822_parse_headers("From: dummy@localhost\r\nDate: " . str_replace(["\r", "\n"], ' ', $date) . "\r\n\r\n");
        if (is_object($parsed) && isset($parsed->date) && (string) $parsed->date !== '') {
            $t = strtotime((string) $parsed->date);
            if ($t !== false && $t > 0) {
                return $t;
            }
        }
        error_log('[Pelago] Could not parse email date: ' . substr($date, 0, 100));
        return $sentinel;
    }

    /** The stored date form: UTC, YYYY-MM-DDTHH:MM:SSZ. */
    public static function storedDate(int $unix): string
    {
        return gmdate('Y-m-d\TH:i:s\Z', $unix);
    }

    // ---------------------------------------------------------------- server reads

    /**
     * UID SEARCH on the selected mailbox. The library answers false both for
     * "no match" and for a refused search, and the part of an answer that
     * came before a NO as if it were all: only a search that completed OK
     * counts. $strict: null for one that did not (else it raises).
     *
     * @return list<int>|null
     */
    private function searchUids(string $criteria, bool $strict = false): ?array
    {
        try {
            $found = $this->completed(static fn ($stream) => @imap_search($stream, $criteria, SE_UID));
        } catch (ImapAnswerUnknownException $e) {
            if ($strict) {
                return null;
            }
            throw $e;
        }
        return is_array($found) ? $found : [];
    }

    /** Messages per span that staleFrom compares UID by UID (one FETCH of UIDs by the library). */
    private static int $staleLeaf = 500;

    /**
     * UIDs of cached rows from $low up to $next (exclusive) whose messages
     * the server no longer holds. Messages $below + 1 to $count have the UIDs
     * in that range; the span is halved, by message number, wherever the
     * cache holds more rows than the server messages, and compared UID by
     * UID once small, so a few deletions cost a few round trips however
     * large the folder. Null when the server did not answer or the cache
     * lacks one of the server's messages: the full step then compares the
     * folder.
     *
     * @return list<string>|null
     */
    private function staleFrom(PDO $db, int $accountId, string $folder, int $low, int $next, int $below, int $count): ?array
    {
        $stale = [];
        // [first message, last message, lowest UID, UID bound (exclusive)]
        $spans = [[$below + 1, $count, $low, $next]];
        while ($spans) {
            [$first, $last, $from, $to] = array_pop($spans);
            $messages = max(0, $last - $first + 1);
            $st = $db->prepare('SELECT COUNT(*) FROM cached_headers WHERE account_id = ? AND folder = ?
                AND CAST(uid AS INTEGER) >= ? AND CAST(uid AS INTEGER) < ?');
            $st->execute([$accountId, $folder, $from, $to]);
            $cached = (int) $st->fetchColumn();
            if ($cached === $messages) {
                continue;
            }
            if ($cached < $messages) {
                return null;
            }
            if ($messages <= self::$staleLeaf) {
                $present = [];
                for ($m = $first; $m <= $last; $m++) {
                    $uid = $this->uidAt($m);
                    if ($uid === null) {
                        return null;
                    }
                    $present[$uid] = true;
                }
                $st = $db->prepare('SELECT uid FROM cached_headers WHERE account_id = ? AND folder = ?
                    AND CAST(uid AS INTEGER) >= ? AND CAST(uid AS INTEGER) < ?');
                $st->execute([$accountId, $folder, $from, $to]);
                foreach ($st->fetchAll(PDO::FETCH_COLUMN) as $uid) {
                    if (!isset($present[(int) $uid])) {
                        $stale[] = (string) $uid;
                    }
                }
                continue;
            }
            $middle = intdiv($first + $last, 2);
            $split = $this->uidAt($middle + 1);
            if ($split === null) {
                return null;
            }
            $spans[] = [$first, $middle, $from, $split];
            $spans[] = [$middle + 1, $last, $split, $to];
        }
        return $stale;
    }

    /** Messages in the selected mailbox, as the library counts them now. */
    private function messageCount(): int
    {
        return (int) @imap_num_msg($this->stream);
    }

    /**
     * Overviews of the messages numbered $from to $to, in one FETCH by
     * message number: the library maps no UIDs for it, which a UID FETCH
     * makes it do one round trip per UID it has not seen. [] when refused; a
     * broken link raises.
     *
     * @return list<object> in message-number order
     */
    private function fetchOverviewRange(int $from, int $to): array
    {
        if ($from < 1 || $to < $from) {
            return [];
        }
        try {
            $list = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, $from . ':' . $to, 0), true);
        } catch (ImapAnswerUnknownException $e) {
            $this->headersRefused = $e->getMessage();
            return [];
        }
        if (!is_array($list) || $list === []) {
            $this->failIfLinkLost([]);
            return [];
        }
        $list = self::withData($list);
        usort($list, static fn (object $a, object $b): int => (int) $a->msgno <=> (int) $b->msgno);
        // UIDs rise with the message numbers and stay under UIDNEXT: an answer
        // naming one twice, out of order or beyond says not which message each
        // header is. Nothing of it is stored; the step fetches them again.
        $next = $this->selectedStatus['uidnext'] ?? PHP_INT_MAX;
        $last = 0;
        foreach ($list as $ov) {
            $uid = (int) $ov->uid;
            if ($uid <= $last || $uid >= $next) {
                return [];
            }
            $last = $uid;
        }
        return $this->withEnvelopes($list);
    }

    /**
     * The overviews the server gave data for. A message another client
     * deleted after this session counted the messages keeps its number
     * until the server may say so, and comes back with neither an arrival
     * time nor a size, which every message has: stored, it would show as an
     * empty row. Left out, the answer is short and the step tries again.
     *
     * @param list<object> $list
     * @return list<object>
     */
    private static function withData(array $list): array
    {
        return array_values(array_filter($list, static fn (object $ov): bool => !empty($ov->udate) || !empty($ov->size)));
    }

    /**
     * The UID of a message number; null when the server does not say, or not
     * in a command that completed. A UID at or above the UIDNEXT the server
     * gave belongs to no message it counted: the answer proves nothing (taken
     * as proof it would drop every row it leaves out), and the library keeps
     * it for that number for the rest of the session, so the step ends here
     * with the rows as they were and the next one starts on a fresh link.
     */
    private function uidAt(int $msgno): ?int
    {
        try {
            $uid = $this->completed(static fn ($stream) => @imap_uid($stream, $msgno), true);
        } catch (ImapAnswerUnknownException) {
            return null;
        }
        if (!is_int($uid) || $uid <= 0) {
            return null;
        }
        $next = $this->selectedStatus['uidnext'] ?? null;
        if ($next !== null && $uid >= $next) {
            $this->close();
            throw new ImapException(sprintf(self::UID_UNKNOWN, $uid, $next));
        }
        return $uid;
    }

    private const UID_UNKNOWN = 'The server named UID %d where it gave UIDNEXT %d; the folder was left as it was.';

    /**
     * How many of the first $limit messages have a UID under $uid (the UIDs
     * rise with the message numbers): $hint, the count of the last step, is
     * tried first and is right unless messages under $uid were expunged since;
     * otherwise a binary search. Null when the server did not answer.
     */
    private function countBelow(int $uid, int $hint, int $limit): ?int
    {
        $lo = 0;
        $hi = $limit;
        $hint = min(max($hint, 0), $limit);
        if ($hint >= 1) {
            $at = $this->uidAt($hint);
            if ($at === null) {
                return null;
            }
            if ($at < $uid) {
                $lo = $hint;
            } else {
                $hi = $hint - 1;
            }
        }
        if ($lo === $hint && $hint + 1 <= $hi) {
            $at = $this->uidAt($hint + 1);
            if ($at === null) {
                return null;
            }
            if ($at >= $uid) {
                $hi = $hint;
            } else {
                $lo = $hint + 1;
            }
        }
        while ($lo < $hi) {
            $mid = intdiv($lo + $hi + 1, 2);
            $at = $this->uidAt($mid);
            if ($at === null) {
                return null;
            }
            if ($at < $uid) {
                $lo = $mid;
            } else {
                $hi = $mid - 1;
            }
        }
        return $lo;
    }

    /**
     * One UID FETCH of overviews for a batch; [] when the server refuses it
     * or does not complete it (the UIDs stay new for the next call). A
     * broken link raises.
     *
     * @param list<string> $uids
     * @return list<object>
     */
    private function fetchOverviews(array $uids): array
    {
        try {
            $list = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, implode(',', $uids), FT_UID), true);
        } catch (ImapAnswerUnknownException $e) {
            $this->headersRefused = $e->getMessage();
            return [];
        }
        if (!is_array($list) || $list === []) {
            $this->failIfLinkLost([]);
            return [];
        }
        return $this->withEnvelopes(self::withData($list));
    }

    /** Overview items the envelope gives: a message has at least one of these header fields. */
    private const ENVELOPE_ITEMS = ['from', 'to', 'subject', 'date', 'message_id', 'in_reply_to', 'references'];

    /**
     * The overviews whose envelope came. An answer that left it out (ENVELOPE
     * NIL, or no such item) reads as a message from nobody without a subject,
     * and stored so it would stay so: such an overview is checked against the
     * message's own header, and left out unless that header indeed holds none
     * of the envelope's fields. The answer is then short, and a later step
     * asks again.
     *
     * @param list<object> $list
     * @return list<object>
     */
    private function withEnvelopes(array $list): array
    {
        $kept = [];
        foreach ($list as $ov) {
            $bare = true;
            foreach (self::ENVELOPE_ITEMS as $item) {
                if (isset($ov->$item) && (string) $ov->$item !== '') {
                    $bare = false;
                    break;
                }
            }
            if ($bare && !$this->headerHoldsNoEnvelope((int) $ov->uid)) {
                continue;
            }
            $kept[] = $ov;
        }
        return $kept;
    }

    /** Whether the message's header, fetched in a command that completed, holds none of the envelope's fields. */
    private function headerHoldsNoEnvelope(int $uid): bool
    {
        try {
            $header = $this->completed(static fn ($stream) => @imap_fetchheader($stream, $uid, FT_UID), true);
        } catch (ImapAnswerUnknownException) {
            return false;
        }
        return is_string($header) && $header !== ''
            && preg_match('/^(?:from|to|subject|date|message-id|in-reply-to|references)[ \t]*:/mi', $header) !== 1;
    }

    /** One cached_headers row from an overview. */
    private function headerRow(object $ov, int $accountId, string $folder, int $isSpam, bool $fromSearch): array
    {
        $from = self::parseAddress(isset($ov->from) && $ov->from !== '' ? (string) $ov->from : 'Unknown Sender');
        if (isset($ov->to) && (string) $ov->to !== '') {
            $recipient = self::parseAddress((string) $ov->to)['name'];
        } else {
            $recipient = (string) $this->config['username'];
        }
        if ($fromSearch) {
            $recipient = (string) $this->config['username'];
        }
        $subject = isset($ov->subject) ? self::decodeMimeHeader((string) $ov->subject) : '';
        $flagged = !empty($ov->flagged) ? 1 : 0;
        return [
            'account_id' => $accountId,
            'uid' => (string) $ov->uid,
            'folder' => $folder,
            'sender' => $from['email'],
            'sender_name' => $from['name'],
            'recipient' => $recipient,
            'subject' => isset($ov->subject) ? $subject : '(No Subject)',
            'date' => self::storedDate(self::parseEmailDate(isset($ov->date) ? (string) $ov->date : '')),
            'is_read' => !empty($ov->seen) ? 1 : 0,
            'is_flagged' => $flagged,
            'is_important' => $fromSearch ? $flagged : 0,
            'size' => isset($ov->size) ? (int) $ov->size : 0,
            'message_id' => isset($ov->message_id) ? (string) $ov->message_id : null,
            'in_reply_to' => isset($ov->in_reply_to) ? (string) $ov->in_reply_to : null,
            'is_spam' => $isSpam,
        ];
    }

    private static function isSpamFolder(string $folder): bool
    {
        $l = strtolower($folder);
        return str_contains($l, 'spam') || str_contains($l, 'junk');
    }

    // ---------------------------------------------------------------- store writes

    /**
     * True when the folder is still bound to the mailbox and UIDVALIDITY this
     * call read from. Checked inside each write transaction: another process
     * may have found the mailbox replaced and rebound the folder meanwhile,
     * and then the UIDs read here name other messages in the cache.
     *
     * @param array{mailbox:string, uidvalidity:int} $binding
     */
    private static function stillBound(PDO $db, int $accountId, string $folder, array $binding): bool
    {
        return Database::folderBinding($db, $accountId, $folder) === $binding;
    }

    /**
     * Inserts rows, each only when the account, folder and UID have no row
     * yet (nor an earlier row of the same call). The table has no unique key:
     * the rows present are read inside the write transaction, whose lock
     * holds the test against a second process. Rows go in by batches, one
     * statement each: a statement per row costs its trigger set-up and
     * statement journal for every row, about three times the work. Nothing
     * is inserted once the folder is bound to another mailbox than the one
     * the rows were read from.
     *
     * @param array{mailbox:string, uidvalidity:int} $binding
     * @return int the number of rows handed in
     */
    private function insertHeaders(PDO $db, array $rows, int $accountId, string $folder, array $binding): int
    {
        if (!$rows) {
            return 0;
        }
        $stored = [];
        $current = true;
        Database::writeTransaction(static function (PDO $db) use ($rows, $accountId, $folder, $binding, &$stored, &$current): void {
            $stored = [];
            $current = self::stillBound($db, $accountId, $folder, $binding);
            if (!$current) {
                return;
            }
            $taken = [];
            foreach (array_chunk($rows, self::$insertBatch) as $batch) {
                $present = self::presentUids($db, $batch);
                $values = [];
                $count = 0;
                foreach ($batch as $r) {
                    $key = $r['account_id'] . "\0" . $r['folder'] . "\0" . $r['uid'];
                    if (isset($present[$key]) || isset($taken[$key])) {
                        continue;
                    }
                    $taken[$key] = true;
                    foreach (self::HEADER_COLUMNS as $c) {
                        $values[] = $r[$c];
                    }
                    $stored[] = (string) $r['uid'];
                    $count++;
                }
                if ($count > 0) {
                    $row = '(' . implode(', ', array_fill(0, count(self::HEADER_COLUMNS), '?')) . ')';
                    $db->prepare('INSERT INTO cached_headers (' . implode(', ', self::HEADER_COLUMNS) . ') VALUES '
                        . implode(', ', array_fill(0, $count, $row)))->execute($values);
                }
            }
        });
        $this->lastStoredUids = $stored;
        return $current ? count($rows) : 0;
    }

    /** Rows per insert statement: 15 bound values each, far below SQLite's limit. */
    private static int $insertBatch = 50;

    /**
     * The rows of a batch already in the cache, as "account\0folder\0uid" keys.
     *
     * @return array<string, true>
     */
    private static function presentUids(PDO $db, array $batch): array
    {
        $byFolder = [];
        foreach ($batch as $r) {
            $byFolder[$r['account_id'] . "\0" . $r['folder']][] = (string) $r['uid'];
        }
        $present = [];
        foreach ($byFolder as $scope => $uids) {
            [$accountId, $folder] = explode("\0", $scope, 2);
            $st = $db->prepare('SELECT uid FROM cached_headers WHERE account_id = ? AND folder = ? AND uid IN ('
                . implode(', ', array_fill(0, count($uids), '?')) . ')');
            $st->execute(array_merge([(int) $accountId, $folder], $uids));
            foreach ($st->fetchAll(PDO::FETCH_COLUMN) as $uid) {
                $present[$scope . "\0" . $uid] = true;
            }
        }
        return $present;
    }

    /** Removes the rows of UIDs the server no longer lists; returns the number removed. */
    private function pruneHeaders(PDO $db, int $accountId, string $folder, array $binding, array $uids): int
    {
        return Database::writeTransaction(static function (PDO $db) use ($accountId, $folder, $binding, $uids): int {
            if (!self::stillBound($db, $accountId, $folder, $binding)) {
                return 0;
            }
            $removed = 0;
            foreach (array_chunk($uids, self::$pruneChunk) as $chunk) {
                // A server may understate what it holds: a row dropped on its
                // word takes its local marks back when it is listed again.
                Database::keepMarks($db, $accountId, $folder, $chunk);
                $del = $db->prepare('DELETE FROM cached_headers WHERE account_id = ? AND folder = ? AND uid IN ('
                    . implode(', ', array_fill(0, count($chunk), '?')) . ')');
                $del->execute(array_merge([$accountId, $folder], $chunk));
                $removed += $del->rowCount();
                // A body kept for a message that is gone has nothing left to show it.
                $db->prepare('DELETE FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid IN ('
                    . implode(', ', array_fill(0, count($chunk), '?')) . ')')
                    ->execute(array_merge([$accountId, $folder], $chunk));
            }
            return $removed;
        });
    }

    /**
     * Cached rows of the folder with a UID from $low up to $next (exclusive):
     * its kept total less the few rows outside, so the count costs the same
     * however large the folder.
     */
    private function cachedBetween(PDO $db, int $accountId, string $folder, int $low, int $next): int
    {
        $st = $db->prepare('SELECT COALESCE(SUM(total), 0) FROM cached_header_counts WHERE account_id = ? AND folder = ?');
        $st->execute([$accountId, $folder]);
        $total = (int) $st->fetchColumn();
        $st = $db->prepare('SELECT (SELECT COUNT(*) FROM cached_headers WHERE account_id = ? AND folder = ? AND CAST(uid AS INTEGER) < ?)
            + (SELECT COUNT(*) FROM cached_headers WHERE account_id = ? AND folder = ? AND CAST(uid AS INTEGER) >= ?)');
        $st->execute([$accountId, $folder, $low, $accountId, $folder, $next]);
        return $total - (int) $st->fetchColumn();
    }

    /**
     * Mirrors the server's read and flagged states onto the cached rows by
     * one search each: FLAGGED, and for the read state the smaller side by
     * the server's own unseen count (UNSEEN when most mail is read, SEEN
     * otherwise), so the answer and the rows compared follow the fewer
     * messages. The rows holding the searched state come from an index in
     * UID order, as the server lists its answer, so a state nobody changed
     * costs one comparison of two lists; otherwise the two lists are walked
     * side by side (stateChanges). $skip: rows this call stored, with the
     * server's states already.
     *
     * @param array<int|string, true> $skip
     */
    private function mirrorStates(PDO $db, int $accountId, string $folder, array $binding, array $skip, int $count, int $unseen, int $low): void
    {
        $readValue = $unseen * 2 <= $count ? 0 : 1;
        // Rows are read before the searches: a row names a message the server
        // held before the row was written, so the answers below cover it. One
        // written after them (a message moved in meanwhile) waits for the next step.
        $holding = [
            'is_flagged' => $this->cachedHolding($db, $accountId, $folder, 'is_flagged', 1),
            'is_read' => $this->cachedHolding($db, $accountId, $folder, 'is_read', $readValue),
        ];
        $under = null;
        $searches = ['is_flagged' => ['FLAGGED', 1], 'is_read' => [$readValue === 0 ? 'UNSEEN' : 'SEEN', $readValue]];
        $changes = [];
        foreach ($searches as $column => [$criteria, $value]) {
            $found = $this->searchUids($criteria, true);
            if ($found === null) {
                continue; // refused: this state waits for the next step
            }
            if ($found === $holding[$column]) {
                continue;
            }
            if ($under === null) {
                $under = [];
                if ($low > 1) {
                    $st = $db->prepare('SELECT CAST(uid AS INTEGER) FROM cached_headers WHERE account_id = ? AND folder = ? AND CAST(uid AS INTEGER) < ?');
                    $st->execute([$accountId, $folder, $low]);
                    $under = array_fill_keys($st->fetchAll(PDO::FETCH_COLUMN), true);
                }
            }
            $changes[$column] = self::stateChanges($holding[$column], self::ascending($found), $value, $skip, $low, $under);
        }
        $this->writeStates($db, $accountId, $folder, $binding, array_filter($changes));
    }

    /**
     * The list in ascending order. A server lists its answer so already;
     * looking costs far less than PHP's sort of a list in order.
     *
     * @param list<int> $uids
     * @return list<int>
     */
    private static function ascending(array $uids): array
    {
        for ($i = 1, $n = count($uids); $i < $n; $i++) {
            if ($uids[$i - 1] > $uids[$i]) {
                sort($uids, SORT_NUMERIC);
                break;
            }
        }
        return $uids;
    }

    /**
     * The changes (uid => new value) that bring the cached rows holding
     * $value to the server's answer, both lists in ascending UID order and
     * walked side by side: a hash of tens of thousands of UIDs a third apart
     * costs PHP tens of milliseconds. A row outside the answer takes the
     * other value; a UID in the answer only is a row to change when cached,
     * which every UID from the mark's $low end up is (or its message is
     * gone), and below it only those in $under (hits of a server search
     * while a folder is being filled).
     *
     * @param list<int> $held
     * @param list<int> $found
     * @param array<int|string, true> $skip
     * @param array<int, true> $under
     * @return array<int, int>
     */
    private static function stateChanges(array $held, array $found, int $value, array $skip, int $low, array $under): array
    {
        $changes = [];
        $i = 0;
        $j = 0;
        $heldCount = count($held);
        $foundCount = count($found);
        while ($i < $heldCount || $j < $foundCount) {
            $h = $i < $heldCount ? $held[$i] : PHP_INT_MAX;
            $f = $j < $foundCount ? $found[$j] : PHP_INT_MAX;
            if ($h === $f) {
                $i++;
                $j++;
            } elseif ($h < $f) {
                if (!isset($skip[$h])) {
                    $changes[$h] = 1 - $value;
                }
                $i++;
            } else {
                if (!isset($skip[$f]) && ($f >= $low || isset($under[$f]))) {
                    $changes[$f] = $value;
                }
                $j++;
            }
        }
        return $changes;
    }

    /**
     * UIDs of the folder's cached rows whose $column holds $value, in
     * ascending order, from the index alone.
     *
     * @param 'is_read'|'is_flagged' $column
     * @return list<int>
     */
    private function cachedHolding(PDO $db, int $accountId, string $folder, string $column, int $value): array
    {
        $st = $db->prepare("SELECT CAST(uid AS INTEGER) FROM cached_headers WHERE account_id = ? AND folder = ? AND {$column} = ?
            ORDER BY CAST(uid AS INTEGER)");
        $st->execute([$accountId, $folder, $value]);
        return $st->fetchAll(PDO::FETCH_COLUMN);
    }

    /** Records the folder's sync mark while the folder is still bound to the mailbox it describes. */
    private function recordMark(PDO $db, int $accountId, string $folder, array $binding, array $mark): void
    {
        Database::writeTransaction(static function (PDO $db) use ($accountId, $folder, $binding, $mark): void {
            if (self::stillBound($db, $accountId, $folder, $binding)) {
                Database::setFolderSyncMark($db, $accountId, $folder, $mark);
            }
        });
    }

    /**
     * Mirrors the server's read and flagged states onto the cached rows in
     * $states (uid => [is_read, is_flagged], as read before the searches);
     * writes only the rows that differ (each write also rewrites the row's
     * full-text entry).
     *
     * @param array<string, array{0:int, 1:int}> $states
     */
    private function mirrorFlags(PDO $db, int $accountId, string $folder, array $binding, array $states, array $unseenSet, array $flaggedSet): void
    {
        $changes = [];
        foreach ($states as $uid => [$wasRead, $wasFlagged]) {
            $read = isset($unseenSet[$uid]) ? 0 : 1;
            $flag = isset($flaggedSet[$uid]) ? 1 : 0;
            if ($wasRead !== $read) {
                $changes['is_read'][(string) $uid] = $read;
            }
            if ($wasFlagged !== $flag) {
                $changes['is_flagged'][(string) $uid] = $flag;
            }
        }
        $this->writeStates($db, $accountId, $folder, $binding, $changes);
    }

    /**
     * Writes state changes (column => uid => value) in one transaction while
     * the folder is still bound to the mailbox they were read from. A row
     * already holding the value is not written again.
     *
     * @param array<'is_read'|'is_flagged', array<string, int>> $changes
     */
    private function writeStates(PDO $db, int $accountId, string $folder, array $binding, array $changes): void
    {
        if (!$changes) {
            return;
        }
        Database::writeTransaction(static function (PDO $db) use ($accountId, $folder, $binding, $changes): void {
            if (!self::stillBound($db, $accountId, $folder, $binding)) {
                return;
            }
            foreach ($changes as $column => $values) {
                $upd = $db->prepare("UPDATE cached_headers SET {$column} = ? WHERE account_id = ? AND folder = ? AND uid = ? AND {$column} != ?");
                foreach ($values as $uid => $to) {
                    $upd->execute([$to, $accountId, $folder, (string) $uid, $to]);
                }
            }
        });
    }
}
