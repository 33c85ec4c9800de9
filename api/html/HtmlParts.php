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
// a comment, a title, a script or a style block is not a tag. What a browser
// draws as text (textarea, xmp, plaintext) reaches the sanitiser as text, so
// no tag written there comes alive; what it never draws (scripts, style
// blocks, iframe, noembed, noframes and template content) goes. Comments end
// where a browser ends them. Every scan is linear.
declare(strict_types=1);

final class ImapHtmlParts
{
    /** The next tag, comment or bogus comment (<!, <? or </ and no name), as a browser's tokenizer meets them. */
    private const NEXT = '~<(?:(!--)|([!?]|/(?=[^a-z]))|(/?)([a-z][^\s/>]*+))~i';
    /** The rest of a tag: attribute values may be quoted, and a > inside quotes does not end it. */
    private const TAG_REST = '~\G(?:[^>=]++|=\s*+(?:"[^"]*+"|\'[^\']*+\'|[^\s>]*+))*+>~';
    /** Elements whose content is text up to their own end tag: what looks like a tag inside is none. */
    private const RAW_TEXT = ['script' => true, 'style' => true, 'textarea' => true, 'xmp' => true, 'iframe' => true,
        'noembed' => true, 'noframes' => true, 'title' => true];
    /**
     * Raw-text elements a browser never draws: they go whole. Frames and
     * embedded objects show themselves, not their fallback; scripts and
     * style blocks, which the sanitiser drops in any case, go here because
     * the parser under it ends one at an end tag written in it (</div>,
     * </body>) and reads the rest as markup.
     */
    private const NEVER_DRAWN = ['script' => true, 'style' => true, 'iframe' => true, 'noembed' => true, 'noframes' => true];
    /** The attributes of html and body a division carries: what the text reads like, never how it looks. */
    private const KEPT = ['dir' => '/^(?:ltr|rtl)$/i', 'lang' => '/^[a-z]{1,8}(?:-[a-z0-9]{1,8})*$/i'];

    /**
     * What one HTML document shows: all of it, less its html, head and body
     * tags (their direction and language kept on a division around the
     * rest), its titles, comments and what is never drawn, and the end tags
     * that would close the sanitiser's fragment; what is drawn as text comes
     * as text. A document that shows nothing comes back empty. One pass over
     * its tags, each read once.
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
        // Templates open: their content is never drawn, so nothing inside is kept or merged.
        $template = 0;
        $templateStart = 0;
        // From $from to $to goes, $with in its place; inside a template the whole template goes later.
        $replace = static function (int $from, int $to, string $with = '') use ($html, &$out, &$copied, &$at, &$template): void {
            $at = $to;
            if ($template === 0) {
                $out[] = substr($html, $copied, $from - $copied);
                $out[] = $with;
                $copied = $to;
            }
        };
        while ($at < $length && preg_match(self::NEXT, $html, $m, PREG_OFFSET_CAPTURE, $at) === 1) {
            $start = $m[0][1];
            $afterName = $start + strlen($m[0][0]);
            if ($m[1][1] >= 0) {
                $replace($start, self::commentEnd($html, $afterName));
                continue;
            }
            if ($m[2][1] >= 0) {
                // A bogus comment runs to the next >, or to the end of the document.
                $end = strpos($html, '>', $afterName);
                $replace($start, $end === false ? $length : $end + 1);
                continue;
            }
            if (preg_match(self::TAG_REST, $html, $rest, 0, $afterName) !== 1) {
                break;   // no tag is ever closed from here on: the rest is text
            }
            $tagEnd = $afterName + strlen($rest[0]);
            $name = strtolower($m[4][0]);
            $isEnd = $m[3][0] === '/';
            $at = $tagEnd;
            if ($name === 'template') {
                // Templates nest; an end tag with none open is no tag.
                if (!$isEnd && $template++ === 0) {
                    $templateStart = $start;
                } elseif ($isEnd && $template > 0 && --$template === 0) {
                    $replace($templateStart, $tagEnd);
                }
                continue;
            }
            if (isset($attributes[$name]) || $name === 'head') {
                // html, head or body: the first value of each attribute counts, as when a browser merges them.
                if (!$isEnd && $name !== 'head' && $template === 0) {
                    $attributes[$name] += self::kept(substr($html, $afterName, $tagEnd - $afterName - 1));
                }
                $replace($start, $tagEnd);
                continue;
            }
            if ($isEnd) {
                continue;
            }
            if ($name === 'plaintext') {
                // All that follows is text, its own end tag included.
                $replace($start, $length, self::asPreformatted(substr($html, $tagEnd)));
                break;
            }
            if (!isset(self::RAW_TEXT[$name])) {
                continue;
            }
            // Raw text up to its own end tag, or to the end of the document.
            $close = self::endTag($html, $name, $tagEnd, $unclosed);
            $closeEnd = $close === null ? false : strpos($html, '>', $close);
            $end = $closeEnd === false ? $length : $closeEnd + 1;
            if ($name === 'title') {
                // A title is never drawn; one left open hides nothing here.
                $replace($start, $closeEnd === false ? $tagEnd : $end);
            } elseif (isset(self::NEVER_DRAWN[$name])) {
                $replace($start, $end);
            } else {
                $text = substr($html, $tagEnd, ($close ?? $length) - $tagEnd);
                $replace($start, $end, $name === 'xmp' ? self::asPreformatted($text) : self::asFieldText($text));
            }
        }
        if ($template > 0) {
            $template = 0;
            $replace($templateStart, $length);   // a template left open holds the rest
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
     * Where a comment whose text starts at $from ends, as a browser ends it:
     * <!--> and <!---> are whole, any other ends at its first --> or --!>, or
     * runs to the end of the document.
     */
    private static function commentEnd(string $html, int $from): int
    {
        if (($html[$from] ?? '') === '>') {
            return $from + 1;
        }
        if (substr($html, $from, 2) === '->') {
            return $from + 2;
        }
        return preg_match('/--!?>/', $html, $m, PREG_OFFSET_CAPTURE, $from) === 1 ? $m[0][1] + strlen($m[0][0]) : strlen($html);
    }

    /**
     * Text a browser draws as it stands, markup and character references
     * alike (xmp, plaintext), in a block of preformatted text. Such a block
     * drops a first line break, which the element kept.
     */
    private static function asPreformatted(string $text): string
    {
        $lead = $text !== '' && ($text[0] === "\n" || $text[0] === "\r") ? "\n" : '';
        return '<pre class="pelago-plain">' . $lead . htmlspecialchars($text, ENT_NOQUOTES | ENT_SUBSTITUTE, 'UTF-8') . '</pre>';
    }

    /**
     * A text field's content as the text it draws: character references are
     * read, markup is not, and its first line break is none; inline, as the
     * field stands in its line.
     */
    private static function asFieldText(string $text): string
    {
        $text = (string) preg_replace('/^(?:\r\n?|\n)/', '', $text);
        return '<code style="white-space:pre-wrap">' . str_replace(['<', '>'], ['&lt;', '&gt;'], $text) . '</code>';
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
