<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** clear_guard_stats and unblock_sender over HTTP, on a seeded store. */
final class ClearGuardTest extends TestCase
{
    public function testStatisticsAndRuleRemoval(): void
    {
        $api = new MailApi();
        $empty = $api->ok($api->get('clear_guard_stats'))['data'];
        $this->assertSame(['enabled' => '1', 'strength' => 'medium', 'gemini_api_key' => '', 'gemini_api_key_masked' => '',
            'has_gemini_key' => false, 'spam_blocked' => 0, 'ai_scanned' => 0, 'unscanned' => 0, 'blocked_today' => 0,
            'blocklist' => 0, 'allowlist' => 0, 'blocked_senders' => [], 'allowed_senders' => []], $empty);

        $db = $api->db();
        $ins = $db->prepare("INSERT INTO mail_settings (key, value) VALUES (?, ?)");
        $ins->execute(['clear_guard_enabled', '0']);
        $ins->execute(['spam_strength', 'high']);
        $ins->execute(['gemini_api_key', $api->encrypt('AIzaSyA-secret-key-7890')]);
        $today = gmdate('Y-m-d') . 'T08:00:00Z';
        $header = $db->prepare('INSERT INTO cached_headers (account_id, uid, folder, sender, date, is_spam, is_read, ai_scanned) VALUES (1, ?, ?, ?, ?, ?, ?, ?)');
        foreach ([
            ['1', 'INBOX', $today, 1, 0, 1],          // spam today, scanned
            ['2', 'Junk', '2020-01-01T00:00:00Z', 1, 0, 0],
            ['3', 'INBOX', $today, 0, 0, 0],          // waits for screening
            ['4', 'INBOX', $today, 0, 1, 0],          // read: not queued
            ['5', 'inbox', $today, 0, 0, 0],          // folder must be exactly INBOX
            ['6', 'INBOX', $today, 0, 0, 1],
            ['7', 'Spam', '2099-01-01T00:00:00Z', 1, 1, 1],   // dated in the future: counts as today
            ['8', 'Spam', gmdate('Y-m-d', time() - 86400) . 'T23:59:59Z', 1, 1, 1], // yesterday: does not
        ] as [$uid, $folder, $date, $spam, $read, $scanned]) {
            $header->execute([$uid, $folder, "s$uid@example.com", $date, $spam, $read, $scanned]);
        }
        $rule = $db->prepare('INSERT INTO mail_filters (sender, action) VALUES (?, ?)');
        foreach (range(1, 12) as $i) {
            $rule->execute(["bad$i@example.com", 'block']);
        }
        $rule->execute(['friend@example.com', 'allow']);

        $data = $api->ok($api->get('clear_guard_stats'))['data'];
        $this->assertSame(['enabled' => '0', 'strength' => 'high', 'gemini_api_key' => '',
            'gemini_api_key_masked' => "AIza\u{2026}7890", 'has_gemini_key' => true, 'spam_blocked' => 4, 'ai_scanned' => 4,
            'unscanned' => 1, 'blocked_today' => 2, 'blocklist' => 12, 'allowlist' => 1],
            array_diff_key($data, ['blocked_senders' => 0, 'allowed_senders' => 0]));
        $this->assertSame(range(12, 3), array_column($data['blocked_senders'], 'id'));
        $this->assertSame(['id', 'sender', 'created_at'], array_keys($data['allowed_senders'][0]));
        $this->assertSame('friend@example.com', $data['allowed_senders'][0]['sender']);
        $this->assertStringNotContainsString('secret', $api->get('clear_guard_stats')['body']);

        // Removal answers success whether or not the rule exists.
        foreach ([['id' => 13], ['id' => 13], ['id' => 0], [], ['id' => 'x']] as $body) {
            $this->assertSame(['success' => true], $api->ok($api->post('unblock_sender', $body)), json_encode($body));
        }
        $api->ok($api->postForm('unblock_sender', ['id' => '12']));
        $left = $api->ok($api->get('clear_guard_stats'))['data'];
        $this->assertSame([11, 0], [$left['blocklist'], $left['allowlist']]);
        $api->stop();
    }
}
