<?php
// A loopback IMAPS proxy (tests/servers/imap_fault_proxy.py) that refuses
// chosen commands with NO [UNAVAILABLE], or cuts the link at them, and passes
// everything else to the target. Connect to localhost:port() instead of the
// target; the proxy presents the test CA's certificate, so checks stay on.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class ImapFaultProxy
{
    private ServerProcess $proc;

    private function __construct(int $targetPort)
    {
        $this->proc = new ServerProcess('imap_fault_proxy.py', ['--target-port', (string) $targetPort]);
    }

    public static function start(int $targetPort): self
    {
        return new self($targetPort);
    }

    public function port(): int
    {
        return (int) $this->proc->ready['port'];
    }

    /**
     * Refuses ("refuse", with $reply after the tag when given: "NO [NONEXISTENT] ...",
     * "BAD ...") or cuts the link at ("cut"; "bye": after an untagged BYE) the
     * next $times commands named $command ("SELECT", "LIST", "UID FETCH")
     * whose arguments hold $holding, after $skip such commands passed; $times
     * null: every one from then on.
     */
    public function fault(string $command, string $action, ?int $times = 1, string $holding = '', int $skip = 0, string $reply = ''): void
    {
        $this->proc->call('fault', ['command' => $command, 'action' => $action, 'times' => $times, 'holding' => $holding,
            'skip' => $skip, 'reply' => $reply]);
    }

    /** @return list<string> the faults that took effect, as "COMMAND action", in order */
    public function faultsMet(): array
    {
        return $this->proc->call('met');
    }

    /** @return list<string> every command line seen since the start or the last clear(), without its tag, in order */
    public function commands(): array
    {
        return $this->proc->call('commands');
    }

    /** Forgets every fault and every command seen. */
    public function clear(): void
    {
        $this->proc->call('clear');
    }

    public function stop(): void
    {
        $this->proc->stop();
    }
}
