<?php
// The mail endpoint: one action per request, chosen by `action`; each action
// lives in a file under mail/ and answers the JSON reply. One catch-all turns
// every failure into a reported, masked 400 reply.
declare(strict_types=1);

require_once __DIR__ . '/bootstrap.php';
require_once __DIR__ . '/require_login.php';
require_once __DIR__ . '/mail/common.php';

/** action => [file under mail/, handler function]; aliases share a handler. */
const MAIL_ACTIONS = [
    // accounts and discovery
    'list_accounts' => ['accounts', 'mail_list_accounts'],
    'get_account' => ['accounts', 'mail_get_account'],
    'discover_mail_settings' => ['accounts', 'mail_discover_mail_settings'],
    'reorder_accounts' => ['accounts', 'mail_reorder_accounts'],
    'save_account' => ['accounts', 'mail_save_account'],
    'save_settings' => ['accounts', 'mail_save_account'],
    'switch_account' => ['accounts', 'mail_switch_account'],
    'delete_account' => ['accounts', 'mail_delete_account'],
    'clear_account_cache' => ['accounts', 'mail_clear_account_cache'],
    // synchronisation
    'poll_events' => ['sync', 'mail_poll_events'],
    'sync' => ['sync', 'mail_sync'],
    'sync_all' => ['sync', 'mail_sync_all'],
    // list, search, categories
    'search_imap' => ['messages', 'mail_search_imap'],
    'list_headers' => ['messages', 'mail_list_headers'],
    'list_categories' => ['messages', 'mail_list_categories'],
    'save_category' => ['messages', 'mail_save_category'],
    'delete_category' => ['messages', 'mail_delete_category'],
    // reading and message actions
    'get_body' => ['read', 'mail_get_body'],
    'delete' => ['read', 'mail_delete'],
    'empty_folder' => ['read', 'mail_empty_folder'],
    'mark_read' => ['read', 'mail_mark_read'],
    'toggle_read' => ['read', 'mail_mark_read'],
    'archive' => ['read', 'mail_archive'],
    'toggle_flag' => ['read', 'mail_toggle_flag'],
    'toggle_important' => ['read', 'mail_toggle_important'],
    // compose, drafts, outbox
    'get_drafts' => ['compose', 'mail_get_drafts'],
    'outbox_status' => ['compose', 'mail_outbox_status'],
    'list_outbox' => ['compose', 'mail_list_outbox'],
    'send_mail' => ['compose', 'mail_send_mail'],
    'save_draft' => ['compose', 'mail_save_draft'],
    'delete_draft' => ['compose', 'mail_delete_draft'],
    'queue_mail' => ['compose', 'mail_queue_mail'],
    'process_outbox' => ['compose', 'mail_process_outbox'],
    'delete_outbox' => ['compose', 'mail_delete_outbox'],
    // address book
    'list_contacts' => ['contacts', 'mail_list_contacts'],
    'list_groups' => ['contacts', 'mail_list_groups'],
    'list_group_members' => ['contacts', 'mail_list_group_members'],
    'import_contacts' => ['contacts', 'mail_import_contacts'],
    'save_group' => ['contacts', 'mail_save_group'],
    'delete_group' => ['contacts', 'mail_delete_group'],
    'add_group_member' => ['contacts', 'mail_add_group_member'],
    'remove_group_member' => ['contacts', 'mail_remove_group_member'],
    'save_contact' => ['contacts', 'mail_save_contact'],
    'delete_contact' => ['contacts', 'mail_delete_contact'],
    // import and export
    'export_eml' => ['transfer', 'mail_export_eml'],
    'export_mbox' => ['transfer', 'mail_export_mbox'],
    'import_mbox' => ['transfer', 'mail_import_mbox'],
    // settings, signatures, templates
    'get_settings' => ['settings', 'mail_get_settings'],
    'list_signatures' => ['settings', 'mail_list_signatures'],
    'list_templates' => ['settings', 'mail_list_templates'],
    'save_setting' => ['settings', 'mail_save_setting'],
    'save_signature' => ['settings', 'mail_save_signature'],
    'delete_signature' => ['settings', 'mail_delete_signature'],
    'set_default_signature' => ['settings', 'mail_set_default_signature'],
    'save_template' => ['settings', 'mail_save_template'],
    'delete_template' => ['settings', 'mail_delete_template'],
    // Clear Guard
    'clear_guard_stats' => ['clear_guard', 'mail_clear_guard_stats'],
    'unblock_sender' => ['clear_guard', 'mail_unblock_sender'],
    // AI assistant and sibling link
    'get_gemini_key' => ['ai', 'mail_get_gemini_key'],
    'list_models' => ['ai', 'mail_list_models'],
    'get_tessaly_guardian' => ['ai', 'mail_get_tessaly_guardian'],
    'validate_gemini_key' => ['ai', 'mail_validate_gemini_key'],
    'set_tessaly_guardian' => ['ai', 'mail_set_tessaly_guardian'],
    'link_tessaly_key' => ['ai', 'mail_link_tessaly_key'],
    'save_tessaly_new' => ['ai', 'mail_save_tessaly_new'],
    'unlink_tessaly' => ['ai', 'mail_unlink_tessaly'],
    'open_tessaly' => ['ai', 'mail_open_tessaly'],
    'proofread' => ['ai', 'mail_proofread'],
    'suggest_reply' => ['ai', 'mail_suggest_reply'],
];

const MAIL_POST_ONLY = [
    'reorder_accounts', 'save_account', 'save_settings', 'switch_account', 'delete_account', 'clear_account_cache',
    'sync', 'sync_all',
    'save_category', 'delete_category',
    'delete', 'empty_folder', 'mark_read', 'toggle_read', 'archive', 'toggle_flag', 'toggle_important',
    'send_mail', 'save_draft', 'delete_draft', 'queue_mail', 'process_outbox', 'delete_outbox',
    'save_group', 'delete_group', 'add_group_member', 'remove_group_member', 'save_contact', 'delete_contact',
    'import_mbox',
    'save_setting', 'save_signature', 'delete_signature', 'set_default_signature', 'save_template', 'delete_template',
    'unblock_sender',
    'validate_gemini_key', 'set_tessaly_guardian', 'link_tessaly_key', 'save_tessaly_new', 'unlink_tessaly',
    'open_tessaly', 'proofread', 'suggest_reply',
];

header('Content-Type: application/json; charset=utf-8');

$action = $_GET['action'] ?? ($_POST['action'] ?? 'list_headers');
$action = is_string($action) ? $action : '';

if (in_array($action, MAIL_POST_ONLY, true) && ($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'POST') {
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
