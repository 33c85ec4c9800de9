<?php
declare(strict_types=1);

namespace Pelago\Tests\Attachment;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\Net;
use PHPUnit\Framework\TestCase;

/**
 * attachment.php of the built archive against a real Dovecot: the headers that
 * keep active content out of the application's origin, types sniffed from the
 * bytes, the parameter checks, and the folder that names the message.
 */
final class AttachmentStreamTest extends TestCase
{
    private static MailApi $api;
    private static Dovecot $dovecot;
    private static string $user;
    private static int $accountId;
    private static int $uid;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
        self::$api = new MailApi();
        self::$user = self::$dovecot->addUser();
        self::$uid = self::$dovecot->append(self::$user, 'INBOX', (string) file_get_contents(__DIR__ . '/attachments.eml'));
        self::$accountId = self::$api->insertAccount(['host' => 'localhost', 'port' => self::$dovecot->imapsPort(),
            'username' => self::$user, 'password' => 'secret']);
    }

    public static function tearDownAfterClass(): void
    {
        self::$api->stop();
    }

    private static function fetch(array $query): array
    {
        return self::$api->server->get('attachment.php', $query);
    }

    public function testAnImageLoadGetsTheImageAndNoOtherContentLoadDoes(): void
    {
        // The one action that serves an image itself answers an image load; a style sheet, font, medium or frame of it is refused.
        $path = '/api/attachment.php?' . http_build_query(['account_id' => self::$accountId, 'uid' => self::$uid, 'part' => '2',
            'filename' => 'pixel.png', 'folder' => 'INBOX', 'inline' => '1']);
        $load = fn (string $dest, string $mode) => self::$api->server->request('GET', $path,
            ['Sec-Fetch-Dest' => $dest, 'Sec-Fetch-Mode' => $mode, 'Sec-Fetch-Site' => 'same-origin']);
        $image = $load('image', 'no-cors');
        self::assertSame([200, 'image/png'], [$image['status'], $image['headers']['content-type'] ?? null], $image['body']);
        foreach (['style' => 'no-cors', 'font' => 'cors', 'video' => 'no-cors', 'iframe' => 'navigate'] as $dest => $mode) {
            self::assertSame(403, $load($dest, $mode)['status'], $dest);
        }
    }

    /** @return array<string,array{0:string,1:string,2:bool,3:string,4:string}> part, filename, inline asked, type, disposition */
    public static function headerCases(): array
    {
        return [
            'image asked inline' => ['2', 'pixel.png', true, 'image/png', 'inline; filename="pixel.png"; filename*=UTF-8\'\'pixel.png'],
            'image as download' => ['2', 'pixel.png', false, 'image/png', 'attachment; filename="pixel.png"; filename*=UTF-8\'\'pixel.png'],
            'PDF declared octet-stream, sniffed, inline, name with a space' => ['3', 'my file.pdf', true, 'application/pdf',
                'inline; filename="my%20file.pdf"; filename*=UTF-8\'\'my%20file.pdf'],
            'HTML asked inline is an attachment' => ['4', 'page.html', true, 'text/html', 'attachment; filename="page.html"; filename*=UTF-8\'\'page.html'],
            'no file name' => ['2', '', false, 'image/png', 'attachment; filename="attachment"; filename*=UTF-8\'\'attachment'],
            'non-ASCII name' => ['3', 'Rechnung März.pdf', false, 'application/pdf',
                'attachment; filename="Rechnung%20M%C3%A4rz.pdf"; filename*=UTF-8\'\'Rechnung%20M%C3%A4rz.pdf'],
        ];
    }

    /** @dataProvider headerCases */
    public function testHeaders(string $part, string $filename, bool $inline, string $type, string $disposition): void
    {
        $query = ['account_id' => self::$accountId, 'uid' => self::$uid, 'part' => $part, 'filename' => $filename, 'folder' => 'INBOX'];
        if ($inline) {
            $query['inline'] = '1';
        }
        $r = self::fetch($query);
        self::assertSame(200, $r['status'], $r['body'] . self::$api->server->log());
        self::assertSame($type, $r['headers']['content-type']);
        self::assertSame($disposition, $r['headers']['content-disposition']);
        self::assertSame('binary', $r['headers']['content-transfer-encoding']);
        self::assertSame((string) strlen($r['body']), $r['headers']['content-length']);
        self::assertSame('private, max-age=86400', $r['headers']['cache-control']);
        self::assertSame('nosniff', $r['headers']['x-content-type-options']);
        self::assertSame('sandbox', $r['headers']['content-security-policy']);
        $ours = array_values(array_intersect(array_keys($r['headers']), ['content-type', 'content-disposition',
            'content-transfer-encoding', 'content-length', 'cache-control', 'content-security-policy']));
        self::assertSame(['content-type', 'content-disposition', 'content-transfer-encoding', 'cache-control',
            'content-security-policy', 'content-length'], $ours);
    }

    public function testBytesAreDecodedAndTheMessageStaysUnread(): void
    {
        $r = self::fetch(['account_id' => self::$accountId, 'uid' => self::$uid, 'part' => '3']);
        self::assertSame(200, $r['status']);
        self::assertStringStartsWith('%PDF-1.4', $r['body']);
        $html = self::fetch(['account_id' => self::$accountId, 'uid' => self::$uid, 'part' => '4']);
        self::assertSame("<!DOCTYPE html><html><body><script>alert(document.cookie)</script><p>hello</p></body></html>", $html['body']);
        self::assertNotContains('\\Seen', self::$dovecot->flags(self::$user, 'INBOX', self::$uid));
    }

    /** @return array<string,array{0:array<string,string>,1:int,2:string}> */
    public static function refusals(): array
    {
        return [
            'no part' => [['uid' => '1'], 400, 'Missing required parameters: account_id, uid, part'],
            'no uid' => [['part' => '2'], 400, 'Missing required parameters: account_id, uid, part'],
            'account id 0' => [['account_id' => '0', 'uid' => '1', 'part' => '2'], 400, 'Missing required parameters: account_id, uid, part'],
            'blank part' => [['uid' => '1', 'part' => '  '], 400, 'Missing required parameters: account_id, uid, part'],
            'uid range' => [['uid' => '1:*', 'part' => '2'], 400, 'Invalid message UID.'],
            'uid list' => [['uid' => '1,2', 'part' => '2'], 400, 'Invalid message UID.'],
            'part with text' => [['uid' => '1', 'part' => '2.MIME'], 400, 'Invalid attachment part.'],
            'part with a command tail' => [['uid' => '1', 'part' => '2] BODY[1'], 400, 'Invalid attachment part.'],
            'part that does not exist' => [['uid' => '1', 'part' => '9'], 404, 'Attachment not found.'],
            'nested part that does not exist' => [['uid' => '1', 'part' => '2.1'], 404, 'Attachment not found.'],
            'message that does not exist' => [['uid' => '999', 'part' => '2'], 404, 'Attachment not found.'],
        ];
    }

    /** @dataProvider refusals */
    public function testRefusals(array $query, int $status, string $text): void
    {
        if (isset($query['uid']) && $query['uid'] === '1') {
            $query['uid'] = (string) self::$uid;
        }
        $r = self::fetch($query + ['account_id' => self::$accountId]);
        self::assertSame($status, $r['status']);
        self::assertSame($text, $r['body']);
        self::assertArrayNotHasKey('content-disposition', $r['headers']);
    }

    public function testUnknownAccountAnswers500AndLogs(): void
    {
        $r = self::fetch(['account_id' => 987654, 'uid' => '1', 'part' => '2']);
        self::assertSame(500, $r['status']);
        self::assertSame('Error streaming attachment.', $r['body']);
        self::assertStringContainsString('[attachment.php] Account not found', self::$api->server->log());
    }

    public function testRefusedHostAnswers403WithoutConnecting(): void
    {
        // 127.0.0.2 is loopback but not on the allowlist: the guard refuses it.
        $port = Net::freePort();
        $listener = stream_socket_server('tcp://127.0.0.2:' . $port, $errno, $errstr);
        if ($listener === false) {
            self::markTestSkipped("cannot listen on 127.0.0.2: $errstr");
        }
        $id = self::$api->insertAccount(['host' => '127.0.0.2', 'port' => $port, 'ssl' => 0, 'username' => 'x', 'password' => 'y']);
        $r = self::fetch(['account_id' => $id, 'uid' => '1', 'part' => '2']);
        self::assertSame(403, $r['status']);
        self::assertSame('Mail server host is not allowed.', $r['body']);
        stream_set_blocking($listener, false);
        self::assertFalse(@stream_socket_accept($listener, 0), 'no connection reached the host');
        fclose($listener);
    }

    public function testWithoutASessionTheGuardAnswers(): void
    {
        $api = new MailApi();
        try {
            $api->server->resetCookies();
            $r = $api->server->get('attachment.php', ['account_id' => 1, 'uid' => '1', 'part' => '2']);
            self::assertSame(401, $r['status']);
        } finally {
            $api->stop();
        }
    }

    public function testTheFolderNamesTheMessage(): void
    {
        $d = self::$dovecot;
        $user = $d->addUser();
        $archive = $d->folderName('Archive');
        $mail = fn (string $body) => "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
            . "Content-Type: text/plain\r\n\r\nsee file\r\n--q\r\nContent-Type: text/plain; name=f.txt\r\n"
            . "Content-Disposition: attachment; filename=f.txt\r\n\r\n$body\r\n--q--\r\n";
        $uid = $d->append($user, 'INBOX', $mail('inbox file'));
        self::assertSame($uid, $d->append($user, $archive, $mail('archive file')));
        $id = self::$api->insertAccount(['host' => 'localhost', 'port' => $d->imapsPort(), 'username' => $user, 'password' => 'secret']);

        $get = fn (array $q) => self::fetch($q + ['account_id' => $id, 'uid' => $uid, 'part' => '2'])['body'];
        self::assertSame('inbox file', $get([]), 'no folder and nothing cached: INBOX');
        self::assertSame('archive file', $get(['folder' => 'Archive']));
        self::assertSame('inbox file', $get(['folder' => 'INBOX']));
        self::$api->db()->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender) VALUES (?, ?, 'Archive', 'a@example.com')")
            ->execute([$id, (string) $uid]);
        self::assertSame('archive file', $get([]), 'no folder: the cached header\'s');
        self::assertSame('inbox file', $get(['folder' => 'INBOX']), 'a named folder wins');
    }
}
