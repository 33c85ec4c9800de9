<?php
// The body parts of one message joined into the one HTML body the sanitiser
// gets: each HTML part as the document it is, plain parts beside it as
// preformatted text, and images the sender placed between them, all in the
// sender's order. Each HTML document is read apart, by the tree a browser
// builds of it (HtmlTreeBuilder), inside the sanitiser's bounded process:
// nothing here reads markup. Several parts are joined with a byte that
// valid UTF-8 never holds, so no part can reach into another.
declare(strict_types=1);

final class HtmlParts
{
    /** Between the parts of a joined body: never a byte of valid UTF-8, so no document holds one. */
    public const SEPARATOR = "\xFF";

    /**
     * One HTML document as the sanitiser gets it: as valid UTF-8 (what is
     * not becomes the replacement character), or empty when it holds
     * nothing but blanks. Linear; the document is read in the sanitiser.
     */
    public static function documentBody(string $html): string
    {
        if (strspn($html, " \t\n\r\f") === strlen($html)) {
            return '';
        }
        return mb_check_encoding($html, 'UTF-8') ? $html : mb_scrub($html, 'UTF-8');
    }

    /**
     * The pieces of a joined body: each one document (a body cached after
     * sanitising is one piece).
     *
     * @return list<string>
     */
    public static function pieces(string $html): array
    {
        return str_contains($html, self::SEPARATOR) ? explode(self::SEPARATOR, $html) : [$html];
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
     * The pieces as one body: a single one as it is, several apart (each is
     * read as a document of its own and shown in a division of its own, so
     * that the parts stay apart as blocks).
     *
     * @param list<string> $pieces
     */
    public static function join(array $pieces): string
    {
        return implode(self::SEPARATOR, $pieces);
    }
}
