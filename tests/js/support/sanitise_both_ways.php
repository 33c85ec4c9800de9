<?php
// Sanitises HTML documents both ways with the built archive's own code, in
// this process: as the back end does (each document as the body walk cuts
// it, then the sanitiser with its rules inside links), and the same without
// those rules. Reads a JSON list of documents on standard input, writes a
// JSON list of [with the rules, without them].
//
//     PELAGO_DATA_DIR=<folder> php sanitise_both_ways.php dist/api.phar < documents.json
declare(strict_types=1);

$archive = 'phar://' . realpath($argv[1] ?? '');
require $archive . '/html/HtmlParts.php';
require $archive . '/html/Sanitizer.php';

$out = [];
foreach (json_decode((string) stream_get_contents(STDIN), true, 512, JSON_THROW_ON_ERROR) as $document) {
    $html = HtmlParts::documentBody((string) $document);
    $out[] = [HtmlSanitizer::sanitize($html), HtmlSanitizer::sanitizeWithoutLinkRules($html)];
}
echo json_encode($out, JSON_THROW_ON_ERROR | JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
