<?php
// Runs a snippet of PHP in a fresh interpreter with one back-end file loaded
// and a given data folder: a script run owns its store connection, so store
// behaviour is tested one process at a time.
declare(strict_types=1);

namespace Pelago\Tests\Support;

use PHPUnit\Framework\Assert;

final class PhpProcess
{
    /** Runs $code after requiring $apiFile (relative to api/); returns what it printed, decoded as JSON. */
    public static function json(string $dataDir, string $apiFile, string $code): mixed
    {
        $script = '<?php require ' . var_export(PELAGO_REPO . '/api/' . $apiFile, true) . ";\n" . $code;
        $file = $dataDir . '.run.php';
        file_put_contents($file, $script);
        $out = shell_exec('PELAGO_DATA_DIR=' . escapeshellarg($dataDir) . ' ' . escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($file) . ' 2>&1');
        $decoded = json_decode((string) $out, true);
        Assert::assertNotNull($decoded, (string) $out);
        return $decoded;
    }
}
