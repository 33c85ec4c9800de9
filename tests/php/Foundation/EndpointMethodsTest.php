<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * Nothing changes on a GET: an image or link address in a page is a GET to
 * our own origin, so every action that writes (the store, settings, files,
 * the server's mail) answers 405 to any method but POST, and reads still
 * answer GET. Against the built archive with a real account on Dovecot.
 */
final class EndpointMethodsTest extends TestCase
{
    /** Every writing action of the mail endpoint. */
    private const MAIL_WRITES = [
        'reorder_accounts', 'save_account', 'save_settings', 'switch_account', 'delete_account', 'clear_account_cache',
        'poll_events', 'sync', 'sync_all',
        'save_category', 'delete_category',
        'delete', 'empty_folder', 'mark_read', 'toggle_read', 'archive', 'toggle_flag', 'toggle_important',
        'send_mail', 'save_draft', 'delete_draft', 'queue_mail', 'process_outbox', 'delete_outbox',
        'import_contacts', 'save_group', 'delete_group', 'add_group_member', 'remove_group_member', 'save_contact', 'delete_contact',
        'import_mbox',
        'save_setting', 'save_signature', 'delete_signature', 'set_default_signature', 'save_template', 'delete_template',
        'unblock_sender',
        'validate_gemini_key', 'set_tessaly_guardian', 'link_tessaly_key', 'save_tessaly_new', 'unlink_tessaly',
        'open_tessaly', 'proofread', 'suggest_reply',
    ];

    /** Reads that stay open to GET (the pages load them so). */
    private const MAIL_READS = [
        'list_accounts', 'list_headers', 'list_contacts', 'list_groups', 'list_categories', 'get_settings',
        'list_signatures', 'list_templates', 'clear_guard_stats', 'get_gemini_key', 'get_tessaly_guardian',
        'outbox_status', 'list_outbox',
    ];

    public function testAGetOfAnyWritingActionIsRefusedAndChangesNothing(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $dovecot->seed($user, 'INBOX', 3, fn (int $i) => "From: Sender $i <sender$i@example.org>\r\nTo: $user@example.com\r\n"
            . "Subject: Note $i\r\nMessage-ID: <n$i@example.org>\r\n\r\nBody $i\r\n");
        $api = new MailApi();
        try {
            $account = $api->addAccount($dovecot, $user, 'pw');
            $api->ok($api->postForm('sync', ['account_id' => (string) $account, 'folder' => 'INBOX']));
            // A little of everything the actions would touch, each through its own action.
            $api->ok($api->post('save_contact', ['name' => 'Ann', 'email' => 'ann@example.org']));
            $api->ok($api->post('save_group', ['name' => 'Team']));
            $api->ok($api->post('save_category', ['name' => 'Bills']));
            $api->ok($api->post('save_signature', ['name' => 'Sig', 'html' => '<p>Ann</p>']));
            $api->ok($api->post('save_template', ['name' => 'Tpl', 'html' => '<p>T</p>']));
            $api->db()->exec("INSERT INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES ($account, '1', 's', 'new', 'L')");
            $api->db()->exec("INSERT INTO mail_filters (sender, action) VALUES ('spam@example.org', 'block')");
            $uid = (string) $dovecot->uids($user, 'INBOX')[0];

            // Parameters that would make any of them act, were it to run.
            $query = ['account_id' => (string) $account, 'id' => '1', 'uid' => $uid, 'uids' => $uid, 'folder' => 'INBOX',
                'group_id' => '1', 'contact_id' => '1', 'name' => 'Changed', 'email' => 'new@example.org', 'label' => 'Changed',
                'key' => 'sync_method', 'value' => 'push', 'html' => '<p>x</p>', 'is_read' => '1', 'flag' => '1',
                'guardian_id' => 'hana', 'to' => 'someone@example.org', 'subject' => 's', 'body' => 'b', 'order' => [(string) $account]];
            $before = $this->state($api);
            $mailBefore = $this->serverMail($dovecot, $user);

            $cases = [];
            foreach (self::MAIL_WRITES as $action) {
                $cases["mail.php $action"] = ['GET', '/api/mail.php?' . http_build_query(['action' => $action] + $query)];
            }
            foreach (['login', 'setup', 'logout', 'toggle_login_requirement'] as $action) {
                $cases["auth.php $action"] = ['GET', '/api/auth.php?' . http_build_query(['action' => $action,
                    'password' => MailApi::MASTER_PASSWORD, 'setup_token' => MailApi::SETUP_TOKEN, 'require_login' => '0'])];
            }
            foreach (['RovoZevodo.php', 'mark_spam.php', 'fetch_models.php', 'upload.php'] as $entry) {
                $cases[$entry] = ['GET', '/api/' . $entry . '?' . http_build_query($query + ['action' => 'spam'])];
            }
            foreach (['PUT', 'DELETE', 'PATCH'] as $method) {
                $cases["tessaly_guardian.php $method"] = [$method, '/api/tessaly_guardian.php?guardian_id=hana'];
            }
            foreach ($cases as $name => [$method, $path]) {
                $r = $api->server->request($method, $path, ['Content-Type' => 'application/json'],
                    $method === 'GET' ? null : '{"guardian_id": "hana"}');
                $this->assertSame(405, $r['status'], "$name: {$r['body']}");
                $this->assertStringContainsString('POST', $r['headers']['allow'] ?? '', $name);
                $this->assertSame($before, $this->state($api), "$name changed something");
            }
            $this->assertSame($mailBefore, $this->serverMail($dovecot, $user), 'the server\'s mail is as it was');

            foreach (self::MAIL_READS as $action) {
                $this->assertSame(200, $api->get($action, ['account_id' => (string) $account])['status'], "$action stays a GET");
            }
            $this->assertSame([['new']], array_map(fn ($e) => [$e['subject']], $api->ok($api->post('poll_events'))['events']),
                'the event is still there for the page');
        } finally {
            $api->stop();
        }
    }

    /** Every row of the store and the data folder's files. */
    private function state(MailApi $api): array
    {
        $db = $api->db();
        $store = [];
        foreach ($db->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'headers_fts%' AND name NOT LIKE 'sqlite_%' ORDER BY name")
            ->fetchAll(\PDO::FETCH_COLUMN) as $table) {
            $store[$table] = $db->query('SELECT * FROM "' . $table . '"')->fetchAll(\PDO::FETCH_ASSOC);
        }
        $files = [];
        $dir = $api->server->dataDir;
        $walk = new \RecursiveIteratorIterator(new \RecursiveDirectoryIterator($dir, \FilesystemIterator::SKIP_DOTS));
        foreach ($walk as $file) {
            $rel = substr((string) $file, strlen($dir) + 1);
            // The session files and the store's own files change with every request; a socket holds no data.
            if ($file->isFile() && !str_starts_with($rel, 'sessions/') && !str_contains($rel, '.sqlite') && !str_ends_with($rel, '.log')) {
                $files[$rel] = hash_file('sha256', (string) $file);
            }
        }
        ksort($files);
        return ['store' => $store, 'files' => $files];
    }

    /** @return array<string,array<int,list<string>>> folder => UID => flags */
    private function serverMail(Dovecot $dovecot, string $user): array
    {
        $mail = [];
        foreach (array_keys($dovecot->folders($user)) as $folder) {
            foreach ($dovecot->uids($user, $folder) as $uid) {
                $mail[$folder][$uid] = $dovecot->flags($user, $folder, $uid);
            }
        }
        return $mail;
    }
}
