<?php
// A body sanitised in a process of its own (sanitizer_child.php, the same
// interpreter and the same code), under limits the kernel enforces:
// processor time (RLIMIT_CPU: SIGXCPU, then SIGKILL a second later) and
// address space (RLIMIT_AS, which counts the DOM parser's memory that PHP's
// own limit does not see), both set by util-linux's prlimit before the
// interpreter starts, and a wall-clock deadline kept here. The bounds inside
// the sanitiser's pass (SanitizerGuard) stop ordinary heavy bodies first;
// these hold for any shape nobody foresaw, since no step of the library can
// outrun them. Bodies normally go to the warm sanitiser under the same limits
// (BoundedWorkService), which starts an interpreter only now and then; this
// process of one body is what is used where that cannot run.
//
// The child inherits no secret: its standard input is its own pipe (the
// master key reaches the server and the worker on their descriptor 0), and its
// environment holds only the path and the data folder.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once dirname(__DIR__) . '/bounded/Process.php';
require_once __DIR__ . '/SanitizerReply.php';

final class SanitizerChild
{
    /**
     * Processor seconds of one body; the kernel ends the child there. The
     * costliest ordinary shapes took at most 1.34 s on this machine under
     * load (a 1.3 MB newsletter; a reply of 450 KB quoting with four 480 KB
     * pictures 1.12 s; a 2,000-row statement 0.52 s): more than four times
     * that, since a busy machine stretches processor time too.
     */
    public const CPU_SECONDS = 6;
    /**
     * Address space of the child. The interpreter maps about 100 MB before any
     * body, some 55 MB of it never resident; the costliest ordinary shape
     * (the reply with four pictures) maps 57 MB more, and this leaves three
     * times that. A table of 40,000 cells maps 213 MB (151 MB resident).
     */
    public const ADDRESS_SPACE_MB = 280;
    /** PHP's own limit in the child; the address space also bounds the parser's memory, which this does not count. */
    public const MEMORY_LIMIT_MB = 160;
    /**
     * Wall-clock seconds: a child the machine starves of processor ends here
     * too. The worker prefetches at most ten bodies in a folder job, far
     * within its job limit at this.
     */
    public const WALL_SECONDS = 20;
    /** Output larger than this is not a sanitised body of at most the HTML budget. */
    private const MAX_OUTPUT = 64 * 1024 * 1024;
    private const MAX_ERRORS = 8192;
    private const CHUNK = 65536;
    /** Linux's numbers, without needing the pcntl extension for their names. */
    private const SIGKILL = 9;
    private const SIGXCPU = 24;

    /** @param array<int,resource> $pipes */
    private function __construct(private $proc, private array $pipes, private readonly float $deadline)
    {
    }

    /**
     * The sanitised form of one HTML body. Throws SanitizerStopped when
     * the child ran out of processor time, memory or time, or ended without
     * an answer; SanitizerBudgetExceeded for a shape past a budget;
     * RuntimeException when the sanitiser is unavailable.
     */
    public static function sanitize(string $html): string
    {
        return self::start()->run($html);
    }

    /** A child waiting for its body on standard input. */
    public static function start(): self
    {
        $cpu = BoundedProcess::setting('PELAGO_SANITIZER_CPU_SECONDS', self::CPU_SECONDS);
        $space = BoundedProcess::setting('PELAGO_SANITIZER_ADDRESS_SPACE_MB', self::ADDRESS_SPACE_MB);
        $cmd = [...BoundedProcess::limited($cpu, $cpu + 1, $space), ...BoundedProcess::interpreter(__DIR__ . '/sanitizer_child.php', [], self::MEMORY_LIMIT_MB)];
        $proc = @proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, BoundedProcess::environment());
        if (!is_resource($proc)) {
            throw new SanitizerStopped('the sanitiser could not be started');
        }
        foreach ($pipes as $pipe) {
            stream_set_blocking($pipe, false);
        }
        return new self($proc, $pipes, hrtime(true) / 1e9 + BoundedProcess::setting('PELAGO_SANITIZER_WALL_SECONDS', self::WALL_SECONDS));
    }

    /** The child's process id (prlimit runs the interpreter in its own place). */
    public function pid(): int
    {
        return (int) proc_get_status($this->proc)['pid'];
    }

    /** Hands the body over, reads the answer to its end and judges how the child ended. */
    public function run(string $html): string
    {
        $out = '';
        $errors = '';
        try {
            $this->exchange($html, $out, $errors);
            [$signal, $code] = $this->ended();
        } catch (SanitizerStopped $e) {
            $this->kill();
            throw $e;
        }
        $body = SanitizerReply::body($out);
        if ($body !== null && $code === 0) {
            return $body;
        }
        if ($signal === self::SIGXCPU || $signal === self::SIGKILL) {
            throw new SanitizerStopped('processor time limit');
        }
        if (BoundedProcess::outOfMemory($errors)) {
            throw new SanitizerStopped('memory limit');
        }
        throw new SanitizerStopped($signal !== null ? "ended by signal $signal" : "ended with status $code");
    }

    /** Writes the body while reading both outputs until each ends: either side may take or give less than asked. */
    private function exchange(string $html, string &$out, string &$errors): void
    {
        [$in, $stdout, $stderr] = [$this->pipes[0], $this->pipes[1], $this->pipes[2]];
        $written = 0;
        $total = strlen($html);
        if ($total === 0) {
            fclose($in);
            $in = null;
        }
        $open = [1 => $stdout, 2 => $stderr];
        while ($open !== []) {
            $left = $this->deadline - hrtime(true) / 1e9;
            if ($left <= 0) {
                throw new SanitizerStopped('wall-clock time');
            }
            $read = array_values($open);
            $write = $in !== null ? [$in] : [];
            $except = null;
            $ready = @stream_select($read, $write, $except, (int) $left, (int) (fmod($left, 1.0) * 1e6));
            if ($ready === false || $ready === 0) {
                continue;   // interrupted, or the deadline: looked at above
            }
            if ($write !== [] && $in !== null) {
                $n = @fwrite($in, substr($html, $written, self::CHUNK));
                if ($n === false) {
                    $written = $total;   // the child stopped reading: its output says why
                } else {
                    $written += $n;
                }
                if ($written >= $total) {
                    fclose($in);
                    $in = null;
                }
            }
            foreach ($read as $pipe) {
                $chunk = fread($pipe, self::CHUNK);
                $fd = $pipe === $stdout ? 1 : 2;
                if ($chunk === false || ($chunk === '' && feof($pipe))) {
                    fclose($pipe);
                    unset($open[$fd]);
                    continue;
                }
                if ($fd === 1) {
                    $out .= $chunk;
                    if (strlen($out) > self::MAX_OUTPUT) {
                        throw new SanitizerStopped('output size');
                    }
                } elseif (strlen($errors) < self::MAX_ERRORS) {
                    $errors .= $chunk;
                }
            }
        }
        if ($in !== null) {
            fclose($in);
        }
        $this->pipes = [];
    }

    /**
     * Waits (within the deadline) for the child that closed its outputs.
     *
     * @return array{0:?int, 1:int} the signal that ended it or null, its exit status
     */
    private function ended(): array
    {
        while (true) {
            $status = proc_get_status($this->proc);
            if (!$status['running']) {
                proc_close($this->proc);
                $this->proc = null;
                return [$status['signaled'] ? (int) $status['termsig'] : null, (int) $status['exitcode']];
            }
            if (hrtime(true) / 1e9 > $this->deadline) {
                throw new SanitizerStopped('wall-clock time');
            }
            usleep(2000);
        }
    }

    private function kill(): void
    {
        foreach ($this->pipes as $pipe) {
            if (is_resource($pipe)) {
                fclose($pipe);
            }
        }
        $this->pipes = [];
        if (is_resource($this->proc)) {
            proc_terminate($this->proc, self::SIGKILL);
            proc_close($this->proc);
        }
        $this->proc = null;
    }

    public function __destruct()
    {
        $this->kill();
    }

}
