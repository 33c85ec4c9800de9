<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\AsyncRequest;
use PHPUnit\Framework\TestCase;

/**
 * What a session that only the remember cookie opened is given, through the
 * built archive under `php -S` run as the shell runs it (the master key
 * handed to the server).
 */
final class RememberCookieKeyTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';

    /**
     * The remember cookie is kept in the data folder while the lock is off,
     * so a copy of the folder holds it. It lets requests in; it must never
     * hand out the master key itself, which opens every mail password in
     * the same copy long after the lock is switched on again.
     */
    public function testASessionTheRememberCookieOpenedIsNeverGivenTheMasterKey(): void
    {
        $first = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $set = $first->postJson('auth.php', ['action' => 'setup'], ['password' => 'pw', 'setup_token' => self::TOKEN]);
        $key = $set['json']['master_key'];
        $first->stop();
        // The same start, as the shell runs the server: it holds the key.
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_MASTER_KEY' => $key], $first->dataDir);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'login'], ['password' => 'pw'])['status']);
        $this->assertSame(200, $s->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false])['status']);
        $remember = '';
        foreach ($s->cookies() as $line) {
            $f = explode("\t", $line);
            $remember = ($f[5] ?? '') === 'pelago_remember' ? 'pelago_remember=' . $f[6] : $remember;
        }
        $this->assertNotSame('', $remember);

        $opened = (new AsyncRequest($s, 'GET', '/api/auth.php?action=check_setup', null, ['Cookie' => $remember]))->wait();
        $this->assertTrue($opened['json']['is_logged_in'] ?? null, $opened['body']);
        $session = 'PHPSESSID=' . $opened['cookies']['PHPSESSID'] . '; pelago_sk=' . $opened['cookies']['pelago_sk'];
        $given = [];
        // Switched on last: it ends the other sessions.
        foreach (['the lock switched off' => false, 'the lock switched on' => true] as $what => $on) {
            $r = (new AsyncRequest($s, 'POST', '/api/auth.php?action=toggle_login_requirement', json_encode(['require_login' => $on]),
                ['Cookie' => $session, 'Content-Type' => 'application/json']))->wait();
            if (str_contains($r['body'], $key)) {
                $given[] = $what . ': ' . $r['body'];
            }
        }
        $this->assertSame([], $given, 'replies that carry the master key');
    }
}
