<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\Newsletters;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * No line of a sanitised body carries more than HtmlLines::ELEMENTS
 * elements, whatever height or size a style gives it; the elements past
 * that are drawn as their text, and ordinary mail keeps every element.
 */
final class HtmlLinesTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('html-lines-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
        require_once PELAGO_REPO . '/api/html/HtmlTreeBuilder.php';
        require_once PELAGO_REPO . '/api/html/HtmlLines.php';
    }

    /** @return array<string,array{0:string}> a block of 10,000 one-letter elements in a link, each way a style hid the count from a threshold */
    public static function crowdedLines(): array
    {
        $letters = '';
        for ($i = 0; $i < 10000; $i++) {
            $letters .= '<span>' . 'paypal.com'[$i % 10] . '</span>';
        }
        $link = '<a href="https://pay-secure.example/">' . $letters . '</a>';
        return [
            'a tall block' => ['<div style="height:20000px">' . $link . '</div>'],
            'a block of 1 px letters' => ['<div style="font-size:1px">' . $link . '</div>'],
            'a plain line' => ['<p>' . $link . '</p>'],
            'the elements beside the link' => ['<p><a href="https://pay-secure.example/">pay</a>' . $letters . '</p>'],
            'preformatted text on one line' => ['<pre>' . $link . '</pre>'],
        ];
    }

    /** @dataProvider crowdedLines */
    public function testALineCarriesAFewHundredElementsAtMostAndKeepsItsText(string $html): void
    {
        $out = \ImapService::sanitizeHtml($html);
        $doc = new \DOMDocument();
        @$doc->loadHTML('<?xml encoding="utf-8"?><body>' . $out . '</body>');
        $this->assertLessThanOrEqual(\HtmlLines::ELEMENTS, $doc->getElementsByTagName('*')->length - 3, 'elements on the line');
        $this->assertSame(strip_tags($html), $doc->getElementsByTagName('body')->item(0)->textContent, 'every letter kept');
        $this->assertSame(1, $doc->getElementsByTagName('a')->length, 'the link is kept');
        $this->assertSame('https://pay-secure.example/', $doc->getElementsByTagName('a')->item(0)->getAttribute('href'));
    }

    /** Lines end at line breaks, in preformatted text at its own line ends too: long texts of short lines keep every element. */
    public function testManyShortLinesKeepEveryElement(): void
    {
        $lines = str_repeat('<b>name</b>: <a href="https://x.example/">value</a> <i>note</i><br>', 3000);
        $code = '<pre>' . str_repeat("<span style=\"color:#a00\">let</span> <span>x</span> = <span style=\"color:#00a\">1</span>;\n", 3000) . '</pre>';
        foreach (['br' => "<div>$lines</div>", 'pre' => $code] as $name => $html) {
            [, $body] = \HtmlTreeBuilder::parse($html);
            $this->assertSame(0, \HtmlLines::cap($body), $name);
        }
    }

    /** Realistic mail: no element of 200 generated newsletters and of the ordinary corpus becomes text. */
    public function testOrdinaryMailKeepsEveryElement(): void
    {
        $bodies = Newsletters::bodies(200);
        foreach (glob(PELAGO_REPO . '/tests/fixtures/ordinary-mail/*.eml') ?: [] as $file) {
            $raw = (string) file_get_contents($file);
            $at = (int) stripos($raw, 'Content-Type: text/html');
            $start = (int) strpos($raw, "\r\n\r\n", $at);
            $end = strpos($raw, "\r\n--", $start);
            $part = substr($raw, $start + 4, ($end === false ? strlen($raw) : $end) - $start - 4);
            $bodies[basename($file)] = stripos(substr($raw, $at, $start - $at), 'base64') !== false
                ? (string) base64_decode($part) : quoted_printable_decode($part);
        }
        foreach ($bodies as $name => $html) {
            [, $body] = \HtmlTreeBuilder::parse($html);
            $this->assertSame(0, \HtmlLines::cap($body), (string) $name);
        }
    }
}
