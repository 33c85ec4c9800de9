<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\ApiServer;
use PHPUnit\Framework\TestCase;

/** Master login over HTTP against the built archive, with a cookie jar. */
final class AuthTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';

    private function auth(ApiServer $s, string $action, ?array $body = null, string $method = 'POST'): array
    {
        return $s->request($method, '/api/auth.php?action=' . $action,
            $body === null ? [] : ['Content-Type' => 'application/json'], $body === null ? null : json_encode($body));
    }

    public function testFirstSetUpNeedsTheRightTokenAndHappensOnce(): void
    {
        $noToken = new ApiServer();
        $r = $this->auth($noToken, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->assertSame([400, 'Setup token is not configured.'], [$r['status'], $r['json']['error']]);
        $this->assertSame('application/json', $r['headers']['content-type']);

        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $check = $this->auth($s, 'check_setup', null, 'GET');
        $this->assertSame(['success' => true, 'is_setup' => false, 'is_logged_in' => false, 'require_login' => false], $check['json']);

        $cases = [
            [['password' => '   ', 'setup_token' => self::TOKEN], 'Master Password is required.'],
            [['password' => 'pw', 'setup_token' => 'ffff'], 'Invalid setup token.'],
            [['password' => 'pw'], 'Invalid setup token.'],
            [['password' => ['array'], 'setup_token' => self::TOKEN], 'Password must be text.'],
        ];
        foreach ($cases as [$body, $error]) {
            $r = $this->auth($s, 'setup', $body);
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']], json_encode($body));
        }

        $r = $this->auth($s, 'setup', ['password' => "  secret pw \t", 'setup_token' => self::TOKEN]);
        $this->assertSame(200, $r['status']);
        $this->assertSame('Master password configured.', $r['json']['message']);
        $this->assertMatchesRegularExpression('/^[0-9a-f]{64}$/', $r['json']['master_key']);
        $key = $r['json']['master_key'];

        $again = $this->auth($s, 'setup', ['password' => 'other', 'setup_token' => self::TOKEN]);
        $this->assertSame('Application is already set up.', $again['json']['error']);
        $wrong = $this->auth($s, 'setup', ['password' => 'other', 'setup_token' => 'nope']);
        $this->assertSame('Invalid setup token.', $wrong['json']['error']);

        // Blanks around the password are ignored at login too; the key is the same.
        $s->resetCookies();
        $login = $this->auth($s, 'login', ['password' => 'secret pw']);
        $this->assertSame([200, $key], [$login['status'], $login['json']['master_key']]);
        $this->assertSame(true, $this->auth($s, 'check_setup', null, 'GET')['json']['is_logged_in']);
    }

    /**
     * Requests that come without the session cookie (a watchdog's question,
     * a refused call, one whose cookie names no session) and sign nothing
     * in leave no session file behind; a sign-in keeps its own.
     */
    public function testRequestsThatSignNothingInLeaveNoSessionFile(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $files = fn (): array => glob($s->dataDir . '/sessions/sess_*') ?: [];
        $this->assertSame(200, $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN])['status']);
        $signedIn = $files();
        $this->assertCount(1, $signedIn);
        $s->resetCookies();
        $requests = [
            'a question of the set-up state' => ['GET', '/api/auth.php?action=check_setup'],
            'a refused call (no sign-in)' => ['GET', '/api/mail.php?action=list_accounts'],
            'a wrong password' => ['POST', '/api/auth.php?action=login'],
        ];
        foreach ($requests as $name => [$method, $path]) {
            for ($i = 0; $i < 3; $i++) {
                $r = $s->request($method, $path, ['Content-Type' => 'application/json'], $method === 'POST' ? json_encode(['password' => 'wrong']) : null);
                $this->assertLessThan(500, $r['status'], $name);
                $s->resetCookies();
            }
            $this->assertSame($signedIn, $files(), $name);
        }
        // A cookie that names no session is no session either.
        $s->request('GET', '/api/auth.php?action=check_setup', ['Cookie' => 'PHPSESSID=' . str_repeat('a', 32)]);
        $this->assertSame($signedIn, $files(), 'a cookie naming no session');
        $this->assertSame(200, $this->auth($s, 'login', ['password' => 'pw'])['status']);
        $this->assertCount(2, $files(), 'a sign-in keeps its session');
    }

    public function testSessionFileNeverHoldsTheKeyInTheClear(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $key = $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN])['json']['master_key'];
        $files = glob($s->dataDir . '/sessions/sess_*');
        $this->assertNotEmpty($files);
        foreach ($files as $f) {
            $this->assertSame(0600, fileperms($f) & 0777);
            $this->assertStringNotContainsString($key, (string) file_get_contents($f));
        }
        $this->assertSame(0700, fileperms($s->dataDir . '/sessions') & 0777);
        $this->assertSame(0600, fileperms($s->dataDir . '/mail.sqlite') & 0777);
    }

    /**
     * The desktop window keeps the cookies a page asks to keep on disk, in
     * the data folder beside the session files: the secret that unwraps a
     * session's key must not be one of them, or the folder alone gives the
     * key with the lock on. Kept cookies carry an expiry; a cookie for this
     * run only carries none.
     */
    public function testTheSecretThatUnwrapsTheSessionKeyIsNeverKeptOnDisk(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        // A secret an earlier version kept on disk is replaced at login, not reused.
        $s->resetCookies();
        $kept = str_repeat('a', 64);
        $login = $s->request('POST', '/api/auth.php?action=login',
            ['Content-Type' => 'application/json', 'Cookie' => 'pelago_sk=' . $kept], json_encode(['password' => 'pw']));
        $this->assertSame(200, $login['status']);
        $found = [];
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            $found[$f[5] ?? ''] = (int) ($f[4] ?? -1);
        }
        $this->assertArrayHasKey('pelago_sk', $found);
        $this->assertSame(0, $found['pelago_sk'], 'the unwrapping secret lasts this run only');
        // Nor is the session's own cookie kept: with the lock on, no cookie is.
        $this->assertArrayHasKey('PHPSESSID', $found);
        ksort($found);
        $this->assertSame(['PHPSESSID' => 0, 'pelago_sk' => 0], $found, 'no cookie outlives the run with the lock on');
    }

    /** @return array<string, array{string, array<string,mixed>, bool}> action, body, whether its own session goes on */
    public static function sessionEnders(): array
    {
        return [
            'the lock switched on' => ['toggle_login_requirement', ['require_login' => true], true],
            'a log-out' => ['logout', [], false],
        ];
    }

    /**
     * The lock switched on, or a log-out, in one session ends every other
     * session of the user, one signed in with the password as well as one
     * the remember cookie opened, and the remember cookie opens nothing.
     *
     * @dataProvider sessionEnders
     */
    public function testTheLockSwitchedOnOrALogOutEndsEveryOtherSession(string $action, array $body, bool $staysSignedIn): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->auth($s, 'toggle_login_requirement', ['require_login' => false]);
        $remember = $this->cookie($s, 'pelago_remember');
        $a = $this->cookieHeader($s);
        $signIn = function (array $cookie) use ($s): string {
            $s->resetCookies();
            $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts', $cookie)['status']);
            return $this->cookieHeader($s);
        };
        $others = ['a session the remember cookie opened' => $signIn(['Cookie' => 'pelago_remember=' . $remember])];
        // A login with the lock off renews the remember cookie.
        $s->resetCookies();
        $this->assertSame(200, $this->auth($s, 'login', ['password' => 'pw'])['status']);
        $others['a session signed in with the password'] = $this->cookieHeader($s);
        $remember = $this->cookie($s, 'pelago_remember');
        $mail = function (string $cookie) use ($s): int {
            $s->resetCookies();
            return $s->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => $cookie])['status'];
        };
        foreach ($others as $what => $cookie) {
            $this->assertSame(200, $mail($cookie), $what . ', before');
        }

        $s->resetCookies();
        $r = $s->request('POST', '/api/auth.php?action=' . $action, ['Content-Type' => 'application/json', 'Cookie' => $a], json_encode($body));
        $this->assertSame([200, true], [$r['status'], $r['json']['success']]);

        foreach ($others as $what => $cookie) {
            $this->assertSame(401, $mail($cookie), $what);
            $s->resetCookies();
            $toggle = $s->request('POST', '/api/auth.php?action=toggle_login_requirement',
                ['Content-Type' => 'application/json', 'Cookie' => $cookie], json_encode(['require_login' => false]));
            $this->assertSame([400, 'Unauthorized.'], [$toggle['status'], $toggle['json']['error']], $what . ', the lock switch');
        }
        $this->assertSame(401, $mail('pelago_remember=' . $remember), 'the remember cookie');
        $this->assertSame($staysSignedIn ? 200 : 401, $mail($a), 'the session that did it');
    }

    public function testLockOutAfterFiveWrongPasswords(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $this->auth($s, 'setup', ['password' => 'right', 'setup_token' => self::TOKEN]);
        $s->resetCookies();
        for ($i = 1; $i <= 4; $i++) {
            $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => 'wrong'])['json']['error']);
        }
        $this->assertSame('Too many failed attempts. Please try again later.', $this->auth($s, 'login', ['password' => 'wrong'])['json']['error']);
        $locked = $this->auth($s, 'login', ['password' => 'right'])['json']['error'];
        $this->assertMatchesRegularExpression('/^Too many failed attempts\. Please try again in (29\d|300) seconds\.$/', $locked);

        // Let the lock run out, as the clock would.
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite');
        $db->exec('UPDATE app_users SET locked_until = ' . (time() - 1));
        $ok = $this->auth($s, 'login', ['password' => 'right']);
        $this->assertSame(200, $ok['status']);
        $this->assertSame(['0', '0'], array_map('strval', $db->query('SELECT login_failures, locked_until FROM app_users')->fetch(\PDO::FETCH_NUM)));
    }

    public function testPostOnlyActionsAndUnknownActions(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        foreach (['login', 'setup', 'logout', 'toggle_login_requirement'] as $action) {
            $r = $this->auth($s, $action, null, 'GET');
            $this->assertSame([405, 'POST', 'This action requires POST.'], [$r['status'], $r['headers']['allow'] ?? null, $r['json']['error']], $action);
        }
        $this->assertFileDoesNotExist($s->dataDir . '/mail.sqlite');
        $r = $this->auth($s, '<b>"x"', null, 'GET');
        $this->assertSame([400, 'Unknown action: &lt;b&gt;&quot;x&quot;'], [$r['status'], $r['json']['error']]);
    }

    public function testRememberCookieOpensMailOnlyWhileTheLockIsOff(): void
    {
        $envKey = str_repeat('ab', 32);
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => $envKey]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        // The lock starts on: the set-up signs in this session and gives no remember cookie.
        $this->assertSame('', $this->cookie($s, 'pelago_remember'));
        $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
        $stranger = new ApiServer([], $s->dataDir);
        $this->assertSame(401, $stranger->request('GET', '/api/require_login.php')['status']);
        $stranger->stop();

        // Lock off spares the password, not the credential: the toggle hands the
        // page a remember cookie that alone opens a session; no cookie, no access.
        $off = $this->auth($s, 'toggle_login_requirement', ['require_login' => false, 'password' => 'ignored']);
        $this->assertSame('Login requirement updated.', $off['json']['message']);
        $offCookie = $this->cookie($s, 'pelago_remember');
        $this->assertMatchesRegularExpression('/^[0-9a-f]{64}$/', $offCookie);
        $page = new ApiServer([], $s->dataDir);
        $admits = function (string $remember) use ($page): array {
            $page->resetCookies();
            $cookie = $remember === '' ? [] : ['Cookie' => 'pelago_remember=' . $remember];
            $list = $page->request('GET', '/api/mail.php?action=list_accounts', $cookie)['status'];
            $page->resetCookies();
            $checked = $page->request('GET', '/api/auth.php?action=check_setup', $cookie)['json']['is_logged_in'];
            $page->resetCookies();
            return [$page->request('GET', '/api/require_login.php', $cookie)['status'], $list, $checked];
        };
        $this->assertSame([200, 200, true], $admits($offCookie), 'lock off, its cookie');
        $this->assertSame([401, 401, false], $admits(''), 'lock off, no cookie');

        // The lock switched on again: the cookie given while it was off opens nothing.
        $on = $this->auth($s, 'toggle_login_requirement', ['require_login' => true]);
        $this->assertArrayNotHasKey('master_key', $on['json'], 'no password was proved: the key stays where it is');
        $this->assertDoesNotMatchRegularExpression('/^[0-9a-f]{64}$/', $this->cookie($s, 'pelago_remember'), "the page's cookie is dropped");
        $this->assertSame([401, 401, false], $admits($offCookie), 'lock on, the old cookie');
        $this->assertSame([401, 401, false], $admits(''), 'lock on, no cookie');
        $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status'], 'the signed-in session goes on');

        // A login with the lock on gives no cookie either.
        $s->resetCookies();
        $this->assertSame(200, $this->auth($s, 'login', ['password' => 'pw'])['status']);
        $this->assertDoesNotMatchRegularExpression('/^[0-9a-f]{64}$/', $this->cookie($s, 'pelago_remember'));

        // A matching token still stored opens nothing while the lock is on.
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite');
        $kept = bin2hex(random_bytes(32));
        $db->prepare('UPDATE app_users SET remember_token = ?')->execute([hash('sha256', $kept)]);
        $this->assertSame([401, 401, false], $admits($kept), 'lock on, a stored token');
        $db->exec('UPDATE app_users SET require_login = 0');
        $this->assertSame([200, 200, true], $admits($kept), 'the same token, lock off');
        $page->stop();

        // A logout revokes the cookie: it no longer opens a session.
        $this->assertSame(200, $this->auth($s, 'login', ['password' => 'pw'])['status']);
        $loggedOut = $this->cookie($s, 'pelago_remember');
        $this->assertNotSame('', $loggedOut);
        $this->auth($s, 'logout');
        $this->assertSame(401, $s->request('GET', '/api/require_login.php')['status']);
        $s->resetCookies();
        $this->assertSame(401, $s->request('GET', '/api/require_login.php', ['Cookie' => 'pelago_remember=' . $loggedOut])['status']);
        $this->assertSame('Unauthorized.', (new ApiServer())->request('POST', '/api/auth.php?action=toggle_login_requirement')['json']['error']);
    }

    /**
     * The desktop window keeps its cookies between starts, and each start
     * runs the server with a new set-up token: a session signed in at an
     * earlier start opens nothing at the next one; a server restarted within
     * the same start keeps it.
     */
    public function testASignedInSessionOpensNothingAtTheNextStart(): void
    {
        $first = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ef', 32)]);
        $this->auth($first, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->assertSame(200, $first->request('GET', '/api/mail.php?action=list_accounts')['status']);
        $kept = 'PHPSESSID=' . $this->cookie($first, 'PHPSESSID') . '; pelago_sk=' . $this->cookie($first, 'pelago_sk');
        $first->stop();

        $same = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $first->dataDir);
        $this->assertSame(200, $same->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => $kept])['status'], 'same start');
        $same->stop();

        $next = new ApiServer(['PELAGO_SETUP_TOKEN' => strrev(self::TOKEN)], $first->dataDir);
        $r = $next->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => $kept]);
        $this->assertSame([401, 'Unauthorized'], [$r['status'], $r['json']['error'] ?? null]);
        $next->resetCookies();
        $this->assertFalse($next->request('GET', '/api/auth.php?action=check_setup', ['Cookie' => $kept])['json']['is_logged_in']);
        $next->stop();
    }

    /**
     * A session file is named by its session's id, so a copy of the data
     * folder holds the id of every session signed in while the lock is on.
     * Replayed to the running server, without the secret that only the
     * browser holds, it opens nothing and switches nothing: with the lock
     * switched off it would give the remember cookie, and that the key.
     */
    public function testASessionIdReadFromTheDataFolderOpensNothingWithoutTheBrowsersSecret(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32)]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
        $ids = array_map(fn ($f) => substr(basename($f), 5), glob($s->dataDir . '/sessions/sess_*') ?: []);
        $this->assertContains($this->cookie($s, 'PHPSESSID'), $ids);
        $s->resetCookies();
        foreach ($ids as $id) {
            $r = $s->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => 'PHPSESSID=' . $id]);
            $this->assertSame([401, 'Unauthorized'], [$r['status'], $r['json']['error'] ?? null], 'the id of ' . $id);
            $r = $s->request('POST', '/api/auth.php?action=toggle_login_requirement',
                ['Content-Type' => 'application/json', 'Cookie' => 'PHPSESSID=' . $id], json_encode(['require_login' => false]));
            $this->assertNotSame(200, $r['status'], 'the lock switched off with the id of ' . $id . ': ' . $r['body']);
        }
    }

    /**
     * Requests that carry the owner's session id without the browser's
     * secret (a copy of the data folder names every id), alone or with what
     * signs a session in: each leaves the owner's session as it was, and the
     * owner goes on reading mail.
     */
    public function testTheOwnersSessionIdWithoutItsSecretLeavesTheOwnerSignedIn(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32)]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->auth($s, 'toggle_login_requirement', ['require_login' => false]);
        $id = $this->cookie($s, 'PHPSESSID');
        // The owner's session alone, without the remember cookie that would open a new one.
        $owner = 'PHPSESSID=' . $id . '; pelago_sk=' . $this->cookie($s, 'pelago_sk');
        $remember = '; pelago_remember=' . $this->cookie($s, 'pelago_remember');
        $json = ['Content-Type' => 'application/json'];
        // The login comes last: with the lock off it gives a new remember cookie.
        $cases = [
            'a mail request' => ['GET', '/api/mail.php?action=list_accounts', '', [], null],
            'a check' => ['GET', '/api/auth.php?action=check_setup', '', [], null],
            'a log-out' => ['POST', '/api/auth.php?action=logout', '', [], null],
            'the lock switched on' => ['POST', '/api/auth.php?action=toggle_login_requirement', '', $json, '{"require_login":true}'],
            'a sign-in by the remember cookie' => ['GET', '/api/mail.php?action=list_accounts', $remember, [], null],
            'a check by the remember cookie' => ['GET', '/api/auth.php?action=check_setup', $remember, [], null],
            'a login with the password' => ['POST', '/api/auth.php?action=login', '', $json, '{"password":"pw"}'],
        ];
        foreach ($cases as $what => [$method, $path, $more, $headers, $body]) {
            $s->resetCookies();
            $s->request($method, $path, ['Cookie' => 'PHPSESSID=' . $id . $more] + $headers, $body);
            $s->resetCookies();
            $r = $s->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => $owner]);
            $this->assertSame(200, $r['status'], $what . ': ' . $r['body']);
        }
        $s->resetCookies();
        $this->assertTrue($s->request('GET', '/api/auth.php?action=check_setup', ['Cookie' => $owner])['json']['is_logged_in']);
        $this->assertSame('0', (string) (new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite'))->query('SELECT require_login FROM app_users')->fetchColumn());
    }

    public function testPasswordChangeKeepsEverySecretReadable(): void
    {
        require_once PELAGO_REPO . '/api/crypto.php';
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $oldKey = $this->auth($s, 'setup', ['password' => 'old', 'setup_token' => self::TOKEN])['json']['master_key'];
        $this->auth($s, 'check_setup', null, 'GET'); // opens the store
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $db->prepare("INSERT INTO mail_accounts (label, email, host, username, password, smtp_password) VALUES ('A', 'a@example.org', 'localhost', 'a', ?, ?)")
            ->execute([encrypt_payload('imap secret', $oldKey), encrypt_payload('smtp secret', $oldKey)]);
        $put = $db->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)');
        foreach (['gemini_api_key' => 'gem-key', 'tessaly_key' => 'tes-key', 'freeimage_api_key' => 'img-key'] as $k => $v) {
            $put->execute([$k, encrypt_payload($v, $oldKey)]);
        }

        // A session that the remember cookie (lock off) opened without any key may not change the password.
        $this->auth($s, 'toggle_login_requirement', ['require_login' => false]);
        $cookieOnly = array_values(array_filter($s->cookies(), fn ($c) => str_contains($c, "\tpelago_remember\t")));
        $other = new ApiServer([], $s->dataDir);
        $other->request('GET', '/api/auth.php?action=check_setup', ['Cookie' => 'pelago_remember=' . explode("\t", $cookieOnly[0])[6]]);
        $refused = $this->auth($other, 'toggle_login_requirement', ['require_login' => true, 'password' => 'new']);
        $this->assertSame(400, $refused['status']);
        $this->assertStringContainsString('log in again', $refused['json']['error']);
        $other->stop();

        // A logged-in session alone does not change the password: the current one must come with it.
        foreach ([[[], 'The current Master Password is required to change it.'], [['current_password' => 'guess'], 'Incorrect Master Password.']] as [$extra, $error]) {
            $r = $this->auth($s, 'toggle_login_requirement', ['require_login' => true, 'password' => 'taken over'] + $extra);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']]);
        }
        $change = $this->auth($s, 'toggle_login_requirement', ['require_login' => true, 'password' => '  new  ', 'current_password' => 'old']);
        $this->assertSame('Master Password changed.', $change['json']['message']);
        $newKey = $change['json']['master_key'];
        $this->assertNotSame($oldKey, $newKey);

        $s->resetCookies();
        $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => 'taken over'])['json']['error']);
        $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => 'old'])['json']['error']);
        $this->assertSame($newKey, $this->auth($s, 'login', ['password' => 'new'])['json']['master_key']);
        $row = $db->query('SELECT password, smtp_password FROM mail_accounts')->fetch(\PDO::FETCH_ASSOC);
        $this->assertSame(['imap secret', 'smtp secret'], [decrypt_payload($row['password'], $newKey), decrypt_payload($row['smtp_password'], $newKey)]);
        foreach (['gemini_api_key' => 'gem-key', 'tessaly_key' => 'tes-key', 'freeimage_api_key' => 'img-key'] as $k => $v) {
            $value = $db->query("SELECT value FROM mail_settings WHERE key = '$k'")->fetchColumn();
            $this->assertSame($v, decrypt_payload($value, $newKey), $k);
        }
    }

    public function testLongPasswordsAreCheckedInFullAndOldHashesMigrate(): void
    {
        require_once PELAGO_REPO . '/api/crypto.php';
        $right = str_repeat('correct horse battery staple ', 3) . 'right';   // 92 bytes
        $wrong = substr($right, 0, 72) . 'wrong, but the first 72 bytes agree';
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $key = $this->auth($s, 'setup', ['password' => $right, 'setup_token' => self::TOKEN])['json']['master_key'];
        $s->resetCookies();
        $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => $wrong])['json']['error']);

        // A store of an earlier version: bcrypt, which sees only the first 72 bytes.
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $db->prepare('UPDATE app_users SET password_hash = ?')->execute([password_hash($right, PASSWORD_BCRYPT)]);
        $db->prepare("INSERT INTO mail_accounts (label, email, host, username, password) VALUES ('A', 'a@example.org', 'localhost', 'a', ?)")
            ->execute([encrypt_payload('imap secret', $key)]);
        $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => $wrong])['json']['error']);
        $this->assertStringStartsWith('$2y$', $db->query('SELECT password_hash FROM app_users')->fetchColumn());
        $this->assertSame($key, $this->auth($s, 'login', ['password' => $right])['json']['master_key']);
        $this->assertStringStartsWith('$argon2id$', $db->query('SELECT password_hash FROM app_users')->fetchColumn(), 'migrated at login');
        $s->resetCookies();
        $this->assertSame('Incorrect Master Password.', $this->auth($s, 'login', ['password' => $wrong])['json']['error']);
        $this->assertSame(200, $this->auth($s, 'login', ['password' => $right])['status']);
    }

    /**
     * A page on another port of 127.0.0.1 can plant a session id it knows
     * (cookies are not scoped by port). Whatever admits the victim's browser
     * by the remember cookie must not log that id in.
     */
    public function testRememberCookieNeverLogsInAPlantedSessionId(): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('cd', 32)]);
        $this->auth($s, 'setup', ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $this->auth($s, 'toggle_login_requirement', ['require_login' => false]);
        $remember = $this->cookie($s, 'pelago_remember');
        foreach (['/api/mail.php?action=list_accounts', '/api/auth.php?action=check_setup'] as $admission) {
            // The stranger's own, valid session id.
            $s->resetCookies();
            $this->auth($s, 'check_setup', null, 'GET');
            $planted = $this->cookie($s, 'PHPSESSID');
            $this->assertNotSame('', $planted);

            $s->resetCookies();
            $victim = $s->request('GET', $admission, ['Cookie' => 'PHPSESSID=' . $planted . '; pelago_remember=' . $remember]);
            $this->assertSame(200, $victim['status'], $admission);
            $given = $this->cookie($s, 'PHPSESSID');
            $this->assertNotSame('', $given, $admission . ': the admitted session has a new id');
            $this->assertNotSame($planted, $given, $admission);
            $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status'], $admission . ': the new id works');

            $s->resetCookies();
            $stranger = $s->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => 'PHPSESSID=' . $planted]);
            $this->assertSame([401, 'Unauthorized'], [$stranger['status'], $stranger['json']['error'] ?? null], $admission);
            $this->assertFalse($this->auth($s, 'check_setup', null, 'GET')['json']['is_logged_in'], $admission);
        }
    }

    /** The Cookie header that the server's jar would send: every cookie it holds. */
    private function cookieHeader(ApiServer $s): string
    {
        $pairs = [];
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            if (($f[6] ?? '') !== '' && ($f[6] ?? '') !== 'deleted') {
                $pairs[] = $f[5] . '=' . $f[6];
            }
        }
        return implode('; ', $pairs);
    }

    private function cookie(ApiServer $s, string $name): string
    {
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            if (($f[5] ?? '') === $name) {
                return $f[6] ?? '';
            }
        }
        return '';
    }
}
