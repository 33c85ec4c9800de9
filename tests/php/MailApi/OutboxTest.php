<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** Drafts and the outbox queue over HTTP: store-only actions, nothing reaches a mail server. */
final class OutboxTest extends TestCase
{
    private static ?MailApi $api = null;
    private static int $a = 0;
    private static int $b = 0;

    public static function setUpBeforeClass(): void
    {
        self::$api = new MailApi();
        self::$api->ok(self::$api->get('list_categories'));
        self::$a = self::$api->insertAccount(['email' => 'a@example.test', 'is_active' => 1]);
        self::$b = self::$api->insertAccount(['email' => 'b@example.test']);
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
    }

    protected function setUp(): void
    {
        self::$api->db()->exec('DELETE FROM outbox');
        self::$api->db()->exec('DELETE FROM outbox_attachments');
    }

    private static function queue(array $body): array
    {
        return self::$api->post('queue_mail', $body);
    }

    /** @return list<array<string,mixed>> */
    private static function outbox(): array
    {
        return self::$api->rows('SELECT * FROM outbox ORDER BY id');
    }

    public function testDraftsAreKeptPerAccount(): void
    {
        $api = self::$api;
        $first = $api->ok($api->post('save_draft', ['to' => ' x@y.test ', 'body' => '<p>hi</p>']));
        $this->assertSame('Draft saved.', $first['message']);
        $id = $first['id'];
        $this->assertIsInt($id);
        $again = $api->ok($api->post('save_draft', ['id' => $id, 'to' => 'z@y.test', 'subject' => ' Plans ', 'body_text' => 'hi']));
        $this->assertSame($id, $again['id']);

        $other = $api->ok($api->post('save_draft', ['account_id' => self::$b, 'subject' => 'B draft']))['id'];
        // Another account's draft id changes nothing and still answers that id.
        $this->assertSame($other, $api->ok($api->post('save_draft', ['id' => $other, 'subject' => 'hijack']))['id']);
        $this->assertSame('B draft', $api->rows('SELECT subject FROM drafts WHERE id = ?', [$other])[0]['subject']);

        $drafts = $api->ok($api->get('get_drafts'))['data'];
        $this->assertSame([[$id, 'z@y.test', 'Plans', '', 'hi']],
            array_map(static fn ($d) => [$d['id'], $d['to_email'], $d['subject'], $d['body_html'], $d['body_text']], $drafts));
        // A subject that is absent is "(No Subject)"; an empty one stays empty.
        $bare = $api->ok($api->post('save_draft', ['to' => 'n@y.test']))['id'];
        $empty = $api->ok($api->post('save_draft', ['to' => 'n@y.test', 'subject' => '']))['id'];
        $this->assertSame(['(No Subject)', ''], array_column($api->rows('SELECT subject FROM drafts WHERE id IN (?, ?) ORDER BY id', [$bare, $empty]), 'subject'));

        // delete_draft acts on the resolved account's drafts only.
        $api->ok($api->post('delete_draft', ['id' => $other]));
        $this->assertCount(1, $api->rows('SELECT 1 FROM drafts WHERE id = ?', [$other]));
        $api->ok($api->post('delete_draft', ['id' => $other, 'account_id' => self::$b]));
        $this->assertCount(0, $api->rows('SELECT 1 FROM drafts WHERE id = ?', [$other]));
        $this->assertSame(['success' => true], $api->post('delete_draft', [])['json']);
    }

    public static function recipientCases(): array
    {
        return [
            'records and a plain text' => [
                ['recipients' => [['email' => ' jane@x.test ', 'name' => ' Jane Q Public '], ['email' => 'not-an-address', 'name' => 'X'], 'john_smith-jr@y.test']],
                [['jane@x.test', 'Jane Q Public', 'Jane'], ['john_smith-jr@y.test', '', 'John smith jr']], 1,
            ],
            'a JSON object counts as its values' => [
                ['recipients' => ['k1' => ['email' => 'k@x.test'], 'k2' => 'l@x.test']],
                [['k@x.test', '', 'K'], ['l@x.test', '', 'L']], 0,
            ],
            'display names, commas and semicolons' => [
                ['to' => 'Ann Lee <ann@x.test>; bob@y.test, "Doe, Carl" <carl@z.test>'],
                [['ann@x.test', 'Ann Lee', 'Ann'], ['bob@y.test', '', 'Bob'], ['carl@z.test', 'Doe, Carl', 'Doe,']], 0,
            ],
            'blanks separate bare addresses' => [
                ['to' => "a@x.test  b.c@y.test\tbroken"],
                [['a@x.test', '', 'A'], ['b.c@y.test', '', 'B c']], 1,
            ],
            'all invalid' => [
                ['to' => 'nope; Jim <jim@>'],
                [], 2,
            ],
        ];
    }

    /** @dataProvider recipientCases */
    public function testRecipientsAreParsedAndInvalidOnesCounted(array $body, array $rows, int $skipped): void
    {
        $r = self::$api->ok(self::queue($body + ['subject' => 'Hi {{first_name}}']));
        $n = count($rows);
        $this->assertSame([$n, $skipped, "Queued {$n} message(s)."], [$r['queued'], $r['skipped'], $r['message']]);
        $this->assertSame(
            array_map(static fn ($x) => [$x[0], $x[1], 'Hi ' . $x[2], 'pending'], $rows),
            array_map(static fn ($o) => [$o['to_email'], $o['to_name'], $o['subject'], $o['status']], self::outbox())
        );
    }

    public function testNoRecipientIsRefused(): void
    {
        foreach ([[], ['to' => '  '], ['recipients' => []], ['to' => ' , ;,']] as $body) {
            $r = self::queue($body);
            $this->assertSame([400, 'At least one recipient is required.'], [$r['status'], $r['json']['error']]);
        }
    }

    public static function mergeCases(): array
    {
        $to = ['recipients' => [['email' => 'eve@x.test', 'name' => 'Eve <b>Bold</b> & Co']]];
        return [
            'blanks inside the braces' => [$to, '{{ first_name }}|{{name}}|{{	email	}}', [], 'Eve|Eve <b>Bold</b> & Co|eve@x.test'],
            'unknown key and other case stay' => [$to, '{{missing}} {{Name}} {{ first-name }}', [], '{{missing}} {{Name}} {{ first-name }}'],
            'custom keys and scalar values' => [$to, '{{company}}/{{n}}/{{yes}}/{{no}}/{{nothing}}/{{list}}',
                ['company' => 'ACME', 'n' => 42, 'yes' => true, 'no' => false, 'nothing' => null, 'list' => [1]], 'ACME/42/1///{{list}}'],
            'the map overrides built-ins in the text only' => [$to, '{{email}} {{name}}', ['email' => 'other@x.test'], 'other@x.test Eve <b>Bold</b> & Co'],
            'name falls back to the address' => [['recipients' => ['solo.person@x.test']], '{{name}}/{{first_name}}', [], 'solo.person@x.test/Solo person'],
            'a merge list is ignored' => [$to, '{{0}}', ['zero'], '{{0}}'],
        ];
    }

    /** @dataProvider mergeCases */
    public function testMergeFields(array $recipients, string $template, array $merge, string $expected): void
    {
        self::$api->ok(self::queue($recipients + ['subject' => $template, 'body_text' => $template, 'body_html' => $template, 'merge' => $merge]));
        $row = self::outbox()[0];
        $this->assertSame($expected, $row['subject']);
        $this->assertSame($expected, $row['body_text']);
        // In the HTML body values are escaped; the template's own markup stays.
        $this->assertSame(strtr($expected, ['Eve <b>Bold</b> & Co' => 'Eve &lt;b&gt;Bold&lt;/b&gt; &amp; Co']), $row['body_html']);
        $this->assertContains($row['to_email'], ['eve@x.test', 'solo.person@x.test'], 'merge values never change the address');
    }

    public static function scheduleCases(): array
    {
        return [
            'date-time input form' => ['2025-06-30T14:30', '2025-06-30 14:30:00'],
            'store form' => ['2025-06-30 14:30:15', '2025-06-30 14:30:15'],
            'Z' => ['2025-06-30T14:30:00Z', '2025-06-30 14:30:00'],
            'offset with colon' => ['2025-06-30T16:30+02:00', '2025-06-30 14:30:00'],
            'offset without colon, across midnight' => ['2025-06-30T21:30:00-0500', '2025-07-01 02:30:00'],
            'fraction' => [' 2025-06-30T14:30:00.250Z ', '2025-06-30 14:30:00'],
            'empty means at once' => ['', null],
        ];
    }

    /** @dataProvider scheduleCases */
    public function testScheduledAtIsStoredAsUtc(string $given, ?string $stored): void
    {
        self::$api->ok(self::queue(['to' => 'a@x.test', 'scheduled_at' => $given]));
        $this->assertSame($stored, self::outbox()[0]['scheduled_at']);
    }

    public function testUnparseableScheduleIsRefused(): void
    {
        foreach (['tomorrow', '2025-02-30 10:00', '2025-06-30', '2025-06-30T25:00', "2025-06-30 10:00'; DROP TABLE outbox; --"] as $bad) {
            $r = self::queue(['to' => 'a@x.test', 'scheduled_at' => $bad]);
            $this->assertSame(400, $r['status'], $bad);
            $this->assertSame('Invalid scheduled time. Give the date and time as YYYY-MM-DD HH:MM in UTC, or with a zone as YYYY-MM-DDTHH:MM+HH:MM (or Z).', $r['json']['error'], 'reaches the user untouched by the masks');
        }
        $this->assertSame([], self::outbox());
    }

    public function testABatchThatFailsPartWayLeavesNoRows(): void
    {
        $db = self::$api->db();
        $db->exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON outbox WHEN new.to_email = 'boom@x.test' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
        try {
            $r = self::queue(['to' => 'one@x.test, two@x.test, boom@x.test, four@x.test']);
            $this->assertSame(400, $r['status']);
            $this->assertSame([], self::outbox());
        } finally {
            $db->exec('DROP TRIGGER refuse_boom');
        }
    }

    public function testAttachmentsAreKeptOncePerBatchForTheWorker(): void
    {
        $att = [['name' => 'a.txt', 'type' => 'text/plain', 'content' => base64_encode('hello')]];
        self::$api->ok(self::queue(['to' => 'a@x.test, b@x.test', 'attachments' => $att]));
        self::$api->ok(self::queue(['to' => 'c@x.test']));
        $rows = self::outbox();
        $lists = self::$api->rows('SELECT id, attachments FROM outbox_attachments ORDER BY id');
        $this->assertCount(1, $lists);
        $this->assertSame($att, json_decode($lists[0]['attachments'], true));
        $this->assertSame([$lists[0]['id'], $lists[0]['id'], null], array_column($rows, 'attachments_id'));
        $this->assertSame([null, null, null], array_column($rows, 'attachments'));
        $this->assertSame(self::$a, $rows[2]['account_id']);

        // Deleting the batch's pending rows drops its list with the last of them.
        foreach (array_column($rows, 'id') as $i => $id) {
            self::$api->ok(self::$api->post('delete_outbox', ['id' => $id]));
            $this->assertSame($i === 0 ? 1 : 0, count(self::$api->rows('SELECT id FROM outbox_attachments')), "after row $i");
        }
    }

    /** 100 recipients of a 2 MB attachment: the store grows by about one copy, not a hundred. */
    public function testAManyRecipientBatchStoresItsAttachmentOnce(): void
    {
        $content = base64_encode(random_bytes(2 * 1024 * 1024));
        $to = implode(', ', array_map(fn (int $i) => "r$i@x.test", range(1, 100)));
        $db = self::$api->db();
        $size = fn (): int => (int) $db->query('PRAGMA page_count')->fetchColumn() * (int) $db->query('PRAGMA page_size')->fetchColumn();
        $before = $size();
        $this->assertSame(100, self::$api->ok(self::queue(['to' => $to, 'attachments' => [['name' => 'big.bin', 'content' => $content]]]))['queued']);
        $grown = $size() - $before;
        $this->assertGreaterThan(strlen($content), $grown);
        $this->assertLessThan(2 * strlen($content), $grown);
    }

    public function testOutboxViewsAndDeletion(): void
    {
        $api = self::$api;
        $api->ok(self::queue(['to' => 'p@x.test, s@x.test, d@x.test, f@x.test']));
        $api->ok(self::queue(['to' => 'later@x.test', 'account_id' => self::$b, 'scheduled_at' => '2099-01-01 00:00']));
        [$p, $s, $d, $f, $later] = array_column(self::outbox(), 'id');
        $api->db()->exec("UPDATE outbox SET status = 'sending' WHERE id = {$s}");
        $api->db()->exec("UPDATE outbox SET status = 'sent' WHERE id = {$d}");
        $api->db()->exec("UPDATE outbox SET status = 'failed', error = 'SMTP Error [Code 550]: no' WHERE id = {$f}");

        $this->assertSame(3, $api->ok($api->get('outbox_status'))['pending']);
        $list = $api->ok($api->get('list_outbox'))['data'];
        $this->assertSame([$later, $f, $s, $p], array_column($list, 'id'));
        $this->assertSame(['id', 'account_id', 'to_email', 'to_name', 'subject', 'scheduled_at', 'status', 'error', 'created_at'], array_keys($list[0]));
        $this->assertSame('SMTP Error [Code 550]: no', $list[1]['error']);
        $this->assertSame(['success' => true, 'sent' => 0, 'failed' => 0], $api->post('process_outbox')['json']);

        // Only a pending row goes; the query id wins over the body's.
        foreach ([$s, $d, $f, 99999] as $id) {
            $this->assertSame(['success' => true], $api->post('delete_outbox', ['id' => $id])['json']);
        }
        $api->ok($api->post('delete_outbox', ['id' => $s], ['id' => (string) $p]));
        $this->assertSame([$s, $d, $f, $later], array_column(self::outbox(), 'id'));
        $this->assertSame(2, $api->ok($api->get('outbox_status'))['pending']);
    }
}
