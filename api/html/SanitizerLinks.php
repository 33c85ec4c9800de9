<?php
// What a link shows is its text: inside every <a> (the element and all below
// it) the sanitiser removes what can move, hide, overlap, re-case, reorder or
// shrink a letter, so a reader of the link's text reads what is drawn.
// - ImapLinkText: the text rules (format characters, marks on no letter).
// - ImapLinkInjector: in the well-formedness pass, where the nesting is
//   known, it cleans text inside links, unwraps the elements that lift or
//   reorder letters, and marks every element inside a link (armor) together
//   with what the link inherits from outside (size, case, spacing, bidi).
// - ImapLinkAttributes: after the library has validated the attributes, it
//   keeps of a marked element's styles only what a button needs, floors and
//   caps sizes and gaps, drops dir, and on the link itself undoes what it
//   would inherit. Runs last, so the library's own rewrites are covered too.
// Loaded only after the library itself.
declare(strict_types=1);

/** The text rules inside a link. */
final class ImapLinkText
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
 * inside it), and an emptied copy needs no other.
 */
final class ImapLinkInjector extends HTMLPurifier_Injector
{
    public $name = 'PelagoLinks';

    /** Armor key of an element inside a link; its value holds the link's inherited context (LinkContext bits). */
    public const ARMOR = 'PelagoLink';
    private const UNWRAP_ARMOR = 'PelagoLinkUnwrap';

    /** Inside a link. */
    private const IN_LINK = 1;
    /** What an ancestor outside the link may set that the link inherits. */
    public const INHERITS_SIZE = 2;
    public const INHERITS_CASE = 4;
    public const INHERITS_SPACING = 8;
    public const INHERITS_BIDI = 16;

    /** Elements that lift, shrink or reorder letters, or draw text of their own (quotes): unwrapped inside a link. */
    private const UNWRAP = ['bdo' => true, 'sub' => true, 'sup' => true, 'q' => true];
    /** Elements that change the size of the text inside them by default. */
    private const SIZED = ['small' => true, 'big' => true, 'sub' => true, 'sup' => true, 'font' => true,
        'h1' => true, 'h2' => true, 'h3' => true, 'h4' => true, 'h5' => true, 'h6' => true];

    /** @var list<array{0:HTMLPurifier_Token_Start,1:int}> the pass's stack as last seen, each entry with its flags */
    private array $seen = [];

    public function prepare($config, $context)
    {
        $this->seen = [];
        return parent::prepare($config, $context);
    }

    public function handleElement(&$token)
    {
        $flags = self::flagsOf($token, $this->sync());
        if (!($flags & self::IN_LINK)) {
            return;
        }
        if ($token instanceof HTMLPurifier_Token_Start && isset(self::UNWRAP[$token->name])) {
            // Renamed when it ends: the pass matches the end tag by this name.
            $token->armor[self::UNWRAP_ARMOR] = true;
            $token->attr = [];
        } elseif (!empty($token->armor['ValidateAttributes'])) {
            // An element with required attributes (an image) was validated before this pass, and is not again.
            $token->attr = ImapLinkAttributes::inLink($token->name, $token->attr, $token->armor[self::ARMOR]);
        }
    }

    public function handleText(&$token)
    {
        if (($this->sync() & self::IN_LINK) && $token instanceof HTMLPurifier_Token_Text) {
            $clean = ImapLinkText::clean($token->data);
            if ($clean !== $token->data) {
                $token = $clean === '' ? false : new HTMLPurifier_Token_Text($clean);
            }
        }
    }

    public function handleEnd(&$token)
    {
        $start = $token->start ?? null;
        if ($start instanceof HTMLPurifier_Token_Start && !empty($start->armor[self::UNWRAP_ARMOR])) {
            $start->name = 'span';
            $start->attr = [];
            $token->name = 'span';
        }
    }

    /** Brings the flags in line with the pass's stack; returns the flags of its innermost element (0 at the top). */
    private function sync(): int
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
            $this->seen[] = [$stack[$i], self::flagsOf($stack[$i], $i > 0 ? $this->seen[$i - 1][1] : 0)];
        }
        return $depth > 0 ? $this->seen[$depth - 1][1] : 0;
    }

    /** The flags of an element under a parent with $parent, marking it when it is inside a link. */
    private static function flagsOf(HTMLPurifier_Token_Tag $token, int $parent): int
    {
        if ($parent & self::IN_LINK) {
            $token->armor[self::ARMOR] = 0;
            return $parent;
        }
        if ($token->name === 'a') {
            $token->armor[self::ARMOR] = $parent;
            return $parent | self::IN_LINK;
        }
        return $parent | self::inherited($token);
    }

    /**
     * What an element outside a link passes on to a link inside it. Judged on
     * its attributes as written, before the library validates them: a
     * property the library keeps is named in full in the text, so looking
     * for the name finds every one it keeps (and some it drops).
     */
    private static function inherited(HTMLPurifier_Token_Tag $token): int
    {
        $flags = isset(self::SIZED[$token->name]) ? self::INHERITS_SIZE : 0;
        if ($token->name === 'bdo' || isset($token->attr['dir'])) {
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
            $flags |= self::INHERITS_SPACING;
        }
        if (stripos($style, 'direction') !== false || stripos($style, 'bidi') !== false) {
            $flags |= self::INHERITS_BIDI;
        }
        return $flags;
    }
}

/**
 * The attributes of an element inside a link, after the library validated
 * them (its style is in the library's own form: `name:value;` each).
 */
final class ImapLinkAttributes extends HTMLPurifier_AttrTransform
{
    /** Readable floor and ceiling of a letter inside a link, in CSS pixels. */
    public const FONT_FLOOR_PX = 9;
    public const FONT_CEILING_PX = 72;
    /** Widest padding or border inside a link: room for a button, not a gap that pushes the rest of the text away. */
    public const GAP_PX = 48;
    private const GAP_EM = 3;

    /** Styles a button needs, kept as they are. */
    private const KEPT = ['color' => 1, 'background-color' => 1, 'font-weight' => 1, 'font-style' => 1, 'font-family' => 1,
        'text-decoration' => 1, 'text-align' => 1, 'border-style' => 1, 'border-color' => 1, 'border-radius' => 1,
        'border-top-style' => 1, 'border-right-style' => 1, 'border-bottom-style' => 1, 'border-left-style' => 1,
        'border-top-color' => 1, 'border-right-color' => 1, 'border-bottom-color' => 1, 'border-left-color' => 1];
    /** Styles kept with each length capped to GAP_PX. */
    private const GAPS = ['padding' => 1, 'padding-top' => 1, 'padding-right' => 1, 'padding-bottom' => 1, 'padding-left' => 1,
        'border' => 1, 'border-top' => 1, 'border-right' => 1, 'border-bottom' => 1, 'border-left' => 1, 'border-width' => 1,
        'border-top-width' => 1, 'border-right-width' => 1, 'border-bottom-width' => 1, 'border-left-width' => 1];
    /** Absolute units in CSS pixels. */
    private const PX = ['px' => 1.0, 'pt' => 96 / 72, 'pc' => 16.0, 'in' => 96.0, 'cm' => 96 / 2.54, 'mm' => 96 / 25.4];
    /** Size keywords that do not depend on the parent (9 to 32 px at the default 16 px). */
    private const ABSOLUTE_SIZES = ['xx-small' => true, 'x-small' => true, 'small' => true, 'medium' => true,
        'large' => true, 'x-large' => true, 'xx-large' => true];
    /** Default size of elements that scale the text of their parent. */
    private const DEFAULT_SCALE = ['a' => '1em', 'small' => '0.83em', 'big' => '1.2em'];

    public function transform($attr, $config, $context)
    {
        $token = $context->get('CurrentToken', true);
        if (!$token instanceof HTMLPurifier_Token_Tag || !isset($token->armor[ImapLinkInjector::ARMOR])) {
            return $attr;
        }
        return self::inLink($token->name, $attr, (int) $token->armor[ImapLinkInjector::ARMOR]);
    }

    /**
     * The validated attributes of an element inside a link; $inherits holds
     * what the link inherits from outside (ImapLinkInjector bits).
     */
    public static function inLink(string $element, array $attr, int $inherits): array
    {
        if ($element === 'img') {
            // An image keeps its look (the reader cautions about images in links); its alt is drawn while images are held back.
            if (isset($attr['alt'])) {
                $attr['alt'] = ImapLinkText::clean((string) $attr['alt']);
            }
            return $attr;
        }
        unset($attr['dir']);
        $style = self::style($element, (string) ($attr['style'] ?? ''), $inherits);
        if ($style === '') {
            unset($attr['style']);
        } else {
            $attr['style'] = $style;
        }
        return $attr;
    }

    /** The style of an element inside a link; $inherits holds what a link inherits from outside (LinkInjector bits). */
    public static function style(string $element, string $css, int $inherits = 0): string
    {
        $out = '';
        $size = null;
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
            if ($name === 'color' && self::seenThrough($value)) {
                // Letters drawn in a colour they are seen through are not drawn: the link's own colour shows them.
                continue;
            }
            if (isset(self::KEPT[$name])) {
                $out .= "$name:$value;";
            } elseif (isset(self::GAPS[$name])) {
                $capped = self::capGaps($value);
                $out .= $capped === null ? '' : "$name:$capped;";
            } elseif ($name === 'background' && preg_match('/^(#[0-9a-f]{3,8}|[a-z]+|rgba?\([0-9.,%\s]+\))$/i', $value)) {
                // A colour alone (no image) is the button's background.
                $out .= "background-color:$value;";
            } elseif ($name === 'line-height' && ($value === 'normal' || preg_match('/^\d*\.?\d+$/', $value) && (float) $value >= 1)) {
                // A factor of the letter's own size: lines never overlap, whatever the size below.
                $out .= "$name:$value;";
            } elseif ($name === 'font-size') {
                $size = $value;
            }
        }
        $out .= self::fontSize($element, $size, $inherits);
        if ($element === 'a') {
            // What the link would take from outside it and draw differently from its text.
            $out .= $inherits & ImapLinkInjector::INHERITS_CASE ? 'text-transform:none;font-variant:normal;' : '';
            $out .= $inherits & ImapLinkInjector::INHERITS_SPACING ? 'letter-spacing:normal;word-spacing:normal;' : '';
            $out .= $inherits & ImapLinkInjector::INHERITS_BIDI ? 'unicode-bidi:plaintext;' : '';
        }
        return $out;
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
            $size === 'smaller' => '0.83em',
            $size === 'larger' => '1.2em',
            $size !== null && preg_match('/^\d*\.?\d+(em|ex|%)$/', $size) === 1 => $size,
            default => null,
        };
        $plain = $relative !== null ? "font-size:$size;" : '';
        if ($relative === null) {
            // No size of its own: the link floors what it inherits from outside, small and big what they scale.
            if (!isset(self::DEFAULT_SCALE[$element]) || $element === 'a' && !($inherits & ImapLinkInjector::INHERITS_SIZE)) {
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
