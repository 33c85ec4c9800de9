<?php
// The sanitiser's work on one body, counted inside its own pass: the
// elements its lexer makes of the text it normalised itself, the tokens its
// well-formedness pass holds (the formatting elements it reopens around blocks
// included), the data: pictures it checks, and, at each of those steps, the
// processor time and memory the body has used so far. Past any bound the pass
// stops with SanitizerBudgetExceeded and the message is shown as text.
// Counting the library's own tokens keeps the bound true to what it really
// builds, however it rewrote the text first.
declare(strict_types=1);

require_once __DIR__ . '/HtmlBudget.php';

/** The body's shape is past a bound: the same body is past it on every machine, so its text form may be kept. */
class SanitizerBudgetExceeded extends RuntimeException
{
}

/**
 * The body ran out of processor time, memory or wall-clock time: that depends
 * on the machine and its load, so its text form is shown this time only.
 */
final class SanitizerStopped extends SanitizerBudgetExceeded
{
}

final class SanitizerGuard
{
    /**
     * Elements (start and empty tags) the lexer may make of the normalised
     * text: each becomes up to three tokens (start, text, end).
     */
    public const ELEMENTS = 60000;
    /**
     * Tokens the well-formedness pass may hold at once, the ones it adds
     * (end tags, formatting elements reopened around blocks) included: about
     * 650 bytes each at the sanitiser's peak, so this keeps a body within the
     * address space of its process (SanitizerChild) and near a third of
     * 512 MB: the shape decides, not the machine. A body it has cleaned already comes back with the
     * tokens it left with, so a cached body passes when its first open did.
     */
    public const TOKENS = 150000;
    /**
     * data: URIs the library checks in one body: each costs a temporary file
     * (about 0.5 ms of processor time and a few of waiting on a loaded
     * machine). A newsletter has a few; a long thread whose every reply
     * carries its signature's logos inline, a few hundred.
     */
    public const DATA_PICTURES = 1000;
    /**
     * Processor seconds one body may take, whatever its shape: below the
     * kernel's bound of its process (SanitizerChild::CPU_SECONDS), so an
     * ordinary process ends the body itself, with the same headroom over
     * the costliest ordinary shapes.
     */
    public const CPU_SECONDS = 5.0;
    /** Memory in use (PHP's own, which the limit counts) past which the body is given up. */
    public const MEMORY_BYTES = 150 * 1024 * 1024;
    /** Steps between two looks at the clock and the memory. */
    private const CHECK_EVERY = 64;

    private int $lexed = 0;
    private int $pictures = 0;
    private int $steps = 0;
    private float $cpuStart;

    public function __construct(
        private readonly int $elements = self::ELEMENTS,
        private readonly int $tokens = self::TOKENS,
        private readonly float $cpuSeconds = self::CPU_SECONDS,
        private readonly int $memoryBytes = self::MEMORY_BYTES,
    ) {
        $this->cpuStart = self::cpuNow();
    }

    /** An element the lexer made. */
    public function lexed(): void
    {
        if (++$this->lexed > $this->elements) {
            throw new SanitizerBudgetExceeded('elements parsed');
        }
        $this->step();
    }

    /** A data: URI the library is about to check. */
    public function picture(): void
    {
        if (++$this->pictures > self::DATA_PICTURES) {
            throw new SanitizerBudgetExceeded('data pictures');
        }
    }

    /**
     * The words of one element's class and style as the parser decoded them
     * (character references included), which the attribute checks compare
     * with each other. The text form of a body past these is kept, as for
     * the budgets of the raw text (HtmlBudget).
     */
    public function carried(string $class, string $style): void
    {
        if ($class !== '' && self::words($class) > HtmlBudget::CLASS_WORDS) {
            throw new SanitizerBudgetExceeded('class words');
        }
        if ($style !== '' && self::words($style) > HtmlBudget::STYLE_WORDS) {
            throw new SanitizerBudgetExceeded('style words');
        }
    }

    /** A token the well-formedness pass meets while it holds $held tokens in all. */
    public function built(int $held): void
    {
        if ($held > $this->tokens) {
            throw new SanitizerBudgetExceeded('tokens built');
        }
        $this->step();
    }

    /** Any other unit of work (text, an end tag, a pass between strategies). */
    public function step(bool $now = false): void
    {
        if (!$now && ++$this->steps % self::CHECK_EVERY !== 0) {
            return;
        }
        if (memory_get_usage() > $this->memoryBytes) {
            throw new SanitizerStopped('memory');
        }
        if (self::cpuNow() - $this->cpuStart > $this->cpuSeconds) {
            throw new SanitizerStopped('processor time');
        }
    }

    /** Words of an attribute value. */
    private static function words(string $value): int
    {
        return (int) preg_match_all('/[^\x20\t\n\r\f]+/', $value);
    }

    /** Processor time of this process so far, user and system, in seconds. */
    private static function cpuNow(): float
    {
        $r = getrusage();
        return $r['ru_utime.tv_sec'] + $r['ru_utime.tv_usec'] / 1e6 + $r['ru_stime.tv_sec'] + $r['ru_stime.tv_usec'] / 1e6;
    }
}
