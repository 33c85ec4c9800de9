<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * HTML documents as the sanitiser gets them from the body walk: all that a
 * document shows survives the sanitiser's own cut at <body> and </body>, and
 * nothing of its head or of a comment becomes text.
 */
final class HtmlPartsTest extends TestCase
{
    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('html-parts-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    /** @return array<string,array{0:list<string>,1:string}> documents => what the sanitiser makes of them joined */
    public static function documents(): array
    {
        $doc = static fn (string $body): string => "<html><head><title>Title</title><style>p { color: red }</style></head><body class=\"x\">$body</body></html>";
        return [
            'words after </html>' => [[$doc('<p>Letter.</p>') . "\r\n<p>Footer.</p>\r\n"], "<p>Letter.</p><p>Footer.</p>"],
            'two documents' => [[$doc('<p>One.</p>'), $doc('<p>Two.</p>')], "<div><p>One.</p></div><div><p>Two.</p></div>"],
            'upper case, attributes, blanks in the end tag' => [['<HTML><BODY BGCOLOR="white"><P>Upper.</P></BODY ></HTML >after'], '<p>Upper.</p>after'],
            'a body tag inside a comment before the document' => [['<!-- <body> -->' . $doc('<p>Real.</p>') . '<p>After.</p>'], '<p>Real.</p><p>After.</p>'],
            'no body tag' => [['<p>Bare.</p></html><p>More.</p>'], '<p>Bare.</p><p>More.</p>'],
            'comments before the body, one of them holding a body tag' => [['<!-- a --><html><!-- <body> --><body><p>Real.</p>'], '<p>Real.</p>'],
            'an unclosed comment before any body tag' => [['<p>Seen.</p><!-- <body><p>hidden</p>'], '<p>Seen.</p>'],
        ];
    }

    /** @dataProvider documents */
    public function testEveryDocumentShowsWhole(array $documents, string $expected): void
    {
        $html = \ImapHtmlParts::join(array_map([\ImapHtmlParts::class, 'documentBody'], $documents));
        $clean = \ImapService::sanitizeHtml($html);
        $this->assertSame($expected, preg_replace('/>\s+</', '><', trim($clean)));
    }
}
