<?php
declare(strict_types=1);

namespace Pelago\Tests\Imap;

use PHPUnit\Framework\TestCase;

/**
 * A part decoded piece by piece as it arrives gives the bytes of the part
 * decoded whole, wherever the pieces are cut: inside a Base64 group, between
 * a quoted-printable "=" and its digits, between "=" and the line break of a
 * soft one, in the middle of a CRLF.
 */
final class TransferDecoderTest extends TestCase
{
    public static function parts(): array
    {
        require_once PELAGO_REPO . '/api/imap/TransferDecoder.php';
        $binary = '';
        for ($i = 0; $i < 300; $i++) {
            $binary .= chr(($i * 37 + 11) % 256);
        }
        return [
            'Base64 in lines of 76' => [\ImapMime::ENC_BASE64, chunk_split(base64_encode($binary), 76, "\r\n")],
            'Base64 with one "=" of padding' => [\ImapMime::ENC_BASE64, chunk_split(base64_encode('ab' . $binary), 76, "\r\n")],
            'Base64 with two "=" of padding' => [\ImapMime::ENC_BASE64, chunk_split(base64_encode('a' . $binary), 76, "\n")],
            'Base64 without its padding' => [\ImapMime::ENC_BASE64, rtrim(base64_encode('a' . $binary), '=')],
            'Base64 with stray characters and spaces' => [\ImapMime::ENC_BASE64, "SGVs bG8s\r\n IHdv*cmxk!IQ==\r\n"],
            'Base64 whose tail is one character short' => [\ImapMime::ENC_BASE64, 'SGVsbG8gd29ybGQhI'],
            'quoted-printable escapes and soft breaks' => [\ImapMime::ENC_QUOTED_PRINTABLE,
                "caf=C3=A9 cr=E8me =3D x=\r\nsuite=\nlf=\rcr=3d low\r\n"],
            'quoted-printable spaces before a soft break' => [\ImapMime::ENC_QUOTED_PRINTABLE, "one=  \r\ntwo=\t\nthree= x\r\n"],
            'quoted-printable "=" that is no escape' => [\ImapMime::ENC_QUOTED_PRINTABLE, "a=G1 b=4 c==41 d=\r\n=\r\n=4"],
            'quoted-printable ending in "=" and spaces' => [\ImapMime::ENC_QUOTED_PRINTABLE, "last line= \t"],
            '8bit (1), left as it is' => [1, "=C3=A9\r\n" . $binary],
        ];
    }

    /** @dataProvider parts */
    public function testAPartCutAnywhereDecodesAsItDoesWhole(int $encoding, string $part): void
    {
        $whole = \ImapMime::decodeTransfer($part, $encoding);
        $this->assertNotSame('', $whole);
        $n = strlen($part);
        // Every cut into two, and every even cut into pieces of 1 to 9 bytes.
        $cuttings = [];
        for ($at = 0; $at <= $n; $at++) {
            $cuttings["cut at $at"] = [substr($part, 0, $at), substr($part, $at)];
        }
        for ($size = 1; $size <= 9; $size++) {
            $cuttings["pieces of $size"] = str_split($part, $size);
        }
        foreach ($cuttings as $name => $pieces) {
            $decoder = new \ImapTransferDecoder($encoding);
            $out = '';
            foreach ($pieces as $piece) {
                $out .= $decoder->feed($piece);
            }
            $out .= $decoder->finish();
            $this->assertSame(bin2hex($whole), bin2hex($out), $name);
        }
    }
}
