<?php
// What counts as progress of a process of the bounded-work service: the
// supervisor and a caller watch a conversation's member by it.
declare(strict_types=1);

/** What counts as progress of a process: bytes it read or wrote (sockets, files) and processor time it used. */
final class BoundedWorkProgress
{
    /** A mark that changes whenever the process makes progress; null once it is gone. */
    public static function of(int $pid): ?string
    {
        $stat = @file_get_contents("/proc/$pid/stat");
        if (!is_string($stat)) {
            return null;
        }
        $fields = explode(' ', substr($stat, (int) strrpos($stat, ')') + 2));
        $io = @file_get_contents("/proc/$pid/io");
        $counts = is_string($io) && preg_match('/^rchar: (\d+)\nwchar: (\d+)/', $io, $m) === 1 ? $m[1] . ':' . $m[2] : '';
        // utime and stime, in clock ticks
        return ($fields[11] ?? '') . ':' . ($fields[12] ?? '') . ':' . $counts;
    }
}
