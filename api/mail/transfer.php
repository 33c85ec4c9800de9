<?php
// Import and export of whole messages: one message as an .eml download, a
// folder (or chosen UIDs) as an .mbox download, and an .mbox file appended to
// the INBOX. Messages always come from and go to the server; the cache only
// names the UIDs of a whole-folder export. A download goes out as it is
// read from the server, message by message and a large message piece by
// piece (imap/Download.php), so it costs a piece of memory and no disk
// whatever the folder's size; a failure once it began cuts it short
// (http/StreamedReply.php), and its client never takes it for the whole.
//
// mbox files are written and read in the mboxrd form: a line of a message
// that begins with "From " after any number of ">" gains one ">" on export and
// loses one on import, so a body line "From here on" survives a round trip.
//
// Divisions, in order: actions; downloads; the mbox format.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
require_once dirname(__DIR__) . '/ImapService.php';
require_once dirname(__DIR__) . '/imap/Download.php';
require_once dirname(__DIR__) . '/http/StreamedReply.php';

/** Size of the pieces a download is written and an mbox text is read in. */
const MBOX_CHUNK = 262144;


// ---- actions ----------------------------------------------------------------

function mail_export_eml(PDO $db): ?array
{
    $raw = trim(mail_text($_GET['uid'] ?? $_POST['uid'] ?? ''));
    if ($raw === '' || $raw === '0') {
        throw new MailError('Message UID is required.');
    }
    $uid = mail_uid($raw);
    $folder = transfer_folder();
    $account = getActiveAccount($db, transfer_query_account_id());
    mail_require_allowed_host((string) $account['host']);
    @set_time_limit(0);
    $reply = transfer_reply('message/rfc822', 'message-' . transfer_file_part($raw) . '.eml');
    $imap = new ImapConversation(mail_imap_config($account, $folder));
    try {
        $imap->selectForRead($db, (int) $account['id'], $folder);
        $pieces = ImapDownload::pieces($imap, $uid, '');
        if (!$pieces->valid() || $pieces->current() === '') {
            throw new MailError('Could not fetch the raw message.');
        }
        $first = $pieces->current();
        $pieces->next();
        if (!$pieces->valid()) {
            $reply->whole($first);
            return null;
        }
        $reply->write($first);
        unset($first);
        for (; $pieces->valid(); $pieces->next()) {
            $reply->write($pieces->current());
        }
    } catch (Throwable $e) {
        if ($reply->begun()) {
            $reply->cut($e, 'export_eml');
        }
        throw $e;
    } finally {
        $imap->close();
    }
    $reply->finish();
    return null;
}

/**
 * Sends the mbox file as the messages arrive, each quoted as it comes
 * (MboxQuoter), so neither the folder nor a large message is ever held. A
 * failure before the first message is still the endpoint's JSON failure
 * reply; a later one cuts the download short.
 */
function mail_export_mbox(PDO $db): ?array
{
    $folder = transfer_folder();
    $account = getActiveAccount($db, transfer_query_account_id());
    $uids = transfer_export_uids($db, (int) $account['id'], $folder, mail_text($_GET['uids'] ?? $_POST['uids'] ?? ''));
    if ($uids === []) {
        throw new MailError('No messages to export.');
    }
    mail_require_allowed_host((string) $account['host']);
    @set_time_limit(0);

    $reply = transfer_reply('application/mbox; charset=utf-8', 'export-' . transfer_file_part($folder) . '.mbox');
    $imap = new ImapConversation(mail_imap_config($account, $folder));
    try {
        $imap->selectForRead($db, (int) $account['id'], $folder);
        foreach ($uids as $uid) {
            $quoter = null;
            foreach (ImapDownload::pieces($imap, $uid, '') as $piece) {
                if ($quoter === null) {
                    if ($piece === '') {
                        break;   // an empty message: nothing to keep
                    }
                    $quoter = new MboxQuoter();
                    $reply->write(mbox_separator_line(time()) . "\n");
                }
                $reply->write($quoter->quote($piece));
            }
            if ($quoter !== null) {
                $reply->write($quoter->finish() . "\n\n");
            }
        }
    } catch (Throwable $e) {
        if ($reply->begun()) {
            $reply->cut($e, 'export_mbox');
        }
        throw $e;
    } finally {
        $imap->close();
    }
    $reply->finish();
    return null;
}

/**
 * Appends every message of an .mbox file to the INBOX, then synchronises the
 * INBOX. The file comes as the `mbox` text of the request input or, for
 * files too large to send as text, as an uploaded file named `mbox`, which is
 * read from disk piece by piece. A message the INBOX already holds (the same
 * Message-ID, or the same bytes when it has none) is skipped, so restoring a
 * folder's own backup adds nothing; the reply says how many were skipped.
 */
function mail_import_mbox(PDO $db): array
{
    transfer_refuse_oversized_body();
    $in = mail_input();
    $source = transfer_uploaded_mbox() ?? mail_text($in['mbox'] ?? '');
    if (is_string($source) && trim($source) === '') {
        throw new MailError('No .mbox content provided.');
    }
    $account = getActiveAccount($db, max(0, mail_int($in['account_id'] ?? 0)));
    $messages = mbox_messages($source);
    if (!$messages->valid()) {
        throw new MailError('No messages found in the .mbox file.');
    }
    mail_require_allowed_host((string) $account['host']);
    @set_time_limit(0);

    $imap = new ImapConversation(mail_imap_config($account, 'INBOX'));
    try {
        $held = $imap->messagesHeld();
        $imported = 0;
        $skipped = 0;
        // Messages without a Message-ID appended by this import, by their bytes' hash.
        $appended = [];
        foreach ($messages as $message) {
            $id = mbox_message_id($message);
            $crlf = preg_replace('/\r?\n/', "\r\n", $message);
            $hash = $id === '' ? hash('sha256', $crlf) : '';
            // A held message of the same Message-ID and size (the server's size counts CRLF line ends), or of the same bytes.
            // Only the part of the list this message can match crosses to the conversation.
            $mine = $id !== '' ? ['ids' => [$id => $held['ids'][$id] ?? []], 'bare' => []] : ['ids' => [], 'bare' => $held['bare']];
            if (($id === '' && isset($appended[$hash])) || $imap->holdsMessage($mine, $message, $id)) {
                $skipped++;
                continue;
            }
            try {
                if ($imap->appendMessage('INBOX', $message)) {
                    $imported++;
                    if ($id !== '') {
                        // Appended now: its size alone tells a second copy in the file.
                        $held['ids'][$id][strlen($crlf)] ??= [];
                    } else {
                        $appended[$hash] = true;
                    }
                }
            } catch (Throwable $e) {
                error_log('mbox import append failed: ' . $e->getMessage());
            }
        }
        $told = "Imported {$imported} message(s)." . transfer_skipped_sentence($skipped);
        try {
            $imap->syncHeaders($db, 'INBOX', (int) $account['id']);
        } catch (Throwable $e) {
            if ($imported === 0) {
                throw $e;
            }
            // The messages are on the server: a failure reply here would invite a
            // retry that appends them all again. The next sync lists them.
            error_log('mbox import sync failed: ' . $e->getMessage());
            return ['success' => true, 'imported' => $imported, 'skipped' => $skipped, 'synced' => false,
                'message' => $told . ' They will appear in the list after the next sync.'];
        }
    } finally {
        $imap->close();
    }
    return ['success' => true, 'imported' => $imported, 'skipped' => $skipped, 'synced' => true, 'message' => $told];
}

/** The words an import adds for the messages it left out because the Inbox had them. */
function transfer_skipped_sentence(int $skipped): string
{
    return match (true) {
        $skipped === 0 => '',
        $skipped === 1 => ' 1 message was already in the Inbox and was skipped.',
        default => " {$skipped} messages were already in the Inbox and were skipped.",
    };
}

// ---- request pieces and downloads -----------------------------------------

function transfer_folder(): string
{
    $folder = mail_text($_GET['folder'] ?? $_POST['folder'] ?? '');
    return $folder === '' ? 'INBOX' : $folder;
}

/** The exports take the account from the query string only. */
function transfer_query_account_id(): int
{
    return max(0, mail_int($_GET['account_id'] ?? 0));
}

/**
 * UIDs to export: the comma-separated `uids` in order, repeats kept, empty
 * pieces and "0" dropped, anything but digits refused; without `uids`, every
 * cached UID of the folder, oldest message first.
 *
 * @return list<string>
 */
function transfer_export_uids(PDO $db, int $accountId, string $folder, string $list): array
{
    $list = trim($list);
    if ($list !== '') {
        $uids = [];
        foreach (explode(',', $list) as $piece) {
            $piece = trim($piece);
            if ($piece !== '' && $piece !== '0') {
                $uids[] = mail_uid($piece);
            }
        }
        return $uids;
    }
    $st = $db->prepare('SELECT uid FROM cached_headers WHERE account_id = ? AND folder = ? ORDER BY date ASC');
    $st->execute([$accountId, $folder]);
    $uids = [];
    foreach ($st->fetchAll(PDO::FETCH_COLUMN) as $uid) {
        if (preg_match('/^\d+\z/', (string) $uid)) {
            $uids[] = (string) $uid;
        }
    }
    return $uids;
}

/** Every run of characters other than ASCII letters and digits becomes one hyphen. */
function transfer_file_part(string $text): string
{
    return (string) preg_replace('/[^A-Za-z0-9]+/', '-', $text);
}

/** A download's reply: sent as its bytes come, named for saving. */
function transfer_reply(string $type, string $fileName): StreamedReply
{
    return new StreamedReply(['Content-Type: ' . $type, 'Content-Disposition: attachment; filename="' . $fileName . '"']);
}

/**
 * A body over the interpreter's limits reaches the script empty; say so,
 * rather than that the file held nothing.
 */
function transfer_refuse_oversized_body(): void
{
    $postLimit = transfer_ini_bytes((string) ini_get('post_max_size'));
    $upload = $_FILES['mbox']['error'] ?? UPLOAD_ERR_OK;
    if ($upload === UPLOAD_ERR_INI_SIZE || $upload === UPLOAD_ERR_FORM_SIZE) {
        $limit = transfer_ini_bytes((string) ini_get('upload_max_filesize'));
    } elseif ($postLimit > 0 && (int) ($_SERVER['CONTENT_LENGTH'] ?? 0) > $postLimit) {
        $limit = $postLimit;
    } else {
        return;
    }
    throw new MailError('The .mbox file is too large to import (the limit is ' . max(1, intdiv($limit, 1048576)) . ' MB).');
}

/** An ini size such as "64M" in bytes; 0 for no limit. */
function transfer_ini_bytes(string $value): int
{
    $value = trim($value);
    $n = (int) $value;
    return match (strtoupper(substr($value, -1))) {
        'G' => $n * 1073741824,
        'M' => $n * 1048576,
        'K' => $n * 1024,
        default => $n,
    };
}

/** @return resource|null the uploaded .mbox file, opened for reading */
function transfer_uploaded_mbox()
{
    $file = $_FILES['mbox'] ?? null;
    if (!is_array($file) || !is_string($file['tmp_name'] ?? null) || ($file['error'] ?? UPLOAD_ERR_NO_FILE) !== UPLOAD_ERR_OK
        || (int) ($file['size'] ?? 0) === 0 || !is_uploaded_file($file['tmp_name'])) {
        return null;
    }
    $handle = fopen($file['tmp_name'], 'rb');
    return $handle === false ? null : $handle;
}

// ---- the mbox format --------------------------------------------------------

/** "From - Mon Dec 7 09:05:03 2026": the separator line before each exported message. */
function mbox_separator_line(int $time): string
{
    return 'From - ' . date('D M j H:i:s Y', $time);
}

/**
 * A separator line: "From", a space, the sender, and an asctime date
 * ("Mon Dec  7 09:05:03 2026", seconds, a zone before the year and trailing
 * words allowed, as mbox writers vary). A body line that another program left
 * unquoted ("From the desk of ...") carries no such date and stays in its message.
 */
function mbox_is_separator(string $line): bool
{
    return preg_match('/^From \S+ +(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) +(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)'
        . ' +\d{1,2} +\d{1,2}:\d{2}(?::\d{2})?(?: +(?:[A-Z]{1,5}|[+-]\d{4}))? +\d{4}(?:\s.*)?$/i', $line) === 1;
}

/** The Message-ID of a raw message (see ImapService::messageIdKey); '' when its header has none. */
function mbox_message_id(string $message): string
{
    $end = preg_match('/\r?\n\r?\n/', $message, $m, PREG_OFFSET_CAPTURE) === 1 ? $m[0][1] : strlen($message);
    // Folded lines joined: a long Message-ID may continue on the next line.
    $header = preg_replace('/\r?\n[ \t]+/', ' ', substr($message, 0, $end));
    if (preg_match('/^Message-ID:[ \t]*(.*)$/im', $header, $id) !== 1) {
        return '';
    }
    return ImapService::messageIdKey($id[1]);
}

/** mboxrd quoting: every line that begins with ">"* and "From " gains one ">". */
function mbox_escape(string $message): string
{
    return (string) preg_replace('/(?:^|(?<=[\r\n]))(>*From )/', '>$1', $message);
}

/**
 * mboxrd quoting of a message that comes in pieces, the same bytes as
 * mbox_escape of it whole. A line begins at the message's start or after a
 * CR or LF; a piece that ends in a line's leading run of ">" has sent the
 * run (one more ">" before "From " is one more at the front of the run),
 * so no more than "From" is ever held for the next piece, however a piece
 * ends.
 */
final class MboxQuoter
{
    /** The next piece begins a line, or goes on with a line's leading run of ">". */
    private bool $lineStart = true;
    /** The start of "From " that the last piece ended in, after a line's run of ">". */
    private string $held = '';

    public function quote(string $piece): string
    {
        // A line break in front stands for the line that began before this piece.
        $lead = $this->lineStart ? "\n" : '';
        $text = $lead . $this->held . $piece;
        $this->held = '';
        // The last line, when this piece ends in its run of ">" or in the start of "From ".
        $break = max((int) strrpos($text, "\n"), (int) strrpos($text, "\r"));
        $this->lineStart = false;
        if ($text !== '' && ($text[$break] === "\n" || $text[$break] === "\r")) {
            $at = $break + 1 + strspn($text, '>', $break + 1);
            $rest = substr($text, $at);
            if (strlen($rest) < 5 && str_starts_with('From ', $rest)) {
                $this->held = $rest;
                $text = substr($text, 0, $at);
                $this->lineStart = true;
            }
        }
        return substr((string) preg_replace('/(?<=[\r\n])(>*From )/', '>$1', $text), strlen($lead));
    }

    /** What the last piece held back: the message ends here. */
    public function finish(): string
    {
        $held = $this->held;
        $this->held = '';
        return $held;
    }
}

/**
 * The messages of an mbox text, in file order, each with CRLF line ends.
 *
 * @return list<string>
 */
function parse_mbox(string $text): array
{
    return iterator_to_array(mbox_messages($text), false);
}

/**
 * Walks an mbox text or an open file and yields one message at a time.
 *
 * Lines end at CRLF, LF or a lone CR. Lines before the first separator belong
 * to no message; a message that is blank (whitespace only) is skipped. Each
 * message line gets CRLF, and mboxrd quoting is undone. The blank line that
 * ends each message in the file belongs to the file, not the message: one is
 * dropped, or the two LF-only lines our own export writes after a message
 * whose lines end in CRLF, so an export imported again is byte for byte the
 * same.
 *
 * @param string|resource $source
 * @return Generator<int,string>
 */
function mbox_messages($source): Generator
{
    $open = false;
    $body = '';
    $hasText = false;
    $blanks = [];      // line ends of the trailing empty lines not yet written
    $lastEol = '';     // line end of the last non-empty line
    foreach (mbox_lines($source) as [$line, $eol]) {
        if (mbox_is_separator($line)) {
            if ($open && $hasText) {
                yield mbox_finish($body, $blanks, $lastEol);
            }
            [$open, $body, $hasText, $blanks, $lastEol] = [true, '', false, [], ''];
            continue;
        }
        if (!$open) {
            continue;
        }
        if ($line === '') {
            $blanks[] = $eol;
            continue;
        }
        if ($blanks) {
            $body .= str_repeat("\r\n", count($blanks));
            $blanks = [];
        }
        if ($line[0] === '>' && preg_match('/^>+From /', $line)) {
            $line = substr($line, 1);
        }
        $body .= $line . "\r\n";
        $lastEol = $eol;
        $hasText = $hasText || trim($line) !== '';
    }
    if ($open && $hasText) {
        yield mbox_finish($body, $blanks, $lastEol);
    }
}

/** A complete message: its body with the file's closing blank line(s) taken off. */
function mbox_finish(string $body, array $blanks, string $lastEol): string
{
    $n = count($blanks);
    $before = $n >= 3 ? $blanks[$n - 3] : $lastEol;
    if ($n >= 2 && $blanks[$n - 1] === "\n" && $blanks[$n - 2] === "\n" && $before === "\r\n") {
        $n -= 2;
    } elseif ($n >= 1) {
        $n -= 1;
    }
    return $body . str_repeat("\r\n", $n);
}

/**
 * The lines of a text or an open file, each as [line, line end]; the line end
 * is "\r\n", "\n", "\r", or "" for a last line without one. Reads in pieces.
 *
 * @param string|resource $source
 * @return Generator<int,array{string,string}>
 */
function mbox_lines($source): Generator
{
    $rest = '';
    $offset = 0;
    $size = is_string($source) ? strlen($source) : 0;
    while (true) {
        if (is_string($source)) {
            $piece = $offset < $size ? substr($source, $offset, MBOX_CHUNK) : '';
            $offset += MBOX_CHUNK;
        } else {
            $piece = feof($source) ? '' : (string) fread($source, MBOX_CHUNK);
        }
        $final = $piece === '';
        $buffer = $rest . $piece;
        $pos = 0;
        $len = strlen($buffer);
        while ($pos < $len) {
            $cut = strcspn($buffer, "\r\n", $pos);
            $end = $pos + $cut;
            if ($end >= $len) {
                break;
            }
            if ($buffer[$end] === "\r") {
                if ($end + 1 >= $len && !$final) {
                    break; // a CR at the end of a piece may be the first half of CRLF
                }
                $eol = ($end + 1 < $len && $buffer[$end + 1] === "\n") ? "\r\n" : "\r";
            } else {
                $eol = "\n";
            }
            yield [substr($buffer, $pos, $cut), $eol];
            $pos = $end + strlen($eol);
        }
        $rest = (string) substr($buffer, $pos);
        if ($final) {
            if ($rest !== '') {
                yield [$rest, ''];
            }
            return;
        }
    }
}
