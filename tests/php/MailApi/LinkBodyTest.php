<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\ImapBodies\SanitizerLinksTest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

// The cases are the sanitiser's own table, also when this folder runs alone.
require_once __DIR__ . '/../ImapBodies/SanitizerLinksTest.php';

/**
 * The reader gets every link drawn as its text (and compose quotes the body
 * the reader got): each case of the sanitiser's link table, sent as a
 * message to Dovecot and opened through the built archive, fresh from the
 * server and again from the body cache.
 */
final class LinkBodyTest extends TestCase
{
    public function testOpenedMessagesShowLinksAsTheirText(): void
    {
        $cases = SanitizerLinksTest::insideLinks() + SanitizerLinksTest::outsideLinks();
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $uids = [];
        foreach ($cases as $name => [$html]) {
            $uids[$name] = $dovecot->append($user, 'INBOX', "From: Sender <s@example.com>\r\nTo: me@example.com\r\nSubject: $name\r\n"
                . "Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" . bin2hex(random_bytes(6)) . "@example.com>\r\n"
                . "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                . chunk_split(base64_encode($html)));
        }
        $api = new MailApi();
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            foreach ($cases as $name => [, $expected]) {
                foreach (['1', ''] as $refresh) {
                    $r = $api->get('get_body', ['uid' => (string) $uids[$name], 'account_id' => $id, 'folder' => 'INBOX', 'refresh' => $refresh]);
                    $this->assertSame(200, $r['status'], "$name: " . substr($r['body'], 0, 300) . substr($api->server->log(), -2000));
                    $body = $r['json']['data'];
                    $this->assertSame([$refresh === '', $expected], [$body['cached'], trim($body['html'])], $name);
                }
            }
        } finally {
            $api->stop();
        }
    }
}
