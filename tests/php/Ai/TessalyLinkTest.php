<?php
declare(strict_types=1);

namespace Pelago\Tests\Ai;

use Pelago\Tests\Support\AiServices;
use PHPUnit\Framework\TestCase;

/**
 * The Tessaly link: what each action sends to the sibling's services, what it
 * stores, and the guardian bridge's cross-origin answers.
 */
final class TessalyLinkTest extends TestCase
{
    private const SETTINGS = ['tessaly_key', 'tessaly_guardian_id', 'tessaly_guardian_name', 'tessaly_user_name', 'tessaly_language'];

    private ?AiServices $ai = null;

    protected function setUp(): void
    {
        $this->ai = new AiServices();
    }

    protected function tearDown(): void
    {
        $this->ai?->stop();
    }

    /** The five link settings as stored, the key decrypted. */
    private function stored(): array
    {
        $rows = $this->ai->api->rows('SELECT key, value FROM mail_settings WHERE key LIKE ?', ['tessaly%']);
        $out = array_column($rows, 'value', 'key');
        ksort($out);
        if (isset($out['tessaly_key'])) {
            $this->assertStringStartsWith('v1:', $out['tessaly_key'], 'the key is never stored in the clear');
            $bin = base64_decode(substr($out['tessaly_key'], 3));
            $out['tessaly_key'] = openssl_decrypt(substr($bin, 28), 'aes-256-gcm', hex2bin($this->ai->api->masterKey),
                OPENSSL_RAW_DATA, substr($bin, 0, 12), substr($bin, 12, 16));
        }
        return $out;
    }

    private function fails(string $action, array $body, string $error): void
    {
        $r = $this->ai->api->post($action, $body);
        $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'] ?? null, $r['json']['error'] ?? $r['body']], $action);
    }

    public function testLinkWithAnExistingKey(): void
    {
        $ai = $this->ai;
        $api = $ai->api;
        $initial = $api->ok($api->get('get_tessaly_guardian'))['data'];
        $this->assertSame(['guardian_id' => '', 'guardian_name' => '', 'tessaly_key' => '', 'has_tessaly_key' => false,
            'has_gemini_key' => false, 'tessaly_user_name' => '', 'tessaly_language' => 'en'], array_slice($initial, 0, 7));
        $this->assertCount(12, $initial['guardians']);
        $this->assertSame(['id' => 'aurelio', 'name' => 'Aurelio'], $initial['guardians'][0]);

        $this->fails('link_tessaly_key', ['tessaly_key' => '  '], 'Please enter your Tessaly Key.');
        $cases = [
            // sync reply => error
            [500, '{}', 'Could not reach the Tessaly account service (HTTP 500). Check the key and your connection.'],
            [200, 'not json', 'No Guardian found for this key. Complete Tessaly onboarding and choose a Guardian first.'],
            [200, '{"profile": {"guardianName": "", "helperName": "Hana"}}', 'No Guardian found for this key. Complete Tessaly onboarding and choose a Guardian first.'],
            [200, '{"profile": {"guardianName": null, "helperName": null, "assistantName": "Zorro"}}', 'Guardian "Zorro" is not recognized.'],
            [200, '{"profile": {"guardianName": "guardian.nobody.name"}}', 'Guardian "guardian.nobody.name" is not recognized.'],
        ];
        foreach ($cases as [$status, $body, $error]) {
            $ai->stub->on('POST', '/sync-host/sync/pull', $status, $body);
            $this->fails('link_tessaly_key', ['tessaly_key' => 'tk-1'], $error);
        }
        $this->assertSame([], $this->stored(), 'a failed link stores nothing');

        $api->db()->exec("INSERT INTO mail_settings (key, value) VALUES ('tessaly_user_name', 'Ann'), ('tessaly_language', 'de')");
        $links = [
            ['{"profile": {"helperName": "guardian.HANA.name"}}', 'hana', 'Hana'],
            ['{"profile": {"guardianName": " bRiGiD "}}', 'brigid', 'Brigid'],
            ['{"profile": {"assistantName": "LUCIEN"}}', 'lucien', 'Lucien'],
        ];
        foreach ($links as $i => [$profile, $id, $name]) {
            $ai->stub->reset();
            $ai->stub->on('POST', '/sync-host/sync/pull', 200, $profile);
            $reply = $api->ok($api->post('link_tessaly_key', ['tessaly_key' => " tk-$i "]));
            $this->assertSame(['Tessaly account linked.', ['guardian_id' => $id, 'guardian_name' => $name]], [$reply['message'], $reply['data']]);
            $this->assertSame(['tessaly_guardian_id' => $id, 'tessaly_guardian_name' => $name, 'tessaly_key' => "tk-$i",
                'tessaly_language' => 'de', 'tessaly_user_name' => 'Ann'], $this->stored());
        }
        [$call] = $ai->calls();
        $this->assertSame('{"tessalyKey":"tk-2","since":"1970-01-01T00:00:00.000Z"}', $call['body']);
        $this->assertSame('application/json', $call['headers']['content-type']);
        $this->assertArrayNotHasKey('origin', $call['headers']);

        $data = $api->ok($api->get('get_tessaly_guardian'))['data'];
        $this->assertSame([true, '', 'lucien', 'Ann', 'de'], [$data['has_tessaly_key'], $data['tessaly_key'], $data['guardian_id'],
            $data['tessaly_user_name'], $data['tessaly_language']]);
        $this->assertStringNotContainsString('tk-2', $api->get('get_tessaly_guardian')['body']);

        // Without the master key in the session the key could not be stored encrypted: nothing is asked or stored.
        $before = $this->stored();
        $api->forgetMasterKey();
        $ai->stub->clear();
        $this->fails('link_tessaly_key', ['tessaly_key' => 'tk-new'], 'The master key is not available. Please unlock Pelago Mail and try again.');
        $this->assertSame([], $ai->calls());
        $this->assertSame($before, $this->stored());
    }

    public function testNewAccount(): void
    {
        $ai = $this->ai;
        $api = $ai->api;
        $new = ['user_name' => ' Ann ', 'guardian_id' => 'farid', 'guardian_name' => 'Farid the Poet', 'language' => ''];
        // The Gemini key is checked before anything else.
        $this->fails('save_tessaly_new', [], 'A Gemini API key is required to connect to Tessaly.');
        $ai->storeGeminiKey('AIzaSharedKey777');
        $this->fails('save_tessaly_new', ['guardian_id' => 'farid'], 'Name and Guardian are required.');
        $this->fails('save_tessaly_new', ['user_name' => 'Ann', 'guardian_id' => 'Farid'], 'Unknown guardian id "Farid".');

        $refusals = [
            [409, '{"error": "This address already has an account."}', 'Tessaly account creation failed: This address already has an account.'],
            [500, 'oops', 'Tessaly account creation failed: HTTP 500'],
            [200, '{"success": false, "error": "Try later"}', 'Tessaly account creation failed: Try later'],
            [200, '{"success": "yes", "tessaly_key": " "}', 'Tessaly account creation failed: invalid response from Tessaly'],
            [200, '["tk"]', 'Tessaly account creation failed: invalid response from Tessaly'],
        ];
        foreach ($refusals as [$status, $body, $error]) {
            $ai->stub->on('POST', '/api/account_create.php', $status, $body);
            $this->fails('save_tessaly_new', $new, $error);
        }
        $this->assertSame([], $this->stored());

        $ai->stub->reset();
        $ai->stub->on('POST', '/api/account_create.php', 200, '{"success": true, "tessaly_key": " tk-created "}');
        $reply = $api->ok($api->post('save_tessaly_new', $new));
        $this->assertSame(['Tessaly account created.', ['account_created' => true, 'guardian_id' => 'farid', 'guardian_name' => 'Farid the Poet']],
            [$reply['message'], $reply['data']]);
        $this->assertSame(['tessaly_guardian_id' => 'farid', 'tessaly_guardian_name' => 'Farid the Poet', 'tessaly_key' => 'tk-created',
            'tessaly_language' => '', 'tessaly_user_name' => 'Ann'], $this->stored());
        $this->assertSame('en', $api->ok($api->get('get_tessaly_guardian'))['data']['tessaly_language']);
        $this->assertSame('{"gemini_api_key":"AIzaSharedKey777"}', $ai->calls()[0]['body'], 'no mail account: the key alone');

        $api->insertAccount(['email' => 'ann@example.com', 'is_active' => 1]);
        $ai->stub->clear();
        unset($new['language']);
        $api->ok($api->post('save_tessaly_new', $new));
        $this->assertSame('{"gemini_api_key":"AIzaSharedKey777","email":"ann@example.com"}', $ai->calls()[0]['body']);
        $this->assertSame('en', $this->stored()['tessaly_language'], 'an absent language is "en"');
    }

    public function testGuardianChoiceOpenAndUnlink(): void
    {
        $ai = $this->ai;
        $api = $ai->api;
        $this->assertSame('Tessaly account unlinked.', $api->ok($api->post('unlink_tessaly'))['message'], 'nothing linked is fine');
        $this->fails('set_tessaly_guardian', ['guardian_id' => 'HANA', 'guardian_name' => 'Hana'], 'Unknown guardian id.');
        $this->assertSame([], $this->stored());
        $this->assertSame('Guardian saved.', $api->ok($api->post('set_tessaly_guardian', ['guardian_id' => '', 'guardian_name' => 'Someone']))['message']);
        $this->assertSame(['tessaly_guardian_id' => '', 'tessaly_guardian_name' => 'Someone'], $this->stored());
        $api->ok($api->post('set_tessaly_guardian', ['guardian_id' => 'mei', 'guardian_name' => 'Mei (river)']));
        $this->assertSame(['tessaly_guardian_id' => 'mei', 'tessaly_guardian_name' => 'Mei (river)'], $this->stored());

        $this->fails('open_tessaly', [], 'No Tessaly account linked. Complete setup first.');
        $ai->storeGeminiKey('AIzaSharedKey777');
        $ai->stub->on('POST', '/sync-host/sync/pull', 200, '{"profile": {"guardianName": "Mei"}}');
        $api->ok($api->post('link_tessaly_key', ['tessaly_key' => 'tk-9']));

        $ai->stub->reset();
        foreach ([[502, '{}', 'Tessaly bridge is currently unreachable. Please try again later. (502)'],
                     [200, '{"token": "  "}', 'Tessaly bridge did not return a token.']] as [$status, $body, $error]) {
            $ai->stub->on('POST', '/bridge.php', $status, $body);
            $this->fails('open_tessaly', [], $error);
        }
        $ai->stub->reset();
        $ai->stub->on('POST', '/bridge.php', 200, '{"token": " a+b/c d "}');
        $reply = $api->ok($api->post('open_tessaly'));
        $this->assertSame([$ai->stub->url('/#bridge=a%2Bb%2Fc+d'), 'token'], [$reply['url'], $reply['method']]);
        [$call] = $ai->calls();
        $this->assertSame('{"tessaly_key":"tk-9","user_name":"","guardian_id":"mei","guardian_name":"Mei","language":"en","gemini_key":"AIzaSharedKey777"}', $call['body']);
        $this->assertStringEndsWith('Chrome/131.0.0.0 Safari/537.36 TessalyDesktop/1.0', $call['headers']['user-agent']);

        $api->db()->exec("INSERT INTO mail_settings (key, value) VALUES ('unrelated', 'stays'), ('tessaly_user_name', 'Ann'), ('tessaly_language', 'fr')");
        $api->ok($api->post('unlink_tessaly'));
        $this->assertSame([], $this->stored());
        $this->assertCount(2, $api->rows("SELECT key FROM mail_settings WHERE key IN ('gemini_api_key', 'unrelated')"));
    }

    public function testGuardianBridgeHeaders(): void
    {
        $ai = $this->ai;
        $server = $ai->api->server;
        $sibling = $ai->stub->url();
        $www = str_replace('https://', 'https://www.', $sibling);
        $ai->api->ok($ai->api->post('set_tessaly_guardian', ['guardian_id' => 'ilya', 'guardian_name' => 'Ilya']));

        $cases = [
            // method, origin, extra headers, body => status, allow-origin header, reply
            ['OPTIONS', 'https://evil.example', [], null, 204, null, null],
            ['OPTIONS', $sibling, [], null, 204, $sibling, null],
            ['GET', $sibling, [], null, 200, $sibling, ['success' => true, 'guardian_id' => 'ilya', 'guardian_name' => 'Ilya']],
            ['GET', $www, [], null, 200, $www, ['success' => true, 'guardian_id' => 'ilya', 'guardian_name' => 'Ilya']],
            ['GET', 'https://evil.example', [], null, 200, null, ['success' => true, 'guardian_id' => 'ilya', 'guardian_name' => 'Ilya']],
            ['POST', 'https://evil.example', [], '{"guardian_id": "hana"}', 403, null, ['success' => false, 'error' => 'Blocked cross-origin request.']],
            ['POST', 'http://' . $sibling, [], '{"guardian_id": "hana"}', 403, null, ['success' => false, 'error' => 'Blocked cross-origin request.']],
            ['POST', null, ['Sec-Fetch-Site' => 'cross-site'], '{"guardian_id": "hana"}', 403, null, ['success' => false, 'error' => 'Blocked cross-origin request.']],
            ['POST', $sibling, [], '{"guardian_id": "Hana"}', 400, $sibling, ['success' => false, 'error' => 'Unknown guardian id.']],
            ['POST', $sibling, [], '{"guardian_id": ""}', 400, $sibling, ['success' => false, 'error' => 'Unknown guardian id.']],
            ['POST', $www, [], '{"guardian_id": "dagny", "guardian_name": "Not her name"}', 200, $www, ['success' => true]],
            ['PUT', null, ['Content-Type' => 'application/json'], '{"guardian_id": "hana"}', 405, null, ['success' => false, 'error' => 'Method not allowed.']],
            ['DELETE', null, [], null, 405, null, ['success' => false, 'error' => 'Method not allowed.']],
            ['POST', null, ['Content-Type' => 'application/x-www-form-urlencoded'], 'guardian_id=tomasz', 200, null, ['success' => true]],
        ];
        $stored = [];
        foreach ($cases as $i => [$method, $origin, $headers, $body, $status, $allow, $reply]) {
            $r = $server->request($method, '/api/tessaly_guardian.php', $headers + ($origin !== null ? ['Origin' => $origin] : []), $body);
            $this->assertSame($status, $r['status'], "case $i: " . $r['body']);
            $this->assertSame($allow, $r['headers']['access-control-allow-origin'] ?? null, "case $i");
            $this->assertSame($allow === null ? null : 'Origin', $r['headers']['vary'] ?? null, "case $i");
            $this->assertArrayNotHasKey('access-control-allow-credentials', $r['headers'], "case $i");
            $this->assertSame('GET, POST, OPTIONS', $r['headers']['access-control-allow-methods'] ?? null, "case $i");
            $this->assertSame('Content-Type', $r['headers']['access-control-allow-headers'] ?? null, "case $i");
            $this->assertSame($reply, $status === 204 ? null : $r['json'], "case $i");
            if ($status === 204) {
                $this->assertSame('', $r['body']);
            }
            $stored[] = $this->stored()['tessaly_guardian_id'];
        }
        $this->assertSame(array_merge(array_fill(0, 10, 'ilya'), ['dagny', 'dagny', 'dagny', 'tomasz']), $stored);
        $this->assertSame('Tomasz', $this->stored()['tessaly_guardian_name'], 'the name comes from the data file');

        $server->resetCookies();
        $r = $server->request('POST', '/api/tessaly_guardian.php', ['Content-Type' => 'application/json'], '{"guardian_id": "hana"}');
        $this->assertSame([401, ['success' => false, 'error' => 'Unauthorized']], [$r['status'], $r['json']]);
        $r = $server->request('GET', '/api/tessaly_guardian.php', ['Origin' => $sibling]);
        $this->assertSame([200, 'tomasz'], [$r['status'], $r['json']['guardian_id']], 'reading needs no login');
    }
}
