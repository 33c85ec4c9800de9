<?php
// Recipient parsing and the EHLO name: what reaches RCPT TO and the To
// header, what is dropped, and that a message with no valid recipient
// never opens a connection.
declare(strict_types=1);

namespace Pelago\Tests\Smtp;

use PHPUnit\Framework\TestCase;

require_once PELAGO_REPO . '/api/SmtpService.php';

final class RecipientsTest extends TestCase
{
    /** @return array<string,array{string,list<string>}> */
    public static function recipientTexts(): array
    {
        return [
            'name in brackets, junk, bare address' => ['Bob Example <bob@example.com>, not an address, carol@example.org',
                ['bob@example.com', 'carol@example.org']],
            'repeats and order kept' => ['b@example.com,a@example.com, b@example.com', ['b@example.com', 'a@example.com', 'b@example.com']],
            'blanks around brackets trimmed' => ['  < dave@example.com >  ', ['dave@example.com']],
            'line breaks removed' => ["eve@exa\r\nmple.com", ['eve@example.com']],
            'quoted comma splits the name' => ['"Doe, John" <john@example.com>', ['john@example.com']],
            'blank inside an address' => ['fr ank@example.com', []],
            'comment' => ['(work) gina@example.com', []],
            'empty brackets' => ['Nobody <>', []],
            'no domain' => ['hank@', []],
            'empty' => [' , ,', []],
        ];
    }

    /** @dataProvider recipientTexts */
    public function testParsesRecipientList(string $to, array $expected): void
    {
        $this->assertSame($expected, \SmtpService::parseRecipients($to));
    }

    public function testNoValidRecipientFailsBeforeConnecting(): void
    {
        $listener = stream_socket_server('tcp://127.0.0.1:0');
        $name = stream_socket_get_name($listener, false);
        $port = (int) substr($name, strrpos($name, ':') + 1);
        $smtp = new \SmtpService(['host' => '127.0.0.1', 'port' => $port, 'ssl' => false]);
        try {
            $smtp->send('nobody, also nobody <not-an-address>', 'Hi', '<p>Hi</p>');
            $this->fail('send went ahead');
        } catch (\SmtpException $e) {
            $this->assertSame('No valid recipient email address provided.', $e->getMessage());
        }
        $this->assertFalse(@stream_socket_accept($listener, 0.2), 'a connection was opened');
        fclose($listener);
    }

    /** @return array<string,array{?string,string}> */
    public static function serverNames(): array
    {
        return [
            'no request' => [null, 'localhost'],
            'host name' => ['mail-client.example.com', 'mail-client.example.com'],
            'odd characters removed' => ['pelago_host!.example', 'pelagohost.example'],
            'nothing left' => ['__', 'localhost'],
            'single full stop' => ['.', 'localhost'],
            'IPv4 address' => ['127.0.0.1', '[127.0.0.1]'],
            'IPv6 address' => ['::1', '[IPv6:::1]'],
            'bracketed IPv6 address' => ['[::1]', '[IPv6:::1]'],
        ];
    }

    /** @dataProvider serverNames */
    public function testEhloName(?string $serverName, string $expected): void
    {
        $saved = $_SERVER['SERVER_NAME'] ?? null;
        if ($serverName === null) {
            unset($_SERVER['SERVER_NAME']);
        } else {
            $_SERVER['SERVER_NAME'] = $serverName;
        }
        try {
            $this->assertSame($expected, \SmtpService::clientDomain());
        } finally {
            if ($saved === null) {
                unset($_SERVER['SERVER_NAME']);
            } else {
                $_SERVER['SERVER_NAME'] = $saved;
            }
        }
    }

    public function testFailedConnectionNamesHostPortAndSocketError(): void
    {
        $listener = stream_socket_server('tcp://127.0.0.1:0');
        $name = stream_socket_get_name($listener, false);
        fclose($listener); // nothing listens there now
        $port = (int) substr($name, strrpos($name, ':') + 1);
        foreach ([false, true] as $ssl) {
            $smtp = new \SmtpService(['host' => '127.0.0.1', 'port' => $port, 'ssl' => $ssl]);
            try {
                $smtp->send('a@example.com', 'Hi', 'Hi');
                $this->fail('send went ahead');
            } catch (\SmtpException $e) {
                $this->assertSame("Could not connect to SMTP server (127.0.0.1:{$port}): Connection refused (111)", $e->getMessage());
            }
        }
    }
}
