<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\DropProxy;
use Pelago\Tests\Support\ImapFaultProxy;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\ServerProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Import and export of whole messages: the mbox splitter `parse_mbox` over a
 * table of files and mboxrd quoting (in a fresh PHP process), then .eml and
 * .mbox downloads from Dovecot and imports back into it through the built
 * archive, cross-checked with Python's `mailbox` module.
 */
final class MboxTest extends TestCase
{
    private const SEPARATOR = '/^From - (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d\d:\d\d:\d\d \d{4}$/';

    private static ?MailApi $api = null;

    private static function api(): MailApi
    {
        return self::$api ??= new MailApi();
    }

    public static function tearDownAfterClass(): void
    {
        self::$api?->stop();
        self::$api = null;
    }

    /** A Dovecot user with an account on the shared API server; returns [user, account id]. */
    private static function account(): array
    {
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        return [$user, self::api()->addAccount($d, $user)];
    }

    /**
     * Messages whose bodies trip naive mbox code: lines beginning with "From "
     * (one exactly like our separator line), lines already quoted, a body that
     * ends in blank lines, 8-bit text, an attachment.
     *
     * @return list<string> raw messages with CRLF line ends, oldest first
     */
    private static function awkwardMessages(): array
    {
        $h = fn (int $i, string $subject, string $extra = '') => "From: Ann Example <ann@example.org>\r\nTo: bob@example.org\r\n"
            . "Subject: $subject\r\nDate: " . (1 + $i) . " Dec 2025 10:00:00 +0000\r\nMessage-ID: <m$i@example.org>\r\n$extra";
        $b64 = chunk_split(base64_encode(random_bytes(600) . "\nFrom x y\n"), 76, "\r\n");
        return [
            $h(0, 'From lines') . "\r\nFrom here on, the plan changes.\r\nFrom the desk of Ann: see below\r\nFrom\r\n",
            $h(1, 'Looks like a separator') . "\r\nFrom - Mon Dec 7 09:05:03 2026\r\nbody after it\r\n",
            $h(2, 'Already quoted') . "\r\n>From quoted once\r\n>>From quoted twice\r\n> From not quoted\r\n",
            $h(3, 'Blank lines at the end') . "\r\nkeep the two blank lines below\r\n\r\n\r\n",
            $h(4, '=?UTF-8?B?' . base64_encode('Grüße aus Köln') . '?=', "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n")
                . "\r\nGrüße, schöne Straße — «From» 🙂\r\n",
            $h(5, 'Attachment', "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n")
                . "\r\n--b1\r\nContent-Type: text/plain\r\n\r\nFrom the attachment below\r\n--b1\r\n"
                . "Content-Type: application/octet-stream; name=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n$b64--b1--\r\n",
        ];
    }

    /** The raw message of every UID of a user's INBOX, fetched through export_eml of the account. */
    private static function rawInbox(string $user, int $accountId): array
    {
        $api = self::api();
        $out = [];
        foreach (Dovecot::shared('dot')->uids($user, 'INBOX') as $uid) {
            $r = $api->get('export_eml', ['uid' => (string) $uid, 'account_id' => (string) $accountId]);
            self::assertSame(200, $r['status'], $r['body']);
            $out[] = $r['body'];
        }
        return $out;
    }

    /** Runs a Python script with Debian's python3 (its `mailbox` module); returns its JSON output. */
    private static function python(string $script, array $args): mixed
    {
        $file = TempDir::make('py') . '/script.py';
        file_put_contents($file, $script);
        $cmd = escapeshellarg(ServerProcess::PYTHON) . ' ' . escapeshellarg($file) . ' ' . implode(' ', array_map('escapeshellarg', $args)) . ' 2>&1';
        $out = shell_exec($cmd);
        $decoded = json_decode((string) $out, true);
        self::assertNotNull($decoded, (string) $out);
        return $decoded;
    }

    /** A multipart/form-data body with one file field. */
    private static function upload(string $field, string $fileName, string $bytes, array $fields = []): array
    {
        $boundary = 'pelago' . bin2hex(random_bytes(8));
        $body = '';
        foreach ($fields as $k => $v) {
            $body .= "--$boundary\r\nContent-Disposition: form-data; name=\"$k\"\r\n\r\n$v\r\n";
        }
        $body .= "--$boundary\r\nContent-Disposition: form-data; name=\"$field\"; filename=\"$fileName\"\r\n"
            . "Content-Type: application/mbox\r\n\r\n$bytes\r\n--$boundary--\r\n";
        return [['Content-Type' => "multipart/form-data; boundary=$boundary"], $body];
    }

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
            'CRLF' => ["From a@example.org Mon Dec  7 09:05:03 2026\r\nSubject: x\r\n\r\nbody\r\n\r\n",
                ["Subject: x\r\n\r\nbody\r\n"]],
            'unquoted body lines of another program stay in their message' => ["From a@example.org Mon Dec 7 09:05:03 2026\n"
                . "Subject: memo\n\nFrom the desk of the director:\nFrom now on, Mon Dec 7 is a holiday.\nFrom x y\n\n"
                . "From MAILER-DAEMON Fri Jul  8 12:08:34 2011\nSubject: next\n\nz\n",
                ["Subject: memo\r\n\r\nFrom the desk of the director:\r\nFrom now on, Mon Dec 7 is a holiday.\r\nFrom x y\r\n",
                 "Subject: next\r\n\r\nz\r\n"]],
            'separator dates as writers vary them' => ["From a Mon Dec 07 09:05 2026\nA: 1\n\nFrom b@x Tue Jan 1 00:00:00 +0100 2030\nA: 2\n\n"
                . "From c@x Wed Feb 2 10:00:00 PST 2011 remote from host\nA: 3\n\nFrom d@x Thu Mar 3 10:00:00 2011x\nA: 4\n",
                ["A: 1\r\n", "A: 2\r\n", "A: 3\r\n\r\nFrom d@x Thu Mar 3 10:00:00 2011x\r\nA: 4\r\n"]],
            'CR only' => [$fx('cr-only.mbox'),
                ["Subject: one\r\n\r\nFirst body.\r\nFrom here on, CR only.\r\n", "Subject: two\r\n\r\nSecond body.\r\n"]],
            'preamble, From: headers and From lines that are no separators, a blank message' => [$fx('preamble-and-from-lines.mbox'),
                ["From: alice@example.org\r\nSubject: header From: line\r\n\r\nFrom\r\nFrom nobody\r\nFrom  two-spaces x\r\nbody\r\n",
                 "Subject: after an empty one\r\n\r\nlast line without a line end\r\n"]],
            'mboxrd quoting is undone by one level' => [$fx('mboxrd-quoting.mbox'),
                ["Subject: quoted\r\n\r\nFrom here on\r\n>From the archive\r\n>Fromage\r\n> From a quote\r\n\r\n"]],
            'our export: CRLF message, then two LF' => ["From - Mon Dec 7 09:05:03 2026\nA: 1\r\n\r\nx\r\n\n\nFrom - Mon Dec 7 09:05:04 2026\nA: 2\r\n\r\ny\r\n\r\n\r\n\n\n",
                ["A: 1\r\n\r\nx\r\n", "A: 2\r\n\r\ny\r\n\r\n\r\n"]],
            'separators in a row with blank lines between' => ["From a Mon Dec 7 09:05:03 2026\n\n\r\n \nFrom c Mon Dec 7 09:05:03 2026\n\n"
                . "From e Mon Dec 7 09:05:03 2026\nX: 1\n",
                ["X: 1\r\n"]],
            'mixed line ends' => ["From a Mon Dec 7 09:05:03 2026\r\nX: 1\rY: 2\n\r\nz\r",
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

    public function testTenThousandMessagesWithLinesAcrossPieceBoundaries(): void
    {
        // A CRLF and a separator line falling on the boundary of the pieces the text is read in.
        $out = self::inPhp('
            $sep = "From - Mon Dec 7 09:05:03 2026\n";
            $a = "X: 1\r\n\r\n" . str_repeat("a", MBOX_CHUNK - 40) . "\r\n";
            $text = $sep . $a . "\n\n";
            $msgs = [$a];
            for ($i = 0; $i < 10000; $i++) {
                $m = "Subject: $i\r\n\r\nFrom the line $i\r\n" . str_repeat("x", $i % 700) . "\r\n";
                $msgs[] = $m;
                $text .= $sep . mbox_escape($m) . "\n\n";
            }
            $got = parse_mbox($text);
            echo json_encode(["cr_ends_first_piece" => $text[MBOX_CHUNK - 1] === "\r" && $text[MBOX_CHUNK] === "\n",
                "count" => count($got), "same" => $got === $msgs, "bytes" => strlen($text) > 3 * MBOX_CHUNK]);
        ');
        $this->assertSame(['cr_ends_first_piece' => true, 'count' => 10001, 'same' => true, 'bytes' => true], $out);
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

    /** A message quoted as it arrives, cut anywhere (in a run of ">", inside "From ", in a CRLF), is quoted as it is whole. */
    public function testAMessageQuotedPieceByPieceIsQuotedAsItIsWhole(): void
    {
        $messages = array_column(self::quoting(), 0);
        $messages[] = "A: 1\r\n\r\n>>>From x\r\n>>Fro\r\nFrom\r\n>From\nFromage\r\rFrom y\r\n>";
        $out = self::inPhp('
            $wrong = [];
            foreach ($in as $m) {
                $whole = mbox_escape($m);
                $cuttings = [];
                for ($at = 0; $at <= strlen($m); $at++) {
                    for ($end = $at; $end <= strlen($m); $end++) {
                        $cuttings[] = [substr($m, 0, $at), substr($m, $at, $end - $at), substr($m, $end)];
                    }
                }
                foreach ([1, 2, 3, 5] as $size) {
                    $cuttings[] = str_split($m, $size);
                }
                foreach ($cuttings as $pieces) {
                    $q = new MboxQuoter();
                    $got = "";
                    foreach ($pieces as $piece) {
                        $got .= $q->quote($piece);
                    }
                    $got .= $q->finish();
                    if ($got !== $whole) {
                        $wrong[] = base64_encode(json_encode(array_map("bin2hex", $pieces)) . " gave " . bin2hex($got));
                        break;
                    }
                }
            }
            echo json_encode(["wrong" => $wrong]);
        ', $messages);
        $this->assertSame([], $out['wrong']);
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

    // ---- through the server ------------------------------------------------

    public function testExportThenImportKeepsEveryMessageByteForByte(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $messages = self::awkwardMessages();
        $d->seed($user, 'INBOX', count($messages), fn (int $i) => $messages[$i]);
        $this->assertSame($messages, self::rawInbox($user, $id), 'the server hands back what was stored');
        $api->ok($api->postForm('sync', ['account_id' => (string) $id]));

        $export = $api->get('export_mbox', ['account_id' => (string) $id]);
        $this->assertSame(200, $export['status'], $export['body']);
        $this->assertSame('application/mbox; charset=utf-8', $export['headers']['content-type']);
        $this->assertSame('attachment; filename="export-INBOX.mbox"', $export['headers']['content-disposition']);
        $file = $export['body'];
        $separators = preg_grep(self::SEPARATOR, preg_split('/\r\n|\n|\r/', $file));
        $this->assertCount(count($messages), $separators);
        $this->assertSame(0, preg_match('/^From (?!- )/m', $file), 'every body line beginning "From " is quoted');
        $this->assertStringEndsWith("\r\n\n\n", $file);
        $this->assertSame([], glob($api->server->dataDir . '/.export-*'), 'no scratch file is left behind');

        // Python's mailbox module reads the same messages, still quoted (it does not unquote).
        $path = TempDir::make('export') . '/export.mbox';
        file_put_contents($path, $file);
        $read = self::python(<<<'PY'
            import base64, json, mailbox, sys
            box = mailbox.mbox(sys.argv[1], create=False)
            print(json.dumps([base64.b64encode(box.get_bytes(k)).decode() for k in box.keys()]))
            PY, [$path]);
        $quoted = array_map(fn ($m) => preg_replace('/^(>*From )/m', '>$1', $m) . "\n", $messages);
        $this->assertSame($quoted, array_map('base64_decode', $read));

        // Imported into another account, each message is the original, byte for byte.
        [$other, $otherId] = self::account();
        $import = $api->post('import_mbox', ['mbox' => $file, 'account_id' => $otherId]);
        $this->assertSame(['success' => true, 'imported' => 6, 'skipped' => 0, 'synced' => true, 'message' => 'Imported 6 message(s).'], $import['json']);
        $this->assertSame($messages, self::rawInbox($other, $otherId));
        $this->assertSame(6, (int) $api->rows('SELECT COUNT(*) AS n FROM cached_headers WHERE account_id = ?', [$otherId])[0]['n'],
            'the closing sync lists them');
        foreach ($d->uids($other, 'INBOX') as $uid) {
            $this->assertSame([], $d->flags($other, 'INBOX', $uid), 'appended without flags');
        }
    }

    /**
     * Restoring a folder's own backup adds nothing: a message the INBOX holds
     * (the same Message-ID, or the same bytes without one) is skipped and
     * counted, also when the file holds it twice; a new message, and one
     * without a Message-ID whose bytes differ, are added.
     */
    public function testRestoringAFoldersOwnBackupAddsNothingAndSaysWhatItSkipped(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $bare = fn (string $body) => "From: ann@example.org\r\nSubject: no id\r\n\r\n{$body}\r\n";
        $messages = array_merge(self::awkwardMessages(), [$bare('first'), $bare('second')]);
        $d->seed($user, 'INBOX', count($messages), fn (int $i) => $messages[$i]);
        $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
        $export = $api->get('export_mbox', ['account_id' => (string) $id]);
        $this->assertSame(200, $export['status'], $export['body']);
        $unread = fn () => (int) $api->rows('SELECT COUNT(*) AS n FROM cached_headers WHERE account_id = ? AND is_read = 0', [$id])[0]['n'];
        $this->assertSame(8, $unread());

        $again = $api->ok($api->post('import_mbox', ['mbox' => $export['body'], 'account_id' => $id]));
        $this->assertSame([0, 8, 'Imported 0 message(s). 8 messages were already in the Inbox and were skipped.'],
            [$again['imported'], $again['skipped'], $again['message']]);
        $this->assertSame($messages, self::rawInbox($user, $id));
        $this->assertSame(8, $unread());

        $new = "From: ann@example.org\r\nMessage-ID: <new@example.org>\r\nSubject: new\r\n\r\nnew\r\n";
        $file = "From a Mon Dec 7 09:05:03 2026\r\n{$messages[0]}\r\nFrom a Mon Dec 7 09:05:03 2026\r\n{$new}\r\n"
            . "From a Mon Dec 7 09:05:03 2026\r\n{$new}\r\nFrom a Mon Dec 7 09:05:03 2026\r\n{$bare('third')}\r\n"
            . "From a Mon Dec 7 09:05:03 2026\r\n{$bare('third')}\r\nFrom a Mon Dec 7 09:05:03 2026\r\n{$bare('first')}\r\n";
        $mixed = $api->ok($api->post('import_mbox', ['mbox' => $file, 'account_id' => $id]));
        $this->assertSame([2, 4, 'Imported 2 message(s). 4 messages were already in the Inbox and were skipped.'],
            [$mixed['imported'], $mixed['skipped'], $mixed['message']]);
        $this->assertSame(array_merge($messages, [$new, $bare('third')]), self::rawInbox($user, $id));
    }

    /**
     * A Message-ID is only a sender's word: a backup's message that shares
     * one with a different message of the Inbox (another size) is restored,
     * not skipped and lost; the Inbox's own copy is still skipped.
     */
    public function testAMessageWhoseIdAnotherInboxMessageCarriesIsRestored(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $ours = "From: ann@example.org\r\nMessage-ID: <shared@example.org>\r\nSubject: ours\r\n\r\nthe real one\r\n";
        $theirs = "From: seller@example.net\r\nMessage-ID: <shared@example.org>\r\nSubject: offer\r\n\r\nanother message\r\n";
        $d->append($user, 'INBOX', $theirs);
        $file = "From a Mon Dec 7 09:05:03 2026\r\n{$ours}\r\nFrom a Mon Dec 7 09:05:03 2026\r\n{$theirs}\r\n";
        $reply = $api->ok($api->post('import_mbox', ['mbox' => $file, 'account_id' => $id]));
        $this->assertSame([1, 1], [$reply['imported'], $reply['skipped']]);
        $this->assertSame([$theirs, $ours], self::rawInbox($user, $id));
    }

    /**
     * A message whose last line has no line break comes back from its own
     * backup two bytes longer (the file ends every line): it is the same
     * message and is skipped, with a Message-ID or without. A different
     * message under that Message-ID, of that length, is restored.
     */
    public function testRestoringMessagesWhoseLastLineHasNoLineBreakAddsNothing(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $held = ["From: ann@example.org\r\nMessage-ID: <unbroken@example.org>\r\nSubject: no break\r\n\r\nlast line",
            "From: ann@example.org\r\nSubject: no id, no break\r\n\r\nlast line"];
        foreach ($held as $message) {
            $d->append($user, 'INBOX', $message);
        }
        $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
        $export = $api->get('export_mbox', ['account_id' => (string) $id]);
        $this->assertSame(200, $export['status'], $export['body']);

        $again = $api->ok($api->post('import_mbox', ['mbox' => $export['body'], 'account_id' => $id]));
        $this->assertSame([0, 2], [$again['imported'], $again['skipped']]);
        $this->assertSame($held, self::rawInbox($user, $id));

        $other = "From: ann@example.org\r\nMessage-ID: <unbroken@example.org>\r\nSubject: no break\r\n\r\nlast lind\r\n";
        $reply = $api->ok($api->post('import_mbox', ['mbox' => "From a Mon Dec 7 09:05:03 2026\r\n{$other}\r\n", 'account_id' => $id]));
        $this->assertSame([1, 0], [$reply['imported'], $reply['skipped']]);
        $this->assertSame(array_merge($held, [$other]), self::rawInbox($user, $id));
    }

    /**
     * The server refuses one of the FETCH commands that read what the Inbox
     * holds: the import does not know what is there, so it appends nothing
     * (it would add the unread messages a second time) and says so.
     */
    public function testAnImportWhoseReadOfTheInboxIsRefusedHalfwayAppendsNothing(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $messages = array_map(fn (int $i) => "From: ann@example.org\r\nMessage-ID: <held{$i}.{$user}@example.org>\r\nSubject: held {$i}\r\n\r\nbody\r\n", range(0, 29));
        $d->seed($user, 'INBOX', 30, fn (int $i) => $messages[$i]);
        $proxy = ImapFaultProxy::start($d->imapsPort());
        try {
            $id = $api->addAccount($d, $user, 'secret', ['port' => $proxy->port()]);
            // The library reads the overviews in commands of 20 messages: the second one is refused.
            $proxy->fault('FETCH', 'refuse', 1, 'ENVELOPE', 1);
            $file = implode('', array_map(fn (string $m) => "From a Mon Dec 7 09:05:03 2026\r\n{$m}\r\n", $messages));
            $r = $api->post('import_mbox', ['mbox' => $file, 'account_id' => $id]);
            $this->assertSame(['FETCH refuse'], $proxy->faultsMet());
        } finally {
            $proxy->stop();
        }
        $this->assertSame([400, false], [$r['status'], $r['json']['success'] ?? null], $r['body']);
        $this->assertStringContainsString('nothing was imported', $r['json']['error'] ?? '');
        $this->assertSame(30, $d->count($user, 'INBOX'));
    }

    /** Mail programs that write mboxo leave body lines beginning "From " unquoted: only a dated From_ line splits. */
    public function testAnUnquotedFromLineInABodyDoesNotSplitItsMessage(): void
    {
        $api = self::api();
        [$user, $id] = self::account();
        $memo = "From: boss@example.org\r\nSubject: memo\r\n\r\nFrom the desk of the director:\r\nFrom now on, Fridays are free.\r\n";
        $next = "From: ann@example.org\r\nSubject: next\r\n\r\nshort\r\n";
        $file = "From boss@example.org Mon Dec  7 09:05:03 2026\r\n$memo\r\nFrom ann@example.org Tue Dec  8 10:00:00 2026\r\n$next\r\n";
        $this->assertSame(2, $api->ok($api->postForm('import_mbox', ['mbox' => $file, 'account_id' => (string) $id]))['imported']);
        $this->assertSame([$memo, $next], self::rawInbox($user, $id));
    }

    public function testImportOfAFileThatPythonsMailboxModuleWrote(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        $lf = [
            "From: a@example.org\nSubject: one\nDate: Tue, 2 Dec 2025 10:00:00 +0000\n\nFrom here on, Python quotes this line.\nplain\n",
            "From: b@example.org\nSubject: two\nDate: Wed, 3 Dec 2025 10:00:00 +0000\n\nno final blank line",
            "From: c@example.org\nSubject: three\nDate: Thu, 4 Dec 2025 10:00:00 +0000\n\nends with a blank line\n\n",
        ];
        $path = TempDir::make('py-mbox') . '/python.mbox';
        $written = self::python(<<<'PY'
            import base64, json, mailbox, sys
            box = mailbox.mbox(sys.argv[1])
            for m in json.loads(sys.argv[2]):
                box.add(base64.b64decode(m))
            box.flush()
            box.close()
            print(json.dumps(len(open(sys.argv[1], 'rb').read())))
            PY, [$path, json_encode(array_map('base64_encode', $lf))]);
        $file = (string) file_get_contents($path);
        $this->assertSame($written, strlen($file));
        $this->assertStringContainsString("\n>From here on", $file, 'Python quoted the body line');
        $expected = array_map(fn ($m) => str_replace("\n", "\r\n", str_ends_with($m, "\n") ? $m : $m . "\n"), $lf);

        // As text in the request input, and as an uploaded file read from disk.
        [$user, $id] = self::account();
        $reply = $api->ok($api->postForm('import_mbox', ['mbox' => $file, 'account_id' => (string) $id]));
        $this->assertSame(3, $reply['imported']);
        $this->assertSame($expected, self::rawInbox($user, $id));

        [$user2, $id2] = self::account();
        [$headers, $body] = self::upload('mbox', 'python.mbox', $file, ['account_id' => (string) $id2]);
        $reply = $api->server->request('POST', '/api/mail.php?action=import_mbox', $headers, $body);
        $this->assertSame(['success' => true, 'imported' => 3, 'skipped' => 0, 'synced' => true, 'message' => 'Imported 3 message(s).'], $reply['json'], $reply['body']);
        $this->assertSame($expected, self::rawInbox($user2, $id2));
    }

    public function testExportChoices(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $d->seed($user, 'INBOX', 10, fn (int $i) => "Subject: n$i\r\nDate: Mon, 1 Dec 2025 10:0$i:00 +0000\r\n\r\nbody $i\r\n");
        $subjects = function (string $file): array {
            preg_match_all('/^Subject: (n\d+)\r$/m', $file, $m);
            return $m[1];
        };
        $export = fn (array $q) => $api->get('export_mbox', $q + ['account_id' => (string) $id]);

        $r = $export(['uids' => '5, 7,,9']);
        $this->assertSame(['n4', 'n6', 'n8'], $subjects($r['body']));
        $this->assertSame(['n2', 'n2', 'n0'], $subjects($export(['uids' => ' 3,3 , 1 '])['body']), 'order and repeats kept');
        $this->assertSame(['n9'], $subjects($export(['uids' => '10,999'])['body']), 'a UID the server lacks is left out');
        $none = $export(['uids' => '999', 'folder' => 'Sent']);
        $this->assertSame([200, '', 'attachment; filename="export-Sent.mbox"'], [$none['status'], $none['body'], $none['headers']['content-disposition']]);

        $refusals = [
            [['uids' => '0'], 'No messages to export.'],
            [['uids' => ' , ,0'], 'No messages to export.'],
            [[], 'No messages to export.'],   // nothing cached yet
            [['uids' => '5,7:*'], 'Invalid message UID.'],
            [['uids' => '1 OR 2'], 'Invalid message UID.'],
        ];
        foreach ($refusals as [$q, $error]) {
            $r = $export($q);
            $this->assertSame([400, 'application/json; charset=utf-8', false, $error],
                [$r['status'], $r['headers']['content-type'], $r['json']['success'] ?? null, $r['json']['error'] ?? null], json_encode($q));
            $this->assertArrayNotHasKey('content-disposition', $r['headers']);
        }

        // Whole folder from the cache, oldest message first (not UID order).
        $db = $api->db();
        $api->ok($api->postForm('sync', ['account_id' => (string) $id]));
        $db->prepare("UPDATE cached_headers SET date = '2020-01-01 00:00:00' WHERE account_id = ? AND uid = '8'")->execute([$id]);
        $whole = $export([]);
        $this->assertSame(200, $whole['status'], $whole['body']);
        $all = $subjects($whole['body']);
        $this->assertSame(['n7', 'n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n8', 'n9'], $all);

        $eml = $api->get('export_eml', ['uid' => ' 3 ', 'account_id' => (string) $id]);
        $this->assertSame([200, 'message/rfc822', 'attachment; filename="message-3.eml"', "Subject: n2\r\nDate: Mon, 1 Dec 2025 10:02:00 +0000\r\n\r\nbody 2\r\n"],
            [$eml['status'], $eml['headers']['content-type'], $eml['headers']['content-disposition'], $eml['body']]);
        foreach ([[[], 'Message UID is required.'], [['uid' => '0'], 'Message UID is required.'], [['uid' => '4; x'], 'Invalid message UID.'],
                     [['uid' => '999'], 'Could not fetch the raw message.']] as [$q, $error]) {
            $r = $api->get('export_eml', $q + ['account_id' => (string) $id]);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error'] ?? null], json_encode($q));
        }
    }

    public function testImportRefusalsAndFailures(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        [$user, $id] = self::account();
        $cases = [
            [['mbox' => " \r\n\t"], 'No .mbox content provided.'],
            [[], 'No .mbox content provided.'],
            [['mbox' => "Subject: no separator\n\nFrom:x\n"], 'No messages found in the .mbox file.'],
            [['mbox' => "From a Mon Dec 7 09:05:03 2026\n\n  \nFrom c Mon Dec 7 09:05:04 2026\n\n"], 'No messages found in the .mbox file.'],
        ];
        foreach ($cases as [$body, $error]) {
            $r = $api->post('import_mbox', $body + ['account_id' => $id]);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error'] ?? null], json_encode($body));
        }
        $this->assertSame(0, $d->count($user, 'INBOX'));

        // The messages landed but the closing sync failed: success with the count, not a failure that invites a second import.
        $db = $api->db();
        $db->exec("CREATE TRIGGER refuse_headers BEFORE INSERT ON cached_headers BEGIN SELECT RAISE(ABORT, 'the store refused the header'); END");
        try {
            $r = $api->post('import_mbox', ['mbox' => "From a Mon Dec 7 09:05:03 2026\nSubject: 1\n\nx\n\nFrom c Mon Dec 7 09:05:04 2026\nSubject: 2\n\ny\n", 'account_id' => $id]);
        } finally {
            $db->exec('DROP TRIGGER refuse_headers');
        }
        $this->assertSame(['success' => true, 'imported' => 2, 'skipped' => 0, 'synced' => false,
            'message' => 'Imported 2 message(s). They will appear in the list after the next sync.'], $r['json'], $r['body']);
        $this->assertSame(2, $d->count($user, 'INBOX'));
        $this->assertStringContainsString('mbox import sync failed: ', $api->server->log());

        // No server: what the INBOX holds cannot be known, so nothing is appended and the connection error is the answer.
        $dead = $api->insertAccount(['email' => 'dead@example.com', 'host' => 'localhost', 'port' => Net::freePort(), 'username' => 'dead']);
        $r = $api->post('import_mbox', ['mbox' => "From a Mon Dec 7 09:05:03 2026\nSubject: 1\n\nx\n", 'account_id' => $dead]);
        $this->assertSame([400, false], [$r['status'], $r['json']['success']]);
        $this->assertNotSame('', $r['json']['error']);
        $this->assertStringNotContainsString('127.0.0.1', $r['json']['error']);
        foreach ([['export_mbox', ['uids' => '1']], ['export_eml', ['uid' => '1']]] as [$action, $q]) {
            $r = $api->get($action, $q + ['account_id' => (string) $dead]);
            $this->assertSame([400, 'application/json; charset=utf-8', false], [$r['status'], $r['headers']['content-type'], $r['json']['success'] ?? null], $action);
        }

        $r = $api->get('import_mbox', ['mbox' => "From a Mon Dec 7 09:05:03 2026\nX: 1\n"]);
        $this->assertSame(405, $r['status']);
    }

    /**
     * The link drops once the backup has begun to go out: the download ends
     * without its last chunk, which every HTTP client reads as a failure,
     * never as a short file.
     */
    public function testALinkThatDropsMidExportIsAFailureNotAShortFile(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $uids = $d->seed($user, 'INBOX', 20, fn (int $i) => "Subject: big $i\r\n\r\n" . str_repeat(str_repeat('y', 98) . "\r\n", 50));
        $proxy = DropProxy::start($d->imapsPort(), 40000);
        $failure = null;
        try {
            $id = $api->insertAccount(['email' => "$user@proxy.example.com", 'host' => 'localhost', 'port' => $proxy->port(), 'username' => $user]);
            try {
                $r = $api->get('export_mbox', ['uids' => implode(',', $uids), 'account_id' => (string) $id]);
            } catch (\RuntimeException $e) {
                $failure = $e->getMessage();
            }
            $this->assertSame(1, $proxy->stats()['dropped'], 'the link was cut');
        } finally {
            $proxy->stop();
        }
        $this->assertSame('request failed: transfer closed with outstanding read data remaining', $failure,
            isset($r) ? 'answered whole: ' . $r['status'] . ' ' . substr($r['body'], 0, 300) : '');
        $this->assertStringContainsString('[export_mbox] the download was cut short', $api->server->log());
    }

    /** The server refuses the fetch of the message: the export fails, and never hands out a part of it. */
    public function testAnExportWhoseFetchOfAMessageWasRefusedFails(): void
    {
        $api = self::api();
        $d = Dovecot::shared('dot');
        $user = $d->addUser();
        $uid = $d->append($user, 'INBOX', "From: ann@example.org\r\nSubject: whole\r\n\r\nthe body\r\n");
        $proxy = ImapFaultProxy::start($d->imapsPort());
        try {
            $id = $api->addAccount($d, $user, 'secret', ['port' => $proxy->port()]);
            $proxy->fault('UID FETCH', 'refuse', 1, 'BODY.PEEK[]');
            $r = $api->get('export_eml', ['uid' => (string) $uid, 'account_id' => (string) $id]);
            $this->assertSame(['UID FETCH refuse'], $proxy->faultsMet(), implode("\n", $proxy->commands()));
        } finally {
            $proxy->stop();
        }
        $this->assertSame([400, false], [$r['status'], $r['json']['success'] ?? null], $r['body']);
        $this->assertStringNotContainsString('Subject: whole', $r['body']);
    }

    public function testAFileOverTheInterpretersLimitsIsCalledTooLarge(): void
    {
        // The test server runs with this process's php.ini.
        $bytes = function (string $v): int {
            $n = (int) $v;
            return match (strtoupper(substr(trim($v), -1))) { 'G' => $n << 30, 'M' => $n << 20, 'K' => $n << 10, default => $n };
        };
        $api = self::api();
        $post = $bytes((string) ini_get('post_max_size'));
        $upload = $bytes((string) ini_get('upload_max_filesize'));
        if ($post <= 0 || $post > (64 << 20) || $upload <= 0 || $upload >= $post) {
            $this->markTestSkipped('needs post_max_size and upload_max_filesize limits under 64 MB');
        }
        $mbox = "From a Mon Dec 7 09:05:03 2026\nSubject: big\n\n" . str_repeat(str_repeat('x', 99) . "\n", intdiv($upload, 100) + 10);
        [$headers, $body] = self::upload('mbox', 'big.mbox', $mbox);
        $r = $api->server->request('POST', '/api/mail.php?action=import_mbox', $headers, $body);
        $this->assertSame([400, 'The .mbox file is too large to import (the limit is ' . max(1, $upload >> 20) . ' MB).'],
            [$r['status'], $r['json']['error'] ?? $r['body']]);

        $r = $api->post('import_mbox', ['mbox' => str_repeat($mbox, intdiv($post, strlen($mbox)) + 1)]);
        $this->assertSame([400, 'The .mbox file is too large to import (the limit is ' . max(1, $post >> 20) . ' MB).'],
            [$r['status'], $r['json']['error'] ?? $r['body']]);
    }
}
