<?php
// The bounded-work service: work that may take any time or memory on what a
// stranger sent runs in processes the back end can end, each under the
// kernel's limits, kept loaded so that an ordinary piece of work does not
// pay for a new interpreter. It has two users: the warm sanitiser
// (html/WarmSanitizer.php), a body at a time in a sanitiser member, and the
// IMAP conversation (imap/Conversation.php), a conversation at a time in an
// IMAP member. This file is a client's side of it: finding the service,
// starting it, ending one that is stuck.
//
// The service listens on a socket in its owner-only folder of the data folder
// (FOLDER). Whoever finds none answering starts one, one client at a time;
// it runs in the starter's process group, so it ends with the server or
// worker that started it, or on its own once idle or once its starter is
// gone. Where it cannot run (no such folder, a path too long for a socket,
// an interpreter without pcntl, posix or sockets) each user starts a process
// of its own for each piece of work, under the same limits.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once __DIR__ . '/Process.php';

final class BoundedWorkService
{
    /**
     * Names kept in the data folder, unchanged since the service served
     * the sanitiser alone: its folder, socket, locks and log.
     */
    public const FOLDER = 'sanitizer';
    public const SOCKET = 'socket';
    public const LOCK = 'service.lock';
    public const START_LOCK = 'start.lock';
    public const LOG = 'service.log';
    /** Seconds without a body after which the service ends, giving its memory back (PELAGO_SANITIZER_IDLE_SECONDS may lower it). */
    public const IDLE_SECONDS = 120;
    /** Seconds a member started while all were busy may stay idle before it goes (PELAGO_SANITIZER_EXTRA_IDLE_SECONDS may lower it). */
    public const EXTRA_IDLE_SECONDS = 30;
    /** Bodies a member sanitises before it makes way for a fresh one (PELAGO_SANITIZER_MEMBER_BODIES may lower it). */
    public const MEMBER_BODIES = 1000;
    /** PHP's own memory limit of the supervisor, which holds no piece of work. */
    private const SUPERVISOR_MEMORY_MB = 160;
    /** Seconds a service that is being started may take before it answers. */
    private const START_SECONDS = 15;
    /** The longest path a Unix socket can be bound at (sun_path less its terminator). */
    private const MAX_SOCKET_PATH = 107;
    private const CHUNK = 65536;
    private const SIGKILL = 9;
    /** Closes every descriptor but the standard three, then runs the command: the service holds nothing of its starter's. */
    public const CLOSE_AND_EXEC = 'opendir(my $d, "/proc/self/fd") or exit 126; my @fds = grep { /^\d+$/ && $_ > 2 } readdir($d); '
        . 'closedir($d); POSIX::close($_) for @fds; exec { $ARGV[0] } @ARGV; exit 127;';

    /** The service's folder, or null when the service cannot run here. */
    public static function folder(): ?string
    {
        if (!defined('PELAGO_DATA_PATH') || !function_exists('pcntl_fork') || !function_exists('posix_setrlimit')
            || !function_exists('socket_sendmsg') || !is_executable('/usr/bin/perl')) {
            return null;
        }
        $dir = PELAGO_DATA_PATH . DIRECTORY_SEPARATOR . self::FOLDER;
        if (strlen($dir . '/' . self::SOCKET) > self::MAX_SOCKET_PATH) {
            return null;
        }
        if (!is_dir($dir)) {
            $umask = umask(0077);
            @mkdir($dir, 0700, true);
            umask($umask);
        }
        // Everything in it is trusted as ours: the socket answers with what the reader shows as sanitised.
        return pelago_private_dir($dir) ? $dir : null;
    }

    /**
     * A connection to the folder's service, started when none answers; null
     * when none could be started.
     *
     * @return resource|null
     */
    public static function connect(string $dir, float $deadline)
    {
        $conn = self::dial($dir);
        if ($conn !== null) {
            return $conn;
        }
        $lock = self::ownFile($dir . '/' . self::START_LOCK);
        if ($lock === null || !flock($lock, LOCK_EX)) {
            return null;
        }
        try {
            // Another client may have started it while this one waited.
            $conn = self::dial($dir);
            if ($conn !== null) {
                return $conn;
            }
            if (!self::startService($dir)) {
                return null;
            }
            $until = min($deadline, hrtime(true) / 1e9 + self::START_SECONDS);
            for ($pause = 2000; hrtime(true) / 1e9 < $until; $pause = min(100000, $pause * 2)) {
                usleep($pause);
                $conn = self::dial($dir);
                if ($conn !== null) {
                    return $conn;
                }
            }
            error_log('The warm sanitiser did not start; each body is sanitised in a process of its own meanwhile');
            return null;
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /** @return resource|null */
    private static function dial(string $dir)
    {
        $conn = @stream_socket_client('unix://' . $dir . '/' . self::SOCKET, $errno, $errstr, 5.0);
        return is_resource($conn) ? $conn : null;
    }

    /**
     * Starts the service: it leaves its first process at once (which is
     * waited for here) and lives on in this process group, holding none of
     * this process's descriptors.
     */
    private static function startService(string $dir): bool
    {
        $cmd = ['/usr/bin/perl', '-MPOSIX', '-e', self::CLOSE_AND_EXEC, '--',
            ...BoundedProcess::interpreter(__DIR__ . '/bounded_service.php', ['supervisor', (string) getmypid(),
                (string) BoundedProcess::setting('PELAGO_SANITIZER_IDLE_SECONDS', self::IDLE_SECONDS),
                (string) BoundedProcess::setting('PELAGO_SANITIZER_MEMBER_BODIES', self::MEMBER_BODIES),
                (string) BoundedProcess::setting('PELAGO_SANITIZER_EXTRA_IDLE_SECONDS', self::EXTRA_IDLE_SECONDS)], self::SUPERVISOR_MEMORY_MB)];
        $log = self::ownFile($dir . '/' . self::LOG, true);
        if ($log === null) {
            return false;
        }
        $proc = @proc_open($cmd, [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => $log],
            $pipes, $dir, BoundedProcess::environment());
        fclose($log);
        return is_resource($proc) && proc_close($proc) === 0;
    }

    /**
     * Ends the service whose supervisor is $pid, once it is known to be that
     * service's: the process holding the folder's lock now, and of this user.
     * Its socket goes first, so the next body starts a new service. Under the
     * start lock: a service started since is never taken for the stuck one.
     */
    public static function endStuck(string $dir, int $pid): void
    {
        $lock = self::ownFile($dir . '/' . self::START_LOCK);
        if ($lock === null || !flock($lock, LOCK_EX)) {
            return;
        }
        try {
            if ($pid <= 0 || !self::holdsServiceLock($dir, $pid)) {
                return;
            }
            @unlink($dir . '/' . self::SOCKET);
            posix_kill($pid, self::SIGKILL);
            error_log("The warm sanitiser (process $pid) did not answer in time; it is ended and a new one serves the next body");
        } finally {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /** Whether process $pid, one of this user's, holds the lock on the folder's service.lock (as the kernel lists it). */
    private static function holdsServiceLock(string $dir, int $pid): bool
    {
        $st = @stat($dir . '/' . self::LOCK);
        $status = @file_get_contents("/proc/$pid/status");
        $locks = @file_get_contents('/proc/locks');
        if (!is_array($st) || !is_string($status) || !is_string($locks)
            || preg_match('/^Uid:\s+(\d+)/m', $status, $uid) !== 1 || (int) $uid[1] !== pelago_own_uid()) {
            return false;
        }
        $dev = (int) $st['dev'];
        $major = (($dev >> 8) & 0xfff) | (($dev >> 32) & ~0xfff);
        $minor = ($dev & 0xff) | (($dev >> 12) & ~0xff);
        foreach (explode("\n", $locks) as $line) {
            // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->" before FLOCK.
            if (preg_match('/^\d+: FLOCK\s+ADVISORY\s+WRITE\s+(\d+)\s+([0-9a-f]+):([0-9a-f]+):(\d+)\s/', $line, $l) === 1
                && (int) $l[1] === $pid && (int) $l[4] === (int) $st['ino'] && hexdec($l[2]) === $major && hexdec($l[3]) === $minor) {
                return true;
            }
        }
        return false;
    }

    /**
     * A file of the service's folder, opened for locking (or, with $truncate,
     * for writing anew), when it is a file of ours with no other name.
     *
     * @return resource|null
     */
    public static function ownFile(string $path, bool $truncate = false)
    {
        $umask = umask(0077);
        try {
            $f = @fopen($path, $truncate ? 'w' : 'c');
        } finally {
            umask($umask);
        }
        if ($f === false) {
            return null;
        }
        $st = fstat($f);
        if (!is_array($st) || ($st['mode'] & 0170000) !== 0100000 || $st['uid'] !== pelago_own_uid() || $st['nlink'] !== 1) {
            fclose($f);
            return null;
        }
        return $f;
    }
}
