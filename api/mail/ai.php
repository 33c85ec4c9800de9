<?php
// AI assistant and Tessaly actions of the mail endpoint. This version keeps
// the key display and the unlinking; every action that needs the language
// model or the sibling product's services checks its input as it will, then
// fails with a clear sentence until those services are built.
declare(strict_types=1);

require_once __DIR__ . '/common.php';
if (is_file(__DIR__ . '/settings.php')) {
    require_once __DIR__ . '/settings.php'; // maskGeminiKey
}

const MAIL_AI_UNAVAILABLE = 'The AI assistant is not available in this version.';
const MAIL_TESSALY_UNAVAILABLE = 'The Tessaly link is not available in this version.';
const MAIL_NO_GEMINI_KEY = 'Gemini API key is not configured. Add it in AI Integration.';

/** The five settings of the Tessaly link. */
const MAIL_TESSALY_SETTINGS = ['tessaly_key', 'tessaly_guardian_id', 'tessaly_guardian_name', 'tessaly_user_name', 'tessaly_language'];

/** A text input: the JSON body, else the form fields, trimmed. */
function mail_ai_input(string $name): string
{
    return trim(mail_text(mail_input()[$name] ?? ''));
}

function mail_get_gemini_key(PDO $db): array
{
    $key = get_gemini_api_key($db);
    return ['success' => true, 'data' => [
        'gemini_api_key' => '',
        'gemini_api_key_masked' => maskGeminiKey($key),
        'has_gemini_key' => $key !== '',
    ]];
}

function mail_validate_gemini_key(PDO $db): array
{
    $key = mail_ai_input('key');
    if ($key === '' && get_gemini_api_key($db) === '') {
        throw new MailError('No API key provided.');
    }
    throw new MailError(MAIL_AI_UNAVAILABLE);
}

function mail_list_models(PDO $db): array
{
    throw new MailError(MAIL_AI_UNAVAILABLE);
}

function mail_proofread(PDO $db): array
{
    if (mail_ai_input('body') === '') {
        throw new MailError('Draft text is required.');
    }
    if (get_gemini_api_key($db) === '') {
        throw new MailError(MAIL_NO_GEMINI_KEY);
    }
    throw new MailError(MAIL_AI_UNAVAILABLE);
}

function mail_suggest_reply(PDO $db): array
{
    if (mail_ai_input('sender') === '' && mail_ai_input('subject') === '' && mail_ai_input('body') === '') {
        throw new MailError('Email content is required.');
    }
    if (get_gemini_api_key($db) === '') {
        throw new MailError(MAIL_NO_GEMINI_KEY);
    }
    throw new MailError(MAIL_AI_UNAVAILABLE);
}

function mail_get_tessaly_guardian(PDO $db): array
{
    throw new MailError(MAIL_TESSALY_UNAVAILABLE);
}

function mail_set_tessaly_guardian(PDO $db): array
{
    throw new MailError(MAIL_TESSALY_UNAVAILABLE);
}

function mail_link_tessaly_key(PDO $db): array
{
    if (mail_ai_input('tessaly_key') === '') {
        throw new MailError('Please enter your Tessaly Key.');
    }
    throw new MailError(MAIL_TESSALY_UNAVAILABLE);
}

function mail_save_tessaly_new(PDO $db): array
{
    if (get_gemini_api_key($db) === '') {
        throw new MailError('A Gemini API key is required to connect to Tessaly.');
    }
    if (mail_ai_input('user_name') === '' || mail_ai_input('guardian_id') === '') {
        throw new MailError('Name and Guardian are required.');
    }
    throw new MailError(MAIL_TESSALY_UNAVAILABLE);
}

function mail_unlink_tessaly(PDO $db): array
{
    $db->prepare('DELETE FROM mail_settings WHERE key IN (' . implode(',', array_fill(0, count(MAIL_TESSALY_SETTINGS), '?')) . ')')
        ->execute(MAIL_TESSALY_SETTINGS);
    return ['success' => true, 'message' => 'Tessaly account unlinked.'];
}

function mail_open_tessaly(PDO $db): array
{
    if (get_tessaly_key($db) === '') {
        throw new MailError('No Tessaly account linked. Complete setup first.');
    }
    throw new MailError(MAIL_TESSALY_UNAVAILABLE);
}
