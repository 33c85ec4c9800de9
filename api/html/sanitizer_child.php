<?php
// The sanitiser's process of one body: the body on standard input, the answer
// (SanitizerReply) on standard output. SanitizerChild starts it under
// the kernel's limits of processor time and address space and ends it past a
// wall-clock deadline.
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

require_once __DIR__ . '/SanitizerReply.php';

(static function (): void {
    $html = stream_get_contents(STDIN);
    $reply = is_string($html) ? SanitizerReply::of($html) : "error standard input unreadable\n";
    for ($at = 0, $len = strlen($reply); $at < $len; $at += $n) {
        $n = fwrite(STDOUT, substr($reply, $at, 1 << 20));
        if ($n === false || $n === 0) {
            exit(1);
        }
    }
})();
