<?php
// A logged-in mail endpoint whose language-model API, model-list proxy and
// sibling services all point at one loopback HTTPS stub (test CA, checks on).
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class AiServices
{
    public const PROXY_TOKEN = 'pgm0123456789abcdef0123456789abcdef';

    public readonly HttpsStub $stub;
    public readonly MailApi $api;

    /** @param array<string,string> $env extra server environment */
    public function __construct(array $env = [], ?HttpsStub $stub = null)
    {
        $this->stub = $stub ?? HttpsStub::start();
        $this->api = new MailApi($env + self::env($this->stub));
    }

    /** Every hosted service of the AI actions at the stub; probes do not pause. */
    public static function env(HttpsStub $stub): array
    {
        return [
            'PELAGO_GEMINI_BASE_URL' => $stub->url(),
            'PELAGO_MODELS_PROXY_URL' => $stub->url('/gem'),
            'PELAGO_MODELS_PROXY_TOKEN' => self::PROXY_TOKEN,
            'PELAGO_TESSALY_BASE_URL' => $stub->url(),
            'PELAGO_TESSALY_SYNC_URL' => $stub->url('/sync-host'),
            'PELAGO_REPORT_URL' => $stub->url('/error-report.php'),
            'PELAGO_PROBE_PAUSE_MS' => '0',
        ];
    }

    public function listFile(): string
    {
        return $this->api->server->dataDir . '/models.json';
    }

    /** Writes the list file with $age seconds on its clock. */
    public function writeListFile(string $json, int $age = 0): void
    {
        file_put_contents($this->listFile(), $json);
        touch($this->listFile(), time() - $age);
        clearstatcache();
    }

    /** A fresh list file naming exactly these models. */
    public function useModels(array $ids): void
    {
        $this->writeListFile(json_encode(['models' => $ids]));
    }

    public function storeGeminiKey(string $key): void
    {
        $this->api->db()->prepare("INSERT INTO mail_settings (key, value) VALUES ('gemini_api_key', ?)
            ON CONFLICT(key) DO UPDATE SET value = excluded.value")->execute([$this->api->encrypt($key)]);
    }

    /** Requests the stub got, without the error reports. */
    public function calls(): array
    {
        return array_values(array_filter($this->stub->requests(), fn (array $r) => $r['path'] !== '/error-report.php'));
    }

    /** "/v1beta/models/ID:generateContent" */
    public static function generatePath(string $id): string
    {
        return '/v1beta/models/' . rawurlencode($id) . ':generateContent';
    }

    public function stop(): void
    {
        $this->api->stop();
        $this->stub->stop();
    }
}
