<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * HTML documents as the sanitiser gets them from the body walk: all that a
 * document shows survives, wherever its html and body tags stand, nothing of
 * a title or a comment becomes text, and its direction is kept.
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
            // Browsers merge every html and body tag into the one document: none hides what stands before it.
            'a stray body tag in the middle' => [['<p>Quarterly figures</p><table><tr><td>4.2m</td></tr></table><body onload="track()"><p>Notes.</p>'],
                '<p>Quarterly figures</p><table><tr><td>4.2m</td></tr></table><p>Notes.</p>'],
            'text before the document, and a second html tag adding its language' => [['Hello,<html><body><p>One.</p><html lang="en"><p>Two.</p>'],
                '<div lang="en" xml:lang="en">Hello,<p>One.</p><p>Two.</p></div>'],
            'body markers in a title, a script and a style' => [['<html><head><title>A <body dir="rtl"> title</title><style>p { color: red } /* <body dir="rtl"> */</style></head>'
                . '<script>var s = "<body dir=rtl>";</script><body><p>Real.</p>'], '<p>Real.</p>'],
            'a title in the body and one left open' => [['<p>One.</p><title>Hidden</title><p>Two.</p><title>Three.'], '<p>One.</p><p>Two.</p>Three.'],
            'a body tag whose attribute holds a >' => [['<p>One.</p><body title="a>b" dir="rtl"><p>Two.</p>'], '<div dir="rtl"><p>One.</p><p>Two.</p></div>'],
            // The document's direction and language, on a division inside the message.
            'the direction and language of the document' => [['<!DOCTYPE html><html dir="rtl" lang="he"><head><title>ת</title></head><body><p>שלום.</p></body></html>'],
                '<div dir="rtl" lang="he" xml:lang="he"><p>שלום.</p></div>'],
            'the body\'s direction over the document\'s, the first of each tag counting' => [['<html dir="ltr"><body dir=RTL dir=ltr><p>א</p><body dir="ltr" lang="he">'],
                '<div dir="rtl" lang="he" xml:lang="he"><p>א</p></div>'],
            'each document its own direction' => [[$doc('<p>One.</p>'), '<body dir="rtl"><p>שתיים.</p>'],
                '<div><p>One.</p></div><div><div dir="rtl"><p>שתיים.</p></div></div>'],
            'a direction the sanitiser would not keep, and one written first' => [['<body dir="up" lang="&quot;x"><p>x</p><body dir="rtl">'], '<p>x</p>'],
            'a direction in a comment or on an end tag counts for nothing' => [['<!-- <body dir="rtl"> --><p>x</p></body dir="rtl"><!<body dir="rtl">'], '<p>x</p>'],
            'a script ends only at its own end tag, a bogus comment at its first >' => [['<script>var s = "</scripts><body dir=rtl>";</script><p>x</p><!x="><body lang="en">">'],
                '<div lang="en" xml:lang="en"><p>x</p>"&gt;</div>'],
            'a body tag inside an attribute value is none' => [['<p title="<body dir=rtl>">x</p><body lang="en">'], '<div lang="en" xml:lang="en"><p title="&lt;body dir=rtl&gt;">x</p></div>'],
            'an empty document shows nothing' => [['<html dir="rtl"><body> </body></html>'], ''],
            // The parser under the sanitiser ends a style block or a script at an end tag written in it.
            'an end tag inside a style block or a script makes nothing live' => [['<p>a</p><style>/* </div><a href="https://x.example/">l</a> */</style>'
                . '<script>var s = "</body>";</script><p>b</p>'], '<p>a</p><p>b</p>'],
            'templates nest, one left open holds the rest, and nothing inside counts' => [['<p>a</p><template><template>t</template>'
                . '<textarea></template></textarea>u</template><p>b</p><template><body dir="rtl"><p>c</p>'], '<p>a</p><p>b</p>'],
            'conditional comment and CDATA markers in attribute values hide and bare nothing' => [['<p title="<!--[if mso]>">a</p><p>b</p>'
                . '<p title="<![endif]-->">c</p><p title="<![CDATA[">d</p><p>e <b>f</b></p><p title="]]>">g</p>'],
                '<p title="&lt;!--[if mso]&gt;">a</p><p>b</p><p title="&lt;![endif]--&gt;">c</p><p title="&lt;![CDATA[">d</p><p>e <b>f</b></p><p title="]]&gt;">g</p>'],
            'an end tag without a name is no text' => [['<p>a</ b>c</>d</p>'], '<p>acd</p>'],
            'a frame left open holds the rest of its part' => [['<p>a</p><iframe><p>b</p>', '<p>c</p>'], '<div><p>a</p></div><div><p>c</p></div>'],
            'a text field left open is text to the end' => [['<p>a</p><textarea>b<i>'], '<p>a</p><code style="white-space:pre-wrap;">b&lt;i&gt;</code>'],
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
