<?php
// A transfer encoding undone piece by piece, as a part arrives: what a piece
// ends with that the next may complete (Base64 characters short of a group
// of four, a quoted-printable "=" short of its two digits or of the line
// break that makes it a soft one) is held for the next, so the bytes out are
// those of decoding the part whole, however it was cut (ImapMime::
// decodeTransfer reads the same way: Base64 skipping every character outside
// its alphabet, quoted-printable as PHP's decoder, except that a NUL byte
// ends nothing). Held bytes never grow with the part.
declare(strict_types=1);

require_once __DIR__ . '/Mime.php';

final class ImapTransferDecoder
{
    /**
     * White space after a quoted-printable "=" that is held while the line
     * break that would make it a soft one may follow; past it the "=" and
     * its spaces are taken as they stand (no encoder writes that many).
     */
    private const QP_HELD_SPACE = 4096;

    /** @var array<string,string>|null quoted-printable escapes and soft line breaks => what they stand for */
    private static ?array $qpTable = null;

    private string $held = '';

    public function __construct(private readonly int $encoding)
    {
    }

    /** The decoded bytes of $piece, with what the pieces before it left. */
    public function feed(string $piece): string
    {
        return match ($this->encoding) {
            ImapMime::ENC_BASE64 => $this->base64($piece),
            ImapMime::ENC_QUOTED_PRINTABLE => $this->quotedPrintable($piece, false),
            default => $piece,
        };
    }

    /** The decoded bytes of what the last piece left: the part ends here. */
    public function finish(): string
    {
        $held = $this->held;
        $this->held = '';
        return match ($this->encoding) {
            // A tail short of a group gives the bytes it holds whole, as the decoder of a whole part does.
            ImapMime::ENC_BASE64 => $held === '' ? '' : (string) base64_decode($held, false),
            ImapMime::ENC_QUOTED_PRINTABLE => $this->quotedPrintable($held, true),
            default => '',
        };
    }

    private function base64(string $piece): string
    {
        $chars = $this->held . (string) preg_replace('/[^A-Za-z0-9+\/]+/', '', $piece);
        $whole = strlen($chars) - strlen($chars) % 4;
        $this->held = (string) substr($chars, $whole);
        return $whole === 0 ? '' : (string) base64_decode(substr($chars, 0, $whole), true);
    }

    /**
     * Quoted-printable: "=" and two hexadecimal digits is that byte; "=",
     * spaces or tabs, and a line break (CRLF, CR or LF) is nothing; "=" and
     * spaces or tabs at the end of the part are nothing; any other "=" stays.
     * strtr takes the longest key at each place, left to right, as the
     * decoder walks the text; the spaces of a soft break are dropped first
     * (they only ever follow an "=" that is no escape).
     */
    private function quotedPrintable(string $piece, bool $last): string
    {
        $text = $this->held . $piece;
        $this->held = '';
        if (!$last && preg_match('/=(?:[0-9A-Fa-f]?|[ \t]*\r?)\z/', $text, $m, PREG_OFFSET_CAPTURE) === 1
            && strlen($m[0][0]) <= self::QP_HELD_SPACE) {
            $this->held = $m[0][0];
            $text = substr($text, 0, $m[0][1]);
        }
        if ($last) {
            $text = (string) preg_replace('/=[ \t]*\z/', '', $text);
        }
        $text = (string) preg_replace('/=[ \t]+(?=[\r\n])/', '=', $text);
        return strtr($text, self::qpTable());
    }

    /** @return array<string,string> */
    private static function qpTable(): array
    {
        if (self::$qpTable === null) {
            $table = ["=\r\n" => '', "=\r" => '', "=\n" => ''];
            $digits = str_split('0123456789ABCDEFabcdef');
            foreach ($digits as $hi) {
                foreach ($digits as $lo) {
                    $table['=' . $hi . $lo] = chr((int) hexdec($hi . $lo));
                }
            }
            self::$qpTable = $table;
        }
        return self::$qpTable;
    }
}
