<?php
// A loopback TCP proxy (tests/servers/drop_proxy.py) that passes N bytes from
// the server on each connection and then cuts it (or stalls it), for tests of
// a link that drops mid-transfer. Connect to localhost:port() instead of the
// target; TLS passes through untouched, so certificate names still match.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class DropProxy
{
    private ServerProcess $proc;

    /**
     * @param int|null $dropAfter bytes from the server per connection before the cut (null: never)
     * @param string   $mode      "close" (both sides closed) or "stall" (kept open, nothing forwarded)
     * @param int      $skip      connections that pass untouched first
     */
    public function __construct(int $targetPort, ?int $dropAfter = null, string $mode = 'close', int $skip = 0)
    {
        $args = ['--target-port', (string) $targetPort, '--mode', $mode, '--skip', (string) $skip];
        if ($dropAfter !== null) {
            array_push($args, '--drop-after', (string) $dropAfter);
        }
        $this->proc = new ServerProcess('drop_proxy.py', $args);
    }

    public static function start(int $targetPort, ?int $dropAfter = null, string $mode = 'close', int $skip = 0): self
    {
        return new self($targetPort, $dropAfter, $mode, $skip);
    }

    public function port(): int
    {
        return (int) $this->proc->ready['port'];
    }

    /** Change the cut for connections made from now on. */
    public function set(?int $dropAfter, string $mode = 'close', int $skip = 0): void
    {
        $this->proc->call('set', ['drop_after' => $dropAfter, 'mode' => $mode, 'skip' => $skip]);
    }

    /** Cut every open connection now. */
    public function dropAll(): void
    {
        $this->proc->call('drop_all');
    }

    /** @return array{connections:int, dropped:int, open:int, server_bytes:list<int>} */
    public function stats(): array
    {
        return $this->proc->call('stats');
    }

    public function stop(): void
    {
        $this->proc->stop();
    }
}
