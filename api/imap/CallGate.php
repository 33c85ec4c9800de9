<?php
// How many of the API server's serving processes may wait on mail servers at
// once. The built-in server has a few processes, each holding its request
// to the end; a request waiting on a server that answers slowly (up to its
// call's bound) holds one. So conversations hold at most all but one
// process between them (the last one always serves the rest: lists, cached
// bodies, settings), and at most PER_ACCOUNT of them talk to one account's
// server. A request that finds the shares it needs held by calls that have
// run a while is answered at once (the server is slow: those calls are
// bounded, and a later try finds them gone); one that finds a holder just
// begun waits for it, as quick requests to a healthy server come close
// together.
//
// Each share is a lock file of the bounded-work service's folder, held for
// the conversation's life (the kernel lets it go with the process); it holds
// the time its holder began (read as just begun while it is being written).
declare(strict_types=1);

final class ImapCallGate
{
    /** Conversations of one account the API server holds at once. */
    public const PER_ACCOUNT = 2;
    /** Seconds its holders may have run for a request of the same account to wait for them rather than be answered at once. */
    public const YOUNG_SECONDS = 1.0;
    /** Seconds a request waits at most for its account's share. */
    private const WAIT_SECONDS = 5.0;
    public const ACCOUNT_BUSY = 'The mail server is slow to answer: earlier requests to it are still waiting. Try again in a moment.';
    public const ALL_BUSY = 'Mail servers are slow to answer: too many requests are waiting on them. Try again in a moment.';

    /** @param list<resource> $held */
    private function __construct(private array $held)
    {
    }

    public function __destruct()
    {
        foreach ($this->held as $lock) {
            flock($lock, LOCK_UN);
            fclose($lock);
        }
    }

    /**
     * A share for a conversation with $account's server, or null where no
     * gate applies (not the API server, or no service folder). Throws
     * ImapBusyException when none is to be had. The account's share is
     * taken first, so a request waiting for it holds no share of all.
     */
    public static function enter(string $account, ?string $dir): ?self
    {
        if (PHP_SAPI !== 'cli-server' || $dir === null) {
            return null;
        }
        $own = self::wait($dir . '/imap-' . substr(hash('sha256', $account), 0, 16), self::PER_ACCOUNT, self::ACCOUNT_BUSY);
        try {
            // All processes but one; a server of one or two processes keeps no reserve.
            $workers = (int) getenv('PHP_CLI_SERVER_WORKERS');
            $shared = self::wait($dir . '/imap-all', $workers > 2 ? $workers - 1 : max(1, $workers), self::ALL_BUSY);
        } catch (ImapBusyException $e) {
            flock($own, LOCK_UN);
            fclose($own);
            throw $e;
        }
        return new self([$own, $shared]);
    }

    /**
     * One of the $n shares of $base, waited for while one of its holders has
     * just begun; refused with $busy once all have run longer.
     *
     * @return resource
     */
    private static function wait(string $base, int $n, string $busy)
    {
        $until = hrtime(true) / 1e9 + self::WAIT_SECONDS;
        while (($lock = self::take($base, $n)) === null) {
            if (hrtime(true) / 1e9 > $until || self::youngest($base, $n) > self::YOUNG_SECONDS) {
                throw new ImapBusyException($busy);
            }
            usleep(20000);
        }
        return $lock;
    }

    /** @return resource|null one of the $n lock files "<base>.<i>.lock" locked, its time set to now */
    private static function take(string $base, int $n)
    {
        for ($i = 0; $i < $n; $i++) {
            $lock = BoundedWorkService::ownFile("$base.$i.lock");
            if ($lock === null) {
                continue;
            }
            if (flock($lock, LOCK_EX | LOCK_NB)) {
                ftruncate($lock, 0);
                fwrite($lock, sprintf('%.3f', microtime(true)));
                return $lock;
            }
            fclose($lock);
        }
        return null;
    }

    /** Seconds the youngest holder of a share of $base has run. */
    private static function youngest(string $base, int $n): float
    {
        $youngest = PHP_FLOAT_MAX;
        for ($i = 0; $i < $n; $i++) {
            $at = @file_get_contents("$base.$i.lock");
            $youngest = min($youngest, is_string($at) && is_numeric($at) ? microtime(true) - (float) $at : 0.0);
        }
        return $youngest;
    }
}
