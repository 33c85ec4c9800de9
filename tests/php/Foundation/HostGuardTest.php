<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use PHPUnit\Framework\TestCase;

/** The mail-server host guard, with look-ups through a fake resolver. */
final class HostGuardTest extends TestCase
{
    private const ZONE = [
        'mail.public.example' => ['a' => ['93.184.216.34'], 'aaaa' => ['2606:2800:220:1::1']],
        'mixed.example' => ['a' => ['93.184.216.34', '10.0.0.7'], 'aaaa' => []],
        'v6private.example' => ['a' => ['93.184.216.34'], 'aaaa' => ['fd00::5']],
        'rebind.example' => ['a' => ['127.0.0.1'], 'aaaa' => []],
        'mapped.example' => ['a' => [], 'aaaa' => ['::ffff:192.168.1.1']],
    ];

    public static function setUpBeforeClass(): void
    {
        putenv('PELAGO_DATA_DIR=' . sys_get_temp_dir() . '/pelago-guard-' . getmypid());
        require_once PELAGO_REPO . '/api/config.php';
    }

    protected function setUp(): void
    {
        \DnsResolver::$override = fn (string $name) => self::ZONE[$name] ?? null;
    }

    protected function tearDown(): void
    {
        \DnsResolver::$override = null;
    }

    /** @return array<string, array{string, bool}> */
    public static function hosts(): array
    {
        return [
            'allowlisted name with blanks and capitals' => [" LocalHost \t", true],
            'loopback literal on the allowlist' => ['127.0.0.1', true],
            'dev host' => ['pelago.localhost', true],
            'public literal' => ['93.184.216.34', true],
            'public name' => ['mail.public.example', true],
            'empty' => ['', false],
            'blanks only' => ["  \n", false],
            'private 10/8' => ['10.1.2.3', false],
            'private 192.168/16' => ['192.168.0.10', false],
            'link-local' => ['169.254.1.1', false],
            'unique local v6' => ['fd00::1', false],
            'bracketed ::1 is no literal' => ['[::1]', false],
            'loopback other than 127.0.0.1' => ['127.0.0.2', false],
            'shared address space' => ['100.64.0.1', false],
            'multicast' => ['224.0.0.1', false],
            'v6 multicast' => ['ff02::1', false],
            'mapped loopback' => ['::ffff:127.0.0.1', false],
            'mapped private' => ['::ffff:10.0.0.1', false],
            'mapped public' => ['::ffff:93.184.216.34', true],
            'compatible private' => ['::10.0.0.1', false],
            '6to4 of a private address' => ['2002:c0a8:0101::1', false],
            'NAT64 of loopback' => ['64:ff9b::7f00:1', false],
            'SIIT of a public address' => ['::ffff:0:5db8:d822', false],
            'local-use NAT64' => ['64:ff9b:1::5db8:d822', false],
            'Teredo' => ['2001:0:4136:e378:8000:63bf:3fff:fdd2', false],
            'site-local v6' => ['fec0::1', false],
            'protocol assignments 192.0.0.0/24' => ['192.0.0.8', false],
            'benchmarking 198.18.0.0/15' => ['198.19.255.1', false],
            'next to benchmarking' => ['198.20.0.1', true],
            'global unicast under 2001::/16 but outside Teredo' => ['2001:4860:4860::8888', true],
            'one private record among public' => ['mixed.example', false],
            'private v6 record' => ['v6private.example', false],
            'name pointing at loopback' => ['rebind.example', false],
            'mapped private record' => ['mapped.example', false],
            'no records' => ['nowhere.example', false],
            'malformed' => ['exa mple..com', false],
        ];
    }

    /** @dataProvider hosts */
    public function testGuard(string $host, bool $allowed): void
    {
        $this->assertSame($allowed, \isAllowedMailHost($host));
    }
}
