<?php
// Connection roads, certificate checks and authentication against our real
// aiosmtpd server (STARTTLS and implicit TLS listeners, AUTH LOGIN). Port 465
// cannot be bound on loopback by the tests, so the engine's `dial` seam sends
// the configured (host, port) to the listener a case needs; the configured
// values still decide the road, the certificate name and the error texts.
declare(strict_types=1);

namespace Pelago\Tests\Smtp;

use Pelago\Tests\Support\SmtpServer;
use PHPUnit\Framework\TestCase;

require_once PELAGO_REPO . '/api/SmtpService.php';

final class ConnectionTest extends TestCase
{
    private static SmtpServer $server;
    private static SmtpServer $untrusted;
    /** @var list<string> */
    private array $transcript = [];

    public static function setUpBeforeClass(): void
    {
        self::$server = SmtpServer::start(['reject_rcpt' => ['refused@example.net']]);
        self::$untrusted = SmtpServer::start(['untrusted' => true]);
    }

    public static function tearDownAfterClass(): void
    {
        self::$server->stop();
        self::$untrusted->stop();
    }

    protected function setUp(): void
    {
        self::$server->clear();
        self::$untrusted->clear();
    }

    protected function tearDown(): void
    {
        \DnsResolver::$override = null;
    }

    /** @return array<string,array{string,array<string,mixed>}> host => its DNS answers */
    public static function refusedHosts(): array
    {
        return [
            'private literal' => ['10.0.0.5', []],
            'site-local v6 literal' => ['fec0::1', []],
            'name pointing at a private address' => ['smtp.inside.example', ['a' => ['192.168.1.5']]],
            'name with no records' => ['smtp.nowhere.example', []],
        ];
    }

    /** @dataProvider refusedHosts */
    public function testTheHostGuardStandsBeforeEveryConnection(string $host, array $records): void
    {
        \DnsResolver::$override = fn (string $name) => $name === $host ? $records : null;
        $smtp = $this->smtp(['host' => $host], self::$server->starttlsPort());
        $dialled = false;
        $smtp->dial = function () use (&$dialled): string {
            $dialled = true;
            return '127.0.0.1:1';
        };
        try {
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $this->fail('sent through a refused host');
        } catch (\SmtpException $e) {
            $this->assertSame('SMTP server host is not allowed.', $e->getMessage());
        }
        $this->assertFalse($dialled, 'a connection was attempted');
    }

    public function testTheConnectionGoesToTheAddressTheGuardApproved(): void
    {
        // A rebinding name: public at the guard's question, loopback at any later one.
        $answers = [['a' => ['93.184.216.34']], ['a' => ['127.0.0.1']]];
        $asked = 0;
        \DnsResolver::$override = function (string $name) use (&$answers, &$asked): array {
            $asked++;
            return count($answers) > 1 ? array_shift($answers) : $answers[0];
        };
        $smtp = $this->smtp(['host' => 'smtp.rebind.example', 'port' => 587], self::$server->starttlsPort());
        $seen = [];
        $smtp->dial = function (string $host, int $port, string $address) use (&$seen): string {
            $seen = [$host, $port, $address];
            return '127.0.0.1:' . self::$server->starttlsPort();
        };
        try {
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $this->fail('the certificate does not name smtp.rebind.example');
        } catch (\SmtpException $e) {
            // the host name, not the address, is what the certificate must name
            $this->assertStringContainsString('smtp.rebind.example', $e->getMessage());
        }
        $this->assertSame(['smtp.rebind.example', 587, '93.184.216.34'], $seen);
        $this->assertSame(1, $asked, 'the name is resolved once, by the guard');
    }

    public function testACheckedListIsNeverSplitAgain(): void
    {
        $quoted = '"help,attacker@evil.test,"@bank.example';
        $this->smtp(['port' => 587], self::$server->starttlsPort())->send([$quoted], 'Hello', 'Hi');
        $this->assertSame([[$quoted]], array_column(self::$server->messages(), 'to'));
    }

    /** An engine whose connections go to $listener's port, whatever port is configured. */
    private function smtp(array $config, int $listener): \SmtpService
    {
        $smtp = new \SmtpService($config + [
            'host' => 'localhost', 'username' => 'user', 'password' => 'secret', 'validate_cert' => true,
            'from_email' => 'sender@example.com', 'from_name' => 'Sender',
        ]);
        $smtp->dial = fn (string $host, int $port): string => '127.0.0.1:' . $listener;
        $smtp->timeout = 2;
        $this->transcript = [];
        $smtp->transcript = function (string $line): void {
            $this->transcript[] = $line;
        };
        return $smtp;
    }

    /** @return list<string> the commands the engine wrote, verbs only */
    private function verbs(): array
    {
        $out = [];
        foreach ($this->transcript as $line) {
            if (str_starts_with($line, 'C: ')) {
                $out[] = strtok(substr($line, 3), ' ');
            }
        }
        return $out;
    }

    /** @return array<string,array{bool,int,string}> ssl, configured port, listener that must be used */
    public static function roads(): array
    {
        return [
            'ssl on 465: implicit TLS' => [true, 465, 'tls'],
            'ssl on 587: STARTTLS' => [true, 587, 'starttls'],
            'no ssl on 465: STARTTLS' => [false, 465, 'starttls'],
            'no ssl on 25: STARTTLS' => [false, 25, 'starttls'],
        ];
    }

    /** @dataProvider roads */
    public function testEveryRoadIsEncryptedAndAuthenticated(bool $ssl, int $port, string $listener): void
    {
        $target = $listener === 'tls' ? self::$server->tlsPort() : self::$server->starttlsPort();
        $smtp = $this->smtp(['ssl' => $ssl, 'port' => $port], $target);
        $smtp->send('Bob <bob@example.org>, not an address, carol@example.org', 'Hello', '<p>Hi</p>');

        $messages = self::$server->messages();
        $this->assertCount(1, $messages);
        $this->assertSame($listener, $messages[0]['port']);
        $this->assertTrue($messages[0]['tls']);
        $this->assertSame('user', $messages[0]['auth_user']);
        $this->assertSame('sender@example.com', $messages[0]['from']);
        $this->assertSame(['bob@example.org', 'carol@example.org'], $messages[0]['to']);
        $this->assertSame('localhost', $messages[0]['helo']);
        $expected = $listener === 'tls'
            ? ['EHLO', 'AUTH', '[credentials', '[credentials', 'MAIL', 'RCPT', 'RCPT', 'DATA', '<message', 'QUIT']
            : ['EHLO', 'STARTTLS', 'EHLO', 'AUTH', '[credentials', '[credentials', 'MAIL', 'RCPT', 'RCPT', 'DATA', '<message', 'QUIT'];
        $this->assertSame($expected, $this->verbs());
    }

    public function testPlainGreetingAwaitedOnTheImplicitTlsPortFailsWithCodeZero(): void
    {
        // ssl off on 465 against a server that speaks TLS first: both sides wait
        $smtp = $this->smtp(['ssl' => false, 'port' => 465], self::$server->tlsPort());
        $smtp->timeout = 0.5;
        try {
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $this->fail('sent');
        } catch (\SmtpException $e) {
            $this->assertSame('The SMTP server sent no greeting within 0.5 seconds. A server that expects TLS from the first byte needs SSL on port 465.', $e->getMessage());
        }
        $this->assertSame([], self::$server->messages());
    }

    /** The wrong TLS road for the server: no reply comes, and the failure says what happened. */
    public function testTheWrongTlsRoadSaysWhatHappened(): void
    {
        $cases = [
            // A TLS-first server on a STARTTLS port waits for a handshake, we for a greeting.
            'TLS-first server, STARTTLS port' => [['ssl' => true, 'port' => 587], self::$server->tlsPort(),
                'The SMTP server sent no greeting within 0.5 seconds. A server that expects TLS from the first byte needs SSL on port 465.'],
            // A plain server on the TLS-first port answers the handshake with its greeting.
            'plain server, TLS-first port' => [['ssl' => true, 'port' => 465], self::$server->starttlsPort(),
                'The TLS handshake with the SMTP server (localhost:465) failed: wrong version number'],
        ];
        foreach ($cases as $name => [$config, $listener, $failure]) {
            $smtp = $this->smtp($config, $listener);
            $smtp->timeout = 0.5;
            try {
                $smtp->send('bob@example.org', 'Hello', 'Hi');
                $this->fail("sent: $name");
            } catch (\SmtpException $e) {
                $this->assertSame([$failure, 0], [$e->getMessage(), $e->getCode()], $name);
            }
        }
        $this->assertSame([], self::$server->messages());
    }

    /** @return array<string,array{bool,int,?string}> ssl, port, expected failure (null: sent) */
    public static function certificates(): array
    {
        return [
            'implicit TLS, checked' => [true, 465, 'The TLS handshake with the SMTP server (localhost:465) failed: '],
            'STARTTLS, checked' => [true, 587, 'STARTTLS negotiation failed with localhost'],
            'implicit TLS, not checked' => [false, 465, null],
            'STARTTLS, not checked' => [false, 587, null],
        ];
    }

    /** @dataProvider certificates */
    public function testUntrustedCertificate(bool $validate, int $port, ?string $failure): void
    {
        $listener = $port === 465 ? self::$untrusted->tlsPort() : self::$untrusted->starttlsPort();
        $smtp = $this->smtp(['ssl' => true, 'port' => $port, 'validate_cert' => $validate], $listener);
        try {
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $this->assertNull($failure, 'sent despite an untrusted certificate');
            $this->assertCount(1, self::$untrusted->messages());
        } catch (\SmtpException $e) {
            $this->assertNotNull($failure, $e->getMessage());
            $this->assertStringStartsWith($failure, $e->getMessage());
            $this->assertSame([], self::$untrusted->messages());
            $this->assertNotContains('MAIL', $this->verbs());
        }
    }

    public function testCertificatesAreCheckedWhenTheRecordDoesNotSay(): void
    {
        $smtp = new \SmtpService(['host' => 'localhost', 'port' => 587, 'ssl' => true]);
        $port = self::$untrusted->starttlsPort();
        $smtp->dial = fn (string $host, int $p): string => '127.0.0.1:' . $port;
        $this->expectExceptionMessage('STARTTLS negotiation failed with localhost');
        $smtp->send('bob@example.org', 'Hello', 'Hi');
    }

    public function testUntrustedCertificateFailureSaysWhy(): void
    {
        $smtp = $this->smtp(['ssl' => true, 'port' => 465], self::$untrusted->tlsPort());
        $this->expectExceptionMessage('The TLS handshake with the SMTP server (localhost:465) failed: certificate verify failed');
        $smtp->send('bob@example.org', 'Hello', 'Hi');
    }

    /** The certificate is for localhost and 127.0.0.1: another configured name must not pass. */
    public function testCertificateNameIsChecked(): void
    {
        \DnsResolver::$override = fn (string $name) => $name === 'mail.example.com' ? ['a' => ['93.184.216.34']] : null;
        foreach ([465 => self::$server->tlsPort(), 587 => self::$server->starttlsPort()] as $port => $listener) {
            $smtp = $this->smtp(['host' => 'mail.example.com', 'ssl' => true, 'port' => $port], $listener);
            try {
                $smtp->send('bob@example.org', 'Hello', 'Hi');
                $this->fail("sent to a server whose certificate does not name the host (port $port)");
            } catch (\SmtpException $e) {
                $this->assertStringContainsString('mail.example.com', $e->getMessage());
            }
        }
        $this->assertSame([], self::$server->messages());
    }

    /** @return array<string,array{string,string}> */
    public static function missingCredentials(): array
    {
        return [
            'no user name' => ['', 'secret'],
            'no password' => ['user', ''],
            'neither' => ['', ''],
        ];
    }

    /** @dataProvider missingCredentials */
    public function testNoAuthWithoutBothCredentials(string $user, string $password): void
    {
        $open = SmtpServer::start(['auth' => false]);
        try {
            $smtp = $this->smtp(['ssl' => true, 'port' => 587, 'username' => $user, 'password' => $password, 'from_email' => ''],
                $open->starttlsPort());
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $messages = $open->messages();
            $this->assertCount(1, $messages);
            $this->assertNull($messages[0]['auth_user']);
            $this->assertNotContains('AUTH', $this->verbs());
            // with no sender address the user name stands in; with neither, the null sender
            $this->assertSame($user !== '' ? $user : '<>', $messages[0]['from']);
        } finally {
            $open->stop();
        }
    }

    public function testRefusedLoginFailsAndSubmitsNothing(): void
    {
        $smtp = $this->smtp(['ssl' => true, 'port' => 587, 'password' => 'wrong-pass-word'], self::$server->starttlsPort());
        $ignoreArgs = ini_set('zend.exception_ignore_args', '0');
        $maxLen = ini_set('zend.exception_string_param_max_len', '100');
        try {
            $smtp->send('bob@example.org', 'Hello', 'Hi');
            $this->fail('sent');
        } catch (\SmtpException $e) {
            $this->assertStringStartsWith('SMTP Error [Code 535]: 535', $e->getMessage());
            $this->assertSame(535, $e->getCode());
            // even where traces carry arguments, the password stays out of them
            $trace = $e->getTraceAsString();
            $this->assertStringNotContainsString('wrong-pass-word', $trace);
            $this->assertStringNotContainsString(base64_encode('wrong-pass-word'), $trace);
        } finally {
            ini_set('zend.exception_ignore_args', (string) $ignoreArgs);
            ini_set('zend.exception_string_param_max_len', (string) $maxLen);
        }
        $this->assertSame([], self::$server->messages());
        $this->assertNotContains('MAIL', $this->verbs());
    }

    public function testCredentialsNeverReachTheTranscript(): void
    {
        $smtp = $this->smtp(['ssl' => true, 'port' => 465, 'username' => 'user', 'password' => 'secret'], self::$server->tlsPort());
        $smtp->send('bob@example.org', 'Hello', 'Hi');
        $all = implode("\n", $this->transcript);
        $this->assertStringContainsString('[credentials hidden]', $all);
        foreach (['secret', base64_encode('secret'), base64_encode('user')] as $secret) {
            $this->assertStringNotContainsString($secret, $all);
        }
    }

    public function testOneRefusedRecipientFailsTheWholeSend(): void
    {
        $smtp = $this->smtp(['ssl' => true, 'port' => 465], self::$server->tlsPort());
        try {
            $smtp->send('bob@example.org, refused@example.net, carol@example.org', 'Hello', 'Hi');
            $this->fail('sent');
        } catch (\SmtpException $e) {
            $this->assertSame('SMTP Error [Code 550]: 550 5.1.1 <refused@example.net>: Recipient address rejected', $e->getMessage());
        }
        $this->assertSame([], self::$server->messages());
        $this->assertNotContains('DATA', $this->verbs());
    }

    public function testEhloNameOfARequestOnAnAddressIsAnAddressLiteral(): void
    {
        $saved = $_SERVER['SERVER_NAME'] ?? null;
        $_SERVER['SERVER_NAME'] = '127.0.0.1';
        try {
            $smtp = $this->smtp(['ssl' => true, 'port' => 465], self::$server->tlsPort());
            $text = $smtp->send('bob@example.org', 'Hello', 'Hi');
        } finally {
            if ($saved === null) {
                unset($_SERVER['SERVER_NAME']);
            } else {
                $_SERVER['SERVER_NAME'] = $saved;
            }
        }
        $this->assertSame('[127.0.0.1]', self::$server->messages()[0]['helo']);
        $this->assertMatchesRegularExpression('/^Message-ID: <\d+\.[0-9a-f]{13}@\[127\.0\.0\.1\]>\r$/m', $text);
    }

    public function testAnObjectSendsAgainOnANewConnection(): void
    {
        $smtp = $this->smtp(['ssl' => true, 'port' => 465], self::$server->tlsPort());
        $first = $smtp->send('bob@example.org', 'One', 'Hi');
        $second = $smtp->send('carol@example.org', 'Two', 'Hi');
        $messages = self::$server->messages();
        $this->assertCount(2, $messages);
        $this->assertSame([$first, $second], array_column($messages, 'data'));
    }
}
