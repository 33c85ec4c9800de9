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
require_once __DIR__ . '/Mime.php';
require_once __DIR__ . '/Sanitizer.php';

trait ImapBodies
{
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
                return [
                    'uid' => $given,
                    'html' => self::sanitizeHtml((string) $row['html_body']),
                    'text' => (string) $row['text_body'],
                    'attachments' => is_array($attachments) ? $attachments : [],
                    'cached' => true,
                ];
            }
        }
        $this->selectForRead($db, $accountId, $this->bodyCacheFolder());
        $body = $this->fetchAndCacheBody($uid, $db, $accountId);
        return ['uid' => $given] + $body + ['cached' => false];
    }

    /** Fills the cache for one message of the session's folder; true when it is cached afterwards. Never throws. */
    public function prefetchBody(string|int $uid, PDO $db, int $accountId = 1): bool
    {
        try {
            $uid = ImapMessageRef::uid($uid);
            $st = $db->prepare("SELECT 1 FROM cached_bodies WHERE account_id = ? AND folder = ? AND uid = ? AND (html_body != '' OR text_body != '')");
            $st->execute([$accountId, $this->bodyCacheFolder(), $uid]);
            if ($st->fetchColumn() !== false) {
                return true;
            }
            $this->fetchAndCacheBody($uid, $db, $accountId);
            return true;
        } catch (Throwable $e) {
            error_log('IMAP body prefetch failed for UID ' . $uid . ': ' . $e->getMessage());
            return false;
        }
    }

    /** The message as the server stores it (header section, then body text), or null when neither could be fetched. */
    public function getRawMessage(string|int $uid): ?string
    {
        $uid = (int) ImapMessageRef::uid($uid);
        $this->connect();
        $stream = $this->getStream();
        $header = @imap_fetchheader($stream, $uid, FT_UID);
        $text = @imap_body($stream, $uid, FT_UID | FT_PEEK);
        $this->failIfBodyLinkLost();
        $header = is_string($header) ? $header : null;
        $text = is_string($text) ? $text : null;
        if (($header === null || $header === '') && ($text === null || $text === '')) {
            return null;
        }
        return ($header ?? '') . ($text ?? '');
    }

    /** The sanitised form of an HTML body (see ImapHtmlSanitizer). */
    public static function sanitizeHtml(string $html): string
    {
        return ImapHtmlSanitizer::sanitize($html);
    }

    // ---- fetching and caching -------------------------------------------

    /**
     * Fetches, walks, sanitises and caches one message of the selected
     * mailbox. Expects an open session on the message's folder; does not look
     * at the cache.
     *
     * @return array{html:string, text:string, attachments:list<array<string,mixed>>}
     */
    private function fetchAndCacheBody(string $uid, PDO $db, int $accountId): array
    {
        $stream = $this->getStream();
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
            $this->writeBodyCache($db, $accountId, $uid, $body);
            return $body;
        }

        $html = '';
        $text = '';
        $attachments = [];
        if (ImapMime::children($structure) === []) {
            [$html, $text, $attachments] = $this->singlePartBody($structure, $n);
        } else {
            $inline = [];
            $walked = $this->parseMultipart($structure, $n, '', $inline);
            [$html, $text, $attachments] = [$walked['html'], $walked['text'], $walked['attachments']];
        }
        // A part that could not be fetched counts as empty, but a link that broke
        // midway is a failed read: nothing half-fetched is returned or cached.
        $this->failIfBodyLinkLost();

        $body = ['html' => self::sanitizeHtml($html), 'text' => $text, 'attachments' => $attachments];
        $this->writeBodyCache($db, $accountId, $uid, $body);
        return $body;
    }

    /** @return array{0:string, 1:string, 2:list<array<string,mixed>>} html, text, attachments */
    private function singlePartBody(object $structure, int $uid): array
    {
        $type = (int) ($structure->type ?? ImapMime::TYPE_TEXT);
        $bytes = $this->fetchSection($uid, '1');
        if ($bytes === '') {
            $msgno = @imap_msgno($this->getStream(), $uid);
            if (is_int($msgno) && $msgno > 0) {
                $raw = @imap_body($this->getStream(), $msgno, FT_PEEK);
                $bytes = is_string($raw) ? $raw : '';
            }
        }
        $decoded = $this->decodeBodyPart($bytes, (int) ($structure->encoding ?? 0));
        if ($type !== ImapMime::TYPE_TEXT) {
            // A message that is one image or document: list it, never show its bytes as text.
            [$filename] = $this->partFileName($structure);
            return ['', '', [$this->attachmentDescriptor($structure, '1', $filename !== '' ? $filename : 'attachment', $decoded)]];
        }
        $content = ImapMime::toUtf8($decoded, ImapMime::param($structure, 'parameters', 'charset') ?? 'UTF-8');
        return ImapMime::subtype($structure) === 'HTML' ? [$content, '', []] : ['', $content, []];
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

    /** Raises when the library reported errors and the link is gone; otherwise only collects them. */
    private function failIfBodyLinkLost(): void
    {
        $errors = $this->takeErrors();
        if ($errors !== []) {
            $this->failIfLinkLost($errors);
        }
    }

    /** The logical folder the session has selected: the folder part of the body cache key. */
    private function bodyCacheFolder(): string
    {
        $folder = (string) ($this->config['folder'] ?? 'INBOX');
        return $folder === '' ? 'INBOX' : $folder;
    }

    // ---- the MIME walk ----------------------------------------------------

    /**
     * Walks one multipart node. Alternatives keep one version (HTML before
     * text), other containers join their parts, images with a Content-ID go to
     * the shared inline map, and parts with a file name that are attachments
     * are listed. `cid:` references are replaced at every level.
     *
     * @param array<string,string> $inline Content-ID => data URI, shared by the whole walk
     * @return array{html:string, text:string, attachments:list<array<string,mixed>>}
     */
    private function parseMultipart(object $node, int $uid, string $prefix, array &$inline): array
    {
        $html = '';
        $text = '';
        $attachments = [];
        $isAlternative = ImapMime::subtype($node) === 'ALTERNATIVE';

        foreach (ImapMime::children($node) as $i => $child) {
            $part = $prefix === '' ? (string) ($i + 1) : $prefix . '.' . ($i + 1);
            [$filename, $isAttachment] = $this->partFileName($child);
            $cid = !empty($child->ifid) ? trim((string) ($child->id ?? ''), '<>') : '';
            $type = (int) ($child->type ?? ImapMime::TYPE_TEXT);
            // A named part shown inline by its sender (a PDF, or an image no
            // Content-ID points at) is not part of the body: list it, or the
            // reader has no way to it.
            if (!$isAttachment && $filename !== '' && $type !== ImapMime::TYPE_TEXT && $type !== ImapMime::TYPE_MULTIPART
                && !($type === ImapMime::TYPE_IMAGE && $cid !== '')) {
                $isAttachment = true;
            }

            if ($type === ImapMime::TYPE_MULTIPART) {
                $nested = $this->parseMultipart($child, $uid, $part, $inline);
                if (ImapMime::subtype($child) === 'ALTERNATIVE') {
                    if ($nested['html'] !== '') {
                        $html = $nested['html'];
                    } elseif ($nested['text'] !== '') {
                        $text = $nested['text'];
                    }
                } else {
                    $html .= $nested['html'];
                    if ($nested['text'] !== '') {
                        $text = $text === '' ? $nested['text'] : $text . "\n" . $nested['text'];
                    }
                }
                array_push($attachments, ...$nested['attachments']);
            } elseif ($type === ImapMime::TYPE_IMAGE || ($isAttachment && $filename !== '')) {
                $data = $this->decodeBodyPart($this->fetchSection($uid, $part), (int) ($child->encoding ?? 0));
                if ($cid !== '' && $data !== '') {
                    $sub = strtolower(ImapMime::subtype($child));
                    $inline[$cid] = 'data:image/' . ($sub !== '' ? $sub : 'jpeg') . ';base64,' . base64_encode($data);
                }
                if ($isAttachment && $filename !== '') {
                    $attachments[] = $this->attachmentDescriptor($child, $part, $filename, $data);
                }
            } elseif ($type === ImapMime::TYPE_TEXT && !$isAttachment) {
                $data = $this->decodeBodyPart($this->fetchSection($uid, $part), (int) ($child->encoding ?? 0));
                $data = ImapMime::toUtf8($data, ImapMime::param($child, 'parameters', 'charset') ?? 'UTF-8');
                $isHtml = ImapMime::subtype($child) === 'HTML';
                if ($isAlternative) {
                    if ($isHtml) {
                        $html = $data;
                    } else {
                        $text = $data;
                    }
                } elseif ($isHtml) {
                    $html .= $data;
                } elseif ($data !== '') {
                    // Separate texts stay separate paragraphs, not one run-on line.
                    $text = $text === '' ? $data : rtrim($text, "\r\n") . "\n\n" . $data;
                }
            }
            // Everything else (messages, documents without a file name, ...) is skipped unfetched.
        }

        if ($inline !== [] && $html !== '') {
            foreach ($inline as $id => $uri) {
                $html = str_ireplace(['cid:' . $id, 'cid:<' . $id . '>'], $uri, $html);
            }
        }
        return ['html' => $html, 'text' => $text, 'attachments' => $attachments];
    }

    // ---- part helpers ---------------------------------------------------

    /** Undoes a part's transfer encoding (code 3 Base64, code 4 quoted-printable; others unchanged). */
    private function decodeBodyPart(string $bytes, int $encoding): string
    {
        return ImapMime::decodeTransfer($bytes, $encoding);
    }

    /** BODY.PEEK[section] by UID; a failed fetch counts as empty bytes. */
    private function fetchSection(int $uid, string $section): string
    {
        $bytes = @imap_fetchbody($this->getStream(), $uid, $section, FT_UID | FT_PEEK);
        return is_string($bytes) ? $bytes : '';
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
     * The size is the file's, not the part's on the wire: the decoded bytes
     * when the walk has them; else, from the structure, a Base64 part counts
     * three quarters of its characters less its line breaks (76 per line).
     *
     * @return array{part:string, filename:string, size:int, encoding:int, type:int, subtype:string}
     */
    private function attachmentDescriptor(object $node, string $part, string $filename, string $decoded): array
    {
        $subtype = ImapMime::subtype($node);
        $size = strlen($decoded);
        if ($size === 0 && isset($node->bytes)) {
            $bytes = (int) $node->bytes;
            $size = (int) ($node->encoding ?? 0) === ImapMime::ENC_BASE64 ? intdiv(($bytes - 2 * intdiv($bytes, 78)) * 3, 4) : $bytes;
        }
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
