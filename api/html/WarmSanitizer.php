<?php
// How a body reaches the warm sanitiser: the bounded-work service
// (bounded/Service.php) keeps sanitiser processes loaded (SanitizerMember),
// each under the kernel's limits, and gives each body to one of them. A
// process per body costs several times what sanitising an ordinary body
// does (the process itself, the interpreter's extensions, checking the
// archive's signature, compiling the library); the service pays that now
// and then instead of at every body, and every body keeps its own bounds:
// its processor time (the kernel's), its address space (the kernel's) and
// its wall-clock time (the service's, and this side's own deadline). Where
// the service cannot run, each body gets a process of its own
// (SanitizerChild), under the same limits.
declare(strict_types=1);

require_once dirname(__DIR__) . '/bounded/Service.php';
require_once __DIR__ . '/SanitizerChild.php';
require_once __DIR__ . '/SanitizerReply.php';

final class WarmSanitizer
{
    /** Seconds past a body's own wall-clock bound that this side waits: the service ends it and says so first. */
    private const GRACE_SECONDS = 2;
    private const CHUNK = 65536;

    /**
     * The sanitised form of one HTML body, as SanitizerChild::sanitize
     * gives it: SanitizerStopped when a bound of this machine stopped it,
     * SanitizerBudgetExceeded for a shape past a budget.
     */
    public static function sanitize(string $html): string
    {
        if ($html === '') {
            return '';
        }
        $dir = BoundedWorkService::folder();
        if ($dir === null) {
            return SanitizerChild::sanitize($html);
        }
        $cpu = BoundedProcess::setting('PELAGO_SANITIZER_CPU_SECONDS', SanitizerChild::CPU_SECONDS);
        $space = BoundedProcess::setting('PELAGO_SANITIZER_ADDRESS_SPACE_MB', SanitizerChild::ADDRESS_SPACE_MB);
        $wall = BoundedProcess::setting('PELAGO_SANITIZER_WALL_SECONDS', SanitizerChild::WALL_SECONDS);
        $request = "sanitize $cpu $space $wall\n" . $html;
        // A service that ended (its starter went, or it was ended) says nothing at all: the body goes to a new one.
        for ($attempt = 0; $attempt < 2; $attempt++) {
            $conn = BoundedWorkService::connect($dir, hrtime(true) / 1e9 + $wall + self::GRACE_SECONDS);
            if ($conn === null) {
                return SanitizerChild::sanitize($html);
            }
            // The body's time counts from here: starting a service on a busy machine is not the body's.
            $deadline = hrtime(true) / 1e9 + $wall + self::GRACE_SECONDS;
            $supervisor = (int) @file_get_contents($dir . '/' . BoundedWorkService::LOCK);
            try {
                $reply = self::exchange($conn, $request, $deadline);
            } catch (SanitizerStopped $e) {
                // The service itself did not answer in time (stopped, or stuck): no later body waits for it.
                BoundedWorkService::endStuck($dir, $supervisor);
                throw $e;
            }
            if ($reply !== '') {
                break;
            }
        }
        $body = SanitizerReply::body($reply);
        if ($body === null) {
            throw new SanitizerStopped('ended without an answer');
        }
        return $body;
    }

    /**
     * Hands the request over and reads the answer to its end, within the
     * deadline: either side may take or give less than asked.
     *
     * @param resource $conn
     */
    private static function exchange($conn, string $request, float $deadline): string
    {
        stream_set_blocking($conn, false);
        $out = '';
        $written = 0;
        $total = strlen($request);
        $sending = true;
        try {
            while (true) {
                $left = $deadline - hrtime(true) / 1e9;
                if ($left <= 0) {
                    throw new SanitizerStopped('wall-clock time');
                }
                $read = [$conn];
                $write = $sending ? [$conn] : [];
                $except = null;
                $ready = @stream_select($read, $write, $except, (int) $left, (int) (fmod($left, 1.0) * 1e6));
                if ($ready === false || $ready === 0) {
                    continue;   // interrupted, or the deadline: looked at above
                }
                if ($write !== []) {
                    $n = @fwrite($conn, substr($request, $written, self::CHUNK));
                    $written = $n === false ? $total : $written + $n;   // refused: the answer says why
                    if ($written >= $total) {
                        stream_socket_shutdown($conn, STREAM_SHUT_WR);
                        $sending = false;
                    }
                }
                if ($read !== []) {
                    $chunk = fread($conn, self::CHUNK);
                    if ($chunk === false || ($chunk === '' && feof($conn))) {
                        return $out;
                    }
                    $out .= $chunk;
                }
            }
        } finally {
            fclose($conn);
        }
    }
}
