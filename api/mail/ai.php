<?php
// AI assistant and Tessaly actions of the mail endpoint. Each handler reads
// its input and hands the work to api/ai/; the model list, the generation
// walk and the sibling's services live there.
//
// Divisions, in order: key and model list; writing assistant; Tessaly link.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
require_once __DIR__ . '/settings.php'; // maskGeminiKey
require_once __DIR__ . '/../ai/tessaly.php';

const MAIL_NO_GEMINI_KEY = 'Gemini API key is not configured. Add it in AI Integration.';

/** A text input: the JSON body, else the form fields, trimmed. */
function mail_ai_input(string $name): string
{
    return trim(mail_text(mail_input()[$name] ?? ''));
}

/**
 * The session is only read by these actions; closing it before an outward
 * call keeps a slow service from holding every other request of the browser.
 */
function mail_ai_release_session(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        session_write_close();
    }
}

// ---- key and model list ------------------------------------------------------

function mail_get_gemini_key(PDO $db): array
{
    $key = get_gemini_api_key($db);
    return ['success' => true, 'data' => [
        'gemini_api_key' => '',
        'gemini_api_key_masked' => maskGeminiKey($key),
        'has_gemini_key' => $key !== '',
    ]];
}

function mail_validate_gemini_key(PDO $db): ?array
{
    $key = mail_ai_input('key');
    if ($key === '') {
        $key = get_gemini_api_key($db);
    }
    if ($key === '') {
        throw new MailError('No API key provided.');
    }
    mail_ai_release_session();
    $result = validateGeminiKey($key);
    if (!$result['ok']) {
        // Answered directly: a refused key is the user's answer, not a fault to report.
        mail_send_json(['success' => false, 'error' => $result['error']], 400);
        return null;
    }
    return ['success' => true, 'message' => 'Key validated.', 'model' => $result['model']];
}

function mail_list_models(PDO $db): array
{
    mail_ai_release_session();
    return ['success' => true, 'data' => getGeminiModels()];
}

// ---- writing assistant -------------------------------------------------------

function mail_ai_stored_key(PDO $db): string
{
    $key = get_gemini_api_key($db);
    if ($key === '') {
        throw new MailError(MAIL_NO_GEMINI_KEY);
    }
    return $key;
}

function mail_proofread(PDO $db): array
{
    $subject = mail_ai_input('subject');
    $body = mail_ai_input('body');
    if ($body === '') {
        throw new MailError('Draft text is required.');
    }
    $key = mail_ai_stored_key($db);
    mail_ai_release_session();
    $text = geminiGenerate($key, ai_system_instruction(loadTessalyProofreadData(), PELAGO_PROOFREAD_TASK),
        "Title: {$subject}\nContent: {$body}");
    $answer = ai_read_answer($text);
    if ($answer === null) {
        throw new MailError('Proofreader returned an invalid response.');
    }
    return ['success' => true, 'data' => ai_proofread_result($answer)];
}

function mail_suggest_reply(PDO $db): array
{
    $sender = mail_ai_input('sender');
    $subject = mail_ai_input('subject');
    $body = mail_ai_input('body');
    if ($sender === '' && $subject === '' && $body === '') {
        throw new MailError('Email content is required.');
    }
    $key = mail_ai_stored_key($db);
    mail_ai_release_session();
    $text = geminiGenerate($key, ai_system_instruction(loadTessalyProofreadData(), PELAGO_REPLY_TASK),
        "From: {$sender}\nSubject: {$subject}\n\nEmail body:\n{$body}");
    $answer = ai_read_answer($text);
    if ($answer === null) {
        throw new MailError('Pelago returned an invalid response.');
    }
    return ['success' => true, 'data' => ai_reply_result($answer)];
}

// ---- Tessaly link ------------------------------------------------------------

function mail_get_tessaly_guardian(PDO $db): array
{
    $s = tessaly_read_settings($db);
    return ['success' => true, 'data' => [
        'guardian_id' => $s['tessaly_guardian_id'],
        'guardian_name' => $s['tessaly_guardian_name'],
        'tessaly_key' => '',
        'has_tessaly_key' => get_tessaly_key($db) !== '',
        'has_gemini_key' => get_gemini_api_key($db) !== '',
        'tessaly_user_name' => $s['tessaly_user_name'],
        'tessaly_language' => $s['tessaly_language'] !== '' ? $s['tessaly_language'] : 'en',
        'guardians' => array_map(static fn (array $g) => ['id' => $g['id'] ?? '', 'name' => $g['name'] ?? ''], tessaly_guardians()),
        // The page opens launch addresses and loads the logo only from here.
        'tessaly_origin' => ai_tessaly_origin(),
    ]];
}

function mail_set_tessaly_guardian(PDO $db): array
{
    $id = mail_ai_input('guardian_id');
    $name = mail_ai_input('guardian_name');
    if ($id !== '' && tessaly_guardian_by_id($id) === null) {
        throw new MailError('Unknown guardian id.');
    }
    tessaly_write_settings($db, ['tessaly_guardian_id' => $id, 'tessaly_guardian_name' => $name]);
    return ['success' => true, 'message' => 'Guardian saved.'];
}

function mail_link_tessaly_key(PDO $db): array
{
    $key = mail_ai_input('tessaly_key');
    if ($key === '') {
        throw new MailError('Please enter your Tessaly Key.');
    }
    $masterKey = pelago_session_key();
    if ($masterKey === '') {
        // Checked before the sibling is asked: a key we could not store encrypted is not linked.
        throw new MissingMasterKeyException();
    }
    mail_ai_release_session();
    $r = tessaly_post_json(ai_tessaly_sync_url(), ['tessalyKey' => $key, 'since' => '1970-01-01T00:00:00.000Z'], TESSALY_SYNC_TIMEOUT);
    if (!$r->ok()) {
        $detail = $r->error !== '' ? $r->failure() : 'HTTP ' . $r->status;
        throw new MailError('Could not reach the Tessaly account service (' . $detail . '). Check the key and your connection.');
    }
    $profile = $r->json()['profile'] ?? null;
    $reference = '';
    if (is_array($profile)) {
        foreach (['guardianName', 'helperName', 'assistantName'] as $member) {
            if (array_key_exists($member, $profile) && $profile[$member] !== null) {
                $reference = trim(mail_text($profile[$member]));
                break;
            }
        }
    }
    if ($reference === '') {
        throw new MailError('No Guardian found for this key. Complete Tessaly onboarding and choose a Guardian first.');
    }
    $guardian = resolveTessalyGuardian($reference, tessaly_guardians());
    if ($guardian === null) {
        throw new MailError('Guardian "' . $reference . '" is not recognized.');
    }
    $id = (string) $guardian['id'];
    $name = mail_text($guardian['name'] ?? '');
    tessaly_write_settings($db, ['tessaly_guardian_id' => $id, 'tessaly_guardian_name' => $name], $key, $masterKey);
    return ['success' => true, 'message' => 'Tessaly account linked.', 'data' => ['guardian_id' => $id, 'guardian_name' => $name]];
}

function mail_save_tessaly_new(PDO $db): array
{
    $gemini = get_gemini_api_key($db);
    if ($gemini === '') {
        throw new MailError('A Gemini API key is required to connect to Tessaly.');
    }
    $userName = mail_ai_input('user_name');
    $id = mail_ai_input('guardian_id');
    $name = mail_ai_input('guardian_name');
    $language = array_key_exists('language', mail_input()) ? mail_ai_input('language') : 'en';
    if ($userName === '' || $id === '') {
        throw new MailError('Name and Guardian are required.');
    }
    if (tessaly_guardian_by_id($id) === null) {
        throw new MailError('Unknown guardian id "' . $id . '".');
    }
    $masterKey = pelago_session_key();
    if ($masterKey === '') {
        throw new MissingMasterKeyException();
    }
    $body = ['gemini_api_key' => $gemini];
    try {
        $email = trim((string) (getActiveAccount($db)['email'] ?? ''));
        if ($email !== '') {
            $body['email'] = $email;
        }
    } catch (Throwable) {
        // no account: the sibling gets the key alone
    }
    mail_ai_release_session();
    $r = tessaly_post_json(TESSALY_ACCOUNT_CREATE_URL, $body, TESSALY_CREATE_TIMEOUT);
    if ($r->error !== '') {
        throw new MailError('Could not reach the Tessaly account service (' . $r->failure() . ').');
    }
    $reply = $r->json();
    $replyError = is_array($reply) && is_string($reply['error'] ?? null) ? $reply['error'] : '';
    if (!$r->ok()) {
        throw new MailError('Tessaly account creation failed: ' . ($replyError !== '' ? $replyError : 'HTTP ' . $r->status));
    }
    $newKey = is_array($reply) ? trim(mail_text($reply['tessaly_key'] ?? '')) : '';
    if (!is_array($reply) || empty($reply['success']) || $newKey === '') {
        throw new MailError('Tessaly account creation failed: ' . ($replyError !== '' ? $replyError : 'invalid response from Tessaly'));
    }
    tessaly_write_settings($db, [
        'tessaly_user_name' => $userName,
        'tessaly_guardian_id' => $id,
        'tessaly_guardian_name' => $name,
        'tessaly_language' => $language,
    ], $newKey, $masterKey);
    return ['success' => true, 'message' => 'Tessaly account created.',
        'data' => ['account_created' => true, 'guardian_id' => $id, 'guardian_name' => $name]];
}

function mail_unlink_tessaly(PDO $db): array
{
    $keys = ['tessaly_key', ...TESSALY_PLAIN_SETTINGS];
    $db->prepare('DELETE FROM mail_settings WHERE key IN (' . implode(',', array_fill(0, count($keys), '?')) . ')')
        ->execute($keys);
    return ['success' => true, 'message' => 'Tessaly account unlinked.'];
}

function mail_open_tessaly(PDO $db): array
{
    $key = get_tessaly_key($db);
    if ($key === '') {
        throw new MailError('No Tessaly account linked. Complete setup first.');
    }
    $s = tessaly_read_settings($db);
    $gemini = get_gemini_api_key($db);
    mail_ai_release_session();
    $r = tessaly_post_json(ai_tessaly_origin() . '/bridge.php', [
        'tessaly_key' => $key,
        'user_name' => $s['tessaly_user_name'],
        'guardian_id' => $s['tessaly_guardian_id'],
        'guardian_name' => $s['tessaly_guardian_name'],
        'language' => $s['tessaly_language'] !== '' ? $s['tessaly_language'] : 'en',
        'gemini_key' => $gemini,
    ], TESSALY_BRIDGE_TIMEOUT, TESSALY_BRIDGE_CONNECT_TIMEOUT, TESSALY_USER_AGENT);
    if (!$r->ok()) {
        throw new MailError('Tessaly bridge is currently unreachable. Please try again later. (' . $r->status . ')');
    }
    $token = trim(mail_text($r->json()['token'] ?? ''));
    if ($token === '') {
        throw new MailError('Tessaly bridge did not return a token.');
    }
    return ['success' => true, 'url' => tessaly_launch_url($token), 'method' => 'token'];
}
