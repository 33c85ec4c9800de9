<?php
// The SMTP reply reader against scripted bytes from an in-process loopback
// peer: where a reply ends, which code it carries, and what a failure says.
declare(strict_types=1);

namespace Pelago\Tests\Smtp;

use PHPUnit\Framework\TestCase;

require_once PELAGO_REPO . '/api/SmtpService.php';

final class ReplyReaderTest extends TestCase
{
    /** @var resource */
    private $listener;
    /** @var resource|null */
    private $peer = null;
    private \SmtpService $smtp;

    protected function setUp(): void
    {
        $this->listener = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
        $name = stream_socket_get_name($this->listener, false);
        $port = (int) substr($name, strrpos($name, ':') + 1);
        $this->smtp = new \SmtpService(['host' => '127.0.0.1', 'port' => $port, 'ssl' => false]);
        $this->smtp->timeout = 0.3;
        $this->smtp->connect();
        $this->peer = stream_socket_accept($this->listener, 5);
    }

    protected function tearDown(): void
    {
        $this->smtp->close();
        if (is_resource($this->peer)) {
            fclose($this->peer);
        }
        fclose($this->listener);
    }

    /** @return array<string,array{string,list<int>,string,string}> bytes sent, accepted codes, reply read, what remains */
    public static function accepted(): array
    {
        $long = '250-' . str_repeat('x', 1500) . "\r\n";
        return [
            'single line' => ["220 ready\r\n", [220], "220 ready\r\n", ''],
            'multi-line EHLO' => ["250-mail.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n354 next\r\n", [250],
                "250-mail.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n", "354 next\r\n"],
            'bare code ends the reply' => ["250-a\r\n250\r\n221 bye\r\n", [250], "250-a\r\n250\r\n", "221 bye\r\n"],
            'bare code with blanks' => ["250 \r\n221 bye\r\n", [250], "250 \r\n", "221 bye\r\n"],
            'multi-line greeting' => ["220-first\r\n220-second\r\n220 third\r\n", [220], "220-first\r\n220-second\r\n220 third\r\n", ''],
            'line over 1023 bytes' => [$long . "250 ok\r\n", [250], $long . "250 ok\r\n", ''],
            'one of several codes' => ["251 will forward\r\n", [250, 251], "251 will forward\r\n", ''],
        ];
    }

    /** @dataProvider accepted */
    public function testReadsOneWholeReply(string $bytes, array $expect, string $reply, string $rest): void
    {
        fwrite($this->peer, $bytes);
        $this->assertSame($reply, $this->smtp->readExpectedResponse($expect));
        if ($rest !== '') {
            // the next reply starts exactly where this one ended
            $this->assertSame($rest, $this->smtp->readExpectedResponse([(int) substr($rest, 0, 3)]));
        }
    }

    /** @return array<string,array{?string,list<int>,int,string}> bytes sent (null: silence, then close), accepted codes, code, error */
    public static function refused(): array
    {
        return [
            'other code' => ["550-no such user\r\n550 really not\r\n", [250], 550, "SMTP Error [Code 550]: 550-no such user\r\n550 really not"],
            // Nothing at all: the failure names what happened to the awaited greeting.
            'silence until the time-out' => [null, [220], 0, 'The SMTP server sent no greeting within 0.3 seconds. A server that expects TLS from the first byte needs SSL on port 465.'],
            'closed without a word' => ['', [220], 0, 'The SMTP server closed the connection before its greeting. A server that expects TLS from the first byte needs SSL on port 465.'],
            'no digits' => ["hello there\r\n", [220], 0, 'SMTP Error [Code 0]: hello there'],
            'temporary failure' => ["421 4.3.2 shutting down\r\n", [250], 421, 'SMTP Error [Code 421]: 421 4.3.2 shutting down'],
        ];
    }

    /** @dataProvider refused */
    public function testRefusedReplyFailsWithCodeAndText(?string $bytes, array $expect, int $code, string $error): void
    {
        if ($bytes !== null) {
            fwrite($this->peer, $bytes);
            if ($bytes === '') {
                fclose($this->peer);
                $this->peer = null;
            }
        }
        try {
            $this->smtp->readExpectedResponse($expect);
            $this->fail('reply accepted');
        } catch (\SmtpException $e) {
            $this->assertSame($error, $e->getMessage());
            $this->assertSame($code, $e->getCode());
        }
    }

    public function testPeerThatStopsReadingMidMessageFailsWithinTheBudget(): void
    {
        // far more than the socket buffers hold, to a peer that never reads
        fwrite($this->peer, "354 go ahead\r\n");
        try {
            $this->smtp->data(str_repeat("QUJD\r\n", 4_000_000));
            $this->fail('message accepted');
        } catch (\SmtpException $e) {
            $this->assertSame('The SMTP server did not answer the message within 0.3 seconds.', $e->getMessage());
        }
    }

    public function testCommandWithLineBreakNeverReachesTheServer(): void
    {
        foreach (["RCPT TO:<a@b.test>\r\nDATA", "MAIL FROM:<a@b.test>\nRSET", "NOOP\r"] as $command) {
            try {
                $this->smtp->sendCommand($command, [250]);
                $this->fail('command sent');
            } catch (\SmtpException) {
            }
        }
        stream_set_blocking($this->peer, false);
        $this->assertSame('', (string) fread($this->peer, 100));
    }
}
