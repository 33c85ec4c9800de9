<?php
declare(strict_types=1);

namespace Pelago\Tests\Ai;

use Pelago\Tests\Support\AiServices;
use Pelago\Tests\Support\HttpsStub;
use Pelago\Tests\Support\PhpProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Where the model list comes from (list file, proxy, stale file, built-in
 * list), the key check's walk over it, and model discovery writing the file.
 */
final class ModelListTest extends TestCase
{
    private const BUILTIN = ['gemini-3.7-flash', 'gemini-3.6-flash', 'gemini-3.5-flash', 'gemini-3.5-flash-lite',
        'gemini-3.1-flash-lite', 'gemini-3.1-flash-lite-preview', 'gemini-3-flash-preview',
        'gemini-flash-latest', 'gemini-flash-lite-latest'];

    private static ?AiServices $ai = null;

    public static function setUpBeforeClass(): void
    {
        self::$ai = new AiServices();
    }

    public static function tearDownAfterClass(): void
    {
        self::$ai?->stop();
        self::$ai = null;
    }

    protected function setUp(): void
    {
        self::$ai->stub->reset();
        @unlink(self::$ai->listFile());
    }

    public static function sources(): array
    {
        $proxyBody = "{\"models\": [\"p1\", \" p2 \", \"p1\"], \"note\": \"kept byte for byte\"}\n";
        return [
            // file (json, age) | proxy answer (status, body) | list | proxy asked | file afterwards (null = as before, false = none)
            'fresh file, trimmed and de-duplicated' => [['{"models": [" m1 ", "m2", "m1", 7]}', 100], [200, $proxyBody], ['m1', 'm2'], false, null],
            'fresh file just under twelve hours' => [['{"models": ["m1"]}', 43190], [200, $proxyBody], ['m1'], false, null],
            'twelve hours old asks the proxy' => [['{"models": ["m1"]}', 43200], [200, $proxyBody], ['p1', 'p2'], true, $proxyBody],
            'fresh file without usable ids: built-in list, no proxy' => [['{"models": [1, "  ", null]}', 0], [200, $proxyBody], self::BUILTIN, false, null],
            'fresh file with empty models asks the proxy' => [['{"models": []}', 0], [200, $proxyBody], ['p1', 'p2'], true, $proxyBody],
            'proxy refusal falls back to the stale file' => [['{"models": ["s1"]}', 90000], [503, '{}'], ['s1'], true, null],
            'proxy refusal, empty stale file: built-in' => [['{"models": []}', 0], [500, '{}'], self::BUILTIN, true, null],
            'undecodable file counts as none' => [['{"models": ', 0], [200, $proxyBody], ['p1', 'p2'], true, $proxyBody],
            'proxy 200 without models leaves no file' => [null, [200, '{"other": 1}'], self::BUILTIN, true, false],
            'proxy 200 without models keeps the old file' => [['{"models": ["s1"]}', 90000], [200, '{"models": {}}'], self::BUILTIN, true, null],
            'no file, proxy refusal' => [null, [404, ''], self::BUILTIN, true, false],
        ];
    }

    /** @dataProvider sources */
    public function testModelListSources(?array $file, array $proxy, array $expected, bool $proxyAsked, string|false|null $after): void
    {
        $ai = self::$ai;
        if ($file !== null) {
            $ai->writeListFile($file[0], $file[1]);
        }
        $ai->stub->on('GET', '/gem', $proxy[0], $proxy[1]);

        $this->assertSame($expected, $ai->api->ok($ai->api->get('list_models'))['data']);

        $calls = $ai->calls();
        // The token travels as the query's `token`, and in a header as well.
        $this->assertSame($proxyAsked ? ['GET /gem?type=fast&token=' . AiServices::PROXY_TOKEN] : [],
            array_map(fn ($r) => $r['method'] . ' ' . $r['path'], $calls));
        if ($proxyAsked) {
            $this->assertSame(AiServices::PROXY_TOKEN, $calls[0]['headers']['x-pelago-proxy-token'] ?? null);
        }
        clearstatcache();
        if ($after === false) {
            $this->assertFileDoesNotExist($ai->listFile());
        } else {
            $this->assertSame($after ?? $file[0], file_get_contents($ai->listFile()));
        }
        $this->assertSame([], glob(dirname($ai->listFile()) . '/.models.json.*'), 'no temporary file is left behind');
    }

    public function testKeyCheckWalk(): void
    {
        $ai = self::$ai;
        $api = $ai->api;
        $ai->useModels(['m1', 'm/2 x', 'm3', 'm4', 'm5']);
        $refused = '{"error": {"code": 403, "message": "API key not valid. Please pass a valid API key."}}';
        $cases = [
            // answers per model => [reply status, error or model, models tried]
            'refused key stops at once' => [['m1' => [403, $refused]], [400, 'API key not valid. Please pass a valid API key.'], ['m1']],
            'bad request stops too' => [['m1' => [400, '{}']], [400, 'HTTP 400'], ['m1']],
            'busy and failing models are skipped' => [['m1' => [429, '{}'], 'm/2 x' => [500, ''], 'm3' => [200, '{}']], [200, 'm3'], ['m1', 'm/2 x', 'm3']],
            'four models at most' => [['m1' => [404, ''], 'm/2 x' => [404, ''], 'm3' => [503, ''], 'm4' => [404, ''], 'm5' => [200, '{}']],
                [400, 'HTTP 404'], ['m1', 'm/2 x', 'm3', 'm4']],
        ];
        foreach ($cases as $name => [$answers, [$status, $outcome], $tried]) {
            $ai->stub->reset();
            foreach ($answers as $id => [$s, $body]) {
                $ai->stub->on('POST', AiServices::generatePath($id), $s, $body);
            }
            $r = $api->post('validate_gemini_key', ['key' => '  AIzaTypedKey123  ']);
            $this->assertSame($status, $r['status'], $name . ': ' . $r['body']);
            $this->assertSame($outcome, $status === 200 ? $r['json']['model'] : $r['json']['error'], $name);
            $calls = $ai->calls();
            $this->assertSame(array_map([AiServices::class, 'generatePath'], $tried), array_column($calls, 'path'), $name);
            foreach ($calls as $call) {
                $this->assertSame('AIzaTypedKey123', $call['headers']['x-goog-api-key'], $name);
                $this->assertSame(['contents' => [['parts' => [['text' => 'ping']]]], 'generationConfig' => ['maxOutputTokens' => 1]],
                    json_decode($call['body'], true), $name);
            }
        }
        $this->assertSame('Key validated.', $r['json']['message'] ?? 'Key validated.');
        // A refused key is the user's answer, not a fault: nothing is reported.
        $this->assertSame([], array_filter($ai->stub->requests(), fn ($x) => $x['path'] === '/error-report.php'));

        $r = $api->post('validate_gemini_key', ['key' => '']);
        $this->assertSame([400, 'No API key provided.'], [$r['status'], $r['json']['error']]);

        $ai->storeGeminiKey('AIzaStoredKey9876');
        $ai->stub->reset();
        $ai->stub->on('POST', AiServices::generatePath('m1'), 200, '{}');
        $this->assertSame('m1', $api->ok($api->post('validate_gemini_key', ['key' => ' ']))['model']);
        $this->assertSame('AIzaStoredKey9876', $ai->calls()[0]['headers']['x-goog-api-key']);
        $this->assertSame([], $api->rows("SELECT key FROM mail_settings WHERE key = 'gemini_api_key' AND value NOT LIKE 'v1:%'"));

        $reply = $api->get('get_gemini_key');
        $this->assertSame(['gemini_api_key' => '', 'gemini_api_key_masked' => "AIza\u{2026}9876", 'has_gemini_key' => true], $api->ok($reply)['data']);
        $this->assertStringNotContainsString('StoredKey', $reply['body']);
        $api->db()->exec("DELETE FROM mail_settings WHERE key = 'gemini_api_key'");
    }

    public function testDiscoveryKeepsWhatAnswersAndSortsIt(): void
    {
        $ai = self::$ai;
        $api = $ai->api;
        $ai->storeGeminiKey('AIzaDiscoveryKey1');
        $m = fn (string $id, array $methods = ['generateContent']) => ['name' => 'models/' . $id, 'supportedGenerationMethods' => $methods];
        $ai->stub->on('GET', '/v1beta/models', 200, json_encode(['models' => [
            $m('gemini-9-flash'), $m('gemini-9-flash-lite'), $m('gemini-8-flash-exp'), $m('gemini-8-flash'),
            $m('gemini-7-flash'), $m('gemini-7-flash-x'), $m('gemini-6-flash'),
            $m('gemini-9-flash-live'), $m('gemini-5-flash-native-audio'), $m('gemini-5-flash-duplex', ['bidiGenerateContent']),
            $m('gemma-3-flash'), $m('gemini-9-flash-image'), $m('gemini-9-pro'), $m('text-embedding-flash'),
        ], 'nextPageToken' => 'page/2+=']));
        $ai->stub->on('GET', '/v1beta/models?pageToken=page%2F2%2B%3D', 200, json_encode(['models' => [
            $m('gemini-flash-latest'), $m('gemini-9-flash'), $m('gemini-2-flash'),
        ]]));
        $answers = [
            'gemini-9-flash' => [200, '{}'],
            'gemini-9-flash-lite' => [429, '{"error": {"message": "Resource exhausted. Please retry."}}'],
            'gemini-8-flash-exp' => [429, '{"error": {"message": "Quota exceeded for metric x, limit: 0"}}'],
            'gemini-8-flash' => [500, '{}'],
            'gemini-7-flash' => [503, '{}'],
            'gemini-7-flash-x' => [404, '{}'],
            'gemini-6-flash' => [403, '{}'],
            'gemini-9-flash-live' => [200, '{}'],
            'gemini-5-flash-native-audio' => [200, '{}'],
            'gemini-5-flash-duplex' => [200, '{}'],
            'gemini-flash-latest' => [200, '{}'],
            'gemini-2-flash' => [429, 'not json'],
        ];
        foreach ($answers as $id => [$status, $body]) {
            $ai->stub->on('POST', AiServices::generatePath($id), $status, $body);
        }

        $r = $api->server->request('POST', '/api/fetch_models.php');
        $this->assertSame([200, ''], [$r['status'], $r['body']]);

        $probed = array_values(array_filter(array_column($ai->calls(), 'path'), fn ($p) => str_ends_with($p, ':generateContent')));
        $this->assertSame(array_map([AiServices::class, 'generatePath'], array_keys($answers)), $probed, 'each candidate once, in listing order');
        foreach ($ai->calls() as $call) {
            $this->assertSame('AIzaDiscoveryKey1', $call['headers']['x-goog-api-key']);
        }
        $file = file_get_contents($ai->listFile());
        $written = json_decode($file, true);
        $this->assertSame(['updatedAt', 'models'], array_keys($written));
        $this->assertSame(['gemini-flash-latest', 'gemini-9-flash', 'gemini-9-flash-lite', 'gemini-8-flash', 'gemini-7-flash', 'gemini-2-flash'],
            $written['models']);
        $this->assertMatchesRegularExpression('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/', $written['updatedAt']);
        $this->assertStringContainsString("\n    \"models\": [\n        \"gemini-flash-latest\",", $file);
        // The fresh file now feeds the list.
        $this->assertSame($written['models'], $api->ok($api->get('list_models'))['data']);

        // A refused key lists nothing and keeps nothing: the file holds an empty list,
        // so the model list asks the proxy, and takes the built-in list when that fails.
        $ai->stub->reset();
        $ai->stub->on('GET', '/v1beta/models', 400, '{"error": {"message": "API key not valid."}}');
        $api->server->request('POST', '/api/fetch_models.php');
        $emptied = json_decode(file_get_contents($ai->listFile()), true);
        $this->assertSame(['updatedAt', 'models'], array_keys($emptied));
        $this->assertSame([], $emptied['models']);
        $ai->stub->on('GET', '/gem', 503, '{}');
        $ai->stub->clear();
        $this->assertSame(self::BUILTIN, $api->ok($api->get('list_models'))['data']);
        $this->assertSame(['/gem?type=fast&token=' . AiServices::PROXY_TOKEN], array_column($ai->calls(), 'path'));
        $ai->stub->on('GET', '/gem', 200, '{"models": ["from-proxy"]}');
        $this->assertSame(['from-proxy'], $api->ok($api->get('list_models'))['data']);

        // It runs long and writes a file: other methods are refused before anything is asked.
        $ai->stub->clear();
        $r = $api->server->request('GET', '/api/fetch_models.php');
        $this->assertSame([405, 'POST'], [$r['status'], $r['headers']['allow'] ?? null]);
        $this->assertSame([], $ai->calls());
        $api->db()->exec("DELETE FROM mail_settings WHERE key = 'gemini_api_key'");
    }

    public function testDiscoveryProbesSixtyAtMostAndNeedsAKey(): void
    {
        $ai = self::$ai;
        $api = $ai->api;
        $ai->useModels(['before']);
        $before = file_get_contents($ai->listFile());
        $listing = json_encode(['models' => array_map(fn ($i) => ['name' => "models/gemini-1.$i-flash"], range(1, 70))]);
        $ai->stub->on('GET', '/v1beta/models', 200, $listing);

        $api->server->request('POST', '/api/fetch_models.php');
        $this->assertSame([], $ai->calls(), 'without a stored key nothing is asked');
        $this->assertSame($before, file_get_contents($ai->listFile()));

        $ai->storeGeminiKey('AIzaDiscoveryKey1');
        $logBefore = substr_count($api->server->log(), 'Model discovery capped at 60 models.');
        $api->server->request('POST', '/api/fetch_models.php');
        $probes = array_filter(array_column($ai->calls(), 'path'), fn ($p) => str_ends_with($p, ':generateContent'));
        $this->assertCount(60, $probes);
        $this->assertSame($logBefore + 1, substr_count($api->server->log(), '[fetch_models.php] Model discovery capped at 60 models.'));
        $this->assertCount(60, json_decode(file_get_contents($ai->listFile()), true)['models']);
        $api->db()->exec("DELETE FROM mail_settings WHERE key = 'gemini_api_key'");
    }

    public function testSortByStrengthGivesTheDefaultListOrder(): void
    {
        $shuffled = self::BUILTIN;
        shuffle($shuffled);
        $sorted = PhpProcess::json(TempDir::make('sort'), 'ai/models.php',
            '$ids = ' . var_export($shuffled, true) . '; usort($ids, "sortByStrength"); echo json_encode($ids);');
        $default = json_decode(file_get_contents(PELAGO_REPO . '/dist/data/models.json'), true);
        $this->assertSame('', $default['updatedAt']);
        $this->assertSame($default['models'], $sorted);
    }

    /** Every outward call checks the certificate: a stub nobody trusts is a failed transfer. */
    public function testUntrustedServicesAreFailedTransfers(): void
    {
        $untrusted = HttpsStub::start(true);
        $ai = new AiServices([], $untrusted);
        try {
            $ai->writeListFile('{"models": ["stale-1"]}', 90000);
            $this->assertSame(['stale-1'], $ai->api->ok($ai->api->get('list_models'))['data']);

            $ai->storeGeminiKey('AIzaDiscoveryKey1');
            $ai->api->server->request('POST', '/api/fetch_models.php');
            $this->assertSame('{"models": ["stale-1"]}', file_get_contents($ai->listFile()));

            $r = $ai->api->post('proofread', ['body' => 'Hello']);
            $this->assertSame(400, $r['status']);
            $this->assertMatchesRegularExpression('/certificate|SSL/i', $r['json']['error']);
            $this->assertSame([], $untrusted->requests(), 'no request got through');
        } finally {
            $ai->stop();
        }
    }
}
