<?php
// Our hooks into the vendored HTML Purifier that report its work to an
// ImapSanitizerGuard: its own DOM lexer (the one it picks by default, same
// normalising) counting each node it turns into a token, an injector that
// watches the token list of the well-formedness pass, and a strategy that
// looks at the clock and memory between the passes. Loaded only after the
// library itself.
declare(strict_types=1);

final class ImapGuardedLexer extends HTMLPurifier_Lexer_DOMLex
{
    public function __construct(private readonly ImapSanitizerGuard $guard)
    {
        parent::__construct();
    }

    protected function createStartNode($node, &$tokens, $collect, $config)
    {
        if ($node->nodeType === XML_ELEMENT_NODE) {
            $this->guard->lexed();
        } else {
            $this->guard->step();
        }
        return parent::createStartNode($node, $tokens, $collect, $config);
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
            $tokens = $strategy->execute($tokens, $config, $context);
        }
        $this->guard->step(true);
        return $tokens;
    }
}

final class ImapGuardedPurifier extends HTMLPurifier
{
    public function __construct(HTMLPurifier_Config $config, ImapSanitizerGuard $guard)
    {
        parent::__construct($config);
        $this->strategy = new ImapGuardedStrategy($guard);
    }
}
