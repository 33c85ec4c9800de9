<?php
// The real test servers themselves: each one answers real clients the way the
// other suites rely on (PHP's imap extension, PHP streams, curl).
declare(strict_types=1);

namespace Pelago\Tests\Servers;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\HttpsStub;
use Pelago\Tests\Support\SmtpServer;
use Pelago\Tests\Support\SmtpStub;
use PHPUnit\Framework\TestCase;

final class ServersTest extends TestCase
{
    private const MESSAGE = "From: a@example.com\r\nTo: b@example.com\r\nSubject: Hello\r\n\r\nBody line\r\n";

    protected function tearDown(): void
    {
        // c-client keeps errors for the end of the request otherwise
        imap_errors();
        imap_alerts();
    }

    /** @return \IMAP\Connection */
    private static function open(Dovecot $d, string $user, string $folder = 'INBOX', ?string $mailbox = null)
    {
        $m = @imap_open($mailbox ?? $d->mailbox($folder), $user, 'secret', 0, 0);
        self::assertNotFalse($m, 'imap_open: ' . implode('; ', imap_errors() ?: []));
        return $m;
    }

    public static function layouts(): array
    {
        return [
            'dot' => ['dot', [
                'INBOX' => [], 'INBOX.Sent' => [], 'INBOX.Drafts' => [], 'INBOX.Junk' => [],
                'INBOX.Trash' => [], 'INBOX.Archive' => [],
            ]],
            'slash' => ['slash', [
                'INBOX' => [], 'Sent' => ['\Sent'], 'Drafts' => ['\Drafts'], 'Junk' => ['\Junk'],
                'Trash' => ['\Trash'], 'Archive' => ['\Archive'],
            ]],
        ];
    }

    /** @dataProvider layouts */
    public function testLayoutFoldersOverImaps(string $layout, array $expected): void
    {
        $d = Dovecot::shared($layout);
        $user = $d->addUser();
        $m = self::open($d, $user);
        $seen = [];
        foreach (imap_getmailboxes($m, $d->mailbox(''), '*') as $box) {
            $seen[] = substr(mb_convert_encoding($box->name, 'UTF-8', 'UTF7-IMAP'), strpos($box->name, '}') + 1);
        }
        imap_close($m);
        sort($seen);
        $names = array_keys($expected);
        sort($names);
        self::assertSame($names, $seen);

        $folders = $d->folders($user);
        foreach ($expected as $name => $special) {
            self::assertSame($special, array_values(array_intersect($folders[$name], ['\Sent', '\Drafts', '\Junk', '\Trash', '\Archive'])), $name);
        }
        self::assertSame($d->folderName('Sent'), $layout === 'dot' ? 'INBOX.Sent' : 'Sent');
        self::assertSame($d->folderName('Projects/2024'), $layout === 'dot' ? 'INBOX.Projects.2024' : 'Projects/2024');
    }

    public function testAppendFlagsAndExpungeSeenByTheImapExtension(): void
    {
        $d = Dovecot::shared('slash');
        $user = $d->addUser();
        $folder = 'Entwürfe/Ältere';
        $d->createFolder($user, $folder);
        $uid = $d->append($user, $folder, self::MESSAGE, ['\Seen', '$Forwarded'], 1797000000);
        $second = $d->append($user, $folder, self::MESSAGE);
        self::assertSame($uid + 1, $second);

        $m = self::open($d, $user, $folder);
        self::assertSame(2, imap_num_msg($m));
        $o = imap_fetch_overview($m, (string) $uid, FT_UID)[0];
        self::assertSame('Hello', $o->subject);
        self::assertSame(1, $o->seen);
        self::assertStringContainsString('Body line', imap_body($m, $uid, FT_UID | FT_PEEK));
        imap_setflag_full($m, (string) $second, '\\Flagged', ST_UID);
        imap_clearflag_full($m, (string) $uid, '\\Seen', ST_UID);
        imap_close($m);

        self::assertSame(['\Flagged'], $d->flags($user, $folder, $second));
        self::assertSame(['$Forwarded'], $d->flags($user, $folder, $uid));
        $d->setFlags($user, $folder, $uid, ['\Answered']);
        self::assertSame(['\Answered'], $d->flags($user, $folder, $uid));

        $d->expunge($user, $folder, [$uid]);
        self::assertSame(1, $d->count($user, $folder));
        self::assertSame([$second], $d->uids($user, $folder));
    }

    public function testSeedKeepsOrderFlagsAndDates(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $uids = $d->seed($user, 'INBOX.Archive', 300, fn (int $i) => [
            'raw' => "Subject: Seed $i\r\n\r\nbody $i\r\n",
            'flags' => $i % 2 ? ['\Seen'] : [],
            'date' => 1797000000 + $i * 60,
        ]);
        self::assertSame(range(1, 300), $uids);
        self::assertSame(300, $d->count($user, 'INBOX.Archive'));
        self::assertSame(['\Seen'], $d->flags($user, 'INBOX.Archive', 2));
        self::assertSame([], $d->flags($user, 'INBOX.Archive', 3));

        $m = self::open($d, $user, 'INBOX.Archive');
        $o = imap_fetch_overview($m, '150', FT_UID)[0];
        imap_close($m);
        self::assertSame('Seed 149', $o->subject);

        $plain = $d->seed($user, 'INBOX', 50);
        self::assertCount(50, $plain);
    }

    public function testStarttlsPortOffersStarttlsAndTakesLogins(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser('plain-' . bin2hex(random_bytes(3)), 'pa ss"word');
        $s = stream_socket_client('tcp://localhost:' . $d->imapPort(), $errno, $errstr, 5);
        self::assertStringStartsWith('* OK', fgets($s));
        fwrite($s, "a CAPABILITY\r\n");
        self::assertStringContainsString('STARTTLS', fgets($s));
        fgets($s);
        fwrite($s, "b LOGIN \"$user\" \"pa ss\\\"word\"\r\n");
        self::assertStringStartsWith('b OK', self::tagged($s, 'b'));
        fclose($s);
    }

    private static function tagged($s, string $tag): string
    {
        while (($line = fgets($s)) !== false && !str_starts_with($line, "$tag ")) {
        }
        return (string) $line;
    }

    public function testDropProxyCutsMidFetch(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $text = str_repeat(str_repeat('x', 76) . "\r\n", 26000); // about 2 MB
        $uid = $d->append($user, 'INBOX', "Subject: Big\r\n\r\n" . $text);
        $proxy = DropProxy::start($d->imapsPort());
        $mailbox = '{localhost:' . $proxy->port() . '/imap/ssl}INBOX';

        $m = self::open($d, $user, mailbox: $mailbox);
        $afterLogin = $proxy->stats()['server_bytes'][0];
        self::assertSame(strlen($text), strlen(imap_body($m, $uid, FT_UID | FT_PEEK)));
        imap_close($m);

        // the same login again passes, the 2 MB body does not
        $proxy->set($afterLogin + 200000);
        $m = self::open($d, $user, mailbox: $mailbox);
        $body = @imap_body($m, $uid, FT_UID | FT_PEEK);
        self::assertTrue($body === false || strlen($body) < strlen($text));
        $stats = $proxy->stats();
        self::assertSame(1, $stats['dropped']);
        self::assertSame($afterLogin + 200000, $stats['server_bytes'][1]);
        @imap_close($m);
        $proxy->stop();
    }

    /** A minimal SMTP client on PHP streams, enough to prove the server. */
    private static function smtpSend($s, bool $starttls, string $user, string $password): array
    {
        $replies = [];
        $read = function () use ($s, &$replies): string {
            $all = '';
            do {
                $line = (string) fgets($s);
                $all .= $line;
            } while (isset($line[3]) && $line[3] === '-');
            $replies[] = $all;
            return $all;
        };
        $cmd = function (string $line) use ($s, $read): string {
            fwrite($s, $line . "\r\n");
            return $read();
        };
        $read();
        $cmd('EHLO client.example');
        if ($starttls) {
            $cmd('STARTTLS');
            stream_socket_enable_crypto($s, true, STREAM_CRYPTO_METHOD_TLS_CLIENT);
            $cmd('EHLO client.example');
        }
        $cmd('AUTH LOGIN');
        $cmd(base64_encode($user));
        $auth = $cmd(base64_encode($password));
        if (str_starts_with($auth, '235')) {
            $cmd('MAIL FROM:<a@example.com>');
            $cmd('RCPT TO:<b@example.com>');
            $cmd('RCPT TO:<c@example.com>');
            $cmd('DATA');
            $cmd(str_replace("\r\n.", "\r\n..", self::MESSAGE . ".starts with a dot\r\n") . '.');
        }
        $cmd('QUIT');
        return $replies;
    }

    public function testSmtpServerOverStarttlsAndImplicitTls(): void
    {
        $smtp = SmtpServer::start(['user' => 'sender', 'password' => 'pw']);
        $plain = stream_socket_client('tcp://localhost:' . $smtp->starttlsPort(), $errno, $errstr, 5,
            STREAM_CLIENT_CONNECT, stream_context_create(['ssl' => ['peer_name' => 'localhost']]));
        $replies = self::smtpSend($plain, true, 'sender', 'pw');
        self::assertStringContainsString('STARTTLS', $replies[1]);
        self::assertStringNotContainsString('AUTH', $replies[1]); // only after STARTTLS
        self::assertStringContainsString('AUTH LOGIN PLAIN', $replies[3]);

        $tls = stream_socket_client('tls://localhost:' . $smtp->tlsPort(), $errno, $errstr, 5);
        self::smtpSend($tls, false, 'sender', 'pw');
        $bad = stream_socket_client('tls://localhost:' . $smtp->tlsPort(), $errno, $errstr, 5);
        $replies = self::smtpSend($bad, false, 'sender', 'nope');
        self::assertStringStartsWith('535', $replies[4]);

        $messages = $smtp->waitForMessages(2);
        self::assertCount(2, $messages);
        foreach ([['starttls', $messages[0]], ['tls', $messages[1]]] as [$port, $msg]) {
            self::assertSame($port, $msg['port']);
            self::assertTrue($msg['tls']);
            self::assertSame('a@example.com', $msg['from']);
            self::assertSame(['b@example.com', 'c@example.com'], $msg['to']);
            self::assertSame('sender', $msg['auth_user']);
            self::assertSame(self::MESSAGE . ".starts with a dot\r\n", $msg['data']);
        }
        $smtp->stop();
    }

    public function testSmtpServerWithUntrustedCertificateIsRefused(): void
    {
        $smtp = SmtpServer::start(['untrusted' => true]);
        $s = @stream_socket_client('tls://localhost:' . $smtp->tlsPort(), $errno, $errstr, 5);
        self::assertFalse($s);
        $smtp->stop();
    }

    public function testSmtpStubPlaysItsScript(): void
    {
        $stub = SmtpStub::start([
            'greeting' => ['220-stub.example first line', '220 stub.example ready'],
            'replies' => [
                'EHLO' => ['250-stub.example', '250 AUTH LOGIN'],
                'RCPT' => ['seq' => ['250 ok', '550 5.1.1 no such user']],
                'STARTTLS' => '454 4.7.0 TLS not available',
                'QUIT' => '250 odd',
            ],
        ]);
        $s = stream_socket_client('tcp://localhost:' . $stub->port(), $errno, $errstr, 5);
        $read = function () use ($s): string {
            $all = '';
            do {
                $line = (string) fgets($s);
                $all .= $line;
            } while (isset($line[3]) && $line[3] === '-');
            return $all;
        };
        self::assertSame("220-stub.example first line\r\n220 stub.example ready\r\n", $read());
        $answers = [];
        foreach (['EHLO me', 'STARTTLS', 'MAIL FROM:<a@x>', 'RCPT TO:<b@x>', 'RCPT TO:<c@x>', 'DATA'] as $c) {
            fwrite($s, "$c\r\n");
            $answers[] = strtok($read(), "\r\n");
        }
        fwrite($s, "Subject: x\r\n\r\n..dot\r\n.\r\n");
        $answers[] = strtok($read(), "\r\n");
        fwrite($s, "QUIT\r\n");
        $answers[] = strtok($read(), "\r\n");
        self::assertSame(['250-stub.example', '454 4.7.0 TLS not available', '250 2.1.0 OK', '250 ok',
            '550 5.1.1 no such user', '354 End data with <CR><LF>.<CR><LF>', '250 2.0.0 Ok: queued', '250 odd'], $answers);
        self::assertSame('', (string) fread($s, 10)); // closed after QUIT
        self::assertSame(['EHLO me', 'STARTTLS', 'MAIL FROM:<a@x>', 'RCPT TO:<b@x>', 'RCPT TO:<c@x>', 'DATA',
            '<message 20 bytes>', 'QUIT'], $stub->commands());
        self::assertSame(["Subject: x\r\n\r\n.dot\r\n"], $stub->messages());
        $stub->stop();
    }

    public function testHttpsStubRecordsAndAnswersWithVerificationOn(): void
    {
        $stub = HttpsStub::start();
        $stub->on('POST', '/v1/report', 201, '{"id":7}', ['X-Request-Id' => 'r1']);
        $c = curl_init($stub->url('/v1/report?lang=de'));
        curl_setopt_array($c, [CURLOPT_RETURNTRANSFER => true, CURLOPT_POSTFIELDS => '{"a":1}',
            CURLOPT_HTTPHEADER => ['Content-Type: application/json'], CURLOPT_HEADER => true,
            CURLOPT_CAINFO => getenv('SSL_CERT_FILE')]);
        $out = curl_exec($c);
        self::assertNotFalse($out, curl_error($c));
        self::assertSame(201, curl_getinfo($c, CURLINFO_RESPONSE_CODE));
        self::assertStringContainsString("X-Request-Id: r1\r\n", $out);
        self::assertStringEndsWith('{"id":7}', $out);
        self::assertSame('{}', file_get_contents($stub->url('/other')));

        $requests = $stub->requests();
        self::assertSame(['POST', 'GET'], array_column($requests, 'method'));
        self::assertSame(['/v1/report?lang=de', '/other'], array_column($requests, 'path'));
        self::assertSame('{"a":1}', $requests[0]['body']);
        self::assertSame('application/json', $requests[0]['headers']['content-type']);
        $stub->clear();
        self::assertSame([], $stub->requests());
        $stub->stop();

        $untrusted = HttpsStub::start(untrusted: true);
        $c = curl_init($untrusted->url('/'));
        curl_setopt_array($c, [CURLOPT_RETURNTRANSFER => true, CURLOPT_CAINFO => getenv('SSL_CERT_FILE')]);
        self::assertFalse(curl_exec($c));
        self::assertSame(CURLE_SSL_CACERT, curl_errno($c));
        self::assertSame([], $untrusted->requests());
        $untrusted->stop();
    }
}
