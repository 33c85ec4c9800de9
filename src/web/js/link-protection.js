/* Link Protection: whether a link's text names another place than the one it
 * opens, and the dialog that asks before it opens.
 *
 * The sanitiser makes what a link shows equal its text: inside a link it
 * drops format characters and the elements and styles that move, hide,
 * re-case or reorder letters. So the text is read, not modelled as drawn:
 * one pass over the link's nodes, linear in its length. What construction
 * cannot settle is marked as unreadable (U+FFFC) where it touches letters:
 * an image or an empty painted box, text in a colour too close to what is
 * behind it or too small to read, and, for HTML that did not pass the
 * sanitiser (compose), an element laid out or ordered apart from its
 * neighbours inside a word.
 *
 * Divisions, in order:
 *   reading   what a link shows, as text (the reader's message frame, where
 *             the build joins this file into the one script it admits, and
 *             compose);
 *   judging   the places the text names, each by its registrable domain
 *             (tldts and Unicode's confusables, loaded by the mail page);
 *   dialog    the mail page's Link Protection dialog.
 * Publishes window.PelagoLinkProtection.
 */
(function (root) {
  'use strict';

  // ---- reading ----------------------------------------------------------------------

  // Stands for what is drawn but cannot be read: an image, an empty painted box, a faint letter.
  var UNREADABLE = '\ufffc';
  // Marks the reading puts where a word may break or change order; each is
  // settled by the characters either side of it before the text leaves.
  var MARK_BOUNDARY = '\ue000'; // an isolate or embedding edge, or a box laid out apart
  var MARK_OVERRIDE = '\ue001'; // an override: the letters it holds are drawn in another order
  var MARK_LINE = '\ue002'; // a line break or a block edge
  // An inline element's edge: the judge reads the text both with and without a space there.
  var SOFT = '\ue003';
  var MARKS = /[\ue000-\ue003]+/g;
  var OWN_MARKS = /[\ue000-\ue003]/g;
  // In-text bidi controls, as the element marks above.
  var OVERRIDE_CONTROLS = /[\u202d\u202e]/g;
  var EDGE_CONTROLS = /[\u200e\u200f\u061c\u202a-\u202c\u2066-\u2069]/g;
  // What an address is written with, for deciding whether a mark sits inside one.
  var ADDRESS_CHAR = /[\p{L}\p{M}\p{N}.\-\ufffc\u00b7\u2024\u3002\uff0e\uff61\ufe52]/u;
  // A letter smaller than this is a speck, not something read.
  var LEGIBLE_PX = 6;
  // Contrast ratio (1 = same colour) below which text does not stand out of what is behind it.
  var VISIBLE_CONTRAST = 1.5;
  // Space on one side of a box inside a link past which its text is drawn
  // away from its neighbours (buttons pad by some 10-30 px).
  var FAR_PX = 48;
  var DRAWN_OBJECTS = /^(IMG|SVG|CANVAS|VIDEO|PICTURE|OBJECT|EMBED|INPUT|IFRAME)$/i;

  /** [r, g, b, a] of a computed colour; null for a form this does not read. */
  function rgba(value) {
    var m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+)(%?))?\s*\)$/.exec(String(value || ''));
    if (!m) return null;
    var a = m[4] === undefined ? 1 : parseFloat(m[4]) / (m[5] ? 100 : 1);
    return [parseFloat(m[1]), parseFloat(m[2]), parseFloat(m[3]), a];
  }

  function luminance(c) {
    var l = c.slice(0, 3).map(function (v) {
      var s = v / 255;
      return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  }

  function contrast(x, y) {
    var a = luminance(x);
    var b = luminance(y);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }

  /** Colour c laid over colour under with c's transparency. */
  function over(c, under) {
    return [0, 1, 2].map(function (i) { return c[i] * c[3] + under[i] * (1 - c[3]); }).concat([1]);
  }

  function px(value) {
    var n = parseFloat(value);
    return isNaN(n) ? 0 : n;
  }

  /**
   * One reading's memo of what each element paints: its computed style, the
   * opacity it is drawn with and the colour behind its text, each computed
   * once per element from its parent's (so the cost stays linear).
   */
  function Painter() {
    var styles = new Map();
    var alphas = new Map();
    var grounds = new Map();
    function style(e) {
      var s = styles.get(e);
      if (!s) { s = getComputedStyle(e); styles.set(e, s); }
      return s;
    }
    function alpha(e) {
      if (!e || e.nodeType !== 1) return 1;
      if (!alphas.has(e)) alphas.set(e, px(style(e).opacity) * alpha(e.parentElement));
      return alphas.get(e);
    }
    // The colour behind e's text: its own background over what is behind it,
    // white at the top (a background image counts by the colour under it).
    function ground(e) {
      if (!e || e.nodeType !== 1) return [255, 255, 255, 1];
      if (!grounds.has(e)) {
        var c = rgba(style(e).backgroundColor);
        var under = ground(e.parentElement);
        grounds.set(e, c && c[3] > 0 ? over(c, under) : under);
      }
      return grounds.get(e);
    }
    // Ancestors are memoised top-down first, so no call recurses deeper than one level.
    function warm(e) {
      var chain = [];
      for (var n = e; n && n.nodeType === 1 && !grounds.has(n); n = n.parentElement) chain.push(n);
      for (var i = chain.length - 1; i >= 0; i--) { alpha(chain[i]); ground(chain[i]); }
    }
    return {
      style: style,
      /** Whether e's own text is drawn legibly: true, false (faint, tiny, see-through) or null (not drawn). */
      legible: function (e) {
        var s = style(e);
        if (s.visibility !== 'visible') return null;
        if (px(s.fontSize) < LEGIBLE_PX) return false;
        warm(e);
        var ink = rgba(s.webkitTextFillColor || s.color) || [0, 0, 0, 1];
        var a = ink[3] * alpha(e);
        if (a <= 0.1) return false;
        var back = ground(e);
        return contrast(over([ink[0], ink[1], ink[2], a], back), back) >= VISIBLE_CONTRAST;
      },
    };
  }

  /** Whether an element paints a box a reader sees (a background, a border). */
  function paintsBox(s) {
    if (s.visibility !== 'visible') return false;
    if (s.backgroundImage !== 'none') return true;
    var bg = rgba(s.backgroundColor);
    if (bg && bg[3] > 0.1) return true;
    return ['Top', 'Right', 'Bottom', 'Left'].some(function (side) {
      var c = rgba(s['border' + side + 'Color']);
      return px(s['border' + side + 'Width']) > 0 && s['border' + side + 'Style'] !== 'none' && (!c || c[3] > 0.1);
    });
  }

  /** Whether a box is drawn apart from the text around it: out of the flow, moved, turned, or far off by its spacing. */
  function laidApart(s, parent) {
    if (s.cssFloat !== 'none' || s.position !== 'static' || s.transform !== 'none') return true;
    if (/flex|grid/.test(parent.display) || s.verticalAlign !== 'baseline') return true;
    if (px(s.textIndent) !== 0 || px(s.letterSpacing) < 0 || px(s.wordSpacing) < 0) return true;
    return ['Left', 'Right'].some(function (side) {
      var m = px(s['margin' + side]);
      return m < 0 || m + px(s['padding' + side]) + px(s['border' + side + 'Width']) > FAR_PX;
    });
  }

  function recased(text, s) {
    if (s.textTransform === 'uppercase') return text.toUpperCase();
    if (s.textTransform === 'lowercase') return text.toLowerCase();
    return text;
  }

  /**
   * Settles the marks of a reading by the characters either side of each run:
   * an override next to an address character, or an edge inside a word of
   * one, is unreadable; a line break joins an address broken after a dot,
   * hyphen or slash (or before a dot) and is a space elsewhere; an inline
   * edge stays SOFT for the judge.
   */
  function settle(text) {
    return text.replace(MARKS, function (run, at, all) {
      var before = all.charAt(at - 1);
      var after = all.charAt(at + run.length);
      var inWord = ADDRESS_CHAR.test(before) && ADDRESS_CHAR.test(after);
      if (run.indexOf(MARK_OVERRIDE) >= 0 && (ADDRESS_CHAR.test(before) || ADDRESS_CHAR.test(after))) return UNREADABLE;
      if (run.indexOf(MARK_BOUNDARY) >= 0 && inWord) return UNREADABLE;
      if (run.indexOf(MARK_LINE) >= 0) {
        var broken = (/[.\-/]/.test(before) && /[\p{Ll}\p{N}]/u.test(after)) || (after === '.' && /[\p{L}\p{N}]/u.test(before));
        return broken ? '' : ' ';
      }
      return run.indexOf(SOFT) >= 0 && inWord ? SOFT : '';
    });
  }

  /**
   * The text element a shows: its text nodes in order, images and empty
   * painted boxes as UNREADABLE (an image not drawn shows its alt text),
   * faint or tiny letters as UNREADABLE, what is not drawn left out, with
   * marks settled. One pass, no recursion: the tree is walked by its links.
   */
  function reading(a) {
    var paint = Painter();
    var out = [];
    var shownSince = []; // per open element: the length of `out` when it opened, and whether it showed anything
    var shown = 0; // letters and objects emitted so far
    function enter(e) {
      var s = paint.style(e);
      if (s.display === 'none' || e.tagName === 'WBR') return false;
      if (e.tagName === 'BR') { out.push(MARK_LINE); return false; }
      if (DRAWN_OBJECTS.test(e.tagName)) {
        if (s.visibility !== 'visible') return false;
        var alt = e.getAttribute('alt') || '';
        // Not drawn (remote images held, a broken image): its alt text is what shows.
        var drawn = e.tagName !== 'IMG' || (e.complete && e.naturalWidth > 0);
        out.push(MARK_BOUNDARY, !drawn && alt.trim() ? alt : UNREADABLE, MARK_BOUNDARY);
        shown++;
        return false;
      }
      var parent = paint.style(e.parentElement || a);
      var edge = '';
      if (!/^(inline|contents)/.test(s.display)) edge += MARK_LINE;
      if (/override/.test(s.unicodeBidi)) edge += MARK_OVERRIDE;
      else if (s.unicodeBidi !== 'normal') edge += MARK_BOUNDARY;
      if (laidApart(s, parent)) edge += MARK_BOUNDARY;
      out.push(edge + SOFT);
      shownSince.push({ edge: edge, shown: shown });
      return true;
    }
    function leave(e) {
      var open = shownSince.pop();
      // Nothing shown inside, yet a box is painted: it stands where letters could.
      if (open.shown === shown && paintsBox(paint.style(e))) {
        var box = e.getBoundingClientRect();
        if (box.width >= 1 && box.height >= 1) { out.push(MARK_BOUNDARY, UNREADABLE, MARK_BOUNDARY); shown++; }
      }
      out.push(open.edge + SOFT);
    }
    function text(node) {
      var e = node.parentElement;
      var legible = paint.legible(e);
      if (legible === null) return;
      var t = recased(node.nodeValue.replace(OWN_MARKS, ''), paint.style(e)).replace(/[\t\n\r\f]/g, ' ');
      if (!t.trim()) { out.push(t); return; }
      shown++;
      if (!legible) { out.push(t.replace(/[\p{Cf}]/gu, '').replace(/\S/gu, UNREADABLE)); return; }
      out.push(t.replace(OVERRIDE_CONTROLS, MARK_OVERRIDE).replace(EDGE_CONTROLS, MARK_BOUNDARY));
    }
    var n = a.firstChild;
    while (n) {
      var inside = n.nodeType === 1 && enter(n);
      if (n.nodeType === 3) text(n);
      if (inside && n.firstChild) { n = n.firstChild; continue; }
      if (inside) leave(n);
      while (n !== a && !n.nextSibling) {
        n = n.parentNode;
        if (n !== a) leave(n);
      }
      n = n === a ? null : n.nextSibling;
    }
    return settle(out.join('')).replace(/ {2,}/g, ' ').trim();
  }

  /**
   * What link a shows, for Link Protection: its reading, and when clicked at
   * (x, y) in the viewport, a line for whatever is drawn under that point
   * that is not the link nor holds it (an empty link laid over another's
   * text is judged by that text).
   */
  function shownText(a, x, y) {
    if (!a || a.nodeType !== 1) return '';
    var texts = [reading(a)];
    if (typeof x === 'number' && typeof y === 'number' && (x || y)) {
      var seen = [a];
      // Only what the same text holds: the editor a link is written in, else the document.
      var scope = a.closest('[contenteditable="true"], [contenteditable=""]') || document.body;
      document.elementsFromPoint(x, y).forEach(function (e) {
        if (e.contains(a) || a.contains(e) || !scope.contains(e)) return;
        var holder = e.closest('a[href]') || e;
        if (seen.some(function (s) { return s.contains(holder) || holder.contains(s); }) || !holder.textContent.trim()) return;
        seen.push(holder);
        texts.push(reading(holder));
      });
    }
    return texts.filter(function (t, i) { return t && texts.indexOf(t) === i; }).join('\n');
  }

  // ---- judging ----------------------------------------------------------------------

  var OPENABLE_SCHEMES = { 'http:': true, 'https:': true, 'mailto:': true, 'tel:': true };
  var ICANN_ONLY = { extractHostname: false, validateHostname: false };
  var WITH_PRIVATE = { allowPrivateDomains: true, extractHostname: false, validateHostname: false };

  // Characters drawn as a full stop or a dot on the line: no Unicode property
  // names them. The fullwidth, small and halfwidth full stops and the one dot
  // leader fold to "." under NFKC, but are taken before it as well; the
  // ideographic full stop is a label separator in addresses; the rest are the
  // dots Unicode lists as confusable with "." or with the middle dot.
  var DOT_LIKE = new RegExp('[' + [
    '\uff0e\ufe52\u2024\u3002\uff61\ufe12', // full stops in other widths
    '\u00b7\u0387\u2027\u2219\u22c5\u2e31\u2e33\ua78f\u16eb\u1427\u02d9\u2022', // middle and raised dots, the bullet
    '\u0660\u06f0\u0701\u0702\ua4f8\ua60e', // dots of other scripts
    '\u{10a50}\u{10101}\u{1d16d}',
  ].join('') + ']', 'gu');
  // Catalan writes a geminate l with a middle dot ("col·lecció", "novel·la"): a letter, not a dot.
  var CATALAN_L_DOT = /(?<=l)[\u00b7\u0387](?=l)/giu;
  // The katakana middle dot separates Japanese words ("メンズ・ファッション",
  // and katakana top-level domains exist): a dot only between Latin letters or digits.
  var KANA_DOT_IN_LATIN = /(?<=[\p{sc=Latin}\p{N}])\u30fb(?=[\p{sc=Latin}\p{N}])/gu;
  // A dot drawn as a mark on a space, or on nothing.
  var DOT_MARK = /(?<=^|[^\p{L}\p{M}])\p{Zs}?[\u0307\u0323\u0358\u1df8]/gu;
  // Not drawn at all: formatting characters (zero-width, joiners, direction
  // marks, tags), variation selectors and the rest of the default-ignorables.
  var INVISIBLE = /[\p{Cf}\p{Default_Ignorable_Code_Point}]/gu;
  // Combining marks that no real name needs: on a dot, a space or the start,
  // and on Latin, Greek and Cyrillic letters (whose accented letters NFKC has
  // composed by then). Marks of scripts that are written with them stay.
  var LOOSE_MARKS = /(?<=^|[^\p{L}\p{M}]|[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}])\p{M}+/gu;
  // Symbols whose compatibility form is letters ("™" is "TM"): a word of their own.
  var LETTER_SYMBOLS = /[\p{So}\p{Sm}]/gu;
  // Han, kana and Hangul meet an address without a space ("访问brand-shop.com了解更多").
  var CJK_THEN_LATIN = /(?<=[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])(?=[A-Za-z0-9])|(?<=[A-Za-z0-9])(?=[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])/gu;

  /**
   * Link text as the eye reads it: compatibility forms folded (fullwidth and
   * mathematical letters, ligatures), every dot-like character a dot, what is
   * not drawn and loose combining marks dropped, and a run of dots one dot,
   * so a tail of tiny dots reads as the address it sits in. Linear in the text.
   */
  function readAsShown(text) {
    return String(text || '').replace(CATALAN_L_DOT, '')
      .replace(LETTER_SYMBOLS, function (c) { return c !== UNREADABLE && c.normalize('NFKC') !== c ? ' ' + c + ' ' : c; })
      .replace(DOT_MARK, '.').replace(DOT_LIKE, '.').normalize('NFKC').replace(DOT_LIKE, '.')
      .replace(INVISIBLE, '').replace(LOOSE_MARKS, '').replace(KANA_DOT_IN_LATIN, '.').replace(/\.{2,}/g, '.')
      .replace(CJK_THEN_LATIN, ' ');
  }

  /** Percent-decoding that never throws: a malformed sequence stays as written. */
  function decodeSafely(text) {
    try { return decodeURIComponent(text); } catch (e) { return text; }
  }

  /** A host name in the form the address really uses: IDN in ASCII, lower case, no trailing dot; null when none. */
  function asciiHost(name) {
    var t = String(name || '').replace(/\.+$/, '');
    if (!t) return null;
    try { return new URL('http://' + t + '/').hostname.replace(/\.+$/, ''); } catch (e) { return null; }
  }

  /** The recipients of a mailto: address: those of its path and of its to, cc and bcc fields. */
  function mailRecipients(url) {
    var list = decodeSafely(url.pathname).split(',');
    url.searchParams.forEach(function (value, key) {
      if (/^(to|cc|bcc)$/i.test(key)) list = list.concat(value.split(','));
    });
    return list.map(function (r) { return r.trim(); }).filter(function (r) { return r; });
  }

  function linkHost(url) {
    if (url.protocol === 'mailto:') {
      var first = mailRecipients(url)[0] || '';
      var at = first.lastIndexOf('@');
      return at >= 0 ? asciiHost(first.slice(at + 1)) || first.slice(at + 1) : first;
    }
    if (url.protocol === 'tel:') return url.pathname;
    return url.hostname.replace(/\.+$/, '');
  }

  // A place a link text names: an address with a scheme, a mail address (its
  // domain captured), or a bare domain with a port and path (its host
  // captured). Each kind starts only where a word does, so a long text is
  // read once, not once per character.
  var NAMED_PLACE = new RegExp([
    /(?<![a-z0-9+.-])[a-z][a-z0-9+.-]*:\/\/[^\s<>"]+/.source,
    /(?<![^\s<>()"',;:])(?:mailto:)?[^\s@<>()"',;:]+@((?:[\p{L}\p{M}\p{N}-]+\.)+(?:xn--[a-z0-9-]+|\p{L}[\p{L}\p{M}]+)\.?)/.source,
    /(?<![\p{L}\p{M}\p{N}.-])((?:[\p{L}\p{M}\p{N}-]+\.)+(?:xn--[a-z0-9-]+|\p{L}[\p{L}\p{M}]+))\.?(?::\d+)?(?:[/?#][^\s<>"]*)?/.source,
  ].join('|'), 'giu');

  // File types whose extension is also a top-level domain: such a word is a
  // file name when the link opens that very file ("logos.zip" -> .../logos.zip).
  var FILE_TYPES = { zip: 1, mov: 1, md: 1, sh: 1, py: 1, rs: 1, pl: 1, pm: 1, ps: 1, ai: 1, so: 1, ml: 1, mp: 1, app: 1, cc: 1, cx: 1, ms: 1, gs: 1, mk: 1 };

  function isTopLevel(label) {
    return suffixes().parse(label, ICANN_ONLY).isIcann === true;
  }

  /** Whether a host ends in a real top-level domain ("Node.js" and "report.pdf" do not). */
  function endsInDomain(host) {
    return isTopLevel(host.slice(host.lastIndexOf('.') + 1));
  }

  /**
   * A host whose last label runs on past a top-level domain, cut after it:
   * letters of other scripts glued on ("paypal.comʼs", "comǃ") never hide a
   * known domain, nor do any letters after a www. host's ("www.bank.comx").
   */
  function cutGluedTail(host) {
    var dot = host.lastIndexOf('.');
    var last = host.slice(dot + 1);
    if (dot < 0 || isTopLevel(last)) return host;
    var ascii = /^[a-z]+/i.exec(last);
    if (!ascii) return host;
    var rest = last.length > ascii[0].length;
    var www = /^www\./i.test(host);
    if (!rest && !www) return host;
    if (rest && !www && /^[a-z0-9-]/i.test(last.charAt(ascii[0].length))) return host;
    for (var n = ascii[0].length - (rest ? 0 : 1); n >= 2; n--) {
      if (isTopLevel(last.slice(0, n))) return host.slice(0, dot + 1 + n);
    }
    return host;
  }

  // Unicode's confusable prototypes (UTS #39): a letter of another script
  // that reads as a Latin one is compared as that Latin letter.
  function prototypes() {
    return root.PelagoConfusables || {};
  }

  function suffixes() {
    return root.tldts;
  }

  /**
   * The confusable skeleton of a text's letters of other scripts: NFD, each
   * character past ASCII its prototype, NFD again; taken before any case
   * folding (a Cyrillic capital folds to a letter no longer confusable).
   * ASCII stays as written (the table reads "m" as "rn" and "1" as "l": the
   * address must stay one).
   */
  function skeleton(text) {
    var map = prototypes();
    return Array.from(text.normalize('NFD')).map(function (c) {
      return c > '\u007f' && Object.prototype.hasOwnProperty.call(map, c) ? map[c] : c;
    }).join('').normalize('NFD');
  }

  /**
   * Whether a folded name has a label of Latin letters mixed with letters
   * that fold to none ("сом" reads "com" but folds to "coʍ"): what it reads
   * as cannot be told, so it counts as an address.
   */
  function readsHalfLatin(name) {
    return name.split('.').some(function (label) { return /[a-z]/i.test(label) && /(?=\p{L})[^\x00-\x7f]/u.test(label); });
  }

  function hostOf(address) {
    try { return new URL(address).hostname.replace(/\.+$/, ''); } catch (e) { return null; }
  }

  /** The part of a host one owner holds: its registrable domain, else the host itself (an address, a bare suffix). */
  function siteOf(host) {
    return suffixes().getDomain(host, WITH_PRIVATE) || host.replace(/^www\./, '');
  }

  function sameSite(a, b) {
    return siteOf(a) === siteOf(b);
  }

  /** The last segment of a destination's path, as a file name reads; '' when none. */
  function fileNameOf(url) {
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return '';
    return readAsShown(decodeSafely(url.pathname.slice(url.pathname.lastIndexOf('/') + 1))).toLowerCase();
  }

  /**
   * The name a found place is judged by, as written: for a bare host, null
   * when it is no address ("M.Sc.", "Dr.med.", "Co.KG": two labels, the first
   * of one or two letters) or the link's own file ("logos.zip"); a single
   * label with an extension is a file name only then, a www. or longer host never.
   */
  function bareName(m, file) {
    var name = m[2];
    var labels = name.split('.');
    if (labels.length !== 2 || /^www$/i.test(labels[0]) || /[:/?#]/.test(m[0].slice(name.length).replace(/^\.$/, ''))) return name;
    if (labels[0].length <= 2) return null;
    if (FILE_TYPES[labels[1].toLowerCase()] && file && name.toLowerCase() === file) return null;
    return name;
  }

  /**
   * The hosts a line of link text names that are not the destination's site,
   * in the form the destination is compared in (IDN in ASCII, lower case, no
   * trailing dot). An address written with its scheme counts whatever its
   * host; a bare word or a mail address only when it ends in a real top-level
   * domain. Each name is also read by its confusable skeleton, unless the name
   * as written is the destination's own (an IDN equal to its target).
   */
  function foreignInLine(t, host, file, hosts) {
    var m;
    NAMED_PLACE.lastIndex = 0;
    while ((m = NAMED_PLACE.exec(t)) !== null) {
      var schemed = m[1] === undefined && m[2] === undefined;
      var name = schemed ? null : m[1] !== undefined ? m[1] : bareName(m, file);
      if (!schemed && name === null) continue;
      if (!schemed) name = cutGluedTail(name.replace(/\.$/, ''));
      var written = schemed ? hostOf(m[0]) : asciiHost(name);
      if (written && (schemed || endsInDomain(written)) && !sameSite(written, host)) hosts.push(written);
      if (written && sameSite(written, host)) continue;
      var folded = skeleton(schemed ? m[0] : name).toLowerCase();
      var read = schemed ? hostOf(folded) : asciiHost(folded);
      var plain = schemed ? folded.replace(/^[a-z][a-z0-9+.-]*:\/\//, '').split(/[/?#:@]/)[0] : folded;
      if (read && (schemed || endsInDomain(read) || readsHalfLatin(plain)) && !sameSite(read, host)) hosts.push(read);
    }
  }

  /** The foreign hosts of a link text (one reading a line; an inline edge read both joined and as a space). */
  function foreignHosts(text, url, host) {
    var file = fileNameOf(url);
    var hosts = [];
    String(text || '').split('\n').forEach(function (line) {
      var joined = readAsShown(line.split(SOFT).join(''));
      foreignInLine(joined, host, file, hosts);
      if (line.indexOf(SOFT) >= 0) foreignInLine(readAsShown(line.split(SOFT).join(' ')), host, file, hosts);
    });
    return hosts;
  }

  // Something drawn where a name's letters are that no text tells: between
  // letters or dots, or in place of the whole text.
  var UNREADABLE_BETWEEN = /[\p{L}\p{N}.]\ufffc+(?=[\p{L}\p{N}.])/u;
  var UNREADABLE_AT = /[\p{L}\p{N}.]\ufffc|\ufffc[\p{L}\p{N}.]/u;
  var ADDRESS_SHAPE = /[\p{L}\p{N}][.@][\p{L}\p{N}]/u;

  /** Whether the text has an unreadable place in or at an address-like word, or is nothing else. */
  function cannotTell(text) {
    return String(text || '').split('\n').some(function (line) {
      var t = readAsShown(line.split(SOFT).join(''));
      if (t.indexOf(UNREADABLE) < 0) return false;
      if (/^[\s\ufffc]*$/u.test(t)) return true;
      return t.split(/\s+/).some(function (word) {
        if (word.indexOf(UNREADABLE) < 0) return false;
        return UNREADABLE_BETWEEN.test(word) || (UNREADABLE_AT.test(word) && ADDRESS_SHAPE.test(word.split(UNREADABLE).join('')));
      });
    });
  }

  /**
   * The judgement of a link: {url, host, caution}, or null when it never
   * opens (script and other schemes). Caution when the text names another
   * site, cannot be read where an address is, or one shown mail address
   * hides several recipients.
   */
  function judge(href, text) {
    var url;
    try { url = new URL(String(href || '').trim()); } catch (e) { url = null; }
    if (!url || !OPENABLE_SCHEMES[url.protocol]) return null;
    var host = String(linkHost(url) || '').toLowerCase();
    var crowd = url.protocol === 'mailto:' && mailRecipients(url).length > 1;
    return { url: url, host: host, caution: crowd || cannotTell(text) || foreignHosts(text, url, host).length > 0 };
  }

  // ---- dialog -----------------------------------------------------------------------

  var dialog = null;
  var pendingLink = null;

  function byId(id) { return document.getElementById(id); }

  function toast(text, type) {
    if (typeof root.showToast === 'function') root.showToast(text, type);
    else console.warn('[link-protection]', text);
  }

  function elements() {
    if (!dialog && byId('safe-link-modal')) {
      dialog = { modal: byId('safe-link-modal'), domain: byId('safe-link-domain'), url: byId('safe-link-url'),
        warning: byId('safe-link-warning-box'), cancel: byId('btn-cancel-safe-link') };
    }
    return dialog;
  }

  function isOpen() {
    var d = elements();
    return !!d && d.modal.style.display !== 'none';
  }

  function close() {
    pendingLink = null;
    var d = elements();
    if (d) d.modal.style.display = 'none';
  }

  /** Asks about a link of a message: where it leads, with the caution when its text names elsewhere. */
  function open(href, text) {
    var d = elements();
    var verdict = judge(href, text);
    if (!verdict) {
      console.warn('[link-protection] link not opened: not an http, https, mailto or tel address');
      return;
    }
    if (!d) return;
    pendingLink = verdict.url.href;
    d.domain.textContent = verdict.host || verdict.url.protocol;
    d.url.textContent = verdict.url.href;
    d.warning.style.display = verdict.caution ? '' : 'none';
    d.modal.style.display = 'flex';
    // Take the keys from the message frame: Escape closes, Enter cancels.
    d.cancel.focus();
  }

  function openPending() {
    var href = pendingLink;
    close();
    if (!href) return;
    var bridge = root.__PELAGO_BRIDGE__;
    var opener = bridge && bridge.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      toast('Links open with the system browser in the desktop app.', 'info');
      return;
    }
    Promise.resolve().then(function () { return opener.openUrl(href); }).catch(function (e) {
      toast('The link could not be opened: ' + (e && e.message ? e.message : String(e)), 'error');
    });
  }

  function wire() {
    if (!elements()) return;
    [byId('btn-close-safe-link'), dialog.cancel].forEach(function (b) { if (b) b.addEventListener('click', close); });
    var go = byId('btn-open-safe-link');
    if (go) go.addEventListener('click', openPending);
    // A link asked about before the lock is not opened by a click after it.
    root.addEventListener('pelago:locked', close);
  }

  if (root.document && root.document.getElementById) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
    else wire();
  }

  root.PelagoLinkProtection = { shownText: shownText, judge: judge, open: open, close: close, isOpen: isOpen, UNREADABLE: UNREADABLE };
})(window);
