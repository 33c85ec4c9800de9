<?php
// A loopback IMAPS proxy (tests/servers/imap_fault_proxy.py) that refuses
// chosen commands with NO [UNAVAILABLE], cuts the link at them, cuts their
// answers short or alters a number in them, and passes everything else to
// the target. Connect to localhost:port() instead of the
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
     * null: every one from then on. $more: the options of the other actions
     * (see cutShort, alter).
     */
    public function fault(string $command, string $action, ?int $times = 1, string $holding = '', int $skip = 0, string $reply = '',
        array $more = []): void
    {
        $this->proc->call('fault', ['command' => $command, 'action' => $action, 'times' => $times, 'holding' => $holding,
            'skip' => $skip, 'reply' => $reply] + $more);
    }

    /**
     * Passes the next $times commands named $command on, hands back the
     * first $keep untagged lines of each answer and ends it with $reply
     * instead of the server's completion: a list or fetch cut short by a
     * failing server on a link that stays up. $split: a SEARCH answer counts
     * as one line per number; $omit: the lines that hold this text never come.
     */
    public function cutShort(string $command, int $keep = 1, string $reply = 'NO [SERVERBUG] Internal error occurred',
        ?int $times = 1, string $holding = '', int $skip = 0, bool $split = false, string $omit = ''): void
    {
        $this->fault($command, 'partial', $times, $holding, $skip, $reply, ['keep' => $keep, 'split' => $split, 'omit' => $omit]);
    }

    /**
     * Passes the next $times commands named $command on and adds $add to the
     * number after $item ("MESSAGES", "UIDVALIDITY", "EXISTS") in their
     * answers: a server that states another count than it holds.
     */
    public function alter(string $command, string $item, int $add, ?int $times = 1, string $holding = '', int $skip = 0): void
    {
        $this->fault($command, 'alter', $times, $holding, $skip, '', ['item' => $item, 'add' => $add]);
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
