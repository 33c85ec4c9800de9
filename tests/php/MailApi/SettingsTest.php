<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** Settings, stored API keys, signatures and templates over the mail endpoint of the built archive. */
final class SettingsTest extends TestCase
{
    private const TOKEN = '5e77195e77195e77195e77195e77195e';
    private const GEMINI_KEY = 'AIzaSyD-0123456789abcdefghijklmnopqrstu'; // 39 characters

    private static ?ApiServer $shared = null;

    private static function loggedIn(array $env = []): ApiServer
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN] + $env);
        $r = $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'settings pw', 'setup_token' => self::TOKEN]);
        self::assertSame(200, $r['status'], $r['body']);
        return $s;
    }

    private static function server(): ApiServer
    {
        return self::$shared ??= self::loggedIn();
    }

    public static function tearDownAfterClass(): void
    {
        self::$shared?->stop();
        self::$shared = null;
    }

    private static function save(ApiServer $s, string $key, mixed $value): array
    {
        return $s->postJson('mail.php', ['action' => 'save_setting'], ['key' => $key, 'value' => $value]);
    }

    private static function settings(ApiServer $s): array
    {
        $r = $s->get('mail.php', ['action' => 'get_settings']);
        self::assertSame(200, $r['status'], $r['body']);
        return $r['json']['data'];
    }

    private static function storeValue(ApiServer $s, string $key): ?string
    {
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite');
        $st = $db->prepare('SELECT value FROM mail_settings WHERE key = ?');
        $st->execute([$key]);
        $v = $st->fetchColumn();
        return $v === false ? null : (string) $v;
    }

    public function testFreshStoreAnswersTheDefaultsInOrder(): void
    {
        $s = self::loggedIn();
        $this->assertSame(['sync_method' => 'polling', 'gemini_api_key' => '', 'gemini_api_key_masked' => '',
            'has_gemini_key' => false, 'clear_guard_enabled' => '1', 'spam_strength' => 'medium'], self::settings($s));
    }

    public static function settingCases(): array
    {
        $ok = null;
        return [
            ['sync_method', 'idle', $ok, 'idle'],
            ['sync_method', ' polling ', $ok, 'polling'],
            ['sync_method', 'Polling', 'Invalid sync method.', null],
            ['sync_method', 'push', 'Invalid sync method.', null],
            ['sync_method', '', 'Invalid sync method.', null],
            ['clear_guard_enabled', 0, $ok, '0'],
            ['clear_guard_enabled', true, $ok, '1'],
            ['clear_guard_enabled', '1', $ok, '1'],
            ['clear_guard_enabled', 'yes', 'Invalid Clear Guard toggle.', null],
            ['clear_guard_enabled', false, 'Invalid Clear Guard toggle.', null],
            ['clear_guard_enabled', 1.5, 'Invalid Clear Guard toggle.', null],
            ['spam_strength', 'high', $ok, 'high'],
            ['spam_strength', 'HIGH', 'Invalid protection strength.', null],
            ['spam_strength', 'extreme', 'Invalid protection strength.', null],
            ['freeimage_relay_enabled', '1', $ok, '1'],
            ['freeimage_relay_enabled', 'on', 'Invalid image hosting toggle.', null],
            ['freeimage_relay_enabled', null, 'Invalid image hosting toggle.', null],
            ['theme', 'dark', 'Unknown setting key.', null],
            ['Sync_Method', 'idle', 'Unknown setting key.', null],
            ['', 'x', 'Unknown setting key.', null],
            [' sync_method ', 'idle', $ok, 'idle'],
            ['spam_strength', ['high'], 'Setting value must be text.', null],
        ];
    }

    /** @dataProvider settingCases */
    public function testSaveSettingAcceptsExactlyTheListedValues(string $key, mixed $value, ?string $error, ?string $stored): void
    {
        $s = self::server();
        $name = trim($key);
        $before = self::storeValue($s, $name);
        $r = self::save($s, $key, $value);
        if ($error === null) {
            $this->assertSame([200, ['success' => true, 'message' => 'Setting saved.']], [$r['status'], $r['json']]);
            $this->assertSame($stored, self::storeValue($s, $name));
        } else {
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']]);
            $this->assertSame($before, self::storeValue($s, $name), 'a refused value stores nothing');
        }
    }

    public function testSaveSettingIsPostOnly(): void
    {
        $r = self::server()->get('mail.php', ['action' => 'save_setting', 'key' => 'sync_method', 'value' => 'idle']);
        $this->assertSame([405, 'POST', 'This action requires POST.'], [$r['status'], $r['headers']['allow'], $r['json']['error']]);
    }

    public static function maskCases(): array
    {
        return [
            'no key' => ['', ''],
            'blanks only' => ["  \t", ''],
            '10 bytes' => ['0123456789', str_repeat("\u{2022}", 8)],
            '10 bytes inside blanks' => ['  0123456789 ', str_repeat("\u{2022}", 8)],
            '11 bytes' => ['abcdefghijk', "abcd\u{2026}hijk"],
            '39 bytes' => [self::GEMINI_KEY, "AIza\u{2026}rstu"],
            'bytes, not characters' => ['éééééé', "\xC3\xA9\xC3\xA9\u{2026}\xC3\xA9\xC3\xA9"],
        ];
    }

    /** @dataProvider maskCases */
    public function testMaskGeminiKey(string $key, string $masked): void
    {
        $dir = TempDir::make('mask');
        $file = $dir . '/mask.php';
        file_put_contents($file, '<?php require ' . var_export(PELAGO_REPO . '/api/mail/settings.php', true) . '; echo json_encode(maskGeminiKey(' . var_export($key, true) . '));');
        $out = shell_exec('PELAGO_DATA_DIR=' . escapeshellarg($dir) . ' ' . escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($file) . ' 2>&1');
        $this->assertSame($masked, json_decode((string) $out), (string) $out);
    }

    public function testApiKeysAreStoredEncryptedAndNeverAnswered(): void
    {
        $s = self::loggedIn();
        $replies = [];
        $replies[] = self::save($s, 'gemini_api_key', '  ' . self::GEMINI_KEY . ' ');
        $replies[] = self::save($s, 'freeimage_api_key', 'img-key-0123456789');
        $replies[] = $s->get('mail.php', ['action' => 'get_settings']);
        foreach ($replies as $r) {
            $this->assertSame(200, $r['status'], $r['body']);
            $this->assertStringNotContainsString(self::GEMINI_KEY, $r['body']);
            $this->assertStringNotContainsString('img-key', $r['body']);
        }
        $data = end($replies)['json']['data'];
        $this->assertSame(['', "AIza\u{2026}rstu", true], [$data['gemini_api_key'], $data['gemini_api_key_masked'], $data['has_gemini_key']]);
        $this->assertArrayNotHasKey('freeimage_api_key', $data);
        foreach (['gemini_api_key', 'freeimage_api_key'] as $key) {
            $stored = (string) self::storeValue($s, $key);
            $this->assertStringStartsWith('v1:', $stored);
            $this->assertStringNotContainsString('0123456789', base64_decode(substr($stored, 3)));
        }
        $this->assertStringNotContainsString(self::GEMINI_KEY, $s->log());

        // An empty key clears it.
        $this->assertSame('Setting saved.', self::save($s, 'gemini_api_key', '')['json']['message']);
        $this->assertSame('', self::storeValue($s, 'gemini_api_key'));
        $this->assertFalse(self::settings($s)['has_gemini_key']);
    }

    public function testWithoutAMasterKeySavingAnApiKeyFailsAndStoresNothing(): void
    {
        $s = self::loggedIn();
        self::save($s, 'gemini_api_key', self::GEMINI_KEY);
        $stored = self::storeValue($s, 'gemini_api_key');
        // Lock screen off, a new browser session: the remember cookie opens a session with the server's key, and it was started with none.
        $off = $s->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false]);
        $this->assertSame(200, $off['status'], $off['body']);
        $s->endBrowserSession();
        $this->assertFalse(self::settings($s)['has_gemini_key'], 'the session cannot read the key');

        foreach (['gemini_api_key' => 'AIzaNEWKEY-abcdefghijklmnop', 'freeimage_api_key' => 'img-key-new'] as $key => $value) {
            $r = self::save($s, $key, $value);
            $this->assertSame([400, false], [$r['status'], $r['json']['success']]);
            $this->assertSame('The master key is not available. Please unlock Pelago Mail and try again.', $r['json']['error']);
        }
        $this->assertSame($stored, self::storeValue($s, 'gemini_api_key'));
        $this->assertNull(self::storeValue($s, 'freeimage_api_key'));
        $this->assertSame('Setting saved.', self::save($s, 'sync_method', 'idle')['json']['message']);
    }

    public function testASecretSavedInARememberedSessionReadsBackAfterARestart(): void
    {
        require_once PELAGO_REPO . '/api/crypto.php';
        $first = self::loggedIn();
        $key = $first->postJson('auth.php', ['action' => 'login'], ['password' => 'settings pw'])['json']['master_key'];
        $this->assertSame(200, $first->postJson('auth.php', ['action' => 'toggle_login_requirement'], ['require_login' => false])['status']);
        $cookies = $first->cookies();
        $first->stop();

        // The host runs the server with the current master key; the page comes back
        // with the lock off and nothing but its remember cookie.
        $remember = '';
        foreach ($cookies as $line) {
            if ((explode("\t", $line)[5] ?? '') === 'pelago_remember') {
                $remember = explode("\t", $line)[6];
            }
        }
        $second = new ApiServer(['PELAGO_MASTER_KEY' => $key], $first->dataDir);
        $cookie = ['Cookie' => 'pelago_remember=' . $remember];
        $r = $second->postJson('mail.php', ['action' => 'save_setting'], ['key' => 'gemini_api_key', 'value' => self::GEMINI_KEY], $cookie);
        $this->assertSame([200, 'Setting saved.'], [$r['status'], $r['json']['message'] ?? $r['body']]);
        $second->stop();

        $third = new ApiServer(['PELAGO_MASTER_KEY' => $key], $first->dataDir);
        $this->assertSame(200, $third->postJson('auth.php', ['action' => 'login'], ['password' => 'settings pw'])['status']);
        $this->assertTrue(self::settings($third)['has_gemini_key']);
        $this->assertSame(self::GEMINI_KEY, decrypt_payload((string) self::storeValue($third, 'gemini_api_key'), $key));
        $third->stop();
    }

    public function testDefaultSignatureSequence(): void
    {
        $s = self::loggedIn();
        $post = fn (string $action, array $body, array $query = []) => $s->postJson('mail.php', ['action' => $action] + $query, $body);
        $list = fn () => array_map(fn ($r) => [$r['name'], $r['is_default']], $s->get('mail.php', ['action' => 'list_signatures'])['json']['data']);

        foreach ([['name' => ' ', 'html' => '<p>x</p>'], ['name' => 'Work', 'html' => " \n "], ['name' => 'Work']] as $body) {
            $this->assertSame('Signature name and HTML are required.', $post('save_signature', $body)['json']['error']);
        }
        $work = $post('save_signature', ['name' => ' Work ', 'html' => ' <p>Regards</p> ', 'is_default' => true])['json'];
        $this->assertSame('Signature saved.', $work['message']);
        $this->assertIsInt($work['id']);
        $home = $post('save_signature', ['name' => 'Home', 'html' => '<p>Cheers</p>'])['json']['id'];
        $brief = $post('save_signature', ['name' => 'Brief', 'html' => '-- B', 'is_default' => '0'])['json']['id'];
        $this->assertSame([['Work', 1], ['Brief', 0], ['Home', 0]], $list());
        $row = $s->get('mail.php', ['action' => 'list_signatures'])['json']['data'][0];
        $this->assertSame(' <p>Regards</p> ', $row['html'], 'the HTML is stored as sent');

        $post('save_signature', ['name' => 'Home', 'html' => '<p>Cheers!</p>', 'is_default' => 1, 'id' => $home]);
        $this->assertSame([['Home', 1], ['Brief', 0], ['Work', 0]], $list());
        // Saving the default without the mark clears it.
        $post('save_signature', ['name' => 'Home', 'html' => '<p>Cheers!</p>', 'id' => $home]);
        $this->assertSame([['Brief', 0], ['Home', 0], ['Work', 0]], $list());

        $this->assertSame(['success' => true], $post('set_default_signature', [], ['id' => $brief])['json']);
        $this->assertSame([['Brief', 1], ['Home', 0], ['Work', 0]], $list());
        $post('set_default_signature', ['id' => 999]);
        $this->assertSame([['Brief', 0], ['Home', 0], ['Work', 0]], $list());
        $post('set_default_signature', ['id' => $work['id']]);
        $this->assertSame(['success' => true], $post('delete_signature', ['id' => $work['id']])['json']);
        $this->assertSame([['Brief', 0], ['Home', 0]], $list(), 'no other signature is promoted');
        foreach (['delete_signature', 'set_default_signature'] as $action) {
            $this->assertSame('Signature ID is required.', $post($action, ['id' => 'none'])['json']['error']);
        }
    }

    public function testTemplates(): void
    {
        $s = self::server();
        $post = fn (string $action, array $body, array $query = []) => $s->postJson('mail.php', ['action' => $action] + $query, $body);
        $this->assertSame('Template name and HTML are required.', $post('save_template', ['name' => 'T', 'html' => ' '])['json']['error']);
        $b = $post('save_template', ['name' => 'Newsletter B', 'html' => '<h1>B</h1>'])['json'];
        $this->assertSame('Template saved.', $b['message']);
        $this->assertIsInt($b['id']);
        $a = $post('save_template', ['name' => 'Newsletter A', 'html' => '<h1>A</h1>'])['json']['id'];
        $this->assertSame($a, $post('save_template', ['id' => (string) $a, 'name' => 'Alpha', 'html' => '<h1>A2</h1>'])['json']['id']);
        $data = $s->get('mail.php', ['action' => 'list_templates'])['json']['data'];
        $this->assertSame([[$a, 'Alpha', '<h1>A2</h1>'], [$b['id'], 'Newsletter B', '<h1>B</h1>']],
            array_map(fn ($r) => [$r['id'], $r['name'], $r['html']], $data));
        $this->assertSame('Template ID is required.', $post('delete_template', [])['json']['error']);
        $this->assertSame(['success' => true], $post('delete_template', [], ['id' => $a])['json']);
        $this->assertCount(1, $s->get('mail.php', ['action' => 'list_templates'])['json']['data']);
    }
}
