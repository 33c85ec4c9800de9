<?php
// The engine against a scripted raw server: odd but valid replies, refusals,
// silence, a refused STARTTLS, QUIT answered oddly or not at all, and a
// connection dropped after the message. Once the server has taken the
// message (250 after DATA) the send counts as done; before that, it fails.
declare(strict_types=1);

namespace Pelago\Tests\Smtp;

use Pelago\Tests\Support\SmtpStub;
use PHPUnit\Framework\TestCase;

require_once PELAGO_REPO . '/api/SmtpService.php';

final class OddServerTest extends TestCase
{
    private static SmtpStub $stub;

    public static function setUpBeforeClass(): void
    {
        self::$stub = SmtpStub::start();
    }

    public static function tearDownAfterClass(): void
    {
        self::$stub->stop();
    }

    /** Sends one message to the stub playing $script; returns the submitted text. */
    private function send(array $script, array $config = []): string
    {
        self::$stub->script($script);
        self::$stub->clear();
        $smtp = new \SmtpService($config + [
            'host' => 'localhost', 'port' => 587, 'ssl' => true, 'validate_cert' => true,
            'username' => 'user', 'password' => 'secret', 'from_email' => 'sender@example.com',
        ]);
        $port = self::$stub->port();
        $smtp->dial = fn (string $host, int $p): string => '127.0.0.1:' . $port;
        $smtp->timeout = 0.5;
        return $smtp->send('bob@example.org', 'Hello', '<p>Hi</p>');
    }

    /** @return list<string> lines the stub received, the message as "<message>", the stub's own notes left out */
    private function commands(?SmtpStub $stub = null): array
    {
        $lines = array_filter(($stub ?? self::$stub)->commands(), fn (string $l): bool => !str_starts_with($l, '<stub error'));
        return array_values(array_map(fn (string $l): string => str_starts_with($l, '<message ') ? '<message>' : $l, $lines));
    }

    /** @return list<string> verbs the stub received */
    private function verbs(): array
    {
        return array_map(fn (string $l): string => strtoupper(strtok($l, ' ')), $this->commands());
    }

    /** @return array<string,array{array}> */
    public static function acceptedOddities(): array
    {
        return [
            'multi-line greeting' => [['greeting' => ['220-mail.example.org ESMTP', '220-no spam please', '220 ready']]],
            'bare 250 to EHLO' => [['replies' => ['EHLO' => '250']]],
            'bare codes everywhere' => [['greeting' => '220', 'replies' => ['EHLO' => ['250-x', '250'], 'MAIL' => '250', 'RCPT' => '251', 'DATA_END' => '250']]],
            'QUIT answered 250' => [['replies' => ['QUIT' => '250 2.0.0 odd but fine']]],
            'QUIT answered 5xx' => [['replies' => ['QUIT' => '500 5.5.1 what']]],
            'QUIT never answered' => [['replies' => ['QUIT' => ['silent' => true]]]],
            'connection closed instead of a QUIT reply' => [['replies' => ['QUIT' => ['lines' => [], 'close' => true]]]],
        ];
    }

    /** @dataProvider acceptedOddities */
    public function testOddRepliesStillDeliverOnce(array $script): void
    {
        $text = $this->send($script);
        $this->assertSame([$text], self::$stub->messages());
        $this->assertSame(['EHLO localhost', 'STARTTLS', 'EHLO localhost', 'AUTH LOGIN', base64_encode('user'), base64_encode('secret'),
            'MAIL FROM:<sender@example.com>', 'RCPT TO:<bob@example.org>', 'DATA', '<message>', 'QUIT'], $this->commands());
    }

    /** @return array<string,array{array,string,list<string>}> script, failure, verbs that must not have been sent */
    public static function failures(): array
    {
        $never = ['MAIL', 'RCPT', 'DATA', 'AUTH'];
        return [
            // No reply at all: the failure says what happened instead of an empty reply.
            'silent greeting' => [['greeting' => ['silent' => true]], 'The SMTP server sent no greeting within 0.5 seconds. A server that expects TLS from the first byte needs SSL on port 465.', ['EHLO']],
            'closed before the greeting' => [['greeting' => ['lines' => [], 'close' => true]],
                'The SMTP server closed the connection before its greeting. A server that expects TLS from the first byte needs SSL on port 465.', ['EHLO']],
            'greeting refused' => [['greeting' => '554 5.7.1 go away'], 'SMTP Error [Code 554]: 554 5.7.1 go away', ['EHLO']],
            'silence after EHLO' => [['replies' => ['EHLO' => ['silent' => true]]], 'The SMTP server did not answer EHLO within 0.5 seconds.', $never],
            'closed after the password' => [['replies' => ['AUTH_CONTINUE' => ['seq' => ['334 VXNlcm5hbWU6', ['lines' => [], 'close' => true]]]]],
                'The SMTP server closed the connection without answering AUTH LOGIN.', ['MAIL', 'RCPT', 'DATA']],
            'closed after a recipient' => [['replies' => ['RCPT' => ['lines' => [], 'close' => true]]],
                'The SMTP server closed the connection without answering RCPT TO.', ['DATA']],
            'STARTTLS refused (454)' => [['replies' => ['STARTTLS' => '454 4.7.0 TLS not available']],
                'SMTP Error [Code 454]: 454 4.7.0 TLS not available', $never],
            'STARTTLS unknown (502)' => [['replies' => ['EHLO' => ['250-localhost', '250 8BITMIME'], 'STARTTLS' => '502 5.5.2 not recognized']],
                'SMTP Error [Code 502]: 502 5.5.2 not recognized', $never],
            'STARTTLS accepted with 250' => [['replies' => ['STARTTLS' => '250 sure']], 'SMTP Error [Code 250]: 250 sure', $never],
            'AUTH refused' => [['replies' => ['AUTH' => '535 5.7.8 Authentication credentials invalid']],
                'SMTP Error [Code 535]: 535 5.7.8 Authentication credentials invalid', ['MAIL', 'RCPT', 'DATA']],
            'sender refused' => [['replies' => ['MAIL' => '553 5.7.1 not yours']], 'SMTP Error [Code 553]: 553 5.7.1 not yours', ['RCPT', 'DATA']],
            'DATA refused' => [['replies' => ['DATA' => '554 5.5.1 no valid recipients']], 'SMTP Error [Code 554]: 554 5.5.1 no valid recipients', ['<MESSAGE>', 'QUIT']],
            'message refused' => [['replies' => ['DATA_END' => '552 5.3.4 too big']], 'SMTP Error [Code 552]: 552 5.3.4 too big', ['QUIT']],
            'connection closed after the message' => [['replies' => ['DATA_END' => ['lines' => [], 'close' => true]]],
                'The SMTP server closed the connection without answering the message.', ['QUIT']],
            'silence after the message' => [['replies' => ['DATA_END' => ['silent' => true]]], 'The SMTP server did not answer the message within 0.5 seconds.', ['QUIT']],
            'connection closed after DATA' => [['replies' => ['DATA' => ['lines' => [], 'close' => true]]],
                'The SMTP server closed the connection without answering DATA.', ['<MESSAGE>', 'QUIT']],
        ];
    }

    /** @dataProvider failures */
    public function testFailuresReportTheServersWordsAndStop(array $script, string $error, array $notSent): void
    {
        try {
            $this->send($script);
            $this->fail('reported as sent');
        } catch (\SmtpException $e) {
            $this->assertSame($error, $e->getMessage());
        }
        $verbs = $this->verbs();
        foreach ($notSent as $verb) {
            $this->assertNotContains($verb, $verbs);
        }
    }

    public function testStartTlsWithAnUntrustedCertificateNeverSubmits(): void
    {
        $stub = SmtpStub::start(['untrusted' => true]);
        try {
            $smtp = new \SmtpService(['host' => 'localhost', 'port' => 587, 'ssl' => false, 'username' => 'user', 'password' => 'secret']);
            $port = $stub->port();
            $smtp->dial = fn (string $host, int $p): string => '127.0.0.1:' . $port;
            try {
                $smtp->send('bob@example.org', 'Hello', 'Hi');
                $this->fail('sent');
            } catch (\SmtpException $e) {
                $this->assertSame('STARTTLS negotiation failed with localhost', $e->getMessage());
            }
            $this->assertSame(['EHLO localhost', 'STARTTLS'], $this->commands($stub));
        } finally {
            $stub->stop();
        }
    }

    public function testSubmittedTextEndsWithTheClosingBoundaryNotTheEndOfData(): void
    {
        $text = $this->send([]);
        $this->assertMatchesRegularExpression('/\r\n--=_pelago_alt_[0-9a-f]{32}--\r\n$/', $text);
        $this->assertStringNotContainsString("\r\n.\r\n", $text);
    }
}
