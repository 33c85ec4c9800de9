<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Mail past the relay's bound on one literal (64 MB) through the built
 * archive and real Dovecot: a message with a 100 MB attachment opens with
 * its text and its list, reading none of the attachment (an ordinary message
 * still comes in one fetch); 80 MB of text opens with its beginning; the attachment downloads byte for byte while
 * the conversation's process and its relay hold a small part of it; a
 * backup of large messages is the server's mail in mboxrd form, byte for
 * byte; a link that drops, or a server that drips, in the middle of a
 * download cuts it short.
 */
final class LargeMessageTest extends TestCase
{
    private const MB = 1 << 20;
    /** The separator line of an exported message. */
    private const SEPARATOR = '/^From - (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d\d:\d\d:\d\d \d{4}\n/m';

    private static Dovecot $dovecot;

    public static function setUpBeforeClass(): void
    {
        self::$dovecot = Dovecot::shared('dot');
    }

    // ---- messages ----------------------------------------------------------

    /**
     * Writes a message to a file as it is made: a text part, then a file of
     * $size random bytes sent as Base64 lines (76 characters); returns the
     * file's path and the attachment's SHA-256.
     *
     * @return array{0:string, 1:string}
     */
    private static function messageWithFile(string $subject, string $text, string $name, int $size): array
    {
        $path = TempDir::make('large') . '/message.eml';
        $out = fopen($path, 'wb');
        fwrite($out, "From: Ann Example <ann@example.org>\r\nTo: bob@example.org\r\nSubject: $subject\r\n"
            . 'Message-ID: <' . bin2hex(random_bytes(8)) . "@example.org>\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n$text\r\n"
            . "--b1\r\nContent-Type: application/octet-stream; name=\"$name\"\r\nContent-Disposition: attachment; filename=\"$name\"\r\n"
            . "Content-Transfer-Encoding: base64\r\n\r\n");
        $hash = hash_init('sha256');
        for ($left = $size; $left > 0; $left -= strlen($block)) {
            $block = random_bytes(min($left, 57 * 16384));
            hash_update($hash, $block);
            fwrite($out, chunk_split(base64_encode($block), 76, "\r\n"));
        }
        fwrite($out, "--b1--\r\n");
        fclose($out);
        return [$path, hash_final($hash)];
    }

    /** mboxrd quoting, as the format defines it: a line beginning with ">"* and "From " gains one ">". */
    private static function mboxrd(string $message): string
    {
        return (string) preg_replace('/(?:^|(?<=[\r\n]))(>*From )/', '>$1', $message);
    }

    /** A fresh API server (its own conversation processes, whose peaks start at nothing) with the user's account. */
    private static function api(string $user, array $env = [], ?int $port = null): array
    {
        $api = new MailApi($env);
        return [$api, $api->addAccount(self::$dovecot, $user, 'secret', $port === null ? [] : ['port' => $port])];
    }

    /**
     * Downloads an action's reply into a hash; its status, headers, curl's
     * error ('' for a whole reply), length and SHA-256.
     *
     * @return array{status:int, headers:array<string,string>, error:string, bytes:int, sha256:string, head:string}
     */
    private static function download(MailApi $api, string $endpoint, array $query): array
    {
        $hash = hash_init('sha256');
        $bytes = 0;
        $head = '';
        $r = $api->server->download('/api/' . $endpoint . '?' . http_build_query($query), static function (string $piece) use ($hash, &$bytes, &$head): void {
            hash_update($hash, $piece);
            $bytes += strlen($piece);
            if (strlen($head) < 4096) {
                $head .= substr($piece, 0, 4096 - strlen($head));
            }
        });
        return $r + ['bytes' => $bytes, 'sha256' => hash_final($hash), 'head' => $head];
    }

    /**
     * Peak resident memory (VmHWM, kB) of the API server's IMAP
     * conversation processes and of their relays, each the largest of its kind.
     *
     * @return array{members:int, relays:int}
     */
    private static function peaks(MailApi $api): array
    {
        $peaks = ['members' => 0, 'relays' => 0];
        foreach (glob('/proc/[0-9]*') ?: [] as $dir) {
            $cmd = (string) @file_get_contents("$dir/cmdline");
            $kind = str_contains($cmd, "\0imap-member") ? 'members' : (str_contains($cmd, 'imap_relay.php') ? 'relays' : null);
            if ($kind === null || !str_contains((string) @file_get_contents("$dir/environ"), "PELAGO_DATA_DIR={$api->server->dataDir}\0")) {
                continue;
            }
            if (preg_match('/^VmHWM:\s+(\d+) kB/m', (string) @file_get_contents("$dir/status"), $m) === 1) {
                $peaks[$kind] = max($peaks[$kind], (int) $m[1]);
            }
        }
        return $peaks;
    }

    // ---- tests -------------------------------------------------------------

    /**
     * A 100 MB attachment (137 MB of Base64, past the bound on one literal):
     * the message opens with its text and lists the file by its structure;
     * the file downloads byte for byte, sent as it comes; the conversation's
     * process and its relay never hold half of it.
     */
    public function testAMessageWithA100MbAttachmentOpensAndTheFileDownloadsByteForByte(): void
    {
        $size = 100 * self::MB;
        $user = self::$dovecot->addUser();
        [$path, $sha] = self::messageWithFile('The disk image', 'The image, as you asked.', 'disk.img', $size);
        $uid = self::$dovecot->appendFile($user, 'INBOX', $path);
        unlink($path);
        [$api, $id] = self::api($user);
        try {
            $body = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $id, 'folder' => 'INBOX']);
            $this->assertSame(200, $body['status'], substr($body['body'], 0, 300) . substr($api->server->log(), -2000));
            $this->assertStringContainsString('The image, as you asked.', $body['json']['data']['text']);
            // Listed by its structure, unread: a Base64 size is exact but for the bytes its padding stands for.
            $listed = $body['json']['data']['attachments'];
            $this->assertSame([['disk.img', '2']], array_map(static fn (array $a): array => [$a['filename'], $a['part']], $listed));
            $this->assertEqualsWithDelta($size, $listed[0]['size'], 2);

            $opened = self::peaks($api);
            $file = self::download($api, 'attachment.php', ['account_id' => $id, 'uid' => $uid, 'part' => '2', 'folder' => 'INBOX',
                'filename' => 'disk.img']);
            $this->assertSame([200, '', $size, $sha], [$file['status'], $file['error'], $file['bytes'], $file['sha256']],
                substr($api->server->log(), -2000));
            $this->assertSame('chunked', $file['headers']['transfer-encoding'] ?? null, 'sent as it comes');
            $this->assertArrayNotHasKey('content-length', $file['headers']);
            // What the download added to the processes' peaks (an interpreter alone takes tens of megabytes).
            $peaks = self::peaks($api);
            $grew = ['members' => $peaks['members'] - $opened['members'], 'relays' => $peaks['relays'] - $opened['relays']];
            fwrite(STDERR, "\n[large] 100 MB download: member peak " . round($peaks['members'] / 1024) . ' MB (+'
                . round($grew['members'] / 1024) . ' MB), relay peak ' . round($peaks['relays'] / 1024) . ' MB (+'
                . round($grew['relays'] / 1024) . " MB)\n");
            $this->assertGreaterThan(0, $opened['members']);
            $this->assertLessThan($size / 1024 / 2, $grew['members'], 'the conversation process held the file');
            $this->assertLessThan($size / 1024 / 2, $grew['relays'], 'the relay held the file');
        } finally {
            $api->stop();
        }
    }

    /**
     * A message that is 80 MB of plain text (past the bound on one literal)
     * opens with its beginning and the notice that the rest is too large to
     * show; nothing from its end is read.
     */
    public function testAnOversizedTextOpensWithItsBeginningAndACutNotice(): void
    {
        $user = self::$dovecot->addUser();
        $path = TempDir::make('large') . '/text.eml';
        $out = fopen($path, 'wb');
        fwrite($out, "From: Ann Example <ann@example.org>\r\nTo: bob@example.org\r\nSubject: The log\r\nMIME-Version: 1.0\r\n"
            . "Content-Type: text/plain; charset=utf-8\r\n\r\nThe first line of the log.\r\n");
        $line = str_repeat('All quiet on the line. ', 3) . "\r\n";
        $block = str_repeat($line, intdiv(self::MB, strlen($line)));
        for ($i = 0; $i < 80; $i++) {
            fwrite($out, $block);
        }
        fwrite($out, "The last line of the log.\r\n");
        fclose($out);
        $uid = self::$dovecot->appendFile($user, 'INBOX', $path);
        unlink($path);
        [$api, $id] = self::api($user);
        try {
            $body = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $id, 'folder' => 'INBOX']);
            $this->assertSame(200, $body['status'], substr($body['body'], 0, 300) . substr($api->server->log(), -2000));
            $text = (string) $body['json']['data']['text'];
            $this->assertStringStartsWith('The first line of the log.', $text);
            $this->assertStringEndsWith('Export it to read it in full.]', $text);
            $this->assertStringNotContainsString('The last line of the log.', $text);
        } finally {
            $api->stop();
        }
    }

    /**
     * Opening asks the server for the text alone: a message whose attachment
     * outweighs a round trip is never fetched whole, nor is its attachment;
     * an ordinary one still comes whole in one exchange.
     */
    public function testOpeningFetchesNoAttachmentBytesAndAnOrdinaryMessageStaysOneFetch(): void
    {
        $user = self::$dovecot->addUser();
        $uids = [];
        foreach (['large' => 2 * self::MB, 'small' => 100 * 1024] as $kind => $size) {
            [$path] = self::messageWithFile("A $kind file", "The $kind file.", "$kind.bin", $size);
            $uids[$kind] = self::$dovecot->appendFile($user, 'INBOX', $path);
            unlink($path);
        }
        $proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        [$api, $id] = self::api($user, [], $proxy->port());
        try {
            $fetches = [];
            foreach ($uids as $kind => $uid) {
                $proxy->clear();
                $body = $api->get('get_body', ['uid' => (string) $uid, 'account_id' => $id, 'folder' => 'INBOX']);
                $this->assertSame(200, $body['status'], substr($body['body'], 0, 300));
                $this->assertStringContainsString("The $kind file.", $body['json']['data']['text']);
                $this->assertSame(["$kind.bin"], array_column($body['json']['data']['attachments'], 'filename'));
                $fetches[$kind] = array_values(array_filter($proxy->commands(), static fn (string $c): bool => stripos($c, 'FETCH') !== false
                    && preg_match('/BODY(?:\.PEEK)?\[(?:|TEXT|2)\]|RFC822(?![.A-Z])|RFC822\.TEXT/i', $c) === 1));
            }
            $this->assertSame([], $fetches['large'], 'the attachment, or the message whole, was fetched to open it');
            $this->assertCount(1, $fetches['small'], 'an ordinary message is fetched whole in one exchange');
        } finally {
            $api->stop();
            $proxy->stop();
        }
    }

    /**
     * A backup of messages each past the bound on one literal: the file is
     * the server's mail in mboxrd form byte for byte (its "From " lines
     * quoted), sent as it comes, while the conversation's process holds a
     * small part of one message.
     */
    public function testABackupOfMessagesPastTheLiteralBoundIsTheServersMailByteForByte(): void
    {
        $size = 50 * self::MB;
        $user = self::$dovecot->addUser();
        $expected = [];
        $uids = [];
        foreach ([1, 2] as $n) {
            [$path] = self::messageWithFile("Backup $n", "From the desk of Ann, part $n:\r\n>From the archive\r\nFrom", "part$n.bin", $size);
            $message = (string) file_get_contents($path);
            $this->assertGreaterThan(64 * self::MB, strlen($message));
            $uids[] = self::$dovecot->appendFile($user, 'INBOX', $path);
            unlink($path);
            $quoted = self::mboxrd($message) . "\n\n";
            unset($message);
            $expected[] = [strlen($quoted), hash('sha256', $quoted)];
            unset($quoted);
        }
        [$api, $id] = self::api($user);
        $file = TempDir::make('large') . '/backup.mbox';
        try {
            // The first message opened: its conversation runs, and what the backup adds to it is measured.
            $this->assertSame(200, $api->get('get_body', ['uid' => (string) $uids[0], 'account_id' => $id, 'folder' => 'INBOX'])['status']);
            $opened = self::peaks($api);
            $out = fopen($file, 'w+b');
            $r = $api->server->download('/api/mail.php?' . http_build_query(['action' => 'export_mbox', 'uids' => implode(',', $uids), 'account_id' => $id]),
                static function (string $piece) use ($out): void {
                    fwrite($out, $piece);
                });
            $this->assertSame([200, ''], [$r['status'], $r['error']], substr($api->server->log(), -2000));
            $this->assertSame('chunked', $r['headers']['transfer-encoding'] ?? null, 'sent as it comes');
            // Each message: its separator line, then its quoted bytes and the blank line after them.
            rewind($out);
            $got = [];
            foreach ($expected as [$length]) {
                $this->assertMatchesRegularExpression(self::SEPARATOR, (string) fgets($out));
                $hash = hash_init('sha256');
                for ($left = $length; $left > 0 && !feof($out); $left -= strlen($block)) {
                    $block = (string) fread($out, min($left, self::MB));
                    hash_update($hash, $block);
                }
                $got[] = [$length - $left, hash_final($hash)];
            }
            $this->assertTrue(fread($out, 1) === '' && feof($out), 'nothing after the last message');
            fclose($out);
            $this->assertSame($expected, $got);
            $peaks = self::peaks($api);
            $grew = ['members' => $peaks['members'] - $opened['members'], 'relays' => $peaks['relays'] - $opened['relays']];
            fwrite(STDERR, "\n[large] backup of 2 x " . round($expected[0][0] / self::MB) . ' MB: member peak '
                . round($peaks['members'] / 1024) . ' MB (+' . round($grew['members'] / 1024) . ' MB), relay peak '
                . round($peaks['relays'] / 1024) . ' MB (+' . round($grew['relays'] / 1024) . " MB)\n");
            $this->assertLessThan($expected[0][0] / 1024 / 2, $grew['members'], 'the conversation process held a message');
            $this->assertLessThan($expected[0][0] / 1024 / 2, $grew['relays'], 'the relay held a message');
        } finally {
            @unlink($file);
            $api->stop();
        }
    }

    /**
     * The link to the server drops after the download began (pieces of
     * 64 KB, a link cut after 400 KB): the reply ends without its last
     * chunk, which the client reads as a failed download, never a whole file.
     */
    public function testAnAttachmentDownloadWhoseLinkDropsIsCutShortNotAShortFile(): void
    {
        $user = self::$dovecot->addUser();
        [$path] = self::messageWithFile('Cut', 'The file.', 'cut.bin', self::MB);
        $uid = self::$dovecot->appendFile($user, 'INBOX', $path);
        unlink($path);
        $proxy = DropProxy::start(self::$dovecot->imapsPort(), 400000);
        $api = new MailApi(['PELAGO_IMAP_PIECE_KB' => '64']);
        try {
            $id = $api->insertAccount(['email' => "$user@proxy.example.com", 'host' => 'localhost', 'port' => $proxy->port(), 'username' => $user]);
            $file = self::download($api, 'attachment.php', ['account_id' => $id, 'uid' => $uid, 'part' => '2', 'folder' => 'INBOX',
                'filename' => 'cut.bin']);
            $this->assertGreaterThanOrEqual(1, $proxy->stats()['dropped'], 'the link was cut');
            $this->assertSame([200, 'transfer closed with outstanding read data remaining'], [$file['status'], $file['error']],
                $file['bytes'] . ' bytes');
            $this->assertGreaterThan(0, $file['bytes'], 'the download had begun');
            $this->assertLessThan(self::MB, $file['bytes']);
            $this->assertStringContainsString('[attachment.php] the download was cut short', $api->server->log());
        } finally {
            $api->stop();
            $proxy->stop();
        }
    }

    /**
     * The server drips a byte a second once the download began (its third
     * piece: the second is read before the reply begins, to know whether the
     * first is all of it): that piece's call ends at the call's bound (3 s here), and the
     * download is cut short rather than held open for as long as the server
     * drips. The wait is curl's own fail-safe, many times the bound.
     */
    public function testAnAttachmentDownloadOnADrippingServerIsCutShortAtTheCallsBound(): void
    {
        $user = self::$dovecot->addUser();
        [$path] = self::messageWithFile('Drip', 'The file.', 'drip.bin', self::MB);
        $uid = self::$dovecot->appendFile($user, 'INBOX', $path);
        unlink($path);
        $proxy = ImapFaultProxy::start(self::$dovecot->imapsPort());
        [$api, $id] = self::api($user, ['PELAGO_IMAP_PIECE_KB' => '64', 'PELAGO_IMAP_CALL_SECONDS' => '3'], $proxy->port());
        try {
            $proxy->fault('UID FETCH', 'trickle', 1, 'BODY.PEEK[2]', 2, '', ['delay' => 1.0]);
            $file = self::download($api, 'attachment.php', ['account_id' => $id, 'uid' => $uid, 'part' => '2', 'folder' => 'INBOX',
                'filename' => 'drip.bin']);
            $this->assertSame(['UID FETCH trickle'], $proxy->faultsMet(), implode("\n", $proxy->commands()));
            $this->assertSame([200, 'transfer closed with outstanding read data remaining'], [$file['status'], $file['error']],
                $file['bytes'] . ' bytes');
            $this->assertGreaterThan(0, $file['bytes'], 'the download had begun');
            $this->assertStringContainsString('[attachment.php] the download was cut short: ImapServerSilentException', $api->server->log());
        } finally {
            $api->stop();
            $proxy->stop();
        }
    }
}
