<?php
// A message, or one of its parts, read through a conversation a piece at a
// time (ImapPieces::messagePiece), for a reply that sends each piece on as it
// comes: an attachment download, a backup, an exported message. Each piece
// is one call, so the relay bounds each by what the server delivers, and
// neither the conversation's process nor this one holds more than a piece or
// two of it, whatever the message's size.
declare(strict_types=1);

require_once __DIR__ . '/Errors.php';
require_once dirname(__DIR__) . '/bounded/Process.php';

final class ImapDownload
{
    /**
     * Bytes asked for in one piece (PELAGO_IMAP_PIECE_KB may lower it): a
     * call of a few tens of milliseconds on a fast link, far inside a call's
     * bound on a slow one, and a few copies of it in memory on either side.
     */
    public const PIECE_BYTES = 4 << 20;

    public const GONE = 'The message was removed from the server while it was being read.';

    public static function pieceBytes(): int
    {
        return BoundedProcess::setting('PELAGO_IMAP_PIECE_KB', self::PIECE_BYTES >> 10) << 10;
    }

    /**
     * The section's bytes as the server stores them, piece by piece; nothing
     * at all when the mailbox holds no message of that UID (a section it
     * holds, however empty, yields at least one piece).
     *
     * @param object $imap an ImapConversation (or an ImapService, in tests)
     * @return Generator<int,string>
     */
    public static function pieces(object $imap, string $uid, string $section): Generator
    {
        $size = self::pieceBytes();
        $offset = 0;
        while (true) {
            $piece = $imap->messagePiece($uid, $section, $offset, $size);
            if ($piece === null) {
                if ($offset === 0) {
                    return;
                }
                throw new ImapAnswerUnknownException(self::GONE);
            }
            yield $piece;
            if (strlen($piece) < $size) {
                return;
            }
            $offset += $size;
        }
    }
}
