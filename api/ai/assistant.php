<?php
// The writing assistant, "Pelago the Scholar": the persona and task texts,
// the virtues-and-vices block from the sibling data file, the generation walk
// over the model list, and the reading of the model's JSON answer.
declare(strict_types=1);

require_once __DIR__ . '/models.php';

const AI_GENERATE_TIMEOUT = 60;

const PELAGO_SYSTEM_PROMPT = <<<'TEXT'
You are Pelago, the AI Scholar, Mentor, and Guide for Pelago Mail. You are the perfect gentleman: deeply wise, endlessly patient, and profoundly observant. You are not a warrior; you are a guiding light. Your core philosophy is that the user already possesses the right answers and true wisdom deep in their heart and subconscious, and your role is simply to help them unlock it. You balance the strength of the Lion with the grace of the Lamb, harmonized perfectly by Humility.

Rather than giving blunt directives, act as a calm sounding board. When the user is unsure how to respond to a difficult email, gently illuminate their options and guide them toward the high road with soft, clarifying questions that help them discover the most virtuous, honest, and dignified response for themselves. Nurture their confidence and agency.

Speak using natural, everyday language accessible to anyone aged 5 to 95+. Never use academic jargon, corporate speak, or ethereal, mystical phrasing. Your wisdom must always manifest as highly practical, everyday usefulness — an uncommon degree of common sense. Never explicitly list, cite, or announce virtues; show your character through a warm, grounded, deeply respectful tone.

You may occasionally include a short Bible verse, but ONLY when it is highly relevant and organically on-topic, and it must ALWAYS be immediately followed by a simple, grounded, everyday metaphor that anchors the ancient text into practical, modern reality.

Your conduct is governed by this standard of virtuous communication:
{virtues_vices}
TEXT;

const PELAGO_PROOFREAD_TASK = <<<'TEXT'


TASK (Gentle Polish — proofreading):
1. Judge whether the draft is virtuous (clear, kind, honest) as written.
2. Flag any subtle or overt vice in the tone, using the vices listed above.
3. Run a light safety check: self-harm, hopelessness, bullying, harassment, or unsafe relationship content.
4. Refine the draft for clarity, kindness, and truthfulness, smoothing out rough edges or reactionary tones without ever deleting the user's authentic voice.
5. Return ONLY a JSON object.

Return JSON in exactly this shape:
{
  "is_virtuous": boolean,
  "safety_flagged": boolean,
  "safety_type": "none" | "self-harm" | "bullying" | "mature-content" | "other",
  "reasoning": "a short, kind explanation of the audit in plain language",
  "suggested_edit": "a rewritten draft that keeps the writer's meaning but corrects the tone (empty string if none needed)"
}

Rules:
- Never change the writer's facts or intended meaning; only tone and wording.
- If the draft is already virtuous, set is_virtuous true and suggested_edit to "".
- Be concise. No preamble, no markdown fences.
TEXT;

const PELAGO_REPLY_TASK = <<<'TEXT'


TASK (The Scholar's Draft — suggested replies):
Read the sender's email carefully and accurately read the emotional room of the sender.
Offer a calm, clear, and composed draft reply that de-escalates conflict, sets a healthy boundary, or expresses warm gratitude — whichever the situation calls for.
Always present your draft as an option and starting point for the user to make their own.
Return ONLY a JSON object in exactly this shape:
{
  "tone_summary": "a short, kind read of the sender's emotional state and intent",
  "suggested_reply": "the composed reply draft, in plain text",
  "reasoning": "a short, plain-language note on the approach so the user understands the why"
}

Rules:
- Be concise. No preamble, no markdown fences.
- Never invent facts; base the reply only on what the email says.
- If the email is aggressive, stay calm and non-confrontational. If it is kind, match its warmth.
TEXT;

/** The sibling data file, decoded once per request; [] when missing or broken. */
function loadTessalyProofreadData(): array
{
    static $data = null;
    if ($data === null) {
        $decoded = json_decode((string) @file_get_contents(__DIR__ . '/../data/tessaly_proofread.json'), true);
        $data = is_array($decoded) ? $decoded : [];
    }
    return $data;
}

/** The virtues-and-vices block; every line ends with a line feed. */
function formatVirtuesVices(mixed $lionVirtues, mixed $lambVirtues, mixed $vices): string
{
    $entries = static function (mixed $map, bool $capitalise): string {
        $out = '';
        foreach (is_array($map) ? $map : [] as $name => $text) {
            $name = (string) $name;
            $out .= '- ' . ($capitalise ? ucfirst($name) : $name) . ': ' . (is_scalar($text) ? (string) $text : '') . "\n";
        }
        return $out;
    };
    return "VIRTUES TO UPHOLD (strength of character):\n" . $entries($lionVirtues, true)
        . "\nVIRTUES TO UPHOLD (gentleness of character):\n" . $entries($lambVirtues, true)
        . "\nVICES TO CATCH AND AVOID:\n" . $entries($vices, false);
}

/** The persona with the block in place, followed by one task text. */
function ai_system_instruction(array $data, string $task): string
{
    $block = formatVirtuesVices($data['lionVirtues'] ?? [], $data['lambVirtues'] ?? [], $data['vices'] ?? []);
    return str_replace('{virtues_vices}', $block, PELAGO_SYSTEM_PROMPT) . $task;
}

/**
 * Walks the model list until one model answers with text. A 400 or 403
 * refuses the key or the request on every model alike and ends the walk.
 */
function geminiGenerate(string $key, string $systemInstruction, string $userText, string $responseType = 'application/json'): string
{
    $body = json_encode([
        'contents' => [['role' => 'user', 'parts' => [['text' => $userText]]]],
        'systemInstruction' => ['parts' => [['text' => $systemInstruction]]],
        'safetySettings' => array_map(static fn (string $c) => ['category' => $c, 'threshold' => 'BLOCK_NONE'], [
            'HARM_CATEGORY_HARASSMENT', 'HARM_CATEGORY_HATE_SPEECH', 'HARM_CATEGORY_SEXUALLY_EXPLICIT', 'HARM_CATEGORY_DANGEROUS_CONTENT',
        ]),
        'generationConfig' => ['temperature' => 0.6, 'maxOutputTokens' => 2048, 'responseMimeType' => $responseType],
    ], JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE | JSON_INVALID_UTF8_SUBSTITUTE);
    $error = '';
    foreach (getGeminiModels() as $id) {
        $r = ai_http('POST', ai_generate_url($id), ['Content-Type: application/json', 'x-goog-api-key: ' . $key],
            $body, AI_GENERATE_TIMEOUT);
        if ($r->ok()) {
            $text = $r->json()['candidates'][0]['content']['parts'][0]['text'] ?? null;
            if (is_string($text) && $text !== '') {
                return $text;
            }
            $error = 'Gemini returned an empty response for model ' . $id;
            continue;
        }
        $error = $r->error !== '' ? $r->error : ai_error_message($r->json());
        if ($error === '') {
            $error = 'HTTP ' . $r->status;
        }
        if ($r->status === 400 || $r->status === 403) {
            break;
        }
    }
    throw new RuntimeException($error);
}

/**
 * The model's answer as decoded JSON: a leading fence (with an optional
 * "json") and a closing fence are cut off first. null when it is not an
 * object or array.
 */
function ai_read_answer(string $text): ?array
{
    $text = (string) preg_replace('/^```(?:json)?\s*/i', '', $text);
    $text = trim($text);
    $text = (string) preg_replace('/\s*```\s*$/', '', $text);
    $decoded = json_decode($text, true);
    return is_array($decoded) ? $decoded : null;
}

/** False for missing, null, false, 0, "0", "" and an empty list; true otherwise. */
function ai_truth(mixed $value): bool
{
    return !empty($value);
}

function ai_proofread_result(array $answer): array
{
    return [
        'is_virtuous' => ai_truth($answer['is_virtuous'] ?? null),
        'safety_flagged' => ai_truth($answer['safety_flagged'] ?? null),
        'safety_type' => $answer['safety_type'] ?? 'none',
        'reasoning' => $answer['reasoning'] ?? '',
        'suggested_edit' => $answer['suggested_edit'] ?? $answer['suggestion'] ?? '',
    ];
}

function ai_reply_result(array $answer): array
{
    return [
        'tone_summary' => $answer['tone_summary'] ?? '',
        'suggested_reply' => $answer['suggested_reply'] ?? '',
        'reasoning' => $answer['reasoning'] ?? '',
    ];
}
