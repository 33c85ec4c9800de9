<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** Logical folder names to server mailboxes, against both Dovecot layouts. */
final class MailboxResolutionTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('DB_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('imap-resolve'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    private static function service(Dovecot $d, string $user, string $folder = 'INBOX'): \ImapService
    {
        return new \ImapService(['host' => $d->host(), 'port' => $d->imapsPort(), 'username' => $user,
            'password' => 'secret', 'folder' => $folder]);
    }

    /** The server name of the mailbox the connection has selected. */
    private static function selected(\ImapService $svc): string
    {
        $mailbox = imap_check($svc->getStream())->Mailbox;
        return substr($mailbox, strpos($mailbox, '}') + 1);
    }

    /**
     * Each case: layout, folders to make (server name => messages, -1 for a listed mailbox that
     * cannot be selected, so its STATUS fails), logical name, expected server name.
     * @return array<string, array{string, array<string,int>, string, string}>
     */
    public static function cases(): array
    {
        return [
            'INBOX' => ['dot', [], 'INBOX', 'INBOX'],
            'lower-case inbox matched by the list' => ['dot', [], 'inbox', 'INBOX'],
            'dot: Sent by name' => ['dot', ['INBOX.Sent' => 0], 'Sent', 'INBOX.Sent'],
            'slash: Sent by name' => ['slash', ['Sent' => 0], 'Sent', 'Sent'],
            'slash: Spam finds Junk' => ['slash', ['Junk' => 0], 'Spam', 'Junk'],
            'slash: Trash, Archive, Drafts' => ['slash', ['Trash' => 0, 'Archive' => 0, 'Drafts' => 1], 'drafts', 'Drafts'],
            'a real INBOX.Junk with mail beats an empty INBOX.spam' => ['dot', ['INBOX.spam' => 0, 'INBOX.Junk' => 12], 'Spam', 'INBOX.Junk'],
            'equal counts: the closer name wins' => ['dot', ['INBOX.Junk' => 2, 'INBOX.spam' => 2], 'Spam', 'INBOX.spam'],
            'Consent forms never becomes Sent' => ['slash', ['Sent' => 1, 'Consent forms' => 5], 'Sent', 'Sent'],
            'Sent Items by name beats a substring' => ['dot', ['INBOX.Sent Items' => 0, 'INBOX.Consent forms' => 5], 'Sent', 'INBOX.Sent Items'],
            'a substring counts when nothing matches by name' => ['slash', ['Consent forms' => 0], 'Sent', 'Consent forms'],
            'more mail wins among names' => ['slash', ['Sent' => 1, 'Sent Messages' => 3], 'sent', 'Sent Messages'],
            'archive substring' => ['dot', ['INBOX.Archives 2023' => 1], 'Archive', 'INBOX.Archives 2023'],
            'a failed STATUS counts as -1' => ['dot', ['INBOX.Junk' => -1, 'INBOX.Bulk' => 0], 'Junk', 'INBOX.Bulk'],
            'every STATUS failing: the closer name' => ['dot', ['INBOX.Bulk' => -1, 'INBOX.Junk' => -1], 'Junk', 'INBOX.Junk'],
            'leaf after the last full stop' => ['slash', ['Projects/2024.trash' => 0], 'Trash', 'Projects/2024.trash'],
            'no candidate: the fallback name' => ['slash', ['Sent' => 0], 'Drafts', 'INBOX.Drafts'],
            'unknown name stays as it is' => ['slash', [], 'Receipts', 'Receipts'],
        ];
    }

    /** @dataProvider cases */
    public function testResolutionWithTheConnectionOpen(string $layout, array $folders, string $logical, string $expected): void
    {
        $d = Dovecot::shared($layout);
        $user = $d->addUser(null, 'secret', array_keys($folders));
        $svc = self::service($d, $user);
        foreach ($folders as $name => $n) {
            if ($n > 0) {
                $d->seed($user, $name, $n);
            } elseif ($n < 0) {
                // A deleted mailbox that still has a child stays listed, \Noselect.
                $d->createFolder($user, $name . $d->separator . 'Old');
                $this->assertTrue(imap_deletemailbox($svc->getStream(), $svc->serverPrefix() . $name));
            }
        }
        $svc->connect();
        $this->assertSame($expected, $svc->resolveMailboxPath($svc->serverPrefix(), $logical));
    }

    public function testEqualCountsAndScoresTakeTheFirstListed(): void
    {
        $d = Dovecot::shared('slash');
        $user = $d->addUser(null, 'secret', ['Deleted Items', 'Bin', 'Deleted Messages']);
        $svc = self::service($d, $user);
        $listed = array_map(fn ($n) => substr($n, strpos($n, '}') + 1), imap_list($svc->getStream(), $svc->serverPrefix(), '*'));
        $first = array_values(array_intersect($listed, ['Deleted Items', 'Bin', 'Deleted Messages']))[0];
        $this->assertSame($first, $svc->resolveMailboxPath($svc->serverPrefix(), 'Trash'));
    }

    /** @return array<string, array{string, string}> */
    public static function withoutConnection(): array
    {
        return [
            'empty name' => ['', 'INBOX'],
            'Sent' => ['Sent', 'INBOX.Sent'],
            'sent messages' => ['sent messages', 'INBOX.Sent'],
            'bin' => ['bin', 'INBOX.Trash'],
            'Junk' => ['Junk', 'INBOX.Spam'],
            'all mail' => ['all mail', 'INBOX.Archive'],
            'other' => ['Receipts', 'Receipts'],
        ];
    }

    /** @dataProvider withoutConnection */
    public function testFallbackWithoutConnection(string $logical, string $expected): void
    {
        $svc = new \ImapService(['host' => 'mail.example.org']);
        $this->assertSame($expected, $svc->resolveMailboxPath('', $logical));
    }

    /** @return array<string, array{string, string, string}> host, logical, expected */
    public static function gmail(): array
    {
        return [
            ['imap.gmail.com', 'Sent Items', '[Gmail]/Sent Mail'],
            ['imap.gmail.com', 'junk', '[Gmail]/Spam'],
            ['imap.gmail.com', 'flagged', '[Gmail]/Starred'],
            ['imap.gmail.com', 'All', '[Gmail]/All Mail'],
            ['imap.googlemail.com', 'bin', '[Gmail]/Trash'],
            'Archive is not mapped' => ['imap.gmail.com', 'Archive', 'INBOX.Archive'],
            'INBOX short cut first' => ['imap.gmail.com', 'INBOX', 'INBOX'],
        ];
    }

    /** @dataProvider gmail */
    public function testGmailNames(string $host, string $logical, string $expected): void
    {
        $svc = new \ImapService(['host' => $host]);
        $this->assertSame($expected, $svc->resolveMailboxPath('', $logical));
    }

    /** @return array<string, array{string, string, string}> layout, logical, selected mailbox */
    public static function connectFolders(): array
    {
        return [
            'dot: Spam lands on the Junk that exists' => ['dot', 'Spam', 'INBOX.Junk'],
            'slash: the guessed INBOX.Sent does not exist' => ['slash', 'Sent', 'Sent'],
            'slash: trash' => ['slash', 'trash', 'Trash'],
            'empty folder leaves INBOX' => ['slash', '', 'INBOX'],
        ];
    }

    /** @dataProvider connectFolders */
    public function testConnectSelectsTheResolvedFolder(string $layout, string $logical, string $mailbox): void
    {
        $d = Dovecot::shared($layout);
        $user = $d->addUser();
        $svc = self::service($d, $user, $logical);
        $svc->connect();
        $this->assertSame($mailbox, self::selected($svc));
        $this->assertSame($logical, $svc->config()['folder']);
    }

    public function testMissingFolderFailsWithTheServerText(): void
    {
        $d = Dovecot::shared('slash');
        $user = $d->addUser();
        $svc = self::service($d, $user, 'starred');
        try {
            $svc->connect();
            $this->fail('connect succeeded');
        } catch (\ImapException $e) {
            $this->assertStringStartsWith('Failed to open IMAP folder: starred. ', $e->getMessage());
            $this->assertStringContainsString("doesn't exist", $e->getMessage());
        }
        // No connection is left behind: the next connect tries afresh and fails alike.
        $this->expectExceptionMessage('Failed to open IMAP folder: starred. ');
        $svc->connect();
    }

    public function testFailedSwitchKeepsTheFormerFolder(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $d->seed($user, 'INBOX.Sent', 2);
        $svc = self::service($d, $user, 'Sent');
        $svc->connect();
        try {
            $svc->switchFolder('Nowhere');
            $this->fail('switch succeeded');
        } catch (\ImapException $e) {
            $this->assertStringStartsWith('Failed to switch IMAP folder to: ' . $svc->serverPrefix() . 'Nowhere. ', $e->getMessage());
        }
        $this->assertSame('Sent', $svc->config()['folder']);
        $this->assertSame('INBOX.Sent', self::selected($svc));
        $this->assertSame(2, imap_num_msg($svc->getStream()));
    }

    public function testSwitchAndReconnectKeepTheLastFolder(): void
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $svc = self::service($d, $user);
        $svc->switchFolder('Trash');
        $this->assertSame('INBOX.Trash', self::selected($svc));
        $stream = $svc->getStream();
        $svc->switchFolder('TRASH'); // same folder in another case: nothing to do
        $this->assertSame('Trash', $svc->config()['folder']);
        $this->assertSame($stream, $svc->getStream());
        $svc->close();
        $svc->connect();
        $this->assertSame('INBOX.Trash', self::selected($svc));
    }
}
