<?php
// A message, or one part of it, read in pieces: BODY.PEEK[section]<offset.
// length> on a link of our own (imap/RawLink.php, through the relay as the
// library's link). The library can only fetch a section whole and keeps what
// it fetched, so a part larger than the relay's bound on a literal could not
// be read at all, and one below it took several times its size in memory;
// here a caller asks for one piece per call (imap/Download.php), so each
// piece is one call of the relay's bound and the process holds one piece at
// a time, however large the message.
//
// The link of our own reads the mailbox the library's link proved (the
// folder's bound mailbox): it is opened with EXAMINE and its UIDVALIDITY must
// be the one the library's link is told, else nothing is read from it.
declare(strict_types=1);

require_once __DIR__ . '/MessageRef.php';
require_once __DIR__ . '/Mime.php';
require_once __DIR__ . '/RawLink.php';

trait ImapPieces
{
    /** The most one piece may ask for: what a call moves within its bound, and what a process holds of it. */
    public const PIECE_MOST = 16 << 20;

    /** The link pieces are read on, kept until the session closes. */
    private ?ImapRawLink $pieceLink = null;

    /**
     * What reading MIME section $part of a message of the selected mailbox
     * needs to know: its transfer encoding (the extension's code) and its
     * size on the wire; null when the message has no such part.
     *
     * @return array{encoding:int, bytes:int}|null
     */
    public function partInfo(string|int $uid, string $part): ?array
    {
        $uid = (int) ImapMessageRef::uid($uid);
        if (!ImapMessageRef::isPart($part)) {
            throw new InvalidArgumentException(ImapMessageRef::INVALID_PART);
        }
        $structure = $this->completed(static fn ($stream) => @imap_fetchstructure($stream, $uid, FT_UID));
        $node = is_object($structure) ? ImapMime::findPart($structure, $part) : null;
        if ($node === null) {
            return null;
        }
        return ['encoding' => (int) ($node->encoding ?? 0), 'bytes' => (int) ($node->bytes ?? 0)];
    }

    /**
     * Up to $length bytes of a section of a message of the selected mailbox
     * from $offset on, as the server stores them (no transfer decoding, no
     * \Seen set): section '' is the whole message, as a backup holds it. A
     * piece shorter than asked is the section's last. Null when the mailbox
     * holds no message of that UID.
     *
     * @throws ImapConnectionLostException the link went before the piece came
     * @throws ImapAnswerUnknownException the server did not complete the fetch
     * @throws ImapFolderChangedException the link of our own sees another mailbox than the library's
     */
    public function messagePiece(string|int $uid, string $section, int $offset, int $length): ?string
    {
        $uid = ImapMessageRef::uid($uid);
        if ($section !== '' && !ImapMessageRef::isPart($section)) {
            throw new InvalidArgumentException(ImapMessageRef::INVALID_PART);
        }
        if ($offset < 0 || $length < 1 || $length > self::PIECE_MOST) {
            throw new InvalidArgumentException('A piece is asked for within its bounds.');
        }
        $link = $this->pieceLink();
        $piece = null;
        $found = false;
        $done = $link->command(["UID FETCH {$uid} (UID BODY.PEEK[{$section}]<{$offset}.{$length}>)"],
            static function (string $response) use ($uid, $section, &$piece, &$found): void {
                $read = self::pieceOf($response, $section);
                if ($read !== null && $read[1] === $uid) {
                    $piece = $read[0];
                    $found = true;
                }
            }, $length);
        if ($done === null) {
            $this->closePieceLink();
            throw new ImapConnectionLostException('IMAP Connection Failed: the connection to the mail server ended in the middle of a message.');
        }
        if (!ImapRawLink::isOk($done)) {
            throw new ImapAnswerUnknownException(sprintf(self::ANSWER_UNKNOWN, trim($done)));
        }
        if (!$found) {
            return null;
        }
        return $piece;
    }

    /**
     * The bytes of a FETCH response's BODY[section] item and the UID it names
     * ('' when it names none): null for a response that holds no such item.
     * A literal is taken by its announced length; a quoted string or NIL
     * stands for what it says.
     *
     * @return array{0:string, 1:string}|null
     */
    private static function pieceOf(string $response, string $section): ?array
    {
        if (preg_match('/^\* \d+ FETCH \(/', $response) !== 1) {
            return null;
        }
        $item = '/BODY\[' . preg_quote($section, '/') . '\](?:<\d+>)? (?:\{(\d+)\}\r\n|"((?:[^"\\\\\r\n]|\\\\.)*)"|NIL)/i';
        if (preg_match($item, $response, $m, PREG_OFFSET_CAPTURE) !== 1) {
            return null;
        }
        $at = $m[0][1] + strlen($m[0][0]);
        $size = 0;
        $bytes = '';
        if (isset($m[1]) && $m[1][1] >= 0) {
            $size = (int) $m[1][0];
            $bytes = (string) substr($response, $at, $size);
        } elseif (isset($m[2]) && $m[2][1] >= 0) {
            $bytes = (string) preg_replace('/\\\\(.)/s', '$1', $m[2][0]);
        }
        // What is left of the response, the piece taken out: where its UID is said.
        $rest = substr($response, 0, $m[0][1]) . ' ' . substr($response, $at + $size);
        $uid = preg_match('/[( ]UID (\d+)[ )]/i', $rest, $u) === 1 ? (string) (int) $u[1] : '';
        return [$bytes, $uid];
    }

    /**
     * The link pieces are read on, with the selected mailbox examined on it
     * and proved to be the library's (the same UIDVALIDITY); the library's
     * link connects first when it has not.
     */
    private function pieceLink(): ImapRawLink
    {
        if ($this->pieceLink !== null) {
            return $this->pieceLink;
        }
        $this->connect();
        $mailbox = $this->selectedMailbox;
        $link = $this->rawLink();
        if ($link === null) {
            throw new ImapConnectionLostException('IMAP Connection Failed: ' . self::NO_DETAIL);
        }
        $validity = 0;
        $examined = $link->command(ImapRawLink::withMailbox('EXAMINE', $mailbox), static function (string $response) use (&$validity): void {
            if (preg_match('/^\* OK \[UIDVALIDITY (\d+)\]/i', $response, $m) === 1) {
                $validity = (int) $m[1];
            }
        });
        if ($examined === null) {
            $link->close();
            throw new ImapConnectionLostException('IMAP Connection Failed: ' . self::NO_DETAIL);
        }
        if (!ImapRawLink::isOk($examined) || $validity === 0 || $validity !== $this->selectedUidValidity()) {
            $link->close();
            throw new ImapFolderChangedException(sprintf(self::FOLDER_CHANGED, (string) $this->config['folder']));
        }
        return $this->pieceLink = $link;
    }

    /** Closes the link pieces are read on, if one is open; the next piece opens another. */
    protected function closePieceLink(): void
    {
        $this->pieceLink?->close();
        $this->pieceLink = null;
    }
}
