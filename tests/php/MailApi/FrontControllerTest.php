<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\HttpsStub;
use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** The mail endpoint's front controller over HTTP against the built archive. */
final class FrontControllerTest extends TestCase
{
    private const POST_ONLY = [
        'reorder_accounts', 'save_account', 'save_settings', 'switch_account', 'delete_account', 'clear_account_cache',
        'sync', 'sync_all', 'save_category', 'delete_category',
        'delete', 'empty_folder', 'mark_read', 'toggle_read', 'archive', 'toggle_flag', 'toggle_important',
        'send_mail', 'save_draft', 'delete_draft', 'queue_mail', 'process_outbox', 'delete_outbox',
        'save_group', 'delete_group', 'add_group_member', 'remove_group_member', 'save_contact', 'delete_contact',
        'import_mbox', 'save_setting', 'save_signature', 'delete_signature', 'set_default_signature', 'save_template',
        'delete_template', 'unblock_sender', 'validate_gemini_key', 'set_tessaly_guardian', 'link_tessaly_key',
        'save_tessaly_new', 'unlink_tessaly', 'open_tessaly', 'proofread', 'suggest_reply',
    ];

    private static ?MailApi $api = null;

    private static function api(): MailApi
    {
        return self::$api ??= new MailApi();
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
        self::$api = null;
    }

    public function testPostOnlyActionsRefuseOtherMethodsBeforeTheStoreOpens(): void
    {
        $this->assertCount(45, self::POST_ONLY);
        $api = new MailApi();
        // The store exists since the set-up; the 405 must come without opening it again.
        foreach (glob($api->storePath() . '*') as $file) {
            unlink($file);
        }
        foreach (self::POST_ONLY as $action) {
            foreach (['GET', 'PUT', 'DELETE'] as $method) {
                $r = $api->server->request($method, '/api/mail.php?action=' . $action);
                $this->assertSame([405, 'POST', ['success' => false, 'error' => 'This action requires POST.']],
                    [$r['status'], $r['headers']['allow'] ?? null, $r['json']], "$method $action");
                $this->assertSame('application/json; charset=utf-8', $r['headers']['content-type']);
            }
        }
        // The name matches exactly: another case is an unknown action, not a POST-only one.
        $r = $api->get('Save_Account');
        $this->assertSame([400, 'Unknown action: Save_Account'], [$r['status'], $r['json']['error']]);
        $this->assertFileExists($api->storePath());
        $api->stop();

        // Without a session the login guard answers first.
        $stranger = new ApiServer([], $api->server->dataDir);
        $this->assertSame(401, $stranger->get('mail.php', ['action' => 'save_account'])['status']);
        $stranger->stop();
    }

    public function testTheActionComesFromTheQueryThenTheFormNeverTheJsonBody(): void
    {
        $api = self::api();
        $default = $api->get('list_headers');
        $this->assertSame($default['json'], $api->server->get('mail.php')['json']);

        // A form field names the action when the query has none.
        $form = $api->server->request('POST', '/api/mail.php', ['Content-Type' => 'application/x-www-form-urlencoded'],
            'action=list_accounts');
        $this->assertSame($api->get('list_accounts')['json'], $form['json']);
        // A JSON body never does: this runs the default action.
        $json = $api->server->request('POST', '/api/mail.php', ['Content-Type' => 'application/json'],
            '{"action":"list_accounts"}');
        $this->assertSame($default['json'], $json['json']);
    }

    /** @return array<string,array{0:string,1:string}> action name => error text */
    public static function unknownActions(): array
    {
        return [
            'empty name' => ['', 'Unknown action: '],
            'markup escaped' => ['<b>"it\'s"&', 'Unknown action: &lt;b&gt;&quot;it&#039;s&quot;&amp;'],
            'address and port' => ['host 10.1.2.3:993 down', 'Unknown action: host [ip]:[port] down'],
            'time of day' => ['at 12:34:56', 'Unknown action: at 12:[port]:[port]'],
            'four digits before three groups' => ['1234.5.6.7', 'Unknown action: 1[ip]'],
            'six digits after a colon' => ['x:123456', 'Unknown action: x:123456'],
            'one digit after a colon' => ['x:1', 'Unknown action: x:1'],
            'address inside a word' => ['a192.168.0.1b', 'Unknown action: a[ip]b'],
        ];
    }

    /** @dataProvider unknownActions */
    public function testUnknownActionsAreEscapedAndMasked(string $action, string $error): void
    {
        $r = self::api()->get($action);
        $this->assertSame([400, ['success' => false, 'error' => $error]], [$r['status'], $r['json']]);
        $this->assertSame('application/json; charset=utf-8', $r['headers']['content-type']);
    }

    public function testEveryFailureIsReportedUnmaskedWhileTheReplyIsMasked(): void
    {
        $stub = HttpsStub::start();
        $api = new MailApi(['PELAGO_REPORT_URL' => $stub->url('/error-report.php')]);

        // The reporter's own masking needs word boundaries; the reply's does not.
        $r = $api->get('x1234.1.2.3');
        $this->assertSame('Unknown action: x1[ip]', $r['json']['error']);
        // A validation failure is reported like any other.
        $r = $api->post('switch_account', []);
        $this->assertSame('Account ID is required to switch active account.', $r['json']['error']);

        $reports = array_map(fn (array $q) => json_decode($q['body'], true),
            array_values(array_filter($stub->requests(), fn (array $q) => $q['path'] === '/error-report.php')));
        $this->assertSame(['Unknown action: x1234.1.2.3', 'Account ID is required to switch active account.'],
            array_column($reports, 'message'));
        foreach ($reports as $report) {
            $this->assertSame(['php_web', 'php_exception'], [$report['source'], $report['error_type']]);
            $this->assertStringEndsWith('.php', $report['file']);
            $this->assertGreaterThan(0, $report['line']);
        }
        $this->assertStringContainsString('accounts.php', $reports[1]['file']);
        $api->stop();
        $stub->stop();
    }
}
