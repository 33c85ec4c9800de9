<?php
// A private Dovecot (tests/servers/dovecot.py) on free loopback ports, with
// mail verbs to seed and check it. Folder names are full server names
// ("INBOX.Sent" in the dot layout); folderName() builds them.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class Dovecot
{
    public const LOGICAL_FOLDERS = ['Sent', 'Drafts', 'Junk', 'Trash', 'Archive'];

    /** "dot" (INBOX. prefix, separator ".") or "slash" (no prefix, "/", special-use flags) */
    public readonly string $layout;
    public readonly string $prefix;
    public readonly string $separator;
    /** seconds the last seed() took inside the server */
    public float $lastSeedSeconds = 0.0;
    private ServerProcess $proc;

    /** @var array<string,self> */
    private static array $shared = [];

    private function __construct(string $layout)
    {
        $this->proc = new ServerProcess('dovecot.py', ['--layout', $layout]);
        $this->layout = $layout;
        $this->prefix = $this->proc->ready['prefix'];
        $this->separator = $this->proc->ready['separator'];
    }

    /** A new server of its own. */
    public static function start(string $layout = 'dot'): self
    {
        return new self($layout);
    }

    /** One server per layout for the whole PHPUnit process; give each test its own addUser(). */
    public static function shared(string $layout = 'dot'): self
    {
        return self::$shared[$layout] ??= new self($layout);
    }

    public function host(): string
    {
        return 'localhost';
    }

    public function imapsPort(): int
    {
        return (int) $this->proc->ready['imaps_port'];
    }

    /** Plain IMAP with STARTTLS offered. */
    public function imapPort(): int
    {
        return (int) $this->proc->ready['imap_port'];
    }

    /** The c-client mailbox string for imap_open() over IMAPS, e.g. {localhost:N/imap/ssl}INBOX.Sent */
    public function mailbox(string $folder = 'INBOX'): string
    {
        return '{localhost:' . $this->imapsPort() . '/imap/ssl}' . mb_convert_encoding($folder, 'UTF7-IMAP', 'UTF-8');
    }

    /** Server name of a folder: folderName('Sent') is "INBOX.Sent" (dot) or "Sent" (slash); "/" nests. */
    public function folderName(string $logical): string
    {
        if (strcasecmp($logical, 'INBOX') === 0) {
            return 'INBOX';
        }
        return $this->prefix . str_replace('/', $this->separator, $logical);
    }

    /**
     * A fresh user with INBOX and the layout's Sent, Drafts, Junk, Trash, Archive
     * (or exactly $folders, server names, when given). Returns the user name.
     * @param list<string>|null $folders
     */
    public function addUser(?string $name = null, string $password = 'secret', ?array $folders = null): string
    {
        return $this->proc->call('add_user', ['user' => $name, 'password' => $password, 'folders' => $folders]);
    }

    public function createFolder(string $user, string $folder): void
    {
        $this->proc->call('create_folder', ['user' => $user, 'folder' => $folder]);
    }

    /** Removes a folder and its messages (a later createFolder of the name gets a new UIDVALIDITY). */
    public function deleteFolder(string $user, string $folder): void
    {
        $this->proc->call('delete_folder', ['user' => $user, 'folder' => $folder]);
    }

    /** Renames a folder as another client would (its messages go along). */
    public function renameFolder(string $user, string $folder, string $to): void
    {
        $this->proc->call('rename_folder', ['user' => $user, 'folder' => $folder, 'to' => $to]);
    }

    /** @return array<string,list<string>> folder name => LIST attributes (\HasNoChildren, \Sent ...) */
    public function folders(string $user): array
    {
        $out = [];
        foreach ($this->proc->call('folders', ['user' => $user]) as $f) {
            $out[$f['name']] = $f['attributes'];
        }
        return $out;
    }

    /**
     * APPEND one message; returns its UID.
     * @param list<string> $flags e.g. ['\Seen', '$Forwarded']
     */
    public function append(string $user, string $folder, string $raw, array $flags = [], \DateTimeInterface|int|null $date = null): int
    {
        return $this->proc->call('append', ['user' => $user, 'folder' => $folder, 'data' => base64_encode($raw),
            'flags' => $flags, 'date' => self::date($date)]);
    }

    /** APPEND the message a file holds (read as it is sent: a message of any size); returns its UID. */
    public function appendFile(string $user, string $folder, string $path): int
    {
        return $this->proc->call('append_file', ['user' => $user, 'folder' => $folder, 'path' => $path], 600.0);
    }

    /**
     * Bulk APPEND of $n messages in a few MULTIAPPEND commands (10,000 in about a second).
     * $make($i) returns the raw message, or ['raw' => ..., 'flags' => [...], 'date' => ...];
     * without it each message is a small plain-text mail "Message $i".
     * @return list<int> the UIDs, in order
     */
    public function seed(string $user, string $folder, int $n, ?callable $make = null, array $flags = []): array
    {
        $args = ['user' => $user, 'folder' => $folder, 'count' => $n, 'flags' => $flags];
        if ($make !== null) {
            $messages = [];
            for ($i = 0; $i < $n; $i++) {
                $m = $make($i);
                $m = is_array($m) ? $m : ['raw' => $m];
                $messages[] = ['data' => base64_encode($m['raw']), 'flags' => $m['flags'] ?? $flags,
                    'date' => self::date($m['date'] ?? null)];
            }
            $args['messages'] = $messages;
        }
        $result = $this->proc->call('seed', $args, 600.0);
        $this->lastSeedSeconds = (float) $result['seconds'];
        return $result['uids'];
    }

    /** @return list<string> flags of one message, without \Recent */
    public function flags(string $user, string $folder, int $uid): array
    {
        return $this->proc->call('flags', ['user' => $user, 'folder' => $folder, 'uid' => $uid]);
    }

    /** Replace the flags of one message. */
    public function setFlags(string $user, string $folder, int $uid, array $flags): void
    {
        $this->proc->call('set_flags', ['user' => $user, 'folder' => $folder, 'uid' => $uid, 'flags' => array_values($flags)]);
    }

    /** @param int|list<int> $uids */
    public function expunge(string $user, string $folder, int|array $uids): void
    {
        $this->proc->call('expunge', ['user' => $user, 'folder' => $folder, 'uids' => array_values((array) $uids)]);
    }

    /** The user's INBOX maildir on disk, for tests that change it behind the server's back. */
    public function maildir(string $user): string
    {
        return $this->proc->ready['dir'] . '/mail/' . $user . '/Maildir';
    }

    public function count(string $user, string $folder): int
    {
        return $this->proc->call('count', ['user' => $user, 'folder' => $folder]);
    }

    public function uidValidity(string $user, string $folder): int
    {
        return $this->proc->call('uid_validity', ['user' => $user, 'folder' => $folder]);
    }

    /** Gives a mailbox another UIDVALIDITY (doveadm), as a server that renumbers or lies would. */
    public function setUidValidity(string $user, string $folder, int $value): void
    {
        $this->proc->call('set_uid_validity', ['user' => $user, 'folder' => $folder, 'value' => $value]);
    }

    /** @return list<int> */
    public function uids(string $user, string $folder): array
    {
        return $this->proc->call('uids', ['user' => $user, 'folder' => $folder]);
    }

    /** Dovecot's own log since the start (logins, auth failures, errors), once it stopped growing; its last $bytes when given. */
    public function log(int $bytes = 0): string
    {
        return (string) $this->proc->call('log', ['bytes' => $bytes]);
    }

    public function stop(): void
    {
        $this->proc->stop();
        foreach (self::$shared as $k => $s) {
            if ($s === $this) {
                unset(self::$shared[$k]);
            }
        }
    }

    private static function date(\DateTimeInterface|int|null $date): ?int
    {
        return $date instanceof \DateTimeInterface ? $date->getTimestamp() : $date;
    }
}
