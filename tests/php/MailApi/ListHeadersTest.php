<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\MailApi;
use PHPUnit\Framework\TestCase;

/**
 * The message list over HTTP against a seeded header cache: modes, folders,
 * categories, counts, search with and without the full-text index, limits.
 */
final class ListHeadersTest extends TestCase
{
    /**
     * key => [account (a|b), folder, sender, sender_name, subject, date, is_read, is_flagged, is_spam]
     * Ids follow this order (1..12).
     */
    private const ROWS = [
        'kickoff' => ['a', 'INBOX', 'boss@acme.org', 'Boss Person', 'Project kickoff meeting', '2024-01-10T09:00:00Z', 0, 0, 0],
        'pills' => ['a', 'INBOX', 'spam@pills.test', 'Pill Shop', 'Cheap pills', '2024-01-09T09:00:00Z', 1, 0, 1],
        'mixed' => ['a', 'Inbox', 'case@mix.test', 'Mixer', 'Mixed case folder', '2024-01-04T12:00:00Z', 0, 0, 0],
        'lunch' => ['a', 'Sent', 'me@home.test', 'Me', 'Re: lunch', '2024-01-08T09:00:00Z', 1, 1, 0],
        'winner' => ['a', 'Junk', 'junk@ads.test', 'Project Ads', 'Winner', '2024-01-07T09:00:00Z', 0, 0, 1],
        'oldnews' => ['a', 'INBOX.Trash', 'old@news.test', 'News', 'Old newsletter', '2024-01-06T09:00:00Z', 0, 1, 0],
        'oldernews' => ['a', 'Trash', 'bin@news.test', 'News', 'Older newsletter', '2024-01-05T09:00:00Z', 1, 0, 0],
        'trip' => ['a', 'Archive', 'friend@gmail.com', 'Friend', 'Family trip photos', '2024-01-04T09:00:00Z', 1, 0, 0],
        'sale' => ['a', 'INBOX', 'shop@store.test', 'Store', '50% off_sale now', '2024-01-03T09:00:00Z', 0, 1, 0],
        'quote' => ['a', 'INBOX', 'quote@q.test', 'Quote Person', 'He said "hello"', '2024-01-02T09:00:00Z', 1, 0, 0],
        'report' => ['b', 'INBOX', 'boss@acme.org', 'Boss Person', 'Project report', '2024-01-11T09:00:00Z', 0, 0, 0],
        'bspam' => ['b', 'Spam', 'x@spam.test', 'X', 'Spam for b', '2024-01-01T09:00:00Z', 0, 0, 1],
    ];

    private const INBOX_A = ['kickoff', 'mixed', 'sale', 'quote'];
    private const ALL_A = ['kickoff', 'pills', 'lunch', 'winner', 'oldnews', 'oldernews', 'mixed', 'trip', 'sale', 'quote'];

    private static ?MailApi $api = null;
    private static ?MailApi $noFts = null;
    /** @var array<string,int> */
    private static array $accounts = [];

    public static function setUpBeforeClass(): void
    {
        self::$api = self::seeded();
        self::$noFts = self::seeded();
        $db = self::$noFts->db();
        foreach (['cached_headers_ai', 'cached_headers_ad', 'cached_headers_au'] as $trigger) {
            $db->exec("DROP TRIGGER {$trigger}");
        }
        $db->exec('DROP TABLE headers_fts');
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
        self::$noFts?->stop();
    }

    private static function seeded(): MailApi
    {
        $api = new MailApi();
        $api->ok($api->get('list_categories')); // opens (and migrates) the store
        self::$accounts = [
            'a' => $api->insertAccount(['email' => 'a@example.test', 'is_active' => 1]),
            'b' => $api->insertAccount(['email' => 'b@example.test']),
            'bulk' => $api->insertAccount(['email' => 'bulk@example.test']),
        ];
        $ins = $api->db()->prepare('INSERT INTO cached_headers (account_id, uid, folder, sender, sender_name, recipient, subject, date, is_read, is_flagged, is_spam, size)
            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 100)');
        $uid = 100;
        foreach (self::ROWS as [$acc, $folder, $sender, $name, $subject, $date, $read, $flagged, $spam]) {
            $ins->execute([self::$accounts[$acc], (string) $uid++, $folder, $sender, $name, 'Someone', $subject, $date, $read, $flagged, $spam]);
        }
        // 120 rows of one folder for the paging cases, newest first: b0, b1, ...
        for ($i = 0; $i < 120; $i++) {
            $ins->execute([self::$accounts['bulk'], (string) (1000 + $i), 'INBOX', 'bulk@x.test', '', '', 'b' . $i,
                sprintf('2023-12-01T00:%02d:%02dZ', intdiv(119 - $i, 60), (119 - $i) % 60), 0, 0, 0]);
        }
        return $api;
    }

    /** @return list<string> the keys of the listed rows, in reply order */
    private static function keys(array $data): array
    {
        $keys = array_keys(self::ROWS);
        return array_map(static fn (array $row) => $keys[$row['id'] - 1] ?? 'id ' . $row['id'], $data);
    }

    public static function modes(): array
    {
        $inboxCounts = ['unread' => 3, 'total' => 4];
        return [
            'default is the INBOX, any case, spam left out' => [[], self::INBOX_A, $inboxCounts],
            'inbox in lower case' => [['folder' => 'inbox'], self::INBOX_A, $inboxCounts],
            'Sent' => [['folder' => 'Sent'], ['lunch'], ['unread' => 0, 'total' => 1]],
            'Junk is the spam mode' => [['folder' => 'Junk'], ['pills', 'winner'], ['unread' => 1, 'total' => 2]],
            'spam' => [['folder' => 'spam'], ['pills', 'winner'], ['unread' => 1, 'total' => 2]],
            'BIN is the trash mode' => [['folder' => 'BIN'], ['oldnews', 'oldernews'], ['unread' => 1, 'total' => 2]],
            'Starred covers every folder' => [['folder' => 'Starred'], ['lunch', 'oldnews', 'sale'], ['unread' => 2, 'total' => 3]],
            'Archive' => [['folder' => 'Archive'], ['trip'], ['unread' => 0, 'total' => 1]],
            'unknown folder' => [['folder' => 'No such folder'], [], ['unread' => 0, 'total' => 0]],
            'stored Work keywords test all three fields' => [['category' => 'Work'], ['kickoff', 'winner', 'trip'], $inboxCounts],
            'category by name in another case' => [['category' => ' work '], ['kickoff', 'winner', 'trip'], $inboxCounts],
            'category counts follow the folder' => [['category' => 'Personal', 'folder' => 'Sent'], ['trip'], ['unread' => 0, 'total' => 1]],
            'unknown category lists everything' => [['category' => 'Nothing here'], self::ALL_A, $inboxCounts],
            'unified Sent' => [['unified' => '1', 'folder' => 'sent'], ['lunch'], ['unread' => 0, 'total' => 1]],
            'unified spam' => [['unified' => '1', 'folder' => 'junk'], ['pills', 'winner', 'bspam'], ['unread' => 2, 'total' => 3]],
            'second account' => [['account' => 'b'], ['report'], ['unread' => 1, 'total' => 1]],
            'second account spam' => [['account' => 'b', 'folder' => 'Spam'], ['bspam'], ['unread' => 1, 'total' => 1]],
        ];
    }

    /** @dataProvider modes */
    public function testModeAndFolderGiveExactRowsAndCounts(array $query, array $expected, array $counts): void
    {
        if (isset($query['account'])) {
            $query['account_id'] = self::$accounts[$query['account']];
            unset($query['account']);
        }
        $r = self::$api->ok(self::$api->get('list_headers', $query));
        $this->assertSame($expected, self::keys($r['data']));
        $this->assertSame($counts, $r['counts']);
        $unified = ($query['unified'] ?? '') === '1';
        $this->assertSame($unified ? null : (isset($query['account_id']) ? $query['account_id'] : self::$accounts['a']), $r['account_id']);
        $this->assertSame(trim($query['category'] ?? ''), $r['category']);
    }

    /** The counts the store keeps follow every change of a header: moves, read marks, spam marks, deletes. */
    public function testCountsFollowChangedAndDeletedHeaders(): void
    {
        $api = new MailApi();
        $a = $api->insertAccount([]);
        $b = $api->insertAccount([]);
        $db = $api->db();
        $ins = $db->prepare("INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date, is_read, is_spam) VALUES (?, ?, ?, 'x@y.test', 's', '2024-01-01', ?, ?)");
        foreach ([[$a, 'INBOX', 0, 0], [$a, 'INBOX', 1, 0], [$a, 'INBOX', 0, 0], [$a, 'Junk', 0, 1], [$a, 'Trash', 1, 0], [$b, 'INBOX', 0, 0]] as $i => [$acc, $folder, $read, $spam]) {
            $ins->execute([$acc, (string) ($i + 1), $folder, $read, $spam]);
        }
        $views = [
            'INBOX of a' => [['account_id' => $a, 'folder' => 'INBOX'], "account_id = $a AND folder = 'INBOX' AND is_spam = 0"],
            'spam of a' => [['account_id' => $a, 'folder' => 'Spam'], "account_id = $a AND (is_spam = 1 OR folder = 'Junk')"],
            'trash of a' => [['account_id' => $a, 'folder' => 'Trash'], "account_id = $a AND folder = 'Trash'"],
            'unified INBOX' => [['unified' => '1', 'folder' => 'INBOX'], "folder = 'INBOX' AND is_spam = 0"],
        ];
        $changes = [
            'as inserted' => '',
            'read mark' => "UPDATE cached_headers SET is_read = 1 WHERE uid = '1'",
            'move to trash' => "UPDATE cached_headers SET folder = 'Trash' WHERE uid = '3'",
            'spam mark' => "UPDATE cached_headers SET is_spam = 1 WHERE uid = '2'",
            'no read value' => "UPDATE cached_headers SET is_read = NULL WHERE uid = '4'",
            'other account' => "UPDATE cached_headers SET account_id = $a WHERE uid = '6'",
            'deleted' => "DELETE FROM cached_headers WHERE uid IN ('1', '5')",
        ];
        foreach ($changes as $change => $sql) {
            if ($sql !== '') {
                $db->exec($sql);
            }
            foreach ($views as $view => [$query, $where]) {
                $want = $db->query("SELECT COUNT(*) AS total, COALESCE(SUM(is_read = 0), 0) AS unread FROM cached_headers WHERE $where")->fetch();
                $got = $api->ok($api->get('list_headers', $query))['counts'];
                $this->assertSame(['unread' => (int) $want['unread'], 'total' => (int) $want['total']], $got, "$view after $change");
            }
        }
        $api->stop();
    }

    public function testHeaderRecordFieldsAndTypes(): void
    {
        $base = ['id', 'account_id', 'uid', 'folder', 'sender', 'sender_name', 'subject', 'date',
            'is_read', 'is_flagged', 'is_important', 'size', 'message_id', 'in_reply_to'];
        $folder = self::$api->ok(self::$api->get('list_headers', ['folder' => 'Sent']))['data'][0];
        $withRecipient = $base;
        array_splice($withRecipient, 6, 0, ['recipient']);
        $this->assertSame($withRecipient, array_keys($folder));
        $this->assertSame([1, 1, '103'], [$folder['is_read'], $folder['is_flagged'], $folder['uid']]);

        $starred = self::$api->ok(self::$api->get('list_headers', ['folder' => 'starred']))['data'][0];
        $this->assertSame($base, array_keys($starred));
        $this->assertSame('a@example.test', self::$api->ok(self::$api->get('list_headers'))['account_email']);
    }

    /** search => [rows with the full-text index, rows with the LIKE fallback] (INBOX of account a) */
    public static function searches(): array
    {
        return [
            'one word, prefix' => ['kick', ['kickoff'], ['kickoff']],
            'two words: either, as word prefixes' => ['proj hell', ['kickoff', 'quote'], []],
            'sender address' => ['shop@store.test', ['sale'], ['sale']],
            'double quotes are dropped' => ['"hello"', ['quote'], ['quote']],
            'quoted phrase as typed' => ['He said "hello"', ['quote'], ['quote']],
            'percent is literal' => ['50%', ['sale'], ['sale']],
            'underscore is literal' => ['off_sale', ['sale'], ['sale']],
            'FTS operators are plain words' => ['NEAR( kickoff', ['kickoff'], []],
            'a lone asterisk' => ['*', [], []],
            'SQL in the text; OR is a word (prefix of acme.org)' => ["x' OR 1=1 --", ['kickoff'], []],
            'a search matching nothing' => ['zzzz', [], []],
            'spam is not listed by a search' => ['pills', [], []],
        ];
    }

    /** @dataProvider searches */
    public function testSearchWithTheFullTextIndex(string $search, array $fts, array $like): void
    {
        $r = self::$api->ok(self::$api->get('list_headers', ['search' => $search]));
        $this->assertSame($fts, self::keys($r['data']));
        $this->assertSame(['unread' => 3, 'total' => 4], $r['counts'], 'counts stay those of the folder');
    }

    /** @dataProvider searches */
    public function testSearchWithFts5ForcedOff(string $search, array $fts, array $like): void
    {
        $r = self::$noFts->ok(self::$noFts->get('list_headers', ['search' => $search]));
        $this->assertSame($like, self::keys($r['data']));
        $this->assertSame(['unread' => 3, 'total' => 4], $r['counts']);
    }

    public function testSearchInsideACategoryAndEveryFolder(): void
    {
        foreach ([self::$api, self::$noFts] as $api) {
            $r = $api->ok($api->get('list_headers', ['category' => 'Nothing here', 'search' => 'newsletter']));
            $this->assertSame(['oldnews', 'oldernews'], self::keys($r['data']));
        }
    }

    public static function limits(): array
    {
        return [
            'no limit' => [[], 50, 'b0'],
            'too small' => [['limit' => '5'], 10, 'b0'],
            'too large' => [['limit' => '500'], 100, 'b0'],
            'not a number' => [['limit' => 'abc'], 10, 'b0'],
            'leading digits' => [['limit' => '25rows'], 25, 'b0'],
            'negative offset' => [['limit' => '10', 'offset' => '-5'], 10, 'b0'],
            'offset' => [['limit' => '10', 'offset' => '3'], 10, 'b3'],
            'last page' => [['limit' => '100', 'offset' => '115'], 5, 'b115'],
        ];
    }

    /** @dataProvider limits */
    public function testLimitIsClampedAndOffsetFloored(array $query, int $rows, string $firstSubject): void
    {
        $api = self::$api;
        $r = $api->ok($api->get('list_headers', ['account_id' => self::$accounts['bulk']] + $query));
        $this->assertCount($rows, $r['data']);
        $this->assertSame($firstSubject, $r['data'][0]['subject']);
        $this->assertSame(['unread' => 120, 'total' => 120], $r['counts']);
    }

    public function testNoAccount(): void
    {
        $api = new MailApi();
        try {
            $r = $api->get('list_headers', ['folder' => 'INBOX']);
            $this->assertSame(200, $r['status']);
            $this->assertSame(['success' => true, 'data' => [], 'counts' => ['unread' => 0, 'total' => 0], 'no_account' => true], $r['json']);

            $u = $api->ok($api->get('list_headers', ['unified' => '1']));
            $this->assertSame([[], null, ['unread' => 0, 'total' => 0]], [$u['data'], $u['account_id'], $u['counts']]);
            $this->assertArrayNotHasKey('no_account', $u);

            $this->assertSame(['success' => true, 'data' => [], 'counts' => ['total' => 0, 'unread' => 0]],
                $api->get('search_imap', ['search' => ''])['json']);
            $this->assertSame(['success' => true, 'no_account' => true], $api->get('search_imap', ['search' => 'x'])['json']);
        } finally {
            $api->stop();
        }
    }
}
