<?php
// Ordinary HTML newsletters as bulk mailers write them, many and varied, the
// same on every run (seeded): table layouts with a <style> block and media
// queries, a hidden preheader, inline styles on every cell, buttons drawn in
// conditional comments for Outlook, tracked redirect links, pictures (remote,
// a tracking pixel, small inline data: icons), prices with raised cents,
// social icons and an unsubscribe footer. Six kinds: shop promotion, news
// digest, receipt, personal letter from a writer, event invitation, product
// update.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class Newsletters
{
    private const KINDS = ['shop', 'digest', 'receipt', 'letter', 'event', 'update'];
    /** A 1x1 GIF and a small PNG icon, as mailers inline them. */
    private const PIXEL = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
    private const ICON = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAJklEQVR42mNkYPhfz0AEYBxVSF+FjP8Z/hNU'
        . 'yDiqkL4KGRkZGQE2KggRKQ0f7wAAAABJRU5ErkJggg==';

    private int $seed;

    private function __construct(int $seed)
    {
        $this->seed = $seed;
    }

    /**
     * $count newsletters as whole messages (multipart/alternative, a text part
     * and the HTML), numbered from 1: number => raw message.
     * @return array<int,string>
     */
    public static function messages(int $count, int $seed = 7): array
    {
        $out = [];
        foreach (self::bodies($count, $seed) as $i => $html) {
            $out[$i] = self::message($i, $html);
        }
        return $out;
    }

    /**
     * The HTML documents alone: number => html.
     * @return array<int,string>
     */
    public static function bodies(int $count, int $seed = 7): array
    {
        $g = new self($seed);
        $out = [];
        for ($i = 1; $i <= $count; $i++) {
            $kind = self::KINDS[$g->pick(count(self::KINDS))];
            $out[$i] = $g->document($i, $kind);
        }
        return $out;
    }

    private static function message(int $i, string $html): string
    {
        $text = trim(html_entity_decode(strip_tags(preg_replace('#<(style|head)\b.*?</\1>#is', '', $html) ?? ''), ENT_QUOTES | ENT_HTML5));
        $text = preg_replace("/[ \t]*\n\s*/", "\n", $text) ?? $text;
        return "From: Newsletter $i <news$i@mailer.example>\r\nTo: reader@example.com\r\nSubject: Newsletter number $i\r\n"
            . "Date: Mon, 07 Dec 2026 08:00:00 +0000\r\nMessage-ID: <newsletter-$i@mailer.example>\r\nMIME-Version: 1.0\r\n"
            . "List-Unsubscribe: <https://mailer.example/u/$i>\r\n"
            . "Content-Type: multipart/alternative; boundary=\"b$i\"\r\n\r\n"
            . "--b$i\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            . quoted_printable_encode($text) . "\r\n"
            . "--b$i\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            . quoted_printable_encode($html) . "\r\n--b$i--\r\n";
    }

    /** A number in [0, $n): a linear congruential generator, so every PHP gives the same mail. */
    private function pick(int $n): int
    {
        $this->seed = ($this->seed * 1103515245 + 12345) & 0x7fffffff;
        return intdiv($this->seed, 7) % $n;
    }

    private function between(int $low, int $high): int
    {
        return $low + $this->pick($high - $low + 1);
    }

    private function words(int $n): string
    {
        static $vocabulary = ['the', 'season', 'new', 'collection', 'arrives', 'this', 'week', 'with', 'fresh', 'colours', 'for', 'every',
            'room', 'our', 'team', 'picked', 'favourites', 'from', 'makers', 'across', 'Europe', 'and', 'beyond', 'read', 'how', 'they',
            'work', 'why', 'it', 'matters', 'order', 'before', 'Friday', 'free', 'delivery', 'on', 'all', 'orders', 'over', 'members',
            'save', 'more', 'today', 'only', 'city', 'garden', 'kitchen', 'coffee', 'travel', 'story', 'people', 'update', 'release'];
        $out = [];
        for ($i = 0; $i < $n; $i++) {
            $out[] = $vocabulary[$this->pick(count($vocabulary))];
        }
        $s = implode(' ', $out);
        return ucfirst($s);
    }

    private function link(string $site, string $path, int $i): string
    {
        return "https://click.$site/ls/click?upn=" . substr(hash('sha256', "$site$path$i"), 0, 40)
            . "&amp;utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=w$i&amp;u=" . rawurlencode("https://www.$site$path");
    }

    private function button(string $href, string $label, string $colour): string
    {
        return '<!--[if mso]><v:roundrect xmlns:v="urn:schemas-microsoft-com:vml" href="' . $href . '" style="height:44px;v-text-anchor:middle;width:220px;" '
            . 'arcsize="10%" stroke="f" fillcolor="' . $colour . '"><w:anchorlock/><center style="color:#ffffff;font-family:Arial,sans-serif;font-size:16px;">'
            . $label . '</center></v:roundrect><![endif]--><!--[if !mso]><!-- --><table role="presentation" cellspacing="0" cellpadding="0" border="0" '
            . 'align="center"><tr><td style="border-radius:6px;background:' . $colour . ';" bgcolor="' . $colour . '"><a href="' . $href . '" target="_blank" '
            . 'style="background:' . $colour . ';border:1px solid ' . $colour . ';font-family:Arial,sans-serif;font-size:16px;line-height:44px;'
            . 'text-decoration:none;padding:0 28px;color:#ffffff;display:block;border-radius:6px;font-weight:bold;">' . $label . '</a></td></tr></table>'
            . '<!--<![endif]-->';
    }

    private function document(int $i, string $kind): string
    {
        $site = ['shop', 'news', 'store', 'writer', 'events', 'app'][$this->pick(6)] . $this->between(1, 40) . '.example';
        $accent = ['#1d3557', '#e63946', '#2a9d8f', '#264653', '#6d28d9', '#0a66c2'][$this->pick(6)];
        $body = match ($kind) {
            'shop' => $this->shop($i, $site, $accent),
            'digest' => $this->digest($i, $site, $accent),
            'receipt' => $this->receipt($i, $site, $accent),
            'letter' => $this->letter($i, $site, $accent),
            'event' => $this->event($i, $site, $accent),
            default => $this->update($i, $site, $accent),
        };
        $preheader = $this->words($this->between(8, 16)) . '.';
        return '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">'
            . "\n<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\">\n"
            . '<head><meta http-equiv="Content-Type" content="text/html; charset=utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">'
            . "<title>Newsletter $i</title><!--[if mso]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch></o:OfficeDocumentSettings></xml><![endif]-->\n"
            . '<style type="text/css">body{margin:0;padding:0;-webkit-text-size-adjust:100%}table,td{border-collapse:collapse;mso-table-lspace:0pt;mso-table-rspace:0pt}'
            . 'img{border:0;outline:none;text-decoration:none;-ms-interpolation-mode:bicubic}a{color:' . $accent . '}'
            . '@media only screen and (max-width:620px){.container{width:100%!important}.stack{display:block!important;width:100%!important}'
            . '.hide-mobile{display:none!important}.pad{padding:12px!important}}</style></head>' . "\n"
            . '<body style="margin:0;padding:0;background-color:#f2f3f5;">'
            . '<div style="display:none;font-size:1px;color:#f2f3f5;line-height:1px;max-height:0px;max-width:0px;opacity:0;overflow:hidden;">'
            . $preheader . str_repeat('&#847;&zwnj;&nbsp;', 20) . "</div>\n"
            . '<table role="presentation" width="100%" cellspacing="0" cellpadding="0" border="0" bgcolor="#f2f3f5"><tr><td align="center" style="padding:16px 8px;">'
            . "\n<!--[if mso]><table role=\"presentation\" width=\"600\" align=\"center\"><tr><td><![endif]-->\n"
            . '<table role="presentation" class="container" width="600" cellspacing="0" cellpadding="0" border="0" style="width:600px;max-width:600px;background:#ffffff;">'
            . "\n<tr><td style=\"padding:8px 24px;font-family:Arial,Helvetica,sans-serif;font-size:11px;color:#888888;\" align=\"right\">"
            . '<a href="' . $this->link($site, '/view/' . $i, $i) . '" style="color:#888888;">View in your browser</a></td></tr>' . "\n"
            . '<tr><td style="padding:16px 24px;border-bottom:3px solid ' . $accent . ';"><a href="' . $this->link($site, '/', $i) . '">'
            . '<img src="https://img.' . $site . '/logo.png" width="160" height="40" alt="' . ucfirst(strtok($site, '.')) . '" style="display:block;border:0;"></a></td></tr>'
            . "\n" . $body . $this->footer($i, $site)
            . "</table>\n<!--[if mso]></td></tr></table><![endif]-->\n</td></tr></table>"
            . '<img src="https://open.' . $site . '/o/' . substr(md5((string) $i), 0, 16) . '.gif" width="1" height="1" alt="" style="display:block;border:0;">'
            . "</body></html>\n";
    }

    private function shop(int $i, string $site, string $accent): string
    {
        $html = '<tr><td style="background:' . $accent . ' url(https://img.' . $site . '/banner.jpg) no-repeat center/cover;padding:48px 24px;" align="center">'
            . '<h1 style="margin:0;font-family:Georgia,serif;font-size:32px;line-height:38px;color:#ffffff;">' . $this->words(4) . '</h1>'
            . '<p style="margin:12px 0 20px;font-family:Arial,sans-serif;font-size:16px;color:#ffffff;">' . $this->words(12) . '</p>'
            . $this->button($this->link($site, '/sale', $i), 'Shop the sale', '#ffffff;color:' . $accent) . "</td></tr>\n";
        $rows = $this->between(3, 10);
        for ($r = 0; $r < $rows; $r++) {
            $html .= '<tr><td style="padding:16px 12px;"><table role="presentation" width="100%" cellspacing="0" cellpadding="0" border="0"><tr>';
            for ($c = 0; $c < 3; $c++) {
                $n = $r * 3 + $c + 1;
                $euros = $this->between(9, 240);
                $html .= '<td class="stack" width="33%" valign="top" style="padding:8px;font-family:Arial,sans-serif;text-align:center;">'
                    . '<a href="' . $this->link($site, "/p/$n", $i) . '"><img src="https://img.' . $site . "/p/$n.jpg\" width=\"170\" height=\"170\" alt=\""
                    . $this->words(3) . '" style="display:block;width:100%;max-width:170px;height:auto;margin:0 auto;border-radius:4px;"></a>'
                    . '<p style="margin:8px 0 4px;font-size:14px;line-height:18px;color:#222222;font-weight:bold;">' . $this->words(3) . '</p>'
                    . '<p style="margin:0 0 8px;font-size:15px;color:' . $accent . ';">Now &euro;' . $euros . '<sup style="font-size:9px;">99</sup> '
                    . '<s style="color:#999999;font-size:12px;">&euro;' . ($euros + 20) . '.99</s></p>'
                    . '<a href="' . $this->link($site, "/p/$n", $i) . '" style="font-size:13px;color:' . $accent . ';text-decoration:underline;">Shop now &rarr;</a></td>';
            }
            $html .= "</tr></table></td></tr>\n";
        }
        return $html . '<tr><td style="padding:16px 24px;background:#fafafa;font-family:Arial,sans-serif;font-size:13px;color:#555555;" align="center">'
            . '<img src="' . self::ICON . '" width="16" height="16" alt="" style="vertical-align:middle;"> Free delivery over &euro;50 &middot; '
            . '<img src="' . self::ICON . '" width="16" height="16" alt="" style="vertical-align:middle;"> 30 days to return</td></tr>' . "\n";
    }

    private function digest(int $i, string $site, string $accent): string
    {
        $html = '';
        $stories = $this->between(8, 26);
        for ($s = 1; $s <= $stories; $s++) {
            $html .= '<tr><td class="pad" style="padding:20px 24px;border-bottom:1px solid #eeeeee;"><table role="presentation" width="100%" cellspacing="0" cellpadding="0"><tr>'
                . '<td class="stack" width="140" valign="top"><a href="' . $this->link($site, "/story/$s", $i) . '"><img src="https://img.' . $site . "/t/$s.jpg\" "
                . 'width="130" height="90" alt="" style="display:block;border-radius:3px;"></a></td>'
                . '<td class="stack" valign="top" style="padding-left:14px;font-family:Georgia,serif;">'
                . '<h2 style="margin:0 0 6px;font-size:19px;line-height:24px;"><a href="' . $this->link($site, "/story/$s", $i) . '" style="color:#111111;text-decoration:none;">'
                . $this->words($this->between(5, 10)) . '</a></h2>'
                . '<p style="margin:0 0 6px;font-family:Arial,sans-serif;font-size:14px;line-height:21px;color:#444444;">' . $this->words($this->between(25, 60))
                . '. <a href="' . $this->link($site, "/story/$s#more", $i) . '" style="color:' . $accent . ';">Read more</a></p>'
                . '<p style="margin:0;font-family:Arial,sans-serif;font-size:12px;color:#999999;">' . $this->between(2, 12) . ' min read &middot; <em>'
                . $this->words(2) . '</em></p></td></tr></table></td></tr>' . "\n";
            if ($s % 5 === 0) {
                $html .= '<tr><td style="padding:14px 24px;background:#f7f7f7;font-family:Arial,sans-serif;font-size:12px;color:#777777;" align="center">'
                    . 'Advertisement<br><a href="' . $this->link('ads.example', "/c/$s", $i) . '"><img src="https://ads.example/b/' . $s
                    . '.png" width="468" height="60" alt="' . $this->words(3) . '" style="display:block;max-width:100%;height:auto;"></a></td></tr>' . "\n";
            }
        }
        return $html;
    }

    private function receipt(int $i, string $site, string $accent): string
    {
        $lines = $this->between(2, 16);
        $rows = '';
        $total = 0;
        for ($l = 1; $l <= $lines; $l++) {
            $price = $this->between(300, 25000);
            $total += $price;
            $rows .= '<tr><td style="padding:8px 0;border-bottom:1px solid #eeeeee;font-size:14px;color:#333333;">' . $this->words(4) . ' <span style="color:#999999;">&times; '
                . $this->between(1, 3) . '</span></td><td align="right" style="padding:8px 0;border-bottom:1px solid #eeeeee;font-size:14px;color:#333333;white-space:nowrap;">$'
                . number_format($price / 100, 2) . '</td></tr>';
        }
        return '<tr><td class="pad" style="padding:24px;font-family:Arial,Helvetica,sans-serif;">'
            . '<h1 style="margin:0 0 8px;font-size:24px;color:#111111;">Thanks for your order</h1>'
            . '<p style="margin:0 0 16px;font-size:14px;line-height:20px;color:#555555;">Order <strong>#' . (100000 + $i * 37) . '</strong> placed on 7 December 2026. '
            . 'We will send another e-mail when it ships.</p>'
            . '<table role="presentation" width="100%" cellspacing="0" cellpadding="0">' . $rows
            . '<tr><td style="padding:12px 0 0;font-size:15px;font-weight:bold;">Total</td><td align="right" style="padding:12px 0 0;font-size:15px;font-weight:bold;">$'
            . number_format($total / 100, 2) . '</td></tr></table>'
            . '<p style="margin:20px 0 8px;font-size:13px;color:#555555;line-height:19px;"><b>Shipping to</b><br>Ann Example<br>12 Harbour Road<br>Bristol BS1 4DJ</p>'
            . $this->button($this->link($site, "/orders/$i", $i), 'Track your order', $accent)
            . '<p style="margin:16px 0 0;font-size:12px;color:#777777;">Questions? Reply to this e-mail or write to '
            . '<a href="mailto:help@' . $site . '?subject=Order%20' . $i . '" style="color:' . $accent . ';">help@' . $site . '</a>.</p></td></tr>' . "\n";
    }

    private function letter(int $i, string $site, string $accent): string
    {
        $html = '<tr><td class="pad" style="padding:24px 32px;font-family:Georgia,\'Times New Roman\',serif;font-size:17px;line-height:27px;color:#222222;">'
            . '<p style="margin:0 0 18px;">Hello friends,</p>';
        $paragraphs = $this->between(8, 24);
        for ($p = 1; $p <= $paragraphs; $p++) {
            $html .= '<p style="margin:0 0 18px;">' . $this->words($this->between(30, 80)) . ', <a href="' . $this->link($site, "/notes/$p", $i)
                . '" style="color:' . $accent . ';text-decoration:underline;">' . $this->words(3) . '</a> ' . $this->words($this->between(10, 40)) . '.</p>';
            if ($p % 4 === 0) {
                $html .= '<blockquote style="margin:0 0 18px;padding:4px 16px;border-left:3px solid ' . $accent . ';color:#555555;font-style:italic;">'
                    . $this->words($this->between(15, 35)) . '.</blockquote>';
            }
            if ($p % 5 === 0) {
                $html .= '<p style="margin:0 0 18px;"><img src="https://img.' . $site . "/photo$p.jpg\" width=\"536\" alt=\"" . $this->words(4)
                    . '" style="display:block;width:100%;height:auto;border-radius:6px;"><span style="font-size:13px;color:#777777;">' . $this->words(6) . '</span></p>';
            }
        }
        return $html . '<p style="margin:0;">Until next week,<br><i>Sam</i></p></td></tr>' . "\n";
    }

    private function event(int $i, string $site, string $accent): string
    {
        $agenda = '';
        $slots = $this->between(4, 10);
        for ($s = 0; $s < $slots; $s++) {
            $agenda .= '<tr><td width="90" valign="top" style="padding:8px 0;font-size:14px;color:' . $accent . ';font-weight:bold;">' . sprintf('%02d:%02d', 9 + $s, $s % 2 * 30)
                . '</td><td style="padding:8px 0;font-size:14px;line-height:20px;color:#333333;"><b>' . $this->words(5) . '</b><br>' . $this->words($this->between(8, 20))
                . '</td></tr>';
        }
        $speakers = '';
        for ($s = 1; $s <= 4; $s++) {
            $speakers .= '<td class="stack" width="25%" align="center" valign="top" style="padding:8px;font-size:13px;color:#333333;"><img src="https://img.' . $site
                . "/speaker$s.jpg\" width=\"96\" height=\"96\" alt=\"Speaker $s\" style=\"display:block;border-radius:48px;margin:0 auto 6px;\">Speaker $s<br>"
                . '<span style="color:#888888;">' . $this->words(2) . '</span></td>';
        }
        return '<tr><td align="center" style="padding:32px 24px;background:' . $accent . ';font-family:Arial,sans-serif;color:#ffffff;">'
            . '<p style="margin:0;font-size:13px;letter-spacing:2px;text-transform:uppercase;">You are invited</p>'
            . '<h1 style="margin:8px 0;font-size:30px;">' . $this->words(4) . '</h1><p style="margin:0 0 18px;font-size:15px;">Thursday 14 January 2027 &middot; 09:00&ndash;17:30</p>'
            . $this->button($this->link($site, "/register/$i", $i), 'Save my seat', '#111111') . '</td></tr>'
            . '<tr><td class="pad" style="padding:24px;font-family:Arial,sans-serif;"><h2 style="margin:0 0 8px;font-size:20px;">Agenda</h2>'
            . '<table role="presentation" width="100%" cellspacing="0" cellpadding="0">' . $agenda . '</table></td></tr>'
            . '<tr><td style="padding:8px 16px;font-family:Arial,sans-serif;"><table role="presentation" width="100%"><tr>' . $speakers . '</tr></table></td></tr>'
            . '<tr><td align="center" style="padding:16px;font-family:Arial,sans-serif;font-size:13px;"><a href="' . $this->link($site, "/cal/$i.ics", $i)
            . '">Add to calendar</a> &middot; <a href="https://maps.example/?q=Harbour+Hall">Map</a></td></tr>' . "\n";
    }

    private function update(int $i, string $site, string $accent): string
    {
        $html = '';
        $features = $this->between(4, 10);
        for ($f = 1; $f <= $features; $f++) {
            $image = '<td class="stack" width="50%" valign="middle" style="padding:12px;"><img src="https://img.' . $site . "/feature$f.png\" width=\"264\" alt=\""
                . $this->words(3) . '" style="display:block;width:100%;height:auto;border:1px solid #e5e5e5;border-radius:8px;"></td>';
            $text = '<td class="stack" width="50%" valign="middle" style="padding:12px;font-family:-apple-system,Segoe UI,Roboto,Arial,sans-serif;">'
                . '<h3 style="margin:0 0 8px;font-size:18px;color:#111111;">' . $this->words(4) . '</h3><p style="margin:0 0 10px;font-size:14px;line-height:21px;color:#555555;">'
                . $this->words($this->between(20, 45)) . ' with <code style="background:#f4f4f4;padding:1px 4px;border-radius:3px;font-family:Menlo,monospace;">app.run()</code>.</p>'
                . '<a href="' . $this->link($site, "/docs/$f", $i) . '" style="color:' . $accent . ';font-weight:600;text-decoration:none;">Learn more &rsaquo;</a></td>';
            $html .= '<tr><td style="padding:8px 12px;"><table role="presentation" width="100%" cellspacing="0" cellpadding="0"><tr>'
                . ($f % 2 ? $image . $text : $text . $image) . "</tr></table></td></tr>\n";
        }
        $changes = '';
        for ($c = 0, $n = $this->between(4, 14); $c < $n; $c++) {
            $changes .= '<li style="margin:0 0 6px;">' . $this->words($this->between(6, 14)) . ' (<a href="https://github.example/org/app/pull/' . (4000 + $c) . '">#'
                . (4000 + $c) . '</a>)</li>';
        }
        return $html . '<tr><td class="pad" style="padding:16px 24px;font-family:Arial,sans-serif;font-size:14px;line-height:20px;color:#333333;">'
            . '<h3 style="margin:0 0 8px;">Also in v' . $this->between(2, 9) . '.' . $this->between(0, 20) . '.0</h3><ul style="margin:0;padding-left:20px;">' . $changes
            . '</ul><br>' . $this->button($this->link($site, '/changelog', $i), 'Read the changelog', $accent) . "</td></tr>\n";
    }

    private function footer(int $i, string $site): string
    {
        $social = '';
        foreach (['Facebook', 'Instagram', 'LinkedIn', 'YouTube'] as $network) {
            $social .= '<a href="' . $this->link($site, '/social/' . strtolower($network), $i) . '" style="display:inline-block;margin:0 4px;">'
                . '<img src="https://img.' . $site . '/icons/' . strtolower($network) . '.png" width="28" height="28" alt="' . $network . '" style="display:block;border:0;"></a>';
        }
        return '<tr><td align="center" style="padding:20px 24px;background:#222222;font-family:Arial,sans-serif;font-size:0;">' . $social . "</td></tr>\n"
            . '<tr><td align="center" style="padding:16px 24px 28px;background:#222222;font-family:Arial,sans-serif;font-size:11px;line-height:17px;color:#aaaaaa;">'
            . 'You receive this e-mail because you signed up at ' . $site . '.<br>' . ucfirst(strtok($site, '.')) . ' Ltd &middot; 12 Harbour Road &middot; Bristol BS1 4DJ<br>'
            . '<a href="' . $this->link($site, "/preferences/$i", $i) . '" style="color:#aaaaaa;text-decoration:underline;">Preferences</a> &middot; '
            . '<a href="' . $this->link($site, "/unsubscribe/$i", $i) . '" style="color:#aaaaaa;text-decoration:underline;">Unsubscribe</a> &middot; '
            . '<a href="https://www.' . $site . '/privacy" style="color:#aaaaaa;">Privacy</a>'
            . '<img src="' . self::PIXEL . '" width="1" height="1" alt=""></td></tr>' . "\n";
    }
}
