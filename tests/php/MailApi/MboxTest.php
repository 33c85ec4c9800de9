<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The mbox format of import and export: the splitter `parse_mbox` over a
 * table of files, and mboxrd quoting. Runs the code in a fresh PHP process.
 */
final class MboxTest extends TestCase
{
    /** Runs $code with the transfer actions loaded; $input is passed as $in; returns the JSON it prints. */
    private static function inPhp(string $code, mixed $input = null): mixed
    {
        $dir = TempDir::make('mbox');
        file_put_contents($dir . '/in.ser', serialize($input));
        $script = '<?php require ' . var_export(PELAGO_REPO . '/api/mail/transfer.php', true) . ";\n"
            . '$in = unserialize(file_get_contents(' . var_export($dir . '/in.ser', true) . "));\n" . $code;
        file_put_contents($dir . '/run.php', $script);
        $out = shell_exec('PELAGO_DATA_DIR=' . escapeshellarg($dir) . ' ' . escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($dir . '/run.php') . ' 2>&1');
        $decoded = json_decode((string) $out, true);
        self::assertIsArray($decoded, (string) $out);
        return array_map(fn ($v) => is_string($v) ? base64_decode($v) : (is_array($v) ? array_map('base64_decode', $v) : $v), $decoded);
    }

    public static function files(): array
    {
        $fx = fn (string $name) => (string) file_get_contents(__DIR__ . '/fixtures/' . $name);
        return [
            'LF only' => ["From a@example.org Mon Dec 7 09:05:03 2026\nSubject: x\n\nbody\n\nFrom b@example.org Mon Dec 7 09:06:00 2026\nSubject: y\n\nline\n\n",
                ["Subject: x\r\n\r\nbody\r\n", "Subject: y\r\n\r\nline\r\n"]],
            'CRLF' => ["From a@example.org x\r\nSubject: x\r\n\r\nbody\r\n\r\n",
                ["Subject: x\r\n\r\nbody\r\n"]],
            'CR only' => [$fx('cr-only.mbox'),
                ["Subject: one\r\n\r\nFirst body.\r\nFrom here on, CR only.\r\n", "Subject: two\r\n\r\nSecond body.\r\n"]],
            'preamble, From: headers and From lines that are no separators, a blank message' => [$fx('preamble-and-from-lines.mbox'),
                ["From: alice@example.org\r\nSubject: header From: line\r\n\r\nFrom\r\nFrom nobody\r\nFrom  two-spaces x\r\nbody\r\n",
                 "Subject: after an empty one\r\n\r\nlast line without a line end\r\n"]],
            'mboxrd quoting is undone by one level' => [$fx('mboxrd-quoting.mbox'),
                ["Subject: quoted\r\n\r\nFrom here on\r\n>From the archive\r\n>Fromage\r\n> From a quote\r\n\r\n"]],
            'our export: CRLF message, then two LF' => ["From - Mon Dec 7 09:05:03 2026\nA: 1\r\n\r\nx\r\n\n\nFrom - Mon Dec 7 09:05:04 2026\nA: 2\r\n\r\ny\r\n\r\n\r\n\n\n",
                ["A: 1\r\n\r\nx\r\n", "A: 2\r\n\r\ny\r\n\r\n\r\n"]],
            'separators in a row with blank lines between' => ["From a b\n\n\r\n \nFrom c d\n\nFrom e f\nX: 1\n",
                ["X: 1\r\n"]],
            'mixed line ends' => ["From a b\r\nX: 1\rY: 2\n\r\nz\r",
                ["X: 1\r\nY: 2\r\n\r\nz\r\n"]],
            'no separator at all' => ["Subject: x\n\nFrom:someone\nFrom\n", []],
            'empty' => ['', []],
            'whitespace only' => [" \n\t\r\n", []],
        ];
    }

    /** @dataProvider files */
    public function testParseMbox(string $text, array $messages): void
    {
        $out = self::inPhp('
            $fromString = parse_mbox($in);
            $stream = fopen("php://memory", "w+b");
            fwrite($stream, $in);
            rewind($stream);
            $fromStream = iterator_to_array(mbox_messages($stream), false);
            echo json_encode(["string" => array_map("base64_encode", $fromString), "stream" => array_map("base64_encode", $fromStream)]);
        ', $text);
        $this->assertSame($messages, $out['string']);
        $this->assertSame($messages, $out['stream'], 'read from a file, piece by piece');
    }

    public function testLinesAcrossPieceBoundariesAndLargeFiles(): void
    {
        // A CRLF and a separator line falling on the boundary of the pieces the text is read in.
        $out = self::inPhp('
            $sep = "From - Mon Dec 7 09:05:03 2026\n";
            $a = "X: 1\r\n\r\n" . str_repeat("a", MBOX_CHUNK - 40) . "\r\n";
            $text = $sep . $a . "\n\n";
            $msgs = [$a];
            for ($i = 0; $i < 3000; $i++) {
                $m = "Subject: $i\r\n\r\nFrom the line $i\r\n" . str_repeat("x", $i % 700) . "\r\n";
                $msgs[] = $m;
                $text .= $sep . mbox_escape($m) . "\n\n";
            }
            $got = parse_mbox($text);
            echo json_encode(["cr_ends_first_piece" => $text[MBOX_CHUNK - 1] === "\r" && $text[MBOX_CHUNK] === "\n",
                "count" => count($got), "same" => $got === $msgs, "bytes" => strlen($text) > 3 * MBOX_CHUNK]);
        ');
        $this->assertSame(['cr_ends_first_piece' => true, 'count' => 3001, 'same' => true, 'bytes' => true], $out);
    }

    public static function quoting(): array
    {
        return [
            'a body line From' => ["A: 1\r\n\r\nFrom here on\r\n", "A: 1\r\n\r\n>From here on\r\n"],
            'already quoted once' => ["A: 1\r\n\r\n>From x\r\n>>From y\r\n", "A: 1\r\n\r\n>>From x\r\n>>>From y\r\n"],
            'first line, LF and CR line ends' => ["From a b\nFrom c\rFrom d", ">From a b\n>From c\r>From d"],
            'not a From line' => ["From:x\r\n>Fromage\r\n From y\r\nFROM z\r\n", "From:x\r\n>Fromage\r\n From y\r\nFROM z\r\n"],
        ];
    }

    /** @dataProvider quoting */
    public function testMboxrdQuotingRoundTrips(string $message, string $quoted): void
    {
        $out = self::inPhp('
            $q = mbox_escape($in);
            $back = parse_mbox("From - Mon Dec 7 09:05:03 2026\n" . $q . "\n\n");
            echo json_encode(["quoted" => base64_encode($q), "back" => array_map("base64_encode", $back)]);
        ', $message);
        $this->assertSame($quoted, $out['quoted']);
        $expected = preg_replace('/\r\n|\r|\n/', "\r\n", $message);
        $this->assertSame([str_ends_with($expected, "\r\n") ? $expected : $expected . "\r\n"], $out['back']);
    }

    public function testSeparatorLineAndFileNames(): void
    {
        $out = self::inPhp('
            date_default_timezone_set("UTC");
            echo json_encode([
                base64_encode(mbox_separator_line(gmmktime(9, 5, 3, 12, 7, 2026))),
                base64_encode(mbox_separator_line(gmmktime(23, 59, 9, 1, 31, 2027))),
                base64_encode(transfer_file_part("123")),
                base64_encode(transfer_file_part("Sent")),
                base64_encode(transfer_file_part("INBOX.Archiv/2026 Überweisungen")),
            ]);
        ');
        $this->assertSame(['From - Mon Dec 7 09:05:03 2026', 'From - Sun Jan 31 23:59:09 2027', '123', 'Sent', 'INBOX-Archiv-2026-berweisungen'], $out);
    }
}
