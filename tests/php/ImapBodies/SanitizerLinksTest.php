<?php
declare(strict_types=1);

namespace Pelago\Tests\ImapBodies;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A link shows its text: inside a link the sanitiser removes what can make
 * its text read as another address (invisible characters, marks on no
 * letter, reordering, lifted address punctuation, styles that hide, overlap
 * or shrink letters) and keeps the rest of its author's look; the same
 * markup outside a link is left as it was.
 */
final class SanitizerLinksTest extends TestCase
{
    private const HREF = 'https://example.com/';

    public static function setUpBeforeClass(): void
    {
        if (!defined('PELAGO_DATA_PATH')) {
            putenv('PELAGO_DATA_DIR=' . TempDir::make('sanitizer-links-data'));
        }
        require_once PELAGO_REPO . '/api/ImapService.php';
    }

    private static function link(string $inner, string $attributes = ''): string
    {
        return '<a href="' . self::HREF . '"' . $attributes . '>' . $inner . '</a>';
    }

    /**
     * What is inside a link, in and out.
     * @return array<string,array{0:string,1:string}>
     */
    public static function insideLinks(): array
    {
        $a = static fn (string $inner, string $attributes = ''): string => self::link($inner, $attributes);
        // The parts of a link split by the pass carry its number in the body.
        $piece = ' data-pelago-link="1"';
        return [
            // characters
            'bidi controls' => [$a("www.\u{202E}moc.lapyap\u{202C}.\u{200E}\u{200F}\u{2066}x\u{2067}\u{2068}\u{2069}\u{202A}\u{202B}\u{202D}\u{061C}net"),
                $a('www.moc.lapyap.xnet')],
            'zero-width and joiner characters, soft hyphen, BOM' => [$a("pay\u{200B}pal\u{200C}.\u{200D}com\u{2060}\u{FEFF}\u{00AD}/x"), $a('paypal.com/x')],
            'variation selectors and tag characters' => [$a("bank\u{FE0F}.com\u{E0100}\u{E0041}\u{E007F}"), $a('bank.com')],
            'Hangul fillers and other default-ignorables' => [$a("a\u{3164}b\u{FFA0}c\u{115F}\u{1160}d\u{034F}e\u{180E}f"), $a('abcdef')],
            'Braille blank becomes a space' => [$a("paypal.com\u{2800}evil.example"), $a('paypal.com evil.example')],
            'combining marks on no letter' => [$a("\u{0301}www\u{0323}.paypal.\u{0323}com \u{0307}\u{0307}x"), $a("www\u{0323}.paypal.com x")],
            'a mark after a removed invisible sits on the letter before it' => [$a("cafe\u{200B}\u{0301}"), $a("cafe\u{0301}")],
            'text in elements below the link' => [$a("<b>pay\u{200B}pal</b><i>\u{202E}.com</i>"), $a('<b>paypal</b><i>.com</i>')],
            'a link split around a block keeps the rules in every part, each part numbered as the link' => [$a("x\u{200B}<div>y\u{202E}z</div>"),
                $a('x', $piece) . '<div>' . $a('yz', $piece) . '</div>' . $a('', $piece)],
            'a part in a block of the link that sets a colour takes that colour' => [
                $a('<div>Log in at</div><div style="color:#ff0">www.x.example</div><p>Help</p>', ' style="color:#fff;background-color:#0070ba"'),
                $a('', ' style="color:#fff;background-color:#0070ba;"' . $piece) . '<div>' . $a('Log in at', ' style="color:#fff;background-color:#0070ba;"' . $piece)
                    . '</div>' . $a('', ' style="color:#fff;background-color:#0070ba;"' . $piece) . '<div style="color:#ff0;">'
                    . $a('www.x.example', ' style="color:inherit;background-color:#0070ba;"' . $piece) . '</div>'
                    . $a('', ' style="color:#fff;background-color:#0070ba;"' . $piece) . '<p>' . $a('Help', ' style="color:#fff;background-color:#0070ba;"' . $piece)
                    . '</p>' . $a('', ' style="color:#fff;background-color:#0070ba;"' . $piece)],
            'a link round a table is opened in each of its cells and after it' => [
                $a('Sign in:<table><tr><td style="color:#fff;background:#00f">www.x.example</td><td><b>now</b></td></tr></table>or later'),
                $a('Sign in:', $piece) . '<table><tr><td style="color:#fff;background:#00f;">' . $a('www.x.example', ' style="color:inherit;"' . $piece)
                    . '</td><td>' . $a('<b>now</b>', $piece) . '</td></tr></table>' . $a('or later', $piece)],
            'a link begun inside another ends that one, which keeps its text' => [$a('x<span>s<a href="https://example.org/">y</a>z</span>'),
                $a('x<span>s</span>') . '<a href="https://example.org/">y</a>z'],
            'a number its parts carry as written stays, another goes' => [$a('x', ' data-pelago-link="7"') . $a('y', ' data-pelago-link="7x"'),
                $a('x', ' data-pelago-link="7"') . $a('y')],
            'image alt inside a link' => [$a("<img src=\"https://example.com/a.png\" alt=\"pay\u{200B}pal\" style=\"width:300px;margin:4px\">"),
                $a('<img src="https://example.com/a.png" alt="paypal" style="width:300px;margin:4px;" />')],
            // elements and attributes
            'dir attribute' => [$a('<span dir="rtl">moc</span>.x', ' dir="rtl"'), $a('<span>moc</span>.x')],
            'bdo is unwrapped' => [$a('<bdo dir="rtl">moc.lapyap</bdo>'), $a('<span>moc.lapyap</span>')],
            // raised and lowered letters
            'raised and lowered figures stay, their size floored' => [$a('Now $19<sup>99</sup>, €49.99<sup style="color:red">1</sup>, CO<sub>2</sub>, E = mc<sup>2</sup>'),
                $a('Now $19<sup style="font-size:clamp(9px,calc(1em / 1.2),72px);">99</sup>, €49.99<sup style="color:#FF0000;font-size:clamp(9px,calc(1em / 1.2),72px);">1</sup>, '
                    . 'CO<sub style="font-size:clamp(9px,calc(1em / 1.2),72px);">2</sub>, E = mc<sup style="font-size:clamp(9px,calc(1em / 1.2),72px);">2</sup>')],
            'a sub or sup holding address punctuation is unwrapped' => [$a('paypal<sub>.</sub>com x<sup>@</sup>y a<sup>／</sup>b c<sup>q<sub>.</sub></sup>d <sup>・</sup>'),
                $a('paypal<span>.</span>com x<span>@</span>y a<span>／</span>b c<span>q<span>.</span></span>d <span>・</span>')],
            'a figure glued to an address is unwrapped' => [$a('paypal.com<sup>1</sup> <sub>2</sub>bank.example x@<sup>y</sup> 4<sup>2</sup>'),
                $a('paypal.com<span>1</span> <span>2</span>bank.example x@<span>y</span> 4<sup style="font-size:clamp(9px,calc(1em / 1.2),72px);">2</sup>')],
            'a figure after a block is judged in its part' => [$a('shop.example<div>x</div><sup>1</sup>'),
                $a('shop.example', $piece) . '<div>' . $a('x', $piece) . '</div>' . $a('<sup style="font-size:clamp(9px,calc(1em / 1.2),72px);">1</sup>', $piece)],
            'an alt text inside a sup counts as its text' => [$a('x<sup><img src="https://example.com/a.png" alt="."></sup>'),
                $a('x<span><img src="https://example.com/a.png" alt="." /></span>')],
            'an unclosed sub ends with the link' => [$a('a<sub>b') . 'c', $a('a<sub style="font-size:clamp(9px,calc(1em / 1.2),72px);">b</sub>') . 'c'],
            'a sub split from its link by a block keeps the rule in each part' => [$a('1<sup>2<div>3</div>.4</sup>'),
                $a('1<sup style="font-size:clamp(9px,calc(1em / 1.2),72px);">2</sup>', $piece) . '<div>' . $a('3', $piece) . '</div>' . $a('.4', $piece)],
            'q keeps its quotation marks (drawn, never text)' => [$a('<q>Never share your PIN</q> paypal<q>.</q>com'), $a('<q>Never share your PIN</q> paypal<q>.</q>com')],
            'font keeps face, colour and size' => [$a('<font face="Arial" color="red" size="1">x</font>'),
                $a('<font face="Arial" color="#FF0000" size="1">x</font>')],
            // styles
            'a button keeps its look' => [$a('Buy', ' style="color:#fff;background-color:#1a73e8;padding:12px 24px;border:1px solid #1a73e8;'
                . 'font-weight:bold;font-style:italic;font-family:Arial;text-decoration:none;text-align:center;line-height:1.5"'),
                $a('Buy', ' style="color:#fff;background-color:#1a73e8;padding:12px 24px;border:1px solid #1a73e8;'
                . 'font-weight:bold;font-style:italic;font-family:Arial;text-decoration:none;text-align:center;line-height:1.5;"')],
            'a text colour the letters are seen through is dropped' => [$a('<span style="color:rgba(0,0,0,0)">x</span><b style="color:hsla(0,0%,0%,.02)">y</b>',
                ' style="color:rgba(255, 255, 255, 0.5)"'), $a('<span>x</span><b>y</b>')],
            'an opaque text colour written with alpha stays' => [$a('x', ' style="color:rgba(0,0,0,1);background-color:rgba(0,0,0,0.5)"'),
                $a('x', ' style="color:rgba(0,0,0,1);background-color:rgba(0,0,0,.5);"')],
            'a background colour alone is kept as background-color' => [$a('x', ' style="background:#1a73e8"'), $a('x', ' style="background-color:#1a73e8;"')],
            'a background picture goes, its colour stays' => [$a('<span style="background-image:url(https://example.com/b.png);background-color:#e63946">y</span>',
                ' style="background:#1d3557 url(https://example.com/t.png) no-repeat center top;color:#fff"'),
                $a('<span style="background-color:#e63946;">y</span>', ' style="background-color:#1d3557;color:#fff;"')],
            'a background picture alone goes' => [$a('x', ' style="background:url(https://example.com/t.png) no-repeat"'), $a('x')],
            'rounded corners' => [$a('x', ' style="border-radius:6px;border-top-left-radius:3px 5px;border-bottom-right-radius:50%"'),
                $a('x', ' style="border-radius:6px;border-top-left-radius:3px 5px;border-bottom-right-radius:50%;"')],
            'margins, never below nothing, capped like padding' => [$a('<span style="margin:0 4px">x</span><b style="margin-left:-40px">y</b><i style="margin:0 900px">z</i>'),
                $a('<span style="margin:0 4px;">x</span><b>y</b><i style="margin:0 48px;">z</i>')],
            'letter and word spacing a little wider, not narrower or far apart' => [$a('<span style="letter-spacing:1px;word-spacing:.2em">x</span><b style="letter-spacing:-1px">y</b><i style="letter-spacing:30px;word-spacing:2em">z</i>'),
                $a('<span style="letter-spacing:1px;word-spacing:.2em;">x</span><b>y</b><i>z</i>')],
            'case and wrapping stay in words, go where the text holds an address' => [
                $a('<span style="text-transform:uppercase;font-variant:small-caps;white-space:nowrap">Shop now</span>')
                    . $a('<span style="text-transform:uppercase;white-space:nowrap">shop.example</span>'),
                $a('<span style="text-transform:uppercase;font-variant:small-caps;white-space:nowrap;">Shop now</span>') . $a('<span>shop.example</span>')],
            'letter-spacing and word-spacing' => [$a('<span style="letter-spacing:-3px;word-spacing:40px">x</span>', ' style="letter-spacing:9px"'), $a('<span>x</span>')],
            'text-transform and font-variant in an address' => [$a('<span style="text-transform:uppercase;font-variant:small-caps">x.example</span>'), $a('<span>x.example</span>')],
            'margin, width, height, float, clear' => [$a('<span style="margin-left:-40px;width:1px;height:1px;max-width:1px;min-height:9px;float:right;clear:both">x</span>'),
                $a('<span>x</span>')],
            'vertical-align, text-indent, and white-space in an address' => [$a('<span style="vertical-align:-9px;text-indent:-99px;white-space:pre">x.example</span>'),
                $a('<span>x.example</span>')],
            'the font shorthand' => [$a('<span style="font:small-caps 2px Arial">x</span>'), $a('<span>x</span>')],
            'list and table styles' => [$a('<span style="list-style:none;border-collapse:collapse;table-layout:fixed">x</span>'), $a('<span>x</span>')],
            'line-height below the letter' => [$a('<span style="line-height:0.5">x</span><b style="line-height:150%">y</b><i style="line-height:2em">z</i>'),
                $a('<span>x</span><b>y</b><i>z</i>')],
            'a line height in pixels stays, lines at least as tall as their letters' => [$a('<span style="font-size:30px;background:#fff">y</span><big>z</big>',
                ' style="line-height:28px"'), $a('<span style="background-color:#fff;font-size:30px;line-height:max(28px,1em);">y</span>'
                . '<big style="font-size:clamp(9px,calc(1em * 1.2),72px);line-height:max(28px,1em);">z</big>', ' style="line-height:28px;line-height:max(28px,1em);"')],
            'a factor line height between undoes pixels from further out' => ['<div style="line-height:2px">' . $a('<b style="font-size:30px">y</b>', ' style="line-height:1.5"') . '</div>',
                '<div style="line-height:2px;">' . $a('<b style="font-size:30px;">y</b>', ' style="line-height:1.5;"') . '</div>'],
            'a line height in pixels from outside the link' => ['<div style="font-size:14px;line-height:2px">' . $a('x<b style="font-size:20px">y</b>') . '</div>',
                '<div style="font-size:14px;line-height:2px;">' . $a('x<b style="font-size:20px;line-height:max(2px,1em);">y</b>',
                    ' style="font-size:clamp(9px,1em,72px);line-height:max(2px,1em);"') . '</div>'],
            'padding and border past a button' => [$a('x', ' style="padding:0 0 0 900px;border-left:200px solid #fff;border-width:5em"'),
                $a('x', ' style="padding:0 0 0 48px;border-left:48px solid #fff;border-width:3em;"')],
            'padding in percent' => [$a('x', ' style="padding-left:40%"'), $a('x')],
            // what a link holds paints no box across its other letters
            'padding and borders that reach past the line of part of the link keep to a hairline' => [
                $a('www.bank.example.evil.example<br><span style="background-color:#fff;padding-top:20px">&nbsp;</span>'
                    . '<b style="border-top:20px solid #fff;padding:1em 4px">&nbsp;</b><i style="border:medium solid #000;border-bottom-width:1px">.</i>'),
                $a("www.bank.example.evil.example<br /><span style=\"background-color:#fff;padding-top:20px;padding-top:min(20px,2px);\">\u{a0}</span>"
                    . "<b style=\"border-top:20px solid #fff;padding:1em 4px;padding-top:min(1em,2px);padding-bottom:min(1em,2px);border-top-width:min(20px,2px);\">\u{a0}</b>"
                    . '<i style="border:medium solid #000;border-bottom-width:1px;border-top-width:min(3px,2px);">.</i>')],
            'a button that holds the whole link, and a hairline of padding, keep their look' => [
                $a('<span style="background-color:#1e8e3e;padding:10px 18px;border:2px solid #1e8e3e">Track your parcel</span>')
                    . $a('<span style="padding:1px 6px;border-radius:10px">NEW</span> Autumn range'),
                $a('<span style="background-color:#1e8e3e;padding:10px 18px;border:2px solid #1e8e3e;">Track your parcel</span>')
                    . $a('<span style="padding:1px 6px;border-radius:10px;">NEW</span> Autumn range')],
            'a picture in a link stays in its place among the letters' => [
                $a('x<img src="https://example.com/a.png" alt="com" align="right" style="float:left;margin:0 0 0 -30px;width:20px">'
                    . '<img src="https://example.com/b.png" alt="" align="middle" style="margin-left:4px">'),
                $a('x<img src="https://example.com/a.png" alt="com" style="margin:0 0 0 -2px;width:20px;" />'
                    . '<img src="https://example.com/b.png" alt="" align="middle" style="margin-left:4px;" />')],
            'font size below the floor is raised, above the ceiling lowered' => [$a('<span style="font-size:2px">x</span><b style="font-size:5pt">y</b><i style="font-size:300px">z</i>'),
                $a('<span style="font-size:9px;">x</span><b style="font-size:9px;">y</b><i style="font-size:72px;">z</i>')],
            'readable sizes stay' => [$a('<span style="font-size:14px">x</span><b style="font-size:x-small">y</b>'),
                $a('<span style="font-size:14px;">x</span><b style="font-size:x-small;">y</b>')],
            'relative sizes are clamped' => [$a('<span style="font-size:0.1em">x</span><b style="font-size:smaller">y</b>', ' style="font-size:10%"'),
                $a('<span style="font-size:.1em;font-size:clamp(9px,.1em,72px);">x</span><b style="font-size:smaller;font-size:clamp(9px,calc(1em / 1.2),72px);">y</b>',
                    ' style="font-size:10%;font-size:clamp(9px,10%,72px);"')],
            'small and big are clamped' => [$a('<small><small>x</small></small><big>y</big>'),
                $a('<small style="font-size:clamp(9px,calc(1em / 1.2),72px);"><small style="font-size:clamp(9px,calc(1em / 1.2),72px);">x</small></small>'
                    . '<big style="font-size:clamp(9px,calc(1em * 1.2),72px);">y</big>')],
            // what a link inherits from outside
            'a link in tiny text has the floor' => ['<p style="font-size:1px">' . $a('x') . '</p>',
                '<p style="font-size:1px;">' . $a('x', ' style="font-size:clamp(9px,1em,72px);"') . '</p>'],
            'a link of pictures alone in text of no size has none' => ['<p style="font-size:0">' . $a('<img src="https://example.com/f.png" alt="Facebook">') . $a('x') . '</p>',
                '<p style="font-size:0;">' . $a('<img src="https://example.com/f.png" alt="Facebook" />') . $a('x', ' style="font-size:clamp(9px,1em,72px);"') . '</p>'],
            'a link in small text has the floor' => ['<small><small><small>' . $a('x') . '</small></small></small>',
                '<small><small><small>' . $a('x', ' style="font-size:clamp(9px,1em,72px);"') . '</small></small></small>'],
            'an address in re-cased text is drawn as written, words as their paragraph' => [
                '<div style="text-transform:uppercase">' . $a('x.example') . $a('Women') . '</div>',
                '<div style="text-transform:uppercase;">' . $a('x.example', ' style="text-transform:none;font-variant:normal;"') . $a('Women') . '</div>'],
            'a link in text spaced apart or together is drawn as written' => ['<div style="letter-spacing:30px">' . $a('x') . '</div><div style="word-spacing:-9px">' . $a('y') . '</div>',
                '<div style="letter-spacing:30px;">' . $a('x', ' style="letter-spacing:normal;"') . '</div><div style="word-spacing:-9px;">' . $a('y', ' style="word-spacing:normal;"') . '</div>'],
            'a link in a little wider spacing keeps it, the nearest spacing counting' => ['<div style="letter-spacing:1px">' . $a('x') . '</div>'
                . '<div style="letter-spacing:-5px"><p style="letter-spacing:2px">' . $a('y') . '</p></div>',
                '<div style="letter-spacing:1px;">' . $a('x') . '</div><div style="letter-spacing:-5px;"><p style="letter-spacing:2px;">' . $a('y') . '</p></div>'],
            'a direction in a style, which the library drops, changes nothing at any open' => ['<p style="direction:rtl;unicode-bidi:bidi-override">' . $a('shop.example') . '</p>',
                '<p>' . $a('shop.example') . '</p>'],
            'a link in letters forced into another order is drawn in its own' => ['<bdo dir="rtl">' . $a('lapyap') . '</bdo>',
                '<bdo dir="rtl">' . $a('lapyap', ' style="unicode-bidi:plaintext;"') . '</bdo>'],
            'a link holding an address takes its direction from its own text, words keep their paragraph\'s' => [
                '<p dir="rtl">' . $a('shop.example') . ' ' . $a('Tidewater מבצע.') . ' ' . $a('€49.99') . ' ' . $a('a.b') . $a('c') . '</p>',
                '<p dir="rtl">' . $a('shop.example', ' style="unicode-bidi:plaintext;"') . ' ' . $a('Tidewater מבצע.') . ' '
                    . $a('€49.99', ' style="unicode-bidi:plaintext;"') . ' ' . $a('a.b', ' style="unicode-bidi:plaintext;"') . $a('c') . '</p>'],
        ];
    }

    /** @dataProvider insideLinks */
    public function testInsideALinkOnlyWhatIsDrawnAsWrittenStays(string $html, string $expected): void
    {
        $out = \ImapService::sanitizeHtml($html);
        self::assertSame($expected, $out);
        self::assertSame($out, \ImapService::sanitizeHtml($out), 'a cached body, sanitised again at every open, shows the same');
    }

    /**
     * Outside links the same markup comes out as it did before these rules.
     * @return array<string,array{0:string,1:string}>
     */
    public static function outsideLinks(): array
    {
        return [
            'characters' => ["<p>\u{0301}www.\u{202E}moc\u{202C}\u{200B}\u{FE0F}\u{3164}\u{2800}\u{E0041} .\u{0323}x</p>",
                "<p>\u{0301}www.\u{202E}moc\u{202C}\u{200B}\u{FE0F}\u{3164}\u{2800}\u{E0041} .\u{0323}x</p>"],
            'elements and dir' => ['<p dir="rtl"><bdo dir="rtl">abc</bdo><sub>1</sub><sup>2</sup><q>q</q><small>s</small></p>',
                '<p dir="rtl"><bdo dir="rtl">abc</bdo><sub>1</sub><sup>2</sup><q>q</q><small>s</small></p>'],
            'styles' => ['<p style="letter-spacing:3px;text-transform:uppercase;font-size:2px;margin-left:-40px;line-height:0.5;padding-left:900px">x</p>',
                '<p style="letter-spacing:3px;text-transform:uppercase;font-size:2px;margin-left:-40px;line-height:.5;padding-left:900px;">x</p>'],
            'rounded corners, no fading' => ['<div style="border-radius:24px;-moz-opacity:0.1;filter:alpha(opacity=10)">x</div>',
                '<div style="border-radius:24px;">x</div>'],
            'next to a link' => ['<p><span style="letter-spacing:3px">a' . "\u{200B}" . '</span>' . self::link('b') . '<sub style="font-size:2px">c</sub></p>',
                '<p><span style="letter-spacing:3px;">a' . "\u{200B}" . '</span>' . self::link('b') . '<sub style="font-size:2px;">c</sub></p>'],
            'bold round a table is opened in its cells, the table kept' => ['<b>x<table><tr><td>y</td><td><i>z</td></tr></table>w</b>',
                '<b>x</b><table><tr><td><b>y</b></td><td><b><i>z</i></b></td></tr></table><b>w</b>'],
            // The bold left open past the link's end goes on after it, as a browser draws it.
            'after a link closed by a misplaced end tag' => ['<p><a href="' . self::HREF . '"><b>x</a>y' . "\u{200B}" . '</b></p>',
                '<p><a href="' . self::HREF . '"><b>x</b></a><b>y' . "\u{200B}" . '</b></p>'],
        ];
    }

    /** @dataProvider outsideLinks */
    public function testOutsideLinksNothingChanges(string $html, string $expected): void
    {
        self::assertSame($expected, \ImapService::sanitizeHtml($html));
    }

    /**
     * A link the reader does not open (tel:, sms:, webcal:, none) is drawn
     * as its text, in the direction its writer gave it: a phone number in
     * right-to-left mail keeps its left-to-right run and its marks.
     *
     * @return array<string,array{0:string,1:string}>
     */
    public static function linksNotOpened(): array
    {
        return [
            'a phone number in right-to-left mail' => ['<p dir="rtl">טלפון: <a href="tel:+442079460000" dir="ltr">&lrm;+44 20 7946 0000</a></p>',
                '<p dir="rtl">טלפון: <span dir="ltr">' . "\u{200E}" . '+44 20 7946 0000</span></p>'],
            'a text message number, its scheme in capitals after blanks' => ['<p dir="rtl"><a href=" SMS:+972501234567" style="color:#333">&rlm;שלחו הודעה</a></p>',
                '<p dir="rtl"><span style="color:#333;">' . "\u{200F}" . 'שלחו הודעה</span></p>'],
            'a calendar subscription' => ['<a href="webcal://calendar.example/team.ics">Subscribe</a>', '<span>Subscribe</span>'],
            'an anchor without an address' => ['<a name="top" id="top">Top</a>', '<span id="top">Top</span>'],
            'a web link beside them stays a link' => ['<a href="tel:123">123</a> ' . self::link('site'), '<span>123</span> ' . self::link('site')],
        ];
    }

    /** @dataProvider linksNotOpened */
    public function testALinkTheReaderDoesNotOpenIsDrawnAsText(string $html, string $expected): void
    {
        $out = \ImapService::sanitizeHtml($html);
        self::assertSame($expected, $out);
        self::assertSame($out, \ImapService::sanitizeHtml($out), 'a cached body, sanitised again at every open, shows the same');
    }

    /**
     * Beside a link (after it, in the block that holds it or that block's
     * parent) nothing is pulled back over it, or raised or lowered, by more
     * than a hairline; a block the link was split around floats nowhere.
     * Before a link, and far from it, nothing changes.
     * @return array<string,array{0:string,1:string}>
     */
    public static function besideLinks(): array
    {
        $a = static fn (string $inner): string => self::link($inner);
        $piece = ' data-pelago-link="1"';
        return [
            'a box after the link pulled back over it' => ['<p style="white-space:nowrap">' . $a('www.bank.example.evil.example')
                . '<span style="margin-left:-330px;background-color:#fff">____<b style="margin:0 0 0 -20em">x</b></span></p>',
                '<p style="white-space:nowrap;">' . $a('www.bank.example.evil.example')
                . '<span style="margin-left:-2px;background-color:#fff;">____<b style="margin:0 0 0 -2px;">x</b></span></p>'],
            'a block after the link\'s block pulled up under it' => ['<div style="background-color:#1d3557"><p style="margin:0">' . $a('x')
                . '</p><div style="background-color:#fff;margin-top:-20px;height:20px"><span style="margin-top:-9px">y</span></div></div>',
                '<div style="background-color:#1d3557;"><p style="margin:0;">' . $a('x')
                . '</p><div style="background-color:#fff;margin-top:-2px;height:20px;"><span style="margin-top:-9px;">y</span></div></div>'],
            'a block after a link at the top of the body' => ['<p>' . $a('x') . '</p><p style="margin-top:-30px">y</p>',
                '<p>' . $a('x') . '</p><p style="margin-top:-2px;">y</p>'],
            'raised or lowered after the link, a picture too' => ['<p>' . $a('x') . '<span style="vertical-align:30px">y</span>'
                . '<img src="https://example.com/a.png" alt="" style="vertical-align:-40px"><sub style="vertical-align:-10%">z</sub></p>',
                '<p>' . $a('x') . '<span style="vertical-align:2px;">y</span>'
                . '<img src="https://example.com/a.png" alt="" style="vertical-align:-2px;" /><sub style="vertical-align:-2px;">z</sub></p>'],
            'a hairline where borders meet stays' => ['<p>' . $a('x') . '<span style="margin-left:-1px;vertical-align:-1px;border:1px solid #ccc">' . $a('y') . '</span></p>',
                '<p>' . $a('x') . '<span style="margin-left:-1px;vertical-align:-1px;border:1px solid #ccc;">' . $a('y') . '</span></p>'],
            'before the link, and far from it, nothing changes' => ['<div><p><span style="margin-left:-30px">x</span>' . $a('y') . '</p></div>'
                . '<div><div><p>' . $a('z') . '</p></div></div><div style="margin-top:-40px">w</div>',
                '<div><p><span style="margin-left:-30px;">x</span>' . $a('y') . '</p></div><div><div><p>' . $a('z') . '</p></div></div>'
                . '<div style="margin-top:-40px;">w</div>'],
            'a block the link was split around floats nowhere' => [$a('x<div style="float:right;margin-left:-20px">com</div><div style="float:right">paypal.</div>'),
                self::link('x', $piece) . '<div style="margin-left:-2px;">' . self::link('com', $piece) . '</div>' . self::link('', $piece)
                . '<div>' . self::link('paypal.', $piece) . '</div>' . self::link('', $piece)],
            // A table the link was split around keeps its place and its cells' order: no side, float or direction.
            'a table the link was split around floats nowhere and keeps its order' => [
                $a('pay<table align="right" style="float:right;width:50px"><tr><td align="right">pal</td></tr></table>.com'),
                self::link('pay', $piece) . '<table style="width:50px;"><tr><td align="right">'
                . self::link('pal', $piece) . '</td></tr></table>' . self::link('.com', $piece)],
            'what a block beside the link holds is further away' => ['<p>' . $a('x') . '</p><div><div style="margin-top:-30px">y</div></div>',
                '<p>' . $a('x') . '</p><div><div style="margin-top:-30px;">y</div></div>'],
            // The link closed by the bold's end goes on after it, as a browser draws it.
            'a block holding a link floats where it likes' => ['<p style="float:left"><b>' . $a('x</b>y') . '</p>',
                '<p style="float:left;"><b>' . $a('x') . '</b>' . $a('y') . '</p>'],
        ];
    }

    /** @dataProvider besideLinks */
    public function testNothingBesideALinkIsPulledOverIt(string $html, string $expected): void
    {
        $out = \ImapService::sanitizeHtml($html);
        self::assertSame($expected, $out);
        self::assertSame($out, \ImapService::sanitizeHtml($out), 'a cached body, sanitised again at every open, shows the same');
    }

    /** A table written right to left would put the pieces of a link split around it in the other order. */
    public function testATableALinkWasSplitAroundKeepsNoDirection(): void
    {
        $out = \ImapService::sanitizeHtml(self::link('pay<table dir="rtl" align="left"><tr><td>pal</td><td>.com</td></tr></table>'));
        self::assertStringContainsString('<table><tr><td>', $out);
        $out = \ImapService::sanitizeHtml('<table dir="rtl" align="left"><tr><td>' . self::link('x') . '</td></tr></table>');
        self::assertStringContainsString('<table dir="rtl" align="left">', $out, 'a table holding a whole link keeps them');
    }

    /**
     * 20,000 right-to-left overrides in one link come out as the bare text,
     * and 3,000 links in one body keep every link's text.
     */
    public function testManyControlsAndManyLinks(): void
    {
        $out = \ImapService::sanitizeHtml(self::link('www.' . str_repeat("\u{202E}", 20000) . 'paypal.com'));
        self::assertSame(self::link('www.paypal.com'), $out);

        $links = '';
        for ($i = 0; $i < 3000; $i++) {
            $links .= '<td style="font-size:12px">' . self::link("Item\u{200B} $i", ' style="letter-spacing:-2px;color:#333"') . '</td>';
        }
        $out = \ImapService::sanitizeHtml("<table><tr>$links</tr></table>");
        self::assertSame(3000, substr_count($out, '<a '));
        self::assertSame(3000, substr_count($out, ' style="color:#333;font-size:clamp(9px,1em,72px);">Item '));
        self::assertStringNotContainsString("\u{200B}", $out);
        self::assertStringNotContainsString('letter-spacing', $out);
    }
}
