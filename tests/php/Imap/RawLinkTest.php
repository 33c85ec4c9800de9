<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\ImapFaultProxy;
use PHPUnit\Framework\TestCase;

/**
 * The link of our own to an account's server (what the client library
 * cannot send goes there), against a real Dovecot behind the fault proxy:
 * what the server can do after the log-in, mailbox names as the server
 * writes them, and no line break into a command.
 */
final class RawLinkTest extends TestCase
{
    private static ?ImapFaultProxy $proxy = null;

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    public static function tearDownAfterClass(): void
    {
        self::$proxy?->stop();
        self::$proxy = null;
    }

    private static function link(Dovecot $d, string $user): \ImapRawLink
    {
        self::$proxy ??= ImapFaultProxy::start($d->imapsPort());
        [$port, $secret] = \ImapRelayClient::shared()->listen(['address' => '127.0.0.1', 'port' => self::$proxy->port(), 'host' => 'localhost',
            'tls' => 'implicit', 'verify' => true, 'open' => 10, 'cafile' => (string) getenv('SSL_CERT_FILE')], $user, 'secret');
        $link = \ImapRawLink::logIn($port, $secret, 15);
        self::assertNotNull($link, 'logged in');
        return $link;
    }

    /** @return array<string, array{0:bool}> */
    public static function logInAnswers(): array
    {
        return ['the log-in answer states what the server can do' => [true], 'it does not' => [false]];
    }

    /**
     * Before the log-in a server may state less than it can do after it
     * (Dovecot names MOVE only then): a log-in answer that states nothing
     * leaves the question to a CAPABILITY command.
     *
     * @dataProvider logInAnswers
     */
    public function testWhatTheServerCanDoIsReadAfterTheLogIn(bool $stated): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        self::$proxy?->clear();
        self::$proxy ??= ImapFaultProxy::start($d->imapsPort());
        if (!$stated) {
            self::$proxy->rewrite('AUTHENTICATE', '\[CAPABILITY [^\]]*\] ', '', 1, '', 0, true);
        }
        $link = self::link($d, $user);
        $this->assertTrue($link->offers('MOVE'));
        $this->assertFalse($link->offers('NO-SUCH-EXTENSION'));
        $this->assertSame($stated ? ['AUTHENTICATE [hidden]'] : ['AUTHENTICATE [hidden]', 'CAPABILITY'], self::$proxy->commands());
        $link->close();
    }

    public function testAMailboxNameGoesAsTheServerWritesIt(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $name = 'INBOX.say "hi" \\ there';
        $d->createFolder($user, $name);
        $d->seed($user, $name, 3);
        $link = self::link($d, $user);
        $exists = null;
        $done = $link->command(\ImapRawLink::withMailbox('SELECT', $name), function (string $response) use (&$exists): void {
            if (preg_match('/^\* (\d+) EXISTS/', $response, $m) === 1) {
                $exists = (int) $m[1];
            }
        });
        $this->assertTrue(\ImapRawLink::isOk($done), (string) $done);
        $this->assertSame(3, $exists);
        // Eight-bit text has no place in a quoted string (RFC 3501): such a name goes as a literal.
        self::$proxy->clear();
        $done = $link->command(\ImapRawLink::withMailbox('SELECT', "INBOX.caf\xc3\xa9"));
        $this->assertMatchesRegularExpression('/^L\d+ NO /', (string) $done);
        $this->assertSame(['SELECT {11}'], self::$proxy->commands());
        $link->close();
    }

    /** @return array<string, array{0:list<string>}> */
    public static function brokenLines(): array
    {
        return [
            'a second command after CR LF' => [["NOOP\r\nDELETE INBOX"]],
            'a bare LF' => [["NOOP\nDELETE INBOX"]],
            'inside a later piece' => [['APPEND INBOX {5}', "a\r\nb"]],
        ];
    }

    /**
     * @dataProvider brokenLines
     * @param list<string> $pieces
     */
    public function testNoLineBreakGoesIntoACommand(array $pieces): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $link = self::link($d, $user);
        self::$proxy->clear();
        try {
            $link->command($pieces);
            $this->fail('a command with a line break went');
        } catch (\InvalidArgumentException $e) {
            $this->assertSame('An IMAP command holds no line break.', $e->getMessage());
        }
        $this->assertTrue(\ImapRawLink::isOk($link->command(['NOOP'])), 'the link serves on');
        $this->assertSame(['NOOP'], self::$proxy->commands());
        $link->close();
    }
}
