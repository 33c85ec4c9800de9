<?php
declare(strict_types=1);

namespace Pelago\Tests\Support;

/** Throw-away folders, removed when the test process ends. */
final class TempDir
{
    private static array $made = [];

    public static function make(string $prefix = 'pelago'): string
    {
        $base = getenv('PELAGO_TEST_TMP') ?: sys_get_temp_dir();
        $dir = $base . '/' . $prefix . '-' . bin2hex(random_bytes(6));
        mkdir($dir, 0700, true);
        if (!self::$made) {
            register_shutdown_function([self::class, 'cleanup']);
        }
        self::$made[] = $dir;
        return $dir;
    }

    public static function cleanup(): void
    {
        foreach (self::$made as $dir) {
            exec('rm -rf ' . escapeshellarg($dir) . ' ' . escapeshellarg($dir . '.server.log'));
        }
        self::$made = [];
    }
}
