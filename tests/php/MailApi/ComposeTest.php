<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\SmtpServer;
use Pelago\Tests\Support\SmtpStub;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * send_mail over HTTP against the built archive, our aiosmtpd server and
 * Dovecot: what the SMTP server receives, the attachment cleaning, and the
 * copy filed in the account's own Sent mailbox.
 */
final class ComposeTest extends TestCase
{
    private static ?MailApi $api = null;
    private static ?SmtpServer $smtp = null;

    public static function setUpBeforeClass(): void
    {
        self::$smtp = SmtpServer::start();
        self::$api = new MailApi();
        self::$api->ok(self::$api->get('list_categories'));
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
        self::$smtp?->stop();
    }

    protected function setUp(): void
    {
        self::$smtp->clear();
    }

    private static function account(Dovecot $dovecot, string $user, array $extra = []): int
    {
        return self::$api->insertAccount($extra + [
            'email' => $user . '@example.com', 'label' => 'Pat Sender', 'host' => 'localhost', 'port' => $dovecot->imapsPort(),
            'username' => $user, 'password' => 'secret',
            'smtp_host' => 'localhost', 'smtp_port' => self::$smtp->starttlsPort(), 'smtp_ssl' => 0,
            'smtp_username' => 'user', 'smtp_password' => 'secret',
        ]);
    }

    /** The received message as the standard library's strict parser sees it. */
    private static function parsed(string $data): array
    {
        $file = TempDir::make('sent') . '/message.eml';
        file_put_contents($file, $data);
        exec('/usr/bin/python3 ' . escapeshellarg(PELAGO_REPO . '/tests/php/Smtp/parse_message.py') . ' ' . escapeshellarg($file) . ' 2>&1', $out, $rc);
        self::assertSame(0, $rc, implode("\n", $out));
        return json_decode(implode("\n", $out), true);
    }

    public static function layouts(): array
    {
        return ['INBOX. prefix, dot separator' => ['dot'], 'no prefix, special-use flags' => ['slash']];
    }

    /** @dataProvider layouts */
    public function testSendDeliversWithCleanedAttachmentsAndFilesTheSentCopy(string $layout): void
    {
        $dovecot = Dovecot::shared($layout);
        $user = $dovecot->addUser();
        $id = self::account($dovecot, $user);
        $to = ' Carl Read <carl@x.test>; dora@y.test, nobody ';
        $attachments = [
            ['name' => 'notes.txt', 'type' => 'text/plain', 'content' => base64_encode('hello notes')],
            ['name' => 'page.pdf', 'type' => 'application/pdf', 'content' => 'data:application/pdf;base64,JVBERi0xLjQ='],
            ['name' => 'urlsafe.bin', 'content' => '-_-_'],
            ['name' => "../ev\"il'\r\nX-Injected: 1.txt", 'type' => "text/plain\r\nX-Type: y", 'content' => "aGVs\n bG8"],
            'just a string',
            ['name' => '/\\', 'content' => base64_encode('x')],
            ['name' => 'badpad', 'content' => 'QQ='],
            ['name' => 'trailing', 'content' => 'QQ==QQ=='],
        ];
        $r = self::$api->ok(self::$api->post('send_mail', [
            'account_id' => $id, 'to' => $to, 'subject' => ' Plans ', 'body_html' => '<p>See <b>attached</b></p>',
            'body_text' => 'See attached', 'attachments' => $attachments,
        ]));
        $this->assertSame('Email sent successfully to Carl Read <carl@x.test>; dora@y.test, nobody.', $r['message']);
        $this->assertArrayNotHasKey('warning', $r);

        [$got] = self::$smtp->messages();
        $this->assertSame(['carl@x.test', 'dora@y.test'], $got['to']);
        $this->assertSame($user . '@example.com', $got['from']);
        $this->assertDoesNotMatchRegularExpression('/^X-(Injected|Type):/mi', $got['data']);
        $msg = self::parsed($got['data']);
        $this->assertSame('Plans', $msg['headers']['subject']);
        $this->assertSame('Pat Sender', $msg['headers']['from_name']);
        $files = array_values(array_filter($msg['parts'], static fn ($p) => $p['disposition'] === 'attachment'));
        $this->assertSame(
            [['notes.txt', 'text/plain', hash('sha256', 'hello notes')], ['..evilX-Injected: 1.txt', 'application/octet-stream', hash('sha256', 'hello')],
                ['attachment', 'application/octet-stream', hash('sha256', 'x')]],
            array_map(static fn ($p) => [$p['filename'], $p['type'], $p['sha256']], $files)
        );

        $sent = $dovecot->folderName('Sent');
        $uids = $dovecot->uids($user, $sent);
        $this->assertCount(1, $uids, 'one copy in the account\'s own Sent mailbox');
        $this->assertContains('\\Seen', $dovecot->flags($user, $sent, $uids[0]));
        $stream = imap_open($dovecot->mailbox($sent), $user, 'secret', OP_READONLY);
        $copy = imap_fetchbody($stream, $uids[0], '', FT_UID | FT_PEEK);
        imap_close($stream);
        $this->assertSame(rtrim($got['data']), rtrim($copy), 'the copy is the message as submitted');
        $this->assertSame(0, $dovecot->count($user, 'INBOX'));
    }

    public function testASentCopyThatCannotBeFiledKeepsTheSendASuccess(): void
    {
        $dovecot = Dovecot::shared('dot');
        $id = self::account($dovecot, 'ghost', ['port' => 1, 'email' => 'ghost-' . bin2hex(random_bytes(3)) . '@example.com']);
        $r = self::$api->ok(self::$api->post('send_mail', ['account_id' => $id, 'to' => 'carl@x.test', 'body' => 'hi']));
        $this->assertSame('Email sent successfully to carl@x.test.', $r['message']);
        $this->assertFalse($r['sent_copy']);
        $this->assertStringStartsWith('The message was sent, but its copy could not be filed in the Sent folder: ', $r['warning']);
        $this->assertCount(1, self::$smtp->messages());
        $this->assertStringContainsString('IMAP Append to Sent failed: ', self::$api->server->log());
        $msg = self::parsed(self::$smtp->messages()[0]['data']);
        $this->assertSame('(No Subject)', $msg['headers']['subject'], 'an absent subject is "(No Subject)"');
    }

    public function testRefusalsComeBeforeAnyConnection(): void
    {
        $dovecot = Dovecot::shared('dot');
        $user = $dovecot->addUser();
        $id = self::account($dovecot, $user);
        $blocked = self::account($dovecot, $user, ['email' => 'b-' . $user . '@example.com', 'smtp_host' => 'smtp.blocked.test']);
        self::$api->dns(['smtp.blocked.test' => ['a' => ['10.0.0.25']]]);
        $cases = [
            [['account_id' => $id, 'to' => '  '], "Recipient 'To' address is required."],
            [['account_id' => $id], "Recipient 'To' address is required."],
            [['account_id' => $id, 'to' => 'nobody, Jim <jim@>'], 'No valid recipient email address provided.'],
            [['account_id' => $blocked, 'to' => 'carl@x.test'], 'SMTP server host is not allowed.'],
        ];
        foreach ($cases as [$body, $error]) {
            $r = self::$api->post('send_mail', $body);
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']], json_encode($body));
        }
        $this->assertSame([], self::$smtp->messages());
        $this->assertSame(0, $dovecot->count($user, $dovecot->folderName('Sent')));
    }

    public function testAnUnknownAccountIsRefusedAndNeverSendsAsTheActiveOne(): void
    {
        $dovecot = Dovecot::shared('dot');
        $user = $dovecot->addUser();
        $active = self::account($dovecot, $user, ['is_active' => 1]);
        $gone = self::account($dovecot, $user, ['email' => 'gone-' . $user . '@example.com']);
        self::$api->db()->prepare('UPDATE mail_accounts SET is_active = 0 WHERE id != ?')->execute([$active]);
        self::$api->ok(self::$api->post('delete_account', ['account_id' => $gone]));
        $queued = (int) self::$api->rows('SELECT COUNT(*) AS n FROM outbox')[0]['n'];

        foreach (['send_mail' => ['to' => 'carl@x.test', 'body_text' => 'hi'], 'queue_mail' => ['to' => 'carl@x.test', 'body_text' => 'hi']] as $action => $body) {
            foreach ([$gone, 99999] as $id) {
                $r = self::$api->post($action, $body + ['account_id' => $id]);
                $this->assertSame([400, false, 'Account not found.'], [$r['status'], $r['json']['success'] ?? null, $r['json']['error'] ?? null], "$action $id");
            }
        }
        $this->assertSame([], self::$smtp->messages(), 'nothing went out as the active account');
        $this->assertSame(0, $dovecot->count($user, $dovecot->folderName('Sent')));
        $this->assertSame($queued, (int) self::$api->rows('SELECT COUNT(*) AS n FROM outbox')[0]['n']);
        // Without an id the active account still sends.
        self::$api->ok(self::$api->post('send_mail', ['to' => 'carl@x.test', 'body_text' => 'hi']));
        $this->assertSame($user . '@example.com', self::$smtp->messages()[0]['from']);
    }

    /** A server that closes before its greeting (it wants TLS first): the answer says so, its port masked. */
    public function testAServerThatSaysNothingIsNamedInTheAnswer(): void
    {
        $closing = SmtpStub::start(['greeting' => ['lines' => [], 'close' => true]]);
        try {
            $dovecot = Dovecot::shared('dot');
            $user = $dovecot->addUser();
            $silent = self::account($dovecot, $user, ['smtp_port' => $closing->port()]);
            $refused = self::account($dovecot, $user, ['email' => 'r-' . $user . '@example.com', 'smtp_port' => Net::freePort()]);
            $r = self::$api->post('send_mail', ['account_id' => $silent, 'to' => 'carl@x.test', 'subject' => 's', 'body' => 'b']);
            $this->assertSame([400, 'The SMTP server closed the connection before its greeting.'
                . ' A server that expects TLS from the first byte needs SSL on port 465.'], [$r['status'], $r['json']['error']]);
            $r = self::$api->post('send_mail', ['account_id' => $refused, 'to' => 'carl@x.test', 'subject' => 's', 'body' => 'b']);
            $this->assertMatchesRegularExpression('/^Could not connect to SMTP server \(localhost:\[port\]\): .+ \(\d+\)$/', $r['json']['error']);
        } finally {
            $closing->stop();
        }
    }

    public function testAnEmptySubjectStaysEmpty(): void
    {
        $dovecot = Dovecot::shared('dot');
        $id = self::account($dovecot, $dovecot->addUser());
        self::$api->ok(self::$api->post('send_mail', ['account_id' => $id, 'to' => 'carl@x.test', 'subject' => '', 'body_text' => 'x']));
        $this->assertContains(self::parsed(self::$smtp->messages()[0]['data'])['headers']['subject'], ['', null]);
    }
}
