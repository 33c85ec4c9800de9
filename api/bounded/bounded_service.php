<?php
// The bounded-work service's processes: "supervisor <starter pid> <idle
// seconds> <bodies a member serves> <idle seconds of an extra member>" (one
// per data folder), "member <bodies>"
// (a sanitiser, html/SanitizerMember.php), "imap-member" (an IMAP
// conversation at a time, imap/Conversation.php; see Supervisor.php), or
// "imap-alone" (one conversation on standard
// input, where the service cannot run). Each setting may only lower the usual one.

declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

require_once __DIR__ . '/Supervisor.php';
require_once dirname(__DIR__) . '/html/SanitizerMember.php';

$setting = static fn (int $at, int $usual): int => max(1, min($usual, (int) ($argv[$at] ?? $usual)));
if (($argv[2] ?? '') === 'member') {
    SanitizerMember::main($setting(3, BoundedWorkService::MEMBER_BODIES));
} elseif (($argv[2] ?? '') === 'imap-member') {
    ImapConversationMember::main(null);
} elseif (($argv[2] ?? '') === 'imap-alone') {
    ImapConversationMember::main(STDIN);
} elseif (($argv[2] ?? '') === 'supervisor' && BoundedWorkService::folder() !== null) {
    BoundedWorkSupervisor::main((string) BoundedWorkService::folder(), (int) ($argv[3] ?? 0),
        $setting(4, BoundedWorkService::IDLE_SECONDS), $setting(5, BoundedWorkService::MEMBER_BODIES),
        $setting(6, BoundedWorkService::EXTRA_IDLE_SECONDS));
}
exit(1);
