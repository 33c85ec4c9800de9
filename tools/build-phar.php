<?php
// Packs the back-end scripts into api.phar: alias "api.phar", our router as
// the stub, every entry uncompressed, SHA-256 signature.
// Usage: php -d phar.readonly=0 tools/build-phar.php SRC_DIR OUT_PHAR
// Files under build/vendor/ (third-party code prepared by the build) are packed under vendor/.

declare(strict_types=1);

[$self, $src, $out] = $argv + [null, 'api', 'dist/api.phar'];
$root = dirname(__DIR__);
$src = realpath($src) ?: exit("build-phar: no source folder {$src}\n");

$files = [];
$collect = function (string $base, string $prefix) use (&$files): void {
    if (!is_dir($base)) {
        return;
    }
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($base, FilesystemIterator::SKIP_DOTS));
    foreach ($it as $file) {
        if (!$file->isFile()) {
            continue;
        }
        $rel = substr($file->getPathname(), strlen($base) + 1);
        $files[$prefix . str_replace(DIRECTORY_SEPARATOR, '/', $rel)] = $file->getPathname();
    }
};
$collect($src, '');
$collect($root . '/build/vendor', 'vendor/');
ksort($files);

$stub = file_get_contents($src . '/stub.php');
if ($stub === false) {
    exit("build-phar: missing stub.php\n");
}
unset($files['stub.php']);

// Hosted-service addresses and tokens come from the build configuration
// (environment at build time), never from the sources.
$build = array_filter([
    'report_url' => getenv('PELAGO_BUILD_REPORT_URL') ?: '',
    'report_token' => getenv('PELAGO_BUILD_REPORT_TOKEN') ?: '',
    'gemini_base_url' => getenv('PELAGO_BUILD_GEMINI_BASE_URL') ?: '',
    'models_proxy_url' => getenv('PELAGO_BUILD_MODELS_PROXY_URL') ?: '',
    'models_proxy_token' => getenv('PELAGO_BUILD_MODELS_PROXY_TOKEN') ?: '',
    'tessaly_base_url' => getenv('PELAGO_BUILD_TESSALY_BASE_URL') ?: '',
    'tessaly_sync_url' => getenv('PELAGO_BUILD_TESSALY_SYNC_URL') ?: '',
]);

@mkdir(dirname($out), 0755, true);
$tmp = $out . '.tmp.phar';
@unlink($tmp);
$phar = new Phar($tmp, 0, 'api.phar');
$phar->startBuffering();
foreach ($files as $name => $path) {
    $phar->addFromString($name, file_get_contents($path));
}
$phar->addFromString('data/build.json', json_encode((object) $build));
$phar->setStub($stub);
$phar->setSignatureAlgorithm(Phar::SHA256);
$phar->stopBuffering();
unset($phar);
rename($tmp, $out) || exit("build-phar: cannot write {$out}\n");
printf("built %s (%d entries)\n", $out, count($files));
