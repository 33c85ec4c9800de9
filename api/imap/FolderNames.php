<?php
// The shared folder names: the logical folders every account has (INBOX,
// Sent, Drafts, Trash, Junk, Spam, Archive) and the names servers give them.
// Mailbox resolution matches by them; error reports leave them readable,
// since every user has them and they tell nothing about anyone.
declare(strict_types=1);

final class PelagoFolderNames
{
    /** Leaves that count as a match by name for a logical folder (besides the folder's own name). */
    public const SYNONYM_LEAVES = [
        'spam' => ['spam', 'junk', 'junk e-mail', 'junk email', 'bulk mail', 'bulk', 'spam mail'],
        'junk' => ['spam', 'junk', 'junk e-mail', 'junk email', 'bulk mail', 'bulk', 'spam mail'],
        'trash' => ['trash', 'deleted', 'deleted items', 'deleted messages', 'bin'],
        'deleted' => ['trash', 'deleted', 'deleted items', 'deleted messages', 'bin'],
        'sent' => ['sent', 'sent items', 'sent messages', 'sent mail'],
        'sent items' => ['sent', 'sent items', 'sent messages', 'sent mail'],
        'drafts' => ['drafts', 'draft'],
        'archive' => ['archive', 'archives'],
    ];

    /** Shared names outside the synonyms: the inbox, and the archive as Gmail names it. */
    private const OTHER_SHARED = ['inbox', 'all mail'];

    /** Containers servers keep the shared folders in ("INBOX.Sent", "[Gmail]/Spam"). */
    private const CONTAINERS = ['inbox.', 'inbox/', '[gmail]/', '[google mail]/'];

    /** Whether a folder name is nothing but a shared folder's name, in any case and container. */
    public static function isShared(string $name): bool
    {
        $lower = strtolower(trim($name));
        foreach (self::CONTAINERS as $container) {
            if (str_starts_with($lower, $container)) {
                $lower = substr($lower, strlen($container));
                break;
            }
        }
        if (isset(self::SYNONYM_LEAVES[$lower]) || in_array($lower, self::OTHER_SHARED, true)) {
            return true;
        }
        foreach (self::SYNONYM_LEAVES as $leaves) {
            if (in_array($lower, $leaves, true)) {
                return true;
            }
        }
        return false;
    }
}
