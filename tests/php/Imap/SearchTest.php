<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** searchMessages against a real Dovecot: terms, escaping, hit records and their storage. */
final class SearchTest extends TestCase
{
    private Dovecot $dovecot;
    private string $user;
    private int $account;
    private \PDO $db;

    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('imap-search'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared('slash');
        $this->user = $this->dovecot->addUser();
        $this->account = random_int(1000, PHP_INT_MAX >> 1);
        $this->db = \Database::get();
    }

    private function service(string $folder = 'INBOX'): \ImapService
    {
        return new \ImapService(['host' => 'localhost', 'port' => $this->dovecot->imapsPort(),
            'username' => $this->user, 'password' => 'secret', 'folder' => $folder]);
    }

    private function search(string $query, string $folder = 'INBOX'): array
    {
        return $this->service($folder)->searchMessages($query, $this->db, $folder, $this->account);
    }

    private static function mail(string $subject, string $body, string $extra = ''): string
    {
        return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: {$subject}\r\n"
            . "Date: Tue, 5 Mar 2024 14:07:09 +0000\r\nMessage-ID: <" . md5($subject . $body) . "@test>\r\n{$extra}\r\n{$body}\r\n";
    }

    private function storedCount(string $folder = 'INBOX'): int
    {
        $st = $this->db->prepare('SELECT COUNT(*) FROM cached_headers WHERE account_id = ? AND folder = ?');
        $st->execute([$this->account, $folder]);
        return (int) $st->fetchColumn();
    }

    /** @return array<string, array{string, list<int>}> query => indexes of the messages found */
    public static function queries(): array
    {
        return [
            'one word' => ['walrus', [0, 1]],
            'terms are ANDed' => ['walrus tusk', [1]],
            'twelve words send ten' => ['alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima', [2]],
            'a double quote inside a term' => ['say"cheese"', [3]],
            'a backslash inside a term' => ['C:\\temp\\x', [4]],
            'a term cannot add search keys' => ['nothing" OR ALL "', []],
            'no match' => ['zebra', []],
        ];
    }

    /** @dataProvider queries */
    public function testTerms(string $query, array $found): void
    {
        $uids = [
            $this->dovecot->append($this->user, 'INBOX', self::mail('Walrus news', 'A walrus.')),
            $this->dovecot->append($this->user, 'INBOX', self::mail('Walrus teeth', 'A tusk of a walrus.')),
            $this->dovecot->append($this->user, 'INBOX', self::mail('Phonetic', 'alpha bravo charlie delta echo foxtrot golf hotel india juliet')),
            $this->dovecot->append($this->user, 'INBOX', self::mail('Quotes', 'They say"cheese" here.')),
            $this->dovecot->append($this->user, 'INBOX', self::mail('Paths', 'Saved in C:\\temp\\x today.')),
        ];
        // Equal dates: the higher UID is the newer message and comes first.
        $expected = array_reverse(array_map(fn (int $i) => (string) $uids[$i], $found));
        $this->assertSame($expected, array_column($this->search($query), 'uid'));
        $this->assertSame(count($found), $this->storedCount());
    }

    public function testBlankQuerySendsOneEmptyTerm(): void
    {
        $this->dovecot->seed($this->user, 'INBOX', 3);
        // The server reads an empty TEXT criterion as matching every message.
        $this->assertCount(3, $this->search("  \t "));
    }

    public function testHitRecordsAndStoredRows(): void
    {
        $plain = $this->dovecot->append($this->user, 'INBOX', self::mail('Invoice 12', 'Please pay.'), ['\Flagged', '\Seen']);
        $spam = $this->dovecot->append($this->user, 'INBOX', file_get_contents(__DIR__ . '/fixtures/spam-flagged.eml'));
        $this->dovecot->append($this->user, 'INBOX', self::mail('Other', 'Nothing to see.'));

        $hits = $this->search('pay');
        $this->assertSame([[
            'account_id' => $this->account, 'uid' => (string) $plain, 'folder' => 'INBOX',
            'sender' => 'ann@example.org', 'sender_name' => 'Ann', 'subject' => 'Invoice 12',
            'date' => '2024-03-05T14:07:09Z', 'is_read' => 1, 'is_flagged' => 1, 'size' => $hits[0]['size'],
            'message_id' => '<' . md5('Invoice 12Please pay.') . '@test>', 'in_reply_to' => null,
        ]], $hits);
        $this->assertGreaterThan(0, $hits[0]['size']);

        $this->search('watches');
        $st = $this->db->prepare('SELECT uid, recipient, is_important, is_spam FROM cached_headers
                                   WHERE account_id = ? ORDER BY CAST(uid AS INTEGER)');
        $st->execute([$this->account]);
        $this->assertSame([
            ['uid' => (string) $plain, 'recipient' => $this->user, 'is_important' => 1, 'is_spam' => 0],
            ['uid' => (string) $spam, 'recipient' => $this->user, 'is_important' => 0, 'is_spam' => 1],
        ], $st->fetchAll(\PDO::FETCH_ASSOC));
        // Reading the header block for the spam test does not mark the hit read.
        $this->assertNotContains('\Seen', $this->dovecot->flags($this->user, 'INBOX', $spam));
    }

    public function testHitsInASpamFolderAreSpam(): void
    {
        $this->dovecot->append($this->user, 'Junk', self::mail('Lottery', 'You won.'));
        $this->assertCount(1, $this->search('won', 'Junk'));
        $st = $this->db->prepare('SELECT is_spam FROM cached_headers WHERE account_id = ? AND folder = ?');
        $st->execute([$this->account, 'Junk']);
        $this->assertSame([1], array_map('intval', $st->fetchAll(\PDO::FETCH_COLUMN)));
    }

    public function testCachedHitIsReturnedAndNotStoredTwice(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 3);
        $svc = $this->service();
        $svc->syncHeaders($this->db, 'INBOX', $this->account, 100);
        $this->db->prepare('UPDATE cached_headers SET subject = ? WHERE account_id = ? AND uid = ?')
            ->execute(['kept as cached', $this->account, (string) $uids[1]]);

        $hits = $svc->searchMessages('Message', $this->db, 'INBOX', $this->account);
        $this->assertSame(array_map('strval', array_reverse($uids)), array_column($hits, 'uid'));
        $this->assertSame(3, $this->storedCount());
        $st = $this->db->prepare('SELECT subject FROM cached_headers WHERE account_id = ? AND uid = ?');
        $st->execute([$this->account, (string) $uids[1]]);
        $this->assertSame('kept as cached', $st->fetchColumn());
    }

    public function testManyHitsComeNewestFirstAcrossBatches(): void
    {
        // Dates out of step with the UIDs: overviews come back per batch in
        // ascending order, yet the whole result is newest first.
        $minute = fn (int $i): int => ($i * 37) % 120;
        $uids = $this->dovecot->seed($this->user, 'INBOX', 120, fn (int $i) => str_replace('Tue, 5 Mar 2024 14:07:09',
            gmdate('D, j M Y H:i:s', 1709647629 + 60 * $minute($i)), self::mail("message $i", 'body')));
        $byDate = array_keys($uids);
        usort($byDate, fn (int $a, int $b): int => $minute($b) <=> $minute($a));
        $hits = $this->search('message');
        $this->assertSame(array_map(fn (int $i) => (string) $uids[$i], $byDate), array_column($hits, 'uid'));
        $this->assertSame('2024-03-05T16:06:09Z', $hits[0]['date']);
        $this->assertSame(120, $this->storedCount());
    }

    public function testEqualDatesPutTheHigherUidFirst(): void
    {
        $uids = $this->dovecot->seed($this->user, 'INBOX', 60, fn (int $i) => self::mail("message $i", 'body'));
        $this->assertSame(array_map('strval', array_reverse($uids)), array_column($this->search('message'), 'uid'));
    }
}
