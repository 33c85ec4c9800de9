<?php
// The server's whole list of mailboxes, read on a link of its own. The
// client library hands back the part of a LIST answer that came before a NO
// or BAD as if it were the whole list, and reports nothing; yet that list
// decides whether a folder's mailbox is gone, and its cache with it. Here
// the tagged completion is read, so a list counts only when its LIST
// completed OK. The link goes through the session's relay, as the
// library's does (imap/RawLink.php).
declare(strict_types=1);

require_once __DIR__ . '/RawLink.php';

final class ImapMailboxList
{
    /** Mailboxes one list may hold before it counts as no list. */
    private const MAX_MAILBOXES = 100000;

    /**
     * The names of the mailboxes the server lists as ones that can be
     * selected (neither \Noselect nor \NonExistent), as the server writes
     * them; null when the list was not had whole: no connection, a refused
     * log-in, a LIST that ended in NO or BAD, a link that broke or fell
     * silent.
     *
     * @return list<string>|null
     */
    public static function selectable(int $relayPort, #[\SensitiveParameter] string $secret, int $readTimeout): ?array
    {
        $link = ImapRawLink::logIn($relayPort, $secret, $readTimeout);
        if ($link === null) {
            return null;
        }
        try {
            return self::list($link);
        } finally {
            $link->close();
        }
    }

    /** @return list<string>|null */
    private static function list(ImapRawLink $link): ?array
    {
        $names = [];
        $whole = true;
        $ok = ImapRawLink::isOk($link->command(['LIST "" "*"'], static function (string $response) use (&$names, &$whole): void {
            if (preg_match('/^\* LIST \(([^)]*)\) (?:NIL|"(?:[^"\\\\]|\\\\.)*") (.*)$/si', $response, $m) !== 1) {
                return;
            }
            $name = ImapRawLink::astring($m[2]);
            if ($name === null || count($names) >= self::MAX_MAILBOXES) {
                $whole = false;
                return;
            }
            $attributes = strtolower($m[1]);
            if (!str_contains($attributes, '\\noselect') && !str_contains($attributes, '\\nonexistent')) {
                $names[] = $name;
            }
        }));
        return $ok && $whole ? $names : null;
    }
}
