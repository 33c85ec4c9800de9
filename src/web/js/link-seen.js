/* Link Protection, what is seen: the text a link shows a reader, for the
 * judgement (link-claims.js).
 *
 * The sanitiser makes what a link holds equal its text: inside a link it
 * drops format characters and the elements and styles that move, hide,
 * shrink, re-case or reorder letters (LinkText and its neighbours in
 * api/html/SanitizerLinks.php). So the text is read in one pass over the
 * link's nodes, linear in its length, and which of its letters a reader
 * sees is measured in the engine's own pixels, never modelled from styles:
 * the link's area drawn as the user sees it, without the letters' ink, and
 * as it was again (probe). A letter not seen reads as unreadable (U+FFFC),
 * as do a drawn image or an empty painted box among letters; other text
 * painted inside the link's boxes is read with it. A link whose pictures
 * cannot be had in time, or of more boxes or letters than are measured, is
 * unchecked; one whose part out of reach is too long to read is hidden.
 * Both caution, their text judged as well.
 *
 * Runs in the reader's message frame (the build joins this file into the
 * one script the frame admits; its pictures come from the mail page) and in
 * the mail page, for compose (its pictures from the shell: captureView).
 * Publishes on window.PelagoLinkProtection: shownText (a promise), captureView,
 * captureLimitMs, linkAt, UNREADABLE, and the marks the reading writes (marks).
 */
(function (root) {
  'use strict';

  // Stands for what is drawn but cannot be read: an image, an empty painted box, a letter not seen.
  var UNREADABLE = '\ufffc';
  // Marks the reading puts where a word may break; each is settled by the
  // characters either side of it before the text leaves.
  var MARK_LINE = '\ue000'; // a line break
  // An element's edge (its padding or border may draw a gap there): the
  // judge reads the text both with and without a space there.
  var SOFT = '\ue001';
  // A drawn picture's alt text, from PICTURE to PICTURE_END while a link is
  // read: where pictures are all the link shows they read as their alt texts
  // (what no reading can see: a picture that draws an address under a
  // harmless alt), among text each stands where letters could (UNREADABLE).
  var PICTURE = '\ue002';
  var PICTURE_END = '\ue003';
  var PICTURES = /\ue002([^\ue003]*)\ue003/g;
  // Starts the line of a link that is partly out of sight (drawn over, or
  // beyond the frame's left or top edge, which no scrolling brings in view).
  var HIDDEN = '\ue004';
  // Bounds the link's own text in the line of the word it sits in (what is
  // drawn right before and after it on its line, up to white space).
  var WORD_EDGE = '\ue005';
  // Where letters of a link run out of sight (past the frame's left or top
  // edge, which no scrolling brings in view): its line holds what can be seen.
  var CUT = '\ue006';
  // Ends a HIDDEN line when no hit test was made (the link, or its line, in too many pieces).
  var UNCHECKED = '*';
  var MARKS = /[\ue000\ue001]+/g;
  var OWN_MARKS = /[\ue000-\ue006]/g;
  // What an address is written with, for deciding whether a mark sits inside one.
  var ADDRESS_CHAR = /[\p{L}\p{M}\p{N}.\-\ufffc\u00b7\u2024\u3002\uff0e\uff61\ufe52]/u;
  // Contrast ratio (1 = same colour) below which text does not stand out of what is behind it.
  var VISIBLE_CONTRAST = 1.5;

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
   * One reading's memo of how elements look: the colour of their text, the
   * colour behind it, and (when asked) whether they paint a box.
   * Elements of one kind share one look: the same tag and attributes under a
   * parent of the same kind (fifty thousand <b> of one style cost one
   * computed style), and each look is computed once, from its parent's.
   */
  function Painter() {
    var kindOf = new Map(); // element -> kind number
    var kinds = new Map(); // kind key -> kind number
    var looks = []; // kind number -> look
    var TOP = { ground: [255, 255, 255, 1] };

    function key(e, parentKind) {
      var k = parentKind + '\u0001' + e.tagName;
      var names = e.getAttributeNames();
      for (var i = 0; i < names.length; i++) k += '\u0001' + names[i] + '=' + e.getAttribute(names[i]);
      return k;
    }

    function compute(e, parent) {
      var s = getComputedStyle(e);
      var c = rgba(s.backgroundColor);
      return { style: s, ink: s.color, ground: c && c[3] > 0 ? over(c, parent.ground) : parent.ground, legible: null, box: null, cased: casingOf(s) };
    }

    /** The look of element e (ancestors first, so nothing recurses). */
    function look(e) {
      var known = kindOf.get(e);
      if (known !== undefined) return looks[known];
      var chain = [];
      for (var n = e; n && n.nodeType === 1 && !kindOf.has(n); n = n.parentElement) chain.push(n);
      for (var i = chain.length - 1; i >= 0; i--) {
        var el = chain[i];
        var up = el.parentElement ? kindOf.get(el.parentElement) : -1;
        var k = key(el, up);
        var kind = kinds.get(k);
        if (kind === undefined) {
          kind = looks.length;
          looks.push(compute(el, up < 0 ? TOP : looks[up]));
          kinds.set(k, kind);
        }
        kindOf.set(el, kind);
      }
      return looks[kindOf.get(e)];
    }

    return {
      /** Whether e's own text stands out of the colour behind it (a transparent colour does not). */
      legible: function (e) {
        var l = look(e);
        if (l.legible === null) {
          var ink = rgba(l.ink) || [0, 0, 0, 1];
          l.legible = contrast(over(ink, l.ground), l.ground) >= VISIBLE_CONTRAST;
        }
        return l.legible;
      },
      /** How e's own letters are re-cased when drawn: '' (as written), 'upper', 'lower' or 'capitalize'. */
      cased: function (e) {
        return look(e).cased;
      },
      /** Whether e paints a box a reader sees (a background, a border). */
      box: function (e) {
        var l = look(e);
        if (l.box === null) l.box = paintsBox(l.style);
        return l.box;
      },
    };
  }

  /** The re-casing a computed style draws letters with (small capitals are capitals drawn small). */
  function casingOf(s) {
    var t = s.textTransform;
    if (t === 'uppercase' || t === 'lowercase' || t === 'capitalize') return t === 'uppercase' ? 'upper' : t === 'lowercase' ? 'lower' : t;
    return s.fontVariantCaps === 'small-caps' || s.fontVariant === 'small-caps' ? 'upper' : '';
  }

  // Between two letters these join one word (the word breaks of Unicode: "www.bank", "don't", "a_b").
  var IN_WORD = /[._'\u2019:\u00b7]/;

  /**
   * Text as drawn in re-casing `mode` (see casingOf); `before` the character
   * drawn right before it, for where a word starts.
   */
  function recase(text, mode, before) {
    if (!mode) return text;
    if (mode === 'upper') return text.toUpperCase();
    if (mode === 'lower') return text.toLowerCase();
    var chars = Array.from(text);
    var prev = Array.from(before || '');
    var last = prev.length ? prev[prev.length - 1] : '';
    var lastButOne = prev.length > 1 ? prev[prev.length - 2] : '';
    for (var i = 0; i < chars.length; i++) {
      var c = chars[i];
      var joined = /[\p{L}\p{N}\p{M}_]/u.test(last) || IN_WORD.test(last) && /[\p{L}\p{N}]/u.test(lastButOne);
      if (/\p{L}/u.test(c) && !joined) chars[i] = c.toUpperCase();
      lastButOne = last;
      last = c;
    }
    return chars.join('');
  }

  function paintsBox(s) {
    if (s.backgroundImage !== 'none') return true;
    var bg = rgba(s.backgroundColor);
    if (bg && bg[3] > 0.1) return true;
    return ['Top', 'Right', 'Bottom', 'Left'].some(function (side) {
      var c = rgba(s['border' + side + 'Color']);
      return px(s['border' + side + 'Width']) > 0 && s['border' + side + 'Style'] !== 'none' && (!c || c[3] > 0.1);
    });
  }

  /**
   * Settles the marks of a reading by the characters either side of each run:
   * a line break joins an address broken after a dot or hyphen (or before a
   * dot) and is a space elsewhere; an inline edge inside a word stays SOFT
   * for the judge.
   */
  function settle(text) {
    return text.replace(MARKS, function (run, at, all) {
      var before = all.charAt(at - 1);
      var after = all.charAt(at + run.length);
      var inWord = ADDRESS_CHAR.test(before) && ADDRESS_CHAR.test(after);
      if (run.indexOf(MARK_LINE) >= 0) {
        var broken = (/[.-]/.test(before) && /[\p{Ll}\p{N}]/u.test(after)) || (after === '.' && /[\p{L}\p{N}]/u.test(before));
        return broken ? '' : ' ';
      }
      return run.indexOf(SOFT) >= 0 && inWord ? SOFT : '';
    });
  }

  /**
   * The text element a shows: its text nodes in order, re-cased as drawn,
   * each letter that `seen` (see probe) measured and found not seen as
   * UNREADABLE, a letter not measured (out of view) that is faint by its
   * colours as UNREADABLE, images and empty painted boxes as UNREADABLE (an
   * image not drawn shows its alt text), with marks settled. One pass, no
   * recursion: the tree is walked by its links.
   */
  function reading(a, seen) {
    var paint = Painter();
    var out = [];
    var open = []; // per open element: how much had been shown when it opened
    var shown = 0; // words and objects emitted so far
    function enter(e) {
      if (e.tagName === 'BR') { out.push(MARK_LINE); return false; }
      // An image (the only thing the sanitiser lets draw in a link besides text).
      if (e.tagName === 'IMG') {
        var alt = (e.getAttribute('alt') || '').replace(OWN_MARKS, '').replace(/\s+/g, ' ').trim();
        // Not drawn (remote images held, a broken image): its alt text is what
        // shows, and without one nothing does (drawn later, it is read then).
        // Held without an alt, its empty box stands where the picture will be drawn.
        var drawn = e.complete && e.naturalWidth > 0;
        var box = !drawn && !alt && e.getBoundingClientRect();
        out.push(SOFT, drawn || (box && box.width >= 1 && box.height >= 1) ? PICTURE + alt + PICTURE_END : alt, SOFT);
        shown++;
        return false;
      }
      out.push(SOFT);
      open.push(shown);
      return true;
    }
    function leave(e) {
      // Nothing shown inside, yet a box is painted: it stands where letters could.
      if (open.pop() === shown && paint.box(e)) {
        var box = e.getBoundingClientRect();
        if (box.width >= 1 && box.height >= 1) { out.push(SOFT, UNREADABLE, SOFT); shown++; }
      }
      out.push(SOFT);
    }
    function text(node) {
      var t = node.nodeValue;
      var unseen = seen && seen.unseen.get(node);
      var measured = seen && seen.measured.get(node);
      var legible = paint.legible(node.parentElement);
      if (measured || !legible) {
        // A letter measured reads as seen or not; a word of faint letters
        // not measured (out of view) as one mark.
        var at = 0;
        var faint = false;
        t = Array.from(t).map(function (c) {
          var i = at;
          at += c.length;
          var was = faint;
          faint = false;
          if (measured && measured.has(i)) return unseen && unseen.has(i) ? UNREADABLE : c;
          if (legible || /\s/.test(c)) return c;
          faint = true;
          return was ? '' : UNREADABLE;
        }).join('');
      }
      t = t.replace(OWN_MARKS, '').replace(/[\t\n\r\f]/g, ' ');
      if (!t.trim()) { out.push(t); return; }
      shown++;
      var mode = paint.cased(node.parentElement);
      if (mode) t = recase(t, mode, out.slice(-4).join('').replace(OWN_MARKS, '').slice(-2));
      out.push(t);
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
    var all = out.join('');
    var onlyPictures = !/[^\s\ue000\ue001]/.test(all.replace(PICTURES, ''));
    all = all.replace(PICTURES, function (m, alt) { return onlyPictures ? ' ' + alt + ' ' : UNREADABLE; });
    return settle(all).replace(/ {2,}/g, ' ').trim();
  }

  // A link's boxes (a line each, or a piece each of one that draws no box of
  // its own) beyond which nothing is hit-tested and the link cautions as
  // unchecked: no ordinary link is made of so many, and a hit test costs
  // more for each.
  var PROBED_BOXES = 256;
  // Characters read beside a link, each way: the word it sits in is no longer.
  var BESIDE = 48;
  // A gap between two characters, in ems of the link's font, that reads as a
  // space (a space is about a quarter of an em).
  var WORD_GAP = 0.2;

  /** A link's boxes joined a line each (boxes that share a line are one), in order. */
  function linesOf(rects) {
    var lines = [];
    for (var i = 0; i < rects.length; i++) {
      var r = rects[i];
      if (r.width < 1 || r.height < 1) continue;
      var last = lines[lines.length - 1];
      if (last && r.top < last.bottom && r.bottom > last.top) {
        last.left = Math.min(last.left, r.left);
        last.right = Math.max(last.right, r.right);
        last.top = Math.min(last.top, r.top);
        last.bottom = Math.max(last.bottom, r.bottom);
      } else {
        lines.push({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
      }
    }
    return lines;
  }

  function sharesLine(r, line) {
    return Math.min(r.bottom, line.bottom) - Math.max(r.top, line.top) >= Math.min(r.bottom - r.top, line.bottom - line.top) / 2;
  }

  /** Where the page starts in the viewport: nothing left of x or above y can be scrolled into view. */
  function reachable() {
    var doc = document.documentElement;
    var rtl = getComputedStyle(doc).direction === 'rtl';
    return { x: (rtl ? doc.clientWidth - doc.scrollWidth : 0) - (root.scrollX || 0) - 1, y: -(root.scrollY || 0) - 1 };
  }

  /**
   * Where link a can be drawn in sight, in the viewport: `shown`, what the
   * boxes around it that clip what overflows them leave of the viewport
   * (letters elsewhere are not drawn now, so not measured); `reach`, beyond
   * which no scrolling brings a letter: the page's start, the edges of a
   * box that hides what overflows it, and the start edges of one that
   * scrolls (what overflows it at its start is never in view).
   */
  function sightOf(a) {
    var start = reachable();
    var view = viewport();
    var shown = { left: view.left, top: view.top, right: view.right, bottom: view.bottom };
    var reach = { left: start.x, top: start.y, right: Infinity, bottom: Infinity };
    for (var e = a.parentElement; e && e !== document.body && e !== document.documentElement; e = e.parentElement) {
      var s = getComputedStyle(e);
      var clipsX = s.overflowX !== 'visible';
      var clipsY = s.overflowY !== 'visible';
      if (!clipsX && !clipsY) continue;
      var b = e.getBoundingClientRect();
      var box = { left: b.left + e.clientLeft, top: b.top + e.clientTop };
      box.right = box.left + e.clientWidth;
      box.bottom = box.top + e.clientHeight;
      var scrollsX = s.overflowX === 'auto' || s.overflowX === 'scroll';
      var scrollsY = s.overflowY === 'auto' || s.overflowY === 'scroll';
      var rtl = s.direction === 'rtl';
      if (clipsX) {
        shown.left = Math.max(shown.left, box.left);
        shown.right = Math.min(shown.right, box.right);
        if (!scrollsX || !rtl) reach.left = Math.max(reach.left, box.left - 1);
        if (!scrollsX || rtl) reach.right = Math.min(reach.right, box.right + 1);
      }
      if (clipsY) {
        shown.top = Math.max(shown.top, box.top);
        shown.bottom = Math.min(shown.bottom, box.bottom);
        reach.top = Math.max(reach.top, box.top - 1);
        if (!scrollsY) reach.bottom = Math.min(reach.bottom, box.bottom + 1);
      }
    }
    return { shown: shown, reach: reach };
  }

  function within(r, area) {
    return r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom;
  }

  // Letters of a link read one by one for what of it can be seen, at most.
  var SEEN_LETTERS = 2000;

  // A character of a label: where one runs out of sight, what can be seen of that label names nothing.
  var LABEL_CHAR = /[\p{L}\p{M}\p{N}-]/u;

  /**
   * What of link a can be seen when part of it is out of reach: its letters
   * in order, a CUT where a label runs out of sight, a space where what is
   * out of sight meets what can be seen between labels or words (a whole
   * label in sight reads as itself); null when it is too long to read
   * letter by letter.
   */
  function seenPart(a, reach) {
    var out = '';
    var count = 0;
    var unseen = null; // the last character out of sight, while a run of them lasts
    var range = document.createRange();
    var walker = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var t = node.nodeValue.replace(OWN_MARKS, ' ');
      count += t.length;
      if (count > SEEN_LETTERS) return null;
      for (var i = 0; i < t.length; i += c.length) {
        var c = String.fromCodePoint(t.codePointAt(i));
        range.setStart(node, i);
        range.setEnd(node, i + c.length);
        var r = range.getBoundingClientRect();
        if (r.width <= 0 && r.height <= 0) continue;
        if (within(r, reach)) {
          if (unseen !== null) out += LABEL_CHAR.test(unseen) ? CUT : ' ';
          unseen = null;
          out += c;
        } else {
          if (unseen === null && out) out += LABEL_CHAR.test(c) ? CUT : ' ';
          unseen = c;
        }
      }
    }
    return out;
  }

  // ---- what is seen, from the engine's own pixels -----------------------------------

  // Which letters a reader sees is not modelled: the engine draws the link's
  // area as the user sees it, then again with the letters' ink made
  // transparent, then once more as it was. A letter whose own box changes
  // between the first two pictures by enough of the ink its glyph has is
  // seen; one that changes by less (drawn over, drawn in the colour painted
  // under it, clipped away) is not; one whose box changes between the first
  // and the last (something moving there) cannot be told, and is not seen
  // either. Other text painted inside the link's boxes is measured the same
  // way and read with the link. A picture is asked of `capture(rect)` (the
  // view's own pixels, see captureView), so the cost follows the link's
  // area, never the elements around it; where no picture comes in time the
  // link cautions as unchecked.

  // Letters of a link measured, at most, and characters looked at to find
  // them: a link with more letters in view, or so long that finding them
  // costs seconds, cautions as unchecked.
  var PROBED_LETTERS = 2000;
  var LOOKED_AT_LETTERS = 20000;
  // A letter drawn on its own: spaces and format characters draw nothing, and a mark is drawn with its letter.
  var DRAWN_LETTER = /[^\s\p{M}\p{Cf}\ue000-\ue006]/gu;
  // Points of the link's boxes asked for the text drawn there (at most, spread evenly), and characters of other text taken.
  var PROBED_POINTS = 600;
  var OTHER_LETTERS = 2000;
  // Share of a glyph's ink that must show for its letter to be seen: a
  // hairline laid over a letter (a neighbour's border, a box pulled back by
  // the 2 px the sanitiser allows) leaves it readable; a box over most of it does not.
  var SEEN_SHARE = 0.5;
  // Alpha from which a pixel of a glyph drawn alone counts as its ink (its core, not its soft edge).
  var INK_ALPHA = 153;
  // Contrast (1 = the same colour) or distance in RGB from which two pixels look different.
  var DIFFERENT_CONTRAST = 1.5;
  var DIFFERENT_RGB = 96;
  // Pixels added around the link's boxes to each picture: a glyph overhangs its box a little.
  var CAPTURE_MARGIN = 2;
  // How long the pictures of one link may take, unless the shell says
  // (its config's captureLimitMs): they come in tens of milliseconds, so
  // only a view that takes none, not a busy machine, reaches it.
  var CAPTURE_LIMIT_MS = 5000;
  // The attribute that makes an element's text ink transparent ("hide"),
  // or draws it with no decoration ("bare": the link's own underline is drawn
  // with its ink by one engine and apart from it by the other, so none is in
  // any picture), and the one that keeps an editor's caret out of them: one
  // style sheet of ours, added once; nothing of the mail changes but the ink.
  var PROBE = 'data-pelago-probe';
  var STILL = 'data-pelago-still';
  var PROBE_STYLE = '[' + PROBE + '], [' + PROBE + '] * { text-decoration-color: transparent !important; }'
    + ' [' + PROBE + '="hide"], [' + PROBE + '="hide"] * { -webkit-text-fill-color: transparent !important;'
    + ' -webkit-text-stroke-color: transparent !important; text-shadow: none !important; }'
    + ' [' + STILL + '], [' + STILL + '] * { caret-color: transparent !important; }';

  var linear = [];
  for (var v = 0; v < 256; v++) linear.push(v / 255 <= 0.04045 ? v / 255 / 12.92 : Math.pow((v / 255 + 0.055) / 1.055, 2.4));

  /** Whether pixel i of RGBA data p and pixel j of q look different to a reader. */
  function differ(p, i, q, j) {
    var dr = p[i] - q[j];
    var dg = p[i + 1] - q[j + 1];
    var db = p[i + 2] - q[j + 2];
    if (dr * dr + dg * dg + db * db >= DIFFERENT_RGB * DIFFERENT_RGB) return true;
    var a = 0.2126 * linear[p[i]] + 0.7152 * linear[p[i + 1]] + 0.0722 * linear[p[i + 2]];
    var b = 0.2126 * linear[q[j]] + 0.7152 * linear[q[j + 1]] + 0.0722 * linear[q[j + 2]];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= DIFFERENT_CONTRAST;
  }

  var inkMemo = new Map();
  var inkCanvas = null;

  /**
   * The pixels of ink (its core) glyph c has, drawn alone in the font of
   * style s at `scale` device pixels a CSS pixel; -1 where it draws none at
   * all (no font on the machine has it).
   */
  function inkOf(c, s, scale) {
    var size = px(s.fontSize) * scale;
    var font = [s.fontStyle, s.fontWeight, size + 'px', s.fontFamily].join(' ');
    var key = font + '\u0001' + c;
    if (inkMemo.has(key)) return inkMemo.get(key);
    if (!inkCanvas) inkCanvas = document.createElement('canvas');
    var w = Math.ceil(size * 4) + 8;
    var h = Math.ceil(size * 3) + 8;
    inkCanvas.width = w;
    inkCanvas.height = h;
    var g = inkCanvas.getContext('2d', { willReadFrequently: true });
    // A letter of a script that joins its letters is drawn in the form its
    // neighbours give it, the smallest often far smaller than it alone: its
    // ink is that of its least form (alone, joined before, after, or both).
    var forms = c > '\u058f' ? [c, '\u200d' + c, c + '\u200d', '\u200d' + c + '\u200d'] : [c];
    var ink = -1;
    forms.forEach(function (form) {
      g.clearRect(0, 0, w, h);
      g.font = font;
      g.fillStyle = '#000';
      g.textBaseline = 'alphabetic';
      g.fillText(form, size, size * 2);
      var d = g.getImageData(0, 0, w, h).data;
      var core = 0;
      var any = false;
      for (var i = 3; i < d.length; i += 4) {
        if (d[i] >= INK_ALPHA) core++;
        else if (d[i] > 0) any = true;
      }
      if (core || any) ink = ink < 0 ? core : Math.min(ink, core);
    });
    inkMemo.set(key, ink);
    return ink;
  }

  /**
   * Loads every font the letters are drawn in for the canvas their ink is
   * counted on: the page draws with the faces it uses, loaded as they were
   * needed (a face of one script's letters at a time), and a canvas given a
   * face not loaded yet draws in another. Never rejects.
   */
  function fontsOf(letters, scale) {
    if (!document.fonts || typeof document.fonts.load !== 'function') return Promise.resolve();
    var asked = new Map();
    letters.forEach(function (l) {
      var s = getComputedStyle(l.el);
      var font = [s.fontStyle, s.fontWeight, px(s.fontSize) * scale + 'px', s.fontFamily].join(' ');
      asked.set(font, (asked.get(font) || '') + l.c);
    });
    var loads = [];
    asked.forEach(function (text, font) { loads.push(document.fonts.load(font, text).catch(function () {})); });
    return Promise.all(loads);
  }

  /** The ink of a letter drawn in re-casing mode (see casingOf): the least of its forms where the case is not known. */
  function inkAsDrawn(c, s, mode, scale) {
    if (mode === 'upper') return inkOf(c.toUpperCase(), s, scale);
    if (mode === 'lower') return inkOf(c.toLowerCase(), s, scale);
    if (mode === 'capitalize') {
      var low = inkOf(c, s, scale);
      var up = inkOf(c.toUpperCase(), s, scale);
      return low < 0 ? up : up < 0 ? low : Math.min(low, up);
    }
    return inkOf(c, s, scale);
  }

  function overlap(r, s) {
    return Math.max(0, Math.min(r.right, s.right) - Math.max(r.left, s.left)) * Math.max(0, Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top));
  }

  function viewport() {
    return { left: 0, top: 0, right: document.documentElement.clientWidth || root.innerWidth, bottom: document.documentElement.clientHeight || root.innerHeight };
  }

  /**
   * The letters of pieces drawn in sight (shown[k]: where piece k can be
   * seen, see sightOf), each {node, i, c, box, el}; null when there are more
   * than are measured.
   */
  function lettersOf(pieces, shown) {
    var out = [];
    var looked = 0;
    var range = document.createRange();
    for (var k = 0; k < pieces.length; k++) {
      var view = shown[k];
      var walker = document.createTreeWalker(pieces[k], NodeFilter.SHOW_TEXT);
      for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        var t = node.nodeValue;
        // Where a letter of a long text is drawn costs the engine a walk of the text.
        looked += t.length;
        if (looked > LOOKED_AT_LETTERS) return null;
        var m;
        DRAWN_LETTER.lastIndex = 0;
        while ((m = DRAWN_LETTER.exec(t)) !== null) {
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          var r = range.getBoundingClientRect();
          if (r.width < 1 || r.height < 1) continue;
          // Measured only where all of it can be drawn in sight.
          if (!within(r, view)) continue;
          if (out.length >= PROBED_LETTERS) return null;
          out.push({ node: node, i: m.index, c: m[0], box: rectOf(r), el: node.parentElement });
        }
      }
    }
    return out;
  }

  function rectOf(r) {
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }

  /**
   * The characters of other text drawn inside area (the link's boxes in
   * view, none of pieces), found where the engine puts a caret at points
   * spread over the area: [{node, i, c, box, el}]; null when there are more
   * than are taken.
   */
  function othersIn(area, pieces, scope) {
    var caretAt = document.caretRangeFromPoint ? function (x, y) {
      var r = document.caretRangeFromPoint(x, y);
      return r && { node: r.startContainer, offset: r.startOffset };
    } : document.caretPositionFromPoint ? function (x, y) {
      var p = document.caretPositionFromPoint(x, y);
      return p && { node: p.offsetNode, offset: p.offset };
    } : null;
    if (!caretAt) return [];
    var size = area.reduce(function (n, r) { return n + (r.right - r.left) * (r.bottom - r.top); }, 0);
    var step = Math.max(3, Math.sqrt(size / PROBED_POINTS));
    var out = [];
    var taken = new Map(); // text node -> offsets taken
    var range = document.createRange();
    function ours(node) {
      return pieces.some(function (p) { return p.contains(node); });
    }
    function boxAt(node, i) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      return range.getBoundingClientRect();
    }
    // Takes the character of node at i and its neighbours each way while they lie in the area.
    function take(node, i) {
      var t = node.nodeValue;
      var done = taken.get(node) || new Set();
      taken.set(node, done);
      [-1, 1].forEach(function (way) {
        for (var at = way < 0 ? i : i + 1, misses = 0; at >= 0 && at < t.length && misses < 2 && out.length <= OTHER_LETTERS; at += way) {
          if (done.has(at)) { misses = 0; continue; }
          var r = boxAt(node, at);
          var c = t.charAt(at);
          var inArea = r.width >= 1 && r.height >= 1 && area.some(function (a) { return overlap(r, a) >= (r.right - r.left) * (r.bottom - r.top) / 2; });
          if (!inArea) { misses++; continue; }
          misses = 0;
          done.add(at);
          if (/[\s\p{M}\p{Cf}\ud800-\udfff]/u.test(c)) continue;
          out.push({ node: node, i: at, c: c, box: rectOf(r), el: node.parentElement });
        }
      });
    }
    for (var k = 0; k < area.length && out.length <= OTHER_LETTERS; k++) {
      var a = area[k];
      for (var y = a.top + step / 2; y < a.bottom; y += step) {
        for (var x = a.left + step / 2; x < a.right; x += step) {
          var p = caretAt(x, y);
          if (!p || !p.node || p.node.nodeType !== 3 || !scope.contains(p.node) || ours(p.node)) continue;
          var at = Math.min(p.offset, p.node.nodeValue.length - 1);
          if (at < 0 || (taken.get(p.node) && taken.get(p.node).has(at))) continue;
          take(p.node, at);
        }
      }
    }
    return out.length > OTHER_LETTERS ? null : out;
  }

  // One probe at a time in a document: each sets and clears the probe's marks.
  var probing = Promise.resolve();

  function probeStyle() {
    if (document.getElementById('pelago-probe-style')) return;
    var style = document.createElement('style');
    style.id = 'pelago-probe-style';
    style.textContent = PROBE_STYLE;
    (document.head || document.documentElement).appendChild(style);
  }

  /**
   * Which letters of pieces (the link's pieces; shown[k] where piece k can be
   * seen, see sightOf) a reader sees, and
   * what other text is painted inside their boxes, from three pictures of
   * their area: {measured, unseen} (text node -> offsets), `others` (the
   * other characters seen, {c, box, el}), `letters` (the link's letters
   * seen, likewise); {unchecked: true} when no picture came in time, the
   * view moved meanwhile, or there is more to measure than is measured.
   */
  function probe(pieces, shown, scope, capture, limitMs) {
    var run = probing.then(function () { return probeNow(pieces, shown, scope, capture, limitMs); });
    probing = run.catch(function () {});
    return run;
  }

  function probeNow(pieces, shown, scope, capture, limitMs) {
    var letters = lettersOf(pieces, shown);
    if (!letters) return { unchecked: true };
    var area = [];
    pieces.forEach(function (p, k) {
      var view = shown[k];
      var boxes = Array.prototype.slice.call(p.getClientRects());
      Array.prototype.forEach.call(p.querySelectorAll('img, [style]'), function (e) { boxes.push(e.getBoundingClientRect()); });
      boxes.forEach(function (r) {
        var c = { left: Math.max(r.left, view.left), top: Math.max(r.top, view.top), right: Math.min(r.right, view.right), bottom: Math.min(r.bottom, view.bottom) };
        if (c.right - c.left >= 1 && c.bottom - c.top >= 1) area.push(c);
      });
    });
    if (!area.length) return { measured: new Map(), unseen: new Map(), others: [], letters: [] };
    var others = othersIn(area, pieces, scope);
    if (!others) return { unchecked: true };
    var all = letters.concat(others);
    if (!all.length) return { measured: new Map(), unseen: new Map(), others: [], letters: [] };
    var view = viewport();
    var box = all.map(function (l) { return l.box; }).concat(area).reduce(function (u, r) {
      return { left: Math.min(u.left, r.left), top: Math.min(u.top, r.top), right: Math.max(u.right, r.right), bottom: Math.max(u.bottom, r.bottom) };
    });
    var rect = {
      x: Math.max(view.left, Math.floor(box.left - CAPTURE_MARGIN)), y: Math.max(view.top, Math.floor(box.top - CAPTURE_MARGIN)),
    };
    rect.width = Math.min(view.right, Math.ceil(box.right + CAPTURE_MARGIN)) - rect.x;
    rect.height = Math.min(view.bottom, Math.ceil(box.bottom + CAPTURE_MARGIN)) - rect.y;
    // The elements whose text ink the second picture leaves out.
    var hidden = pieces.slice();
    others.forEach(function (o) { if (hidden.indexOf(o.el) < 0) hidden.push(o.el); });
    probeStyle();
    var over = false;
    function mark(value) {
      if (over) return;
      hidden.forEach(function (e) { e.setAttribute(PROBE, value); });
    }
    function clear() {
      hidden.forEach(function (e) { e.removeAttribute(PROBE); });
      scope.removeAttribute(STILL);
    }
    var still = { x: root.scrollX, y: root.scrollY, at: pieces[0].getBoundingClientRect() };
    function moved() {
      var at = pieces[0].getBoundingClientRect();
      return root.scrollX !== still.x || root.scrollY !== still.y || at.left !== still.at.left || at.top !== still.at.top;
    }
    var pictures = [];
    function shot() {
      return Promise.resolve().then(function () { return capture(rect); }).then(function (p) {
        if (!p || !p.data || !p.rect || !(p.width > 0) || !(p.height > 0)) throw new Error('no picture');
        pictures.push(p);
      });
    }
    // The editor's caret blinks: kept out of every picture.
    if (scope !== document.body) scope.setAttribute(STILL, '');
    mark('bare');
    var work = shot().then(function () {
      mark('hide');
      return shot();
    }).then(function () {
      mark('bare');
      return shot();
    });
    var timer = null;
    var late = new Promise(function (resolve, reject) {
      timer = setTimeout(function () { reject(new Error('no picture in time')); }, typeof limitMs === 'number' && limitMs > 0 ? limitMs : CAPTURE_LIMIT_MS);
    });
    return Promise.race([work, late]).then(function () {
      over = true;
      clearTimeout(timer);
      clear();
      if (moved()) return { unchecked: true };
      return fontsOf(letters.concat(others), pictures[0].width / pictures[0].rect.width).then(function () {
        return verdicts(letters, others, pictures);
      });
    }, function () {
      over = true;
      clearTimeout(timer);
      clear();
      return { unchecked: true };
    });
  }

  // Letters of a script that joins them, or sets marks and vowels across
  // them, draw a word as one shape: a letter's own box holds little of its
  // ink (an Arabic letter joined on both sides is a short stroke and dots
  // drawn under its neighbours'). Letters of every script but those that
  // draw each letter apart are measured a word at a time.
  var JOINED = /[^\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{sc=Armenian}\p{sc=Georgian}\p{sc=Cherokee}\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}\p{sc=Hebrew}\p{sc=Common}\p{sc=Inherited}]/u;

  /** Letters in runs measured as one: a word of joining letters (one text, one line, side by side) a run, any other letter one of its own. */
  function runsOf(letters) {
    var runs = [];
    var last = null;
    letters.forEach(function (l) {
      var joined = JOINED.test(l.c);
      var run = runs[runs.length - 1];
      if (joined && last && last.joined && last.l.node === l.node && last.l.i + last.l.c.length === l.i && sharesLine(l.box, last.l.box)) run.push(l);
      else runs.push([l]);
      last = { l: l, joined: joined };
    });
    return runs;
  }

  /** The verdict on each letter measured, from the pictures with ink, without it, and with it again. */
  function verdicts(letters, others, pictures) {
    var p = pictures;
    var rect = p[0].rect;
    var sx = p[0].width / rect.width;
    var sy = p[0].height / rect.height;
    if (p[1].width !== p[0].width || p[2].width !== p[0].width || p[1].height !== p[0].height || p[2].height !== p[0].height) return { unchecked: true };
    var paint = Painter();
    var out = { measured: new Map(), unseen: new Map(), others: [], letters: [] };
    function within(l) {
      return l.box.left >= rect.x - 0.5 && l.box.top >= rect.y - 0.5 && l.box.right <= rect.x + rect.width + 0.5 && l.box.bottom <= rect.y + rect.height + 0.5;
    }
    // SEEN, NOT_SEEN, or NO_GLYPH where no font draws the letters: drawn
    // alone they have no ink, so the pictures tell nothing; they are read as
    // written (a blank or a box, which names nothing).
    var SEEN = 1;
    var NOT_SEEN = 0;
    var NO_GLYPH = -1;
    // Letters measured together (see JOINED): their boxes as one, their inks summed.
    function seen(run) {
      var ink = 0;
      var drawn = false;
      var box = null;
      run.forEach(function (l) {
        var one = inkAsDrawn(l.c, getComputedStyle(l.el), paint.cased(l.el), sx);
        if (one >= 0) { drawn = true; ink += one; }
        box = box ? { left: Math.min(box.left, l.box.left), top: Math.min(box.top, l.box.top), right: Math.max(box.right, l.box.right),
          bottom: Math.max(box.bottom, l.box.bottom) } : l.box;
      });
      if (!drawn) return NO_GLYPH;
      var x0 = Math.max(0, Math.round((box.left - rect.x) * sx));
      var x1 = Math.min(p[0].width, Math.round((box.right - rect.x) * sx));
      var y0 = Math.max(0, Math.round((box.top - rect.y) * sy));
      var y1 = Math.min(p[0].height, Math.round((box.bottom - rect.y) * sy));
      var shows = 0;
      for (var y = y0; y < y1; y++) {
        for (var x = x0; x < x1; x++) {
          var i = (y * p[0].width + x) * 4;
          // Something moving there: what the letter shows cannot be told.
          if (differ(p[0].data, i, p[2].data, i)) return NOT_SEEN;
          if (differ(p[0].data, i, p[1].data, i)) shows++;
        }
      }
      return shows >= Math.max(1, SEEN_SHARE * ink) ? SEEN : NOT_SEEN;
    }
    runsOf(letters.filter(within)).forEach(function (run) {
      var verdict = seen(run);
      if (verdict === NO_GLYPH) return;
      run.forEach(function (l) {
        if (!out.measured.has(l.node)) out.measured.set(l.node, new Set());
        out.measured.get(l.node).add(l.i);
        if (verdict === SEEN) { out.letters.push(l); return; }
        if (!out.unseen.has(l.node)) out.unseen.set(l.node, new Set());
        out.unseen.get(l.node).add(l.i);
      });
    });
    runsOf(others.filter(within)).forEach(function (run) {
      if (seen(run) === SEEN) out.others = out.others.concat(run);
    });
    return out;
  }

  /**
   * The text painted inside a link's boxes when other text is painted there
   * too: every character seen there, the link's and the others', in lines
   * from the top and left to right on each, a space where they stand a
   * word's gap apart; '' when no other text is seen there.
   */
  function paintedLine(seen) {
    if (!seen || !seen.others || !seen.others.length) return '';
    var chars = seen.letters.concat(seen.others).map(function (l) {
      var mode = Painter().cased(l.el);
      return { c: mode ? recase(l.c, mode, '') : l.c, box: l.box, size: px(getComputedStyle(l.el).fontSize) || 16 };
    }).sort(function (x, y) { return x.box.top - y.box.top; });
    var lines = [];
    chars.forEach(function (ch) {
      var line = lines.filter(function (l) { return sharesLine(ch.box, l.box); })[0];
      if (!line) { line = { box: rectOf(ch.box), chars: [] }; lines.push(line); }
      line.chars.push(ch);
      line.box.top = Math.min(line.box.top, ch.box.top);
      line.box.bottom = Math.max(line.box.bottom, ch.box.bottom);
    });
    return lines.map(function (line) {
      var text = '';
      var right = null;
      line.chars.sort(function (x, y) { return x.box.left - y.box.left; }).forEach(function (ch) {
        if (right !== null && ch.box.left - right > WORD_GAP * ch.size) text += ' ';
        text += ch.c;
        right = right === null ? ch.box.right : Math.max(right, ch.box.right);
      });
      return text;
    }).join(' ');
  }

  /**
   * The view's own pixels of rect (CSS pixels of this document's viewport),
   * through the shell: {rect, width, height, data (RGBA)}, rect the part of
   * the view asked for that was taken. Rejects where the page has no shell
   * to ask (a plain browser).
   */
  function captureView(rect) {
    var bridge = root.__PELAGO_BRIDGE__;
    if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') return Promise.reject(new Error('no view to capture'));
    var view = viewport();
    var x = Math.max(0, Math.floor(rect.x));
    var y = Math.max(0, Math.floor(rect.y));
    var taken = { x: x, y: y, width: Math.min(view.right, Math.ceil(rect.x + rect.width)) - x, height: Math.min(view.bottom, Math.ceil(rect.y + rect.height)) - y };
    if (taken.width < 1 || taken.height < 1) return Promise.reject(new Error('nothing of it in view'));
    return Promise.resolve(bridge.core.invoke('capture_view', taken)).then(function (answer) {
      var png = answer && typeof answer.png === 'string' ? answer.png : '';
      var bin = atob(png);
      var bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    }).then(function (bitmap) {
      var canvas = document.createElement('canvas');
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      var g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(bitmap, 0, 0);
      var data = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      if (bitmap.close) bitmap.close();
      return { rect: taken, width: canvas.width, height: canvas.height, data: data };
    });
  }

  /**
   * The characters drawn next to link a in the document, up to BESIDE each
   * way (in either order: a right-to-left layout draws later text to the
   * left), each with its box and whether it stands out of what is behind it.
   */
  function charsBeside(a, scope, paint) {
    var out = [];
    var range = document.createRange();
    function take(node, i, n) {
      range.setStart(node, i);
      range.setEnd(node, i + n);
      var r = range.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) return false;
      var e = node.parentElement;
      var mode = paint.cased(e);
      var c = node.nodeValue.substr(i, n);
      if (mode) c = recase(c, mode, node.nodeValue.slice(Math.max(0, i - 2), i));
      out.push({ c: c, node: node, left: r.left, right: r.right, top: r.top, bottom: r.bottom, legible: paint.legible(e) });
      return true;
    }
    [false, true].forEach(function (forward) {
      var walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
      var from = a;
      while (forward && from.lastChild) from = from.lastChild;
      walker.currentNode = from;
      var count = 0;
      var node;
      while (count < BESIDE && (node = forward ? walker.nextNode() : walker.previousNode())) {
        if (a.contains(node) || !node.parentElement) continue;
        var t = node.nodeValue;
        var i = forward ? 0 : t.length;
        while (count < BESIDE && (forward ? i < t.length : i > 0)) {
          var at = forward ? i : i - 1;
          var low = t.charCodeAt(at);
          var n = 1;
          if (forward && low >= 0xd800 && low <= 0xdbff && at + 1 < t.length) n = 2;
          if (!forward && low >= 0xdc00 && low <= 0xdfff && at > 0) { at--; n = 2; }
          if (take(node, at, n)) count++;
          i = forward ? at + n : at;
        }
      }
    });
    return out;
  }

  /**
   * The characters drawn on line next to its edge x, leftwards or rightwards,
   * up to white space or a gap that reads as one: {text, pieces}, pieces the
   * runs of one text node each, in the order they are drawn from left to right.
   */
  function wordBeside(chars, line, x, leftward, gap) {
    var word = '';
    var pieces = [];
    var node = null;
    for (var k = 0; k < BESIDE; k++) {
      var best = null;
      for (var i = 0; i < chars.length; i++) {
        var g = chars[i];
        if (!g || !sharesLine(g, line)) continue;
        var near = leftward ? g.right <= x + 2 && g.right >= x - gap && g.left < x : g.left >= x - 2 && g.left <= x + gap && g.right > x;
        if (near && (!best || (leftward ? g.right > best.right : g.left < best.left))) best = g;
      }
      if (!best || !best.legible || /\s/u.test(best.c)) break;
      chars[chars.indexOf(best)] = null;
      word = leftward ? best.c + word : word + best.c;
      if (best.node !== node) {
        if (leftward) pieces.unshift(''); else pieces.push('');
        node = best.node;
      }
      if (leftward) pieces[0] = best.c + pieces[0]; else pieces[pieces.length - 1] += best.c;
      x = leftward ? best.left : best.right;
    }
    return { text: word, pieces: pieces };
  }

  /**
   * The word link a sits in, as lines: what is drawn right before its first
   * line and right after its last one, up to white space, around its own
   * reading (between WORD_EDGE marks); '' when nothing touches it. In a
   * right-to-left paragraph, whose words are read from the right, a word
   * drawn in several pieces (links, elements side by side) is read once
   * more with its pieces in that order: three links "com", "paypal" and
   * "www" between dots are drawn "com.paypal.www" and read as
   * "www.paypal.com".
   */
  function wordLine(a, scope, lines, own, paint) {
    if (!lines.length) return '';
    var chars = charsBeside(a, scope, paint);
    if (!chars.length) return '';
    var gap = WORD_GAP * (px(getComputedStyle(a).fontSize) || 16);
    var first = lines[0];
    var last = lines[lines.length - 1];
    var before = wordBeside(chars, first, first.left, true, gap);
    var after = wordBeside(chars, last, last.right, false, gap);
    if (!before.text && !after.text) return '';
    var out = before.text.replace(OWN_MARKS, '') + WORD_EDGE + own + WORD_EDGE + after.text.replace(OWN_MARKS, '');
    if (lines.length === 1 && getComputedStyle(a.parentElement || a).direction === 'rtl') {
      var fromRight = after.pieces.slice().reverse();
      var toLeft = before.pieces.slice().reverse();
      out += '\n' + fromRight.join('').replace(OWN_MARKS, '') + WORD_EDGE + own + WORD_EDGE + toLeft.join('').replace(OWN_MARKS, '');
    }
    return out;
  }

  /**
   * What a piece of a link shows before any picture is taken: its lines,
   * where it can be seen (sightOf), and whether it can be probed at all
   * (unchecked: too many boxes).
   */
  function layoutOf(a) {
    var rects = a.getClientRects();
    // A link drawn in no box of its own (pictures in a line of no height) is where its contents are.
    var lines = linesOf(rects);
    if (!lines.length) lines = linesOf(Array.prototype.map.call(a.querySelectorAll('*'), function (e) { return e.getBoundingClientRect(); }));
    // A link of more boxes than any ordinary one is not measured: it cautions,
    // its text and the word it sits in judged as well. (No line of a message
    // holds more than a few hundred elements, so no hit test is costly.)
    return { lines: lines, sight: sightOf(a), unchecked: rects.length > PROBED_BOXES };
  }

  /**
   * What piece a of a link shows, for Link Protection, once its letters were
   * measured (seen, see probe): its reading, each letter measured as not seen
   * UNREADABLE; a HIDDEN line when it could not be checked, or part of it
   * lies where no scrolling brings it and it is too long to read letter by
   * letter, else what of it can be seen; the word it sits in when text is
   * drawn right beside it; and when clicked at (x, y) in the viewport, a
   * line for whatever is drawn under that point that is not the link nor
   * holds it (an empty link laid over another's text is judged by that text).
   */
  function shownText(a, x, y, layout, seen, scope) {
    var lines = layout.lines;
    var unchecked = layout.unchecked || !seen || seen.unchecked;
    var own = reading(a, unchecked ? null : seen);
    var texts = [own];
    if (unchecked) texts.push(HIDDEN + UNCHECKED);
    var reach = layout.sight.reach;
    if (own && !unchecked && lines.some(function (l) { return !within(l, reach); })) {
      var part = seenPart(a, reach);
      texts.push(part === null ? HIDDEN : part);
    }
    var word = wordLine(a, scope, lines, own, Painter());
    if (word) texts.push(word);
    if (!layout.unchecked && typeof x === 'number' && typeof y === 'number' && (x || y)) {
      var held = [a];
      document.elementsFromPoint(x, y).forEach(function (e) {
        if (e.contains(a) || a.contains(e) || !scope.contains(e)) return;
        var holder = e.closest('a[href]') || e;
        if (held.some(function (s) { return s.contains(holder) || holder.contains(s); }) || !holder.textContent.trim()) return;
        held.push(holder);
        texts.push(reading(holder));
      });
    }
    return texts;
  }

  /**
   * The link a click at (x, y) of the viewport on node t was on. What the
   * engine draws of its own (a quotation's marks) is hit as the block
   * around the link by Chromium, not as the link: then the link inside t
   * whose box holds the point is the one clicked.
   */
  function linkAt(t, x, y) {
    var e = t && t.nodeType === 3 ? t.parentElement : t;
    if (!e || !e.closest) return null;
    var a = e.closest('a[href]');
    if (a || typeof x !== 'number' || typeof y !== 'number') return a;
    var links = e.querySelectorAll('a[href]');
    for (var i = 0; i < links.length; i++) {
      var rects = links[i].getClientRects();
      for (var j = 0; j < rects.length; j++) {
        if (x >= rects[j].left && x < rects[j].right && y >= rects[j].top && y < rects[j].bottom) return links[i];
      }
    }
    return null;
  }

  // The sanitiser splits a link around the blocks it holds (a button of
  // divs, a table) into pieces, each numbered as the link: a reader takes
  // them as one link, and so are they judged.
  var PIECE = 'data-pelago-link';
  // Pieces of one link probed for what is drawn over them, at most: past
  // them the link cautions as unchecked (no ordinary link has so many), its
  // text still judged.
  var PROBED_PIECES = 32;

  /** The pieces of link a, itself among them, in order: those of its number with its address. */
  function piecesOf(a, scope) {
    var n = a.getAttribute(PIECE);
    if (!n) return [a];
    var href = a.getAttribute('href');
    return Array.prototype.filter.call(scope.getElementsByTagName('a'), function (p) {
      return p === a || (p.getAttribute(PIECE) === n && p.getAttribute('href') === href);
    });
  }

  /**
   * The tooltips link a's pieces show: the titles of the pieces and of all
   * they hold, and over a piece without a title of its own, that of the
   * nearest element around it that has one.
   */
  function tooltipsOf(pieces, scope) {
    var out = [];
    pieces.forEach(function (p) {
      if (p.hasAttribute('title')) out.push(p.getAttribute('title'));
      else {
        var holder = p.parentElement && p.parentElement.closest('[title]');
        if (holder && scope.contains(holder)) out.push(holder.getAttribute('title'));
      }
      Array.prototype.forEach.call(p.querySelectorAll('[title]'), function (e) { out.push(e.getAttribute('title')); });
    });
    return out.map(function (t) { return t.replace(OWN_MARKS, '').replace(/\s+/g, ' ').trim(); });
  }

  /**
   * What link a shows, all its pieces together (see shownText), when
   * clicked at (x, y): a promise of the piece clicked first, then each other
   * piece that holds text or a picture, then the text painted inside the
   * link's boxes with it when other text is painted there, then what its
   * tooltips say, a line each. The letters in view are measured in pictures
   * from capture (see probe), taken within limitMs.
   */
  function shownLink(a, x, y, capture, limitMs) {
    if (!a || a.nodeType !== 1) return Promise.resolve('');
    var scope = a.closest('[contenteditable="true"], [contenteditable=""]') || document.body;
    var pieces = [a];
    var extra = [];
    piecesOf(a, scope).forEach(function (p) {
      if (p === a || (!p.textContent.trim() && !p.querySelector('img'))) return;
      if (pieces.length <= PROBED_PIECES) pieces.push(p);
      else extra.push(p);
    });
    var layouts = pieces.map(layoutOf);
    var checked = pieces.filter(function (p, i) { return !layouts[i].unchecked; });
    var shown = layouts.filter(function (l) { return !l.unchecked; }).map(function (l) { return l.sight.shown; });
    var measured = !checked.length ? Promise.resolve(null)
      : typeof capture !== 'function' ? Promise.resolve({ unchecked: true })
      : probe(checked, shown, scope, capture, limitMs);
    return measured.then(function (seen) {
      var texts = [];
      pieces.forEach(function (p, i) {
        texts = texts.concat(i ? shownText(p, undefined, undefined, layouts[i], seen, scope) : shownText(p, x, y, layouts[i], seen, scope));
      });
      extra.forEach(function (p) { texts.push(reading(p), HIDDEN + UNCHECKED); });
      if (seen && !seen.unchecked) texts.push(paintedLine(seen));
      var kept = new Set();
      return texts.concat(tooltipsOf(piecesOf(a, scope), scope)).filter(function (t) {
        if (!t || kept.has(t)) return false;
        kept.add(t);
        return true;
      }).join('\n');
    });
  }

  // In place before any message: added at a click, the sheet would restyle the whole document.
  if (root.document && document.head) probeStyle();

  var api = root.PelagoLinkProtection = root.PelagoLinkProtection || {};
  // shownText is what a click on a link shows: the whole link (shownLink), pieces and tooltips, measured in the view's pixels.
  api.shownText = shownLink;
  api.captureView = captureView;
  // How long the pictures of one link may take; the mail page hands it to the message frame.
  var told = root.__PELAGO_BRIDGE__ && root.__PELAGO_BRIDGE__.config && root.__PELAGO_BRIDGE__.config.captureLimitMs;
  api.captureLimitMs = typeof told === 'number' && told > 0 ? told : CAPTURE_LIMIT_MS;
  api.linkAt = linkAt;
  api.UNREADABLE = UNREADABLE;
  api.marks = { SOFT: SOFT, HIDDEN: HIDDEN, UNCHECKED: UNCHECKED, CUT: CUT, WORD_EDGE: WORD_EDGE };
})(window);
