<?php
// The checks every web request passes before anything else runs, static
// files and the archive itself included: the Host check (a page that rebinds
// its own DNS name to 127.0.0.1 reaches us with its own name in Host) and the
// refusal of cross-site requests to the endpoints (a foreign page's <img> or
// form must not mark mail read or fill the address book). Kept free of the
// configuration and the store so the router can afford it on every request.
declare(strict_types=1);

/** The dev host's name (config.php's PELAGO_DEV_HOST). */
const PELAGO_GUARD_DEV_HOST = 'pelago.localhost';

/**
 * The one endpoint that sibling origins may call across sites: the guardian
 * bridge answers them under its own CORS rule.
 */
const PELAGO_CROSS_SITE_ENDPOINTS = ['tessaly_guardian.php'];

/**
 * The one endpoint that serves an image itself: an attachment part shown
 * inline. Image loads may reach it; every other content load is refused.
 */
const PELAGO_IMAGE_ENDPOINTS = ['attachment.php'];

function pelago_refuse_request(): never
{
    http_response_code(403);
    header('Content-Type: application/json; charset=utf-8');
    echo json_encode(['success' => false, 'error' => 'Blocked cross-origin request.']);
    exit;
}

/** Only our loopback names at our port (and the dev host) pass. */
function pelago_host_allowed(string $host, string $port): bool
{
    $host = strtolower($host);
    if ($host === PELAGO_GUARD_DEV_HOST || $host === PELAGO_GUARD_DEV_HOST . ':' . $port) {
        return true;
    }
    return in_array($host, ['127.0.0.1:' . $port, 'localhost:' . $port], true);
}

/**
 * True when the browser marks the request as coming from another site. An
 * endpoint named in PELAGO_CROSS_SITE_ENDPOINTS ($endpoint: its file name) is
 * left to its own rule.
 */
function pelago_cross_site_refused(?string $endpoint): bool
{
    $site = strtolower((string) ($_SERVER['HTTP_SEC_FETCH_SITE'] ?? ''));
    return $site === 'cross-site' && !in_array(strtolower((string) $endpoint), PELAGO_CROSS_SITE_ENDPOINTS, true);
}

/**
 * True when the browser's fetch metadata marks the request as a load of
 * content: any destination but "empty" (image, style, font, audio, video,
 * track, object, embed, frame, document, script, ...), or a no-cors request
 * without one (a prefetch, a beacon, a ping). Our pages ask the API only
 * with fetch and XHR ("empty", cors) and same-origin download links
 * ("empty", navigate). Both engines send the metadata on every subresource
 * load, redirected ones too; a request without any (another client, or a
 * download in WebKitGTK) loads no content. An image load of an endpoint in
 * PELAGO_IMAGE_ENDPOINTS ($endpoint: its file name) is left to it.
 */
function pelago_content_load_refused(string $endpoint): bool
{
    $dest = strtolower(trim((string) ($_SERVER['HTTP_SEC_FETCH_DEST'] ?? '')));
    $mode = strtolower(trim((string) ($_SERVER['HTTP_SEC_FETCH_MODE'] ?? '')));
    if ($dest === '' || $dest === 'empty') {
        return $mode === 'no-cors';
    }
    return !($dest === 'image' && in_array($endpoint, PELAGO_IMAGE_ENDPOINTS, true));
}

function pelago_guard_request(?string $endpoint): void
{
    if (!pelago_host_allowed((string) ($_SERVER['HTTP_HOST'] ?? ''), (string) ($_SERVER['SERVER_PORT'] ?? ''))) {
        pelago_refuse_request();
    }
    if ($endpoint !== null && (pelago_cross_site_refused($endpoint) || pelago_content_load_refused($endpoint))) {
        pelago_refuse_request();
    }
}
