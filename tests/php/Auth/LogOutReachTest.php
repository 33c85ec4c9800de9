<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\AsyncRequest;
use PHPUnit\Framework\TestCase;

/**
 * What a log-out reaches, through the built archive under `php -S`: a
 * log-out that answers success has ended every session of the user and
 * revoked the remember cookie, whatever session cookies came with it.
 */
final class LogOutReachTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';

    /** @return array<string, array{string}> what the log-out carries besides the remember cookie */
    public static function besidesTheRememberCookie(): array
    {
        return [
            // A window whose session cookies went (a new browser session) keeps only the remember cookie.
            'nothing' => [''],
            // A session that is gone (emptied at a start, collected as stale) still named by the browser.
            'a session that is gone' => ['PHPSESSID=abcdefabcdefabcdefabcdefab; pelago_sk=' . str_repeat('1', 64) . '; '],
        ];
    }

    /**
     * The remember cookie admits any request while the lock is off, a
     * log-out too. Answered with success, that log-out must have ended
     * the other sessions and revoked the cookie (a copy of which sits in
     * the data folder's cookie store); it must not only drop this
     * browser's cookies and leave every credential working.
     *
     * @dataProvider besidesTheRememberCookie
     */
    public function testALogOutAdmittedByTheRememberCookieEndsEverySession(string $besides): void
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => str_repeat('ab', 32)]);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'pw', 'setup_token' => self::TOKEN])['status']);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false])['status']);
        $jar = [];
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            $jar[$f[5]] = $f[6];
        }
        $remember = 'pelago_remember=' . $jar['pelago_remember'];
        $credentials = [
            'the session that switched the lock off' => 'PHPSESSID=' . $jar['PHPSESSID'] . '; pelago_sk=' . $jar['pelago_sk'],
            'the remember cookie' => $remember,
        ];
        $opened = $this->mail($s, $remember);
        $this->assertSame(200, $opened['status']);
        $credentials['a session the remember cookie opened'] = 'PHPSESSID=' . $opened['cookies']['PHPSESSID'] . '; pelago_sk=' . $opened['cookies']['pelago_sk'];
        foreach ($credentials as $what => $cookie) {
            $this->assertSame(200, $this->mail($s, $cookie)['status'], $what . ', before');
        }

        $out = (new AsyncRequest($s, 'POST', '/api/auth.php?action=logout', null, ['Cookie' => $besides . $remember]))->wait();
        $this->assertSame([200, true], [$out['status'], $out['json']['success'] ?? null], $out['body']);

        $after = [];
        foreach ($credentials as $what => $cookie) {
            $after[$what] = $this->mail($s, $cookie)['status'];
        }
        $this->assertSame(array_fill_keys(array_keys($credentials), 401), $after, 'what still opens mail after the log-out');
    }

    /** @return array{status:int, body:string, json:mixed, error:string, cookies:array<string,string>} */
    private function mail(ApiServer $s, string $cookie): array
    {
        return (new AsyncRequest($s, 'GET', '/api/mail.php?action=list_accounts', null, ['Cookie' => $cookie]))->wait();
    }
}
