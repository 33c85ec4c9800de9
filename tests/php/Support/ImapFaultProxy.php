<?php
// A loopback IMAPS proxy (tests/servers/imap_fault_proxy.py) that refuses
// chosen commands with NO [UNAVAILABLE], cuts the link at them or right
// after their answer, cuts their answers short, alters, rewrites, reorders
// or adds to them, breaks or stalls the link inside an answer, slows it
// down, and passes everything else to the target. Connect to
// localhost:port() instead of the target; the proxy presents the test CA's
// certificate, so checks stay on.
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

    /**
     * Replaces the regular expression $pattern (Python syntax) by $replace in
     * each untagged response of the answers to the next $times commands
     * named $command (literals included; a response rewritten to nothing is
     * dropped), and in the completion too when $tagged: a server that sends
     * garbage, leaves items out or names other UIDs.
     */
    public function rewrite(string $command, string $pattern, string $replace, ?int $times = 1, string $holding = '', int $skip = 0,
        bool $tagged = false): void
    {
        $this->fault($command, 'rewrite', $times, $holding, $skip, '', ['pattern' => $pattern, 'replace' => $replace, 'tagged' => $tagged]);
    }

    /**
     * Adds the untagged $lines ("* 1 EXPUNGE") to the answers to the next
     * $times commands named $command: before their first untagged response
     * ($first) or just before their completion.
     * @param list<string> $lines
     */
    public function inject(string $command, array $lines, bool $first = false, ?int $times = 1, string $holding = '', int $skip = 0): void
    {
        $this->fault($command, 'inject', $times, $holding, $skip, '', ['lines' => $lines, 'where' => $first ? 'first' : 'end']);
    }

    /** Hands back the untagged responses of the next $times answers to $command in the reverse order. */
    public function reverse(string $command, ?int $times = 1, string $holding = '', int $skip = 0): void
    {
        $this->fault($command, 'reverse', $times, $holding, $skip);
    }

    /**
     * Hands back the answer to the next command named $command up to $keep
     * bytes past the first $marker in it, then cuts the link ($stall: falls
     * silent there instead, the link left open).
     */
    public function cutInside(string $command, string $marker, int $keep, bool $stall = false, string $holding = '', int $skip = 0): void
    {
        $this->fault($command, $stall ? 'stall' : 'cutin', 1, $holding, $skip, '', ['marker' => $marker, 'keep' => $keep]);
    }

    /**
     * Passes the next $times commands named $command on, hands back each
     * whole answer, its completion included, and then cuts that link: the
     * server did what was asked and the client hears of it last.
     */
    public function cutAfter(string $command, ?int $times = 1, string $holding = '', int $skip = 0): void
    {
        $this->fault($command, 'cutafter', $times, $holding, $skip);
    }

    /** From the next command named $command on, the link hands back one byte every $delay seconds. */
    public function trickle(string $command, float $delay, string $holding = ''): void
    {
        $this->fault($command, 'trickle', 1, $holding, 0, '', ['delay' => $delay]);
    }

    /**
     * Answers the next command named $command with a response that never
     * ends, as fast as the client takes it: a line, or ($literal) a FETCH
     * whose literal announces $size bytes and sends them.
     */
    public function endless(string $command, bool $literal = false, int $size = 1000000000000): void
    {
        $this->fault($command, 'endless', 1, '', 0, '', ['literal' => $literal, 'size' => $size]);
    }

    /**
     * The next $times connections: TLS done, then "stall" (nothing ever
     * comes), "bye" (a BYE for a greeting) or "trickle" (one byte every
     * $delay seconds from the greeting on).
     */
    public function greeting(string $action, ?int $times = 1, float $delay = 0.1): void
    {
        $this->fault('GREETING', $action, $times, '', 0, '', ['delay' => $delay]);
    }

    /**
     * Before the next command named $command (whose arguments hold $holding,
     * after $skip such commands) goes on, another client logged in as $user
     * runs $commands ("UID EXPUNGE 3", "RENAME a b"; a SELECT where one is
     * needed) on a link of its own, each to its completion.
     * @param list<string> $commands
     */
    public function meanwhile(string $command, string $user, array $commands, string $holding = '', int $skip = 0,
        string $password = 'secret'): void
    {
        $this->fault($command, 'meanwhile', 1, $holding, $skip, '',
            ['lines' => array_merge(["LOGIN \"{$user}\" \"{$password}\""], $commands)]);
    }

    /** What the server and the proxy sent to clients since the last clear() (its last 256 KiB), for a failure message. */
    public function answers(): string
    {
        return $this->proc->call('answers');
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
