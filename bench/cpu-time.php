<?php
// Processor time for the benchmarks: of this process (getrusage), and of a
// whole process group through /proc (every live member's own time and that of
// the children it has reaped), which counts what a server or a worker starts
// that outlives the request or job that started it.
declare(strict_types=1);

/** User and system seconds of a getrusage() record. */
function rusage_seconds(array $r): float
{
    return $r['ru_utime.tv_sec'] + $r['ru_utime.tv_usec'] / 1e6 + $r['ru_stime.tv_sec'] + $r['ru_stime.tv_usec'] / 1e6;
}

/** Processor seconds of process group $pgid so far: utime, stime, cutime and cstime of each live member. */
function group_cpu(int $pgid): float
{
    $seconds = 0.0;
    foreach (scandir('/proc') ?: [] as $pid) {
        if (ctype_digit($pid) && (proc_stat_fields((int) $pid)[2] ?? null) === (string) $pgid) {
            $seconds += process_cpu((int) $pid);
        }
    }
    return $seconds;
}

/** Processor seconds of process $pid so far, with those of the children it has reaped; 0 when it is gone. */
function process_cpu(int $pid): float
{
    static $tick = null;
    $tick ??= max(1, (int) trim((string) shell_exec('getconf CLK_TCK')));
    $f = proc_stat_fields($pid);
    return $f === [] ? 0.0 : ((int) $f[11] + (int) $f[12] + (int) $f[13] + (int) $f[14]) / $tick;
}

/** /proc/<pid>/stat after the name: state, ppid, pgrp, ... utime (the 14th field of the line), stime, cutime, cstime. */
function proc_stat_fields(int $pid): array
{
    $stat = @file_get_contents("/proc/$pid/stat");
    if (!is_string($stat) || ($close = strrpos($stat, ')')) === false) {
        return [];
    }
    return explode(' ', substr($stat, $close + 2));
}
