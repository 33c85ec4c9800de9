<?php
declare(strict_types=1);

namespace Pelago\Tests\Ai;

use Pelago\Tests\Support\AiServices;
use Pelago\Tests\Support\HttpsStub;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\PhpProcess;
use Pelago\Tests\Support\SmtpStub;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A hosted service that gives no reply at all: the AI page's answers name
 * what happened to the transfer instead of a reply status that never came.
 */
final class TransportFailureTest extends TestCase
{
    public function testTheAiPageNamesWhyNoReplyCame(): void
    {
        $untrusted = HttpsStub::start(true);
        // A label longer than 63 bytes is refused by the resolver itself: nothing is asked on the network.
        $unresolvable = 'https://' . str_repeat('n', 70) . '.example';
        $cases = [
            'no connection' => ['https://localhost:' . Net::freePort(), 'no connection could be made'],
            'name not resolved' => [$unresolvable, "the server's name could not be resolved"],
            'certificate refused' => [$untrusted->url(), "the server's certificate was refused"],
        ];
        try {
            foreach ($cases as $name => [$base, $named]) {
                $api = new MailApi([
                    'PELAGO_GEMINI_BASE_URL' => $base,
                    'PELAGO_MODELS_PROXY_URL' => $base . '/gem',
                    'PELAGO_TESSALY_SYNC_URL' => $base,
                ]);
                try {
                    file_put_contents($api->server->dataDir . '/models.json', '{"models": ["m1"]}');
                    $r = $api->post('validate_gemini_key', ['key' => 'AIzaTypedKey123']);
                    $this->assertSame([400, 'Could not reach Gemini: ' . $named . '.'], [$r['status'], $r['json']['error'] ?? null], $name);

                    $r = $api->post('link_tessaly_key', ['tessaly_key' => 'tsy-key']);
                    $this->assertSame('Could not reach the Tessaly account service (' . $named . '). Check the key and your connection.',
                        $r['json']['error'] ?? null, $name);
                } finally {
                    $api->stop();
                }
            }
            $this->assertSame([], $untrusted->requests(), 'no request got through the refused certificate');
        } finally {
            $untrusted->stop();
        }
    }

    /** The time-out and a closed connection, through the one HTTPS client with a short budget. */
    public function testTheClientNamesTimeOutAndClosedConnection(): void
    {
        $stub = HttpsStub::start();
        $closing = SmtpStub::start(['greeting' => ['lines' => [], 'close' => true]]);
        try {
            $stub->on('GET', '/slow', 200, '{}', [], 3.0);
            $call = fn (string $url) => PhpProcess::json(TempDir::make('transport'), 'ai/http.php',
                '$r = ai_http("GET", ' . var_export($url, true) . ', [], null, 1); echo json_encode([$r->status, $r->failure(), $r->error !== ""]);');

            $this->assertSame([0, 'no answer came within the time limit', true], $call($stub->url('/slow')));
            $this->assertSame([0, 'the secure connection could not be set up', true], $call('https://localhost:' . $closing->port() . '/'));
            $this->assertSame([200, '', false], $call($stub->url('/quick')));
        } finally {
            $stub->stop();
            $closing->stop();
        }
    }
}
