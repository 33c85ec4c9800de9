<?php
// The read side of ImapService: one message's body fetched without setting
// \Seen (every fetch is a peek), its MIME structure walked into HTML, text,
// attachment descriptors and inline images, the HTML sanitised, and the
// result kept in the body cache under (account, folder, UID), the folder
// being the session's logical folder. Also the raw message for export.
//
// Divisions, in order: reading (getBody, prefetchBody, getRawMessage);
// fetching and caching; the MIME walk; part helpers.
declare(strict_types=1);

require_once dirname(__DIR__) . '/Database.php';
require_once __DIR__ . '/MessageRef.php';
require_once dirname(__DIR__) . '/html/HtmlBudget.php';
require_once dirname(__DIR__) . '/html/HtmlParts.php';
require_once __DIR__ . '/Mime.php';
require_once __DIR__ . '/TransferDecoder.php';
require_once dirname(__DIR__) . '/html/WarmSanitizer.php';

trait ImapBodies
{
    /**
     * Decoded bytes of the images a walk keeps in memory for the text to
     * refer to; images past it are listed as attachments instead.
     */
    private const INLINE_IMAGE_BUDGET = 2 * 1024 * 1024;
    /**
     * HTML longer than this is shown as text: the sanitiser needs many times
     * its input in memory and time. Its images are inlined only in what the
     * HTML leaves of it (inlineImages), every reference counted, so a
     * message's formatting never depends on the size of its pictures.
     */
    private const HTML_BUDGET = 3 * 1024 * 1024;
    /** Text longer than this is cut, with a notice, so one body stays readable. */
    private const TEXT_BUDGET = 4 * 1024 * 1024;
    private const TOO_LARGE_NOTICE = '[Pelago Mail: this message is too large to show as formatted; it is shown as plain text. Export it to read it in full.]';
    private const TOO_SLOW_NOTICE = '[Pelago Mail: this message took too long to show as formatted; it is shown as plain text this time.]';
    private const NOT_FORMATTED_NOW_NOTICE = '[Pelago Mail: this message could not be shown as formatted this time; it is shown as plain text.]';
    private const NOT_FORMATTED_NOTICE = '[Pelago Mail: this message could not be shown as formatted; it is shown as plain text. Export it to read it in full.]';
    private const PARTS_UNREAD_NOTICE = '[Pelago Mail: the parts of this message could not be read; it is shown as the server stores it. Export it to read it in full.]';
    /**
     * A multipart message up to this size (as its structure gives it) is
     * fetched in one exchange and cut into its parts here: a round trip per
     * part would make thousands of tiny parts cost more than any size. A
     * larger one is fetched part by part, so no more than one part is held
     * twice in memory.
     */
    private const WHOLE_FETCH_BYTES = 32 * 1024 * 1024;
    /**
     * Bytes of the parts a walk does not show (attachments, pictures past the
     * inline budget) that a message fetched in one exchange may carry along:
     * about what a round trip costs, so a message of thousands of small parts
     * is still one exchange, and no large attachment is read to open its
     * message (it is read when downloaded, imap/Download.php).
     */
    private const WHOLE_FETCH_SPARE_BYTES = 1024 * 1024;
    /**
     * Bytes of a text part past which only its beginning is read, in one
     * piece of this size (ImapPieces): more than any transfer encoding needs
     * to fill the text budget, so what is shown is what a whole read would
     * show, cut with a notice; a text part of any size opens.
     */
    private const TEXT_PART_READ = 3 * self::TEXT_BUDGET;
    /**
     * A structure nested deeper or of more parts than this is fetched part by
     * part as well: the local cut is meant for ordinary mail, and a shape no
     * sender writes by hand gets the server's own parser.
     */
    private const WHOLE_FETCH_DEPTH = 32;
    private const WHOLE_FETCH_PARTS = 10000;
    /** The body text of the message being walked, when fetched whole, and where each section lies in it. */
    private ?string $walkBody = null;
    /** @var array<string,array{0:int,1:int}>|null section => [start, end) in $walkBody */
    private ?array $walkSections = null;
    /**
     * Forwarded messages a walk read part by part names from headers fetched
     * one at a time; past these, each keeps the name of one without a
     * subject: a round trip per message would make thousands of small
     * forwarded messages cost more than any size.
     */
    private const FORWARDED_HEADER_FETCHES = 50;
    /** Headers of forwarded messages the current walk fetched one at a time. */
    private int $walkHeaderFetches = 0;
    /**
     * Unguessable part of the references the current walk gives pictures
     * shown between the parts: no sender's HTML or Content-ID can name one.
     */
    private string $walkReference = '';

    private const CUT_NOTICE = '[Pelago Mail: the rest of this message is too large to show here. Export it to read it in full.]';

    // ---- reading ------------------------------------------------------------

    /**
     * The body record of one message of the session's folder: from the body
     * cache when it holds the message (HTML sanitised once more), otherwise
     * fetched from the server and cached.
     *
     * @return array{uid:string, html:string, text:string, attachments:list<array<string,mixed>>, cached:bool}
     */
    public function getBody(string|int $uid, PDO $db, int $accountId = 1, bool $refresh = false): array
    {
        $given = (string) $uid;
        $uid = ImapMessageRef::uid($uid);
        if (!$refresh) {
            $st = $db->prepare('SELECT html_body, text_body, attachments FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid = ?');
            $st->execute([$accountId, $this->bodyCacheFolder(), $uid]);
            $row = $st->fetch(PDO::FETCH_ASSOC);
            if (is_array($row) && ((string) $row['html_body'] !== '' || (string) $row['text_body'] !== '')) {
                $attachments = json_decode((string) ($row['attachments'] ?? ''), true);
                [$html, $text] = self::shownBody((string) $row['html_body'], (string) $row['text_body'], '', true);
                return [
                    'uid' => $given,
                    'html' => $html,
                    'text' => $text,
                    'attachments' => is_array($attachments) ? $attachments : [],
                    'cached' => true,
                ];
            }
        }
        $this->selectForRead($db, $accountId, $this->bodyCacheFolder());
        $body = $this->fetchAndCacheBody($uid, $db, $accountId);
        unset($body['kept']);
        return ['uid' => $given] + $body + ['cached' => false];
    }

    /**
     * Fills the cache for one message of the session's folder; true when it
     * is cached afterwards. Never throws. A body it could not prepare is
     * recorded and left alone by later passes, and so is one whose process
     * ended while preparing it: a fatal error (the memory limit) cannot be
     * caught, and one message must not stop every sync that meets it.
     */
    public function prefetchBody(string|int $uid, PDO $db, int $accountId = 1): bool
    {
        $folder = $this->bodyCacheFolder();
        $started = false;
        try {
            $uid = ImapMessageRef::uid($uid);
            $st = $db->prepare("SELECT 1 FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid = ? AND (html_body != '' OR text_body != '')");
            $st->execute([$accountId, $folder, $uid]);
            if ($st->fetchColumn() !== false) {
                return true;
            }
            if (!Database::startPrefetch($db, $accountId, $folder, $uid)) {
                $this->noteLeftBody($db, $accountId, $folder, $uid);
                return false;
            }
            $started = true;
            if ($this->stream === null) {
                // The link went since the mailbox was proved (another client
                // may have replaced it meanwhile): a UID names this folder's
                // message only where its binding is proved again.
                $this->selectForRead($db, $accountId, $folder);
            }
            $kept = $this->fetchAndCacheBody($uid, $db, $accountId)['kept'];
            // A body the sanitiser's limits stopped is shown as text only when it is opened.
            Database::endPrefetch($db, $accountId, $folder, $uid, null);
            return $kept;
        } catch (Throwable $e) {
            error_log('IMAP body prefetch failed for UID ' . $uid . ': ' . $e->getMessage());
            if ($started) {
                try {
                    // A lost link or a replaced mailbox says nothing about the message: the next pass tries again.
                    Database::endPrefetch($db, $accountId, $folder, (string) $uid,
                        $e instanceof ImapConnectionLostException || $e instanceof ImapFolderChangedException ? null : $e->getMessage());
                } catch (Throwable) {
                }
            }
            return false;
        }
    }

    /**
     * Says once why a body is not prefetched: a record left 'working' by a
     * process that no longer prepares it (one that is gone, or a server
     * worker whose request ended in a fatal error) becomes 'failed'. One that
     * another process is preparing now is left as it is.
     */
    private function noteLeftBody(PDO $db, int $accountId, string $folder, string $uid): void
    {
        $record = Database::prefetchRecord($db, $accountId, $folder, $uid);
        if ($record === null || $record['state'] !== 'working' || Database::prefetchRunning($record['pid'])) {
            return;
        }
        $reason = 'the process preparing it stopped (process ' . $record['pid'] . ')';
        if (Database::abandonPrefetch($db, $accountId, $folder, $uid, $record['pid'], $reason)) {
            error_log('IMAP body prefetch skips UID ' . $uid . ' of ' . $folder . ': ' . $reason . '; opening the message reads it');
        }
    }

    /** The message as the server stores it (header section, then body text), or null when neither could be fetched. */
    public function getRawMessage(string|int $uid): ?string
    {
        $uid = (int) ImapMessageRef::uid($uid);
        $this->connect();
        // A part whose fetch did not complete raises: a backup never holds half a message.
        $header = $this->completed(static fn ($stream) => @imap_fetchheader($stream, $uid, FT_UID));
        $text = $this->completed(static fn ($stream) => @imap_body($stream, $uid, FT_UID | FT_PEEK));
        $header = is_string($header) ? $header : null;
        $text = is_string($text) ? $text : null;
        if (($header === null || $header === '') && ($text === null || $text === '')) {
            return null;
        }
        return ($header ?? '') . ($text ?? '');
    }

    /**
     * The decoded bytes of MIME section $part of a message of the selected
     * mailbox (without setting \Seen), or null when the message has no such
     * part or it could not be fetched.
     */
    public function attachmentData(string|int $uid, string $part): ?string
    {
        $uid = (int) ImapMessageRef::uid($uid);
        $stream = $this->getStream();
        $structure = @imap_fetchstructure($stream, $uid, FT_UID);
        $node = is_object($structure) ? ImapMime::findPart($structure, $part) : null;
        $raw = $node === null ? false : @imap_fetchbody($stream, $uid, $part, FT_UID | FT_PEEK);
        $this->takeErrors();
        return $node === null || !is_string($raw) ? null : ImapMime::decodeTransfer($raw, (int) ($node->encoding ?? 0));
    }

    /** Lets the library drop the message texts it keeps for the life of the link (a long export would hold them all). */
    public function releaseFetched(): void
    {
        if ($this->stream !== null && function_exists('imap_gc')) {
            @imap_gc($this->stream, IMAP_GC_TEXTS | IMAP_GC_ENV);
        }
    }

    /**
     * A body as the reader gets it: HTML within its budgets sanitised, other
     * HTML as text with a notice (see withinBudget); HTML that the sanitiser
     * turns into nothing although it holds text is shown as that text with a
     * notice, never as an empty message.
     *
     * @return array{0:string, 1:string} sanitised html, text
     */
    public static function shownBody(string $html, string $text, string $spare = '', bool $sanitised = false): array
    {
        [$html, $text] = self::preparedBody($html, $text, $spare, $sanitised);
        return [$html, $text];
    }

    /**
     * shownBody, and whether what it shows may be cached: not when the
     * sanitiser ran out of processor time, memory or time, which depends on
     * the machine and its load; a later open tries again. A shape past a
     * budget is past it everywhere: its text form is kept.
     *
     * @return array{0:string, 1:string, 2:bool} sanitised html, text, keep
     */
    private static function preparedBody(string $html, string $text, string $spare = '', bool $sanitised = false): array
    {
        [$html, $text] = self::withinBudget($html, $text, $spare, $sanitised);
        if ($html === '') {
            return ['', $text, true];
        }
        try {
            $clean = self::sanitizeHtml($html);
        } catch (SanitizerBudgetExceeded $e) {
            if ($e instanceof SanitizerStopped) {
                error_log('The sanitiser stopped at its bound of ' . $e->getMessage() . '; the body is shown as text this time');
            }
            return [...self::withinBudget('', self::stoppedNotice($e) . "\n\n" . self::ownText($html, $text, $spare)),
                !$e instanceof SanitizerStopped];
        }
        // The sanitiser writes some text longer than it came (a ">" as "&gt;"): what it returns
        // meets the size budget too, or the cache would hold a body its next open shows as text.
        if (strlen($clean) > self::HTML_BUDGET) {
            return [...self::withinBudget('', self::TOO_LARGE_NOTICE . "\n\n" . self::ownText($html, $text, $spare)), true];
        }
        if (trim(html_entity_decode(strip_tags($clean), ENT_QUOTES | ENT_HTML5, 'UTF-8')) === '' && stripos($clean, '<img') === false) {
            $own = self::ownText($html, $text, $spare);
            if ($own !== '') {
                return [...self::withinBudget('', self::NOT_FORMATTED_NOTICE . "\n\n" . $own), true];
            }
        }
        return [$clean, $text, true];
    }

    /** What the reader is told when the sanitiser gave a body up: a shape past a budget is too large everywhere; time and the rest are this machine's, this time. */
    private static function stoppedNotice(SanitizerBudgetExceeded $e): string
    {
        if (!$e instanceof SanitizerStopped || in_array($e->getMessage(), ['memory', 'memory limit', 'output size'], true)) {
            return self::TOO_LARGE_NOTICE;
        }
        return in_array($e->getMessage(), ['wall-clock time', 'processor time', 'processor time limit'], true)
            ? self::TOO_SLOW_NOTICE : self::NOT_FORMATTED_NOW_NOTICE;
    }

    /**
     * HTML over its budgets (its size, and the shape HtmlBudget counts)
     * becomes text with a notice, text over its budget is cut with one: one
     * body must not take the sanitiser's or the reply's memory and time (a
     * cache row of an earlier version included). $spare is the sender's text
     * version that the walk set aside for the HTML; $sanitised says the HTML
     * comes from the body cache, cleaned already: the shape check decided at
     * its first open (the cleaned text holds the end tags and reopened
     * elements the sanitiser wrote, which it would count again), and the
     * sanitiser's own bounds, which a cleaned body meets as its first open
     * did, still hold.
     *
     * @return array{0:string, 1:string} html, text
     */
    public static function withinBudget(string $html, string $text, string $spare = '', bool $sanitised = false): array
    {
        if ($html !== '' && (strlen($html) > self::HTML_BUDGET || !$sanitised && HtmlBudget::exceeded($html) !== null)) {
            $text = self::TOO_LARGE_NOTICE . "\n\n" . self::ownText($html, $text, $spare);
            $html = '';
        }
        if (strlen($text) > self::TEXT_BUDGET) {
            // Cut so that the result, notice included, stays within the budget: read again from the cache it is not cut twice.
            $kept = mb_strcut($text, 0, self::TEXT_BUDGET - strlen(self::CUT_NOTICE) - 2, 'UTF-8');
            $lineEnd = strrpos($kept, "\n");
            $text = rtrim($lineEnd === false ? $kept : substr($kept, 0, $lineEnd), "\r\n") . "\n\n" . self::CUT_NOTICE;
        }
        return [$html, $text];
    }

    /** The sender's own text version when there is one (it reads better than stripped tags), else the HTML as text. */
    private static function ownText(string $html, string $text, string $spare): string
    {
        $own = $text !== '' ? $text : $spare;
        return $own !== '' ? $own : self::htmlAsText($html);
    }

    /** The sanitised form of an HTML body (see HtmlSanitizer), made by the warm sanitiser under the kernel's limits (BoundedWorkService). */
    public static function sanitizeHtml(string $html): string
    {
        return WarmSanitizer::sanitize($html);
    }

    // ---- fetching and caching -------------------------------------------

    /**
     * Fetches, walks, sanitises and caches one message of the selected
     * mailbox. Expects an open session on the message's folder; does not look
     * at the cache. 'kept' says whether the body was cached.
     *
     * @return array{html:string, text:string, attachments:list<array<string,mixed>>, kept:bool}
     */
    private function fetchAndCacheBody(string $uid, PDO $db, int $accountId): array
    {
        $stream = $this->getStream();
        $this->takeErrors();
        $this->bodyUnproved = false;
        $this->bodyCounted = (int) @imap_num_msg($stream);
        $n = (int) $uid;
        $structure = @imap_fetchstructure($stream, $n, FT_UID);

        if (!is_object($structure)) {
            $this->failIfBodyLinkLost();
            $text = @imap_body($stream, $n, FT_UID | FT_PEEK);
            $this->failIfBodyLinkLost();
            if (!is_string($text) || $text === '') {
                throw new RuntimeException('Message content unavailable from mail server (UID ' . $uid
                    . '). It may have been moved or deleted on the server.');
            }
            $body = ['html' => '', 'text' => ImapMime::validUtf8($text), 'attachments' => []];
            if ($this->bodyUnproved) {
                return $body + ['kept' => false];
            }
            $this->writeBodyCache($db, $accountId, $uid, $body);
            return $body + ['kept' => true];
        }

        $html = '';
        $text = '';
        $spare = '';
        $attachments = [];
        // The pictures of the walk by Content-ID (ours for those placed between parts).
        $images = [];
        if (ImapMime::children($structure) === []) {
            [$html, $text, $attachments] = $this->singlePartBody($structure, $n);
        } else {
            $inline = [];
            $this->cutWholeMessage($structure, $n);
            $this->walkHeaderFetches = 0;
            $this->walkReference = bin2hex(random_bytes(8));
            try {
                $walked = $this->parseMultipart($structure, $n, '', $inline, $images);
            } finally {
                $this->walkBody = null;
                $this->walkSections = null;
            }
            [$html, $text, $spare, $attachments] = [$walked['html'], $walked['text'], $walked['spare'], $walked['attachments']];
            [$html, $missed, $seen] = self::inlineImages($html, $inline);
            $attachments = $this->listMissedImages($missed, $seen, $images, $attachments);
        }
        // A part that could not be fetched counts as empty, but a link that broke
        // midway is a failed read: nothing half-fetched is returned or cached.
        // A fetch the server did not complete leaves the body shown but not
        // kept, so the next open reads it again.
        $this->failIfBodyLinkLost();
        if ($html === '' && $text === '' && $attachments === []) {
            $text = $this->unreadPartsText($structure, $n);
            // The structure counts bytes the server then gave none of: it no
            // longer holds that message (another client replaced the mailbox
            // before the link heard of it), so the empty read proves nothing.
            if ($text === '' && ImapMime::leafBytes($structure) > 0) {
                $this->bodyUnproved = true;
            }
        }

        [$html, $text, $keep] = self::preparedBody($html, $text, $spare);
        $keep = $keep && !$this->bodyUnproved;
        if ($html === '' && $images !== []) {
            // Shown as text, the message shows none of its pictures: each is listed with the attachments.
            $attachments = $this->listMissedImages(array_fill_keys(array_keys($images), true), [], $images, $attachments);
        }
        $body = ['html' => $html, 'text' => $text, 'attachments' => $attachments];
        if ($keep) {
            $this->writeBodyCache($db, $accountId, $uid, $body);
        }
        return $body + ['kept' => $keep];
    }

    /**
     * The text of a message whose walk found nothing to show (a multipart
     * body without its boundary lines, say): the body as the server stores
     * it, after a notice, or "" when the server stores none. A body too large
     * to fetch whole is not fetched; the notice says where to read it.
     */
    private function unreadPartsText(object $structure, int $uid): string
    {
        if (ImapMime::leafBytes($structure) > self::WHOLE_FETCH_BYTES) {
            return self::PARTS_UNREAD_NOTICE;
        }
        $raw = @imap_body($this->getStream(), $uid, FT_UID | FT_PEEK);
        $this->failIfBodyLinkLost();
        if (!is_string($raw) || trim($raw) === '') {
            return '';
        }
        return self::PARTS_UNREAD_NOTICE . "\n\n" . ImapMime::validUtf8(mb_strcut($raw, 0, self::TEXT_BUDGET, 'UTF-8'));
    }

    /** @return array{0:string, 1:string, 2:list<array<string,mixed>>} html, text, attachments */
    private function singlePartBody(object $structure, int $uid): array
    {
        $type = (int) ($structure->type ?? ImapMime::TYPE_TEXT);
        if ($type !== ImapMime::TYPE_TEXT) {
            // A message that is one image or document: listed by its structure, never read to open it nor shown as text.
            [$filename] = $this->partFileName($structure);
            return ['', '', [$this->attachmentDescriptor($structure, '1', $filename !== '' ? $filename : ImapMime::fallbackName($structure), 0)]];
        }
        [$decoded, $cut] = $this->textPartBytes($uid, '1', $structure);
        if ($decoded === '' && !$cut) {
            $msgno = @imap_msgno($this->getStream(), $uid);
            if (is_int($msgno) && $msgno > 0) {
                $raw = @imap_body($this->getStream(), $msgno, FT_PEEK);
                $decoded = $this->decodeBodyPart(is_string($raw) ? $raw : '', (int) ($structure->encoding ?? 0));
            }
        }
        $content = ImapMime::toUtf8($decoded, ImapMime::param($structure, 'parameters', 'charset') ?? 'UTF-8');
        if (ImapMime::subtype($structure) === 'HTML') {
            return [HtmlParts::documentBody($content) . ($cut ? HtmlParts::textAsHtml(self::CUT_NOTICE) : ''), '', []];
        }
        return ['', $cut ? rtrim($content, "\r\n") . "\n\n" . self::CUT_NOTICE : $content, []];
    }

    /**
     * A text part's bytes, transfer decoding undone, and whether they are
     * only its beginning: a part larger than TEXT_PART_READ is read in one
     * piece of that size (past the relay's bound on a literal the library
     * could not read it at all).
     *
     * @return array{0:string, 1:bool}
     */
    private function textPartBytes(int $uid, string $part, object $node): array
    {
        $encoding = (int) ($node->encoding ?? 0);
        if (isset($this->walkSections[$part]) || (int) ($node->bytes ?? 0) <= self::TEXT_PART_READ) {
            return [$this->decodeBodyPart($this->fetchSection($uid, $part), $encoding), false];
        }
        $piece = $this->messagePiece($uid, $part, 0, self::TEXT_PART_READ) ?? '';
        // The decoder holds back what the cut left of an escape or a group.
        return [(new ImapTransferDecoder($encoding))->feed($piece), strlen($piece) >= self::TEXT_PART_READ];
    }

    /** @param array{html:string, text:string, attachments:list<array<string,mixed>>} $body */
    private function writeBodyCache(PDO $db, int $accountId, string $uid, array $body): void
    {
        $folder = $this->bodyCacheFolder();
        $json = json_encode($body['attachments'], JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
        try {
            Database::retry(static function () use ($db, $accountId, $folder, $uid, $body, $json): void {
                $db->prepare('INSERT OR REPLACE INTO cached_bodies (account_id, folder, uid, html_body, text_body, attachments) VALUES (?, ?, ?, ?, ?, ?)')
                    ->execute([$accountId, $folder, $uid, $body['html'], $body['text'], $json === false ? '[]' : $json]);
            });
        } catch (Throwable $e) {
            // The body was read; a store that cannot keep it costs a fetch next time, not this read.
            error_log('Body cache write failed for UID ' . $uid . ': ' . $e->getMessage());
        }
    }

    /**
     * Raises when the library reported errors and the link is gone;
     * otherwise collects them, noting a command that did not complete OK
     * (bodyUnproved).
     */
    private function failIfBodyLinkLost(): void
    {
        $failures = self::commandFailures($this->takeErrors());
        if ($failures !== []) {
            $this->failIfLinkLost($failures);
            $this->bodyUnproved = true;
        }
        $this->failIfNumberingMoved($this->bodyCounted);
    }

    /** Messages the library counted when the body being read was first asked for. */
    private int $bodyCounted = 0;

    /** A fetch of the body being read did not complete OK: the body is not cached. */
    private bool $bodyUnproved = false;

    /** The logical folder the session has selected: the folder part of the body cache key. */
    private function bodyCacheFolder(): string
    {
        $folder = (string) ($this->config['folder'] ?? 'INBOX');
        return $folder === '' ? 'INBOX' : $folder;
    }

    // ---- the MIME walk ----------------------------------------------------

    /**
     * Walks one multipart node. Alternatives keep one version (the last with
     * HTML, else the last text); other containers keep every part in order:
     * with any HTML among them, each HTML part whole, plain parts beside it
     * and images without a Content-ID where the sender placed them join into
     * one HTML body (HtmlParts), otherwise the texts join as paragraphs.
     * Images with a Content-ID go to the shared inline map, and every other
     * part that is not body text is listed as an attachment, named from its
     * type (a forwarded message from its subject) when it has no file name.
     * `cid:` references are replaced once the whole walk is done.
     *
     * 'spare' is a text version of the whole HTML, from the plain versions
     * that alternatives set aside for it: shown when the HTML is too heavy to
     * be shown itself; "" when some HTML part has none.
     *
     * @param array<string,array{0:string,1:int}> $inline lower-case Content-ID => [data URI, decoded size], shared by the whole walk
     * @param array<string,array{node:object,part:string,filename:string,size:int}> $images lower-case Content-ID => its part, for listing the images the text cannot carry
     * @return array{html:string, text:string, spare:string, attachments:list<array<string,mixed>>}
     */
    private function parseMultipart(object $node, int $uid, string $prefix, array &$inline, array &$images): array
    {
        $subtype = ImapMime::subtype($node);
        $isAlternative = $subtype === 'ALTERNATIVE';
        // In order: [kind, content, text version]; kind 'html', 'text' (plain), 'data' (other text) or 'image'.
        $pieces = [];
        $version = ['html' => '', 'text' => '', 'spare' => ''];
        $attachments = [];

        foreach (ImapMime::children($node) as $i => $child) {
            $part = $prefix === '' ? (string) ($i + 1) : $prefix . '.' . ($i + 1);
            [$filename, $isAttachment] = $this->partFileName($child);
            $cid = !empty($child->ifid) ? trim((string) ($child->id ?? ''), '<>') : '';
            $type = (int) ($child->type ?? ImapMime::TYPE_TEXT);

            if ($type === ImapMime::TYPE_MULTIPART) {
                $nested = $this->parseMultipart($child, $uid, $part, $inline, $images);
                array_push($attachments, ...$nested['attachments']);
                $spare = ImapMime::subtype($child) === 'ALTERNATIVE' ? self::joinText($nested['spare'], $nested['text']) : $nested['spare'];
                if ($nested['html'] !== '') {
                    $pieces[] = ['html', $nested['html'], $spare];
                    if ($isAlternative) {
                        $version['html'] = $nested['html'];
                        $version['spare'] = $spare;
                    }
                } elseif ($nested['text'] !== '') {
                    $pieces[] = ['text', $nested['text'], $nested['text']];
                    if ($isAlternative) {
                        $version['text'] = $nested['text'];
                    }
                }
                continue;
            }

            if ($type === ImapMime::TYPE_TEXT && !$isAttachment) {
                [$data, $cut] = $this->textPartBytes($uid, $part, $child);
                $data = ImapMime::toUtf8($data, ImapMime::param($child, 'parameters', 'charset') ?? 'UTF-8');
                if (ImapMime::subtype($child) === 'HTML') {
                    $data = HtmlParts::documentBody($data) . ($cut ? HtmlParts::textAsHtml(self::CUT_NOTICE) : '');
                    $pieces[] = ['html', $data, ''];
                    if ($isAlternative) {
                        $version['html'] = $data;
                        $version['spare'] = '';
                    }
                } elseif ($data !== '') {
                    if ($cut) {
                        $data = rtrim($data, "\r\n") . "\n\n" . self::CUT_NOTICE;
                    }
                    // Plain text is the sender's own words; other text (a calendar, a vCard) is data beside them.
                    $plain = in_array(ImapMime::subtype($child), ['PLAIN', ''], true);
                    $pieces[] = $plain ? ['text', $data, $data] : ['data', $data, ''];
                    if ($isAlternative) {
                        $version['text'] = $data;
                    }
                }
                continue;
            }

            // An image a Content-ID points at belongs to the text, unless its sender made it an attachment.
            $listed = !($type === ImapMime::TYPE_IMAGE && $cid !== '' && !$isAttachment);
            // Placed between the parts of the text by its sender, when it has no Content-ID.
            $placed = $cid === '' && !$isAttachment && !$isAlternative && $subtype !== 'RELATED';
            $data = '';
            $read = false;
            if ($type === ImapMime::TYPE_MESSAGE) {
                // Its size is the structure's (no transfer encoding); only a name needs its header.
                if ($filename === '' && in_array(ImapMime::subtype($child), ['RFC822', 'GLOBAL'], true)) {
                    $filename = $this->forwardedName($uid, $part);
                }
            } elseif (isset($this->walkSections[$part]) || ($type === ImapMime::TYPE_IMAGE && ($cid !== '' || $placed)
                    && ImapMime::decodedSize($child) <= self::INLINE_IMAGE_BUDGET - self::inlineSize($inline))) {
                // A picture the text can carry is read to be put into it; a part the message was
                // fetched with costs nothing more and gives its exact size. Any other is listed by
                // the size its structure gives, and read only when it is downloaded.
                $data = $this->decodeBodyPart($this->fetchSection($uid, $part), (int) ($child->encoding ?? 0));
                $read = true;
            }
            if ($filename === '') {
                $filename = ImapMime::fallbackName($child);
            }
            if ($type === ImapMime::TYPE_IMAGE && ($data !== '' || !$read)) {
                if ($placed) {
                    // Shown where its sender placed it, by a reference of our own.
                    $cid = 'pelago-part-' . $this->walkReference . '-' . $part;
                    $pieces[] = ['image', HtmlParts::imageAsHtml($cid, $filename), ''];
                }
                if ($cid !== '') {
                    if ($read) {
                        $this->keepInline($inline, $cid, $child, $data);
                    } else {
                        // Too large for the text: its references (to it, not to an earlier part of its Content-ID) stay unresolved.
                        unset($inline[strtolower($cid)]);
                    }
                    $images[strtolower($cid)] = ['node' => $child, 'part' => $part, 'filename' => $filename, 'size' => strlen($data)];
                }
            }
            if ($listed) {
                $attachments[] = $this->attachmentDescriptor($child, $part, $filename, strlen($data));
            }
        }

        if ($isAlternative) {
            return $version + ['attachments' => $attachments];
        }
        return self::joinPieces($pieces) + ['attachments' => $attachments];
    }

    /**
     * The parts of a container in order: one HTML body when any of them is
     * HTML, plain texts shown in it where they stand, other texts (data)
     * kept as the text beside it; else all the texts as paragraphs.
     *
     * @param list<array{0:string,1:string,2:string}> $pieces [kind: html, text, data or image; content; text version]
     * @return array{html:string, text:string, spare:string}
     */
    private static function joinPieces(array $pieces): array
    {
        $hasHtml = false;
        $texts = [];
        $datas = [];
        $spares = [];
        $spareWhole = true;
        foreach ($pieces as [$kind, $content, $version]) {
            if ($kind === 'html') {
                $hasHtml = $hasHtml || $content !== '';
                $spareWhole = $spareWhole && $version !== '';
            } elseif ($kind !== 'image') {
                $texts[] = $content;
                if ($kind === 'data') {
                    $datas[] = $content;
                }
            }
            $spares[] = $version;
        }
        if (!$hasHtml) {
            return ['html' => '', 'text' => self::joinTexts($texts), 'spare' => ''];
        }
        $shown = [];
        foreach ($pieces as [$kind, $content]) {
            if ($kind !== 'data') {
                $shown[] = $kind === 'text' ? HtmlParts::textAsHtml($content) : $content;
            }
        }
        return ['html' => HtmlParts::join($shown), 'text' => self::joinTexts($datas), 'spare' => $spareWhole ? self::joinTexts($spares) : ''];
    }

    /** Two texts as separate paragraphs; either may be empty. */
    private static function joinText(string $a, string $b): string
    {
        return $a === '' || $b === '' ? $a . $b : rtrim($a, "\r\n") . "\n\n" . $b;
    }

    /**
     * Texts joined as joinText() would one by one, in time linear in their
     * length: a message of thousands of parts must not copy the text so far
     * at every part.
     *
     * @param list<string> $texts
     */
    private static function joinTexts(array $texts): string
    {
        $out = [];
        foreach ($texts as $b) {
            if ($b === '') {
                continue;
            }
            $joined = $out !== [];
            // The text so far loses its trailing line breaks, past empty pieces and separators.
            while ($out !== []) {
                $last = rtrim(array_pop($out), "\r\n");
                if ($last !== '') {
                    $out[] = $last;
                    break;
                }
            }
            if ($joined) {
                $out[] = "\n\n";
            }
            $out[] = $b;
        }
        return implode('', $out);
    }

    /**
     * Replaces each `cid:` reference (bare or in angle brackets) to an image
     * of the walk by its data URI while the images fit in what the HTML's
     * budget leaves: the HTML is counted twice, as the sanitised HTML may
     * come out longer than the sender's (entities, end tags) and a cached
     * body must still fit at every later open. The rest stay `cid:`
     * references, which the sanitiser drops; their Content-IDs are returned,
     * and those of every reference.
     *
     * @param array<string,array{0:string,1:int}> $inline lower-case Content-ID => [data URI, decoded size]
     * @return array{0:string, 1:array<string,true>, 2:array<string,true>} html, lower-case Content-IDs referenced but not inlined, all referenced
     */
    private static function inlineImages(string $html, array $inline): array
    {
        if ($html === '' || stripos($html, 'cid:') === false) {
            return [$html, [], []];
        }
        $left = self::HTML_BUDGET - 2 * strlen($html);
        $missed = [];
        $seen = [];
        $out = preg_replace_callback('/cid:(?:<([^\s<>"\'\xFF]+)>|([^\s<>"\'()\xFF]+))/i',
            static function (array $m) use ($inline, &$left, &$missed, &$seen): string {
                $key = strtolower($m[1] !== '' ? $m[1] : $m[2]);
                $seen[$key] = true;
                $image = $inline[$key] ?? null;
                if ($image === null || strlen($image[0]) > $left) {
                    $missed[$key] = true;
                    return $m[0];
                }
                $left -= strlen($image[0]);
                return $image[0];
            }, $html);
        return [is_string($out) ? $out : $html, $missed, $seen];
    }

    /**
     * Keeps an image a Content-ID points at as a data URI while the walk's
     * images fit their budget: a message of many large images must not hold
     * them all in memory as text. A later part with the same Content-ID
     * replaces the earlier one, also when it does not fit: its references
     * are to the later part.
     *
     * @param array<string,array{0:string,1:int}> $inline
     */
    private function keepInline(array &$inline, string $cid, object $node, string $data): void
    {
        $key = strtolower($cid);
        unset($inline[$key]);
        if (strlen($data) <= self::INLINE_IMAGE_BUDGET - self::inlineSize($inline)) {
            $sub = strtolower(ImapMime::subtype($node));
            $inline[$key] = ['data:image/' . ($sub !== '' ? $sub : 'jpeg') . ';base64,' . base64_encode($data), strlen($data)];
        }
    }

    /**
     * The images the text refers to that it could not carry, listed as
     * attachments marked `not_inlined` (the reader says why they are not in
     * the text); an image listed already is marked where it is. An image
     * with a Content-ID that no text refers to is listed as well: nothing
     * else shows it.
     *
     * @param array<string,true> $missed lower-case Content-IDs
     * @param array<string,true> $seen lower-case Content-IDs the text refers to
     * @param array<string,array{node:object,part:string,filename:string,size:int}> $images
     * @param list<array<string,mixed>> $attachments
     * @return list<array<string,mixed>>
     */
    private function listMissedImages(array $missed, array $seen, array $images, array $attachments): array
    {
        // Each part listed once, found by its number: thousands of pictures must not mean millions of comparisons.
        $at = [];
        foreach ($attachments as $i => $a) {
            $at[$a['part']] = $i;
        }
        foreach ($missed as $key => $_) {
            $image = $images[$key] ?? null;
            if ($image === null) {
                continue;   // a reference to nothing in this message
            }
            $i = $at[$image['part']] ?? null;
            if ($i !== null) {
                $attachments[$i]['not_inlined'] = true;
            } else {
                $at[$image['part']] = count($attachments);
                $attachments[] = ['not_inlined' => true]
                    + $this->attachmentDescriptor($image['node'], $image['part'], $image['filename'], $image['size']);
            }
        }
        foreach ($images as $key => $image) {
            if (!isset($seen[$key]) && !isset($at[$image['part']])) {
                $at[$image['part']] = count($attachments);
                $attachments[] = $this->attachmentDescriptor($image['node'], $image['part'], $image['filename'], $image['size']);
            }
        }
        return $attachments;
    }

    /** Plain text of an HTML body too large to sanitise: tags, scripts and styles removed, entities decoded. */
    private static function htmlAsText(string $html): string
    {
        $html = str_replace(HtmlParts::SEPARATOR, "\n\n", $html);
        $kept = '';
        $at = 0;
        // Linear cut of script and style elements (a backtracking pattern would give up on megabytes).
        while (preg_match('/<(script|style)\b/i', $html, $m, PREG_OFFSET_CAPTURE, $at) === 1) {
            $kept .= substr($html, $at, $m[0][1] - $at);
            $end = stripos($html, '</' . $m[1][0], $m[0][1]);
            if ($end === false) {
                $at = strlen($html);
                break;
            }
            $close = strpos($html, '>', $end);
            $at = $close === false ? strlen($html) : $close + 1;
        }
        $kept .= substr($html, $at);
        $kept = preg_replace('/<(br|\/p|\/div|\/tr|\/h[1-6]|\/li)\b[^>]*>/i', "\n", $kept) ?? $kept;
        $text = html_entity_decode(strip_tags($kept), ENT_QUOTES | ENT_HTML5, 'UTF-8');
        $text = preg_replace(["/[ \t\r\f\v]+/", "/\n\s*\n\s*/"], [' ', "\n\n"], $text) ?? $text;
        return ImapMime::validUtf8(trim($text));
    }

    /** @param array<string,array{0:string,1:int}> $inline */
    private static function inlineSize(array $inline): int
    {
        return array_sum(array_column($inline, 1));
    }

    // ---- part helpers ---------------------------------------------------

    /** Undoes a part's transfer encoding (code 3 Base64, code 4 quoted-printable; others unchanged). */
    private function decodeBodyPart(string $bytes, int $encoding): string
    {
        return ImapMime::decodeTransfer($bytes, $encoding);
    }

    /**
     * Fetches a multipart message's body text in one exchange
     * (BODY.PEEK[TEXT]) and notes where each section lies in it, unless the
     * message is too large or too intricate for that or the fetch failed
     * (each part is then fetched on its own).
     */
    private function cutWholeMessage(object $structure, int $uid): void
    {
        if (ImapMime::leafBytes($structure) > self::WHOLE_FETCH_BYTES
            || !ImapMime::withinShape($structure, self::WHOLE_FETCH_DEPTH, self::WHOLE_FETCH_PARTS)
            || $this->unshownBytes($structure) > self::WHOLE_FETCH_SPARE_BYTES) {
            return;
        }
        $body = @imap_body($this->getStream(), $uid, FT_UID | FT_PEEK);
        if (!is_string($body) || $body === '') {
            return;
        }
        $sections = [];
        ImapMime::sections($body, $structure, '', $sections);
        $this->walkBody = $body;
        $this->walkSections = $sections;
    }

    /**
     * Bytes of the leaves under a node that the walk lists without showing
     * them: every part but body text and pictures small enough for the text
     * (a forwarded message counts whole, though only its header is read).
     */
    private function unshownBytes(object $node): int
    {
        $sum = 0;
        foreach (ImapMime::children($node) as $child) {
            $type = (int) ($child->type ?? ImapMime::TYPE_TEXT);
            if ($type === ImapMime::TYPE_MULTIPART) {
                $sum += $this->unshownBytes($child);
            } elseif (!($type === ImapMime::TYPE_TEXT && !$this->partFileName($child)[1])
                && !($type === ImapMime::TYPE_IMAGE && ImapMime::decodedSize($child) <= self::INLINE_IMAGE_BUDGET)) {
                $sum += (int) ($child->bytes ?? 0);
            }
        }
        return $sum;
    }

    /**
     * BODY.PEEK[section] by UID, from the message fetched whole when it was;
     * a failed fetch counts as empty bytes.
     */
    private function fetchSection(int $uid, string $section): string
    {
        if (isset($this->walkSections[$section])) {
            [$start, $end] = $this->walkSections[$section];
            return substr((string) $this->walkBody, $start, $end - $start);
        }
        $bytes = @imap_fetchbody($this->getStream(), $uid, $section, FT_UID | FT_PEEK);
        return is_string($bytes) ? $bytes : '';
    }

    /**
     * The file name of a forwarded message that has none, from its own
     * Subject: read from the message fetched whole, else its header alone
     * is fetched (section "N.0", the extension's name for the header of the
     * message in part N; never the message, which may be large), for the
     * first FORWARDED_HEADER_FETCHES of the walk.
     */
    private function forwardedName(int $uid, string $part): string
    {
        if (isset($this->walkSections[$part])) {
            [$start, $end] = $this->walkSections[$part];
            $blank = strpos((string) $this->walkBody, "\r\n\r\n", $start);
            $header = substr((string) $this->walkBody, $start, min($blank === false ? $end : $blank, $end) - $start);
        } elseif (++$this->walkHeaderFetches <= self::FORWARDED_HEADER_FETCHES) {
            $header = @imap_fetchbody($this->getStream(), $uid, $part . '.0', FT_UID | FT_PEEK);
        } else {
            $header = '';
        }
        $subject = '';
        if (is_string($header) && preg_match('/^Subject:[ \t]*(.*(?:\r?\n[ \t].*)*)/mi', $header, $m) === 1) {
            $subject = ImapMime::validUtf8(self::decodeMimeHeader(preg_replace('/\r?\n[ \t]/', ' ', $m[1]) ?? ''));
        }
        return ImapMime::messageFileName($subject);
    }

    /**
     * The part's file name and whether it is an attachment. The disposition's
     * `filename` wins over the type's `name`; each in its RFC 2231 form too.
     *
     * @return array{0:string, 1:bool}
     */
    private function partFileName(object $part): array
    {
        $filename = '';
        $isAttachment = false;
        $disposition = !empty($part->ifdisposition) ? strtolower((string) ($part->disposition ?? '')) : '';
        if ($disposition === 'attachment' || $disposition === 'inline') {
            $isAttachment = $disposition === 'attachment';
            $filename = $this->partNameParam($part, 'dparameters', 'filename');
        }
        if ($filename === '') {
            $filename = $this->partNameParam($part, 'parameters', 'name');
            if ($filename !== '' && ($disposition === '' || $disposition === 'attachment')) {
                $isAttachment = true;
            }
        }
        return [$filename, $isAttachment];
    }

    private function partNameParam(object $part, string $list, string $name): string
    {
        $plain = ImapMime::param($part, $list, $name);
        if ($plain !== null && $plain !== '') {
            return ImapMime::validUtf8($this->decodeMimeHeader($plain));
        }
        return ImapMime::extendedParam($part, $list, $name) ?? '';
    }

    /**
     * The size is the file's, not the part's on the wire: the decoded size
     * when the walk has the bytes; else as the structure gives it
     * (ImapMime::decodedSize).
     *
     * @return array{part:string, filename:string, size:int, encoding:int, type:int, subtype:string}
     */
    private function attachmentDescriptor(object $node, string $part, string $filename, int $decodedSize): array
    {
        $subtype = ImapMime::subtype($node);
        $size = $decodedSize > 0 ? $decodedSize : ImapMime::decodedSize($node);
        return [
            'part' => $part,
            'filename' => $filename,
            'size' => $size,
            'encoding' => (int) ($node->encoding ?? 0),
            'type' => (int) ($node->type ?? 0),
            'subtype' => $subtype !== '' ? $subtype : 'UNKNOWN',
        ];
    }
}
