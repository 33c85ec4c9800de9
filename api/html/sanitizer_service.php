<?php
// The bounded-work service's processes: "supervisor <starter pid> <idle
// seconds> <bodies a member serves>" (one per data folder), "member <bodies>"
// (a sanitiser), "imap-member" (an IMAP conversation at a time; see
// SanitizerSupervisor.php), or "imap-alone" (one conversation on standard
// input, where the service cannot run). Each setting may only lower the usual one.

declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

require_once __DIR__ . '/SanitizerSupervisor.php';

$setting = static fn (int $at, int $usual): int => max(1, min($usual, (int) ($argv[$at] ?? $usual)));
if (($argv[2] ?? '') === 'member') {
    ImapSanitizerMember::main($setting(3, ImapSanitizerService::MEMBER_BODIES));
} elseif (($argv[2] ?? '') === 'imap-member') {
    ImapConversationMember::main(null);
} elseif (($argv[2] ?? '') === 'imap-alone') {
    ImapConversationMember::main(STDIN);
} elseif (($argv[2] ?? '') === 'supervisor' && ImapSanitizerService::folder() !== null) {
    ImapSanitizerSupervisor::main((string) ImapSanitizerService::folder(), (int) ($argv[3] ?? 0),
        $setting(4, ImapSanitizerService::IDLE_SECONDS), $setting(5, ImapSanitizerService::MEMBER_BODIES));
}
exit(1);
