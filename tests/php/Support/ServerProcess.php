<?php
// One launcher from tests/servers/ as a child process: waits for its readiness
// line, sends it JSON commands over stdin and reads the answers. The launcher
// stops with everything it started when stop() runs, when this object goes
// away, and when this PHP process ends in any way (its stdin closes).
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class ServerProcess
{
    /** Debian's python: the only one that can import python3-aiosmtpd. */
    public const PYTHON = '/usr/bin/python3';

    /** @var array<string,mixed> the readiness line */
    public readonly array $ready;
    public readonly string $logFile;
    /** @var resource|null */
    private $proc;
    /** @var resource */
    private $stdin;
    /** @var resource */
    private $stdout;

    /** @var list<\WeakReference<self>> */
    private static array $live = [];

    /** @param list<string> $args arguments after the script */
    public function __construct(string $script, array $args = [], float $startTimeout = 30.0)
    {
        if (!getenv('PELAGO_TEST_CA_DIR')) {
            throw new \RuntimeException('PELAGO_TEST_CA_DIR is not set: make a CA with tests/servers/test-ca DIR and '
                . 'export PELAGO_TEST_CA_DIR=DIR SSL_CERT_FILE=DIR/ca.pem');
        }
        $path = dirname(__DIR__, 2) . '/servers/' . $script;
        $this->logFile = (getenv('PELAGO_TEST_TMP') ?: sys_get_temp_dir())
            . '/pelago-' . pathinfo($script, PATHINFO_FILENAME) . '-' . bin2hex(random_bytes(4)) . '.log';
        $this->proc = proc_open(array_merge([self::PYTHON, $path], $args),
            [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['file', $this->logFile, 'a']], $pipes,
            null, ['PELAGO_LAUNCHER_LOG' => $this->logFile] + getenv());
        if (!is_resource($this->proc)) {
            throw new \RuntimeException("cannot start $script");
        }
        [$this->stdin, $this->stdout] = [$pipes[0], $pipes[1]];
        if (!self::$live) {
            register_shutdown_function([self::class, 'stopAll']);
        }
        self::$live[] = \WeakReference::create($this);
        $line = $this->readLine($startTimeout);
        $ready = $line === null ? null : json_decode($line, true);
        if (!is_array($ready) || empty($ready['ready'])) {
            $why = is_array($ready) ? ($ready['error'] ?? $line) : 'no readiness line';
            $log = $this->log();
            $this->stop();
            throw new \RuntimeException("$script did not start: $why\n" . $log);
        }
        $this->ready = $ready;
    }

    /** Send one command and return its result; a failed command throws. */
    public function call(string $op, array $args = [], float $timeout = 300.0): mixed
    {
        if ($this->proc === null) {
            throw new \LogicException('server already stopped');
        }
        $json = json_encode(['op' => $op] + $args, JSON_THROW_ON_ERROR | JSON_UNESCAPED_SLASHES);
        if (@fwrite($this->stdin, $json . "\n") === false) {
            throw new \RuntimeException("$op: server went away\n" . $this->log());
        }
        fflush($this->stdin);
        $line = $this->readLine($timeout);
        if ($line === null) {
            throw new \RuntimeException("$op: no answer\n" . $this->log());
        }
        $answer = json_decode($line, true, 512, JSON_THROW_ON_ERROR);
        if (empty($answer['ok'])) {
            throw new \RuntimeException("$op failed: " . ($answer['error'] ?? $line));
        }
        return $answer['result'] ?? null;
    }

    private function readLine(float $timeout): ?string
    {
        $deadline = microtime(true) + $timeout;
        $buffer = '';
        while (true) {
            $left = $deadline - microtime(true);
            if ($left <= 0) {
                return null;
            }
            $r = [$this->stdout];
            $w = $e = null;
            $n = @stream_select($r, $w, $e, (int) $left, (int) (fmod($left, 1.0) * 1e6));
            if ($n === false) {
                return null;
            }
            if ($n === 0) {
                continue;
            }
            $chunk = fgets($this->stdout);
            if ($chunk === false) {
                return null; // the launcher ended
            }
            $buffer .= $chunk;
            if (str_ends_with($buffer, "\n")) {
                return $buffer;
            }
        }
    }

    /** The launcher's own error output (its servers log where their readiness line says). */
    public function log(): string
    {
        return (string) @file_get_contents($this->logFile);
    }

    public function stop(): void
    {
        if ($this->proc === null) {
            return;
        }
        @fwrite($this->stdin, "{\"op\":\"stop\"}\n");
        @fclose($this->stdin);
        // the launcher cleans up and exits; give it time before insisting
        $deadline = microtime(true) + 15.0;
        while (proc_get_status($this->proc)['running'] && microtime(true) < $deadline) {
            usleep(10000);
        }
        if (proc_get_status($this->proc)['running']) {
            proc_terminate($this->proc, 9);
        }
        @fclose($this->stdout);
        proc_close($this->proc);
        $this->proc = null;
        @unlink($this->logFile);
    }

    public function __destruct()
    {
        $this->stop();
    }

    public static function stopAll(): void
    {
        foreach (self::$live as $ref) {
            $ref->get()?->stop();
        }
        self::$live = [];
    }
}
