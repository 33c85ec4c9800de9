<?php
// What an HTML body may hold before it is shown as text instead of sanitised:
// the sanitiser's cost follows the body's shape, not its size, so the shapes
// that make it grow faster than the bytes are counted here: first in one
// pass over the text, before the sanitiser starts (exceeded), then exactly,
// in the sanitiser's own process, on the tokens and the tree it is given
// (HtmlTokenizer counts each tag's attributes, HtmlTreeBuilder the nesting,
// treeExceeded the formatting reopened around blocks).
//
// What drives the cost, measured with bench/sanitizer-tags:
// - tags: memory and time grow with every element the sanitiser meets;
// - attributes of one element: the parser compares each new attribute with
//   all earlier ones, so one element of 100,000 attributes takes minutes;
// - attributes in all: each one is a token, a validation and a copy;
// - nesting: every climb of the tree builder and of the sanitiser's passes
//   grows with it (a browser stops nesting at 512 levels);
// - formatting elements around blocks: the sanitiser closes every open <b>,
//   <i>, <a> ... before a <div> (or a <p>, where the parser left a link or
//   <em> open) and opens them again inside and after it, so 200 <b> around
//   200 <div> make 40,000 elements out of 400 tags; each copy carries its
//   element's attributes, which are checked again, so one link of a 2 KB
//   address around 2,000 paragraphs costs seconds and writes megabytes;
// - words of one class attribute (the sanitiser drops repeats by a linear
//   search) and of one style attribute (its background shorthand collects
//   unknown words by copying the string each time).
//
// The pass over the text is a cheap early refusal, before any process starts
// (its nesting follows an older parser's implied ends, close to a browser's
// for ordinary mail); what bounds the sanitiser is counted exactly inside its
// own process (SanitizerGuard and the counts named above).
declare(strict_types=1);

final class HtmlBudget
{
    /**
     * `<` in the body: the sanitiser needs about 1.2 KB for each, twice that
     * where it has to add the end tags, so this many keeps it near 120 MB.
     * Its normalising never adds one.
     */
    public const TAGS = 50000;
    public const ATTRIBUTES_PER_ELEMENT = 1000;
    public const ATTRIBUTES = 100000;
    /** Elements open at once: the parser drops all past 255 levels, and the count here is within one of its own. */
    public const DEPTH = 250;
    /** Open formatting elements summed over every block start that makes the sanitiser reopen them. */
    public const REOPENED = 10000;
    /**
     * Bytes of their start tags summed the same way: what the copies carry.
     * Ordinary mail stays far below: 150 product cards each wrapped in a link
     * make 31 KB. Past it, the copies alone would write megabytes.
     */
    public const REOPENED_BYTES = 1024 * 1024;
    public const CLASS_WORDS = 256;
    public const STYLE_WORDS = 4096;

    /** The parser's elements without content: never opened. */
    private const VOID = ['area' => 1, 'base' => 1, 'basefont' => 1, 'br' => 1, 'col' => 1, 'frame' => 1, 'hr' => 1,
        'img' => 1, 'input' => 1, 'isindex' => 1, 'link' => 1, 'meta' => 1, 'param' => 1];
    /** Merged into the document's own, never nested. */
    private const DOCUMENT = ['html' => 1, 'head' => 1, 'body' => 1];
    /** The elements the sanitiser wraps every body in, outermost first. */
    private const AROUND = ['html' => 1, 'body' => 1, 'div' => 1];
    /** Their content is text up to their end tag. */
    private const RAW_TEXT = ['script' => 1, 'style' => 1];
    /** Elements the sanitiser carries into and past a block that may not sit inside them. */
    private const FORMATTING = ['a' => 1, 'b' => 1, 'big' => 1, 'code' => 1, 'em' => 1, 'i' => 1, 's' => 1, 'small' => 1,
        'strike' => 1, 'strong' => 1, 'tt' => 1, 'u' => 1];
    /**
     * Blocks that make the sanitiser reopen the formatting elements around
     * them (those the parser has not closed at the block's start tag: at <p>
     * and <center> it closes <b>, <i> and a few more, but not a link).
     */
    private const REOPENING = ['address' => 1, 'blockquote' => 1, 'center' => 1, 'dir' => 1, 'div' => 1, 'dl' => 1, 'h1' => 1,
        'h2' => 1, 'h3' => 1, 'h4' => 1, 'h5' => 1, 'h6' => 1, 'menu' => 1, 'ol' => 1, 'p' => 1, 'pre' => 1, 'table' => 1, 'ul' => 1,
        'td' => 1, 'th' => 1, 'caption' => 1];
    /**
     * Where the table below would close a link, a browser keeps it open round
     * the table: counted as an element written before the tag.
     */
    private const KEEP_LINK = 'pelago-keep-link';

    /** Open elements a start tag ends while one of them is the innermost (the parser's own table). */
    private const ENDS = [
        'a' => ['a'], 'address' => ['p', 'ul'], 'blockquote' => ['p'], 'caption' => ['p'], 'center' => ['b', 'font', 'i', 'p'],
        'col' => ['caption', 'p'], 'colgroup' => ['caption', 'colgroup', 'p'], 'dd' => ['address', 'dir', 'dt', 'menu', 'p', 'pre', 'listing', 'xmp'],
        'dir' => ['p'], 'div' => ['p'], 'dl' => ['address', 'dir', 'dt', 'menu', 'p', 'pre', 'listing', 'xmp'],
        'dt' => ['address', 'dd', 'dir', 'menu', 'p', 'pre', 'listing', 'xmp'],
        'fieldset' => ['a', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'legend', 'p', 'pre', 'listing', 'xmp'],
        'form' => ['address', 'dir', 'dl', 'form', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'menu', 'ol', 'p', 'pre', 'ul', 'listing', 'xmp'],
        'frameset' => ['p', 'title'], 'h1' => ['p'], 'h2' => ['p'], 'h3' => ['p'], 'h4' => ['p'], 'h5' => ['p'], 'h6' => ['p'], 'hr' => ['p'],
        'li' => ['address', 'dl', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'li', 'p', 'pre', 'listing', 'xmp'],
        'listing' => ['p'], 'menu' => ['p', 'ul'], 'ol' => ['p', 'ul'], 'optgroup' => ['option'], 'option' => ['option'],
        'p' => ['b', 'big', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'i', 'p', 's', 'small', 'strike', 'tt', 'u'],
        'pre' => ['p', 'ul'], 'table' => ['a', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'pre', 'listing', 'xmp'],
        'tbody' => ['caption', 'colgroup', 'p', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr'],
        'td' => ['a', 'b', 'font', 'i', 'p', 'span', 'td', 'th', 'u'], 'tfoot' => ['caption', 'colgroup', 'p', 'tbody', 'td', 'th', 'thead', 'tr'],
        'th' => ['a', 'b', 'font', 'i', 'p', 'span', 'td', 'th', 'u'], 'thead' => ['caption', 'colgroup'], 'title' => ['p'],
        'tr' => ['caption', 'colgroup', 'p', 'td', 'th', 'tr'], 'ul' => ['address', 'dir', 'menu', 'ol', 'p', 'pre', 'listing', 'xmp'],
        'xmp' => ['p'],
    ];
    /**
     * How strongly an open element resists a stray end tag: an end tag closes
     * nothing when an element of higher priority is open inside the one it names.
     */
    private const END_PRIORITY = ['div' => 150, 'td' => 160, 'th' => 160, 'tr' => 170, 'thead' => 180, 'tbody' => 180,
        'tfoot' => 180, 'table' => 190, 'body' => 200, 'html' => 220];
    private const DEFAULT_PRIORITY = 100;
    /** The priorities of elements that are ever open here, each once. */
    private const PRIORITY_LEVELS = [100, 150, 160, 170, 180, 190];

    private const BLANKS = " \t\n\r";

    /**
     * The first budget the body goes beyond ('tags', 'attributes per
     * element', 'attributes', 'nesting', 'reopened formatting', 'reopened
     * formatting size', 'class words', 'style words'), or null when it is
     * within all of them.
     */
    public static function exceeded(string $html): ?string
    {
        return self::scan($html, true);
    }

    /**
     * The first budget the tree of a document (its body) goes beyond, or
     * null: formatting elements the sanitiser reopens around the blocks
     * inside them, counted on the tree it is given (every block repeats each
     * formatting element around it, with its attributes).
     */
    public static function treeExceeded(DOMElement $body): ?string
    {
        $reopened = 0;
        $reopenedBytes = 0;
        // Depth first without recursion: each entry an element and the formatting around it (count, bytes).
        $todo = [[$body, 0, 0]];
        while ($todo !== []) {
            [$node, $count, $bytes] = array_pop($todo);
            $name = $node->nodeName;
            if (isset(self::REOPENING[$name])) {
                $reopened += $count;
                $reopenedBytes += $bytes;
                if ($reopened > self::REOPENED) {
                    return 'reopened formatting';
                }
                if ($reopenedBytes > self::REOPENED_BYTES) {
                    return 'reopened formatting size';
                }
            }
            if (isset(self::FORMATTING[$name])) {
                $count++;
                $bytes += strlen($name) + 2;
                foreach ($node->attributes as $attribute) {
                    $bytes += strlen($attribute->nodeName) + strlen($attribute->value) + 4;
                }
            }
            for ($child = $node->lastChild; $child !== null; $child = $child->previousSibling) {
                if ($child instanceof DOMElement) {
                    $todo[] = [$child, $count, $bytes];
                }
            }
        }
        return null;
    }

    /**
     * With $whole, every budget; otherwise those of one element and of
     * reopened formatting.
     */
    private static function scan(string $html, bool $whole): ?string
    {
        // Counted first and by the library: it bounds every loop below.
        if ($whole && substr_count($html, '<') > self::TAGS) {
            return 'tags';
        }
        $ends = self::endsTable();
        $len = strlen($html);
        $stack = [];          // open element names, innermost last
        $openByName = [];     // name => positions in $stack
        $blockers = [];       // priority => positions of open elements of a higher priority
        $around = self::AROUND;   // the wrapping elements still open
        $sizes = [];          // bytes of the start tag of each open element, when it is a formatting element
        $formatting = 0;      // open formatting elements
        $formattingBytes = 0; // bytes of their start tags
        $reopened = 0;
        $reopenedBytes = 0;
        $attributes = 0;
        $at = 0;
        while (($lt = strpos($html, '<', $at)) !== false) {
            $next = $html[$lt + 1] ?? '';
            if ($next === '!' || $next === '?') {
                // Comments run to their end (to the end of the body when unclosed); declarations to the next '>'.
                $isComment = substr_compare($html, '<!--', $lt, 4) === 0;
                $end = $isComment ? strpos($html, '-->', $lt + 4) : strpos($html, '>', $lt + 2);
                $at = $end === false ? $len : $end + ($isComment ? 3 : 1);
                continue;
            }
            $closing = $next === '/';
            $nameAt = $lt + ($closing ? 2 : 1);
            if ($nameAt >= $len || !ctype_alpha($html[$nameAt]) && $html[$nameAt] !== '_' && $html[$nameAt] !== ':') {
                $at = $lt + 1;
                continue;
            }
            $nameLen = strspn($html, 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:-_.', $nameAt);
            $name = strtolower(substr($html, $nameAt, $nameLen));
            $p = $nameAt + $nameLen;

            if ($closing) {
                $end = strpos($html, '>', $p);
                $at = $end === false ? $len : $end + 1;
                if (!empty($openByName[$name])) {
                    $where = end($openByName[$name]);
                } elseif (isset($around[$name])) {
                    // The body sits in the sanitiser's own <div> inside <body>: a stray end tag of those ends everything open.
                    $where = 0;
                } else {
                    continue;
                }
                $priority = self::END_PRIORITY[$name] ?? self::DEFAULT_PRIORITY;
                if (!empty($blockers[$priority]) && end($blockers[$priority]) > $where) {
                    continue;
                }
                if ($where === 0) {
                    $around = array_slice(self::AROUND, 0, (int) array_search($name, array_keys(self::AROUND), true));
                }
                while ($stack !== [] && count($stack) >= $where) {
                    self::pop($stack, $openByName, $blockers, $sizes, $formatting, $formattingBytes);
                }
                continue;
            }

            // Attributes up to the end of the tag, the parser's way: blanks,
            // a name, optionally '=' and a value, quoted values across any '>'.
            $count = 0;
            $selfClosing = false;
            while (true) {
                $p += strspn($html, self::BLANKS, $p);
                if ($p >= $len) {
                    break;
                }
                $c = $html[$p];
                if ($c === '>') {
                    $p++;
                    break;
                }
                if ($c === '/') {
                    $p++;
                    if (($html[$p] ?? '') === '>') {
                        $selfClosing = true;
                        $p++;
                        break;
                    }
                    continue;
                }
                $attrLen = strcspn($html, self::BLANKS . '=>/', $p);
                $attr = $attrLen > 0 ? substr($html, $p, $attrLen) : '';
                $p += max(1, $attrLen);
                $p += strspn($html, self::BLANKS, $p);
                $value = null;
                if (($html[$p] ?? '') === '=') {
                    $p++;
                    $p += strspn($html, self::BLANKS, $p);
                    $quote = $html[$p] ?? '';
                    if ($quote === '"' || $quote === "'") {
                        $close = strpos($html, $quote, $p + 1);
                        $valueEnd = $close === false ? $len : $close;
                        $value = [$p + 1, $valueEnd];
                        $p = $close === false ? $len : $close + 1;
                    } else {
                        $valueLen = strcspn($html, self::BLANKS . '>', $p);
                        $value = [$p, $p + $valueLen];
                        $p += $valueLen;
                    }
                }
                if (++$count > self::ATTRIBUTES_PER_ELEMENT) {
                    return 'attributes per element';
                }
                if ($whole && ++$attributes > self::ATTRIBUTES) {
                    return 'attributes';
                }
                if ($value !== null && $attrLen === 5) {
                    $lower = strtolower($attr);
                    if ($lower === 'class' || $lower === 'style') {
                        $words = self::words(substr($html, $value[0], $value[1] - $value[0]));
                        if ($lower === 'class' && $words > self::CLASS_WORDS) {
                            return 'class words';
                        }
                        if ($lower === 'style' && $words > self::STYLE_WORDS) {
                            return 'style words';
                        }
                    }
                }
            }
            $at = $p;

            $tagBytes = $p - $lt;
            if (isset(self::RAW_TEXT[$name]) && !$selfClosing) {
                $end = stripos($html, '</' . $name, $at);
                $at = $end === false ? $len : $end;
            }
            if ($name === 'table' && self::closesLink($stack, $ends['table'])) {
                // A browser keeps the link open round the table, as if an element stood before the tag.
                $stack[] = self::KEEP_LINK;
                $openByName[self::KEEP_LINK][] = count($stack);
                $sizes[] = 0;
            }
            // Start tags end the innermost elements they close, as the parser does; empty ones too.
            if (isset($ends[$name])) {
                while ($stack !== [] && isset($ends[$name][end($stack)])) {
                    self::pop($stack, $openByName, $blockers, $sizes, $formatting, $formattingBytes);
                }
            }
            if (isset(self::VOID[$name]) || isset(self::DOCUMENT[$name]) || $selfClosing) {
                continue;
            }
            if (isset(self::REOPENING[$name])) {
                $reopened += $formatting;
                $reopenedBytes += $formattingBytes;
                if ($reopened > self::REOPENED) {
                    return 'reopened formatting';
                }
                if ($reopenedBytes > self::REOPENED_BYTES) {
                    return 'reopened formatting size';
                }
            }
            $stack[] = $name;
            $where = count($stack);
            $openByName[$name][] = $where;
            $priority = self::END_PRIORITY[$name] ?? self::DEFAULT_PRIORITY;
            foreach (self::PRIORITY_LEVELS as $level) {
                if ($priority > $level) {
                    $blockers[$level][] = $where;
                }
            }
            $isFormatting = isset(self::FORMATTING[$name]);
            $sizes[] = $isFormatting ? $tagBytes : 0;
            if ($isFormatting) {
                $formatting++;
                $formattingBytes += $tagBytes;
            }
            if ($whole && $where > self::DEPTH) {
                return 'nesting';
            }
        }
        return null;
    }

    /**
     * Whether a start tag that ends the open elements in $closes ends a link.
     *
     * @param list<string> $stack
     * @param array<string,true> $closes
     */
    private static function closesLink(array $stack, array $closes): bool
    {
        for ($i = count($stack) - 1; $i >= 0 && isset($closes[$stack[$i]]); $i--) {
            if ($stack[$i] === 'a') {
                return true;
            }
        }
        return false;
    }

    /**
     * @param list<string> $stack
     * @param array<string,list<int>> $openByName
     * @param array<int,list<int>> $blockers
     * @param list<int> $sizes
     */
    private static function pop(array &$stack, array &$openByName, array &$blockers, array &$sizes, int &$formatting, int &$formattingBytes): void
    {
        $where = count($stack);
        $name = array_pop($stack);
        $formattingBytes -= (int) array_pop($sizes);
        array_pop($openByName[$name]);
        foreach (self::PRIORITY_LEVELS as $level) {
            if (!empty($blockers[$level]) && end($blockers[$level]) === $where) {
                array_pop($blockers[$level]);
            }
        }
        if (isset(self::FORMATTING[$name])) {
            $formatting--;
        }
    }

    /** Whitespace-separated words of an attribute value as the sanitiser sees it (character references decoded). */
    private static function words(string $raw): int
    {
        if (str_contains($raw, '&')) {
            $raw = html_entity_decode($raw, ENT_QUOTES | ENT_HTML5, 'UTF-8');
        }
        return (int) preg_match_all('/\S+/', $raw);
    }

    /** @return array<string,array<string,true>> ENDS as look-up sets */
    private static function endsTable(): array
    {
        static $table = null;
        if ($table === null) {
            $table = [];
            foreach (self::ENDS as $tag => $closes) {
                $table[$tag] = array_fill_keys($closes, true);
            }
        }
        return $table;
    }
}
