<?php
// No line of a message carries more than a few hundred elements: past that,
// an element on the line is drawn as the text it holds (a picture as its
// alternative text), its markup gone. An engine's hit test, on every click
// and every move of the pointer, walks the boxes of the line under it, and
// Link Protection tests each letter of a link it judges: a line of 10,000
// elements makes each of those cost seconds, whatever height or font size a
// style gives it. Bounded here by the structure the sanitiser is given, not
// by a threshold a style can move. A line is the run of a block's own text
// between line breaks (and, in preformatted text, the line ends written in
// it); ordinary mail stays far below: the busiest line of 200 generated
// newsletters and the ordinary corpus holds 7 elements.
declare(strict_types=1);

final class HtmlLines
{
    /** Elements one line may carry. */
    public const ELEMENTS = 300;
    /** Elements the sanitiser keeps as blocks: each holds lines of its own. */
    private const BLOCKS = ['body' => 1, 'address' => 1, 'blockquote' => 1, 'caption' => 1, 'center' => 1, 'dd' => 1, 'dir' => 1,
        'div' => 1, 'dl' => 1, 'dt' => 1, 'h1' => 1, 'h2' => 1, 'h3' => 1, 'h4' => 1, 'h5' => 1, 'h6' => 1, 'hr' => 1, 'li' => 1,
        'menu' => 1, 'ol' => 1, 'p' => 1, 'pre' => 1, 'table' => 1, 'tbody' => 1, 'td' => 1, 'tfoot' => 1, 'th' => 1,
        'thead' => 1, 'tr' => 1, 'ul' => 1];

    /** Caps every line of the tree below $root; returns how many elements became text. */
    public static function cap(DOMElement $root, int $limit = self::ELEMENTS): int
    {
        $excess = [];
        $counts = [0];
        $preformatted = [false];
        // Depth first in document order, each entry a node and the line it adds to.
        $todo = [[$root, 0]];
        while ($todo !== []) {
            [$node, $line] = array_pop($todo);
            if ($node instanceof DOMText) {
                // In preformatted text a line break in the text ends the line.
                if ($preformatted[$line] && str_contains($node->data, "\n")) {
                    $counts[$line] = 0;
                }
                continue;
            }
            $name = HtmlTreeBuilder::isForeign($node) ? '' : $node->nodeName;
            if ($node === $root || isset(self::BLOCKS[$name])) {
                $line = count($counts);
                $counts[] = 0;
                $preformatted[] = $name === 'pre';
            } elseif ($name === 'br') {
                $counts[$line] = 0;
                continue;
            } elseif (++$counts[$line] > $limit) {
                $excess[] = $node;
            }
            for ($child = $node->lastChild; $child !== null; $child = $child->previousSibling) {
                if ($child instanceof DOMElement || $child instanceof DOMText && $preformatted[$line]) {
                    $todo[] = [$child, $line];
                }
            }
        }
        foreach ($excess as $element) {
            self::asText($element);
        }
        return count($excess);
    }

    /** An element replaced by what it holds (a picture by its alternative text). */
    private static function asText(DOMElement $element): void
    {
        $parent = $element->parentNode;
        if ($element->nodeName === 'img') {
            $alt = $element->getAttribute('alt');
            if ($alt !== '') {
                $parent->insertBefore($element->ownerDocument->createTextNode($alt), $element);
            }
        }
        while ($element->firstChild !== null) {
            $parent->insertBefore($element->firstChild, $element);
        }
        $parent->removeChild($element);
    }
}
