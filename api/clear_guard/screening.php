<?php
// Clear Guard's screening: the queue of unread INBOX mail that waits for it,
// and the judgment of one batch of queued rows by the user's sender rules,
// the shipped rule file, the phrase heuristic and, for what those leave
// open, the hosted language model. Flagged mail moves to the account's Spam
// mailbox through the IMAP engine and is marked in the header cache.
//
// Divisions, in order: settings; the queue; the model list; the model
// request; judging a batch; moves and marks.
//
// Every mark names the INBOX row (account, folder, UID): UIDs are unique only
// within one mailbox. The model sees the messages' texts only in its
// contents, never in its instruction.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
require_once __DIR__ . '/../Database.php';
require_once __DIR__ . '/../crypto.php';
require_once __DIR__ . '/../ImapService.php';
require_once __DIR__ . '/../imap/MessageRef.php';
require_once __DIR__ . '/rules.php';
require_once __DIR__ . '/../ai/http.php';

/** A batch that could not be judged; `spamUids` are the UIDs already moved and marked before it failed. */
final class ClearGuardFailure extends RuntimeException
{
    /** @param list<string> $spamUids */
    public function __construct(string $logText, public readonly array $spamUids = [])
    {
        parent::__construct($logText);
    }
}

/** A request the batch evaluator refuses before judging anything; the message is the user's sentence. */
final class ClearGuardBadRequest extends RuntimeException
{
}

const CLEAR_GUARD_NO_KEY = 'Gemini API key not configured';
const CLEAR_GUARD_BATCH_LIMIT = 10;
const CLEAR_GUARD_SNIPPET_CHARS = 150;

// ---- settings ---------------------------------------------------------------

/**
 * The Clear Guard settings from one read of the settings table.
 *
 * @return array{enabled:bool, strength:string, key:string}
 */
function clear_guard_settings(PDO $db, string $masterKey): array
{
    $all = $db->query('SELECT key, value FROM mail_settings')->fetchAll(PDO::FETCH_KEY_PAIR);
    $strength = (string) ($all['spam_strength'] ?? 'medium');
    $stored = (string) ($all['gemini_api_key'] ?? '');
    return [
        'enabled' => (string) ($all['clear_guard_enabled'] ?? '1') !== '0',
        'strength' => in_array($strength, ['low', 'high'], true) ? $strength : 'medium',
        // No master key in the session reads as no key at all.
        'key' => $masterKey === '' || $stored === '' ? '' : trim(decrypt_payload($stored, $masterKey)),
    ];
}

/** Whether the settings let screening run: off, or a strength that needs the model without a key, does not. */
function clear_guard_needs_key(array $settings): bool
{
    return $settings['strength'] !== 'low' && $settings['key'] === '';
}

// ---- the queue --------------------------------------------------------------

/**
 * Unread, unscreened, non-spam INBOX rows of every account, newest first,
 * each with the first characters of its own cached plain-text body (null
 * without a cached body, empty when the body has no plain-text part).
 *
 * @return list<array{account_id:int, uid:string, sender:?string, sender_name:?string, subject:?string, date:?string, snippet:?string}>
 */
function clear_guard_queue(PDO $db): array
{
    $rows = $db->query(
        "SELECT h.account_id, h.uid, h.sender, h.sender_name, h.subject, h.date,
                CASE WHEN b.uid IS NULL THEN NULL ELSE substr(COALESCE(b.text_body, ''), 1, " . CLEAR_GUARD_SNIPPET_CHARS . ") END AS snippet
           FROM cached_headers h
           LEFT JOIN cached_bodies b ON b.account_id = h.account_id AND b.folder = h.folder AND b.uid = h.uid
          WHERE h.is_spam = 0 AND h.is_read = 0 AND h.ai_scanned = 0 AND h.folder = 'INBOX'
          ORDER BY h.date DESC"
    )->fetchAll(PDO::FETCH_ASSOC);
    return array_map(static fn (array $r): array => [
        'account_id' => (int) $r['account_id'],
        'uid' => (string) $r['uid'],
        'sender' => $r['sender'],
        'sender_name' => $r['sender_name'],
        'subject' => $r['subject'],
        'date' => $r['date'],
        'snippet' => $r['snippet'],
    ], $rows);
}

// ---- the model list ---------------------------------------------------------

/** Clear Guard's own list when the list file gives no id: the two "-latest" ids first. */
const CLEAR_GUARD_MODELS = [
    'gemini-flash-latest',
    'gemini-flash-lite-latest',
    'gemini-3.7-flash',
    'gemini-3.6-flash',
    'gemini-3.5-flash',
    'gemini-3.5-flash-lite',
    'gemini-3.1-flash-lite',
    'gemini-3.1-flash-lite-preview',
    'gemini-3-flash-preview',
];

/**
 * The models a batch tries, in order: the list file's ids at any age
 * (trimmed, blanks and repeats dropped), else the built-in list. Nothing is
 * fetched to refresh the file.
 *
 * @return list<string>
 */
function clear_guard_model_list(string $path = MODELS_JSON_PATH): array
{
    $raw = is_file($path) ? @file_get_contents($path) : false;
    $doc = is_string($raw) ? json_decode($raw, true) : null;
    $models = is_array($doc) && is_array($doc['models'] ?? null) ? $doc['models'] : [];
    $ids = [];
    foreach ($models as $id) {
        if (is_string($id) && trim($id) !== '' && !in_array(trim($id), $ids, true)) {
            $ids[] = trim($id);
        }
    }
    return $ids ?: CLEAR_GUARD_MODELS;
}

// ---- the model request ------------------------------------------------------

const CLEAR_GUARD_STRICT_INSTRUCTION = [
    'You are a strict, zero-tolerance email classification engine.',
    'Evaluate the provided emails in sequence and classify each.',
    'RULES:',
    '- Return true (Spam): Phishing, scams, ANY marketing, newsletters, promotional offers, sales pitches, automated digests, or unsolicited cold outreach.',
    '- Return false (Not Spam): Purely transactional emails (receipts, 2FA, password resets) or direct, 1-on-1 human correspondence (both personal and professional).',
    '- DEFAULT: If uncertain, return true.',
];

const CLEAR_GUARD_STANDARD_INSTRUCTION = [
    'You are an email classification engine.',
    'Evaluate the provided emails in sequence and classify each.',
    'RULES:',
    '- Return true (Spam): Phishing, malware, obvious scams, impersonation, or malicious fraud.',
    '- Return false (Not Spam): Genuine newsletters, receipts, 2FA codes, product announcements, promotions, marketing, sales, and fundraising.',
    '- EXPLICIT INSTRUCTION: DO NOT mark genuine newsletters, promotions, marketing, or sales as spam. Only mark true threats.',
    '- DEFAULT: If uncertain, return false.',
];

/** Time budgets of one model request in seconds. */
const CLEAR_GUARD_CONNECT_SECONDS = 5;
const CLEAR_GUARD_REQUEST_SECONDS = 20;

function clear_guard_instruction(string $strength): string
{
    return implode("\n", $strength === 'high' ? CLEAR_GUARD_STRICT_INSTRUCTION : CLEAR_GUARD_STANDARD_INSTRUCTION);
}

/**
 * The contents text: one numbered block per row bound for the model. Every
 * field of a message stays on its own line: a subject that decodes to line
 * breaks could otherwise write a block of its own about another message.
 */
function clear_guard_model_text(array $rows): string
{
    $text = fn (mixed $v): ?string => is_string($v) ? clear_guard_one_line($v) : (is_int($v) || is_float($v) ? (string) $v : null);
    $out = "Emails to evaluate:\n";
    foreach (array_values($rows) as $i => $row) {
        $out .= "\n[Email ID: $i]\n";
        $out .= 'Sender: ' . ($text($row['sender'] ?? null) ?? 'Unknown') . "\n";
        $out .= 'Subject: ' . ($text($row['subject'] ?? null) ?? 'Unknown') . "\n";
        $snippet = $text($row['snippet'] ?? null);
        if ($snippet !== null && $snippet !== '') {
            $out .= 'Snippet: ' . $snippet . "\n";
        }
    }
    return $out;
}

/** The text with every run of white space, control characters and line or paragraph separators made one blank, trimmed. */
function clear_guard_one_line(string $s): string
{
    $s = ImapMime::validUtf8($s);
    return trim((string) preg_replace('/[\s\p{Cc}\p{Zl}\p{Zp}]+/u', ' ', $s));
}

function clear_guard_request_body(string $instruction, string $text): string
{
    return json_encode([
        'systemInstruction' => ['parts' => [['text' => $instruction]]],
        'contents' => [['parts' => [['text' => $text]]]],
        'generationConfig' => [
            'temperature' => 0.1,
            'responseMimeType' => 'application/json',
            'responseSchema' => ['type' => 'ARRAY', 'items' => ['type' => 'BOOLEAN']],
        ],
    ], JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE);
}

/** The language-model API's base address: a setting, Google's public host by default. */
function clear_guard_gemini_base_url(): string
{
    return rtrim(pelago_setting('PELAGO_GEMINI_BASE_URL', 'gemini_base_url', 'https://generativelanguage.googleapis.com'), '/');
}

/**
 * Asks the models in order until one answers one boolean per row; returns
 * for each row whether it is spam (only the JSON literal true counts).
 * No status ends the walk: a 400 or 403 may be one model's refusal of the
 * request (a schema it does not support), and the next model may answer.
 *
 * @param list<array> $rows
 * @param list<string> $models
 * @return list<bool>
 * @throws ClearGuardFailure with the last model's note
 */
function clear_guard_ask_model(array $rows, string $strength, string $key, array $models): array
{
    $body = clear_guard_request_body(clear_guard_instruction($strength), clear_guard_model_text($rows));
    $n = count($rows);
    $note = 'No model was tried.';
    foreach ($models as $model) {
        $answer = ai_http('POST', clear_guard_gemini_base_url() . '/v1beta/models/' . rawurlencode($model) . ':generateContent',
            ['Content-Type: application/json', 'x-goog-api-key: ' . $key], $body, CLEAR_GUARD_REQUEST_SECONDS, CLEAR_GUARD_CONNECT_SECONDS);
        $reply = $answer->error === '' ? $answer->body : false;
        $status = $answer->status;
        $error = $answer->error;

        if ($reply !== false && $status === 200) {
            $doc = json_decode($reply, true);
            $text = $doc['candidates'][0]['content']['parts'][0]['text'] ?? '';
            $verdicts = is_string($text) ? json_decode(trim($text), true) : null;
            if (is_array($verdicts) && count($verdicts) === $n) {
                $spam = [];
                for ($i = 0; $i < $n; $i++) {
                    $spam[] = ($verdicts[$i] ?? null) === true;
                }
                return $spam;
            }
            $note = 'Gemini returned an invalid classification for model ' . $model;
            continue;
        }
        $note = $error !== '' ? $error : 'Gemini API Error for ' . $model . ': ' . (is_string($reply) ? $reply : '');
    }
    throw new ClearGuardFailure($note);
}

// ---- judging a batch --------------------------------------------------------

/**
 * Judges up to ten posted rows. Rules first (a "block" rule or the rule
 * file's "spam" flags, an "allow" rule or the file's "allow" lets pass), then
 * the heuristic at "high", then the model for what is left, except at "low".
 *
 * @param mixed $emails the `emails` member of the request
 * @param callable(PDO, list<array>):void $move moves flagged rows on their servers
 * @return array the answer of a judged batch
 * @throws ClearGuardBadRequest|ClearGuardFailure|ShieldRuleError|PDOException
 */
function clear_guard_judge_batch(PDO $db, array $settings, array $batch, callable $move, ?array $models = null): array
{
    $senderRules = [];
    foreach ($db->query('SELECT sender, action FROM mail_filters')->fetchAll(PDO::FETCH_ASSOC) as $r) {
        $senderRules[strtolower(trim((string) $r['sender']))] = (string) $r['action'];
    }
    $fileRules = shield_load_rules();

    $flagged = $allowed = $open = [];
    foreach ($batch as $row) {
        $rule = $senderRules[strtolower(trim((string) ($row['sender'] ?? '')))] ?? null;
        $verdict = shield_evaluate_rules($row, $fileRules);
        if ($rule === 'block' || $verdict === 'spam') {
            $flagged[] = $row;
        } elseif ($rule === 'allow' || $verdict === 'allow') {
            $allowed[] = $row;
        } elseif ($settings['strength'] === 'high' && shield_heuristic_spam($row)) {
            $flagged[] = $row;
        } else {
            $open[] = $row;
        }
    }

    $spamUids = array_map(static fn (array $r): string => $r['uid'], $flagged);
    try {
        $move($db, $flagged);
        clear_guard_mark($db, $flagged, true);
        clear_guard_mark($db, $allowed, false);
        if ($settings['strength'] === 'low') {
            clear_guard_mark($db, $open, false);
        } elseif ($open !== []) {
            $verdicts = clear_guard_ask_model($open, $settings['strength'], $settings['key'], $models ?? clear_guard_model_list());
            $modelSpam = $modelClean = [];
            foreach ($open as $i => $row) {
                if ($verdicts[$i]) {
                    $modelSpam[] = $row;
                } else {
                    $modelClean[] = $row;
                }
            }
            $move($db, $modelSpam);
            clear_guard_mark($db, $modelSpam, true);
            clear_guard_mark($db, $modelClean, false);
            foreach ($modelSpam as $row) {
                $spamUids[] = $row['uid'];
            }
        }
    } catch (ClearGuardFailure $e) {
        // What the rules already moved stays moved: say so, so the page can refresh.
        throw new ClearGuardFailure($e->getMessage(), $spamUids);
    } catch (Throwable $e) {
        throw new ClearGuardFailure($e->getMessage(), $spamUids);
    }
    return ['success' => true, 'evaluated' => count($batch), 'spam_detected' => count($spamUids), 'spam_uids' => $spamUids];
}

/**
 * The first ten entries of `emails` as rows, each with its UID in plain
 * decimal form. An object counts as the list of its values; an entry that
 * is not an object, or a UID that is not decimal digits, refuses the batch.
 *
 * @return list<array>
 */
function clear_guard_batch(mixed $emails): array
{
    if (!is_array($emails)) {
        throw new ClearGuardFailure('emails is not a list.');
    }
    $batch = [];
    foreach (array_slice(array_values($emails), 0, CLEAR_GUARD_BATCH_LIMIT) as $row) {
        if (!shield_is_object($row)) {
            throw new ClearGuardFailure('An entry of emails is not an object.');
        }
        $uid = $row['uid'] ?? null;
        if (!(is_string($uid) || is_int($uid)) || !ImapMessageRef::isUid(is_string($uid) ? trim($uid) : $uid)) {
            throw new ClearGuardBadRequest(ImapMessageRef::INVALID_UID);
        }
        $row['uid'] = ImapMessageRef::uid(is_string($uid) ? trim($uid) : $uid);
        $row['account_id'] = is_int($row['account_id'] ?? null) || is_string($row['account_id'] ?? null)
            ? (int) $row['account_id'] : 0;
        $batch[] = $row;
    }
    return $batch;
}

// ---- moves and marks ----------------------------------------------------------

/**
 * Marks the rows' INBOX header rows: spam and screened, or screened only.
 * One statement per row, without a transaction: a busy store fails the
 * batch and keeps the marks made before.
 */
function clear_guard_mark(PDO $db, array $rows, bool $spam): void
{
    $st = $db->prepare($spam
        ? "UPDATE cached_headers SET is_spam = 1, ai_scanned = 1 WHERE account_id = ? AND folder = 'INBOX' AND uid = ?"
        : "UPDATE cached_headers SET ai_scanned = 1 WHERE account_id = ? AND folder = 'INBOX' AND uid = ?");
    foreach ($rows as $row) {
        $st->execute([$row['account_id'], $row['uid']]);
    }
}

/**
 * Moves flagged rows to each account's Spam mailbox: one connection to INBOX
 * and one move per account, accounts in the order first met. A failure is
 * logged and the next account follows; the local marks follow regardless.
 *
 * @return callable(PDO, list<array>):void
 */
function clear_guard_server_mover(string $masterKey, string $logTag): callable
{
    return static function (PDO $db, array $rows) use ($masterKey, $logTag): void {
        $byAccount = [];
        foreach ($rows as $row) {
            $byAccount[$row['account_id']][] = $row['uid'];
        }
        foreach ($byAccount as $accountId => $uids) {
            $st = $db->prepare('SELECT * FROM mail_accounts WHERE id = ?');
            $st->execute([$accountId]);
            $account = $st->fetch(PDO::FETCH_ASSOC);
            if (!is_array($account)) {
                continue;
            }
            try {
                $imap = new ImapConversation(mail_imap_config(['password' => decrypt_payload((string) $account['password'], $masterKey)] + $account, 'INBOX'));
                $imap->markAsSpamMany($uids, $db, (int) $accountId);
            } catch (Throwable $e) {
                error_log("[$logTag] Failed to move batch to spam remotely for account $accountId: " . $e->getMessage());
            } finally {
                unset($imap);
            }
        }
    };
}
