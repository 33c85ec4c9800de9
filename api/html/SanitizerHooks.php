<?php
// Our hooks into the vendored HTML Purifier that report its work to an
// ImapSanitizerGuard: its own DOM lexer (the one it picks by default, same
// normalising) counting each node it turns into a token, an injector that
// watches the token list of the well-formedness pass, a strategy that
// looks at the clock and memory between the passes, and its writer checking
// them while it turns the tokens back into HTML. Loaded only after the
// library itself.
declare(strict_types=1);

final class ImapGuardedLexer extends HTMLPurifier_Lexer_DOMLex
{
    public function __construct(private readonly ImapSanitizerGuard $guard)
    {
        parent::__construct();
    }

    /**
     * The text as the parser will get it: control characters, conditional
     * comments and all but the body already gone. What one element carries is
     * counted here, as the parser compares each attribute of an element with
     * all earlier ones before any hook sees the element.
     */
    public function normalize($html, $config, $context)
    {
        $html = parent::normalize($html, $config, $context);
        $linkTables = [];
        $over = ImapHtmlBudget::elementExceeded($html, $linkTables);
        if ($over !== null) {
            throw new ImapSanitizerBudgetExceeded($over);
        }
        // The parser closes a link at a table's start tag (a browser's keeps it open round the
        // table): an element of our own before the tag keeps the link open; it makes no token.
        if ($linkTables === []) {
            return $html;
        }
        $kept = '';
        $from = 0;
        foreach ($linkTables as $at) {
            $kept .= substr($html, $from, $at - $from) . '<' . self::KEEP_LINK . '>';
            $from = $at;
        }
        return $kept . substr($html, $from);
    }

    /** An element the parser knows nothing of, so it closes nothing. */
    public const KEEP_LINK = ImapHtmlBudget::KEEP_LINK;

    protected function createEndNode($node, &$tokens)
    {
        if ($node->nodeName !== self::KEEP_LINK || $node->hasAttributes()) {
            parent::createEndNode($node, $tokens);
        }
    }

    /**
     * The library's rewrites of CDATA and conditional comments read the whole
     * text as one: every real comment and CDATA section went with the
     * document's own reading (ImapHtmlParts), so what is left of their
     * markers stands in an attribute value or a script, where a browser sees
     * none, and rewriting between two of them would drop or bare what it shows.
     */
    protected static function escapeCDATA($string)
    {
        return $string;
    }

    protected static function removeIEConditional($string)
    {
        return $string;
    }

    protected function createStartNode($node, &$tokens, $collect, $config)
    {
        if ($node->nodeType === XML_ELEMENT_NODE && $node->nodeName === self::KEEP_LINK && !$node->hasAttributes()) {
            // What it holds is walked; it stands for nothing itself.
            return true;
        }
        if ($node->nodeType === XML_ELEMENT_NODE) {
            $this->guard->lexed();
            // Words counted as the parser decoded them: a character reference it reads without its semicolon is a blank here too.
            $this->guard->carried($node->getAttribute('class'), $node->getAttribute('style'));
            // The library drops display, visibility and overflow but keeps the rest: what the sender hid would be drawn.
            if (self::hidden($node)) {
                while ($node->firstChild !== null) {
                    $node->removeChild($node->firstChild);
                }
                return false;
            }
        } else {
            $this->guard->step();
        }
        return parent::createStartNode($node, $tokens, $collect, $config);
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
        if ($style === '' || preg_match('/none|hidden|collapse|clip/i', $style) !== 1) {
            return false;
        }
        $d = self::declarations($style);
        $zero = static fn (?string $v): bool => $v !== null && preg_match('/^(?:[+-]?0*\.?0+(?:[a-z]+|%)?\s*)+$/', $v) === 1;
        $clips = static fn (?string $v): bool => in_array($v, ['hidden', 'clip'], true);
        $hides = ($d['display'] ?? '') === 'none'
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

final class ImapGuardInjector extends HTMLPurifier_Injector
{
    public $name = 'PelagoGuard';

    public function __construct(private readonly ImapSanitizerGuard $guard)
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
final class ImapGuardedStrategy extends HTMLPurifier_Strategy_Core
{
    public function __construct(private readonly ImapSanitizerGuard $guard)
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
                $element->child = new ImapGuardedChildDef($element->child, $this->guard);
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
final class ImapGuardedChildDef extends HTMLPurifier_ChildDef
{
    public function __construct(private readonly HTMLPurifier_ChildDef $inner, private readonly ImapSanitizerGuard $guard)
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
final class ImapGuardedGenerator extends HTMLPurifier_Generator
{
    public function __construct($config, $context, private readonly ImapSanitizerGuard $guard)
    {
        parent::__construct($config, $context);
    }

    public function generateFromToken($token)
    {
        $this->guard->step();
        return parent::generateFromToken($token);
    }
}

final class ImapGuardedPurifier extends HTMLPurifier
{
    private ?HTMLPurifier_Generator $guardedGenerator = null;

    public function __construct(HTMLPurifier_Config $config, private readonly ImapSanitizerGuard $guard)
    {
        parent::__construct($config);
        $this->strategy = new ImapGuardedStrategy($guard);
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
        $this->guardedGenerator = new ImapGuardedGenerator($this->config, null, $this->guard);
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
