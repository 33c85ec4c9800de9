<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\AsyncRequest;
use PHPUnit\Framework\TestCase;

/** Set-ups sent at once to a fresh data folder, through the built archive under `php -S`. */
final class SetUpRaceTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';

    /**
     * Eight set-ups with the right token from eight connections: one sets
     * the password, each other is told the application is already set up
     * (never a store error), and the password of the one that succeeded is
     * the one that logs in, with the key it was given.
     */
    public function testOneOfManySetUpsSentAtOnceWinsAndTheOthersAreToldSo(): void
    {
        $faults = [];
        for ($run = 1; $run <= 3; $run++) {
            $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
            $pending = [];
            for ($i = 0; $i < 8; $i++) {
                $pending[$i] = new AsyncRequest($s, 'POST', '/api/auth.php?action=setup',
                    json_encode(['password' => 'pw' . $i, 'setup_token' => self::TOKEN]), ['Content-Type' => 'application/json']);
            }
            $won = [];
            foreach (AsyncRequest::waitAll($pending) as $i => $r) {
                if ($r['status'] === 200) {
                    $won[$i] = $r['json']['master_key'];
                } elseif (($r['json']['error'] ?? '') !== 'Application is already set up.') {
                    $faults[] = 'run ' . $run . ', set-up ' . $i . ': ' . $r['status'] . ' ' . $r['body'];
                }
            }
            $this->assertCount(1, $won, 'run ' . $run);
            $login = $s->postJson('auth.php', ['action' => 'login'], ['password' => 'pw' . array_key_first($won)]);
            $this->assertSame([200, reset($won)], [$login['status'], $login['json']['master_key'] ?? null], $login['body']);
            $s->stop();
        }
        $this->assertSame([], $faults);
    }
}
