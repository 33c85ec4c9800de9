<?php
// The sanitiser's own process: one HTML body on standard input, one status
// line and the sanitised body on standard output. ImapSanitizerChild starts
// it under the kernel's limits of processor time and address space and ends
// it past a wall-clock deadline. Status lines: "ok" (the body follows),
// "shape <budget>" (a shape past a budget: the same on every machine),
// "stopped <bound>" (out of processor time or memory: this machine, this
// time), "error <message>".
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

require_once __DIR__ . '/Sanitizer.php';

(static function (): void {
    $html = stream_get_contents(STDIN);
    if (!is_string($html)) {
        $reply = "error standard input unreadable\n";
    } else {
        try {
            $reply = "ok\n" . ImapHtmlSanitizer::sanitize($html);
        } catch (ImapSanitizerStopped $e) {
            $reply = 'stopped ' . $e->getMessage() . "\n";
        } catch (ImapSanitizerBudgetExceeded $e) {
            $reply = 'shape ' . $e->getMessage() . "\n";
        } catch (Throwable $e) {
            $reply = 'error ' . str_replace("\n", ' ', $e->getMessage()) . "\n";
        }
    }
    for ($at = 0, $len = strlen($reply); $at < $len; $at += $n) {
        $n = fwrite(STDOUT, substr($reply, $at, 1 << 20));
        if ($n === false || $n === 0) {
            exit(1);
        }
    }
})();
