<?php
// How the bounded-work service's processes (and the processes of one body
// or one conversation where it cannot run) are started: this interpreter
// under util-linux's prlimit with the kernel's limits, holding nothing of
// its starter's but what it is handed; and the settings that may only
// lower a bound.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once dirname(__DIR__) . '/html/SanitizerGuard.php';

final class BoundedProcess
{
    /**
     * util-linux's prlimit with the kernel's limits of a sanitiser process:
     * processor seconds (the soft limit sends SIGXCPU, the hard one SIGKILL;
     * none when null), address space, and no core file.
     *
     * @return list<string>
     */
    public static function limited(?int $cpuSoft, ?int $cpuHard, int $spaceMb): array
    {
        $prlimit = null;
        foreach (['/usr/bin/prlimit', '/bin/prlimit'] as $path) {
            if (is_executable($path)) {
                $prlimit = $path;
                break;
            }
        }
        if ($prlimit === null) {
            throw new SanitizerStopped('no process limits available');
        }
        $cpu = $cpuSoft === null ? [] : ['--cpu=' . $cpuSoft . ':' . $cpuHard];
        return [$prlimit, ...$cpu, '--as=' . ($spaceMb * 1024 * 1024), '--core=0', '--'];
    }

    /**
     * This interpreter, with this process's settings and the sanitiser's
     * own, running $script (a file of the archive) with $args. $memoryMb:
     * PHP's own memory limit, or null for the one of this process's settings.
     *
     * @param list<string> $args
     * @return list<string>
     */
    public static function interpreter(string $script, array $args, ?int $memoryMb): array
    {
        if (PHP_BINARY === '') {
            throw new SanitizerStopped('no interpreter to start');
        }
        $cmd = [PHP_BINARY];
        $ini = php_ini_loaded_file();
        if (is_string($ini)) {
            array_push($cmd, '-c', $ini);
        }
        $extensions = ini_get('extension_dir');
        if (is_string($extensions) && $extensions !== '') {
            array_push($cmd, '-d', 'extension_dir=' . $extensions);
        }
        if ($memoryMb !== null) {
            array_push($cmd, '-d', 'memory_limit=' . $memoryMb . 'M');
        }
        array_push($cmd, '-d', 'max_execution_time=0',
            '-d', 'display_errors=stderr', '-d', 'log_errors=0', '-d', 'zend.exception_ignore_args=1',
            '-r', 'require $argv[1];', '--', $script, ...$args);
        return $cmd;
    }

    /** Whether a sanitiser process's error output says it could not get memory. */
    public static function outOfMemory(string $errors): bool
    {
        return preg_match('/Allowed memory size|Out of memory|Cannot allocate|unable to allocate/i', $errors) === 1;
    }

    /** The child's whole environment: no key, session or other secret of its parent. */
    public static function environment(): array
    {
        // The data folder holds the sanitiser's definition cache.
        return ['PATH' => '/usr/bin:/bin', 'PELAGO_DATA_DIR' => PELAGO_DATA_PATH];
    }

    /** A limit from the environment: it may only be lowered (tests use that), never raised or removed. */
    public static function setting(string $name, int $default): int
    {
        $v = getenv($name);
        return is_string($v) && preg_match('/^[1-9]\d{0,5}$/', $v) === 1 ? min($default, (int) $v) : $default;
    }
}
