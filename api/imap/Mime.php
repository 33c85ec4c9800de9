<?php
// MIME helpers shared by the body walk and the attachment stream: undoing a
// transfer encoding, converting a charset to UTF-8, reading the parameters of
// a body-structure node as the IMAP extension reports it, and finding a part
// by its section number. No server traffic here.
declare(strict_types=1);

final class ImapMime
{
    // Body-type and transfer-encoding codes of the IMAP extension's structures.
    public const TYPE_TEXT = 0;
    public const TYPE_MULTIPART = 1;
    public const TYPE_MESSAGE = 2;
    public const TYPE_IMAGE = 5;
    public const ENC_BASE64 = 3;
    public const ENC_QUOTED_PRINTABLE = 4;

    /**
     * Labels that mail uses for text that is really Windows-1252 (the same
     * reading browsers give them): smart quotes and the euro sign in mail
     * labelled ISO-8859-1 or US-ASCII come out right instead of as controls.
     */
    private const CHARSET_ALIASES = [
        'iso-8859-1' => 'Windows-1252', 'iso8859-1' => 'Windows-1252', 'latin1' => 'Windows-1252',
        'l1' => 'Windows-1252', 'us-ascii' => 'Windows-1252', 'ascii' => 'Windows-1252',
        'cp1252' => 'Windows-1252', 'x-cp1252' => 'Windows-1252',
    ];

    /** Undoes a transfer encoding: Base64 (skipping stray characters) and quoted-printable; others pass. */
    public static function decodeTransfer(string $bytes, int $encoding): string
    {
        if ($encoding === self::ENC_BASE64) {
            // The non-strict decoder skips line breaks and any other character
            // outside the alphabet; a broken tail yields what could be read.
            $out = base64_decode($bytes, false);
            return $out === false ? '' : $out;
        }
        if ($encoding === self::ENC_QUOTED_PRINTABLE) {
            return quoted_printable_decode($bytes);
        }
        return $bytes;
    }

    /**
     * Converts decoded bytes in $charset to UTF-8. An unknown charset or a
     * failed conversion leaves the bytes, and the result is always valid
     * UTF-8 (bytes that are not are read as Windows-1252), so it can be
     * stored and sent as JSON.
     */
    public static function toUtf8(string $bytes, string $charset): string
    {
        if ($bytes === '') {
            return '';
        }
        $cs = trim($charset, " \t\r\n\"'");
        if ($cs !== '' && strcasecmp($cs, 'UTF-8') !== 0) {
            $cs = self::CHARSET_ALIASES[strtolower($cs)] ?? $cs;
            $converted = self::convert($bytes, $cs);
            if ($converted !== null) {
                $bytes = $converted;
            }
        }
        return self::validUtf8($bytes);
    }

    private static function convert(string $bytes, string $charset): ?string
    {
        try {
            $out = mb_convert_encoding($bytes, 'UTF-8', $charset);
            if (is_string($out) && $out !== '') {
                return $out;
            }
        } catch (ValueError) {
            // mbstring does not know it; iconv knows more (windows-1250, ...)
        }
        if (preg_match('/^[A-Za-z0-9._:+-]{1,40}$/D', $charset) === 1) {
            $out = @iconv($charset, 'UTF-8//IGNORE', $bytes);
            if (is_string($out) && $out !== '') {
                return $out;
            }
        }
        return null;
    }

    /** Keeps valid UTF-8 as it is; each byte that does not belong to a valid sequence is read as Windows-1252. */
    public static function validUtf8(string $s): string
    {
        if (mb_check_encoding($s, 'UTF-8')) {
            return $s;
        }
        $out = preg_replace_callback(
            '/[\x00-\x7F]+|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2}'
            . '|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}'
            . '|(.)/s',
            static function (array $m): string {
                if (!isset($m[1])) {
                    return $m[0];
                }
                $c = mb_convert_encoding($m[1], 'UTF-8', 'Windows-1252');
                return is_string($c) && $c !== '' && mb_check_encoding($c, 'UTF-8') ? $c : "\u{FFFD}";
            },
            $s
        );
        return is_string($out) ? $out : (string) mb_scrub($s, 'UTF-8');
    }

    /** The value of the first parameter named $name (ignoring case) in a parameter list, or null. */
    public static function param(object $node, string $list, string $name): ?string
    {
        $params = $node->{$list} ?? null;
        if (!is_array($params)) {
            return null;   // the extension reports "no parameters" as an empty object
        }
        foreach ($params as $p) {
            if (is_object($p) && isset($p->attribute) && strcasecmp((string) $p->attribute, $name) === 0) {
                return (string) ($p->value ?? '');
            }
        }
        return null;
    }

    /**
     * The RFC 2231 form of a parameter (`name*=utf-8''a%20b`, or continued as
     * `name*0*`, `name*1*`, ...) decoded to UTF-8, or null when absent.
     */
    public static function extendedParam(object $node, string $list, string $name): ?string
    {
        $params = $node->{$list} ?? null;
        if (!is_array($params)) {
            return null;
        }
        $pieces = [];
        $name = strtolower($name);
        foreach ($params as $p) {
            if (!is_object($p) || !isset($p->attribute)) {
                continue;
            }
            $attr = strtolower((string) $p->attribute);
            if ($attr === $name . '*') {
                $pieces[0] = [true, (string) ($p->value ?? '')];
            } elseif (preg_match('/^' . preg_quote($name, '/') . '\*([0-9]{1,3})(\*?)$/D', $attr, $m) === 1) {
                $pieces[(int) $m[1]] = [$m[2] === '*', (string) ($p->value ?? '')];
            }
        }
        if ($pieces === [] || !isset($pieces[0])) {
            return null;
        }
        ksort($pieces);
        $charset = 'UTF-8';
        $out = '';
        foreach ($pieces as $i => [$encoded, $value]) {
            if ($encoded && $i === 0 && preg_match("/^([^']*)'[^']*'(.*)$/sD", $value, $m) === 1) {
                $charset = $m[1] !== '' ? $m[1] : 'UTF-8';
                $value = $m[2];
            }
            $out .= $encoded ? rawurldecode($value) : $value;
        }
        return self::toUtf8($out, $charset);
    }

    /** Extensions for the types mail carries most; others take their subtype when it reads as one. */
    private const EXTENSIONS = [
        'PDF' => 'pdf', 'JPEG' => 'jpg', 'PJPEG' => 'jpg', 'PNG' => 'png', 'GIF' => 'gif', 'WEBP' => 'webp', 'SVG+XML' => 'svg',
        'PLAIN' => 'txt', 'HTML' => 'html', 'CALENDAR' => 'ics', 'CSV' => 'csv', 'ZIP' => 'zip', 'MSWORD' => 'doc',
        'OCTET-STREAM' => 'bin', 'PKCS7-SIGNATURE' => 'p7s', 'X-PKCS7-SIGNATURE' => 'p7s', 'PGP-SIGNATURE' => 'asc',
        'RFC822' => 'eml', 'GLOBAL' => 'eml',
    ];
    /** The IMAP extension's body-type codes as names, for a part that has only its type to go by. */
    private const TYPE_NAMES = [0 => 'attachment', 1 => 'part', 2 => 'message', 3 => 'attachment', 4 => 'audio', 5 => 'image', 6 => 'video', 7 => 'attachment'];

    /**
     * A file name for a part its sender did not name, from its type:
     * "image.png", "attachment.pdf", "message.delivery-status".
     */
    public static function fallbackName(object $node): string
    {
        $subtype = self::subtype($node);
        $ext = self::EXTENSIONS[$subtype] ?? (preg_match('/^[A-Z0-9][A-Z0-9.+-]{0,23}$/D', $subtype) === 1 ? strtolower($subtype) : 'bin');
        return (self::TYPE_NAMES[(int) ($node->type ?? 3)] ?? 'attachment') . '.' . $ext;
    }

    /**
     * A forwarded message's file name: its subject, with what a file name
     * cannot hold replaced, cut to 100 characters, and ".eml".
     */
    public static function messageFileName(string $subject): string
    {
        $name = preg_replace(['/[\x00-\x1f\x7f\/\\\\:*?"<>|]+/u', '/\s+/u'], [' ', ' '], $subject) ?? '';
        $name = trim(mb_substr(trim($name), 0, 100, 'UTF-8'), " .");
        return ($name === '' ? 'Forwarded message' : $name) . '.eml';
    }

    /** The node's subtype in upper case, or "" when the structure gives none. */
    public static function subtype(object $node): string
    {
        return !empty($node->ifsubtype) && isset($node->subtype) ? strtoupper((string) $node->subtype) : '';
    }

    /** @return list<object> the node's children, [] for a single part */
    public static function children(object $node): array
    {
        return isset($node->parts) && is_array($node->parts) ? array_values($node->parts) : [];
    }

    /** Sum of the sizes the structure gives its leaves (transfer-encoded octets); the size of the body text, near enough. */
    public static function leafBytes(object $node): int
    {
        $children = self::children($node);
        if ($children === [] || (int) ($node->type ?? self::TYPE_TEXT) !== self::TYPE_MULTIPART) {
            return (int) ($node->bytes ?? 0);
        }
        $sum = 0;
        foreach ($children as $child) {
            $sum += self::leafBytes($child);
        }
        return $sum;
    }

    /**
     * The size of a part's file as its structure gives it, without reading
     * it: a Base64 part counts three quarters of its characters less its
     * line breaks (76 characters a line), which is exact but for the one or
     * two bytes its padding stands for; another part counts its bytes.
     */
    public static function decodedSize(object $node): int
    {
        $bytes = max(0, (int) ($node->bytes ?? 0));
        return (int) ($node->encoding ?? 0) === self::ENC_BASE64 ? intdiv(($bytes - 2 * intdiv($bytes, 78)) * 3, 4) : $bytes;
    }

    /**
     * True when the structure nests no deeper than $depth multipart levels and
     * holds no more than $parts nodes in all; stops counting past the bound.
     */
    public static function withinShape(object $node, int $depth, int $parts): bool
    {
        $seen = 0;
        $stack = [[$node, 0]];
        while ($stack !== []) {
            [$n, $level] = array_pop($stack);
            if (++$seen > $parts || $level > $depth) {
                return false;
            }
            if ((int) ($n->type ?? self::TYPE_TEXT) === self::TYPE_MULTIPART) {
                foreach (self::children($n) as $child) {
                    $stack[] = [$child, $level + 1];
                }
            }
        }
        return true;
    }

    /**
     * Where every section under a multipart node lies in its body text, cut
     * locally: the range [start, end) of $body that the server answers for
     * BODY[section] (a part's body, without its header). Multipart parts are
     * entered; a message/rfc822 part is one section. Sections the text does
     * not hold (a missing boundary, a part cut short) are simply absent.
     *
     * Only offsets into the one string are kept: a copy per level would hold
     * a deeply nested message many times over, and a list of every boundary
     * line would take memory for each of a million lines.
     *
     * @param array<string,array{0:int,1:int}> $out section number => [start, end) in $body
     */
    public static function sections(string $body, object $node, string $prefix, array &$out, int $start = 0, ?int $end = null): void
    {
        $boundary = self::param($node, 'parameters', 'boundary');
        if ($boundary === null || $boundary === '') {
            return;
        }
        $children = self::children($node);
        $end ??= strlen($body);
        $i = 0;
        $entityStart = null;
        foreach (self::boundaryLines($body, $boundary, $start, $end) as [$lineStart, $lineEnd, $closing]) {
            if ($entityStart !== null) {
                if (!isset($children[$i])) {
                    return;
                }
                $number = $prefix === '' ? (string) ($i + 1) : $prefix . '.' . ($i + 1);
                $contentStart = self::entityBodyStart($body, $entityStart, $lineStart);
                $out[$number] = [$contentStart, $lineStart];
                if ((int) ($children[$i]->type ?? self::TYPE_TEXT) === self::TYPE_MULTIPART) {
                    self::sections($body, $children[$i], $number, $out, $contentStart, $lineStart);
                }
                $i++;
            }
            if ($closing) {
                return;
            }
            $entityStart = $lineEnd;
        }
    }

    /**
     * The boundary lines of a multipart body held in $body[$start, $end), one
     * at a time, as [where the line starts, where the next line starts,
     * whether it is the closing line] (RFC 2046 5.1.1: the line break before a
     * boundary line belongs to it). A line is `--boundary`, optionally `--`,
     * optional blanks, then a line break or the end of the range.
     *
     * @return Generator<int, array{0:int, 1:int, 2:bool}>
     */
    private static function boundaryLines(string $body, string $boundary, int $start, int $end): Generator
    {
        $dash = '--' . $boundary;
        $from = $start;
        $search = $start;
        while (($at = strpos($body, $dash, $search)) !== false && $at + strlen($dash) <= $end) {
            $search = $at + 1;
            // Begins the range, or follows a line break the previous line did not take.
            if ($at === $start && $from === $start) {
                $lineStart = $at;
            } elseif ($at - 1 >= $from && $body[$at - 1] === "\n") {
                $lineStart = $at - 2 >= $from && $body[$at - 2] === "\r" ? $at - 2 : $at - 1;
            } else {
                continue;
            }
            $after = $at + strlen($dash);
            $closing = $after + 2 <= $end && substr_compare($body, '--', $after, 2) === 0;
            $lineEnd = self::lineBreakAfterBlanks($body, $closing ? $after + 2 : $after, $end);
            if ($lineEnd === null && $closing) {
                $closing = false;
                $lineEnd = self::lineBreakAfterBlanks($body, $after, $end);
            }
            if ($lineEnd === null) {
                continue;
            }
            yield [$lineStart, $lineEnd, $closing];
            $from = $lineEnd;
            $search = max($search, $lineEnd);
        }
    }

    /** Where the line ends after optional blanks from $at: past its line break, or $end; null when something else comes first. */
    private static function lineBreakAfterBlanks(string $body, int $at, int $end): ?int
    {
        while ($at < $end && ($body[$at] === ' ' || $body[$at] === "\t")) {
            $at++;
        }
        if ($at === $end) {
            return $end;
        }
        if ($body[$at] === "\n") {
            return $at + 1;
        }
        if ($body[$at] === "\r" && $at + 1 < $end && $body[$at + 1] === "\n") {
            return $at + 2;
        }
        return null;
    }

    /**
     * Where the body of the entity $body[$start, $end) begins: after the empty
     * line that ends its header (at once when the header is empty), or $end
     * when there is no such line.
     */
    private static function entityBodyStart(string $body, int $start, int $end): int
    {
        $empty = self::lineBreakAt($body, $start, $end);
        if ($empty !== null) {
            return $empty;
        }
        $at = $start;
        while (($nl = strpos($body, "\n", $at)) !== false && $nl < $end) {
            $next = self::lineBreakAt($body, $nl + 1, $end);
            if ($next !== null) {
                return $next;
            }
            $at = $nl + 1;
        }
        return $end;
    }

    /** The end of a line break (LF or CRLF) starting at $at, or null. */
    private static function lineBreakAt(string $body, int $at, int $end): ?int
    {
        if ($at < $end && $body[$at] === "\n") {
            return $at + 1;
        }
        if ($at + 1 < $end && $body[$at] === "\r" && $body[$at + 1] === "\n") {
            return $at + 2;
        }
        return null;
    }

    /**
     * The node of section $part in a message structure, or null when the
     * message has no such part. A single-part message has only section 1.
     * Only multipart containers are searched inside, the way the body walk
     * numbers the parts it lists.
     */
    public static function findPart(object $structure, string $part): ?object
    {
        $children = self::children($structure);
        if ($children === []) {
            return $part === '1' ? $structure : null;
        }
        return self::findIn($children, $part, '');
    }

    /** @param list<object> $parts */
    private static function findIn(array $parts, string $want, string $prefix): ?object
    {
        foreach ($parts as $i => $p) {
            $number = $prefix === '' ? (string) ($i + 1) : $prefix . '.' . ($i + 1);
            if ($number === $want) {
                return $p;
            }
            if ((int) ($p->type ?? 0) === self::TYPE_MULTIPART && str_starts_with($want, $number . '.')) {
                $found = self::findIn(self::children($p), $want, $number);
                if ($found !== null) {
                    return $found;
                }
            }
        }
        return null;
    }
}
