<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\PhpProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Sign-ins racing what decides who may sign in, through the built archive
 * under `php -S` with its four workers: whatever the interleaving, nothing
 * signed in or handed out on a judgement made before a lock-on, a log-out
 * or a password change outlives it.
 */
final class SignInRaceTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';
    /** Attempts kept in flight while the end is on its way: with the owner's, more than the four workers, so none stands idle. */
    private const IN_FLIGHT = 4;

    /** @return array<string, array{string, string, int}> what the holder does, what the owner does, rounds */
    public static function races(): array
    {
        return [
            'remember cookie sign-ins, the lock switched on' => ['remember', 'lock-on', 250],
            'remember cookie sign-ins, a log-out' => ['remember', 'logout', 200],
            'the lock switched off by an earlier session, the lock switched on' => ['switch-off', 'lock-on', 60],
            'the lock switched off by an earlier session, a log-out' => ['switch-off', 'logout', 40],
        ];
    }

    /**
     * The holder of a copy of the lock-off remember cookie (a backup's) keeps
     * signing in with it, or keeps switching the lock off from a session it
     * opened before, from four connections while the owner switches the
     * lock on or logs out. Afterwards no session or remember cookie the
     * holder got opens mail; the owner's session goes on after a lock-on.
     *
     * @dataProvider races
     */
    public function testNoSignInJudgedBeforeTheEndOfSessionsOutlivesIt(string $holder, string $owner, int $rounds): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32)]);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'pw', 'setup_token' => self::TOKEN])['status']);
        $store = self::store($s);
        $survivors = [];
        $admitted = 0;
        for ($round = 1; $round <= $rounds; $round++) {
            // The lock off with a remember cookie, as the switch leaves it.
            $remember = bin2hex(random_bytes(32));
            $store->prepare('UPDATE app_users SET require_login = 0, remember_token = ?')->execute([hash('sha256', $remember)]);
            $byRemember = ['Cookie' => 'pelago_remember=' . $remember];
            $signIn = function () use ($s, $byRemember): string {
                $r = (new AsyncRequest($s, 'GET', '/api/auth.php?action=check_setup', null, $byRemember))->wait();
                $this->assertTrue($r['json']['is_logged_in'] ?? null, $r['body']);
                return self::sessionCookie($r['cookies']);
            };
            $ownerSession = $signIn();
            $earlier = $holder === 'switch-off' ? $signIn() : '';

            $next = 0;
            $attempt = static function () use ($s, $holder, $byRemember, $earlier, &$next): AsyncRequest {
                if ($holder === 'switch-off') {
                    return new AsyncRequest($s, 'POST', '/api/auth.php?action=toggle_login_requirement', '{"require_login":false}',
                        ['Cookie' => $earlier, 'Content-Type' => 'application/json']);
                }
                $path = ++$next % 2 === 0 ? '/api/auth.php?action=check_setup' : '/api/mail.php?action=list_accounts';
                return new AsyncRequest($s, 'GET', $path, null, $byRemember);
            };
            $inFlight = [];
            for ($i = 0; $i < self::IN_FLIGHT; $i++) {
                $inFlight[] = $attempt();
            }
            $end = $owner === 'logout'
                ? new AsyncRequest($s, 'POST', '/api/auth.php?action=logout', null, ['Cookie' => $ownerSession])
                : new AsyncRequest($s, 'POST', '/api/auth.php?action=toggle_login_requirement', '{"require_login":true}',
                    ['Cookie' => $ownerSession, 'Content-Type' => 'application/json']);
            // Each attempt that ends is replaced by another until the end has come.
            $replies = [];
            $ended = null;
            while ($inFlight !== []) {
                $replies = [...$replies, ...AsyncRequest::waitAny($inFlight, [$end])];
                if ($ended === null && $end->done()) {
                    $ended = $end->wait();
                }
                while ($ended === null && count($inFlight) < self::IN_FLIGHT) {
                    $inFlight[] = $attempt();
                }
            }
            $ended ??= $end->wait();
            $this->assertSame([200, true], [$ended['status'], $ended['json']['success'] ?? null], $ended['body']);

            $credentials = ['the copied remember cookie' => 'pelago_remember=' . $remember];
            if ($earlier !== '') {
                $credentials['the session opened before'] = $earlier;
            }
            foreach ($replies as $i => $r) {
                $this->assertSame('', $r['error']);
                if (($r['cookies']['pelago_sk'] ?? '') !== '') {
                    $admitted++;
                    $credentials['the session of attempt ' . $i] = self::sessionCookie($r['cookies']);
                }
                if (($r['cookies']['pelago_remember'] ?? '') !== '') {
                    $admitted++;
                    $credentials['the remember cookie of attempt ' . $i] = 'pelago_remember=' . $r['cookies']['pelago_remember'];
                }
            }
            foreach (self::mailStatuses($s, $credentials) as $what => $status) {
                if ($status !== 401) {
                    $survivors[] = 'round ' . $round . ' (' . count($replies) . ' attempts): ' . $what;
                }
            }
            if ($owner === 'lock-on') {
                $this->assertSame(['owner' => 200], self::mailStatuses($s, ['owner' => $ownerSession]), 'round ' . $round . ': the session that switched the lock on');
            }
        }
        $this->assertSame([], $survivors, count($survivors) . ' survivors in ' . $rounds . ' rounds');
        // Proof the race was run: some of the holder's attempts were let in.
        $this->assertGreaterThan(0, $admitted);
    }

    /**
     * Logins with the current password keep coming while the owner changes
     * it: a login whose password was checked before the change is never
     * signed in after it (with a key that no longer opens the secrets).
     */
    public function testNoLoginCheckedBeforeAPasswordChangeOutlivesIt(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $first = new AsyncRequest($s, 'POST', '/api/auth.php?action=setup', json_encode(['password' => 'pw0', 'setup_token' => self::TOKEN]),
            ['Content-Type' => 'application/json']);
        $owner = self::sessionCookie($first->wait()['cookies']);
        $store = self::store($s);
        $survivors = [];
        $signedIn = 0;
        for ($round = 1; $round <= 3; $round++) {
            [$old, $new] = ['pw' . ($round - 1), 'pw' . $round];
            // Logins that fail once the password has changed would otherwise lock the next rounds out.
            $store->exec('UPDATE app_users SET login_failures = 0, locked_until = 0');
            $login = static fn (): AsyncRequest => new AsyncRequest($s, 'POST', '/api/auth.php?action=login', json_encode(['password' => $old]),
                ['Content-Type' => 'application/json', 'Cookie' => '']);
            $inFlight = [$login(), $login()];
            $change = new AsyncRequest($s, 'POST', '/api/auth.php?action=toggle_login_requirement',
                json_encode(['require_login' => true, 'password' => $new, 'current_password' => $old]),
                ['Content-Type' => 'application/json', 'Cookie' => $owner]);
            $replies = [];
            $changed = null;
            while ($inFlight !== []) {
                $replies = [...$replies, ...AsyncRequest::waitAny($inFlight, [$change], 120.0)];
                if ($changed === null && $change->done()) {
                    $changed = $change->wait();
                }
                while ($changed === null && count($inFlight) < 2) {
                    $inFlight[] = $login();
                }
            }
            $changed ??= $change->wait(120.0);
            $this->assertSame([200, true], [$changed['status'], $changed['json']['success'] ?? null], $changed['body']);
            $owner = self::sessionCookie($changed['cookies'] + self::cookiesOf($owner));

            $sessions = [];
            foreach ($replies as $i => $r) {
                if ($r['status'] === 200) {
                    $signedIn++;
                    $sessions['login ' . $i . ', whose key ' . ($r['json']['master_key'] === $changed['json']['master_key'] ? 'is' : 'is not') . ' the new one']
                        = self::sessionCookie($r['cookies']);
                }
            }
            foreach (self::mailStatuses($s, $sessions) as $what => $status) {
                if ($status !== 401) {
                    $survivors[] = 'round ' . $round . ': ' . $what;
                }
            }
        }
        $this->assertSame([], $survivors);
        $this->assertGreaterThan(0, $signedIn);
        $this->assertSame(['owner' => 200], self::mailStatuses($s, ['owner' => $owner]), 'the session that changed the password');
    }

    /**
     * A sign-in waits while another process holds the sign-in lock to end
     * every session, and goes through once that holder is killed: a holder
     * that dies holds nothing up.
     */
    public function testAKilledHolderOfTheSignInLockHoldsNoSignInUp(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32)]);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'pw', 'setup_token' => self::TOKEN])['status']);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false])['status']);
        $remember = '';
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            $remember = ($f[5] ?? '') === 'pelago_remember' ? 'pelago_remember=' . $f[6] : $remember;
        }
        $lock = $s->dataDir . '/sessions/sign-in.lock';
        $this->assertFileExists($lock);

        [$holder, $holderPid] = self::holdSignInLock($s->dataDir);
        try {
            $waiting = new AsyncRequest($s, 'GET', '/api/auth.php?action=check_setup', null, ['Cookie' => $remember]);
            // The sign-in has the lock file open and has not been answered: it waits for the lock.
            $deadline = microtime(true) + 60;
            while (self::processesWithOpen($lock, $holderPid) === []) {
                if ($waiting->done()) {
                    $this->fail('answered while the lock was held: ' . $waiting->wait(0.0)['body']);
                }
                $this->assertLessThan($deadline, microtime(true), 'the sign-in never waited for the lock');
                usleep(10000);
            }
            $this->assertFalse($waiting->done(), 'answered while the lock was held');
        } finally {
            proc_terminate($holder, 9);
            proc_close($holder);
        }
        $r = $waiting->wait();
        $this->assertSame([200, true], [$r['status'], $r['json']['is_logged_in'] ?? null], $r['body']);
    }

    /**
     * Another process of the user holds the sign-in lock and never lets go
     * (a stopped copy of the application, a `flock` left running): switching
     * the lock on, a login and a sign-in by the remember cookie each wait
     * for it a bounded time (here one second), then say what holds it up
     * and change nothing; once it is gone, the switch goes through.
     */
    public function testASignInLockHeldByAnotherProcessIsWaitedForABoundedTimeAndNamed(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32), 'PELAGO_SIGN_IN_WAIT_S' => '1']);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'pw', 'setup_token' => self::TOKEN])['status']);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false])['status']);
        $remember = '';
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            $remember = ($f[5] ?? '') === 'pelago_remember' ? 'pelago_remember=' . $f[6] : $remember;
        }
        $lock = $s->dataDir . '/sessions/sign-in.lock';
        $json = ['Content-Type' => 'application/json'];
        [$holder, $pid] = self::holdSignInLock($s->dataDir);
        try {
            $said = 'Pelago Mail cannot go on: another process (process ' . $pid . ', ' . trim(file_get_contents('/proc/' . $pid . '/comm'))
                . ') has held its sign-in lock, ' . $lock . ', for more than 1 seconds. If another copy of Pelago Mail uses this'
                . ' data folder, close it; then try again.';
            $asked = [
                'the lock switched on' => $s->request('POST', '/api/auth.php?action=toggle_login_requirement', $json, '{"require_login":true}'),
                'a login' => (new AsyncRequest($s, 'POST', '/api/auth.php?action=login', '{"password":"pw"}', $json))->wait(),
                'a sign-in by the remember cookie' => (new AsyncRequest($s, 'GET', '/api/mail.php?action=list_accounts', null, ['Cookie' => $remember]))->wait(),
            ];
            foreach ($asked as $what => $r) {
                $this->assertSame([503, $said], [$r['status'], $r['json']['error'] ?? null], $what . ': ' . $r['body']);
            }
            $this->assertSame(0, (int) self::store($s)->query('SELECT require_login FROM app_users')->fetchColumn(), 'the lock came on');
        } finally {
            proc_terminate($holder, 9);
            proc_close($holder);
        }
        $r = $s->request('POST', '/api/auth.php?action=toggle_login_requirement', $json, '{"require_login":true}');
        $this->assertSame(200, $r['status'], $r['body']);
        $this->assertSame(1, (int) self::store($s)->query('SELECT require_login FROM app_users')->fetchColumn());
    }

    /**
     * Unless a test sets its own, a sign-in waits a minute for a lock that
     * another process holds, then says so: the wait as its own clock runs,
     * run through at once on a clock that moves only by its pauses.
     */
    public function testASignInWaitsAMinuteByDefaultForALockHeldElsewhere(): void
    {
        $data = TempDir::make('sign-in-wait');
        mkdir($data . '/sessions', 0700);
        [$holder] = self::holdSignInLock($data);
        try {
            $r = PhpProcess::json($data, 'session.php', '
                putenv("PELAGO_SIGN_IN_WAIT_S");
                $t = 1000.0;
                SignInWaitClock::$now = static function () use (&$t): float { return $t; };
                SignInWaitClock::$pause = static function (int $us) use (&$t): void { $t += $us / 1e6; };
                try {
                    pelago_with_sign_in_lock(false, static fn () => null);
                    echo json_encode(["signed_in" => true]);
                } catch (SignInLockBusy $e) {
                    echo json_encode(["waited" => $t - 1000.0, "said" => $e->getMessage()]);
                }');
        } finally {
            proc_terminate($holder, 9);
            proc_close($holder);
        }
        $this->assertArrayHasKey('waited', $r, json_encode($r));
        // Ended by the first look at the clock past the minute: at most one pause (25 ms) beyond it.
        $this->assertGreaterThanOrEqual(60.0, $r['waited']);
        $this->assertLessThan(60.03, $r['waited']);
        $this->assertStringContainsString('for more than 60 seconds', $r['said']);
    }

    /**
     * Another process that takes the server's sign-in lock alone and keeps
     * it until it is killed: the process and its id.
     *
     * @return array{resource, int}
     */
    private static function holdSignInLock(string $dataDir): array
    {
        $holder = proc_open([PHP_BINARY, '-r', 'require ' . var_export(PELAGO_REPO . '/api/session.php', true) . ';'
            . ' pelago_with_sign_in_lock(true, static function (): void { echo "held\n"; fgets(STDIN); });'],
            [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes, null, ['PELAGO_DATA_DIR' => $dataDir] + getenv());
        self::assertSame("held\n", fgets($pipes[1]));
        return [$holder, proc_get_status($holder)['pid']];
    }

    /** @return list<int> processes other than $except with $file open */
    private static function processesWithOpen(string $file, int $except): array
    {
        $found = [];
        foreach (glob('/proc/[0-9]*/fd/*', GLOB_NOSORT) ?: [] as $fd) {
            $pid = (int) explode('/', $fd)[2];
            if ($pid !== $except && @readlink($fd) === $file) {
                $found[$pid] = $pid;
            }
        }
        return array_values($found);
    }

    /** @param array<string,string> $cookies what a reply set */
    private static function sessionCookie(array $cookies): string
    {
        return 'PHPSESSID=' . ($cookies['PHPSESSID'] ?? '') . '; pelago_sk=' . ($cookies['pelago_sk'] ?? '');
    }

    /** @return array<string,string> the pairs of a Cookie header */
    private static function cookiesOf(string $header): array
    {
        $out = [];
        foreach (explode('; ', $header) as $pair) {
            [$name, $value] = explode('=', $pair, 2) + [1 => ''];
            $out[$name] = $value;
        }
        return $out;
    }

    /**
     * What a mail request answers to each Cookie header, all asked at once.
     *
     * @param array<string,string> $cookies
     * @return array<string,int>
     */
    private static function mailStatuses(ApiServer $s, array $cookies): array
    {
        $pending = array_map(static fn (string $c): AsyncRequest => new AsyncRequest($s, 'GET', '/api/mail.php?action=list_accounts', null, ['Cookie' => $c]), $cookies);
        return array_map(static fn (array $r): int => $r['status'], AsyncRequest::waitAll($pending));
    }

    private static function store(ApiServer $s): \PDO
    {
        $store = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $store->exec('PRAGMA busy_timeout = 30000');
        return $store;
    }
}
