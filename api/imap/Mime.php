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
     * The content of every section under a multipart node, cut locally from
     * the node's body text: what the server answers for BODY[section] (a
     * part's body, without its header). Multipart parts are entered; a
     * message/rfc822 part is one section. Sections the text does not hold
     * (a missing boundary, a part cut short) are simply absent.
     *
     * @param array<string,string> $out section number => content
     */
    public static function sections(string $body, object $node, string $prefix, array &$out): void
    {
        $boundary = self::param($node, 'parameters', 'boundary');
        if ($boundary === null || $boundary === '') {
            return;
        }
        $entities = self::multipartEntities($body, $boundary);
        foreach (self::children($node) as $i => $child) {
            $number = $prefix === '' ? (string) ($i + 1) : $prefix . '.' . ($i + 1);
            $entity = $entities[$i] ?? null;
            if ($entity === null) {
                return;
            }
            $content = self::entityBody($entity);
            $out[$number] = $content;
            if ((int) ($child->type ?? self::TYPE_TEXT) === self::TYPE_MULTIPART) {
                self::sections($content, $child, $number, $out);
            }
        }
    }

    /**
     * The entities (header and body) between the boundary lines of a
     * multipart body (RFC 2046 5.1.1: the line break before a boundary line
     * belongs to it). The preamble and epilogue are left out.
     *
     * @return list<string>
     */
    public static function multipartEntities(string $body, string $boundary): array
    {
        $entities = [];
        $pattern = '/(?:\A|\r?\n)--' . preg_quote($boundary, '/') . '(--)?[ \t]*(?:\r?\n|\z)/';
        if (preg_match_all($pattern, $body, $found, PREG_SET_ORDER | PREG_OFFSET_CAPTURE) > 0) {
            $start = null;
            foreach ($found as $m) {
                if ($start !== null) {
                    $entities[] = substr($body, $start, $m[0][1] - $start);
                }
                if (($m[1][0] ?? '') === '--') {
                    break;
                }
                $start = $m[0][1] + strlen($m[0][0]);
            }
        }
        return $entities;
    }

    /** The body of an entity: what follows the empty line that ends its header (all of it when the header is empty). */
    private static function entityBody(string $entity): string
    {
        if (preg_match('/\A\r?\n/', $entity, $m) === 1) {
            return substr($entity, strlen($m[0]));
        }
        if (preg_match('/\r?\n\r?\n/', $entity, $m, PREG_OFFSET_CAPTURE) === 1) {
            return substr($entity, $m[0][1] + strlen($m[0][0]));
        }
        return '';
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
