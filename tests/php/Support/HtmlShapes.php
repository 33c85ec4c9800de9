<?php
// HTML bodies for the sanitiser's budgets, both ways: ordinary mail that must
// stay formatted (newsletters, receipts, replies, the output of common
// mailers, sloppy hand-written HTML) and bodies just past one budget each,
// shaped the way that makes the sanitiser slow or memory-hungry, each with
// words its text must still show.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class HtmlShapes
{
    /**
     * Bodies past one budget each: name => [the budget it passes, html, words the text shows].
     * @return array<string,array{0:string,1:string,2:list<string>}>
     */
    public static function pastBudget(): array
    {
        $attrs = static function (int $n): string {
            $s = '';
            for ($i = 0; $i < $n; $i++) {
                $s .= " a$i=\"x\"";
            }
            return $s;
        };
        $classes = implode(' ', array_map(fn (int $i) => "c$i", range(1, 60000)));
        return [
            // 1.4 MB, four `<`: minutes of the parser's time
            'one element of 100,000 attributes' => ['attributes per element', '<p' . $attrs(100000) . '>Dear reader, one paragraph.</p>', ['Dear reader']],
            'many elements of sixty attributes' => ['attributes', str_repeat('<p' . $attrs(60) . '>Row of many attributes.</p>', 2000), ['Row of many attributes.']],
            // Everything below 255 levels is dropped by the parser without a word.
            'reply quoted 300 levels deep' => ['nesting', '<p>Latest reply.</p>' . str_repeat('<blockquote type="cite"><div>', 150) . 'The first message.'
                . str_repeat('</div></blockquote>', 150) . '<p>Signature after the quotes.</p>', ['Latest reply.', 'The first message.', 'Signature after the quotes.']],
            // 13 KB that the sanitiser turns into 200,000 elements
            'bold around a thousand divisions' => ['reopened formatting', '<p>Start.</p>' . str_repeat('<b>', 200) . str_repeat('<div>Item.</div>', 1000), ['Start.', 'Item.']],
            'class of 60,000 names' => ['class words', '<p class="' . $classes . '">Classy words.</p>', ['Classy words.']],
            'background of 400,000 words' => ['style words', '<p style="background:' . str_repeat('1 ', 400000) . '">Painted words.</p>', ['Painted words.']],
            // 31 KB: each paragraph gets two copies of the link and its 2 KB address, seconds of checking and megabytes written
            'a link of a 2 KB address around 2,500 paragraphs' => ['reopened formatting size', '<p>Start.</p><a href="https://news.example.com/'
                . str_repeat('track/', 340) . '">' . str_repeat('<p>Item.</p>', 2500) . '</a>', ['Start.', 'Item.']],
            'a link around 11,000 paragraphs' => ['reopened formatting', '<p>Start.</p><a href="https://news.example.com/">'
                . str_repeat('<p>Item.</p>', 11000) . '</a>', ['Start.', 'Item.']],
            // A link round a table is opened again in each of its cells: a copy of its 2 KB address in each
            'a link of a 2 KB address around a table of 2,500 cells' => ['reopened formatting size', '<p>Start.</p><a href="https://news.example.com/'
                . str_repeat('track/', 340) . '"><table><tr>' . str_repeat('<td>Item.</td>', 2500) . '</tr></table></a>', ['Start.', 'Item.']],
        ];
    }

    /**
     * Bodies past a budget the sanitiser counts as it checks them, in its
     * own pass: name => [the budget, html, words the text shows].
     * @return array<string,array{0:string,1:string,2:list<string>}>
     */
    public static function pastCheckedBudget(): array
    {
        return [
            // 800 KB, each picture on a line of its own: the library writes each picture to a temporary file to read its type
            '8,000 tiny data: pictures' => ['data pictures', '<p>Pictures follow.</p>' . str_repeat('<img src="' . self::TINY_GIF . '" alt=""><br>', 8000),
                ['Pictures follow.']],
        ];
    }

    /** A 1x1 GIF as a data: URI. */
    public const TINY_GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

    /**
     * Ordinary mail: name => [html, words the formatted body shows].
     * @return array<string,array{0:string,1:list<string>}>
     */
    public static function ordinary(): array
    {
        return [
            'newsletter' => [self::newsletter(40), ['Item 40 of the week']],
            'long newsletter with Outlook buttons' => [self::newsletter(900), ['Item 900 of the week']],
            'receipt' => [self::receipt(), ['Total: 1,234.50']],
            'reply chain 60 deep' => [self::replyChain(60), ['Reply 60.', 'Reply 1.']],
            'word processor message' => [self::wordProcessor(), ['Kind regards, Ann']],
            'sloppy hand-written HTML' => [self::sloppy(), ['Last item', 'Cell 300']],
            'links around blocks' => [self::linkedBlocks(), ['Button 150']],
            'utility classes and an inline background' => [self::utilityClasses(), ['Hero text']],
            'statement of 2,000 rows' => [self::statement(2000), ['Row 2000']],
        ];
    }

    /** A table-built newsletter of $items items: inline styles, tracked links, images, Outlook buttons in conditional comments. */
    private static function newsletter(int $items): string
    {
        $rows = '';
        for ($i = 1; $i <= $items; $i++) {
            $url = "https://news.example.com/item/$i?utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=weekly";
            $rows .= '<tr><td class="item" style="padding:16px 24px;border-bottom:1px solid #e5e5e5;font-family:Arial,Helvetica,sans-serif" valign="top">'
                . '<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0"><tr>'
                . '<td width="120" valign="top"><a href="' . $url . '" target="_blank"><img src="https://cdn.example.com/t/' . $i . '.jpg"'
                . ' width="120" height="80" alt="Item ' . $i . '" style="display:block;border:0;outline:none"></a></td>'
                . '<td style="padding-left:16px;font-size:15px;line-height:22px;color:#333333">'
                . '<h3 style="margin:0 0 6px 0;font-size:18px"><a href="' . $url . '" style="color:#1a0dab;text-decoration:none">Item ' . $i . ' of the week</a></h3>'
                . '<p style="margin:0">A short summary of the story, with <b>a few</b> <em>marked</em> words &amp; an entity or two&nbsp;here.</p>'
                . '<!--[if mso]><v:roundrect xmlns:v="urn:schemas-microsoft-com:vml" href="' . $url . '" style="height:36px;width:160px" arcsize="10%" fillcolor="#1a73e8"><center>Read more</center></v:roundrect><![endif]-->'
                . '<!--[if !mso]><!--><a href="' . $url . '" class="button" style="display:inline-block;padding:8px 16px;background:#1a73e8;color:#ffffff;border-radius:4px">Read more</a><!--<![endif]-->'
                . "</td></tr></table></td></tr>\r\n";
        }
        return '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">'
            . '<style>@media (max-width:600px){.item{padding:8px!important}} a[x-apple-data-detectors]{color:inherit}</style></head>'
            . '<body style="margin:0;background:#f4f4f4"><center><table role="presentation" width="600" align="center" cellpadding="0" cellspacing="0" bgcolor="#ffffff">'
            . $rows . '<tr><td style="padding:24px;font-size:12px;color:#777">You receive this because you subscribed. '
            . '<a href="https://news.example.com/unsubscribe?u=abc&amp;l=def">Unsubscribe</a></td></tr></table></center></body></html>';
    }

    private static function receipt(): string
    {
        $lines = '';
        for ($i = 1; $i <= 30; $i++) {
            $lines .= "<tr class=\"line\"><td class=\"qty\">$i</td><td class=\"desc\">Article number $i, size M, colour blue</td>"
                . '<td class="price" align="right">41.15</td></tr>';
        }
        return '<html><head><style type="text/css">.receipt td{padding:4px 8px} .total{font-weight:bold;border-top:2px solid #000}</style></head><body>'
            . '<div class="receipt"><h2>Thank you for your order #A-1029</h2><table cellspacing="0" width="100%"><thead><tr><th>Qty</th><th>Item</th><th>Price</th></tr></thead>'
            . '<tbody>' . $lines . '</tbody><tfoot><tr><td colspan="2" class="total">Total: 1,234.50</td><td class="total" align="right">EUR</td></tr></tfoot></table>'
            . '<p style="font-size:11px;color:#888">Order placed on 1 June 2026 &middot; VAT included</p></div></body></html>';
    }

    /** A thread whose every reply quotes the whole earlier one, in the way web mailers nest it. */
    private static function replyChain(int $replies): string
    {
        $html = '<div dir="ltr">Reply 1.</div>';
        for ($i = 2; $i <= $replies; $i++) {
            $html = '<div dir="ltr">Reply ' . $i . '.</div><br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">On Mon, 1 Jun 2026, '
                . 'Ann &lt;ann@example.com&gt; wrote:<br></div><blockquote class="gmail_quote" style="margin:0px 0px 0px 0.8ex;'
                . 'border-left:1px solid rgb(204,204,204);padding-left:1ex">' . $html . '</blockquote></div>';
        }
        return $html;
    }

    /** The markup a desktop word processor writes into mail: namespaces, Mso classes, <o:p>, conditional lists. */
    private static function wordProcessor(): string
    {
        $paras = '';
        for ($i = 1; $i <= 40; $i++) {
            $paras .= '<p class=MsoNormal style=\'margin-bottom:0cm;line-height:normal\'><span lang=EN-GB style=\'font-size:11.0pt;'
                . 'font-family:"Calibri",sans-serif;mso-fareast-language:EN-US\'>Paragraph ' . $i . ' of the minutes.<o:p></o:p></span></p>'
                . '<p class=MsoListParagraph style=\'text-indent:-18.0pt;mso-list:l0 level1 lfo1\'><![if !supportLists]><span style=\'font-family:Symbol\'>'
                . '<span style=\'mso-list:Ignore\'>&middot;<span style=\'font:7.0pt "Times New Roman"\'>&nbsp;&nbsp;</span></span></span><![endif]>'
                . 'Point ' . $i . '<o:p></o:p></p>';
        }
        return '<html xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" '
            . 'xmlns:w="urn:schemas-microsoft-com:office:word" xmlns="http://www.w3.org/TR/REC-html40"><head>'
            . '<meta http-equiv=Content-Type content="text/html; charset=us-ascii"><style><!-- p.MsoNormal{margin:0cm;font-size:11.0pt} '
            . '@page WordSection1{size:612.0pt 792.0pt;} div.WordSection1{page:WordSection1;} --></style><!--[if gte mso 9]><xml>'
            . '<o:shapedefaults v:ext="edit" spidmax="1026" /></xml><![endif]--></head><body lang=EN-GB link="#0563C1" vlink="#954F72">'
            . '<div class=WordSection1>' . $paras . '<p class=MsoNormal>Kind regards, Ann<o:p></o:p></p></div></body></html>';
    }

    /** Hand-written HTML: unclosed paragraphs, items and cells, upper case, unquoted values, stray end tags. */
    private static function sloppy(): string
    {
        $html = '<HTML><BODY BGCOLOR=white><FONT FACE=Arial SIZE=2>';
        for ($i = 1; $i <= 200; $i++) {
            $html .= "<P>Paragraph $i with a <B>bold <I>word</B></I>";
        }
        $html .= '<UL>';
        for ($i = 1; $i <= 200; $i++) {
            $html .= "<LI>Item $i";
        }
        $html .= '<LI>Last item</UL></div></span><TABLE BORDER=1>';
        for ($i = 1; $i <= 300; $i++) {
            $html .= ($i % 3 === 1 ? '<TR>' : '') . "<TD>Cell $i";
        }
        return $html . '</TABLE></FONT></BODY></HTML>';
    }

    /** Buttons and cards that put a link around whole blocks, as newsletter builders do. */
    private static function linkedBlocks(): string
    {
        $html = '';
        for ($i = 1; $i <= 150; $i++) {
            $html .= '<a href="https://shop.example.com/p/' . $i . '" style="text-decoration:none"><div class="card" style="padding:8px;border:1px solid #ddd">'
                . '<h4>Product ' . $i . '</h4><div><strong>Button ' . $i . '</strong></div></div></a>';
        }
        return $html;
    }

    /** Framework class lists and a small image inlined in a style as a data URI in 76-character lines. */
    private static function utilityClasses(): string
    {
        $image = chunk_split(base64_encode(random_bytes(20000)), 76, "\n");
        $html = '<div class="container mx-auto px-4 py-2 text-gray-800 bg-white rounded-lg shadow-md md:px-8 lg:py-4" '
            . 'style="background-image:url(data:image/png;base64,' . $image . ');background-repeat:no-repeat">'
            . '<h1 class="text-2xl font-bold leading-tight tracking-tight text-center sm:text-left">Hero text</h1>';
        for ($i = 1; $i <= 100; $i++) {
            $html .= '<div class="flex flex-row items-center justify-between gap-2 p-2 border-b border-gray-200 hover:bg-gray-50 col-xs-12 col-sm-6 col-md-4">'
                . 'Line ' . $i . '</div>';
        }
        return $html . '</div>';
    }

    private static function statement(int $rows): string
    {
        $html = '<table border="1" cellpadding="2"><tr><th>Date</th><th>Text</th><th>Amount</th><th>Balance</th></tr>';
        for ($i = 1; $i <= $rows; $i++) {
            $html .= "<tr><td>2026-06-01</td><td>Row $i card payment</td><td align=\"right\">-12.50</td><td align=\"right\">1,000.00</td></tr>\n";
        }
        return $html . '</table>';
    }
}
