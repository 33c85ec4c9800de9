<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/** Category actions over HTTP, and how the list applies a category's keywords. */
final class CategoriesTest extends TestCase
{
    private static ?MailApi $api = null;

    public static function setUpBeforeClass(): void
    {
        self::$api = new MailApi();
        self::$api->ok(self::$api->get('list_categories'));
        $acc = self::$api->insertAccount(['email' => 'c@example.test', 'is_active' => 1]);
        $ins = self::$api->db()->prepare('INSERT INTO cached_headers (account_id, uid, folder, sender, sender_name, subject, date) VALUES (?, ?, ?, ?, ?, ?, ?)');
        foreach ([
            ['1', 'INBOX', 'ops@work.test', 'Ops', 'Rota', '2024-01-05T00:00:00Z'],
            ['2', 'INBOX', 'mum@yahoo.fr', 'Mum', 'Sunday', '2024-01-04T00:00:00Z'],
            ['3', 'Trash', 'ann@club.test', 'Ann', 'Family trip', '2024-01-03T00:00:00Z'],
            ['4', 'Spam', 'x@y.test', 'Tennis Club', 'Win 100%', '2024-01-02T00:00:00Z'],
            ['5', 'INBOX', 'bo@site.io', 'Bo', 'Tennis_Club news', '2024-01-01T00:00:00Z'],
        ] as $r) {
            $ins->execute(array_merge([$acc], $r));
        }
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
    }

    private static function subjects(string $category): array
    {
        return array_column(self::$api->ok(self::$api->get('list_headers', ['category' => $category]))['data'], 'subject');
    }

    public function testSeededCategoriesAndSaving(): void
    {
        $api = self::$api;
        $seeded = $api->ok($api->get('list_categories'))['data'];
        $this->assertSame(['Work', 'Personal', 'Finance'], array_column($seeded, 'name'));
        $this->assertSame(['id', 'name', 'color', 'filter_keywords', 'created_at'], array_keys($seeded[0]));

        $new = $api->ok($api->post('save_category', ['name' => '  Clubs ', 'filter_keywords' => ' tennis club , , 0, 100% ']));
        $this->assertSame('Category saved successfully.', $new['message']);
        $row = $api->rows('SELECT name, color, filter_keywords FROM mail_categories WHERE id = ?', [$new['id']])[0];
        $this->assertSame(['Clubs', '#C5A059', 'tennis club , , 0, 100%'], array_values($row));

        // Stored terms are LIKE patterns on all three fields: "tennis club" matches the sender name,
        // "100%" the subject; "0" and empty terms are dropped.
        $this->assertSame(['Win 100%'], self::subjects('clubs'));

        $api->ok($api->post('save_category', ['id' => $new['id'], 'name' => 'Clubs', 'color' => '', 'filter_keywords' => 'tennis_club']));
        $this->assertSame('', $api->rows('SELECT color FROM mail_categories WHERE id = ?', [$new['id']])[0]['color']);
        $this->assertSame(['Win 100%', 'Tennis_Club news'], self::subjects('Clubs'), 'an underscore in a stored term matches any character');

        $this->assertSame(['success' => true, 'message' => 'Category saved successfully.', 'id' => 9999],
            $api->post('save_category', ['id' => 9999, 'name' => 'Ghost'])['json']);
        $this->assertSame([], $api->rows("SELECT 1 FROM mail_categories WHERE name = 'Ghost'"));
    }

    public function testRefusals(): void
    {
        $api = self::$api;
        foreach ([[[], 'Category name is required.'], [['name' => '   '], 'Category name is required.']] as [$body, $error]) {
            $r = $api->post('save_category', $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']]);
        }
        $dup = $api->post('save_category', ['name' => 'Work']);
        $this->assertSame(400, $dup['status']);
        $this->assertStringContainsString('UNIQUE', $dup['json']['error']);
        foreach ([[], ['id' => '0'], ['id' => 'abc']] as $body) {
            $r = $api->post('delete_category', $body);
            $this->assertSame([400, 'Category ID is required for deletion.'], [$r['status'], $r['json']['error']]);
        }
    }

    /** Category and group colours are held to the account colour's form; anything else is refused and nothing stored. */
    public function testCategoryAndGroupColoursAreCheckedLikeAccountColours(): void
    {
        $api = self::$api;
        $tables = ['save_category' => 'mail_categories', 'save_group' => 'contact_groups'];
        $kept = [' #3b82F6 ' => '#3b82F6', '' => ''];
        $refused = ['red', '#12345', '#1234567', '#12345g', '123456', '#123456;background:url(x)', 'rgb(1,2,3)'];
        foreach ($tables as $action => $table) {
            $i = 0;
            foreach ($kept as $given => $stored) {
                $id = $api->ok($api->post($action, ['name' => "Kept {$action} " . $i++, 'color' => $given]))['id'];
                $this->assertSame($stored, $api->rows("SELECT color FROM {$table} WHERE id = ?", [$id])[0]['color'], "{$action} {$given}");
            }
            foreach ($refused as $given) {
                foreach ([[], ['id' => $id]] as $which) {
                    $r = $api->post($action, $which + ['name' => "Refused {$action}", 'color' => $given]);
                    $this->assertSame([400, 'Colour must be "#" followed by six hexadecimal digits, such as #C5A059.'],
                        [$r['status'], $r['json']['error'] ?? null], "{$action} " . json_encode($given));
                }
            }
            $this->assertSame([], $api->rows("SELECT id FROM {$table} WHERE name = 'Refused {$action}'"));
            $this->assertSame('', $api->rows("SELECT color FROM {$table} WHERE id = ?", [$id])[0]['color'], 'an edit refused changes nothing');
        }
    }

    public function testBuiltInConditionsServeCategoriesWithoutKeywords(): void
    {
        $api = self::$api;
        $ids = array_column($api->ok($api->get('list_categories'))['data'], 'id', 'name');
        $this->assertSame(['success' => true, 'message' => 'Category deleted successfully.'],
            $api->postForm('delete_category', ['id' => (string) $ids['Work']])['json']);
        $api->ok($api->post('delete_category', [], ['id' => (string) $ids['Personal']]));

        // "work": sender domain words, subject words; "personal": webmail senders, family words in the subject.
        $this->assertSame(['Rota', 'Tennis_Club news'], self::subjects('WORK'));
        $this->assertSame(['Sunday', 'Family trip'], self::subjects('personal'));

        // A name differing only in case is a new category; the older one's keywords serve.
        $api->ok($api->post('save_category', ['name' => 'finance', 'filter_keywords' => 'rota']));
        $api->ok($api->post('save_category', ['name' => 'Finance2']));
        $this->assertSame([], self::subjects('FINANCE'));
        // No keywords and no built-in: every message of the account, trash and spam included.
        $this->assertSame(['Rota', 'Sunday', 'Family trip', 'Win 100%', 'Tennis_Club news'], self::subjects('Finance2'));
    }
}
