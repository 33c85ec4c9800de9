<?php
// What a link shows is its text: inside every <a> (the element and all below
// it) the sanitiser removes what can make its text read as another address
// (what hides, overlaps, shrinks or reorders letters, or draws a dot where
// none is written) and keeps the rest of the look its author wrote.
// - LinkText: the text rules (format characters, marks on no letter).
// - LinkInjector: in the well-formedness pass, where the nesting is
//   known (carrying formatting into table cells as well, SanitizerTables),
//   it cleans text inside links, unwraps bdo, and marks every element
//   inside a link (armor) together with what the link inherits from outside
//   (size, case, spacing, bidi, a line height in pixels). A link the pass
//   splits around blocks is one link in pieces: each piece is numbered as
//   the link (so the reader judges the pieces as one), and a piece inside a
//   block that sets the colour of its text takes that colour, as the link's
//   text did before the split.
// - LinkState: the text of one link as the pass reads it; it judges the
//   link's sub and sup elements (kept unless they lift address punctuation
//   or touch a word that reads as an address) and whether the link keeps
//   its paragraph's direction (unless its text holds what an address is
//   written with).
// - LinkAttributes: after the library has validated the attributes, it
//   keeps of a marked element's styles what a button needs, floors and caps
//   sizes, gaps and line heights, drops dir, and on the link itself undoes
//   what it would inherit. Runs last, so the library's own rewrites are
//   covered too.
// - LinkNeighbours: no box paints across a link's letters from beside
//   them: what a link holds keeps no padding or border reaching its other
//   lines, a block (or table) the link was split around floats nowhere and
//   puts its pieces in no other order, and what
//   follows a link near it is pulled back over it by no more than a hairline.
// Loaded only after the library itself.
declare(strict_types=1);

/** The text rules inside a link. */
final class LinkText
{
    /**
     * Invisible characters: every format character (bidi controls, zero-width
     * characters, joiners, soft hyphen, tag characters, interlinear
     * annotation), the other default-ignorable code points (variation
     * selectors, grapheme joiner, Hangul fillers, Mongolian and Khmer
     * invisibles) and C1 controls.
     */
    private const INVISIBLE = '/[\p{Cf}\x{80}-\x{9F}\x{034F}\x{115F}\x{1160}\x{17B4}\x{17B5}\x{180B}-\x{180F}\x{2065}\x{3164}'
        . '\x{FE00}-\x{FE0F}\x{FFA0}\x{FFF0}-\x{FFF8}\x{1D173}-\x{1D17A}\x{E0000}-\x{E0FFF}]+/u';
    /** Combining marks that sit on no letter or digit: at the start, or after a space, punctuation or a symbol. */
    private const LOOSE_MARKS = '/(?<![\p{L}\p{N}\p{M}])\p{M}+/u';

    public static function clean(string $text): string
    {
        if ($text === '' || !preg_match('/[^\x{20}-\x{7E}\t\n\r]/', $text)) {
            return $text;
        }
        $text = (string) preg_replace(self::INVISIBLE, '', $text);
        // The Braille blank is drawn as a space: it is written as one.
        $text = str_replace("\u{2800}", ' ', $text);
        return (string) preg_replace(self::LOOSE_MARKS, '', $text);
    }
}

/**
 * Follows the well-formedness pass's own stack of open elements, so it knows
 * for each token whether it is inside a link. The pass reopens formatting
 * elements (links among them) around a block as copies that skip the
 * injectors: each stack entry is judged when it is first seen on the stack,
 * the copies included, and once for all (amortised: one look per push).
 * A copy keeps its original's mark (the pass reopens a link before what was
 * inside it), and an emptied copy needs no other; the copies of one link
 * share its text (LinkState).
 */
final class LinkInjector extends HTMLPurifier_Injector
{
    use CarriesIntoCells;

    public $name = 'PelagoLinks';

    /** Armor key of an element inside a link; its value holds the link's inherited context (LinkContext bits). */
    public const ARMOR = 'PelagoLink';
    /** Armor key of a link: its LinkState, shared by its copies. */
    public const STATE = 'PelagoLinkState';
    /** Armor key of an element inside a link: the line height in CSS pixels it inherits (from inside or outside the link), when one is set in pixels. */
    public const LINE = 'PelagoLinkLine';

    /** Inside a link. */
    private const IN_LINK = 1;
    /** What an ancestor outside the link may set that the link inherits. */
    public const INHERITS_SIZE = 2;
    public const INHERITS_CASE = 4;
    /** Letter spacing below nothing or past a few pixels (letters drawn over each other or far apart). */
    public const INHERITS_LETTER_SPACING = 8;
    public const INHERITS_WORD_SPACING = 64;
    /** A direction (an embedding) from outside: the link's text is reordered with its paragraph's. */
    public const INHERITS_BIDI = 16;
    /** A direction forced on every letter from outside (bdo): the link's letters drawn in another order. */
    public const INHERITS_OVERRIDE = 32;
    /** An element outside links that a link began in, up to the block holding it and that block's parent. */
    public const HELD_LINK = 256;
    /** An element outside links after a link began in its parent (LinkNeighbours::BESIDE). */
    public const BESIDE_LINK = 512;
    /** A piece of a split link inside a block (of the link's own) that sets the colour of its text. */
    public const INHERITS_COLOUR = 128;

    /** Elements that reorder letters: unwrapped inside a link. */
    private const UNWRAP = ['bdo' => true];
    /** Elements that lift or lower letters: kept inside a link unless they could turn its text into another address (LinkState). */
    private const RAISED = ['sub' => true, 'sup' => true];
    /** Elements that change the size of the text inside them by default. */
    public const SIZED = ['small' => true, 'big' => true, 'sub' => true, 'sup' => true, 'font' => true,
        'h1' => true, 'h2' => true, 'h3' => true, 'h4' => true, 'h5' => true, 'h6' => true];

    /**
     * The pass's stack as last seen, each entry with its flags, the state of
     * the link it is in (or null), the line height in pixels it passes on
     * (or null) and the depth of the innermost element at or above it that
     * sets the colour of its text (-1: none).
     *
     * @var list<array{0:HTMLPurifier_Token_Start,1:int,2:?LinkState,3:?float,4:int}>
     */
    private array $seen = [];
    /** What the body passes on to its top elements (HELD_LINK once a link began in one of them). */
    private int $top = 0;
    /** Links met in this body: each one's number. */
    private int $links = 0;

    public function prepare($config, $context)
    {
        $this->seen = [];
        $this->top = 0;
        $this->links = 0;
        return parent::prepare($config, $context);
    }

    public function handleElement(&$token)
    {
        if ($this->carryIntoCells($token)) {
            return;
        }
        $parent = $this->sync();
        if ($token instanceof HTMLPurifier_Token_Start && $token->name === 'a' && ($parent[1] & self::IN_LINK)) {
            // A link begun inside another ends that one first, as a browser's parser does: the
            // library would drop the inner link with its text. (A table's cells put one inside
            // another's pieces.)
            $token = [new HTMLPurifier_Token_End('a'), $token];
            return;
        }
        $entry = $this->entryOf($token, $parent, count($this->currentNesting ?? []));
        if (!($entry[1] & self::IN_LINK)) {
            if (!empty($token->armor['ValidateAttributes'])) {
                // Validated before this pass (an image), and not again: beside a link it is judged here.
                $token->attr = LinkNeighbours::outside($token, $token->attr);
            }
            return;
        }
        $state = $entry[2];
        if ($token instanceof HTMLPurifier_Token_Start) {
            LinkNeighbours::opened($token, $state);
        }
        if ($token instanceof HTMLPurifier_Token_Start && isset(self::UNWRAP[$token->name])) {
            $state->unwrap($token);
        } elseif ($token instanceof HTMLPurifier_Token_Start && isset(self::RAISED[$token->name])) {
            $state->opened($token);
        } elseif ($token->name === 'br') {
            $state->read("\n", false);
        } elseif ($token->name === 'img' && isset($token->attr['alt']) && is_string($token->attr['alt'])) {
            // An image's alt is drawn in its place while images are held back.
            $state->read(LinkText::clean($token->attr['alt']), false);
        }
        if (!empty($token->armor['ValidateAttributes'])) {
            // An element with required attributes (an image) was validated before this pass, and is not again.
            $token->attr = LinkAttributes::inLink($token->name, $token->attr, $token->armor[self::ARMOR],
                $token->armor[self::LINE] ?? null, $state);
        }
    }

    public function handleText(&$token)
    {
        $state = $this->sync()[2];
        if ($state !== null && $token instanceof HTMLPurifier_Token_Text) {
            $clean = LinkText::clean($token->data);
            $state->read($clean);
            if ($clean !== $token->data) {
                $token = $clean === '' ? false : new HTMLPurifier_Token_Text($clean);
            }
        }
    }

    public function handleEnd(&$token)
    {
        if ($this->endCells($token)) {
            return;
        }
        $start = $token->start ?? null;
        if (!$start instanceof HTMLPurifier_Token_Start) {
            return;
        }
        if (isset($start->armor[LinkState::UNWRAP])) {
            // Renamed when it ends: the pass matches the end tag by this name.
            $start->name = 'span';
            $start->attr = [];
            $token->name = 'span';
        } elseif (isset($start->armor[LinkState::RAISED])) {
            $state = $start->armor[LinkState::RAISED];
            $state->closed($start, $token);
        } elseif ($start->name === 'a' && ($start->armor[self::STATE] ?? null) instanceof LinkState) {
            // A copy the pass opened and closed before any token inside it was seen: judged where it stands (the
            // stack no longer holds it), not by the marks it was copied with.
            $this->entryOf($start, $this->sync(), count($this->currentNesting ?? []));
            $start->armor[self::STATE]->ended();
        }
        LinkNeighbours::closed($start);
    }

    /**
     * Brings the entries in line with the pass's stack; returns the entry of
     * its innermost element ([null, 0, null, null, -1] at the top).
     *
     * @return array{0:?HTMLPurifier_Token_Start,1:int,2:?LinkState,3:?float,4:int}
     */
    private function sync(): array
    {
        $stack = $this->currentNesting ?? [];
        $depth = count($stack);
        $kept = min(count($this->seen), $depth);
        // An entry still in its place has the same elements below it: the stack only grows and shrinks at its end.
        while ($kept > 0 && $this->seen[$kept - 1][0] !== $stack[$kept - 1]) {
            $kept--;
        }
        while (count($this->seen) > $kept) {
            array_pop($this->seen);
        }
        for ($i = $kept; $i < $depth; $i++) {
            $this->seen[] = $this->entryOf($stack[$i], $i > 0 ? $this->seen[$i - 1] : [null, $this->top, null, null, -1], $i);
            LinkNeighbours::splitAround($this->seen, $i);
        }
        return $depth > 0 ? $this->seen[$depth - 1] : [null, $this->top, null, null, -1];
    }

    /**
     * The entry of an element at depth $depth of the stack under a parent
     * entry, marking the element when it is inside a link.
     *
     * @param array{0:?HTMLPurifier_Token_Start,1:int,2:?LinkState,3:?float,4:int} $parent
     * @return array{0:HTMLPurifier_Token_Tag,1:int,2:?LinkState,3:?float,4:int}
     */
    private function entryOf(HTMLPurifier_Token_Tag $token, array $parent, int $depth): array
    {
        [, $flags, $state, $line, $coloured] = $parent;
        $own = self::ownLine($token);
        // What it passes on: its own line height, else the one it inherits.
        $passed = $own === false ? $line : $own;
        if ($flags & self::IN_LINK) {
            $token->armor[self::ARMOR] = 0;
            $token->armor[self::LINE] = $line;
            $token->armor[self::STATE] = $state;
            return [$token, $flags, $state, $passed, $coloured];
        }
        if ($token->name === 'a') {
            // A copy of the link shares the original's state; the first part is where the link began.
            $state = $token->armor[self::STATE] ??= new LinkState(++$this->links, $depth, $token->attr[LinkAttributes::PIECE] ?? null);
            $state->part($token);
            // Inside a block of its own that sets a colour, a piece's text takes that colour (the link's own
            // colour was the block's parent's): the piece draws it, not its own.
            $token->armor[self::ARMOR] = $flags | ($coloured >= $state->depth ? self::INHERITS_COLOUR : 0);
            $token->armor[self::LINE] = $line;
            $this->top |= LinkNeighbours::begun($this->seen);
            return [$token, $flags | self::IN_LINK, $state, $passed, $coloured];
        }
        return [$token, self::inherited($token, LinkNeighbours::under($token, $flags)), null, $passed, self::setsColour($token) ? $depth : $coloured];
    }

    /** Whether an element outside links sets the colour of its text (read as written, like inherited()). */
    private static function setsColour(HTMLPurifier_Token_Tag $token): bool
    {
        if ($token->name === 'font' && isset($token->attr['color'])) {
            return true;
        }
        $style = $token->attr['style'] ?? '';
        return is_string($style) && stripos($style, 'color') !== false && preg_match('/(?:^|;)\s*color\s*:/i', $style) === 1;
    }

    /**
     * The line height an element sets: in CSS pixels when in absolute units;
     * null when relative to its letters (a factor, which scales with them, or
     * a length nobody knows here); false when it sets none. Read from the
     * attribute as written, like inherited().
     */
    private static function ownLine(HTMLPurifier_Token_Tag $token): float|false|null
    {
        $style = $token->attr['style'] ?? '';
        if (!is_string($style) || stripos($style, 'line') === false && stripos($style, 'font') === false) {
            return false;
        }
        // The last line height written wins, in its own declaration or in the font shorthand after a slash.
        if (preg_match_all('~(?:^|;)\s*(?:line-height\s*:\s*|font\s*:[^;/]*/\s*)([^;\s]*)~i', $style, $m) === 0) {
            return false;
        }
        // Only a value the library keeps counts (the max() we add after a length is ours, and never less).
        $values = array_values(array_filter($m[1], static fn (string $v): bool => preg_match('/^(?:normal|\d*\.?\d+[a-z%]*)$/i', $v) === 1));
        if ($values === []) {
            return false;
        }
        if (!preg_match('/^(\d*\.?\d+)([a-z]+)$/i', end($values), $length)) {
            return null;
        }
        $unit = strtolower($length[2]);
        return isset(LinkAttributes::PX[$unit]) ? (float) $length[1] * LinkAttributes::PX[$unit] : null;
    }

    /**
     * What an element outside a link passes on to a link inside it, under a
     * parent that passes on $flags. Judged on its attributes as written,
     * before the library validates them: a property the library keeps is
     * named in full in the text, so looking for the name finds every one it
     * keeps (and some it drops).
     */
    private static function inherited(HTMLPurifier_Token_Tag $token, int $flags): int
    {
        $flags |= isset(self::SIZED[$token->name]) ? self::INHERITS_SIZE : 0;
        if ($token->name === 'bdo') {
            $flags |= self::INHERITS_OVERRIDE;
        } elseif (isset($token->attr['dir'])) {
            $flags |= self::INHERITS_BIDI;
        }
        $style = $token->attr['style'] ?? '';
        if (!is_string($style) || $style === '') {
            return $flags;
        }
        // font-size, and the font shorthand (which may set small capitals too).
        if (stripos($style, 'font') !== false) {
            $flags |= self::INHERITS_SIZE;
        }
        if (stripos($style, 'transform') !== false || stripos($style, 'variant') !== false || preg_match('/(?:^|;)\s*font\s*:/i', $style)) {
            $flags |= self::INHERITS_CASE;
        }
        if (stripos($style, 'spacing') !== false) {
            // The nearest spacing written counts: a small one set here undoes a wider one from further out.
            foreach (['letter' => self::INHERITS_LETTER_SPACING, 'word' => self::INHERITS_WORD_SPACING] as $kind => $bit) {
                if (preg_match_all('/(?:^|;)\s*' . $kind . '-spacing\s*:\s*([^;]*)/i', $style, $m) > 0) {
                    $flags = LinkAttributes::readableSpacing(trim((string) end($m[1]))) ? $flags & ~$bit : $flags | $bit;
                }
            }
        }
        // (direction and unicode-bidi in a style never reach the page: the library keeps neither.)
        return $flags;
    }
}

/**
 * The text of one link as the pass meets it (its copies around blocks
 * included), and its raised and lowered elements: a sub or sup stays unless
 * it holds address punctuation or sits in a word that reads as an address
 * (a footnote figure glued to "shop.example" would read as part of it), and
 * the link keeps the direction of its paragraph unless its text holds what
 * an address is written with.
 */
final class LinkState
{
    /** Armor keys: a bdo to unwrap; a sub or sup still to judge (its value the state). */
    public const UNWRAP = 'PelagoLinkUnwrap';
    public const RAISED = 'PelagoLinkRaised';

    /**
     * What an address is written with besides letters and digits, after
     * compatibility folding: the full stop, @, slashes and colon, and what
     * is drawn as a dot or a slash that folding leaves alone (middle dots,
     * ideographic and Arabic full stops, the dots of other scripts, slash
     * look-alikes).
     */
    private const MARKS = '[.@\/\\\\:\x{00B7}\x{0387}\x{0589}\x{06D4}\x{2022}\x{2027}\x{2219}\x{22C5}\x{2E31}\x{2E33}\x{A78F}'
        . '\x{16EB}\x{1427}\x{02D9}\x{0660}\x{06F0}\x{0701}\x{0702}\x{A4F8}\x{A60E}\x{3002}\x{FF61}\x{FE12}\x{30FB}'
        . '\x{10A50}\x{10101}\x{1D16D}\x{2215}\x{2044}\x{29F8}\x{2571}\x{27CB}\x{1735}\x{2CC6}\x{1D23A}]';
    /** A word that reads as an address: a dot before a letter (a host's last label), or @, a slash or a colon. */
    private const ADDRESS_WORD = '/[@\/\\\\:\x{2215}\x{2044}\x{29F8}\x{2571}\x{27CB}\x{1735}\x{2CC6}\x{1D23A}]|' . self::MARKS . '\p{L}/u';
    /** What may end a sentence in a link: never read as part of an address. */
    private const SENTENCE_END_CHARS = '\s.!?\x{2026}\x{06D4}\x{061F}\x{3002}\x{FF01}\x{FF1F}\x{FF0E})\]"\'\x{201D}\x{2019}\x{00BB}';

    /** The start tag of the part read last (each part is met more than once). */
    private ?HTMLPurifier_Token_Tag $lastPart = null;
    /** The start tags of its parts seen so far (a part is met more than once). */
    private array $parts = [];
    /** The link's text so far, folded as read (LinkState::folded), its parts apart on lines of their own. */
    private string $text = '';
    /** Where the text of the part read now starts. */
    private int $partStart = 0;
    /** How much of the text has been judged for the link's direction. */
    private int $judged = 0;
    /** Whether the link's text holds an address mark (what ends a sentence of a part aside). */
    public bool $address = false;
    /** Whether the link holds letters of its own (not only pictures). */
    public bool $written = false;
    /** How many characters other than white space the link draws so far (its pictures' alt texts among them). */
    public int $letters = 0;
    /** @var list<array{0:HTMLPurifier_Token_Start,1:int,2:?HTMLPurifier_Token_End,3:int}> sub and sup of this part: start, where their text starts, end, where it ends */
    private array $raised = [];

    /** The number its pieces carried already (a body sanitised before, as cached), or null. */
    private ?string $given = null;

    /**
     * $number: the link's number in its body; $depth: the depth of the stack
     * at which it began; $given: the piece number it carries as written.
     */
    public function __construct(public readonly int $number = 0, public readonly int $depth = 0, mixed $given = null)
    {
        // As cached, a piece is a link of its own that keeps its number. Written so by a sender, a number
        // only makes links of one address judged together, which cautions where one of them would.
        $this->given = is_string($given) && preg_match('/^[1-9][0-9]{0,8}$/', $given) === 1 ? $given : null;
    }

    /** The number its pieces carry: its own where the pass split it (around blocks, or into table cells), else the one given; null for none. */
    public function piece(): ?string
    {
        return count($this->parts) > 1 ? (string) $this->number : $this->given;
    }

    /** A part of the link begins (the link, or a copy after a block): its text starts on a line of its own. */
    public function part(HTMLPurifier_Token_Tag $start): void
    {
        $this->parts[spl_object_id($start)] = true;
        if ($start !== $this->lastPart && $this->text !== '') {
            $this->text .= "\n";
            $this->partStart = strlen($this->text);
        }
        $this->lastPart = $start;
    }

    /** Text the link draws: $written for its own letters, false for a picture's alt text. */
    public function read(string $text, bool $written = true): void
    {
        $this->text .= self::folded($text);
        $this->written = $this->written || $written && trim($text) !== '';
        $this->letters += preg_match_all('/\S/u', $text);
    }

    public function unwrap(HTMLPurifier_Token_Start $start): void
    {
        $start->armor[self::UNWRAP] = true;
        $start->attr = [];
    }

    public function opened(HTMLPurifier_Token_Start $start): void
    {
        $start->armor[self::RAISED] = $this;
        $this->raised[] = [$start, strlen($this->text), null, -1];
    }

    public function closed(HTMLPurifier_Token_Start $start, HTMLPurifier_Token_End $end): void
    {
        for ($i = count($this->raised) - 1; $i >= 0; $i--) {
            if ($this->raised[$i][0] === $start) {
                $this->raised[$i][2] = $end;
                $this->raised[$i][3] = strlen($this->text);
                return;
            }
        }
    }

    /**
     * A part of the link has ended: its text is judged for the link's
     * direction, and each sub and sup of the part by what it holds and the
     * words it touches. Linear in the text.
     */
    public function ended(): void
    {
        $this->judgeDirection();
        if ($this->raised === []) {
            return;
        }
        // The part's own text: its raised elements stand in it, and a part ends a line.
        $part = substr($this->text, $this->partStart);
        preg_match_all('/' . self::MARKS . '/u', $part, $marks, PREG_OFFSET_CAPTURE);
        $marks = array_column($marks[0], 1);
        // The words of the part (runs without blanks), each judged once when first touched.
        preg_match_all('/\S+/u', $part, $words, PREG_OFFSET_CAPTURE);
        $words = $words[0];
        $addressWord = [];
        $w = 0;
        foreach ($this->raised as [$start, $from, $end, $to]) {
            $from -= $this->partStart;
            $to = $to < 0 ? strlen($part) : $to - $this->partStart;
            $lifted = self::markBetween($marks, $from, $to);
            // The word it starts in or right after, and every word it spans or touches after it.
            while ($w < count($words) && $words[$w][1] + strlen($words[$w][0]) < $from) {
                $w++;
            }
            for ($k = $w; !$lifted && $k < count($words) && $words[$k][1] <= $to; $k++) {
                $lifted = $addressWord[$k] ??= preg_match(self::ADDRESS_WORD, $words[$k][0]) === 1;
            }
            if ($lifted) {
                $this->unwrap($start);
                $start->name = 'span';
                if ($end !== null) {
                    $end->name = 'span';
                }
            }
            unset($start->armor[self::RAISED]);
        }
        $this->raised = [];
    }

    /** The direction rule, on the text of the part that ended (what ends a sentence there aside). */
    private function judgeDirection(): void
    {
        $new = substr($this->text, $this->judged);
        $this->judged = strlen($this->text);
        if ($this->address) {
            return;
        }
        // The trailing run found from its last other character (one pass back from the end, whatever the text).
        preg_match('/^(?:.*[^' . self::SENTENCE_END_CHARS . '])?\K[' . self::SENTENCE_END_CHARS . ']*$/su', $new, $m, PREG_OFFSET_CAPTURE);
        $this->address = preg_match('/' . self::MARKS . '/u', substr($new, 0, isset($m[0]) ? $m[0][1] : strlen($new))) === 1;
    }

    /** Whether a mark (their offsets in order) lies in [from, to). */
    private static function markBetween(array $marks, int $from, int $to): bool
    {
        $lo = 0;
        $hi = count($marks);
        while ($lo < $hi) {
            $mid = intdiv($lo + $hi, 2);
            if ($marks[$mid] < $from) {
                $lo = $mid + 1;
            } else {
                $hi = $mid;
            }
        }
        return $lo < count($marks) && $marks[$lo] < $to;
    }

    /** Text with compatibility forms folded (fullwidth and small full stops, slashes, @), as the reader of the link sees them. */
    private static function folded(string $text): string
    {
        if (!preg_match('/[^\x{20}-\x{7E}\s]/', $text)) {
            return $text;
        }
        $folded = Normalizer::normalize($text, Normalizer::FORM_KC);
        return is_string($folded) ? $folded : $text;
    }
}

/**
 * The attributes of an element inside a link, after the library validated
 * them (its style is in the library's own form: `name:value;` each).
 */
final class LinkAttributes extends HTMLPurifier_AttrTransform
{
    /** The attribute that numbers the pieces of a link split by the pass (the reader's Link Protection reads it). */
    public const PIECE = 'data-pelago-link';
    /** Readable floor and ceiling of a letter inside a link, in CSS pixels. */
    public const FONT_FLOOR_PX = 9;
    public const FONT_CEILING_PX = 72;
    /** Widest padding or border inside a link: room for a button, not a gap that pushes the rest of the text away. */
    public const GAP_PX = 48;
    private const GAP_EM = 3;

    /** Styles a button needs, kept as they are. */
    private const KEPT = ['color' => 1, 'background-color' => 1, 'font-weight' => 1, 'font-style' => 1, 'font-family' => 1,
        'text-decoration' => 1, 'text-align' => 1, 'border-style' => 1, 'border-color' => 1, 'border-radius' => 1,
        'border-top-left-radius' => 1, 'border-top-right-radius' => 1, 'border-bottom-right-radius' => 1, 'border-bottom-left-radius' => 1,
        'border-top-style' => 1, 'border-right-style' => 1, 'border-bottom-style' => 1, 'border-left-style' => 1,
        'border-top-color' => 1, 'border-right-color' => 1, 'border-bottom-color' => 1, 'border-left-color' => 1];
    /** Styles kept with each length capped to GAP_PX. */
    private const GAPS = ['padding' => 1, 'padding-top' => 1, 'padding-right' => 1, 'padding-bottom' => 1, 'padding-left' => 1,
        'border' => 1, 'border-top' => 1, 'border-right' => 1, 'border-bottom' => 1, 'border-left' => 1, 'border-width' => 1,
        'border-top-width' => 1, 'border-right-width' => 1, 'border-bottom-width' => 1, 'border-left-width' => 1];
    /** Absolute units in CSS pixels. */
    public const PX = ['px' => 1.0, 'pt' => 96 / 72, 'pc' => 16.0, 'in' => 96.0, 'cm' => 96 / 2.54, 'mm' => 96 / 25.4];
    /** Size keywords that do not depend on the parent (9 to 32 px at the default 16 px). */
    private const ABSOLUTE_SIZES = ['xx-small' => true, 'x-small' => true, 'small' => true, 'medium' => true,
        'large' => true, 'x-large' => true, 'xx-large' => true];
    /** Default size of elements that scale the text of their parent, as the engines draw them ("smaller", "larger"). */
    private const DEFAULT_SCALE = ['a' => '1em', 'small' => 'calc(1em / 1.2)', 'big' => 'calc(1em * 1.2)',
        'sub' => 'calc(1em / 1.2)', 'sup' => 'calc(1em / 1.2)'];
    /** Styles kept where the link's text holds nothing an address is written with: re-casing and wrapping cannot make such text read as one. */
    private const WORDS_ONLY = ['text-transform' => 1, 'font-variant' => 1, 'white-space' => 1];
    /** Margins kept like gaps, none below nothing (which would draw one box over another). */
    private const MARGINS = ['margin' => 1, 'margin-top' => 1, 'margin-right' => 1, 'margin-bottom' => 1, 'margin-left' => 1];
    /** Widest spacing between letters or words kept: room between them, never letters drawn apart from their word. */
    private const SPACING_PX = 8;
    private const SPACING_EM = 0.5;
    /** A colour as the library writes one (a word, a hexadecimal number, a function of numbers). */
    private const COLOUR = '/^(?:#[0-9a-f]{3,8}|[a-z]+|(?:rgb|hsl)a?\([0-9.,%\s]+\))$/i';
    /** Words of a background that are no colour although they look like one. */
    private const NOT_COLOUR = ['none' => true, 'repeat' => true, 'repeat-x' => true, 'repeat-y' => true, 'no-repeat' => true,
        'scroll' => true, 'fixed' => true, 'top' => true, 'bottom' => true, 'left' => true, 'right' => true, 'center' => true];

    public function transform($attr, $config, $context)
    {
        $token = $context->get('CurrentToken', true);
        if (!$token instanceof HTMLPurifier_Token_Tag) {
            return $attr;
        }
        if (!isset($token->armor[LinkInjector::ARMOR])) {
            return LinkNeighbours::outside($token, $attr);
        }
        $link = $token->armor[LinkInjector::STATE] ?? null;
        return self::inLink($token->name, $attr, (int) $token->armor[LinkInjector::ARMOR],
            $token->armor[LinkInjector::LINE] ?? null, $link, LinkNeighbours::holdsAll($token, $link));
    }

    /**
     * The validated attributes of an element inside a link; $inherits holds
     * what the link inherits from outside (LinkInjector bits), $line the
     * line height in pixels the element inherits (null: none set in pixels),
     * $link the state of the link it is in, $holdsAll whether the element
     * holds every letter the link draws.
     */
    public static function inLink(string $element, array $attr, int $inherits, ?float $line = null, ?LinkState $link = null,
        bool $holdsAll = true): array
    {
        if ($element === 'img') {
            // An image keeps its look (the reader cautions about images in links), in its place among the
            // letters; its alt is drawn while images are held back.
            if (isset($attr['alt'])) {
                $attr['alt'] = LinkText::clean((string) $attr['alt']);
            }
            return LinkNeighbours::pictureInLink($attr);
        }
        unset($attr['dir']);
        $changesSize = $element === 'font' && isset($attr['size']);
        $style = self::style($element, (string) ($attr['style'] ?? ''), $inherits, $line, $link, $changesSize, $holdsAll);
        if ($style === '') {
            unset($attr['style']);
        } else {
            $attr['style'] = $style;
        }
        $piece = $element === 'a' && $link !== null ? $link->piece() : null;
        if ($piece !== null) {
            // Its pieces are one link: the reader judges a click on any of them by the text of all. Written
            // last, as a second pass writes it.
            $attr[self::PIECE] = $piece;
        }
        return $attr;
    }

    /**
     * The style of an element inside a link; $inherits holds what a link
     * inherits from outside (LinkInjector bits), $line the line height in
     * pixels it inherits, $link the state of the link it is in (none counts
     * as text that holds an address), $changesSize whether an attribute of
     * it sets the size of its letters, $holdsAll whether it holds every
     * letter the link draws (else its padding and borders keep to its line).
     */
    public static function style(string $element, string $css, int $inherits = 0, ?float $line = null, ?LinkState $link = null,
        bool $changesSize = false, bool $holdsAll = true): string
    {
        // A piece's colour is its block's: written first, where a second pass (which keeps it as written) leaves it.
        $out = $element === 'a' && $inherits & LinkInjector::INHERITS_COLOUR ? 'color:inherit;' : '';
        $size = null;
        $ownLine = false;
        $ownSpacing = [];
        foreach (explode(';', $css) as $declaration) {
            $parts = explode(':', $declaration, 2);
            if (count($parts) !== 2) {
                continue;
            }
            $name = strtolower(trim($parts[0]));
            $value = trim($parts[1]);
            if ($value === '') {
                continue;
            }
            if ($name === 'color' && $element === 'a' && $inherits & LinkInjector::INHERITS_COLOUR) {
                continue;
            }
            if ($name === 'color' && self::seenThrough($value)) {
                // Letters drawn in a colour they are seen through are not drawn: the link's own colour shows them.
                continue;
            }
            if (isset(self::KEPT[$name])) {
                $out .= "$name:$value;";
            } elseif ($name === 'display' && $element === 'a') {
                // A button's own box (inline-block or block: all the sanitiser admits, and on links
                // alone), so its padding makes room in its line instead of painting over the line above.
                $out .= "$name:$value;";
            } elseif (isset(self::GAPS[$name]) || isset(self::MARGINS[$name]) && !str_contains($value, '-')) {
                $capped = self::capGaps($value);
                $out .= $capped === null ? '' : "$name:$capped;";
            } elseif (isset(self::WORDS_ONLY[$name])) {
                $out .= $link !== null && !$link->address ? "$name:$value;" : '';
            } elseif ($name === 'letter-spacing' || $name === 'word-spacing') {
                if (self::readableSpacing($value)) {
                    $out .= "$name:$value;";
                    $ownSpacing[$name] = true;
                }
            } elseif ($name === 'background') {
                // Its colour is the button's, shown whether pictures are held back or not; a picture behind
                // letters could hide some of them from the reader and not from Link Protection.
                $colour = self::backgroundColour($value);
                $out .= $colour === null ? '' : "background-color:$colour;";
            } elseif ($name === 'line-height') {
                $kept = self::lineHeight($value);
                $out .= $kept;
                $ownLine = $ownLine || $kept !== '';
            } elseif ($name === 'font-size') {
                $size = $value;
            }
        }
        if ($element !== 'a' && !$holdsAll) {
            // Written right after what it caps, so a second pass reads the same and writes the same.
            $out .= LinkNeighbours::withinLine($out);
        }
        if ($element === 'a' && $link !== null && !$link->written) {
            // A link of pictures alone has no letters to floor: its line keeps the height its author gave it.
            $inherits &= ~LinkInjector::INHERITS_SIZE;
        }
        $out .= self::fontSize($element, $size, $inherits);
        $sized = $changesSize || $size !== null || isset(LinkInjector::SIZED[$element])
            || $element === 'a' && ($inherits & LinkInjector::INHERITS_SIZE);
        if ($sized && !$ownLine && $line !== null) {
            // Letters sized here on lines set in pixels for others: lines as tall as their letters at least, never overlapping.
            $out .= 'line-height:max(' . self::number($line) . 'px,1em);';
        }
        if ($element === 'a') {
            // What the link would take from outside it and draw differently from its text.
            $out .= $inherits & LinkInjector::INHERITS_CASE && ($link === null || $link->address) ? 'text-transform:none;font-variant:normal;' : '';
            $out .= $inherits & LinkInjector::INHERITS_LETTER_SPACING && !isset($ownSpacing['letter-spacing']) ? 'letter-spacing:normal;' : '';
            $out .= $inherits & LinkInjector::INHERITS_WORD_SPACING && !isset($ownSpacing['word-spacing']) ? 'word-spacing:normal;' : '';
            // Letters forced into another order are drawn in their own; reordered with its paragraph, only
            // text an address is written with could read as another address.
            $out .= $inherits & LinkInjector::INHERITS_OVERRIDE
                || $inherits & LinkInjector::INHERITS_BIDI && ($link === null || $link->address) ? 'unicode-bidi:plaintext;' : '';
        }
        return $out;
    }

    /**
     * A line height kept: a factor of the letter's own size of at least one
     * (lines never overlap, whatever the size below), or an absolute length
     * written first as it is (which a second pass of the library keeps) and
     * then at least the letter's size (which the browser takes). Others go.
     */
    private static function lineHeight(string $value): string
    {
        if ($value === 'normal' || preg_match('/^\d*\.?\d+$/', $value) && (float) $value >= 1) {
            return "line-height:$value;";
        }
        if (preg_match('/^(\d*\.?\d+)([a-z]+)$/', $value, $m) && isset(self::PX[$m[2]])) {
            return "line-height:$value;line-height:max($value,1em);";
        }
        return '';
    }

    /** Whether a letter or word spacing leaves letters readable in their word: none, or a little more room. */
    public static function readableSpacing(string $value): bool
    {
        if (strtolower($value) === 'normal' || $value === '0') {
            return true;
        }
        if (!preg_match('/^(\d*\.?\d+)([a-z]+)$/i', $value, $m)) {
            return false;
        }
        $unit = strtolower($m[2]);
        $n = (float) $m[1];
        return isset(self::PX[$unit]) ? $n * self::PX[$unit] <= self::SPACING_PX : ($unit === 'em' || $unit === 'rem') && $n <= self::SPACING_EM;
    }

    /** The colour of a background shorthand in the library's form, or null when it has none. */
    private static function backgroundColour(string $value): ?string
    {
        // The library writes a colour function without blanks, and a picture's address in url() without any.
        foreach (preg_split('/\s+/', $value) ?: [] as $word) {
            if (!isset(self::NOT_COLOUR[strtolower($word)]) && preg_match(self::COLOUR, $word) === 1) {
                return $word;
            }
        }
        return null;
    }

    private static function number(float $n): string
    {
        return rtrim(rtrim(sprintf('%.2F', $n), '0'), '.');
    }

    /**
     * The size of a letter stays between the floor and the ceiling. Absolute
     * sizes are moved into that range; sizes relative to the parent (which
     * compound, and for the link itself depend on what is outside it) are
     * written as clamp() after the plain value: the browser takes the clamp,
     * and a second pass of the library keeps the plain value it can read, so
     * the result is the same at every open.
     */
    private static function fontSize(string $element, ?string $size, int $inherits): string
    {
        if ($size !== null && isset(self::ABSOLUTE_SIZES[$size])) {
            return "font-size:$size;";
        }
        if ($size !== null && preg_match('/^(\d*\.?\d+)([a-z]+)$/', $size, $m) && isset(self::PX[$m[2]])) {
            $px = (float) $m[1] * self::PX[$m[2]];
            if ($px < self::FONT_FLOOR_PX) {
                return 'font-size:' . self::FONT_FLOOR_PX . 'px;';
            }
            return $px > self::FONT_CEILING_PX ? 'font-size:' . self::FONT_CEILING_PX . 'px;' : "font-size:$size;";
        }
        $relative = match (true) {
            $size === 'smaller' => self::DEFAULT_SCALE['small'],
            $size === 'larger' => self::DEFAULT_SCALE['big'],
            $size !== null && preg_match('/^\d*\.?\d+(em|ex|%)$/', $size) === 1 => $size,
            default => null,
        };
        $plain = $relative !== null ? "font-size:$size;" : '';
        if ($relative === null) {
            // No size of its own: the link floors what it inherits from outside, small and big what they scale.
            if (!isset(self::DEFAULT_SCALE[$element]) || $element === 'a' && !($inherits & LinkInjector::INHERITS_SIZE)) {
                return '';
            }
            $relative = self::DEFAULT_SCALE[$element];
        }
        return $plain . 'font-size:clamp(' . self::FONT_FLOOR_PX . "px,$relative," . self::FONT_CEILING_PX . 'px);';
    }

    /** Whether a colour (in the library's form) lets what is behind it through: an alpha below one. */
    private static function seenThrough(string $colour): bool
    {
        return preg_match('/^(?:rgb|hsl)a\(.*,\s*(\d*\.?\d+)\s*\)$/i', $colour, $m) === 1 && (float) $m[1] < 1;
    }

    /** The value with each length capped to the widest gap; null when it holds a percentage (of a width nobody knows here). */
    private static function capGaps(string $value): ?string
    {
        $words = preg_split('/\s+/', $value) ?: [];
        foreach ($words as $i => $word) {
            if (str_ends_with($word, '%')) {
                return null;
            }
            if (!preg_match('/^(\d*\.?\d+)([a-z]+)$/', $word, $m)) {
                continue;
            }
            $n = (float) $m[1];
            if (isset(self::PX[$m[2]]) && $n * self::PX[$m[2]] > self::GAP_PX) {
                $words[$i] = self::GAP_PX . 'px';
            } elseif ($m[2] === 'em' && $n > self::GAP_EM || $m[2] === 'ex' && $n > 2 * self::GAP_EM) {
                $words[$i] = self::GAP_EM . 'em';
            }
        }
        return implode(' ', $words);
    }
}

/**
 * No box paints across a link's letters from beside them (what paints
 * where is Link Protection's to judge; this keeps the mail from asking):
 * - an element inside a link that does not hold all of the link's letters
 *   keeps its padding and borders above and below its line within a
 *   hairline (a button that is the whole link keeps them);
 * - a picture inside a link is drawn in its place among the letters: no
 *   float, and no negative margin past a hairline;
 * - a block the link was split around (its source lies inside the link)
 *   floats nowhere, so the pieces stay in their written order;
 * - an element that follows a link near it (in the block holding the link,
 *   or a block after it in that block's parent) is pulled back by a
 *   negative margin, or raised or lowered, by no more than a hairline.
 */
final class LinkNeighbours
{
    /** Armor key of an element outside links that follows a link near it. */
    public const BESIDE = 'PelagoLinkBeside';
    /** Armor key of a block a link was split around. */
    public const SPLIT = 'PelagoLinkSplit';
    /** Armor keys of an element inside a link: the link's letters read when it began, and when it ended. */
    public const FROM = 'PelagoLinkFrom';
    public const TO = 'PelagoLinkTo';
    /** How far a box may reach past its line or be pulled over its neighbour, in CSS pixels: where borders meet, never over a letter. */
    public const HAIRLINE_PX = 2;
    /** Elements drawn in a line of text (everything else starts a block of its own). */
    private const INLINE = ['a' => true, 'abbr' => true, 'acronym' => true, 'b' => true, 'bdo' => true, 'big' => true, 'br' => true,
        'cite' => true, 'code' => true, 'del' => true, 'dfn' => true, 'em' => true, 'font' => true, 'i' => true, 'img' => true,
        'ins' => true, 'kbd' => true, 'q' => true, 's' => true, 'samp' => true, 'small' => true, 'span' => true, 'strike' => true,
        'strong' => true, 'sub' => true, 'sup' => true, 'tt' => true, 'u' => true, 'var' => true];
    /** Where the pass reopens a link split around a table, and what stands between those and the table. */
    private const CELLS = ['td' => true, 'th' => true, 'caption' => true];
    private const ROWS = ['tr' => true, 'tbody' => true, 'thead' => true, 'tfoot' => true];
    /** Lengths relative to the letters, in CSS pixels at the usual 16 px text. */
    private const RELATIVE_PX = ['em' => 16.0, 'rem' => 16.0, 'ex' => 8.0, 'ch' => 8.0];
    private const BORDER_WIDTHS = ['thin' => 1.0, 'medium' => 3.0, 'thick' => 5.0];

    /** An element inside a link begins: how many of the link's letters came before it. */
    public static function opened(HTMLPurifier_Token_Start $start, LinkState $link): void
    {
        $start->armor[self::FROM] = $link->letters;
    }

    /** An element ends: for one inside a link, how many of the link's letters came before its end. */
    public static function closed(HTMLPurifier_Token_Start $start): void
    {
        $link = $start->armor[LinkInjector::STATE] ?? null;
        if (isset($start->armor[self::FROM]) && $link instanceof LinkState) {
            $start->armor[self::TO] = $link->letters;
        }
    }

    /** Whether an element inside link $link holds every letter the link draws (one never closed holds the rest). */
    public static function holdsAll(HTMLPurifier_Token_Tag $token, ?LinkState $link): bool
    {
        if ($link === null || !isset($token->armor[self::FROM])) {
            return true;
        }
        $to = $token->armor[self::TO] ?? $link->letters;
        return $to - $token->armor[self::FROM] >= $link->letters;
    }

    /**
     * A link begins: the entries of the injector's stack it begins in (its
     * parent last) are marked as holding it, from its parent up to the block
     * that holds it and that block's parent.
     *
     * Returns HELD_LINK when the body itself is among them, else 0.
     *
     * @param list<array{0:HTMLPurifier_Token_Tag,1:int,2:?LinkState,3:?float}> $seen
     */
    public static function begun(array &$seen): int
    {
        for ($k = count($seen) - 1; $k >= 0; $k--) {
            $seen[$k][1] |= LinkInjector::HELD_LINK;
            if (!isset(self::INLINE[$seen[$k][0]->name])) {
                if ($k === 0) {
                    return LinkInjector::HELD_LINK;
                }
                $seen[$k - 1][1] |= LinkInjector::HELD_LINK;
                return 0;
            }
        }
        return LinkInjector::HELD_LINK;
    }

    /**
     * The flags an element outside links takes from its parent's ($flags):
     * begun after a link in its parent, or inside a piece of a line that is
     * beside one, it is beside that link (a block beside it passes nothing
     * on: what it holds is further away).
     */
    public static function under(HTMLPurifier_Token_Tag $token, int $flags): int
    {
        $beside = ($flags & (LinkInjector::HELD_LINK | LinkInjector::BESIDE_LINK)) !== 0;
        $flags &= ~(LinkInjector::HELD_LINK | LinkInjector::BESIDE_LINK);
        if (!$beside) {
            return $flags;
        }
        $token->armor[self::BESIDE] = true;
        return isset(self::INLINE[$token->name]) ? $flags | LinkInjector::BESIDE_LINK : $flags;
    }

    /**
     * Entry $i of the injector's stack was just seen: when it is a copy of a
     * link the pass reopened inside a block it split the link around (the
     * pass reopens a link only right inside such a block), that block is
     * marked.
     *
     * @param list<array{0:HTMLPurifier_Token_Tag,1:int,2:?LinkState,3:?float}> $seen
     */
    public static function splitAround(array $seen, int $i): void
    {
        $copy = $seen[$i][0];
        if ($copy->name !== 'a' || empty($copy->carryover)) {
            return;
        }
        // Formatting reopened with the link stands between it and the block.
        for ($k = $i - 1; $k >= 0 && !empty($seen[$k][0]->carryover); $k--) {
        }
        if ($k < 0) {
            return;
        }
        $seen[$k][0]->armor[self::SPLIT] = true;
        if (isset(self::CELLS[$seen[$k][0]->name])) {
            // Reopened in a cell: the table around it is what the link was split around.
            for ($k--; $k >= 0 && isset(self::ROWS[$seen[$k][0]->name]); $k--) {
            }
            if ($k >= 0 && $seen[$k][0]->name === 'table') {
                $seen[$k][0]->armor[self::SPLIT] = true;
            }
        }
    }

    /** The validated attributes of an element outside links: as they are, unless it is beside a link or a link was split around it. */
    public static function outside(HTMLPurifier_Token_Tag $token, array $attr): array
    {
        $split = isset($token->armor[self::SPLIT]);
        if (!$split && !isset($token->armor[self::BESIDE])) {
            return $attr;
        }
        if ($split && $token->name === 'table') {
            // A table aligned to a side floats there (a cell's align places its text), and one written
            // right to left puts its cells, the link's pieces among them, in the other order.
            if (isset($attr['align']) && in_array(strtolower((string) $attr['align']), ['left', 'right'], true)) {
                unset($attr['align']);
            }
            unset($attr['dir']);
        }
        if (!isset($attr['style'])) {
            return $attr;
        }
        $css = self::offsetsCapped((string) $attr['style'], true, $split);
        if ($css === '') {
            unset($attr['style']);
        } else {
            $attr['style'] = $css;
        }
        return $attr;
    }

    /** The attributes of a picture inside a link: no float, no align that floats it, no negative margin past a hairline. */
    public static function pictureInLink(array $attr): array
    {
        if (isset($attr['align']) && in_array(strtolower((string) $attr['align']), ['left', 'right'], true)) {
            unset($attr['align']);
        }
        if (!isset($attr['style'])) {
            return $attr;
        }
        $css = self::offsetsCapped((string) $attr['style'], false, true);
        if ($css === '') {
            unset($attr['style']);
        } else {
            $attr['style'] = $css;
        }
        return $attr;
    }

    /**
     * A style in the library's form with what pulls a box back over another
     * past a hairline rewritten in place: each negative margin at most a
     * hairline; with $shifts a raise or drop by a length at most a hairline;
     * with $floats, floats go. Written in place, so a second pass (which may
     * no longer see the link beside it) reads and writes the same.
     */
    private static function offsetsCapped(string $css, bool $shifts, bool $floats): string
    {
        $limit = self::HAIRLINE_PX;
        $capped = static function (string $value) use ($limit): string {
            $px = self::pixels($value);
            return $px !== null && $px < -$limit ? "-{$limit}px" : $value;
        };
        $out = '';
        foreach (self::declarations($css) as [$name, $value]) {
            if ($name === 'margin') {
                $value = implode(' ', array_map($capped, preg_split('/\s+/', $value) ?: [$value]));
            } elseif (in_array($name, ['margin-top', 'margin-right', 'margin-bottom', 'margin-left'], true)) {
                $value = $capped($value);
            } elseif ($name === 'vertical-align' && $shifts) {
                $px = self::pixels($value);
                $value = $px !== null && abs($px) > $limit ? ($px < 0 ? '-' : '') . "{$limit}px" : $value;
            } elseif ($name === 'float' && $floats) {
                continue;
            }
            $out .= "$name:$value;";
        }
        return $out;
    }

    /**
     * Declarations that keep padding and borders above and below the line
     * within a hairline, for a style in the library's form; '' when they are.
     * Each is written as a CSS function the library does not read: a second
     * pass keeps the value it caps and writes the same again.
     */
    public static function withinLine(string $css): string
    {
        $padding = ['top' => null, 'bottom' => null];
        $border = ['top' => null, 'bottom' => null];
        foreach (self::declarations($css) as [$name, $value]) {
            if ($name === 'padding' || $name === 'border-width') {
                $sides = self::sides($value);
                if ($name === 'padding') {
                    $padding = ['top' => $sides[0], 'bottom' => $sides[2]];
                } else {
                    $border = ['top' => $sides[0], 'bottom' => $sides[2]];
                }
            } elseif ($name === 'padding-top' || $name === 'padding-bottom') {
                $padding[substr($name, 8)] = $value;
            } elseif ($name === 'border-top-width' || $name === 'border-bottom-width') {
                $border[substr($name, 7, -6)] = $value;
            } elseif ($name === 'border' || $name === 'border-top' || $name === 'border-bottom') {
                $width = self::borderWidth($value);
                foreach ($name === 'border' ? ['top', 'bottom'] : [substr($name, 7)] as $side) {
                    $border[$side] = $width;
                }
            }
        }
        $out = '';
        foreach (['padding-%s' => $padding, 'border-%s-width' => $border] as $property => $sides) {
            foreach ($sides as $side => $value) {
                $px = $value === null ? null : self::pixels($value);
                if ($px !== null && $px > self::HAIRLINE_PX) {
                    $length = isset(self::BORDER_WIDTHS[strtolower($value)]) ? self::BORDER_WIDTHS[strtolower($value)] . 'px' : $value;
                    $out .= sprintf($property, $side) . ":min($length," . self::HAIRLINE_PX . 'px);';
                }
            }
        }
        return $out;
    }

    /**
     * The declarations of a style in the library's form, names in lower case.
     *
     * @return list<array{0:string,1:string}>
     */
    private static function declarations(string $css): array
    {
        $out = [];
        foreach (explode(';', $css) as $declaration) {
            $parts = explode(':', $declaration, 2);
            if (count($parts) === 2 && trim($parts[1]) !== '') {
                $out[] = [strtolower(trim($parts[0])), trim($parts[1])];
            }
        }
        return $out;
    }

    /**
     * The four sides a shorthand of one to four values gives, top first.
     *
     * @return array{0:string,1:string,2:string,3:string}
     */
    private static function sides(string $value): array
    {
        $v = preg_split('/\s+/', trim($value)) ?: [$value];
        return [$v[0], $v[1] ?? $v[0], $v[2] ?? $v[0], $v[3] ?? $v[1] ?? $v[0]];
    }

    /** The width a border shorthand gives (medium when it names a style alone), or null when it draws none. */
    private static function borderWidth(string $value): ?string
    {
        $width = 'medium';
        foreach (preg_split('/\s+/', strtolower(trim($value))) ?: [] as $word) {
            if ($word === 'none' || $word === 'hidden') {
                return null;
            }
            if (isset(self::BORDER_WIDTHS[$word]) || preg_match('/^-?\d*\.?\d+[a-z%]*$/', $word)) {
                $width = $word;
            }
        }
        return $width;
    }

    /**
     * A length in CSS pixels (relative ones at the usual text size, a border
     * keyword as drawn); null for what is no length (auto, a keyword of
     * vertical-align) and for a percentage, which counts as far.
     */
    private static function pixels(string $value): ?float
    {
        $value = strtolower(trim($value));
        if (isset(self::BORDER_WIDTHS[$value])) {
            return self::BORDER_WIDTHS[$value];
        }
        if (!preg_match('/^(-?)(\d*\.?\d+)([a-z%]*)$/', $value, $m)) {
            return null;
        }
        $n = (float) $m[2] * ($m[1] === '-' ? -1 : 1);
        $unit = $m[3];
        if ($unit === '' || $unit === 'px') {
            return $n;
        }
        if (isset(LinkAttributes::PX[$unit])) {
            return $n * LinkAttributes::PX[$unit];
        }
        if (isset(self::RELATIVE_PX[$unit])) {
            return $n * self::RELATIVE_PX[$unit];
        }
        // A percentage (of a width or a line nobody knows here): as far as a length can go.
        return $n === 0.0 ? 0.0 : ($n < 0 ? -INF : INF);
    }
}
