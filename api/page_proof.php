<?php
// The page proof: the desktop shell binds its commands only into documents
// that the API server it started has served. Each request from the shell's
// web views carries a fresh challenge; a page document is answered with the
// challenge and its HMAC under this start's key, which only the shell and the
// processes it started know. A program that holds the port cannot answer it,
// so its pages never get the shell's commands.
//
// The built-in server drops the router's headers when it serves a static file
// itself, so page documents that carry a challenge are served from here.
declare(strict_types=1);

/** The shell hands each start's key to its PHP processes in this variable. */
const PELAGO_PAGE_PROOF_KEY_VARIABLE = 'PELAGO_PAGE_PROOF_KEY';

/** The proof for one challenge: "<challenge>.<HMAC-SHA256 hex>". */
function pelago_page_proof(string $challenge, string $key): string
{
    return $challenge . '.' . hash_hmac('sha256', 'pelago-page-proof:' . $challenge, $key);
}

/**
 * The web root file a page request names (directories by their index.html),
 * or null for anything that is not an HTML file inside the web root.
 */
function pelago_page_file(string $docRoot, string $urlPath): ?string
{
    $root = realpath($docRoot);
    if ($root === false) {
        return null;
    }
    $rel = rawurldecode($urlPath);
    if ($rel === '' || str_ends_with($rel, '/')) {
        $rel .= 'index.html';
    }
    if (!str_ends_with(strtolower($rel), '.html') || str_contains($rel, "\0")) {
        return null;
    }
    $file = realpath($root . '/' . $rel);
    if ($file === false || !str_starts_with($file, $root . DIRECTORY_SEPARATOR) || !is_file($file)) {
        return null;
    }
    return $file;
}

/**
 * Serves a page document with its proof when the request carries a challenge
 * and this server has a key; false leaves the request to the built-in server.
 */
function pelago_serve_proven_page(string $urlPath): bool
{
    $key = getenv(PELAGO_PAGE_PROOF_KEY_VARIABLE);
    $challenge = (string) ($_SERVER['HTTP_X_PELAGO_CHALLENGE'] ?? '');
    $method = (string) ($_SERVER['REQUEST_METHOD'] ?? '');
    if (!is_string($key) || $key === '' || !preg_match('/^[0-9a-f]{32}$/', $challenge)
        || ($method !== 'GET' && $method !== 'HEAD')) {
        return false;
    }
    $file = pelago_page_file((string) ($_SERVER['DOCUMENT_ROOT'] ?? ''), $urlPath);
    if ($file === null) {
        return false;
    }
    header('Content-Type: text/html; charset=UTF-8');
    // A stored copy would carry a challenge no later page has sent.
    header('Cache-Control: no-store');
    header('Content-Length: ' . (string) filesize($file));
    header('Server-Timing: pelago-proof;desc="' . pelago_page_proof($challenge, $key) . '"');
    // Whatever a page's own policy says, it connects to nothing but our
    // server: no WebSocket, beacon or event source of a script it was made
    // to run reaches another port of this machine with our cookies.
    header("Content-Security-Policy: connect-src 'self'");
    if ($method === 'GET') {
        readfile($file);
    }
    return true;
}
