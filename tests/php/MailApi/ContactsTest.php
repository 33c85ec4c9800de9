<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\TempDir;
use Pelago\Tests\Support\PhpProcess;
use PHPUnit\Framework\TestCase;

/**
 * The address book over the mail endpoint of the built archive, and the
 * import's store work in a fresh PHP process (a busy store, the header cache).
 */
final class ContactsTest extends TestCase
{
    private const TOKEN = 'c0ffee00c0ffee00c0ffee00c0ffee00';

    private static function loggedIn(): ApiServer
    {
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN]);
        $r = $s->postJson('auth.php', ['action' => 'setup'], ['password' => 'contacts pw', 'setup_token' => self::TOKEN]);
        self::assertSame(200, $r['status'], $r['body']);
        return $s;
    }

    private static function post(ApiServer $s, string $action, array $body, array $query = []): array
    {
        return $s->postJson('mail.php', ['action' => $action] + $query, $body);
    }

    private static function inStore(string $dataDir, string $code): mixed
    {
        return PhpProcess::json($dataDir, 'mail/contacts.php', $code);
    }

    public function testContactsAndTheDuplicateRule(): void
    {
        $s = self::loggedIn();
        $bad = [
            [['name' => 'No Address'], 'A valid email address is required.'],
            [['name' => 'Blank', 'email' => "  \t "], 'A valid email address is required.'],
            [['name' => 'Display', 'email' => 'Ann <ann@example.org>'], 'A valid email address is required.'],
            [['name' => 'Two ats', 'email' => 'a@b@example.org'], 'A valid email address is required.'],
            [['name' => 'Array', 'email' => ['ann@example.org']], 'A valid email address is required.'],
        ];
        foreach ($bad as [$body, $error]) {
            $r = self::post($s, 'save_contact', $body);
            $this->assertSame([400, false, $error], [$r['status'], $r['json']['success'], $r['json']['error']], json_encode($body));
        }

        $ids = [];
        foreach ([['  Zed ', ' Zed@Example.org '], ['', 'nobody@example.org'], ['anna', 'anna@example.org'],
                     ['<b>Bold</b> & "Co"', 'bold@example.org']] as [$name, $email]) {
            $r = self::post($s, 'save_contact', ['name' => $name, 'email' => $email]);
            $this->assertSame([200, 'Contact saved successfully.'], [$r['status'], $r['json']['message']]);
            $this->assertIsInt($r['json']['id']);
            $ids[trim($email)] = $r['json']['id'];
        }

        // Duplicate rule: a new address is compared ignoring case; an edit only
        // collides on the exact address, which the store refuses itself.
        $dup = self::post($s, 'save_contact', ['name' => 'Again', 'email' => 'zed@EXAMPLE.org']);
        $this->assertSame([400, 'A contact with this email already exists.'], [$dup['status'], $dup['json']['error']]);
        $edit = self::post($s, 'save_contact', ['id' => (string) $ids['anna@example.org'], 'name' => 'anna', 'email' => 'ZED@example.org']);
        $this->assertSame([200, $ids['anna@example.org']], [$edit['status'], $edit['json']['id']]);
        $exact = self::post($s, 'save_contact', ['id' => $ids['anna@example.org'], 'name' => 'anna', 'email' => 'Zed@Example.org']);
        $this->assertSame(400, $exact['status']);
        $this->assertStringContainsString('UNIQUE constraint failed: contacts.email', $exact['json']['error']);
        $ghost = self::post($s, 'save_contact', ['id' => 999, 'name' => 'Ghost', 'email' => 'ghost@example.org']);
        $this->assertSame([200, 999], [$ghost['status'], $ghost['json']['id']]);

        // Byte-wise order: no name first, upper case before lower case; markup stays text.
        $list = $s->get('mail.php', ['action' => 'list_contacts'])['json'];
        $this->assertSame([
            ['id' => $ids['nobody@example.org'], 'name' => '', 'email' => 'nobody@example.org'],
            ['id' => $ids['bold@example.org'], 'name' => '<b>Bold</b> & "Co"', 'email' => 'bold@example.org'],
            ['id' => $ids['Zed@Example.org'], 'name' => 'Zed', 'email' => 'Zed@Example.org'],
            ['id' => $ids['anna@example.org'], 'name' => 'anna', 'email' => 'ZED@example.org'],
        ], $list['data']);

        $this->assertSame('Contact ID is required for deletion.', self::post($s, 'delete_contact', ['id' => 'abc'])['json']['error']);
        $del = self::post($s, 'delete_contact', [], ['id' => $ids['nobody@example.org']]);
        $this->assertSame('Contact deleted successfully.', $del['json']['message']);
        $this->assertSame(200, self::post($s, 'delete_contact', ['id' => 12345])['status']);
        $this->assertCount(3, $s->get('mail.php', ['action' => 'list_contacts'])['json']['data']);

        $get = $s->get('mail.php', ['action' => 'save_contact', 'email' => 'x@example.org']);
        $this->assertSame([405, 'POST'], [$get['status'], $get['headers']['allow']]);
    }

    public function testGroupsAndMembers(): void
    {
        $s = self::loggedIn();
        $ann = self::post($s, 'save_contact', ['name' => 'Ann', 'email' => 'ann@example.org'])['json']['id'];
        $bob = self::post($s, 'save_contact', ['name' => 'Bob', 'email' => 'bob@example.org'])['json']['id'];

        $this->assertSame('Group name is required.', self::post($s, 'save_group', ['name' => '  '])['json']['error']);
        $friends = self::post($s, 'save_group', ['name' => ' Friends '])['json'];
        $this->assertSame('Group saved successfully.', $friends['message']);
        $work = self::post($s, 'save_group', ['name' => 'Work', 'color' => ''])['json']['id'];
        $this->assertSame('A group with this name already exists.', self::post($s, 'save_group', ['name' => 'FRIENDS'])['json']['error']);

        foreach ([[], ['group_id' => $work], ['contact_id' => $ann], ['group_id' => 'x', 'contact_id' => $ann]] as $body) {
            $this->assertSame('Group ID and Contact ID are required.', self::post($s, 'add_group_member', $body)['json']['error']);
            $this->assertSame('Group ID and Contact ID are required.', self::post($s, 'remove_group_member', $body)['json']['error']);
        }
        // Twice for one pair, and once for a contact that does not exist: memberships are counted as rows.
        foreach ([$bob, $ann, $ann, 777] as $contact) {
            $this->assertSame('Member added.', self::post($s, 'add_group_member', ['group_id' => $work, 'contact_id' => $contact])['json']['message']);
        }
        $groups = $s->get('mail.php', ['action' => 'list_groups'])['json']['data'];
        $this->assertSame([
            ['id' => $friends['id'], 'name' => 'Friends', 'color' => '#C5A059', 'member_count' => 0],
            ['id' => $work, 'name' => 'Work', 'color' => '', 'member_count' => 3],
        ], $groups);
        $members = $s->get('mail.php', ['action' => 'list_group_members', 'group_id' => $work])['json']['data'];
        $this->assertSame(['Ann', 'Bob'], array_column($members, 'name'));
        $this->assertSame('Group ID is required.', $s->get('mail.php', ['action' => 'list_group_members'])['json']['error']);

        $this->assertSame('Member removed.', self::post($s, 'remove_group_member', ['group_id' => $work, 'contact_id' => $bob])['json']['message']);
        self::post($s, 'delete_contact', ['id' => $ann]);
        $this->assertSame(1, $s->get('mail.php', ['action' => 'list_groups'])['json']['data'][1]['member_count']);

        $rename = self::post($s, 'save_group', ['id' => $friends['id'], 'name' => 'Work']);
        $this->assertStringContainsString('UNIQUE constraint failed: contact_groups.name', $rename['json']['error']);
        $this->assertSame('Group ID is required for deletion.', self::post($s, 'delete_group', [])['json']['error']);
        $this->assertSame('Group deleted successfully.', self::post($s, 'delete_group', [], ['id' => $work])['json']['message']);
        $this->assertSame(['Friends'], array_column($s->get('mail.php', ['action' => 'list_groups'])['json']['data'], 'name'));
    }

    public static function importCases(): array
    {
        return [
            'first row of an address decides its name' => [
                [['email' => 'ANN@Example.org', 'name' => 'Ann'], ['email' => 'ann@example.org', 'name' => 'Bob']],
                [], [['name' => 'Ann', 'email' => 'ann@example.org']], 1, 1,
            ],
            'name equal to the address is dropped' => [
                [['email' => 'Carl@example.org', 'name' => ' carl@EXAMPLE.org ']],
                [], [['name' => '', 'email' => 'carl@example.org']], 1, 1,
            ],
            'missing and malformed addresses are skipped' => [
                [['name' => 'No address'], ['email' => 'not-an-address', 'name' => 'X'], ['email' => '  '], 'just text',
                 ['email' => 'Dee <dee@example.org>'], ['email' => ' dee@example.org ', 'name' => '<i>Dee</i>']],
                [], [['name' => '<i>Dee</i>', 'email' => 'dee@example.org']], 1, 1,
            ],
            'known contacts count as discovered, not imported' => [
                [['email' => 'old@example.org', 'name' => 'New name'], ['email' => 'fresh@example.org', 'name' => 'Fresh']],
                [['Old', 'old@example.org']], [['name' => 'Fresh', 'email' => 'fresh@example.org'], ['name' => 'Old', 'email' => 'old@example.org']], 1, 2,
            ],
            'all known answers zero' => [
                [['email' => 'old@example.org', 'name' => 'Old']], [['Old', 'old@example.org']],
                [['name' => 'Old', 'email' => 'old@example.org']], 0, 1,
            ],
            'a contact differing only in case does not stop the insert' => [
                [['email' => 'Mixed@Example.org', 'name' => 'M']], [['Mixed', 'Mixed@Example.org']],
                [['name' => 'Mixed', 'email' => 'Mixed@Example.org'], ['name' => 'M', 'email' => 'mixed@example.org']], 1, 1,
            ],
            'empty list' => [[], [], [], 0, 0],
        ];
    }

    /** @dataProvider importCases */
    public function testImportFromCsvRows(array $rows, array $existing, array $contacts, int $imported, int $discovered): void
    {
        $out = self::inStore(TempDir::make('contacts'), '
            $db = Database::get();
            foreach (' . var_export($existing, true) . ' as [$n, $e]) {
                $db->prepare("INSERT INTO contacts (name, email) VALUES (?, ?)")->execute([$n, $e]);
            }
            $r = contacts_import(contacts_rows_from_csv(' . var_export($rows, true) . '));
            echo json_encode(["result" => $r, "contacts" => $db->query("SELECT name, email FROM contacts ORDER BY email COLLATE NOCASE, email")->fetchAll()]);
        ');
        $this->assertSame(['imported' => $imported, 'total_discovered' => $discovered], $out['result']);
        $this->assertSame($contacts, $out['contacts']);
    }

    public function testImportWaitsForTheWorkersWriteLockAndCountsTheSame(): void
    {
        $dir = TempDir::make('contacts-busy');
        $out = self::inStore($dir, '
            $db = Database::get();
            $db->exec("PRAGMA busy_timeout = 0");
            $other = new PDO("sqlite:" . DB_PATH);
            $other->exec("BEGIN IMMEDIATE");
            $other->exec("INSERT INTO contacts (name, email) VALUES (\'Worker\', \'w@example.org\')");
            $sleeps = [];
            Database::$sleeper = function (int $ms) use (&$sleeps, $other) { $sleeps[] = $ms; if (count($sleeps) === 2) { $other->exec("COMMIT"); } };
            $rows = contacts_rows_from_csv([["email" => "a@example.org", "name" => "A"], ["email" => "W@example.org", "name" => "W"], ["email" => "b@example.org"]]);
            $r = contacts_import($rows);
            echo json_encode(["result" => $r, "sleeps" => $sleeps, "contacts" => $db->query("SELECT name, email FROM contacts ORDER BY email")->fetchAll()]);
        ');
        $this->assertSame([200, 400], $out['sleeps']);
        $this->assertSame(['imported' => 2, 'total_discovered' => 3], $out['result']);
        $this->assertSame([['name' => 'A', 'email' => 'a@example.org'], ['name' => '', 'email' => 'b@example.org'],
            ['name' => 'Worker', 'email' => 'w@example.org']], $out['contacts']);
    }

    public function testImportFromTheHeaderCacheOverHttp(): void
    {
        $s = self::loggedIn();
        $seed = [
            // account, folder, sender, sender_name, recipient
            [1, 'INBOX', 'ann@example.org', 'Ann', 'me@example.org'],
            [1, 'INBOX', 'ann@example.org', 'Ann', 'me@example.org'],
            [1, 'INBOX', 'no-at-sign', 'Broken', ''],
            [1, 'sent', 'me@example.org', 'Me', '"Carl C." <Carl@Example.org>'],
            [1, 'Sent', 'me@example.org', 'Me', 'dora@example.org'],
            [1, 'SENT', 'me@example.org', 'Me', 'Only A Name'],
            [1, 'Archive', 'me@example.org', 'Me', 'Eve <eve@example.org>'],
            [2, 'INBOX', 'fay@example.org', 'Fay', 'other@example.org'],
            [2, 'Sent', 'other@example.org', 'Other', 'Gus <gus@example.org>'],
        ];
        $db = new \PDO('sqlite:' . $s->dataDir . '/mail.sqlite');
        $db->setAttribute(\PDO::ATTR_ERRMODE, \PDO::ERRMODE_EXCEPTION);
        $ins = $db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, sender_name, recipient, subject, date)
                             VALUES (?, ?, ?, ?, ?, ?, 's', '2026-01-01 00:00:00')");
        foreach ($seed as $i => [$acct, $folder, $sender, $name, $rcpt]) {
            $ins->execute([$acct, (string) ($i + 1), $folder, $sender, $name, $rcpt]);
        }

        $one = $s->postJson('mail.php', ['action' => 'import_contacts'], ['account_id' => 1]);
        $this->assertSame(['success' => true, 'imported' => 4, 'total_discovered' => 4,
            'message' => 'Imported 4 new contact(s) from mailboxes.'], $one['json']);
        $this->assertSame(['ann@example.org' => 'Ann', 'carl@example.org' => 'Carl C.', 'dora@example.org' => '', 'me@example.org' => 'Me'],
            $db->query('SELECT email, name FROM contacts ORDER BY email')->fetchAll(\PDO::FETCH_KEY_PAIR));

        // No account and no rows: every account's mailboxes.
        $all = $s->postJson('mail.php', ['action' => 'import_contacts'], new \stdClass())['json'];
        $this->assertSame([3, 7, 'Imported 3 new contact(s) from mailboxes.'], [$all['imported'], $all['total_discovered'], $all['message']]);

        $csv = $s->postJson('mail.php', ['action' => 'import_contacts'], ['csv_rows' => ['x' => ['email' => 'hal@example.org', 'name' => 'Hal']]])['json'];
        $this->assertSame([1, 1, 'Imported 1 new contact(s) from CSV file.'], [$csv['imported'], $csv['total_discovered'], $csv['message']]);
        $empty = $s->postJson('mail.php', ['action' => 'import_contacts'], ['csv_rows' => []])['json'];
        $this->assertSame('Imported 0 new contact(s) from CSV file.', $empty['message']);
    }
}
