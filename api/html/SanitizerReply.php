<?php
// One body's answer from a sanitiser process, in one form whichever process
// made it (the warm members of BoundedWorkService, or a process of its own,
// SanitizerChild): a status line, then after "ok" the sanitised body of
// exactly the length the line names, so that an answer cut short is never
// taken for a body. Status lines: "ok <length>", "shape <budget>" (a shape
// past a budget: the same on every machine), "stopped <bound>" (out of
// processor time, memory or time: this machine, this time), "error <message>".
declare(strict_types=1);

require_once __DIR__ . '/SanitizerGuard.php';

final class SanitizerReply
{
    /** The answer to one body, sanitised in this process. */
    public static function of(string $html): string
    {
        require_once __DIR__ . '/Sanitizer.php';
        try {
            $clean = HtmlSanitizer::sanitize($html);
            return 'ok ' . strlen($clean) . "\n" . $clean;
        } catch (SanitizerStopped $e) {
            return 'stopped ' . self::line($e->getMessage()) . "\n";
        } catch (SanitizerBudgetExceeded $e) {
            return 'shape ' . self::line($e->getMessage()) . "\n";
        } catch (Throwable $e) {
            return 'error ' . self::line($e->getMessage()) . "\n";
        }
    }

    /** A status line saying the body was stopped at $bound. */
    public static function stopped(string $bound): string
    {
        return 'stopped ' . self::line($bound) . "\n";
    }

    /**
     * The sanitised body a whole answer carries; throws what the answer says
     * stopped the body. Null when $reply is no whole answer (none, cut short,
     * or not of this form).
     */
    public static function body(string $reply): ?string
    {
        $end = strpos($reply, "\n");
        if ($end === false) {
            return null;
        }
        [$kind, $detail] = array_pad(explode(' ', substr($reply, 0, $end), 2), 2, '');
        switch ($kind) {
            case 'ok':
                return preg_match('/^\d{1,10}$/', $detail) === 1 && strlen($reply) - $end - 1 === (int) $detail
                    ? substr($reply, $end + 1) : null;
            case 'shape':
                throw new SanitizerBudgetExceeded($detail);
            case 'stopped':
                throw new SanitizerStopped($detail);
            case 'error':
                throw new RuntimeException($detail);
        }
        return null;
    }

    private static function line(string $text): string
    {
        return str_replace(["\r", "\n"], ' ', $text);
    }
}
