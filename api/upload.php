<?php
// Image upload relay: takes one picture from the image studio as Base64,
// checks that it is a picture of acceptable size and forwards it to the public
// image host with the user's API key, answering the host's public address.
// Opt-in (freeimage_relay_enabled "1"); stores nothing. The host's address is
// a setting (PELAGO_FREEIMAGE_URL, else the build's value, else the default).
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/ai/http.php';

const UPLOAD_SERVICE_NAME = 'FreeImage';
const UPLOAD_MAX_BASE64 = 7000000;
const UPLOAD_TIMEOUT_SECONDS = 30;

/** A refusal of the relay: its status, its sentence and whether it carries success false. */
final class UploadRefusal extends RuntimeException
{
    public function __construct(public readonly int $status, string $message, public readonly bool $withSuccess = false)
    {
        parent::__construct($message);
    }
}

function upload_host_url(): string
{
    return rtrim(pelago_setting('PELAGO_FREEIMAGE_URL', 'freeimage_url', 'https://freeimage.host'), '/') . '/api/1/upload';
}

function upload_cors_headers(): void
{
    $origin = (string) ($_SERVER['HTTP_ORIGIN'] ?? '');
    if ($origin !== '' && pelago_origin_allowed($origin, (string) ($_SERVER['SERVER_PORT'] ?? ''))) {
        header('Access-Control-Allow-Origin: ' . $origin);
        header('Vary: Origin');
    } else {
        header('Access-Control-Allow-Origin: ' . APP_ORIGIN);
    }
    header('Access-Control-Allow-Methods: POST, OPTIONS');
    header('Access-Control-Allow-Headers: Content-Type');
}

/** The Base64 text of the request, its data-URL prefix removed. */
function upload_base64_from_request(string $body): string
{
    $doc = json_decode($body, true);
    $data = is_array($doc) ? ($doc['imageBase64'] ?? null) : null;
    if (is_array($data)) {
        // A list or an object is no picture; answered, not left to the error hooks.
        throw new UploadRefusal(400, 'imageBase64 must be text.');
    }
    if (empty($data)) {
        throw new UploadRefusal(400, 'No imageBase64 data provided');
    }
    $text = preg_replace('/^data:image\/\w+;base64,/', '', (string) $data, 1);
    if (strlen($text) > UPLOAD_MAX_BASE64) {
        throw new UploadRefusal(413, 'Image is too large.');
    }
    return $text;
}

const UPLOAD_ONLY_RASTER = 'Only PNG, JPEG, GIF and WebP images can be uploaded.';

/**
 * Only the raster types the image studio makes pass, judged by their bytes:
 * an SVG is an image too, but one that can carry script to whoever opens
 * its public address.
 */
function upload_check_picture(string $base64): void
{
    $bytes = base64_decode($base64, true);
    if ($bytes === false || $bytes === '') {
        throw new UploadRefusal(400, 'Invalid image data.');
    }
    if (upload_raster_type($bytes) !== null) {
        return;
    }
    $type = (new finfo(FILEINFO_MIME_TYPE))->buffer($bytes);
    throw new UploadRefusal(400, is_string($type) && str_starts_with($type, 'image/') ? UPLOAD_ONLY_RASTER : 'Uploaded data is not an image.');
}

/** "png", "jpeg", "gif" or "webp" when the bytes begin as such a file does, else null. */
function upload_raster_type(string $bytes): ?string
{
    return match (true) {
        str_starts_with($bytes, "\x89PNG\r\n\x1a\n") => 'png',
        str_starts_with($bytes, "\xFF\xD8\xFF") => 'jpeg',
        str_starts_with($bytes, 'GIF87a'), str_starts_with($bytes, 'GIF89a') => 'gif',
        str_starts_with($bytes, 'RIFF') && substr($bytes, 8, 4) === 'WEBP' => 'webp',
        default => null,
    };
}

/** The stored setting, or null when the store cannot be read. */
function upload_setting(string $key): ?string
{
    try {
        $st = Database::get()->prepare('SELECT value FROM mail_settings WHERE key = ?');
        $st->execute([$key]);
        $value = $st->fetchColumn();
        return is_string($value) ? $value : '';
    } catch (Throwable) {
        return null;
    }
}

function upload_api_key(): string
{
    $stored = upload_setting('freeimage_api_key');
    $key = '';
    if ($stored !== null && $stored !== '') {
        try {
            $key = decrypt_payload($stored);
        } catch (Throwable) {
            $key = '';
        }
    }
    if (empty($key)) {
        $env = getenv('PELAGO_FREEIMAGE_KEY');
        $key = is_string($env) ? $env : '';
    }
    if (empty($key)) {
        throw new UploadRefusal(503, UPLOAD_SERVICE_NAME . ' API key is not configured.');
    }
    return $key;
}

function upload_check_opt_in(): void
{
    $enabled = upload_setting('freeimage_relay_enabled');
    if ($enabled === null || trim($enabled) !== '1') {
        throw new UploadRefusal(403, 'Third-party image hosting is not enabled.');
    }
}

/** @return array{success:true, url:string, image:mixed} */
function upload_to_host(string $key, string $base64): array
{
    $host = upload_host_url();
    $answer = ai_http('POST', $host, [], ['key' => $key, 'action' => 'upload', 'source' => $base64, 'format' => 'json'], UPLOAD_TIMEOUT_SECONDS);
    $reply = $answer->error === '' ? $answer->body : false;
    $status = $answer->status;
    $error = $answer->error;

    if ($reply === false) {
        error_log('[upload.php] ' . UPLOAD_SERVICE_NAME . ' (' . (string) parse_url($host, PHP_URL_HOST) . ') cURL error: ' . $error);
        throw new UploadRefusal(502, 'Image upload failed.');
    }
    $doc = json_decode((string) $reply, true);
    $image = is_array($doc) ? ($doc['image'] ?? null) : null;
    $url = is_array($image) ? ($image['url'] ?? null) : null;
    if ($status === 200 && is_string($url) && $url !== '') {
        return ['success' => true, 'url' => $url, 'image' => $image];
    }
    if ($status === 401 || $status === 403) {
        // Not passed on as it is: the page takes our own 401 for an ended login.
        throw new UploadRefusal(502, UPLOAD_SERVICE_NAME . ' refused the API key.', true);
    }
    // The host's own status, a 200 without an address included: the studio
    // reads `success`, and keeps the picture inline when it is false.
    throw new UploadRefusal($status > 0 ? $status : 500, UPLOAD_SERVICE_NAME . ' upload failed', true);
}

header('Content-Type: application/json');
upload_cors_headers();

if (($_SERVER['REQUEST_METHOD'] ?? '') === 'OPTIONS') {
    http_response_code(200);
    exit;
}

require __DIR__ . '/require_login.php';
// Header set again: the guard's own refusal names a charset, our answers do not.
header('Content-Type: application/json');

try {
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
        header('Allow: POST');
        throw new UploadRefusal(405, 'Method not allowed');
    }
    $base64 = upload_base64_from_request((string) file_get_contents('php://input'));
    upload_check_picture($base64);
    $key = upload_api_key();
    session_write_close();
    upload_check_opt_in();
    echo json_encode(upload_to_host($key, $base64), JSON_UNESCAPED_SLASHES);
} catch (UploadRefusal $r) {
    http_response_code($r->status);
    echo json_encode($r->withSuccess ? ['success' => false, 'error' => $r->getMessage()] : ['error' => $r->getMessage()]);
}
