/* The signature engine: eight e-mail-safe templates (nested tables, inline
 * styles, one narrow-screen style block hidden from Office), the token
 * renderer and the standalone document around a signature.
 * Icon and image addresses are only written into the markup, never fetched.
 * Publishes window.signatureTemplates, renderSignatureHtml,
 * buildStandaloneSignatureFile, escapeHtml, getInitials and signatureIconHost
 * (the icon service, whose images the mail page's policy admits). */
(function () {
  'use strict';

  // The icon service: 48-pixel colour PNGs under /color/48/NAME.png. Its host
  // is a setting of the page (<meta name="pelago-icon-host">).
  var ICON_HOST_DEFAULT = 'https://img.icons8.com';
  var HEX_COLOR_RE = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
  var COLOR_DEFAULTS = {
    brandColorPrimary: '#0E2356', brandColorSecondary: '#C5A059', brandColorBackground: '#FCFAF6',
    brandColorText: '#332F2A', brandColorAccent: '#8A151B',
  };
  var FALLBACK_PAIRING = {
    heading: "Georgia, 'Palatino Linotype', 'Times New Roman', serif",
    body: "Georgia, 'Times New Roman', Times, serif",
  };
  var DEFAULT_TEMPLATE = 'sig_tessaly_regal';

  var PLATFORMS = {
    facebook: ['Facebook', 'facebook-new'],
    linkedin: ['LinkedIn', 'linkedin'],
    x: ['X (Twitter)', 'twitterx'],
    instagram: ['Instagram', 'instagram-new'],
    youtube: ['YouTube', 'youtube-play'],
    github: ['GitHub', 'github'],
    threads: ['Threads', 'threads'],
    whatsapp: ['WhatsApp', 'whatsapp'],
  };

  function iconHost() {
    var meta = document.querySelector('meta[name="pelago-icon-host"]');
    var host = meta ? String(meta.getAttribute('content') || '').trim() : '';
    return (/^https:\/\/[^\s"'<>]+$/.test(host) ? host : ICON_HOST_DEFAULT).replace(/\/+$/, '');
  }

  function escapeHtml(value) {
    if (value === undefined || value === null || value === '') return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#039;');
  }

  function getInitials(name) {
    var words = typeof name === 'string' ? name.trim().split(/\s+/).filter(Boolean) : [];
    if (words.length === 0) return 'JD';
    var out = words.length === 1 ? words[0].slice(0, 2) : words[0].charAt(0) + words[words.length - 1].charAt(0);
    return out.toUpperCase();
  }

  // Characters written as they are in an address; everything else becomes
  // its UTF-8 bytes as %XX, so a quote or "<" can never end the attribute.
  var ADDRESS_SAFE = /[A-Za-z0-9\-_.!~*'();/?:@&=+$,#]/;
  var utf8 = new TextEncoder();

  function encodeAddress(value) {
    var text = String(value);
    var out = '';
    for (var i = 0; i < text.length; i++) {
      var ch = text.charAt(i);
      if (ADDRESS_SAFE.test(ch)) {
        out += ch;
        continue;
      }
      var code = text.charCodeAt(i);
      var next = text.charCodeAt(i + 1);
      if (code >= 0xD800 && code <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        ch = text.slice(i, i + 2);
        i += 1;
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        ch = '\uFFFD'; // a lone surrogate has no UTF-8 form
      }
      utf8.encode(ch).forEach(function (b) { out += '%' + (b < 16 ? '0' : '') + b.toString(16).toUpperCase(); });
    }
    return out;
  }

  function linkTarget(url) {
    var colon = url.indexOf(':');
    var scheme = colon < 0 ? '' : url.slice(0, colon).toLowerCase();
    return scheme === 'http' || scheme === 'https' || scheme === 'mailto' ? encodeAddress(url) : '#';
  }

  /** An image address the signature may show (the state's rule); '' for any other. */
  function imageAddress(value) {
    return typeof value === 'string' && typeof window.isImageAddress === 'function' && window.isImageAddress(value) ? value : '';
  }

  function trimmed(value) {
    return typeof value === 'string' ? value.trim() : '';
  }

  // ---- template markup ----------------------------------------------------------

  var TBL = 'border="0" cellpadding="0" cellspacing="0"';
  var H = 'font-family: {{FONT_HEADING_INLINE}}; letter-spacing: {{FONT_HEADING_SPACING}};';
  var B = 'font-family: {{FONT_BODY_INLINE}};';
  var MSO = ' mso-table-lspace: 0pt; mso-table-rspace: 0pt;';

  function outer(maxWidth, extra, rows) {
    return '<table class="sig-container" ' + TBL + ' width="100%" style="width: 100%; max-width: ' + maxWidth +
      'px; border-collapse: collapse; ' + B + (extra ? ' ' + extra : '') + '">{{SIGNATURE_BANNER_ROW}}' + rows + '</table>';
  }
  function inner(style, rows) {
    return '<table ' + TBL + ' width="100%" style="border-collapse: collapse;' + (style ? ' ' + style : '') + '">' + rows + '</table>';
  }
  function ruleRow(px, colour, padding) {
    return '<tr><td style="padding: ' + padding + ';">' + inner('', '<tr><td height="' + px + '" style="height: ' + px +
      'px; background-color: ' + colour + '; font-size: 0px; line-height: 0px;">&nbsp;</td></tr>') + '</td></tr>';
  }
  function bar(px, colour) {
    return '<td width="' + px + '" style="width: ' + px + 'px; background-color: ' + colour + '; font-size: 0px; line-height: 0px;">&nbsp;</td>';
  }
  function spacer(px) {
    return '<td width="' + px + '" style="width: ' + px + 'px;">&nbsp;</td>';
  }
  function nameRow(style) {
    return '<tr><td style="' + style + '">{{USER_NAME}}</td>{{LOGO_INLINE_CELL}}</tr>';
  }
  function cellRow(style, content, span) {
    return '<tr><td' + (span ? ' colspan="2"' : '') + ' style="' + style + '">' + content + '</td></tr>';
  }

  var P = '{{BRAND_COLOR_PRIMARY}}';
  var S = '{{BRAND_COLOR_SECONDARY}}';
  var A = '{{BRAND_COLOR_ACCENT}}';
  var TX = '{{BRAND_COLOR_TEXT}}';
  var BG = '{{BRAND_COLOR_BACKGROUND}}';

  var signatureTemplates = [
    {
      id: 'sig_minimalist_classic', name: 'Minimalist Classic', category: 'minimalist',
      description: 'Clean typographic layout with avatar/logo placement and responsive contact grid.',
      rawHtml: outer(530, MSO.trim(),
        '<tr><td style="padding: 0;"><table ' + TBL + ' width="100%" style="border-collapse: collapse;' + MSO + '"><tr>' +
        '{{AVATAR_BLOCK_CELL}}<td class="sig-col-full" valign="top" style="padding: 0 0 4px 0;">' +
        inner('', nameRow(H + ' font-size: 17px; font-weight: bold; color: ' + P + '; line-height: 22px;') +
          cellRow(B + ' font-size: 13px; font-weight: 600; color: ' + S + '; line-height: 18px; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
          '{{USER_TAGLINE_BLOCK}}') +
        '</td></tr></table></td></tr>' +
        ruleRow(2, S, '6px 0') +
        '<tr><td style="padding: 4px 0 0 0;">' +
        inner(B + ' font-size: 12px; color: ' + TX + ';', '<tr><td style="line-height: 18px;">{{CONTACT_ROW_CLASSIC}}</td></tr>{{SOCIAL_ROW_BLOCK}}') +
        '</td></tr>'),
    },
    {
      id: 'sig_minimalist_monogram', name: 'Monogram Left-Border', category: 'minimalist',
      description: 'Distinctive vertical brand pillar with circular avatar/monogram and optional logo.',
      rawHtml: outer(520, '',
        '<tr>' + bar(5, S) + spacer(14) + '{{AVATAR_MONOGRAM_CELL}}<td class="sig-col-full" valign="top">' +
        inner(B, nameRow(H + ' font-size: 16px; font-weight: bold; color: ' + P + '; line-height: 20px;') +
          cellRow(B + ' font-size: 12px; font-weight: 600; color: ' + S + '; line-height: 16px; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
          cellRow(B + ' font-size: 11px; color: ' + TX + '; line-height: 16px; padding-top: 6px;', '{{CONTACT_ROW_CLASSIC}}', true) +
          '{{SOCIAL_ROW_BLOCK}}') +
        '</td></tr>'),
    },
    {
      id: 'sig_corporate_executive', name: 'Corporate Executive Dual-Column', category: 'corporate',
      description: 'Executive portrait/logo side-by-side with structured responsive contact grid.',
      rawHtml: outer(540, '',
        '<tr><td style="padding: 0;">' + inner('', '<tr>{{AVATAR_OR_LOGO_PORTRAIT_CELL}}<td class="sig-col-full" valign="top">' +
          inner(B, nameRow(H + ' font-size: 17px; font-weight: bold; color: ' + P + '; line-height: 20px;') +
            cellRow(B + ' font-size: 13px; font-weight: 600; color: ' + S + '; line-height: 18px; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
            cellRow('padding-top: 6px; ' + B + ' font-size: 11px; color: ' + TX + '; line-height: 16px;', '{{CONTACT_ROW_CLASSIC}}', true) +
            '{{SOCIAL_ROW_BLOCK}}') +
          '</td></tr>') + '</td></tr>'),
    },
    {
      id: 'sig_corporate_banner', name: 'Corporate Header Banner', category: 'corporate',
      description: 'Full-width corporate brand banner with structured contact footer and optional avatar.',
      rawHtml: outer(550, 'border: 1px solid ' + S + ';',
        '<tr><td style="padding: 0; background-color: ' + P + ';">' +
        inner('', '<tr><td style="padding: 12px 18px;">' + inner('', '<tr><td valign="middle" style="' + H +
          ' font-size: 18px; font-weight: bold; color: #FFFFFF; line-height: 22px;">{{USER_COMPANY}}</td>{{LOGO_HEADER_BANNER_CELL}}</tr>') +
          '</td></tr>') + '</td></tr>' +
        '<tr><td style="padding: 14px 18px; background-color: ' + BG + ';">' +
        inner(B, '<tr>{{AVATAR_ROUND_MINI_CELL}}<td class="sig-col-full" valign="top" style="padding-bottom: 8px;">' +
          inner('', cellRow(H + ' font-size: 15px; font-weight: bold; color: ' + P + ';', '{{USER_NAME}}') +
            cellRow(B + ' font-size: 12px; font-weight: 600; color: ' + S + '; padding-top: 2px;', '{{USER_TITLE}}') +
            '{{USER_TAGLINE_BLOCK}}') +
          '</td></tr>' +
          '<tr><td colspan="2" style="border-top: 1px solid #E2E8F0; padding-top: 8px;">' +
          inner(B + ' font-size: 11px; color: ' + TX + ';', '<tr><td style="line-height: 16px;">{{CONTACT_ROW_CLASSIC}}</td></tr>{{SOCIAL_ROW_BLOCK}}') +
          '</td></tr>') +
        '</td></tr>'),
    },
    {
      id: 'sig_tessaly_regal', name: 'Pelago Divine Harmony', category: 'thematic',
      description: 'Celestial architectural layout with metallic gold framing, portrait/emblem, and logo.',
      rawHtml: outer(540, 'background-color: ' + BG + '; border: 2px solid ' + S + ';',
        '<tr><td style="padding: 16px 20px;">' +
        inner('', '<tr><td valign="middle" style="padding-bottom: 10px;">' +
          inner('', '<tr>{{AVATAR_OR_EMBLEM_CELL}}<td class="sig-col-full" valign="middle">' +
            inner('', cellRow(H + ' font-size: 17px; font-weight: bold; color: ' + P + '; line-height: 20px;', '{{USER_NAME}}') +
              cellRow(B + ' font-size: 12px; font-weight: 600; color: ' + S +
                '; text-transform: uppercase; letter-spacing: 1.5px; line-height: 16px; padding-top: 2px;', '{{USER_TITLE_COMPANY}}')) +
            '</td>{{LOGO_TOP_RIGHT_CELL}}</tr>') +
          '</td></tr>' +
          ruleRow(1, S, '2px 0 10px 0') +
          '{{USER_TAGLINE_BLOCK}}' +
          '<tr><td style="padding-top: 4px;">' +
          inner(B + ' font-size: 11px; color: ' + TX + ';', '<tr><td style="line-height: 18px;">{{CONTACT_ROW_CLASSIC}}</td></tr>{{SOCIAL_ROW_BLOCK}}') +
          '</td></tr>' +
          '{{USER_DISCLAIMER_BLOCK}}') +
        '</td></tr>'),
    },
    {
      id: 'sig_adventure_travel', name: 'Outdoor & Adventure', category: 'creative',
      description: 'Fresh, compact signature for travelers, photographers, and creators with avatar & logo support.',
      rawHtml: outer(530, 'border-left: 4px solid ' + P + '; background-color: ' + BG + ';',
        '<tr><td style="padding: 12px 18px;">' +
        inner('', '<tr>{{AVATAR_ROUND_COMPACT_CELL}}<td class="sig-col-full" valign="top">' +
          inner('', nameRow(H + ' font-size: 16px; font-weight: bold; color: ' + P + ';') +
            cellRow(B + ' font-size: 13px; font-weight: 600; color: ' + S + '; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
            ruleRow(1, '#E2E8F0', '6px 0') +
            cellRow(B + ' font-size: 11px; color: ' + TX + '; line-height: 16px;', '{{CONTACT_ROW_CLASSIC}}', true) +
            '{{SOCIAL_ROW_BLOCK}}') +
          '</td></tr>') +
        '</td></tr>'),
    },
    {
      id: 'sig_creative_split', name: 'Creative Studio Split', category: 'creative',
      description: 'Modern diagonal-accent creative agency signature with avatar and logo options.',
      rawHtml: outer(530, '',
        '<tr>' + bar(8, A) + bar(8, S) + spacer(14) + '{{AVATAR_SPLIT_CELL}}<td class="sig-col-full" valign="top" style="padding: 4px 0;">' +
        inner(B, nameRow(H + ' font-size: 18px; font-weight: bold; color: ' + P + ';') +
          cellRow(B + ' font-size: 12px; font-weight: 600; color: ' + A + '; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
          cellRow('padding-top: 8px; ' + B + ' font-size: 11px; color: ' + TX + '; line-height: 17px;', '{{CONTACT_ROW_CLASSIC}}', true) +
          '{{SOCIAL_ROW_BLOCK}}') +
        '</td></tr>'),
    },
    {
      id: 'sig_creative_cyber', name: 'Cyber Matrix Console', category: 'creative',
      description: 'Futuristic technical signature with monospaced accents and optional avatar badge.',
      rawHtml: outer(540, 'background-color: #0F172A; border: 1px solid ' + S + ';',
        '<tr><td style="padding: 14px 18px;">' +
        inner('', '<tr>{{AVATAR_CYBER_CELL}}<td class="sig-col-full" valign="top">' +
          inner('', '<tr><td style="' + H + ' font-size: 15px; font-weight: bold; color: #38BDF8;">&gt; {{USER_NAME}}</td>' +
            '<td align="right" style="' + B + ' font-size: 10px; color: ' + S + '; text-transform: uppercase;">{{LOGO_CYBER_BADGE}}</td></tr>' +
            cellRow(B + ' font-size: 12px; color: #94A3B8; padding-top: 2px;', '{{USER_TITLE_COMPANY}}', true) +
            '<tr><td colspan="2" style="padding: 8px 0;">' + inner('', '<tr><td height="1" style="height: 1px; background-color: ' + S +
              '; font-size: 0px; line-height: 0px;">&nbsp;</td></tr>') + '</td></tr>' +
            cellRow(B + ' font-size: 11px; color: #E2E8F0; line-height: 16px;', '{{CONTACT_ROW_CLASSIC}}', true) +
            '{{SOCIAL_ROW_BLOCK}}') +
          '</td></tr>') +
        '</td></tr>'),
    },
  ];

  var STYLE_BLOCK = '<!--[if !mso]><!-- --><style type="text/css">@media only screen and (max-width: 480px) {' +
    ' .sig-container { width: 100% !important; max-width: 100% !important; }' +
    ' .sig-avatar-cell { display: block !important; width: 100% !important; padding-bottom: 8px !important; padding-right: 0 !important; }' +
    ' .sig-col-full { display: block !important; width: 100% !important; }' +
    ' .sig-logo-cell { display: block !important; text-align: left !important; padding-left: 0 !important; padding-top: 4px !important; }' +
    ' .sig-contact-item { display: block !important; margin-bottom: 2px !important; }' +
    ' .sig-contact-sep { display: none !important; }' +
    ' }</style><!--<![endif]-->';

  // ---- the values of the tokens --------------------------------------------------

  function photoImg(src, alt, size, style) {
    return '<img src="' + src + '" alt="' + alt + '" width="' + size + '" height="' + size + '" style="display: block; width: ' +
      size + 'px; height: ' + size + 'px; ' + style + ' object-fit: cover;">';
  }

  function logoImg(src, alt, height, extra) {
    return '<img src="' + src + '" alt="' + alt + '" height="' + height + '" style="display: ' + (extra ? 'inline-block' : 'block') +
      '; max-height: ' + height + 'px; width: auto; border: 0;' + (extra ? ' ' + extra : '') + '">';
  }

  function photoCells(c, v) {
    var cells = {};
    var src = v.avatarSrc;
    var alt = v.nameAlt;
    var ring = v.ring;
    var shown = v.photoShown;
    function roundCell(width, size, radius) {
      return '<td class="sig-avatar-cell" width="' + width + '" valign="top" style="width: ' + width + 'px; padding-right: 14px;">' +
        photoImg(src, alt, size, 'border-radius: ' + radius + '; border: ' + ring + ';') + '</td>';
    }
    cells.AVATAR_BLOCK_CELL = shown ? roundCell(64, 54, '50%') : '';
    cells.AVATAR_MONOGRAM_CELL = shown ? roundCell(54, 50, '50%')
      : '<td class="sig-avatar-cell" width="54" valign="top" style="width: 54px;"><table ' + TBL + ' width="50" style="border-collapse: collapse; width: 50px;">' +
        '<tr><td align="center" valign="middle" width="50" height="50" style="width: 50px; height: 50px; background-color: ' + c.primary +
        '; border: 2px solid ' + c.secondary + '; font-family: ' + v.heading + '; font-size: 18px; font-weight: bold; color: #FFFFFF; letter-spacing: ' +
        v.spacing + ';">' + escapeHtml(getInitials(v.fullName)) + '</td></tr></table></td>' +
        '<td width="14" style="width: 14px; font-size: 0;">&nbsp;</td>';
    var portraitTail = '<td width="18" style="width: 18px; border-right: 2px solid ' + c.secondary + ';">&nbsp;</td>' + spacerCell(18);
    if (shown) {
      cells.AVATAR_OR_LOGO_PORTRAIT_CELL = '<td class="sig-avatar-cell" width="90" valign="top" style="width: 90px;"><table ' + TBL +
        ' width="80" style="border-collapse: collapse; width: 80px;"><tr><td style="border: ' + ring + ';">' +
        photoImg(src, alt, 80, 'border: 0;') + '</td></tr></table></td>' + portraitTail;
    } else if (v.logoShown) {
      cells.AVATAR_OR_LOGO_PORTRAIT_CELL = '<td class="sig-avatar-cell" width="90" valign="top" style="width: 90px;"><table ' + TBL +
        ' width="80" style="border-collapse: collapse; width: 80px;"><tr><td style="border: 2px solid ' + c.secondary +
        '; padding: 4px; background-color: #FFFFFF;"><img src="' + v.logoSrc + '" alt="' + v.companyAlt +
        '" width="72" height="72" style="display: block; width: 72px; height: 72px; border: 0; object-fit: contain;"></td></tr></table></td>' + portraitTail;
    } else {
      cells.AVATAR_OR_LOGO_PORTRAIT_CELL = '<td width="5" style="width: 5px; background-color: ' + c.secondary +
        '; font-size: 0; line-height: 0;">&nbsp;</td>' + spacerCell(16);
    }
    cells.AVATAR_ROUND_MINI_CELL = shown ? roundCell(54, 48, '50%') : '';
    cells.AVATAR_OR_EMBLEM_CELL = shown
      ? '<td class="sig-avatar-cell" width="48" valign="middle" style="width: 48px; padding-right: 14px;">' +
        photoImg(src, alt, 42, 'border-radius: 50%; border: ' + ring + ';') + '</td>'
      : '<td class="sig-avatar-cell" width="36" align="center" valign="middle" style="width: 36px; height: 36px; text-align: center; background-color: ' +
        c.primary + '; border: 1px solid ' + c.secondary + '; font-size: 18px; color: ' + c.secondary + ';">\u2728</td>' +
        '<td width="14" style="width: 14px;">&nbsp;</td>';
    cells.AVATAR_ROUND_COMPACT_CELL = shown ? roundCell(60, 50, '6px') : '';
    cells.AVATAR_SPLIT_CELL = shown ? roundCell(60, 52, '8px') : '';
    cells.AVATAR_CYBER_CELL = shown
      ? '<td class="sig-avatar-cell" width="58" valign="top" style="width: 58px; padding-right: 12px;">' +
        photoImg(src, alt, 46, 'border: ' + (v.avatarBorder ? '1px solid #38BDF8' : '0') + ';') + '</td>'
      : '';
    return cells;
  }

  function spacerCell(px) {
    return '<td width="' + px + '" style="width: ' + px + 'px;">&nbsp;</td>';
  }

  function logoCells(c, v) {
    var shown = v.logoShown;
    var src = v.logoSrc;
    var alt = v.companyAlt;
    return {
      LOGO_INLINE_CELL: shown ? '<td class="sig-logo-cell" align="right" valign="middle" style="padding-left: 10px;">' + logoImg(src, alt, 26) + '</td>' : '',
      LOGO_HEADER_BANNER_CELL: shown
        ? '<td class="sig-logo-cell" align="right" valign="middle">' + logoImg(src, alt, 28) + '</td>'
        : '<td class="sig-logo-cell" align="right" valign="middle" style="font-family: ' + v.body + '; font-size: 11px; color: ' + c.secondary +
          '; text-transform: uppercase; letter-spacing: 1px;">Official Dispatch</td>',
      LOGO_TOP_RIGHT_CELL: shown ? '<td class="sig-logo-cell" align="right" valign="middle" style="padding-left: 14px;">' + logoImg(src, alt, 32) + '</td>' : '',
      LOGO_CYBER_BADGE: shown ? logoImg(src, alt, 18, 'vertical-align: middle;') : '[NODE: PELAGO]',
    };
  }

  function contactRow(c, p) {
    var items = [];
    var email = trimmed(p.email);
    var phone = trimmed(p.phone);
    var web = trimmed(p.website);
    var web2 = trimmed(p.website2);
    var place = trimmed(p.location);
    var open = '<span class="sig-contact-item" style="display: inline-block; white-space: nowrap;">';
    if (email) {
      items.push(open + '<strong style="color: ' + c.primary + ';">Email:</strong> <a href="mailto:' + encodeAddress(email) +
        '" style="color: ' + c.primary + '; text-decoration: none;">' + escapeHtml(email) + '</a></span>');
    }
    if (phone) items.push(open + '<strong style="color: ' + c.primary + ';">Tel:</strong> ' + escapeHtml(phone) + '</span>');
    if (web) {
      items.push(open + '<strong style="color: ' + c.primary + ';">Web:</strong> <a href="' + linkTarget(web) + '" style="color: ' +
        c.primary + '; text-decoration: none;">' + escapeHtml(web) + '</a></span>');
    }
    if (web2) {
      items.push(open + '<a href="' + linkTarget(web2) + '" style="color: ' + c.secondary + '; text-decoration: none; font-weight: 600;">' +
        escapeHtml(web2) + '</a></span>');
    }
    if (place) {
      items.push('<span class="sig-contact-item" style="display: inline-block; white-space: nowrap; color: ' + c.text + ';">\uD83D\uDCCD ' +
        escapeHtml(place) + '</span>');
    }
    return items.join('&nbsp;&nbsp;<span class="sig-contact-sep">|</span>&nbsp;&nbsp;');
  }

  function socialRow(c, v, p) {
    var links = Array.isArray(p.socialLinks) ? p.socialLinks : [];
    var asText = p.socialDisplayType === 'text';
    var host = iconHost();
    var items = [];
    links.forEach(function (link) {
      if (!link || typeof link !== 'object') return;
      var url = typeof link.url === 'string' ? link.url.trim() : '';
      if (url === '') return;
      var key = typeof link.platform === 'string' && link.platform !== '' ? link.platform.toLowerCase() : 'linkedin';
      var known = Object.prototype.hasOwnProperty.call(PLATFORMS, key) ? PLATFORMS[key] : [key, key];
      var label = escapeHtml(known[0]);
      var target = linkTarget(url);
      if (asText) {
        items.push('<a href="' + target + '" style="color: ' + c.primary + '; text-decoration: none; font-weight: bold;">' + label + '</a>');
      } else {
        items.push('<td style="padding-right: 8px; border: none; font-size: 0; line-height: 0;" valign="middle"><a href="' + target +
          '" target="_blank" style="display: inline-block; text-decoration: none; border: 0;"><img src="' +
          encodeAddress(host + '/color/48/' + known[1] + '.png') + '" alt="' + label +
          '" width="18" height="18" style="display: block; width: 18px; height: 18px; border: 0; outline: none; text-decoration: none;"></a></td>');
      }
    });
    if (items.length === 0) return '';
    if (asText) {
      return '<tr><td style="padding-top: 6px; font-family: ' + v.body + '; font-size: 11px; color: ' + c.secondary + '; border: none;">' +
        items.join(' &nbsp;&bull;&nbsp; ') + '</td></tr>';
    }
    return '<tr><td style="padding-top: 8px; border: none;"><table border="0" cellpadding="0" cellspacing="0" style="border-collapse: collapse; border: none;' +
      MSO + '"><tr>' + items.join('') + '</tr></table></td></tr>';
  }

  function tokenValues(state) {
    var s = state && typeof state === 'object' ? state : {};
    var p = s.signatureProfile && typeof s.signatureProfile === 'object' ? s.signatureProfile : {};
    var lib = window.fontLibrary || {};
    var pairing = typeof s.activeFontKey === 'string' && Object.prototype.hasOwnProperty.call(lib, s.activeFontKey)
      ? lib[s.activeFontKey] : FALLBACK_PAIRING;
    function colour(key) {
      return typeof s[key] === 'string' && HEX_COLOR_RE.test(s[key]) ? s[key] : COLOR_DEFAULTS[key];
    }
    var c = {
      primary: colour('brandColorPrimary'), secondary: colour('brandColorSecondary'), background: colour('brandColorBackground'),
      text: colour('brandColorText'), accent: colour('brandColorAccent'),
    };
    var fullName = typeof p.fullName === 'string' ? p.fullName : '';
    var avatarUrl = imageAddress(p.avatarUrl);
    var logoUrl = imageAddress(p.logoUrl);
    var v = {
      heading: pairing.heading, body: pairing.body, spacing: pairing.headingLetterSpacing || '0.5px',
      fullName: fullName, nameAlt: escapeHtml(fullName), companyAlt: escapeHtml(trimmed(p.company)),
      photoShown: p.showAvatar !== false && avatarUrl !== '', logoShown: p.showLogo !== false && logoUrl !== '',
      avatarSrc: encodeAddress(avatarUrl), logoSrc: encodeAddress(logoUrl), avatarBorder: p.avatarBorder !== false,
    };
    v.ring = v.avatarBorder ? '2px solid ' + c.secondary : '0';

    var name = fullName === '' ? 'Pelago User' : escapeHtml(fullName);
    var emoji = trimmed(p.nameEmoji);
    if (emoji) name = p.nameEmojiPosition === 'after' ? name + ' ' + escapeHtml(emoji) : escapeHtml(emoji) + ' ' + name;
    var title = escapeHtml(trimmed(p.jobTitle));
    var company = escapeHtml(trimmed(p.company));
    var tagline = trimmed(p.tagline);
    var disclaimer = trimmed(p.disclaimer);
    var banner = imageAddress(trimmed(p.bannerUrl));

    var values = Object.assign(photoCells(c, v), logoCells(c, v), {
      BRAND_COLOR_PRIMARY: c.primary, BRAND_COLOR_SECONDARY: c.secondary, BRAND_COLOR_BACKGROUND: c.background,
      BRAND_COLOR_TEXT: c.text, BRAND_COLOR_ACCENT: c.accent,
      FONT_HEADING_INLINE: v.heading, FONT_BODY_INLINE: v.body, FONT_HEADING_SPACING: v.spacing,
      SIGNATURE_BANNER_ROW: banner ? '<tr><td colspan="2" style="padding: 0 0 10px 0;"><img src="' + encodeAddress(banner) +
        '" alt="Banner" width="100%" style="display: block; width: 100%; max-width: 540px; height: auto; border-radius: 4px; border: 0;"></td></tr>' : '',
      USER_NAME: name,
      USER_TITLE_COMPANY: title && company ? title + ' &bull; ' + company : title || company,
      USER_TITLE: title,
      USER_COMPANY: company,
      USER_TAGLINE_BLOCK: tagline ? '<tr><td style="font-family: ' + v.body + '; font-size: 12px; font-style: italic; color: ' + c.text +
        '; padding-bottom: 8px; line-height: 16px;">"' + escapeHtml(tagline) + '"</td></tr>' : '',
      USER_TAGLINE: escapeHtml(tagline),
      USER_EMAIL: escapeHtml(trimmed(p.email)),
      USER_PHONE: escapeHtml(trimmed(p.phone)),
      USER_WEBSITE: escapeHtml(trimmed(p.website)),
      USER_WEBSITE_2: escapeHtml(trimmed(p.website2)),
      USER_LOCATION: escapeHtml(trimmed(p.location)),
      CONTACT_ROW_CLASSIC: contactRow(c, p),
      SOCIAL_ROW_BLOCK: socialRow(c, v, p),
      USER_DISCLAIMER_BLOCK: disclaimer ? '<tr><td style="padding-top: 10px; font-family: ' + v.body +
        '; font-size: 10px; color: #7E766B; line-height: 14px; border-top: 1px dashed rgba(197, 160, 89, 0.4);">' + escapeHtml(disclaimer) + '</td></tr>' : '',
    });
    return values;
  }

  /**
   * The signature: the style block and the filled template. Tokens are
   * replaced in one pass over the template, so a value that contains a
   * token's text (a name typed as "{{USER_EMAIL}}") stays text.
   */
  function renderSignatureHtml(templateId, state) {
    var template = signatureTemplates.filter(function (t) { return t.id === templateId; })[0] ||
      signatureTemplates.filter(function (t) { return t.id === DEFAULT_TEMPLATE; })[0];
    var values = tokenValues(state);
    var filled = template.rawHtml.replace(/\{\{([A-Z0-9_]+)\}\}/g, function (token, name) {
      return Object.prototype.hasOwnProperty.call(values, name) ? values[name] : token;
    });
    return (STYLE_BLOCK + filled).trim();
  }

  function buildStandaloneSignatureFile(templateId, state) {
    var p = state && state.signatureProfile && typeof state.signatureProfile === 'object' ? state.signatureProfile : {};
    var name = typeof p.fullName === 'string' && p.fullName !== '' ? p.fullName : 'Identity';
    return '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="UTF-8">\n' +
      '<meta name="viewport" content="width=device-width, initial-scale=1.0">\n' +
      '<title>Pelago Email Signature - ' + escapeHtml(name) + '</title>\n' +
      '<style>body { margin: 0; padding: 16px; background-color: transparent; -webkit-text-size-adjust: 100%; -ms-text-size-adjust: 100%; }</style>\n' +
      '</head>\n<body>\n' + renderSignatureHtml(templateId, state) + '\n</body>\n</html>\n';
  }

  window.signatureTemplates = signatureTemplates;
  window.renderSignatureHtml = renderSignatureHtml;
  window.buildStandaloneSignatureFile = buildStandaloneSignatureFile;
  window.escapeHtml = escapeHtml;
  window.getInitials = getInitials;
  window.signatureIconHost = iconHost;
})();
