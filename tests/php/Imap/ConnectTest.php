<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** Opening the session: failure texts and kinds, time budgets, STARTTLS and the single login. */
final class ConnectTest extends TestCase
{
    private static Dovecot $dovecot;
    private static string $user;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('imap-connect'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        self::$dovecot = Dovecot::shared('dot');
        self::$user = self::$dovecot->addUser();
    }

    protected function tearDown(): void
    {
        \ImapService::$timeouts = ['open' => 10, 'read' => 15, 'write' => 15];
        \ImapService::$dial = null;
        \DnsResolver::$override = null;
    }

    private static function service(array $config = []): \ImapService
    {
        return new \ImapService($config + ['host' => 'localhost', 'port' => self::$dovecot->imapsPort(),
            'username' => self::$user, 'password' => 'secret']);
    }

    /** The text of the failed connect; with $kind, the failure must be of that class. */
    private static function failure(\ImapService $svc, ?string $kind = null): string
    {
        try {
            $svc->connect();
        } catch (\ImapException $e) {
            if ($kind !== null) {
                self::assertInstanceOf($kind, $e, $e->getMessage());
            }
            return $e->getMessage();
        }
        self::fail('connect succeeded');
    }

    public function testWrongPasswordGivesTheServerRefusalAfterTwoAttempts(): void
    {
        $proxy = DropProxy::start(self::$dovecot->imapsPort());
        try {
            $text = self::failure(self::service(['port' => $proxy->port(), 'password' => 'wrong']), \ImapLoginRefusedException::class);
            $this->assertStringStartsWith('IMAP Connection Failed: ', $text);
            $this->assertStringContainsString('[AUTHENTICATIONFAILED] Authentication failed.', $text);
            $this->assertStringNotContainsString('wrong', $text);
            $this->assertSame(2, $proxy->stats()['connections'], 'the named open and the root open');
        } finally {
            $proxy->stop();
        }
    }

    public function testClosedPort(): void
    {
        $port = Net::freePort();
        $this->assertSame("IMAP Connection Failed: Can't connect to localhost,{$port}: Connection refused",
            self::failure(self::service(['port' => $port]), \ImapUnreachableException::class));
    }

    public function testUntrustedCertificateIsRefused(): void
    {
        $ca = getenv('PELAGO_TEST_CA_DIR');
        $port = Net::freePort();
        $proc = proc_open(['openssl', 's_server', '-quiet', '-accept', (string) $port,
            '-cert', "$ca/untrusted.pem", '-key', "$ca/untrusted.key"],
            [0 => ['pipe', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
        try {
            Net::waitForPort('127.0.0.1', $port, 10.0);
            $text = self::failure(self::service(['port' => $port]), \ImapTlsFailedException::class);
            $this->assertStringStartsWith('IMAP Connection Failed: Certificate failure for localhost: ', $text);
        } finally {
            proc_terminate($proc);
            proc_close($proc);
        }
    }

    public function testStartTlsOnThePlainPortReachesACurrentServer(): void
    {
        // Loopback: the upgrade the server offers is taken.
        $svc = self::service(['ssl' => false, 'port' => self::$dovecot->imapPort()]);
        $svc->connect();
        $this->assertNotEmpty(imap_list($svc->getStream(), $svc->serverPrefix(), '*'));
        $svc->close();
        // A remote host (upgrade required) against the same server, TLS 1.2 or newer where the library alone spoke 1.0.
        \DnsResolver::$override = fn (string $name) => $name === 'imap.pelago.test' ? ['a' => ['93.184.216.34']] : null;
        \ImapService::$dial = fn (string $host, int $port, string $address): string => '127.0.0.1';
        $remote = self::service(['host' => 'imap.pelago.test', 'ssl' => false, 'port' => self::$dovecot->imapPort(), 'validate_cert' => false]);
        $this->assertSame('required', $remote->transport()['tls']);
        $remote->connect();
        $this->assertNotEmpty(imap_list($remote->getStream(), $remote->serverPrefix(), '*'));
        $remote->close();
    }

    /**
     * A server on the plain port that offers no STARTTLS: a remote host is
     * refused before the password is sent, a loopback one is spoken to in
     * the clear (the password never leaves the machine).
     */
    public function testAServerWithoutStartTlsIsRefusedUnlessOnLoopback(): void
    {
        $script = <<<'PHP'
            $s = stream_socket_server('tcp://127.0.0.1:0');
            echo parse_url('tcp://' . stream_socket_get_name($s, false), PHP_URL_PORT), "\n";
            while ($c = @stream_socket_accept($s, 60)) {
                fwrite($c, "* OK [CAPABILITY IMAP4rev1] ready\r\n");
                while (($line = fgets($c)) !== false) {
                    [$tag, $cmd] = explode(' ', trim($line)) + ['', ''];
                    file_put_contents('php://stderr', strtoupper($cmd) . "\n");
                    fwrite($c, "{$tag} NO not here\r\n");
                }
                fclose($c);
            }
            PHP;
        $proc = proc_open([PHP_BINARY, '-r', $script], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
        try {
            $port = (int) fgets($pipes[1]);
            \DnsResolver::$override = fn (string $name) => $name === 'imap.pelago.test' ? ['a' => ['93.184.216.34']] : null;
            \ImapService::$dial = fn (string $host, int $port, string $address): string => '127.0.0.1';
            $text = self::failure(self::service(['host' => 'imap.pelago.test', 'ssl' => false, 'port' => $port, 'validate_cert' => false]),
                \ImapTlsFailedException::class);
            $this->assertStringContainsString('turn on SSL and use port 993', $text);
            stream_set_blocking($pipes[2], false);
            $this->assertSame('', (string) stream_get_contents($pipes[2]), 'the remote host was sent a command');
            \ImapService::$dial = null;
            self::failure(self::service(['host' => '127.0.0.1', 'ssl' => false, 'port' => $port]), \ImapLoginRefusedException::class);
            stream_set_blocking($pipes[2], true);
            $this->assertSame("LOGIN\n", fgets($pipes[2]), 'the loopback server is logged in to');
        } finally {
            proc_terminate($proc);
            proc_close($proc);
        }
    }

    public function testRefusedStartTlsSuggestsSslOn993(): void
    {
        // A server that offers STARTTLS, agrees to it and then speaks no TLS.
        $script = <<<'PHP'
            $s = stream_socket_server('tcp://127.0.0.1:0');
            echo parse_url('tcp://' . stream_socket_get_name($s, false), PHP_URL_PORT), "\n";
            while ($c = @stream_socket_accept($s, 60)) {
                fwrite($c, "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n");
                while (($line = fgets($c)) !== false) {
                    [$tag, $cmd] = explode(' ', trim($line)) + ['', ''];
                    if (strcasecmp($cmd, 'STARTTLS') === 0) {
                        fwrite($c, "{$tag} OK Begin TLS negotiation now\r\nthis is not TLS\r\n");
                        break;
                    }
                    fwrite($c, strcasecmp($cmd, 'CAPABILITY') === 0
                        ? "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n{$tag} OK done\r\n" : "{$tag} BAD no\r\n");
                }
                fclose($c);
            }
            PHP;
        $proc = proc_open([PHP_BINARY, '-r', $script], [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'a']], $pipes);
        try {
            $port = (int) fgets($pipes[1]);
            $this->assertGreaterThan(0, $port);
            $text = self::failure(self::service(['host' => '127.0.0.1', 'ssl' => false, 'port' => $port]), \ImapTlsFailedException::class);
            $this->assertStringStartsWith('IMAP Connection Failed: ', $text);
            $this->assertStringContainsString('turn on SSL and use port 993', $text);
        } finally {
            proc_terminate($proc);
            proc_close($proc);
        }
    }

    /**
     * Refused hosts that still point at this machine, so that a guard that
     * let one through would send nothing off the machine.
     * @return array<string, array{string}>
     */
    public static function refusedHosts(): array
    {
        return [
            'loopback address off the allowlist' => ['127.0.0.2'],
            'the unspecified address' => ['0.0.0.0'],
        ];
    }

    /** @dataProvider refusedHosts */
    public function testRefusedHostIsNeverContacted(string $host): void
    {
        $this->assertSame('Mail server host is not allowed.', self::failure(self::service(['host' => $host])));
    }

    public function testSecondConnectSendsNothing(): void
    {
        $proxy = DropProxy::start(self::$dovecot->imapsPort());
        try {
            $svc = self::service(['port' => $proxy->port()]);
            $svc->connect();
            $stream = $svc->getStream();
            $svc->connect();
            $this->assertSame($stream, $svc->getStream());
            $this->assertSame(1, $proxy->stats()['connections']);
            $svc->close();
            $svc->close();
            $svc->connect();
            $this->assertSame(2, $proxy->stats()['connections']);
        } finally {
            $proxy->stop();
        }
    }

    /**
     * With the certificate check off nothing ties the link to the host name,
     * so it goes to the address the host guard approved (a loopback server
     * stands for that public address here): a second DNS answer cannot take
     * the password elsewhere. The session's folders open on that one link.
     */
    public function testWithTheCertificateCheckOffTheLinkGoesToTheApprovedAddress(): void
    {
        \DnsResolver::$override = fn (string $name) => $name === 'imap.pelago.test' ? ['a' => ['93.184.216.34']] : null;
        $dialled = [];
        \ImapService::$dial = function (string $host, int $port, string $address) use (&$dialled): string {
            $dialled[] = "{$host}:{$port} {$address}";
            return '127.0.0.1';
        };
        $proxy = DropProxy::start(self::$dovecot->imapsPort());
        try {
            $svc = self::service(['host' => 'imap.pelago.test', 'port' => $proxy->port(), 'validate_cert' => false]);
            $svc->connect();
            $this->assertIsArray(imap_list($svc->getStream(), $svc->serverPrefix(), '*'));
            $this->assertSame(["imap.pelago.test:{$proxy->port()} 93.184.216.34"], $dialled);
            $this->assertSame(1, $proxy->stats()['connections']);
        } finally {
            $proxy->stop();
        }
    }

    /** @return array<string, array{0:string, 1:bool}> what a process connected to the relay's port says, and whether it is linked */
    public static function relayLogIns(): array
    {
        return [
            'a command without a log-in' => ['a1 SELECT INBOX', false],
            'a wrong secret' => ['a1 LOGIN pelago 0123456789abcdef0123456789abcdef', false],
            'the account\'s own credentials' => ['a1 LOGIN {user} secret', false],
            'the secret as the name' => ['a1 LOGIN {secret} x', false],
            'the port\'s secret' => ['a1 LOGIN pelago "{secret}"', true],
        ];
    }

    /**
     * The relay's loopback port is any local process's to connect to: only
     * one that logs in with the port's secret (handed to the process that
     * asked for the port) is linked to the account's server; nothing of
     * any other reaches it.
     *
     * @dataProvider relayLogIns
     */
    public function testTheRelayLinksOnlyAProcessThatGivesThePortsSecret(string $says, bool $linked): void
    {
        $proxy = DropProxy::start(self::$dovecot->imapsPort());
        try {
            [$port, $secret] = \ImapRelayClient::shared()->listen(['address' => '127.0.0.1', 'port' => $proxy->port(),
                'host' => 'localhost', 'tls' => 'implicit', 'verify' => true, 'open' => 10,
                'cafile' => (string) getenv('SSL_CERT_FILE')], self::$user, 'secret');
            $c = stream_socket_client('tcp://127.0.0.1:' . $port, $errno, $errstr, 5);
            stream_set_timeout($c, 20);
            $this->assertStringStartsWith('* OK', (string) fgets($c));
            fwrite($c, strtr($says, ['{user}' => self::$user, '{secret}' => $secret]) . "\r\n");
            $heard = '';
            while (($line = fgets($c)) !== false && !str_starts_with($line, 'a1 ')) {
                $heard .= $line;
            }
            $heard .= (string) $line;
            fclose($c);
            \ImapRelayClient::shared()->forget($port);
            $this->assertSame($linked, str_starts_with($heard, 'a1 OK [CAPABILITY IMAP4rev1 '), $heard);
            $this->assertSame($linked ? 1 : 0, $proxy->stats()['connections']);
        } finally {
            $proxy->stop();
        }
    }

    /** @return array<string, array{0:string}> how a connection to the relay's port holds on without logging in */
    public static function connectionsThatNeverLogIn(): array
    {
        return ['a line that never ends' => ['line'], 'silence' => ['silence'], 'one past the most that may wait' => ['crowd']];
    }

    /**
     * Connections to the relay's port that do not log in are let go (a line
     * past its bound at once, silence after its wait, one past the most that
     * may wait at once): none of them holds the relay, whose port still
     * links a connection that gives the secret.
     *
     * @dataProvider connectionsThatNeverLogIn
     */
    public function testTheRelayLetsGoOfConnectionsThatNeverLogIn(string $how): void
    {
        [$port, $secret] = \ImapRelayClient::shared()->listen(['address' => '127.0.0.1', 'port' => self::$dovecot->imapsPort(),
            'host' => 'localhost', 'tls' => 'implicit', 'verify' => true, 'open' => 10,
            'cafile' => (string) getenv('SSL_CERT_FILE')], self::$user, 'secret');
        $connect = static function () use ($port) {
            $c = stream_socket_client('tcp://127.0.0.1:' . $port, $errno, $errstr, 5);
            stream_set_timeout($c, 60);
            return $c;
        };
        $held = [];
        try {
            $c = $connect();
            $this->assertStringStartsWith('* OK', (string) fgets($c));
            if ($how === 'line') {
                // Kept in memory, a line without end would take all the relay reads; it takes no more than the kernel holds.
                $chunk = str_repeat('a', 65536);
                for ($sent = 0; $sent < (256 << 20) && ($n = @fwrite($c, $chunk)) > 0; $sent += $n) {
                }
                $this->assertLessThan(64 << 20, $sent);
            } elseif ($how === 'crowd') {
                $held = [$c];
                // The connections accepted before it take every place; the last is closed unheard.
                for ($i = 0; $i < 16; $i++) {
                    $held[] = $c = $connect();
                }
                $this->assertStringStartsWith('* OK', (string) fgets($held[15]));
            }
            $this->assertFalse(fgets($c), 'the connection was let go');
            $this->assertTrue(feof($c), 'the connection was let go, not timed out');
            foreach ($held as $h) {
                fclose($h);
            }
            $held = [];
            $ours = $connect();
            fgets($ours);
            fwrite($ours, "a1 LOGIN pelago {$secret}\r\n");
            $this->assertStringStartsWith('a1 OK', (string) fgets($ours));
            fclose($ours);
        } finally {
            foreach ($held as $h) {
                fclose($h);
            }
            \ImapRelayClient::shared()->forget($port);
        }
    }

    public function testCloseFreesTheConnectionSlot(): void
    {
        $proxy = DropProxy::start(self::$dovecot->imapsPort());
        try {
            $svc = self::service(['port' => $proxy->port()]);
            $svc->connect();
            $this->assertSame(1, $proxy->stats()['open']);
            $svc->close();
            $open = $proxy->stats()['open'];
            for ($i = 0; $i < 100 && $open > 0; $i++) {
                usleep(10000);
                $open = $proxy->stats()['open'];
            }
            $this->assertSame(0, $open);
        } finally {
            $proxy->stop();
        }
    }
}
