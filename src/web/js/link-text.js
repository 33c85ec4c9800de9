/* What a link shows: its text as a reader sees it, for Link Protection.
 *
 * The text is read from where the engine draws it, glyph by glyph: each
 * character's box (Range rects) puts it in drawn order, whatever bidi
 * controls, dir attributes, floats, flex order or positioning did to the
 * source order, and a change of line separates words. A character counts
 * only where it is painted and seen: inside the document and near the link's
 * own lines, not a speck, not under something opaque (hit testing at the
 * glyph), and in a colour that stands out of what is really behind it.
 * Where that cannot be told (the glyph lies over a background image, or an
 * image or an empty painted box sits where letters could be) the reading says
 * so: images and boxes without alt text become U+FFFC, and a glyph of
 * unknown legibility is counted once as shown and once as hidden.
 *
 * Used by the mail page (compose's links) and, joined into its one inline
 * script by the build, by the reader's message frame, where no other script
 * may load. Publishes window.PelagoLinkText (shownText).
 */
(function (root) {
  'use strict';

  // Below this a glyph is a speck, not a letter: a tail that size can end a
  // domain without the reader seeing it.
  var LEGIBLE_PX = 5;
  // Contrast ratio (1 = same colour) below which text does not stand out of its background.
  var VISIBLE_CONTRAST = 1.2;
  // Stands for what is drawn but cannot be read: an image, an empty painted box.
  var UNREADABLE = '\ufffc';
  // A link's text is read glyph by glyph up to this many; past it, in source order.
  var MAX_GLYPHS = 600;
  // A character with the marks and selectors drawn on it: one glyph.
  var CLUSTER = /[\s\S][\p{M}\u200d\ufe00-\ufe0f\u{e0000}-\u{e01ef}]*/gu;
  var SHOWN = 1;
  var HIDDEN = 0;
  var UNKNOWN = 2;
  // What an address is written in: its letters and digits, its dots.
  var ADDRESS_CHAR = /^[A-Za-z0-9.]$/;
  // Bidi controls: where one touches an address, its drawn order is the engine's guess to make.
  var BIDI_CONTROLS = /[\u200e\u200f\u061c\u202a-\u202e\u2066-\u2069]/g;
  var BIDI_AT_ADDRESS = /[A-Za-z0-9.][\u200e\u200f\u061c\u202a-\u202e\u2066-\u2069]|[\u200e\u200f\u061c\u202a-\u202e\u2066-\u2069][A-Za-z0-9.]/;

  /** [r, g, b, a] of a computed colour; null for a form this does not read (then it counts as visible). */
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

  /** The element's ink before what lies behind it: colour and its alpha, opacity included; null when not drawn. */
  function inkOf(e) {
    var s = getComputedStyle(e);
    if (s.visibility !== 'visible' || parseFloat(s.fontSize) < LEGIBLE_PX) return null;
    var alpha = 1;
    for (var n = e; n && n.nodeType === 1; n = n.parentElement) alpha *= parseFloat(getComputedStyle(n).opacity);
    var ink = rgba(s.webkitTextFillColor || s.color) || [0, 0, 0, 1];
    alpha *= ink[3];
    return alpha <= 0.1 ? null : [ink[0], ink[1], ink[2], alpha];
  }

  function paintsImage(e) {
    var s = getComputedStyle(e);
    return (s.backgroundImage && s.backgroundImage !== 'none') || /^(IMG|SVG|svg|CANVAS|VIDEO|PICTURE|OBJECT|EMBED|INPUT)$/.test(e.tagName);
  }

  function within(r, box) {
    return r.right > box.left && r.left < box.right && r.bottom > box.top && r.top < box.bottom;
  }

  /**
   * Whether a glyph of element owner, drawn in rect r, is seen: HIDDEN, SHOWN
   * or UNKNOWN. `ink` is the owner's inkOf; `area` the band the link's lines
   * take on the page.
   */
  function glyphSeen(owner, ink, r, area) {
    if (!ink) return HIDDEN;
    // A speck, or glyphs drawn onto each other.
    if (r.width < 1 || (r.width < LEGIBLE_PX && r.height < LEGIBLE_PX)) return HIDDEN;
    // Off the page (it cannot be scrolled to the left or above its start), or away from the link's lines.
    if (r.right + root.scrollX <= 0 || r.bottom + root.scrollY <= 0) return HIDDEN;
    if (r.bottom < area.top || r.top > area.bottom) return HIDDEN;
    for (var n = owner; n && n.nodeType === 1 && n !== document.body; n = n.parentElement) {
      var s = getComputedStyle(n);
      if (s.overflowX === 'visible' && s.overflowY === 'visible' && s.clipPath === 'none') continue;
      if (!within(r, n.getBoundingClientRect())) return HIDDEN;
    }
    var x = (r.left + r.right) / 2;
    var y = (r.top + r.bottom) / 2;
    if (x < 0 || y < 0 || x >= root.innerWidth || y >= root.innerHeight) return SHOWN; // out of view: not checkable here
    var stack = document.elementsFromPoint(x, y);
    var at = -1;
    for (var i = 0; i < stack.length; i++) if (stack[i] === owner || stack[i].contains(owner)) { at = i; break; }
    if (at < 0) return SHOWN; // taken out of hit testing (pointer-events): judged by its colours alone
    var drawnInk = ink.slice();
    var layers = [];
    for (i = 0; i < at; i++) {
      // Layers over the glyph: an image hides it or not, a colour tints it.
      if (owner.contains(stack[i])) continue;
      if (!within({ left: x, right: x, top: y, bottom: y }, stack[i].getBoundingClientRect())) continue;
      if (paintsImage(stack[i])) return UNKNOWN;
      var c = rgba(getComputedStyle(stack[i]).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
    }
    // What is behind the glyph: the stack below it, down to the first opaque colour.
    var behind = [];
    var image = false;
    for (i = at; i < stack.length; i++) {
      // A box paints its background only inside itself (a box of height 0 under its overflowing text paints none).
      if (!within({ left: x, right: x, top: y, bottom: y }, stack[i].getBoundingClientRect())) continue;
      if (stack[i] !== owner && !stack[i].contains(owner) && /^(IMG|CANVAS|VIDEO)$/.test(stack[i].tagName)) { image = true; break; }
      var st = getComputedStyle(stack[i]);
      if (st.backgroundImage && st.backgroundImage !== 'none') image = true;
      var b = rgba(st.backgroundColor);
      if (b && b[3] > 0) behind.push(b);
      if (b && b[3] >= 1) break;
    }
    var back = [255, 255, 255, 1];
    for (i = behind.length - 1; i >= 0; i--) back = over(behind[i], back);
    var seen = over(drawnInk, back);
    var ground = back;
    for (i = layers.length - 1; i >= 0; i--) { seen = over(layers[i], seen); ground = over(layers[i], ground); }
    var stands = contrast(seen, ground) >= VISIBLE_CONTRAST;
    // Over an image its colours are unknown: only text that would stand out
    // of the colour under the image is sure to show.
    if (image) return stands ? SHOWN : UNKNOWN;
    return stands ? SHOWN : HIDDEN;
  }

  /** Whether an element without text paints a box a reader sees (a border, a background). */
  function paintsBox(e) {
    var s = getComputedStyle(e);
    if (s.visibility !== 'visible') return false;
    if (s.backgroundImage !== 'none') return true;
    var bg = rgba(s.backgroundColor);
    if (bg && bg[3] > 0.1) return true;
    return ['Top', 'Right', 'Bottom', 'Left'].some(function (side) {
      var c = rgba(s['border' + side + 'Color']);
      return parseFloat(s['border' + side + 'Width']) > 0 && s['border' + side + 'Style'] !== 'none' && (!c || c[3] > 0.1);
    });
  }

  function firstRect(rects) {
    for (var i = 0; i < rects.length; i++) if (rects[i].width > 0 || rects[i].height > 0) return rects[i];
    return null;
  }

  /** The glyphs and boxes drawn for element a: {text, rect, seen}; null when the engine drew nothing to read by. */
  function drawnItems(a) {
    var range = document.createRange();
    var own = a.getClientRects();
    // A link of blocks alone may have no box of its own: its contents' boxes stand for it.
    if (!own.length) { range.selectNodeContents(a); own = range.getClientRects(); }
    if (!own.length) return null;
    var top = Infinity;
    var bottom = -Infinity;
    for (var i = 0; i < own.length; i++) { top = Math.min(top, own[i].top); bottom = Math.max(bottom, own[i].bottom); }
    // The link's own lines, and one line's height either side of them (a float, a raised letter).
    var line = Math.max(bottom - top, 1) / own.length;
    var area = { top: top - line, bottom: bottom + line };
    var items = [];
    var count = 0;
    var push = function (it) { it.order = items.length; items.push(it); };
    function walk(e) {
      var s = getComputedStyle(e);
      if (s.display === 'none') return true;
      if (e.tagName === 'IMG') {
        var r = firstRect(e.getClientRects());
        if (!r || s.visibility !== 'visible') return true;
        var alt = e.getAttribute('alt') || '';
        var drawn = e.complete && e.naturalWidth > 0;
        if (alt && !drawn) push({ text: ' ' + alt + ' ', rect: r, seen: inkOf(e) ? SHOWN : HIDDEN });
        else if (r.width >= 1 && r.height >= 1) push({ text: drawn && alt ? ' ' + alt + ' ' : UNREADABLE, rect: r, seen: SHOWN });
        return true;
      }
      if (e !== a && !e.textContent.trim() && !e.querySelector('img') && paintsBox(e)) {
        var box = e.getBoundingClientRect();
        if (box.width >= 1 && box.height >= 1) push({ text: UNREADABLE, rect: box, seen: SHOWN });
        return true;
      }
      var ink;
      var inked = false;
      for (var c = e.firstChild; c; c = c.nextSibling) {
        if (c.nodeType === 1) {
          if (!walk(c)) return false;
          continue;
        }
        if (c.nodeType !== 3) continue;
        if (!inked) { ink = inkOf(e); inked = true; }
        var chars = c.nodeValue.match(CLUSTER) || [];
        var offset = 0;
        for (var k = 0; k < chars.length; k++) {
          var ch = chars[k];
          var from = offset;
          offset += ch.length;
          if (++count > MAX_GLYPHS) return false;
          range.setStart(c, from);
          range.setEnd(c, offset);
          var rect = firstRect(range.getClientRects());
          if (!rect) continue;
          if (/\s/.test(ch)) { if (rect.width > 0) push({ text: ' ', rect: rect, seen: SHOWN }); continue; }
          push({ text: ch, rect: rect, seen: glyphSeen(e, ink, rect, area) });
        }
      }
      return true;
    }
    return walk(a) ? items : null;
  }

  /**
   * The items in the order a reader takes them: line by line from the top,
   * left to right along a line; a change of line, or a gap wider than a
   * space, separates words.
   */
  function inDrawnOrder(items) {
    var sorted = items.slice().sort(function (p, q) { return (p.rect.top + p.rect.bottom) - (q.rect.top + q.rect.bottom); });
    var lines = [];
    sorted.forEach(function (it) {
      var mid = (it.rect.top + it.rect.bottom) / 2;
      var last = lines[lines.length - 1];
      if (last && mid >= last.top && mid <= last.bottom) last.items.push(it);
      else lines.push({ top: it.rect.top, bottom: it.rect.bottom, items: [it] });
    });
    var out = [];
    lines.forEach(function (l, n) {
      l.items.sort(function (p, q) { return p.rect.left - q.rect.left; });
      // Letters drawn onto each other (a squeezed tail) read as none of them.
      var widest = null;
      l.items.forEach(function (q) {
        if (q.seen === HIDDEN || q.text === ' ' || q.text === UNREADABLE) return;
        if (widest && widest.rect.right - q.rect.left > Math.min(widest.rect.width, q.rect.width) / 2) { widest.seen = HIDDEN; q.seen = HIDDEN; }
        if (!widest || q.rect.right > widest.rect.right) widest = q;
      });
      // Letters of an address drawn out of their source order (floats, flex
      // order, bidi) are a reordering this reading cannot vouch for: it
      // marks the place as unreadable.
      var prev = null;
      var lastLetter = null;
      l.items.forEach(function (it) {
        var letter = ADDRESS_CHAR.test(it.text);
        if (letter && lastLetter && it.order < lastLetter.order) out.push({ text: UNREADABLE, seen: SHOWN });
        else if (prev && it.rect.left - prev.rect.right > Math.max(prev.rect.height, it.rect.height) * 0.6) out.push({ text: ' ', seen: SHOWN });
        out.push(it);
        prev = it;
        if (letter) lastLetter = it;
      });
      if (n < lines.length - 1) out.push({ text: ' ', seen: SHOWN });
    });
    return out;
  }

  // ---- source order: where the engine drew nothing to measure -------------

  function legible(e) {
    return inkOf(e) !== null;
  }

  function read(node) {
    if (node.nodeType !== 1) return '';
    var s = getComputedStyle(node);
    if (s.display === 'none') return '';
    if (node.tagName === 'IMG') return s.visibility === 'visible' ? ' ' + (node.getAttribute('alt') || '') + ' ' : '';
    var out = '';
    var shown = null;
    for (var c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) {
        if (shown === null) shown = legible(node);
        if (shown) out += c.nodeValue;
      } else if (c.nodeType === 1) {
        // A block starts a word of its own.
        out += /^inline/.test(getComputedStyle(c).display) ? read(c) : ' ' + read(c) + ' ';
      }
    }
    if (/override/.test(s.unicodeBidi) && s.direction === 'rtl') out = Array.from(out).reverse().join('');
    return out;
  }

  /**
   * The readings of element a's text as drawn, trimmed: one, or two when some
   * glyphs may or may not show (first with them hidden, then shown).
   */
  function readings(a) {
    // A bidi control at an address: its order as drawn is read, and also
    // marked unreadable where each control sits.
    var source = a.textContent || '';
    var marked = BIDI_AT_ADDRESS.test(source) ? [source.replace(BIDI_CONTROLS, UNREADABLE).trim()] : [];
    var items = drawnItems(a);
    if (!items) return [read(a).trim()].concat(marked);
    var drawn = inDrawnOrder(items);
    var hidden = drawn.map(function (it) { return it.seen === SHOWN ? it.text : ''; }).join('').trim();
    if (!drawn.some(function (it) { return it.seen === UNKNOWN; })) return [hidden].concat(marked);
    return marked.concat([hidden, drawn.map(function (it) { return it.seen !== HIDDEN ? it.text : ''; }).join('').trim()]);
  }

  /**
   * What link a shows, for Link Protection: its readings, one a line, and
   * when clicked at (x, y) in the viewport, the readings of whatever is
   * drawn under that point that is not the link nor holds it (an empty link
   * laid over another's text is judged by that text).
   */
  function shownText(a, x, y) {
    if (!a || a.nodeType !== 1) return '';
    var texts = readings(a);
    if (typeof x === 'number' && typeof y === 'number' && (x || y)) {
      var seen = [a];
      // Only what the same text holds: the editor a link is written in, else the document.
      var scope = a.closest('[contenteditable="true"], [contenteditable=""]') || document.body;
      document.elementsFromPoint(x, y).forEach(function (e) {
        if (e.contains(a) || a.contains(e) || !scope.contains(e)) return;
        var holder = e.closest('a[href]') || e;
        if (seen.some(function (s) { return s.contains(holder) || holder.contains(s); }) || !holder.textContent.trim()) return;
        seen.push(holder);
        texts = texts.concat(readings(holder));
      });
    }
    return texts.filter(function (t, i) { return t && texts.indexOf(t) === i; }).join('\n');
  }

  root.PelagoLinkText = { shownText: shownText, UNREADABLE: UNREADABLE };
})(window);
