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
            // A title left open holds the rest of its document, which a browser draws nowhere.
            'a title in the body and one left open' => [['<p>One.</p><title>Hidden</title><p>Two.</p><title>Three.'], '<p>One.</p><p>Two.</p>'],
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
            // What a browser draws of tables and lists whose parts the sanitiser's library would drop with their text.
            'a table of a caption alone, of a head of rows alone, or of an empty row keeps its text' => [['<table><caption>Only</caption></table>'
                . '<table><thead><tr><td>Head</td></tr></thead></table><table><tr><caption>After</caption></table>'],
                '<div><div>Only</div></div><table><tr><td>Head</td></tr></table><div><div>After</div></div>'],
            'a second caption joins the first, a caption holding a block stands above its table' => [['<table><caption>One</caption>'
                . '<caption>Two</caption><tr><td>c</td></tr></table><table><caption>Cap<p>Block</p></caption><tr><td>d</td></tr></table>'],
                '<table><caption>One<br />Two</caption><tr><td>c</td></tr></table><div style="text-align:center;">Cap<p>Block</p></div>'
                . '<table><tr><td>d</td></tr></table>'],
            'text between the items of a definition list, a menu and a dir' => [['<dl>Lead<dt>T</dt><dd>D</dd></dl><menu>Lead<li>I</li></menu>'
                . '<dir>Lead<li>J</li></dir>'], '<dl><dt>Lead</dt><dt>T</dt><dd>D</dd></dl><menu><li>Lead</li><li>I</li></menu><dir><li>Lead</li><li>J</li></dir>'],
            'a font left open into preformatted text, and sizes in it' => [['<p><font face="Arial">x</p><pre>y</pre><pre><big>w</big> <small>v</small></pre>'],
                '<p><font face="Arial">x</font></p><pre><font face="Arial">y</font></pre><pre><font face="Arial"><big>w</big><small>v</small></font></pre>'],
            'the first line break of a field and of preformatted text' => [["<textarea>\n\nx</textarea><pre>\n\ny</pre><pre>\nz</pre>"],
                "<code style=\"white-space:pre-wrap;\">\nx</code><pre>\n\ny</pre><pre>z</pre>"],
        ];
    }

    /** @dataProvider documents */
    public function testEveryDocumentShowsWhole(array $documents, string $expected): void
    {
        $html = \HtmlParts::join(array_map([\HtmlParts::class, 'documentBody'], $documents));
        $clean = \ImapService::sanitizeHtml($html);
        $this->assertSame($expected, preg_replace('/>\s+</', '><', trim($clean)));
    }

    /**
     * Shapes a tokenizer of its own read differently from a browser: what a
     * browser builds no link from stays no link, and text a browser shows
     * stays text. [document, a text the body shows (or null), the links
     * kept as href => text].
     *
     * @return array<string,array{0:string,1:?string,2:array<string,string>}>
     */
    public static function browserShapes(): array
    {
        $evil = '<a href="https://evil.example/">click</a>';
        return [
            'a quoted > in the end tag of xmp' => ["<xmp>x</xmp title='>$evil'>after", 'after', []],
            'a quoted > in the end tag of textarea' => ["<textarea>x</textarea title='>$evil'>after", 'after', []],
            'a quoted > in the end tag of style' => ["<style>x</style title='>$evil'>after", 'after', []],
            'a quoted > in the end tag of title' => ["<title>x</title title='>$evil'>after", 'after', []],
            'escaped script data' => ["<script><!--<script></script>$evil</script>after", 'after', []],
            'an = before an attribute name' => ["<b =\"x><xmp>\">$evil</xmp>after", 'after', []],
            'a vertical tab after a tag name' => ["<style\x0b>Shown text</style>", 'Shown text', []],
            'style inside svg' => ['<svg><style><p>Shown in svg</p></style></svg>', 'Shown in svg', []],
            'script inside svg' => ['<svg><script><b>Shown in svg script</b></script></svg>', 'Shown in svg script', []],
            'noembed inside math' => ['<math><noembed><div>Shown in math</div></noembed></math>', 'Shown in math', []],
            'style inside math' => ['<math><style><p>Shown in math style</p></style></math>', 'Shown in math style', []],
            // And the tokenizer's other turns, each as a browser takes it.
            'the first of two hrefs' => ['<a href="https://good.example/" href="https://evil.example/">x</a>', null, ['https://good.example/' => 'x']],
            'references in an href, legacy and not' => ['<a href="https://x.example/?a=1&copy=2&amp&b=3&amp;c">&notit; &amp</a>', null,
                ['https://x.example/?a=1&copy=2&&b=3&c' => '¬it; &']],
            'a > inside a quoted attribute of an end tag' => ['<a href="https://x.example/">x</a title=">">y', 'y', ['https://x.example/' => 'x']],
            'a < inside a tag is part of a name' => ['<a <b href="https://x.example/">x</a>', null, ['https://x.example/' => 'x']],
            'CDATA outside foreign content is a comment' => ['<![CDATA[' . $evil . ']]>after', 'after', []],
            'a link in a MathML token is HTML' => ['<math><mi>' . $evil . '</mi></math>', null, ['https://evil.example/' => 'click']],
            'a link in svg is no HTML link' => ['<svg>' . $evil . '</svg>', null, []],
            'a link of a template is never drawn' => ['<template>' . $evil . '</template>after', 'after', []],
        ];
    }

    /** @dataProvider browserShapes */
    public function testEachShapeIsReadAsABrowserReadsIt(string $document, ?string $shown, array $links): void
    {
        $clean = \ImapService::sanitizeHtml(\HtmlParts::join([\HtmlParts::documentBody($document)]));
        $doc = new \DOMDocument();
        @$doc->loadHTML('<?xml encoding="utf-8"?><body>' . $clean . '</body>');
        $found = [];
        foreach ($doc->getElementsByTagName('a') as $a) {
            $found[$a->getAttribute('href')] = $a->textContent;
        }
        $this->assertSame($links, $found, $clean);
        if ($shown !== null) {
            $this->assertStringContainsString($shown, $doc->textContent, $clean);
        }
    }
}
