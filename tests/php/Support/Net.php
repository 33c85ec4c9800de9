<?php
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class Net
{
    public static function freePort(): int
    {
        $s = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
        if ($s === false) {
            throw new \RuntimeException("no free port: $errstr");
        }
        $name = stream_socket_get_name($s, false);
        fclose($s);
        return (int) substr($name, strrpos($name, ':') + 1);
    }

    public static function waitForPort(string $host, int $port, float $seconds): void
    {
        $deadline = microtime(true) + $seconds;
        while (microtime(true) < $deadline) {
            $c = @stream_socket_client("tcp://$host:$port", $e, $m, 0.2);
            if ($c !== false) {
                fclose($c);
                return;
            }
            usleep(20000);
        }
        throw new \RuntimeException("nothing listens on $host:$port");
    }
}
