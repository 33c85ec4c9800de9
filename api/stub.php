<?php
// Archive router: a web request for /api/NAME.php runs the archive's top-level
// entry NAME.php; every other path is served from the web root. A command-line
// run of the archive is the sync worker.
Phar::mapPhar('api.phar');

if (PHP_SAPI === 'cli') {
    if (is_file('phar://api.phar/worker.php')) {
        require 'phar://api.phar/worker.php';
    }
    exit(0);
}

$pelagoPath = parse_url((string) ($_SERVER['REQUEST_URI'] ?? ''), PHP_URL_PATH);
$pelagoPath = is_string($pelagoPath) ? $pelagoPath : '';
if (str_starts_with($pelagoPath, '/')) {
    $pelagoPath = substr($pelagoPath, 1);
}
$pelagoEndpoint = preg_match('/^api\/([a-zA-Z0-9_\-]+\.php)$/i', $pelagoPath, $pelagoMatch) ? $pelagoMatch[1] : null;
// Every request passes the Host check, static files and this archive too;
// every request under /api/ the refusals of cross-site requests and of
// content loads (images, styles, fonts, media) started by a page.
require 'phar://api.phar/request_guard.php';
pelago_guard_request($pelagoEndpoint ?? (str_starts_with($pelagoPath, 'api/') ? '' : null));
if ($pelagoEndpoint !== null && is_file('phar://api.phar/' . $pelagoEndpoint)) {
    unset($pelagoPath, $pelagoMatch);
    require 'phar://api.phar/' . $pelagoEndpoint;
    exit(0);
}
// Page documents asked for by the desktop shell carry this start's proof.
require 'phar://api.phar/page_proof.php';
if ($pelagoEndpoint === null && pelago_serve_proven_page($pelagoPath)) {
    exit(0);
}
return false;
__HALT_COMPILER(); ?>
