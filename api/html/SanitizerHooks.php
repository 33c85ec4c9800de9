<?php
// Our hooks into the vendored HTML Purifier that report its work to an
// SanitizerGuard: its DOM lexer, fed the tree a browser builds
// (HtmlTreeBuilder) instead of its own reading, counting each node it turns
// into a token and leaving out what a browser never draws, an injector that
// watches the token list of the well-formedness pass, a strategy that
// looks at the clock and memory between the passes, and its writer checking
// them while it turns the tokens back into HTML. Loaded only after the
// library itself.
declare(strict_types=1);

final class GuardedLexer extends HTMLPurifier_Lexer_DOMLex
{
    /** HTML elements a browser never draws: they go with all they hold. */
    private const NEVER_DRAWN = ['head' => 1, 'title' => 1, 'script' => 1, 'style' => 1, 'template' => 1, 'iframe' => 1,
        'noembed' => 1, 'noframes' => 1, 'frameset' => 1, 'meta' => 1, 'link' => 1, 'base' => 1, 'datalist' => 1];
    /** Foreign elements whose text is code, never drawn. */
    private const FOREIGN_CODE = ['script' => 1, 'style' => 1];

    public function __construct(private readonly SanitizerGuard $guard)
    {
        parent::__construct();
    }

    /**
     * The tokens of the tree a browser builds of each document of the body
     * (HtmlTreeBuilder), not of the library's own reading: several documents
     * (HtmlParts) each in a division of its own, a document's direction
     * and language on a division around what it shows.
     */
    public function tokenizeHTML($html, $config, $context)
    {
        $pieces = HtmlParts::pieces((string) $html);
        $tokens = [];
        $shown = 0;
        foreach ($pieces as $piece) {
            [$root, $body] = HtmlTreeBuilder::parse($piece);
            if (self::blank($body)) {
                continue;
            }
            $over = HtmlBudget::treeExceeded($body);
            if ($over !== null) {
                throw new SanitizerBudgetExceeded($over);
            }
            HtmlLines::cap($body);
            self::partsTheLibraryKeeps($body);
            $kept = self::documentAttributes($root, $body);
            $around = (count($pieces) > 1 ? 1 : 0) + ($kept !== [] ? 1 : 0);
            if (count($pieces) > 1) {
                if ($shown++ > 0) {
                    $tokens[] = new HTMLPurifier_Token_Text("\n");
                }
                $tokens[] = new HTMLPurifier_Token_Start('div');
            }
            if ($kept !== []) {
                $tokens[] = new HTMLPurifier_Token_Start('div', $kept);
            }
            $first = count($tokens);
            $this->tokenizeDOM($body, $tokens, $config);
            // Blanks that open a body draw nothing, and a cached body, read again, has none before its first tag.
            if (($tokens[$first] ?? null) instanceof HTMLPurifier_Token_Text && trim($tokens[$first]->data, " \t\n\f\r") === '') {
                array_splice($tokens, $first, 1);
            }
            for (; $around > 0; $around--) {
                $tokens[] = new HTMLPurifier_Token_End('div');
            }
        }
        return $tokens;
    }

    /**
     * Tables and lists as the library keeps them, with all the text a
     * browser draws of them. The library drops a table without a body of
     * rows (one of a caption alone, or of a head of rows alone) with all it
     * holds, and every caption but the first; and whatever stands in a
     * definition list, a menu or a dir outside its items. Here a table
     * without rows becomes a division of its captions, a head or foot that
     * is a table's only rows becomes its body, later captions join the
     * first; what stands between items goes into an item of its own.
     */
    private static function partsTheLibraryKeeps(DOMElement $body): void
    {
        $found = (new DOMXPath($body->ownerDocument))->query('.//table | .//dl | .//menu | .//dir', $body);
        $parts = [];
        foreach ($found === false ? [] : $found as $part) {
            $parts[] = $part;
        }
        foreach ($parts as $part) {
            if ($part->nodeName === 'table') {
                self::tableTheLibraryKeeps($part);
            } else {
                self::itemsOnly($part, $part->nodeName === 'dl' ? ['dt' => 1, 'dd' => 1] : ['li' => 1], $part->nodeName === 'dl' ? 'dt' : 'li');
            }
        }
    }

    /** @param array<string,int> $items */
    private static function itemsOnly(DOMElement $list, array $items, string $item): void
    {
        $run = null;
        for ($child = $list->firstChild; $child !== null; $child = $next) {
            $next = $child->nextSibling;
            if ($child instanceof DOMElement && isset($items[$child->nodeName])) {
                $run = null;
                continue;
            }
            if ($run === null) {
                if (!$child instanceof DOMElement && trim($child->textContent, " \t\n\f\r") === '') {
                    continue;   // blanks between items are nothing
                }
                $run = $list->ownerDocument->createElement($item);
                $list->insertBefore($run, $child);
            }
            $run->appendChild($child);
        }
    }

    private static function tableTheLibraryKeeps(DOMElement $table): void
    {
        $captions = $heads = [];
        $rows = false;
        foreach ($table->childNodes as $part) {
            $name = $part->nodeName;
            if ($name === 'caption') {
                $captions[] = $part;
            } elseif ($name === 'tr' || $name === 'tbody') {
                $rows = $rows || ($name === 'tr' ? self::holdsCells($part) : self::holdsRows($part));
            } elseif (($name === 'thead' || $name === 'tfoot') && self::holdsRows($part)) {
                $heads[] = $part;
            }
        }
        $doc = $table->ownerDocument;
        if (!$rows && $heads === []) {
            $division = $doc->createElement('div');
            foreach ($captions as $caption) {
                $line = $doc->createElement('div');
                while ($caption->firstChild !== null) {
                    $line->appendChild($caption->firstChild);
                }
                $division->appendChild($line);
            }
            $table->parentNode->replaceChild($division, $table);
            return;
        }
        if (!$rows) {
            $body = $doc->createElement('tbody');
            while ($heads[0]->firstChild !== null) {
                $body->appendChild($heads[0]->firstChild);
            }
            $table->replaceChild($body, $heads[0]);
        }
        foreach (array_slice($captions, 1) as $caption) {
            $captions[0]->appendChild($doc->createElement('br'));
            while ($caption->firstChild !== null) {
                $captions[0]->appendChild($caption->firstChild);
            }
            $table->removeChild($caption);
        }
        // A caption holds only inline content for the library, which breaks the table at a block in it:
        // one that holds a block is drawn above the table instead.
        if ($captions !== [] && (new DOMXPath($doc))->evaluate(self::BLOCK_WITHIN, $captions[0]) > 0) {
            $above = $doc->createElement('div');
            $above->setAttribute('style', 'text-align:center');
            while ($captions[0]->firstChild !== null) {
                $above->appendChild($captions[0]->firstChild);
            }
            $table->removeChild($captions[0]);
            $table->parentNode->insertBefore($above, $table);
        }
    }

    /** How many elements the library reads as blocks stand within a node. */
    private const BLOCK_WITHIN = 'count(.//*[self::p or self::div or self::table or self::ul or self::ol or self::dl or self::menu '
        . 'or self::dir or self::h1 or self::h2 or self::h3 or self::h4 or self::h5 or self::h6 or self::pre or self::blockquote '
        . 'or self::address or self::center or self::hr or self::form or self::fieldset or self::li or self::dd or self::dt '
        . 'or self::caption or self::tr or self::td or self::th or self::tbody or self::thead or self::tfoot])';

    /** Whether a table section holds a row the library keeps (one with a cell). */
    private static function holdsRows(DOMNode $section): bool
    {
        foreach ($section->childNodes as $row) {
            if ($row->nodeName === 'tr' && self::holdsCells($row)) {
                return true;
            }
        }
        return false;
    }

    private static function holdsCells(DOMNode $row): bool
    {
        foreach ($row->childNodes as $cell) {
            if ($cell->nodeName === 'td' || $cell->nodeName === 'th') {
                return true;
            }
        }
        return false;
    }

    /** The attributes of html and body a division carries: what the text reads like, never how it looks. */
    private const KEPT = ['dir' => '/^(?:ltr|rtl)$/i', 'lang' => '/^[a-z]{1,8}(?:-[a-z0-9]{1,8})*$/i'];

    /** @return array<string,string> the body's (else the document's) direction and language, where valid */
    private static function documentAttributes(DOMElement $root, DOMElement $body): array
    {
        $kept = [];
        foreach (self::KEPT as $name => $valid) {
            $value = trim($body->hasAttribute($name) ? $body->getAttribute($name) : $root->getAttribute($name));
            if ($value !== '' && preg_match($valid, $value) === 1) {
                $kept[$name] = $name === 'dir' ? strtolower($value) : $value;
            }
        }
        return $kept;
    }

    /** Whether a body shows nothing: no element, only blanks. */
    private static function blank(DOMElement $body): bool
    {
        foreach ($body->childNodes as $child) {
            if (!$child instanceof DOMText || trim($child->data) !== '') {
                return false;
            }
        }
        return true;
    }

    protected function createStartNode($node, &$tokens, $collect, $config)
    {
        if ($node instanceof DOMText) {
            $this->guard->step();
            $tokens[] = new HTMLPurifier_Token_Text(HTMLPurifier_Encoder::cleanUTF8($node->data));
            return false;
        }
        if (!$node instanceof DOMElement) {
            return false;
        }
        $this->guard->lexed();
        // Words counted as the parser decoded them.
        $this->guard->carried($node->getAttribute('class'), $node->getAttribute('style'));
        $html = !HtmlTreeBuilder::isForeign($node);
        $name = $html ? $node->nodeName : substr($node->nodeName, strpos($node->nodeName, ':') + 1);
        if ($html ? isset(self::NEVER_DRAWN[$name]) : isset(self::FOREIGN_CODE[$name])) {
            self::empty($node);
            return false;
        }
        if ($html && ($name === 'textarea' || $name === 'xmp' || $name === 'plaintext')) {
            // What a browser draws as text reaches the sanitiser as text: no tag written there comes alive.
            array_push($tokens, ...self::asText($name, $node->textContent));
            self::empty($node);
            return false;
        }
        // The library drops display, visibility and overflow but keeps the rest: what the sender hid would be drawn.
        if (self::hidden($node)) {
            self::empty($node);
            return false;
        }
        if ($html && $name === 'pre' && $node->firstChild instanceof DOMText && str_starts_with($node->firstChild->data, "\n")) {
            // The parser dropped the line break right after the tag; a browser drops the next one when it reads ours.
            $node->firstChild->data = "\n" . $node->firstChild->data;
        }
        if ($html && $name === 'tbody' && !$node->hasAttributes()) {
            // A browser's parser adds the body of rows a table was written without; the library adds
            // its own where it needs one, and each element costs it as much as a written one.
            return false;
        }
        if (!$html) {
            // A foreign element (svg, math) stands for nothing itself; what it holds is walked.
            return false;
        }
        return parent::createStartNode($node, $tokens, $collect, $config);
    }

    /** @return list<HTMLPurifier_Token> a text field's content inline, as the text it draws; xmp and plaintext as a preformatted block */
    private static function asText(string $name, string $text): array
    {
        $text = HTMLPurifier_Encoder::cleanUTF8($text);
        if ($name === 'textarea') {
            // (The parser dropped a field's first line break; the rest is the field's text, drawn as written.)
            return [new HTMLPurifier_Token_Start('code', ['style' => 'white-space:pre-wrap']), new HTMLPurifier_Token_Text($text),
                new HTMLPurifier_Token_End('code')];
        }
        // A block of preformatted text drops a first line break, which the element kept.
        $lead = str_starts_with($text, "\n") ? "\n" : '';
        return [new HTMLPurifier_Token_Start('pre', ['class' => 'pelago-plain']), new HTMLPurifier_Token_Text($lead . $text),
            new HTMLPurifier_Token_End('pre')];
    }

    private static function empty(DOMNode $node): void
    {
        while ($node->firstChild !== null) {
            $node->removeChild($node->firstChild);
        }
    }

    /**
     * A link that goes nowhere the reader opens (to a scheme it does not
     * keep, tel:, sms:, webcal:, or to none at all) is drawn as the text it
     * holds, its direction and marks kept, never as a link that does nothing.
     */
    protected function getTagName($node)
    {
        $name = parent::getTagName($node);
        return $name === 'a' && $node instanceof DOMElement && !self::opens($node) ? 'span' : $name;
    }

    private static function opens(DOMElement $link): bool
    {
        if (!$link->hasAttribute('href')) {
            return false;
        }
        // As a browser reads an address: blanks and controls around it, tabs and line breaks in it, go.
        $href = trim(str_replace(["\t", "\n", "\r"], '', $link->getAttribute('href')), "\x00..\x20");
        if (preg_match('/^([a-z][a-z0-9+.\-]*):/i', $href, $m) !== 1) {
            return true;   // no scheme: the library judges it
        }
        return isset(HtmlSanitizer::ALLOWED_SCHEMES[strtolower($m[1])]);
    }

    /** Attributes by the names written (an HTML parser puts none in a namespace), their values as valid text. */
    protected function transformAttrToAssoc($node_map)
    {
        $out = [];
        foreach ($node_map as $attribute) {
            $out[$attribute->nodeName] = HTMLPurifier_Encoder::cleanUTF8($attribute->value);
        }
        return $out;
    }

    /**
     * Whether the element's own style hides it and all it holds outright:
     * display:none; visibility:hidden with nothing inside made visible again;
     * or a height (or greatest height) of nothing with overflow hidden, no
     * least height and no padding to show it in. Inside a link nothing goes:
     * the link's rules show what hides there, and Link Protection reads it.
     */
    public static function hidden(DOMElement $node): bool
    {
        $style = $node->getAttribute('style');
        // The hidden attribute, and a dialog not open, are drawn as nothing too.
        $absent = $node->hasAttribute('hidden') || $node->nodeName === 'dialog' && !$node->hasAttribute('open');
        if (!$absent && ($style === '' || preg_match('/none|hidden|collapse|clip/i', $style) !== 1)) {
            return false;
        }
        $d = self::declarations($style);
        $zero = static fn (?string $v): bool => $v !== null && preg_match('/^(?:[+-]?0*\.?0+(?:[a-z]+|%)?\s*)+$/', $v) === 1;
        $clips = static fn (?string $v): bool => in_array($v, ['hidden', 'clip'], true);
        $hides = $absent || ($d['display'] ?? '') === 'none'
            || (in_array($d['visibility'] ?? '', ['hidden', 'collapse'], true) && !self::visibilitySetWithin($node))
            || (($zero($d['height'] ?? null) || $zero($d['max-height'] ?? null))
                && ($clips($d['overflow-y'] ?? null) || ($clips($d['overflow'] ?? null) && !isset($d['overflow-y'])))
                && (!isset($d['min-height']) || $zero($d['min-height']))
                && array_filter($d, static fn (string $v, string $k): bool => str_starts_with($k, 'padding') && !$zero($v),
                    ARRAY_FILTER_USE_BOTH) === []);
        if (!$hides) {
            return false;
        }
        for ($up = $node; $up instanceof DOMElement; $up = $up->parentNode) {
            if (strtolower($up->tagName) === 'a') {
                return false;
            }
        }
        return true;
    }

    /** Whether an element inside $node sets its own visibility (which may show it again). */
    private static function visibilitySetWithin(DOMElement $node): bool
    {
        foreach ((new DOMXPath($node->ownerDocument))->query('.//*[@style]', $node) ?: [] as $inner) {
            if (stripos($inner->getAttribute('style'), 'visibility') !== false) {
                return true;
            }
        }
        return false;
    }

    /**
     * The declarations of a style attribute as a browser settles them: the
     * last of each property wins unless an earlier one is important; names
     * and values lower-cased, comments gone.
     *
     * @return array<string,string>
     */
    private static function declarations(string $style): array
    {
        $style = (string) preg_replace('~/\*.*?(?:\*/|$)~s', ' ', strtolower($style));
        $out = $important = [];
        foreach (explode(';', $style) as $decl) {
            $colon = strpos($decl, ':');
            if ($colon === false) {
                continue;
            }
            $name = trim(substr($decl, 0, $colon));
            $value = trim(substr($decl, $colon + 1));
            $isImportant = preg_match('/\s*!\s*important$/', $value) === 1;
            $value = trim((string) preg_replace('/\s*!\s*important$/', '', $value));
            if (!isset($out[$name]) || $isImportant || !isset($important[$name])) {
                $out[$name] = $value;
                if ($isImportant) {
                    $important[$name] = true;
                }
            }
        }
        return $out;
    }
}

final class GuardInjector extends HTMLPurifier_Injector
{
    public $name = 'PelagoGuard';

    public function __construct(private readonly SanitizerGuard $guard)
    {
    }

    public function handleElement(&$token)
    {
        $this->held();
    }

    public function handleText(&$token)
    {
        $this->held();
    }

    public function handleEnd(&$token)
    {
        $this->held();
    }

    /**
     * Counted on the pass's own token list: the formatting elements it
     * reopens are copies that skip the injectors, but they sit in this list,
     * and at most one element's nesting of them comes between two calls here.
     */
    private function held(): void
    {
        $this->guard->built(count($this->inputZipper->front) + count($this->inputZipper->back) + 1);
    }
}

/** The library's own passes in its own order, the guard consulted after each. */
final class GuardedStrategy extends HTMLPurifier_Strategy_Core
{
    public function __construct(private readonly SanitizerGuard $guard)
    {
        parent::__construct();
    }

    public function execute($tokens, $config, $context)
    {
        foreach ($this->strategies as $strategy) {
            $this->guard->step(true);
            if ($strategy instanceof HTMLPurifier_Strategy_ValidateAttributes) {
                // It validates each element on its own, so it runs a slice at a time with a look in between:
                // small slices, as one element of the longest style costs some 10 ms.
                $done = [];
                foreach (array_chunk($tokens, 16) as $slice) {
                    $done[] = $strategy->execute($slice, $config, $context);
                    $this->guard->step(true);
                }
                $tokens = array_merge(...$done);
                continue;
            }
            if ($strategy instanceof HTMLPurifier_Strategy_FixNesting) {
                // It checks each element's children in one pass: the guard goes
                // in front of every element's rule for children while it runs.
                $tokens = $this->withGuardedChildRules($config, fn () => $strategy->execute($tokens, $config, $context));
                continue;
            }
            $tokens = $strategy->execute($tokens, $config, $context);
        }
        $this->guard->step(true);
        return $tokens;
    }

    private function withGuardedChildRules($config, callable $run): array
    {
        $def = $config->getHTMLDefinition();
        $saved = [];
        foreach ($def->info as $name => $element) {
            if ($element->child instanceof HTMLPurifier_ChildDef) {
                $saved[$name] = $element->child;
                $element->child = new GuardedChildDef($element->child, $this->guard);
            }
        }
        try {
            return $run();
        } finally {
            foreach ($saved as $name => $child) {
                $def->info[$name]->child = $child;
            }
        }
    }
}

/** An element's rule for its children, the guard consulted each time it is applied. */
final class GuardedChildDef extends HTMLPurifier_ChildDef
{
    public function __construct(private readonly HTMLPurifier_ChildDef $inner, private readonly SanitizerGuard $guard)
    {
        $this->type = $inner->type;
        $this->allow_empty = $inner->allow_empty;
        $this->elements = $inner->elements;
    }

    public function getAllowedElements($config)
    {
        return $this->inner->getAllowedElements($config);
    }

    public function validateChildren($children, $config, $context)
    {
        $this->guard->step();
        return $this->inner->validateChildren($children, $config, $context);
    }
}

/** The library's writer, the guard consulted at each token it turns back into HTML. */
final class GuardedGenerator extends HTMLPurifier_Generator
{
    public function __construct($config, $context, private readonly SanitizerGuard $guard)
    {
        parent::__construct($config, $context);
    }

    public function generateFromToken($token)
    {
        $this->guard->step();
        return parent::generateFromToken($token);
    }
}

final class GuardedPurifier extends HTMLPurifier
{
    private ?HTMLPurifier_Generator $guardedGenerator = null;

    public function __construct(HTMLPurifier_Config $config, private readonly SanitizerGuard $guard)
    {
        parent::__construct($config);
        $this->strategy = new GuardedStrategy($guard);
        // purify() makes its writer itself, with no setting to choose another:
        // with the property unset its assignment comes to __set, which puts
        // the guarded writer (same configuration) in its place.
        unset($this->generator);
    }

    public function __set(string $name, mixed $value): void
    {
        if ($name !== 'generator') {
            $this->$name = $value;
            return;
        }
        $this->guardedGenerator = new GuardedGenerator($this->config, null, $this->guard);
    }

    /** By reference: purify() registers the writer in its context by reference. */
    public function &__get(string $name): mixed
    {
        if ($name !== 'generator') {
            throw new LogicException("No property $name.");
        }
        return $this->guardedGenerator;
    }
}
