<?php
declare(strict_types=1);

namespace Pelago\Tests\Upload;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\HttpsStub;
use PHPUnit\Framework\TestCase;

/**
 * The image upload relay of the built archive over HTTP: its order of checks
 * and status table, the opt-in and the key, and the outward request to the
 * image host (the HTTPS stub, certificate checks on).
 */
final class UploadRelayTest extends TestCase
{
    private const TOKEN = '0aa1bb2cc3dd4ee5ff6a7b8c9d0e1f2a';
    private const PATH = '/api/1/upload';

    private static ?HttpsStub $stub = null;
    private static ?ApiServer $server = null;

    /** A 1 x 1 PNG. */
    private static function png(): string
    {
        return base64_encode((string) hex2bin('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
            . '1f15c4890000000d49444154789c6360f8cfc0f01f0005000201a3e2ec6f0000000049454e44ae426082'));
    }

    private static function stub(): HttpsStub
    {
        return self::$stub ??= HttpsStub::start();
    }

    /** A logged-in server pointed at the stub; $env adds to its environment. */
    private static function loggedIn(array $env = []): ApiServer
    {
        $s = new ApiServer($env + ['PELAGO_SETUP_TOKEN' => self::TOKEN, 'PELAGO_FREEIMAGE_URL' => self::stub()->url()]);
        $r = $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'relay pw', 'setup_token' => self::TOKEN]);
        self::assertSame(200, $r['status'], $r['body']);
        return $s;
    }

    /** The shared server: key stored encrypted, relaying switched on. */
    private static function server(): ApiServer
    {
        if (self::$server === null) {
            self::$server = self::loggedIn();
            self::setting(self::$server, 'freeimage_api_key', 'stored-key');
            self::setting(self::$server, 'freeimage_relay_enabled', '1');
        }
        return self::$server;
    }

    private static function setting(ApiServer $s, string $key, string $value): void
    {
        $r = $s->postJson('mail.php', ['action' => 'save_setting'], ['key' => $key, 'value' => $value]);
        self::assertSame(200, $r['status'], $r['body']);
    }

    private static function upload(ApiServer $s, mixed $body, array $headers = []): array
    {
        return $s->request('POST', '/api/upload.php', $headers + ['Content-Type' => 'application/json'],
            is_string($body) ? $body : json_encode($body));
    }

    public static function tearDownAfterClass(): void
    {
        self::$server?->stop();
        self::$stub?->stop();
        self::$server = self::$stub = null;
    }

    protected function setUp(): void
    {
        self::stub()->reset();
    }

    public function testAPictureGoesToTheHostAndItsAddressComesBack(): void
    {
        $image = ['url' => 'https://img.example/p/abc.png', 'width' => 1];
        self::stub()->on('POST', self::PATH, 200, json_encode(['status_code' => 200, 'image' => $image]));
        $r = self::upload(self::server(), ['imageBase64' => 'data:image/png;base64,' . self::png(), 'name' => 'avatarUrl']);

        $this->assertSame(200, $r['status'], $r['body']);
        $this->assertSame(['success' => true, 'url' => $image['url'], 'image' => $image], $r['json']);
        $this->assertSame('application/json', $r['headers']['content-type']);

        $sent = self::stub()->requests();
        $this->assertCount(1, $sent);
        $this->assertStringStartsWith('multipart/form-data', $sent[0]['headers']['content-type']);
        preg_match_all('/name="(\w+)"\r\n\r\n([^\r]*)\r\n/', $sent[0]['body'], $m);
        $this->assertSame(['key', 'action', 'source', 'format'], $m[1], 'fields in this order');
        $this->assertSame(['stored-key', 'upload', self::png(), 'json'], $m[2], 'the prefix is removed, the text is not decoded');
    }

    /** Each raster type the studio makes goes to the host, recognised by its bytes whatever the data URL says. */
    public function testTheFourRasterTypesPass(): void
    {
        $pictures = [
            'png' => base64_decode(self::png()),
            'jpeg' => "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9",
            'gif' => "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
            'webp' => 'RIFF' . pack('V', 26) . "WEBPVP8L\x0d\x00\x00\x00\x2f\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00",
        ];
        self::stub()->on('POST', self::PATH, 200, json_encode(['image' => ['url' => 'https://img.example/p/x']]));
        foreach ($pictures as $type => $bytes) {
            $r = self::upload(self::server(), ['imageBase64' => 'data:image/png;base64,' . base64_encode($bytes)]);
            $this->assertSame(200, $r['status'], $type . ': ' . $r['body']);
        }
        $this->assertCount(4, self::stub()->requests());
    }

    /** [request body, status, body of the answer] for refusals before the host is asked. */
    public static function refusalCases(): array
    {
        $png = self::png();
        $text = base64_encode("just some words\n");
        return [
            'not JSON' => ['{oops', 400, ['error' => 'No imageBase64 data provided']],
            'missing' => [['name' => 'avatarUrl'], 400, ['error' => 'No imageBase64 data provided']],
            'empty' => [['imageBase64' => ''], 400, ['error' => 'No imageBase64 data provided']],
            'zero text' => [['imageBase64' => '0'], 400, ['error' => 'No imageBase64 data provided']],
            'a list' => [['imageBase64' => [$png]], 400, ['error' => 'imageBase64 must be text.']],
            'an object' => [['imageBase64' => ['a' => $png]], 400, ['error' => 'imageBase64 must be text.']],
            'svg prefix stays' => [['imageBase64' => 'data:image/svg+xml;base64,' . $png], 400, ['error' => 'Invalid image data.']],
            'foreign letter' => [['imageBase64' => $png . '_'], 400, ['error' => 'Invalid image data.']],
            'after padding' => [['imageBase64' => 'aGk=aGk='], 400, ['error' => 'Invalid image data.']],
            'lone last char' => [['imageBase64' => 'aGkhZ'], 400, ['error' => 'Invalid image data.']],
            'text file' => [['imageBase64' => $text], 400, ['error' => 'Uploaded data is not an image.']],
            'SVG with a script, labelled PNG' => [['imageBase64' => 'data:image/png;base64,' . base64_encode(
                '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><script>alert(document.cookie)</script></svg>')],
                400, ['error' => 'Only PNG, JPEG, GIF and WebP images can be uploaded.']],
            'BMP' => [['imageBase64' => base64_encode('BM' . pack('V', 58) . "\0\0\0\0" . pack('V', 54) . pack('VVVvvVVVVVV', 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0) . "\0\0\xff\0")],
                400, ['error' => 'Only PNG, JPEG, GIF and WebP images can be uploaded.']],
            'PNG signature inside, not at the start' => [['imageBase64' => base64_encode('<svg>' . base64_decode($png))], 400,
                ['error' => 'Uploaded data is not an image.']],
            '7,000,001 chars' => [['imageBase64' => 'data:image/png;base64,' . str_repeat('A', 7000001)], 413, ['error' => 'Image is too large.']],
        ];
    }

    /** @dataProvider refusalCases */
    public function testRefusalsBeforeTheHost(mixed $body, int $status, array $answer): void
    {
        $r = self::upload(self::server(), $body);
        $this->assertSame([$status, $answer], [$r['status'], $r['json']], $r['body']);
        $this->assertSame([], self::stub()->requests(), 'the host is not asked');
    }

    public function testSevenMillionCharactersPassTheSizeCheck(): void
    {
        // Bare Base64 of zero bytes: passes the size check, then is no picture.
        $r = self::upload(self::server(), ['imageBase64' => str_repeat('A', 7000000)]);
        $this->assertSame([400, ['error' => 'Uploaded data is not an image.']], [$r['status'], $r['json']]);
    }

    /** [host status, host body, relay status, relay body] */
    public static function hostAnswerCases(): array
    {
        return [
            'no address in a 200' => [200, '{"status_code":200}', 200, ['success' => false, 'error' => 'FreeImage upload failed']],
            'null address' => [200, '{"image":{"url":null}}', 200, ['success' => false, 'error' => 'FreeImage upload failed']],
            'not JSON in a 200' => [200, '<html>', 200, ['success' => false, 'error' => 'FreeImage upload failed']],
            'accepted without an address' => [202, '{}', 202, ['success' => false, 'error' => 'FreeImage upload failed']],
            'refused' => [400, '{"error":{"message":"bad"}}', 400, ['success' => false, 'error' => 'FreeImage upload failed']],
            'too large' => [413, '{}', 413, ['success' => false, 'error' => 'FreeImage upload failed']],
            'server error, not JSON' => [500, 'oops', 500, ['success' => false, 'error' => 'FreeImage upload failed']],
            // The page would take a 401 for its own ended login.
            'wrong key 401' => [401, '{}', 502, ['success' => false, 'error' => 'FreeImage refused the API key.']],
            'wrong key 403' => [403, '{}', 502, ['success' => false, 'error' => 'FreeImage refused the API key.']],
            'a redirect' => [302, '', 302, ['success' => false, 'error' => 'FreeImage upload failed']],
        ];
    }

    /** @dataProvider hostAnswerCases */
    public function testTheHostsAnswers(int $hostStatus, string $hostBody, int $status, array $answer): void
    {
        self::stub()->on('POST', self::PATH, $hostStatus, $hostBody, $hostStatus === 302 ? ['Location' => self::stub()->url('/elsewhere')] : []);
        $r = self::upload(self::server(), ['imageBase64' => self::png()]);
        $this->assertSame([$status, $answer], [$r['status'], $r['json']], $r['body']);
        $this->assertCount(1, self::stub()->requests(), 'one request, no redirect followed');
    }

    public function testAHostWithAnUntrustedCertificateIsNotAnsweredAndTheLogNamesIt(): void
    {
        $untrusted = HttpsStub::start(true);
        try {
            $s = self::loggedIn(['PELAGO_FREEIMAGE_URL' => $untrusted->url(), 'PELAGO_FREEIMAGE_KEY' => 'env-key']);
            self::setting($s, 'freeimage_relay_enabled', '1');
            $r = self::upload($s, ['imageBase64' => self::png()]);
            $this->assertSame([502, ['error' => 'Image upload failed.']], [$r['status'], $r['json']]);
            $this->assertSame([], $untrusted->requests());
            $this->assertMatchesRegularExpression('/\[upload\.php\] FreeImage \(localhost\) cURL error: \S/', $s->log());
            $s->stop();
        } finally {
            $untrusted->stop();
        }
    }

    /** [stored key, stored opt-in, environment key, status, error] */
    public static function keyAndOptInCases(): array
    {
        return [
            'key, opt-in 0' => ['k', '0', null, 403, 'Third-party image hosting is not enabled.'],
            'key, no opt-in row' => ['k', null, null, 403, 'Third-party image hosting is not enabled.'],
            'opt-in, no key' => [null, '1', null, 503, 'FreeImage API key is not configured.'],
            'neither' => [null, null, null, 503, 'FreeImage API key is not configured.'],
            'environment key "0"' => [null, '1', '0', 503, 'FreeImage API key is not configured.'],
            'environment key' => [null, '1', 'env-key', 200, null],
        ];
    }

    /** @dataProvider keyAndOptInCases */
    public function testKeyThenOptIn(?string $key, ?string $optIn, ?string $envKey, int $status, ?string $error): void
    {
        $s = self::loggedIn($envKey === null ? [] : ['PELAGO_FREEIMAGE_KEY' => $envKey]);
        if ($key !== null) {
            self::setting($s, 'freeimage_api_key', $key);
        }
        if ($optIn !== null) {
            self::setting($s, 'freeimage_relay_enabled', $optIn);
        }
        self::stub()->on('POST', self::PATH, 200, '{"image":{"url":"https://img.example/x.png"}}');
        $r = self::upload($s, ['imageBase64' => self::png()]);
        $s->stop();
        $this->assertSame($status, $r['status'], $r['body']);
        if ($error !== null) {
            $this->assertSame(['error' => $error], $r['json']);
            $this->assertSame([], self::stub()->requests());
        } else {
            $this->assertStringContainsString("name=\"key\"\r\n\r\n{$envKey}\r\n", self::stub()->requests()[0]['body']);
        }
    }

    public function testAStoredKeyThatDoesNotDecryptGivesWayToTheEnvironmentKey(): void
    {
        $s = self::loggedIn(['PELAGO_FREEIMAGE_KEY' => 'env-key']);
        self::setting($s, 'freeimage_relay_enabled', '1');
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite');
        $db->exec("INSERT INTO mail_settings (key, value) VALUES ('freeimage_api_key', 'v1:bm90IGEgcGF5bG9hZCBhdCBhbGwgbm90IGF0IGFsbA==')");
        self::stub()->on('POST', self::PATH, 200, '{"image":{"url":"https://img.example/y.png"}}');
        $r = self::upload($s, ['imageBase64' => self::png()]);
        $s->stop();
        $this->assertSame(200, $r['status'], $r['body']);
        $this->assertStringContainsString("name=\"key\"\r\n\r\nenv-key\r\n", self::stub()->requests()[0]['body']);
    }

    /** [method, logged in, origin, status, body, allow-origin, vary] */
    public static function statusCases(): array
    {
        $dev = 'http://pelago.localhost';
        return [
            'OPTIONS without a session' => ['OPTIONS', false, 'http://localhost:8484', 200, '', 'http://localhost:8484', 'Origin'],
            'GET without a session' => ['GET', false, null, 401, '{"success":false,"error":"Unauthorized"}', $dev, null],
            'GET with a session' => ['GET', true, null, 405, '{"error":"Method not allowed"}', $dev, null],
            'PUT with a session' => ['PUT', true, 'http://127.0.0.1:8484', 405, '{"error":"Method not allowed"}', 'http://127.0.0.1:8484', 'Origin'],
            'foreign origin' => ['POST', true, 'http://evil.example', 403, '{"success":false,"error":"Blocked cross-origin request."}', null, null],
        ];
    }

    /** @dataProvider statusCases */
    public function testStatusAndCrossOriginHeaders(string $method, bool $session, ?string $origin, int $status, string $body, ?string $allow, ?string $vary): void
    {
        $s = self::server();
        if (!$session) {
            $s->resetCookies();
        }
        $r = $s->request($method, '/api/upload.php', $origin === null ? [] : ['Origin' => $origin]);
        if (!$session) {
            $s->resetCookies();
            self::$server = null; // its cookies are gone: the next test logs in afresh
            $s->stop();
        }
        $this->assertSame([$status, $body], [$r['status'], $r['body']]);
        $this->assertSame($allow, $r['headers']['access-control-allow-origin'] ?? null);
        $this->assertSame($vary, $r['headers']['vary'] ?? null);
        if ($allow !== null) {
            $this->assertSame('POST, OPTIONS', $r['headers']['access-control-allow-methods'] ?? null);
            $this->assertSame('Content-Type', $r['headers']['access-control-allow-headers'] ?? null);
        }
    }
}
