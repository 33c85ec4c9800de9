<?php
// The body parts of one message joined into the one HTML body the sanitiser
// gets: each HTML part reduced to what its document shows (its body, and
// whatever follows its end), plain parts beside it as preformatted text, and
// images the sender placed between them, all in the sender's order.
//
// A document is shown as a browser shows it: every html, head and body tag
// only adds its attributes to the one document (a stray <body onload=...>
// in the middle of a part hides nothing before it), text after </body> or
// </html> is shown, and a title is never text. The direction and language
// of the document go on a division around what it shows, inside the
// message. No </body> is left for the sanitiser to cut at, and a tag inside
// a comment, a title, a script or a style block is not a tag. Every scan is
// linear.
declare(strict_types=1);

final class ImapHtmlParts
{
    /** The next tag, comment or bogus comment (<! or <?), as a browser's tokenizer meets them. */
    private const NEXT = '~<(?:(!--)|([!?])|(/?)([a-z][^\s/>]*+))~i';
    /** The rest of a tag: attribute values may be quoted, and a > inside quotes does not end it. */
    private const TAG_REST = '~\G(?:[^>=]++|=\s*+(?:"[^"]*+"|\'[^\']*+\'|[^\s>]*+))*+>~';
    /** Elements whose content is text up to their own end tag: what looks like a tag inside is none. */
    private const RAW_TEXT = ['script' => true, 'style' => true, 'textarea' => true, 'xmp' => true, 'iframe' => true,
        'noembed' => true, 'noframes' => true, 'title' => true];
    /** The attributes of html and body a division carries: what the text reads like, never how it looks. */
    private const KEPT = ['dir' => '/^(?:ltr|rtl)$/i', 'lang' => '/^[a-z]{1,8}(?:-[a-z0-9]{1,8})*$/i'];

    /**
     * What one HTML document shows: all of it, less its html, head and body
     * tags (their direction and language kept on a division around the
     * rest), its titles and comments, and the end tags that would close the
     * sanitiser's fragment. A document that shows nothing comes back empty. One pass
     * over its tags, each read once.
     */
    public static function documentBody(string $html): string
    {
        $out = [];
        $attributes = ['html' => [], 'body' => []];
        $at = 0;
        $copied = 0;   // what lies from here to $at is kept as it is
        $length = strlen($html);
        // Raw-text elements found with no end tag after them: none is looked for again.
        $unclosed = [];
        while ($at < $length && preg_match(self::NEXT, $html, $m, PREG_OFFSET_CAPTURE, $at) === 1) {
            $start = $m[0][1];
            $afterName = $start + strlen($m[0][0]);
            if ($m[1][1] >= 0 || $m[2][1] >= 0) {
                // A comment runs to its end, a bogus one (<!, <?) to the next >, either to the end of the document; never shown.
                $end = $m[1][1] >= 0 ? strpos($html, '-->', $afterName) : strpos($html, '>', $afterName);
                $out[] = substr($html, $copied, $start - $copied);
                $at = $copied = $end === false ? $length : $end + ($m[1][1] >= 0 ? 3 : 1);
                continue;
            }
            if (preg_match(self::TAG_REST, $html, $rest, 0, $afterName) !== 1) {
                break;   // no tag is ever closed from here on: the rest is text
            }
            $tagEnd = $afterName + strlen($rest[0]);
            $name = strtolower($m[4][0]);
            $isEnd = $m[3][0] === '/';
            $at = $tagEnd;
            if (isset($attributes[$name]) || $name === 'head') {
                // html, head or body: the first value of each attribute counts, as when a browser merges them.
                if (!$isEnd && $name !== 'head') {
                    $attributes[$name] += self::kept(substr($html, $afterName, $tagEnd - $afterName - 1));
                }
                $out[] = substr($html, $copied, $start - $copied);
                $copied = $tagEnd;
                continue;
            }
            if ($isEnd || !isset(self::RAW_TEXT[$name])) {
                continue;
            }
            // Raw text up to its own end tag (which the next turn reads as a tag).
            $close = self::endTag($html, $name, $tagEnd, $unclosed);
            if ($name !== 'title') {
                $at = $close ?? $length;
                continue;
            }
            // A title is never drawn; one left open hides nothing here.
            $closeEnd = $close === null ? false : strpos($html, '>', $close);
            $out[] = substr($html, $copied, $start - $copied);
            $at = $copied = $closeEnd === false ? $tagEnd : $closeEnd + 1;
        }
        $out[] = substr($html, $copied);
        $shown = implode('', $out);
        if (trim($shown) === '') {
            return '';
        }
        $kept = array_filter($attributes['body'] + $attributes['html'], static fn (?string $v): bool => $v !== null);
        if ($kept === []) {
            return $shown;
        }
        $attrs = '';
        foreach ($kept as $name => $value) {
            $attrs .= ' ' . $name . '="' . htmlspecialchars($value, ENT_QUOTES, 'UTF-8') . '"';
        }
        return "<div$attrs>$shown</div>";
    }

    /**
     * Where the end tag of raw-text element $name starts at or after $from,
     * or null; $unclosed remembers the names found with none, so no search
     * runs to the end twice.
     *
     * @param array<string,true> $unclosed
     */
    private static function endTag(string $html, string $name, int $from, array &$unclosed): ?int
    {
        while (!isset($unclosed[$name])) {
            $close = stripos($html, '</' . $name, $from);
            if ($close === false) {
                $unclosed[$name] = true;
                break;
            }
            $next = $html[$close + 2 + strlen($name)] ?? '>';
            if (strpbrk($next, " \t\n\r\f/>") !== false) {
                return $close;
            }
            $from = $close + 2;
        }
        return null;
    }

    /**
     * The kept attributes written in one tag (its text after the name), with
     * a value the sanitiser would keep.
     *
     * @return array<string,?string> null for a value the sanitiser would not keep
     */
    private static function kept(string $tag): array
    {
        $found = [];
        // Attribute by attribute, as a browser reads them: a name, then maybe = and a value.
        preg_match_all('~[\s/]*+([^\s/>=][^\s/>=]*+)(?:\s*+=\s*+(?:"([^"]*+)"|\'([^\']*+)\'|([^\s>]*+)))?~', $tag, $all, PREG_SET_ORDER);
        foreach ($all as $a) {
            $name = strtolower($a[1]);
            if (!isset(self::KEPT[$name]) || isset($found[$name])) {
                continue;
            }
            $value = ($a[2] ?? '') . ($a[3] ?? '') . ($a[4] ?? '');
            $value = trim(str_contains($value, '&') ? html_entity_decode($value, ENT_QUOTES | ENT_HTML5, 'UTF-8') : $value);
            // A later tag of the document does not set what an earlier one wrote, valid or not.
            $found[$name] = preg_match(self::KEPT[$name], $value) === 1 ? ($name === 'dir' ? strtolower($value) : $value) : null;
        }
        return $found;
    }

    /** A plain part shown among HTML parts, the way the reader shows a plain message. */
    public static function textAsHtml(string $text): string
    {
        return '<pre class="pelago-plain">' . htmlspecialchars(rtrim($text, "\r\n"), ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8') . '</pre>';
    }

    /** An image part shown where the sender placed it, by the reference the inline map resolves. */
    public static function imageAsHtml(string $cid, string $name): string
    {
        return '<p><img src="cid:' . htmlspecialchars($cid, ENT_QUOTES, 'UTF-8') . '" alt="'
            . htmlspecialchars($name, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8') . '" /></p>';
    }

    /**
     * The pieces as one body: a single one as it is, several each in a
     * division of its own, so that the parts stay apart as blocks.
     *
     * @param list<string> $pieces
     */
    public static function join(array $pieces): string
    {
        if (count($pieces) === 1) {
            return $pieces[0];
        }
        return implode("\n", array_map(static fn (string $p): string => "<div>$p</div>", $pieces));
    }
}
