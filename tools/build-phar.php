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
    'freeimage_url' => getenv('PELAGO_BUILD_FREEIMAGE_URL') ?: '',
]);

/**
 * Every request opens the archive and PHP hashes all of it to check the
 * signature, so what is packed is what every request pays for: our scripts
 * go in without comments and indentation (line breaks kept, so reported line
 * numbers still match the sources), JSON data without pretty-printing.
 */
function packed(string $name, string $text): string
{
    if (str_ends_with($name, '.php') && !str_starts_with($name, 'vendor/')) {
        $out = '';
        foreach (token_get_all($text) as $t) {
            if (is_array($t) && in_array($t[0], [T_COMMENT, T_DOC_COMMENT, T_WHITESPACE], true)) {
                $n = substr_count($t[1], "\n");
                $out .= $n ? str_repeat("\n", $n) : ' ';
            } else {
                $out .= is_array($t) ? $t[1] : $t;
            }
        }
        if (code_tokens($out) !== code_tokens($text) || substr_count($out, "\n") !== substr_count($text, "\n")) {
            exit("build-phar: packing changed the code of {$name}\n");
        }
        return $out;
    }
    if (str_ends_with($name, '.json')) {
        $data = json_decode($text, false, 512, JSON_THROW_ON_ERROR);
        return json_encode($data, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_PRESERVE_ZERO_FRACTION | JSON_THROW_ON_ERROR);
    }
    return $text;
}

/** @return list<string> the tokens that carry meaning, whitespace and comments left out */
function code_tokens(string $code): array
{
    $out = [];
    foreach (token_get_all($code) as $t) {
        if (!is_array($t)) {
            $out[] = $t;
        } elseif (!in_array($t[0], [T_COMMENT, T_DOC_COMMENT, T_WHITESPACE], true)) {
            $out[] = $t[0] . ':' . $t[1];
        }
    }
    return $out;
}

@mkdir(dirname($out), 0755, true);
$tmp = $out . '.tmp.phar';
@unlink($tmp);
$phar = new Phar($tmp, 0, 'api.phar');
$phar->startBuffering();
foreach ($files as $name => $path) {
    $phar->addFromString($name, packed($name, file_get_contents($path)));
}
$phar->addFromString('data/build.json', json_encode((object) $build));
$phar->setStub($stub);
$phar->setSignatureAlgorithm(Phar::SHA256);
$phar->stopBuffering();
unset($phar);
rename($tmp, $out) || exit("build-phar: cannot write {$out}\n");
printf("built %s (%d entries)\n", $out, count($files));
