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
if (preg_match('/^api\/([a-zA-Z0-9_\-]+\.php)$/i', $pelagoPath, $pelagoMatch)
    && is_file('phar://api.phar/' . $pelagoMatch[1])) {
    unset($pelagoPath);
    require 'phar://api.phar/' . $pelagoMatch[1];
    exit(0);
}
return false;
__HALT_COMPILER(); ?>
