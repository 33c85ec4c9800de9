<?php
// The model list every language-model call walks, the key check, and model
// discovery. Sources of the list, in order: the list file while it is fresh,
// the model-list proxy, the list file at any age, the built-in list.
// The list file is replaced whole (new file renamed over it), never rewritten
// in place, since the Clear Guard screening reads it at any moment.
declare(strict_types=1);

require_once __DIR__ . '/http.php';

/** Used when no other source yields an id; the two "-latest" ids last. */
const AI_BUILTIN_MODELS = [
    'gemini-3.7-flash',
    'gemini-3.6-flash',
    'gemini-3.5-flash',
    'gemini-3.5-flash-lite',
    'gemini-3.1-flash-lite',
    'gemini-3.1-flash-lite-preview',
    'gemini-3-flash-preview',
    'gemini-flash-latest',
    'gemini-flash-lite-latest',
];

const AI_LIST_FILE_FRESH_SECONDS = 43200;
const AI_PROXY_TIMEOUT = 10;
const AI_VALIDATE_TIMEOUT = 20;
const AI_VALIDATE_MODELS = 4;
const AI_DISCOVERY_TIME_LIMIT = 300;
const AI_DISCOVERY_CONNECT_TIMEOUT = 5;
const AI_DISCOVERY_TIMEOUT = 10;
const AI_DISCOVERY_MAX_PROBES = 60;
/** Model names holding one of these words are not text models we can use. */
const AI_DISCOVERY_EXCLUDED_WORDS = ['embedding', 'tts', 'image', 'aqa', 'veo', 'imagen', 'robotics', 'nano', 'gemma'];

/** "/v1beta/models/ID:generateContent" of the API, the id percent-encoded. */
function ai_generate_url(string $id): string
{
    return ai_gemini_base_url() . '/v1beta/models/' . rawurlencode($id) . ':generateContent';
}

/**
 * The "models" member of a decoded list when it is a non-empty JSON array;
 * null otherwise (a file or reply that does not decode counts as none).
 */
function ai_models_member(mixed $decoded): ?array
{
    if (!is_array($decoded) || !isset($decoded['models']) || !is_array($decoded['models'])
        || $decoded['models'] === [] || !array_is_list($decoded['models'])) {
        return null;
    }
    return $decoded['models'];
}

/** The usable ids of a "models" array: non-blank strings, trimmed, in order. */
function ai_usable_ids(array $models): array
{
    $ids = [];
    foreach ($models as $m) {
        if (is_string($m) && trim($m) !== '') {
            $ids[] = trim($m);
        }
    }
    return $ids;
}

/** @return list<string> the model list, never empty */
function getGeminiModels(): array
{
    $file = MODELS_JSON_PATH;
    $ids = null;
    clearstatcache(true, $file);
    $mtime = is_file($file) ? @filemtime($file) : false;
    if ($mtime !== false && time() - $mtime < AI_LIST_FILE_FRESH_SECONDS) {
        $models = ai_models_member(json_decode((string) @file_get_contents($file), true));
        if ($models !== null) {
            $ids = ai_usable_ids($models); // fresh: used even when nothing in it qualifies
        }
    }
    if ($ids === null) {
        $proxy = ai_http('GET', ai_models_proxy_url() . '?type=fast&token=' . rawurlencode(ai_models_proxy_token()),
            ai_proxy_headers(), null, AI_PROXY_TIMEOUT);
        if ($proxy->ok()) {
            $models = ai_models_member($proxy->json());
            if ($models !== null) {
                $ids = ai_usable_ids($models);
                ai_replace_file($file, $proxy->body);
            }
        } elseif ($mtime !== false) {
            $models = ai_models_member(json_decode((string) @file_get_contents($file), true));
            $ids = $models !== null ? ai_usable_ids($models) : null;
        }
    }
    $ids = array_values(array_unique($ids ?? []));
    return $ids !== [] ? $ids : AI_BUILTIN_MODELS;
}

/**
 * The proxy reads its token from the `token` query parameter; the header
 * carries it as well for a proxy that reads it there.
 */
function ai_proxy_headers(): array
{
    $token = ai_models_proxy_token();
    return $token === '' ? [] : ['X-Pelago-Proxy-Token: ' . $token];
}

/**
 * Tries the key on the first four models. A 400 or 403 is a refusal of the
 * key itself and ends the check; anything else moves on to the next model.
 * @return array{ok:bool, model?:string, error?:string}
 */
function validateGeminiKey(string $key): array
{
    $body = json_encode(['contents' => [['parts' => [['text' => 'ping']]]], 'generationConfig' => ['maxOutputTokens' => 1]]);
    $error = '';
    foreach (array_slice(getGeminiModels(), 0, AI_VALIDATE_MODELS) as $id) {
        $r = ai_http('POST', ai_generate_url($id), ['Content-Type: application/json', 'x-goog-api-key: ' . $key],
            $body, AI_VALIDATE_TIMEOUT);
        if ($r->ok()) {
            return ['ok' => true, 'model' => $id];
        }
        $error = $r->error !== '' ? 'Could not reach Gemini: ' . $r->failure() . '.' : ai_error_message($r->json());
        if ($error === '') {
            $error = 'HTTP ' . $r->status;
        }
        if ($r->status === 400 || $r->status === 403) {
            break;
        }
    }
    return ['ok' => false, 'error' => $error !== '' ? $error : 'Validation failed.'];
}

/**
 * Comparison for the discovered list: "-latest" first, then the higher
 * version, then without "lite", then without "preview", then natural order
 * descending.
 */
function sortByStrength(string $a, string $b): int
{
    $latest = (int) str_contains($b, '-latest') <=> (int) str_contains($a, '-latest');
    if ($latest !== 0) {
        return $latest;
    }
    $version = ai_model_version($b) <=> ai_model_version($a);
    if ($version !== 0) {
        return $version;
    }
    $lite = (int) str_contains($a, 'lite') <=> (int) str_contains($b, 'lite');
    if ($lite !== 0) {
        return $lite;
    }
    $preview = (int) str_contains($a, 'preview') <=> (int) str_contains($b, 'preview');
    if ($preview !== 0) {
        return $preview;
    }
    return strnatcmp($b, $a);
}

function ai_model_version(string $id): float
{
    return preg_match('/\d+(?:\.\d+)?/', $id, $m) ? (float) $m[0] : 0.0;
}

/**
 * Lists the API's models, probes every usable candidate and writes the list
 * file. $pause is called after each probe (one second in service).
 * Returns the kept ids (possibly none), or null when nothing was written.
 */
function ai_discover_models(string $key, callable $pause): ?array
{
    $auth = ['x-goog-api-key: ' . $key];
    $records = [];
    $url = ai_gemini_base_url() . '/v1beta/models';
    $pageUrl = $url;
    while (true) {
        $r = ai_http('GET', $pageUrl, $auth, null, AI_DISCOVERY_TIMEOUT, AI_DISCOVERY_CONNECT_TIMEOUT);
        if ($r->error !== '') {
            return null;
        }
        $page = $r->json();
        if (!is_array($page) || !isset($page['models']) || !is_array($page['models'])) {
            break;
        }
        foreach ($page['models'] as $m) {
            $records[] = $m;
        }
        $next = $page['nextPageToken'] ?? '';
        if (!is_string($next) || $next === '') {
            break;
        }
        $pageUrl = $url . '?pageToken=' . urlencode($next);
    }

    $queue = [];  // id => is a live model
    foreach ($records as $record) {
        if (!is_array($record) || !is_string($record['name'] ?? null)) {
            continue;
        }
        $name = strtolower($record['name']);
        $id = str_starts_with($record['name'], 'models/') ? substr($record['name'], 7) : $record['name'];
        if (!str_contains($name, 'flash') || ai_contains_any($name, AI_DISCOVERY_EXCLUDED_WORDS)) {
            continue;
        }
        $methods = is_array($record['supportedGenerationMethods'] ?? null) ? $record['supportedGenerationMethods'] : [];
        $live = str_contains($name, 'live') || str_contains($name, 'audio') || in_array('bidiGenerateContent', $methods, true);
        if ($id !== '' && !array_key_exists($id, $queue)) {
            $queue[$id] = $live;
        }
    }

    $probe = json_encode(['contents' => [['parts' => [['text' => 'hi']]]]]);
    $kept = [];
    $probed = 0;
    foreach ($queue as $id => $live) {
        $id = (string) $id;
        if ($probed === AI_DISCOVERY_MAX_PROBES) {
            error_log('[fetch_models.php] Model discovery capped at 60 models.');
            break;
        }
        $probed++;
        $r = ai_http('POST', ai_generate_url($id), ['Content-Type: application/json', ...$auth], $probe,
            AI_DISCOVERY_TIMEOUT, AI_DISCOVERY_CONNECT_TIMEOUT);
        $pause();
        if ($live || $r->error !== '') {
            continue;
        }
        if (in_array($r->status, [200, 500, 503], true)
            || ($r->status === 429 && !str_contains(ai_error_message($r->json()), 'limit: 0'))) {
            $kept[] = $id;
        }
    }
    // A run that keeps nothing writes an empty list: the model list then asks
    // the proxy, and falls back to the built-in list when that fails too.
    usort($kept, 'sortByStrength');
    $json = json_encode(['updatedAt' => date('c'), 'models' => $kept], JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES);
    ai_replace_file(MODELS_JSON_PATH, $json);
    return $kept;
}

function ai_contains_any(string $haystack, array $needles): bool
{
    foreach ($needles as $n) {
        if (str_contains($haystack, $n)) {
            return true;
        }
    }
    return false;
}
