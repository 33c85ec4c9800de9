<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The AI and Tessaly actions of this version: the key is shown only masked,
 * unlinking works, and every action that needs an outside service checks its
 * input and then fails with a clear sentence, reaching no network.
 */
final class AiActionsTest extends TestCase
{
    private const AI_OFF = 'The AI assistant is not available in this version.';
    private const TESSALY_OFF = 'The Tessaly link is not available in this version.';

    public function testKeyDisplayUnlinkAndFailures(): void
    {
        $api = new MailApi();
        $this->assertSame(['gemini_api_key' => '', 'gemini_api_key_masked' => '', 'has_gemini_key' => false],
            $api->ok($api->get('get_gemini_key'))['data']);

        $without = [
            ['validate_gemini_key', [], 'No API key provided.'],
            ['validate_gemini_key', ['key' => 'AIzaSy-typed-key'], self::AI_OFF],
            ['proofread', ['subject' => 'x'], 'Draft text is required.'],
            ['proofread', ['body' => 'text'], 'Gemini API key is not configured. Add it in AI Integration.'],
            ['suggest_reply', [], 'Email content is required.'],
            ['suggest_reply', ['sender' => 'a@example.com'], 'Gemini API key is not configured. Add it in AI Integration.'],
            ['link_tessaly_key', ['tessaly_key' => '  '], 'Please enter your Tessaly Key.'],
            ['link_tessaly_key', ['tessaly_key' => 'tk'], self::TESSALY_OFF],
            ['save_tessaly_new', ['user_name' => 'Ann', 'guardian_id' => 'g1'], 'A Gemini API key is required to connect to Tessaly.'],
            ['open_tessaly', [], 'No Tessaly account linked. Complete setup first.'],
            ['set_tessaly_guardian', ['guardian_id' => 'g1'], self::TESSALY_OFF],
        ];
        foreach ($without as [$action, $body, $error]) {
            $r = $api->post($action, $body);
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']], $action);
        }
        foreach (['list_models' => self::AI_OFF, 'get_tessaly_guardian' => self::TESSALY_OFF] as $action => $error) {
            $this->assertSame([400, $error], [$api->get($action)['status'], $api->get($action)['json']['error']], $action);
        }

        $settings = $api->db()->prepare('INSERT INTO mail_settings (key, value) VALUES (?, ?)');
        $settings->execute(['gemini_api_key', $api->encrypt('AIzaSyA-stored-key-4321')]);
        foreach (['tessaly_key' => $api->encrypt('tk'), 'tessaly_guardian_id' => 'g1', 'tessaly_guardian_name' => 'G',
                     'tessaly_user_name' => 'Ann', 'tessaly_language' => 'de', 'unrelated' => 'stays'] as $k => $v) {
            $settings->execute([$k, $v]);
        }
        $reply = $api->get('get_gemini_key');
        $this->assertSame(['gemini_api_key' => '', 'gemini_api_key_masked' => "AIza\u{2026}4321", 'has_gemini_key' => true],
            $api->ok($reply)['data']);
        $this->assertStringNotContainsString('stored-key', $reply['body']);

        $with = [
            ['validate_gemini_key', [], self::AI_OFF],
            ['proofread', ['body' => 'text'], self::AI_OFF],
            ['suggest_reply', ['body' => 'text'], self::AI_OFF],
            ['save_tessaly_new', ['user_name' => 'Ann'], 'Name and Guardian are required.'],
            ['save_tessaly_new', ['user_name' => 'Ann', 'guardian_id' => 'g1'], self::TESSALY_OFF],
            ['open_tessaly', [], self::TESSALY_OFF],
        ];
        foreach ($with as [$action, $body, $error]) {
            $r = $api->post($action, $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']], $action);
        }

        $this->assertSame('Tessaly account unlinked.', $api->ok($api->post('unlink_tessaly'))['message']);
        $this->assertSame(['gemini_api_key', 'unrelated'],
            array_column($api->rows("SELECT key FROM mail_settings WHERE key NOT LIKE '\\_%' ESCAPE '\\' ORDER BY key"), 'key'));
        $api->stop();
    }
}
