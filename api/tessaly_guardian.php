<?php
// Guardian bridge: the sibling's web app reads the chosen guardian across
// origins and, with a master session, sets it. It runs without the endpoint
// bootstrap (whose origin check would refuse the sibling), so it keeps its
// own session start, cross-origin rule and error handling: the sibling's two
// origins get a CORS grant; a write from any other origin is refused before
// the login guard, so a foreign page can never change the guardian.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/ai/http.php';
require_once __DIR__ . '/session.php';

ini_set('display_errors', '0');
// The same session store and checks as every other endpoint, or the master session is not found.
try {
    pelago_start_session();
} catch (DataFolderRefused $e) {
    pelago_refuse_session($e);
}

header('Access-Control-Allow-Methods: GET, POST, OPTIONS');
header('Access-Control-Allow-Headers: Content-Type');
header('Content-Type: application/json; charset=utf-8');

$pelagoOrigin = (string) ($_SERVER['HTTP_ORIGIN'] ?? '');
$pelagoSiblingOrigin = $pelagoOrigin !== '' && in_array($pelagoOrigin, ai_tessaly_origins(), true);
if ($pelagoSiblingOrigin) {
    header('Access-Control-Allow-Origin: ' . $pelagoOrigin);
    header('Vary: Origin');
}

$pelagoMethod = (string) ($_SERVER['REQUEST_METHOD'] ?? 'GET');
if ($pelagoMethod === 'OPTIONS') {
    http_response_code(204);
    exit;
}

// Only POST sets the guardian: any other method that is not a read changes nothing.
if ($pelagoMethod !== 'GET' && $pelagoMethod !== 'POST') {
    http_response_code(405);
    header('Allow: GET, POST, OPTIONS');
    echo json_encode(['success' => false, 'error' => 'Method not allowed.']);
    exit;
}

if ($pelagoMethod === 'POST') {
    $pelagoCrossSite = strtolower((string) ($_SERVER['HTTP_SEC_FETCH_SITE'] ?? '')) === 'cross-site';
    if (($pelagoOrigin !== '' || $pelagoCrossSite) && !$pelagoSiblingOrigin) {
        http_response_code(403);
        echo json_encode(['success' => false, 'error' => 'Blocked cross-origin request.']);
        exit;
    }
    require __DIR__ . '/require_login.php';
}

try {
    require_once __DIR__ . '/Database.php';
    require_once __DIR__ . '/ai/tessaly.php';
    $pelagoDb = Database::get();
    $pelagoSetting = static function (string $key) use ($pelagoDb): string {
        $st = $pelagoDb->prepare('SELECT value FROM mail_settings WHERE key = ?');
        $st->execute([$key]);
        return trim((string) ($st->fetchColumn() ?: ''));
    };
    if ($pelagoMethod === 'GET') {
        echo json_encode(['success' => true,
            'guardian_id' => $pelagoSetting('tessaly_guardian_id'),
            'guardian_name' => $pelagoSetting('tessaly_guardian_name')]);
        exit;
    }
    $pelagoRaw = (string) file_get_contents('php://input');
    $pelagoInput = json_decode($pelagoRaw, true);
    if (!is_array($pelagoInput)) {
        // Form fields; a body sent without the form type is parsed here.
        $pelagoInput = $_POST;
        if ($pelagoInput === [] && $pelagoRaw !== '') {
            parse_str($pelagoRaw, $pelagoInput);
        }
    }
    $pelagoId = $pelagoInput['guardian_id'] ?? '';
    $pelagoId = is_string($pelagoId) ? trim($pelagoId) : '';
    $pelagoGuardian = $pelagoId === '' ? null : tessaly_guardian_by_id($pelagoId);
    if ($pelagoGuardian === null) {
        http_response_code(400);
        echo json_encode(['success' => false, 'error' => 'Unknown guardian id.']);
        exit;
    }
    $pelagoName = is_string($pelagoGuardian['name'] ?? null) && $pelagoGuardian['name'] !== '' ? $pelagoGuardian['name'] : $pelagoId;
    // The name comes from our own data file; whatever name the caller sent is ignored.
    tessaly_write_settings($pelagoDb, ['tessaly_guardian_id' => $pelagoId, 'tessaly_guardian_name' => $pelagoName]);
    echo json_encode(['success' => true]);
} catch (Throwable $e) {
    error_log('[tessaly_guardian.php] ' . $e->getMessage());
    http_response_code(500);
    echo json_encode(['success' => false, 'error' => 'An internal error occurred.']);
}
