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
        // A remote host's flags (upgrade required) against the same server.
        $remote = (new \ImapService(['host' => 'imap.example.org', 'port' => self::$dovecot->imapPort(), 'ssl' => false]))->serverPrefix();
        $this->assertStringContainsString('/tls/', $remote);
        $stream = @imap_open(str_replace('imap.example.org', 'localhost', $remote) . 'INBOX', self::$user, 'secret', 0, 1);
        $this->assertNotFalse($stream, implode(' | ', imap_errors() ?: []));
        imap_close($stream);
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

    public function testPlainConnectionToARemoteHostRequiresStartTls(): void
    {
        $svc = new \ImapService(['host' => 'imap.example.org', 'port' => 143, 'ssl' => false]);
        $this->assertStringContainsString('/tls', $svc->serverPrefix());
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
