<?php
// Formatting open around a table: a link wrapped round a table that draws a
// button, a <b> round a layout table. The library's well-formedness pass
// closes such an element before the table and opens a copy of it right
// inside, where it may not stand, and the nesting pass then drops the copy
// or the whole table: the button links nowhere, the layout is gone. Here the
// copies are held at the table's start and opened again inside each of its
// cells (where a browser draws them) and after it; what a cell leaves open
// ends with the cell, as in a browser. The copies of a link stay
// pieces of one link (LinkState). The DOM parser closes a link at a
// table by itself; the lexer keeps it open (GuardedLexer). The link
// injector carries it (one injector less for the pass to run every token
// through); without the link rules, CellCarryInjector does. Loaded only
// after the library itself.
declare(strict_types=1);

/** For an injector: carryIntoCells() from handleElement, endCells() from handleEnd, each first. */
trait CarriesIntoCells
{
    /** Armor key of a table: the copies held at its start. */
    private const HELD = 'PelagoHeldForCells';
    private const CELLS = ['td' => true, 'th' => true, 'caption' => true];
    /** What may stand between a cell and its table. */
    private const ROWS = ['tr' => true, 'tbody' => true, 'thead' => true, 'tfoot' => true];
    /** The table and what is inside it, up to its cells. */
    private const PARTS = self::CELLS + self::ROWS + ['table' => true];

    /** Whether it replaced the start token (with the copies after it, or without those it holds). */
    private function carryIntoCells(mixed &$token): bool
    {
        if (!$token instanceof HTMLPurifier_Token_Start) {
            return false;
        }
        if ($token->name === 'table') {
            // The copies the pass opened for the table come right after its start tag.
            $held = [];
            $i = null;
            $next = null;
            while ($this->forward($i, $next) && $next instanceof HTMLPurifier_Token_Start && !empty($next->carryover)) {
                $held[] = $next;
            }
            if ($held === []) {
                return false;
            }
            $token->armor[self::HELD] = $held;
            $token = [count($held) + 1, $token];
            return true;
        }
        if (isset(self::CELLS[$token->name])) {
            $table = $this->openTable();
            if ($table !== null && isset($table->armor[self::HELD])) {
                $token = [$token, ...self::copies($table->armor[self::HELD])];
                return true;
            }
        }
        return false;
    }

    /** Whether it replaced the end token (without the copies after it, or with the table's own). */
    private function endCells(mixed &$token): bool
    {
        if (!isset(self::PARTS[$token->name])) {
            return false;
        }
        // Formatting left open inside a cell ends with it (a browser's parser keeps it there): the
        // copies the pass opens after the cell's end, or the table's, go. After the table, what
        // was open round it is opened again.
        $stale = 0;
        $i = null;
        $next = null;
        while ($this->forward($i, $next) && $next instanceof HTMLPurifier_Token_Start && !empty($next->carryover)) {
            $stale++;
        }
        $start = $token->start ?? null;
        $after = $token->name === 'table' && $start instanceof HTMLPurifier_Token_Start && isset($start->armor[self::HELD])
            ? self::copies($start->armor[self::HELD]) : [];
        if ($stale === 0 && $after === []) {
            return false;
        }
        $token = [$stale + 1, $token, ...$after];
        return true;
    }

    /** The table whose row (or the table itself) is the innermost open element, or null. */
    private function openTable(): ?HTMLPurifier_Token_Start
    {
        for ($i = count($this->currentNesting ?? []) - 1; $i >= 0; $i--) {
            $open = $this->currentNesting[$i];
            if ($open->name === 'table') {
                return $open;
            }
            if (!isset(self::ROWS[$open->name])) {
                return null;
            }
        }
        return null;
    }

    /**
     * @param list<HTMLPurifier_Token_Start> $held
     * @return list<HTMLPurifier_Token_Start>
     */
    private static function copies(array $held): array
    {
        return array_map(static fn (HTMLPurifier_Token_Start $t): HTMLPurifier_Token_Start => clone $t, $held);
    }
}

/** The cells' carrying alone, where the link rules do not run. */
final class CellCarryInjector extends HTMLPurifier_Injector
{
    use CarriesIntoCells;

    public $name = 'PelagoCellCarry';

    public function handleElement(&$token)
    {
        $this->carryIntoCells($token);
    }

    public function handleEnd(&$token)
    {
        $this->endCells($token);
    }
}
