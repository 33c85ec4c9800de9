<?php
// The back end's error reporter: posts a report record of its own failures to
// the report receiver. It never prints, never raises and never changes a reply.
declare(strict_types=1);

require_once __DIR__ . '/config.php';
require_once __DIR__ . '/imap/FolderNames.php';

final class PelagoErrorReporter
{
    private const MAX_REPORTS = 5;
    private const MAX_BODY_LEN = 8000;
    private const APP_VERSION = '1.0.0';

    private static int $sentCount = 0;
    /** @var array<string,true> */
    private static array $seenKeys = [];
    private static bool $isReporting = false;
    /**
     * Texts of the user's mail this process handled, each with its mask. A
     * list, not a map keyed by the text: PHP would turn a name made of digits
     * ("2024") into an integer key.
     * @var list<array{0:string,1:string}>
     */
    private static array $privateTexts = [];
    /** What a report carries in place of a text the masking failed on. */
    private const MASKED = '[masked]';
    private const MAX_PRIVATE_TEXTS = 200;

    /** Receiver address and token are settings, never literals of the source. */
    private static function endpoint(): string
    {
        return pelago_setting('PELAGO_REPORT_URL', 'report_url', 'https://reports.pelago-mail.example/error-report.php');
    }

    private static function token(): string
    {
        return pelago_setting('PELAGO_REPORT_TOKEN', 'report_token', '');
    }

    public static function register(string $source = 'php'): void
    {
        set_error_handler(static function (int $level, string $message, string $file = '', int $line = 0) use ($source): bool {
            if ((error_reporting() & $level) === 0) {
                return false;
            }
            if (!in_array($level, [E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR], true)) {
                return false;
            }
            self::sendReport(['source' => $source, 'error_type' => 'php_fatal', 'message' => $message,
                'file' => $file, 'line' => $line, 'stack' => '']);
            return false;
        });
        set_exception_handler(static function (Throwable $e) use ($source): void {
            self::sendReport(['source' => $source, 'error_type' => 'php_exception', 'message' => $e->getMessage(),
                'file' => $e->getFile(), 'line' => $e->getLine(), 'stack' => $e->getTraceAsString()]);
        });
        register_shutdown_function(static function () use ($source): void {
            $err = error_get_last();
            if ($err !== null && in_array($err['type'], [E_ERROR, E_PARSE, E_CORE_ERROR, E_COMPILE_ERROR], true)) {
                self::sendReport(['source' => $source, 'error_type' => 'php_fatal', 'message' => $err['message'],
                    'file' => $err['file'], 'line' => $err['line'], 'stack' => '']);
            }
        });
    }

    /**
     * Names a text of the user's mail (a folder name, a subject) that this
     * process handles: it is masked as "[folder]" or "[subject]" wherever it
     * appears in a report, server errors that echo it included. INBOX and the
     * other shared folder names (Sent, Junk, "INBOX.Trash" ...) tell nothing
     * and stay, so "spam_rules.json" still reads as written.
     */
    public static function keepPrivate(string $text, string $label): void
    {
        $text = trim($text);
        if (mb_strlen($text, 'UTF-8') < 2 || strcasecmp($text, 'INBOX') === 0
            || ($label === 'folder' && PelagoFolderNames::isShared($text))) {
            return;
        }
        foreach (self::$privateTexts as [$known]) {
            if ($known === $text) {
                return;
            }
        }
        if (count(self::$privateTexts) >= self::MAX_PRIVATE_TEXTS) {
            array_shift(self::$privateTexts);
        }
        self::$privateTexts[] = [$text, '[' . $label . ']'];
    }

    /**
     * The texts kept private so far, in the order named: a process that
     * handles mail for another (an IMAP conversation's member) hands them on.
     *
     * @return list<array{0:string,1:string}> text and mask
     */
    public static function privateTexts(): array
    {
        return self::$privateTexts;
    }

    /** @param array<string,mixed> $details */
    public static function sendReport(array $details): void
    {
        try {
            if (self::$sentCount >= self::MAX_REPORTS || self::$isReporting) {
                return;
            }
            $message = trim(self::text($details['message'] ?? ''), " \t\n\r\0\x0B");
            if ($message === '') {
                return;
            }
            $key = md5($message . self::text($details['file'] ?? '') . self::text($details['line'] ?? ''));
            if (isset(self::$seenKeys[$key])) {
                return;
            }
            self::$seenKeys[$key] = true;

            try {
                $masked = [
                    self::cut(self::sanitize($message), 2000),
                    self::cut(self::sanitizePath(self::text($details['file'] ?? '')), 500),
                    self::cut(self::sanitize(self::text($details['stack'] ?? '')), 4000),
                ];
            } catch (Throwable) {
                // A fault of the masking must neither silence the report nor let an unmasked text out.
                $masked = [self::MASKED, '', ''];
            }
            $record = [
                'source' => isset($details['source']) ? self::text($details['source']) : 'php',
                'error_type' => isset($details['error_type']) ? self::text($details['error_type']) : 'php_error',
                'app_version' => self::APP_VERSION,
                'message' => $masked[0],
                'file' => $masked[1],
                'line' => (int) ($details['line'] ?? 0),
                'stack' => $masked[2],
                'timestamp' => time(),
            ];
            $json = json_encode($record);
            if ($json === false || strlen($json) > self::MAX_BODY_LEN) {
                return;
            }
            self::$isReporting = true;
            self::$sentCount++;
            try {
                self::postJson($json);
            } catch (Throwable) {
            } finally {
                self::$isReporting = false;
            }
        } catch (Throwable) {
            self::$isReporting = false;
        }
    }

    private static function text(mixed $v): string
    {
        return is_scalar($v) ? (string) $v : '';
    }

    /** Cut to at most $max bytes, never inside a UTF-8 character. */
    private static function cut(string $s, int $max): string
    {
        if (strlen($s) <= $max) {
            return $s;
        }
        $s = substr($s, 0, $max);
        // Drop a trailing partial sequence: continuation bytes and the lead byte before them.
        $i = strlen($s) - 1;
        $cont = 0;
        while ($i >= 0 && (ord($s[$i]) & 0xC0) === 0x80) {
            $i--;
            $cont++;
        }
        if ($i >= 0) {
            $lead = ord($s[$i]);
            $need = $lead >= 0xF0 ? 3 : ($lead >= 0xE0 ? 2 : ($lead >= 0xC0 ? 1 : 0));
            if ($need !== $cont) {
                $s = substr($s, 0, $i);
            }
        }
        return $s;
    }

    /** Name endings that are our own files in paths and traces, not hosts. */
    private const FILE_ENDINGS = ['php', 'phar', 'js', 'json', 'html', 'css', 'sqlite', 'eml', 'mbox', 'txt', 'log', 'ini', 'key', 'py', 'so'];

    /**
     * Masks what would tell whom the user corresponds with, where, or about
     * what: folder names and subjects, e-mail addresses, IPv4 addresses,
     * ports, and host names where a host stands. Code names share a host's
     * shape (`h.folder`, `data.models`), so a dotted name counts as a host
     * only after "@" or "://", before a port (":993", or c-client's ",993"),
     * or with three labels or more.
     */
    private static function sanitize(string $text): string
    {
        $text = self::maskMailTexts($text);
        $text = (string) preg_replace('/[A-Za-z0-9.!#$%&\'*+\/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/', '[email]', $text);
        $text = (string) preg_replace('/\b\d{1,3}(?:\.\d{1,3}){3}\b/', '[ip]', $text);
        $text = (string) preg_replace_callback('/\b(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\.)+([A-Za-z]{2,24})\b/',
            static function (array $m) use ($text): string {
                [$name, $at] = $m[0];
                if (in_array(strtolower($m[1][0]), self::FILE_ENDINGS, true)) {
                    return $name;
                }
                $before = substr($text, max(0, $at - 3), min(3, $at));
                $after = substr($text, $at + strlen($name), 7);
                $hostPlace = str_ends_with($before, '@') || $before === '://' || preg_match('/^[:,]\d{1,5}(?!\d)/', $after) === 1;
                return $hostPlace || substr_count($name, '.') >= 2 ? '[host]' : $name;
            }, $text, -1, $count, PREG_OFFSET_CAPTURE);
        return (string) preg_replace('/:\d{2,5}(?=[^0-9]|$)/', ':[port]', $text);
    }

    /**
     * Folder names and subjects: those this process was told of, then the
     * places our own messages and mail headers put them, for names it was not.
     */
    private static function maskMailTexts(string $text): string
    {
        $private = self::$privateTexts;
        // Longest first: a name that contains another is masked whole.
        usort($private, static fn (array $a, array $b): int => strlen($b[0]) <=> strlen($a[0]));
        foreach ($private as [$secret, $mask]) {
            $out = preg_replace('/(?<![\p{L}\p{N}])' . preg_quote($secret, '/') . '(?![\p{L}\p{N}])/iu', $mask, $text);
            $text = is_string($out) ? $out : str_ireplace($secret, $mask, $text);
        }
        $text = (string) preg_replace('/\b((?:folder|mailbox) )"[^"]*"/i', '$1"[folder]"', $text);
        // "Failed to open IMAP folder: <name>. <errors>", "... folder to: <mailbox>. <errors>"
        $text = (string) preg_replace('/(IMAP folder(?: to)?: )(?!\[folder\])[^\r\n]*?(?=\. |\.?$)/m', '$1[folder]', $text);
        return (string) preg_replace('/^(\s*Subject:)[^\r\n]*/mi', '$1 [subject]', $text);
    }

    private static function sanitizePath(string $path): string
    {
        $path = str_replace('\\', '/', $path);
        $path = (string) preg_replace('#^[a-zA-Z]:/Users/[^/]+#i', '~', $path);
        // The Linux home folders are shortened the same way.
        return (string) preg_replace('#^(/home/[^/]+|/root)(?=/|$)#', '~', $path);
    }

    private static function postJson(string $json): void
    {
        $headers = ['Content-Type: application/json', 'X-Pelago-Report-Token: ' . self::token()];
        if (function_exists('curl_init')) {
            $ch = @curl_init(self::endpoint());
            if ($ch !== false) {
                @curl_setopt_array($ch, [
                    CURLOPT_POST => true,
                    CURLOPT_POSTFIELDS => $json,
                    CURLOPT_HTTPHEADER => $headers,
                    CURLOPT_TIMEOUT => 3,
                    CURLOPT_CONNECTTIMEOUT => 2,
                    CURLOPT_SSL_VERIFYPEER => true,
                    CURLOPT_SSL_VERIFYHOST => 2,
                    CURLOPT_RETURNTRANSFER => true,
                ]);
                @curl_exec($ch);
                @curl_close($ch);
                return;
            }
        }
        $ctx = stream_context_create(['http' => [
            'method' => 'POST',
            'header' => implode("\r\n", $headers) . "\r\n",
            'content' => $json,
            'timeout' => 3,
            'ignore_errors' => true,
        ]]);
        @file_get_contents(self::endpoint(), false, $ctx);
    }
}
