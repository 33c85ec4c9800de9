<?php
// The reader's side of the differential fuzzer (reader-fuzz.js), with the
// built archive's own code in this one process: reads one JSON request a
// line on standard input and writes one JSON answer a line.
//
//   {"tree": body}      the tree the reader builds of the body, one node a line
//   {"sanitise": body}  the body as the reader gets it from the sanitiser
//
//     PELAGO_DATA_DIR=<folder> php reader_fuzz.php dist/api.phar
declare(strict_types=1);

$archive = 'phar://' . realpath($argv[1] ?? '');
require $archive . '/html/HtmlParts.php';
require $archive . '/html/HtmlBudget.php';
require $archive . '/html/HtmlTreeBuilder.php';
require $archive . '/html/Sanitizer.php';

/** One node a line, indented by depth: `<ns name a="v">` (attributes sorted) or a JSON string of text. */
function dumpTree(DOMNode $node, int $depth, array &$lines): void
{
    foreach ($node->childNodes as $child) {
        $pad = str_repeat('  ', $depth);
        if ($child instanceof DOMText) {
            $lines[] = $pad . json_encode($child->data, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_LINE_TERMINATORS | JSON_INVALID_UTF8_SUBSTITUTE);
            continue;
        }
        if (!$child instanceof DOMElement) {
            continue;
        }
        $name = $child->nodeName;
        if ($name === 'head' && $child->firstChild === null) {
            continue;
        }
        $tag = match (true) {
            str_starts_with($name, 'SVG:') => 'svg ' . substr($name, 4),
            str_starts_with($name, 'MATH:') => 'math ' . substr($name, 5),
            default => $name,
        };
        $attributes = [];
        foreach ($child->attributes as $attribute) {
            $attributes[$attribute->nodeName] = $attribute->value;
        }
        ksort($attributes, SORT_STRING);
        $text = '';
        foreach ($attributes as $k => $v) {
            $text .= ' ' . $k . '=' . json_encode($v, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_LINE_TERMINATORS | JSON_INVALID_UTF8_SUBSTITUTE);
        }
        $lines[] = $pad . '<' . $tag . $text . '>';
        dumpTree($child, $depth + 1, $lines);
    }
}

while (($line = fgets(STDIN)) !== false) {
    $request = json_decode($line, true, 8, JSON_THROW_ON_ERROR);
    try {
        if (isset($request['tree'])) {
            [$root] = HtmlTreeBuilder::parse(HtmlParts::documentBody((string) $request['tree']));
            $lines = [];
            $wrapper = $root->ownerDocument;
            dumpTree($wrapper, 0, $lines);
            $answer = ['tree' => implode("\n", $lines)];
        } else {
            $answer = ['html' => HtmlSanitizer::sanitize(HtmlParts::documentBody((string) $request['sanitise']))];
        }
    } catch (Throwable $e) {
        $answer = ['error' => get_class($e) . ': ' . $e->getMessage()];
    }
    echo json_encode($answer, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_LINE_TERMINATORS | JSON_INVALID_UTF8_SUBSTITUTE), "\n";
}
