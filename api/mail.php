<?php
// The mail endpoint: one action per request, chosen by `action`; each action
// lives in a file under mail/ and answers the JSON reply. One catch-all turns
// every failure into a reported, masked 400 reply.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/mail/common.php';

/**
 * action => [file under mail/, handler function, 'POST' when the action writes];
 * aliases share a handler. An action that changes stored data, settings, files
 * or the server's mail answers only POST: a page's image or link address is a
 * GET, and it must never change anything.
 */
const MAIL_ACTIONS = [
    // accounts and discovery
    'list_accounts' => ['accounts', 'mail_list_accounts'],
    'get_account' => ['accounts', 'mail_get_account'],
    'discover_mail_settings' => ['accounts', 'mail_discover_mail_settings'],
    'reorder_accounts' => ['accounts', 'mail_reorder_accounts', 'POST'],
    'save_account' => ['accounts', 'mail_save_account', 'POST'],
    'save_settings' => ['accounts', 'mail_save_account', 'POST'],
    'switch_account' => ['accounts', 'mail_switch_account', 'POST'],
    'delete_account' => ['accounts', 'mail_delete_account', 'POST'],
    'clear_account_cache' => ['accounts', 'mail_clear_account_cache', 'POST'],
    // synchronisation
    'poll_events' => ['sync', 'mail_poll_events', 'POST'],
    'sync' => ['sync', 'mail_sync', 'POST'],
    'sync_all' => ['sync', 'mail_sync_all', 'POST'],
    // list, search, categories
    'search_imap' => ['messages', 'mail_search_imap'],
    'list_headers' => ['messages', 'mail_list_headers'],
    'list_categories' => ['messages', 'mail_list_categories'],
    'save_category' => ['messages', 'mail_save_category', 'POST'],
    'delete_category' => ['messages', 'mail_delete_category', 'POST'],
    // reading and message actions
    'get_body' => ['read', 'mail_get_body'],
    'delete' => ['read', 'mail_delete', 'POST'],
    'empty_folder' => ['read', 'mail_empty_folder', 'POST'],
    'mark_read' => ['read', 'mail_mark_read', 'POST'],
    'toggle_read' => ['read', 'mail_mark_read', 'POST'],
    'archive' => ['read', 'mail_archive', 'POST'],
    'toggle_flag' => ['read', 'mail_toggle_flag', 'POST'],
    'toggle_important' => ['read', 'mail_toggle_important', 'POST'],
    // compose, drafts, outbox
    'get_drafts' => ['compose', 'mail_get_drafts'],
    'outbox_status' => ['compose', 'mail_outbox_status'],
    'list_outbox' => ['compose', 'mail_list_outbox'],
    'send_mail' => ['compose', 'mail_send_mail', 'POST'],
    'save_draft' => ['compose', 'mail_save_draft', 'POST'],
    'delete_draft' => ['compose', 'mail_delete_draft', 'POST'],
    'queue_mail' => ['compose', 'mail_queue_mail', 'POST'],
    'process_outbox' => ['compose', 'mail_process_outbox', 'POST'],
    'delete_outbox' => ['compose', 'mail_delete_outbox', 'POST'],
    // address book
    'list_contacts' => ['contacts', 'mail_list_contacts'],
    'list_groups' => ['contacts', 'mail_list_groups'],
    'list_group_members' => ['contacts', 'mail_list_group_members'],
    'import_contacts' => ['contacts', 'mail_import_contacts', 'POST'],
    'save_group' => ['contacts', 'mail_save_group', 'POST'],
    'delete_group' => ['contacts', 'mail_delete_group', 'POST'],
    'add_group_member' => ['contacts', 'mail_add_group_member', 'POST'],
    'remove_group_member' => ['contacts', 'mail_remove_group_member', 'POST'],
    'save_contact' => ['contacts', 'mail_save_contact', 'POST'],
    'delete_contact' => ['contacts', 'mail_delete_contact', 'POST'],
    // import and export
    'export_eml' => ['transfer', 'mail_export_eml'],
    'export_mbox' => ['transfer', 'mail_export_mbox'],
    'import_mbox' => ['transfer', 'mail_import_mbox', 'POST'],
    // settings, signatures, templates
    'get_settings' => ['settings', 'mail_get_settings'],
    'list_signatures' => ['settings', 'mail_list_signatures'],
    'list_templates' => ['settings', 'mail_list_templates'],
    'save_setting' => ['settings', 'mail_save_setting', 'POST'],
    'save_signature' => ['settings', 'mail_save_signature', 'POST'],
    'delete_signature' => ['settings', 'mail_delete_signature', 'POST'],
    'set_default_signature' => ['settings', 'mail_set_default_signature', 'POST'],
    'save_template' => ['settings', 'mail_save_template', 'POST'],
    'delete_template' => ['settings', 'mail_delete_template', 'POST'],
    // Clear Guard
    'clear_guard_stats' => ['clear_guard', 'mail_clear_guard_stats'],
    'unblock_sender' => ['clear_guard', 'mail_unblock_sender', 'POST'],
    // AI assistant and sibling link
    'get_gemini_key' => ['ai', 'mail_get_gemini_key'],
    'list_models' => ['ai', 'mail_list_models'],
    'get_tessaly_guardian' => ['ai', 'mail_get_tessaly_guardian'],
    'validate_gemini_key' => ['ai', 'mail_validate_gemini_key', 'POST'],
    'set_tessaly_guardian' => ['ai', 'mail_set_tessaly_guardian', 'POST'],
    'link_tessaly_key' => ['ai', 'mail_link_tessaly_key', 'POST'],
    'save_tessaly_new' => ['ai', 'mail_save_tessaly_new', 'POST'],
    'unlink_tessaly' => ['ai', 'mail_unlink_tessaly', 'POST'],
    'open_tessaly' => ['ai', 'mail_open_tessaly', 'POST'],
    'proofread' => ['ai', 'mail_proofread', 'POST'],
    'suggest_reply' => ['ai', 'mail_suggest_reply', 'POST'],
];

header('Content-Type: application/json; charset=utf-8');

$action = $_GET['action'] ?? ($_POST['action'] ?? 'list_headers');
$action = is_string($action) ? $action : '';

if ((MAIL_ACTIONS[$action][2] ?? null) === 'POST' && ($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
    http_response_code(405);
    header('Allow: POST');
    echo json_encode(['success' => false, 'error' => 'This action requires POST.']);
    exit;
}

try {
    $db = Database::get();
    $entry = MAIL_ACTIONS[$action] ?? null;
    if ($entry === null) {
        throw new MailError('Unknown action: ' . htmlspecialchars($action, ENT_QUOTES | ENT_SUBSTITUTE));
    }
    [$file, $handler] = $entry;
    $path = __DIR__ . '/mail/' . $file . '.php';
    if (is_file($path)) {
        require_once $path;
    }
    if (!function_exists($handler)) {
        throw new MailError('This action is not available in this version.');
    }
    $reply = $handler($db);
    if (is_array($reply)) {
        mail_send_json($reply);
    }
} catch (Throwable $e) {
    mail_fail($e);
}
