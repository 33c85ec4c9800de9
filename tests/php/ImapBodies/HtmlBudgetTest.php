<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\HtmlShapes;
use Pelago\Tests\Support\Newsletters;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The sanitiser's budgets, both ways on one table: each body past a budget is
 * caught by that budget, and ordinary mail, heavy newsletters included, is
 * within all of them.
 */
final class HtmlBudgetTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('budget-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        require_once PELAGO_REPO . '/api/html/Sanitizer.php';
    }

    /** @return array<string,array{0:string,1:?string}> */
    public static function bodies(): array
    {
        $cases = [];
        foreach (HtmlShapes::pastBudget() as $name => [$budget, $html]) {
            $cases[$name] = [$html, $budget];
        }
        foreach (HtmlShapes::ordinary() as $name => [$html]) {
            $cases[$name] = [$html, null];
        }
        return $cases;
    }

    /** @dataProvider bodies */
    public function testEachBodyMeetsOnlyTheBudgetItIsPast(string $html, ?string $budget): void
    {
        $this->assertSame($budget, \HtmlBudget::exceeded($html));
    }

    /**
     * Realistic mail meets every budget, those of the raw text and those the
     * sanitiser counts in its own pass: the hand-written corpus and 200
     * generated newsletters are sanitised in full.
     */
    public function testOrdinaryMailMeetsEveryBudget(): void
    {
        $bodies = Newsletters::bodies(200);
        foreach (glob(PELAGO_REPO . '/tests/fixtures/ordinary-mail/*.eml') ?: [] as $file) {
            $bodies[basename($file)] = self::htmlPart((string) file_get_contents($file));
        }
        $this->assertGreaterThan(200, count($bodies));
        foreach ($bodies as $name => $html) {
            $this->assertNotSame('', $html, (string) $name);
            $this->assertNull(\HtmlBudget::exceeded($html), (string) $name);
            $this->assertNotSame('', \HtmlSanitizer::sanitize(\HtmlParts::documentBody($html)), (string) $name);
        }
    }

    /** The HTML part of a message, its transfer encoding undone. */
    private static function htmlPart(string $raw): string
    {
        $at = stripos($raw, 'Content-Type: text/html');
        $start = $at === false ? false : strpos($raw, "\r\n\r\n", $at);
        if ($start === false) {
            return '';
        }
        $headers = substr($raw, $at, $start - $at);
        $end = strpos($raw, "\r\n--", $start);
        $body = substr($raw, $start + 4, ($end === false ? strlen($raw) : $end) - $start - 4);
        if (stripos($headers, 'quoted-printable') !== false) {
            return quoted_printable_decode($body);
        }
        return stripos($headers, 'base64') !== false ? (string) base64_decode($body) : $body;
    }

    /**
     * The scan reads tags the way the parser does: what a comment, a script, a
     * quoted value or a void element holds opens nothing, end tags and the
     * parser's own implied ends close what they close.
     */
    public function testNestingIsCountedAsTheParserNestsIt(): void
    {
        $deep = \HtmlBudget::DEPTH + 20;
        $cases = [
            'unclosed paragraphs, items and cells' => [str_repeat('<p>a', $deep) . str_repeat('<li>b', $deep) . '<table>' . str_repeat('<tr><td>c', $deep), null],
            'nested lists closed' => [str_repeat('<ul><li>', 100) . 'x' . str_repeat('</li></ul>', 100) . str_repeat('<ul><li>', 100), null],
            'tags in comments, scripts and values' => ['<!--' . str_repeat('<div>', $deep) . '--><script>' . str_repeat('<div>', $deep)
                . '</script><p title="' . str_repeat('<div>', $deep) . '">x</p>', null],
            'void and self-closed elements' => [str_repeat('<br><img src="a.png"><span/>', $deep), null],
            'an end tag closes nothing through a table cell' => ['<div><table><tr><td>' . str_repeat('</div><span>', $deep), 'nesting'],
            'unknown elements left open' => [str_repeat('<o:p>', $deep), 'nesting'],
            'bold left open before paragraphs' => [str_repeat('<b><p>', $deep), null],
        ];
        foreach ($cases as $name => [$html, $budget]) {
            $this->assertSame($budget, \HtmlBudget::exceeded($html), $name);
        }
    }

    /** At the nesting budget the parser still keeps everything: the budget stops short of where it starts dropping. */
    public function testTheSanitiserKeepsABodyNestedToTheBudget(): void
    {
        $depth = \HtmlBudget::DEPTH;
        foreach (['div' => '', 'span' => '', 'blockquote' => '<div>'] as $element => $inner) {
            $levels = $inner === '' ? $depth : intdiv($depth, 2);
            $html = str_repeat("<$element>$inner", $levels) . 'innermost words' . str_repeat(($inner === '' ? '' : '</div>') . "</$element>", $levels) . '<p>words after</p>';
            $this->assertNull(\HtmlBudget::exceeded($html), $element);
            $clean = \ImapService::sanitizeHtml($html);
            $this->assertStringContainsString('innermost words', $clean, $element);
            $this->assertStringContainsString('words after', $clean, $element);
        }
    }
}
