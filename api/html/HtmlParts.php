<?php
// The body parts of one message joined into the one HTML body the sanitiser
// gets: each HTML part reduced to what its document shows (its body, and
// whatever follows its end), plain parts beside it as preformatted text, and
// images the sender placed between them, all in the sender's order.
//
// The sanitiser keeps only what lies between the first <body ...> and the last
// </body> of its input: a second document, or a mailing list's footer written
// after </html>, would be cut away. Each part is cut here instead, and no
// </body> is left for the sanitiser to cut at. Every scan is linear.
declare(strict_types=1);

final class ImapHtmlParts
{
    /**
     * What one HTML document shows: the text after its body start tag (the
     * first one outside a comment), its own </body> and </html> end tags
     * taken out so that nothing after them is lost. A document without a
     * body start tag is kept whole.
     */
    public static function documentBody(string $html): string
    {
        $at = self::bodyTagFrom($html, 0);
        $from = 0;
        // Each comment before the candidate tag is stepped over once, and the tag searched for again only past it.
        while ($at !== null) {
            $comment = strpos($html, '<!--', $from);
            if ($comment === false || $comment > $at) {
                $close = strpos($html, '>', $at);
                if ($close !== false) {
                    $html = substr($html, $close + 1);
                }
                break;
            }
            $end = strpos($html, '-->', $comment + 4);
            if ($end === false) {
                break;   // the rest is one comment
            }
            $from = $end + 3;
            if ($at < $from) {
                $at = self::bodyTagFrom($html, $from);
            }
        }
        // An end tag of the document closes nothing inside the sanitiser's fragment.
        return preg_replace('#</(?:body|html)\s*>#i', '', $html) ?? $html;
    }

    /** Where the next body start tag begins at or after $from, or null. */
    private static function bodyTagFrom(string $html, int $from): ?int
    {
        return preg_match('/<body/i', $html, $m, PREG_OFFSET_CAPTURE, $from) === 1 ? $m[0][1] : null;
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
