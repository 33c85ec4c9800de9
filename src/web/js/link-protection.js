/* Link Protection: whether a link's text names another place than the one it
 * opens, and the dialog that asks before it opens.
 *
 * The sanitiser makes what a link shows equal its text: inside a link it
 * drops format characters and the elements and styles that move, hide,
 * shrink, re-case or reorder letters (ImapLinkText and its neighbours in
 * api/html/SanitizerLinks.php). So the text is read, not modelled as drawn:
 * one pass over the link's nodes, linear in its length. What construction
 * cannot settle is marked as unreadable (U+FFFC) where it touches letters:
 * a drawn image or an empty painted box, text in a colour too close to the
 * one behind it, a box whose padding or border draws a gap inside a word.
 * A link the mail draws something over (margins outside links stay), or
 * whose part out of sight cannot be read, is hidden; one where hit tests
 * would cost seconds is unchecked. Both caution, their text judged as well.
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

  // Stands for what is drawn but cannot be read: an image, an empty painted box, a faint word.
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
   * The text element a shows: its text nodes in order, re-cased as drawn, a
   * word of faint letters as UNREADABLE, and each letter that `faint` (text
   * node -> offsets) holds, images and empty painted boxes as UNREADABLE (an
   * image not drawn shows its alt text), with marks settled. One pass, no
   * recursion: the tree is walked by its links.
   */
  function reading(a, faint) {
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
      var hidden = faint && faint.get(node);
      var at = 0;
      if (hidden) t = Array.from(t).map(function (c) { at += c.length; return hidden.has(at - c.length) ? UNREADABLE : c; }).join('');
      t = t.replace(OWN_MARKS, '').replace(/[\t\n\r\f]/g, ' ');
      if (!t.trim()) { out.push(t); return; }
      shown++;
      var mode = paint.cased(node.parentElement);
      if (mode) t = recase(t, mode, out.slice(-4).join('').replace(OWN_MARKS, '').slice(-2));
      out.push(paint.legible(node.parentElement) ? t : t.replace(/\S+/gu, UNREADABLE));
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
  // Lines in view probed, three points each: a bounded number of hit tests.
  var PROBED_LINES = 8;
  // Elements a line may hold before one hit test on it costs seconds (in
  // Chromium it visits every box on the line, at a cost that grows faster
  // than their number): on such a line nothing is hit-tested and the link
  // cautions as unchecked. Ordinary lines hold a handful.
  var COSTLY_LINE = 1000;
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

  /**
   * Whether the lines link a is drawn on may hold so many elements that a
   * hit test there costs seconds, inside the link or beside it: the elements
   * of the block that lays the link out, per line of that block's height.
   */
  function costlyLine(a, lines) {
    var block = a.parentElement;
    while (block && block !== document.body && /^(inline|contents)$/.test(getComputedStyle(block).display)) block = block.parentElement;
    if (!block) return false;
    var count = block.getElementsByTagName('*').length;
    if (count <= COSTLY_LINE) return false;
    var lineHeight = px(getComputedStyle(a).lineHeight) || (lines.length ? lines[0].bottom - lines[0].top : 0) || 16;
    var height = Math.max(block.getBoundingClientRect().height, block.scrollHeight);
    return count > COSTLY_LINE * Math.max(1, height / lineHeight);
  }

  // ---- shields over lines too full to hit-test ---------------------------------------

  // The shields laid in this document: [{block, shield}]; whether they follow the layout yet.
  var shields = [];
  var following = false;

  /**
   * Lays a shield over each block of scope (the message frame's body) whose
   * lines hold so many elements that the engine's own hit test there costs
   * seconds (a click, even a move of the mouse: it visits every element of
   * the line): a transparent box of ours on top takes those events, so the
   * engine never hit-tests such a line, and a click on it opens the link
   * drawn under it (linkUnder), which cautions as unchecked. Nothing of the
   * mail changes; the shields follow their blocks as the layout changes.
   * Ordinary mail has no such line, and gets no shield.
   */
  function shieldCostlyLines(scope) {
    // Shields of a body since replaced went with it.
    shields = shields.filter(function (s) { return s.shield.isConnected; });
    var all = scope.getElementsByTagName('*');
    if (all.length <= COSTLY_LINE) return shields.length;
    // Elements below each element, counted from the last up in one pass; a
    // shielded block's are no longer its ancestors' to count.
    var below = new Map();
    for (var i = all.length - 1; i >= 0; i--) {
      var e = all[i];
      var n = below.get(e) || 0;
      if (n > COSTLY_LINE && !/^(inline|contents)/.test(getComputedStyle(e).display)) {
        var height = Math.max(e.getBoundingClientRect().height, e.scrollHeight);
        var lineHeight = px(getComputedStyle(e).lineHeight) || 1.2 * (px(getComputedStyle(e).fontSize) || 16);
        if (n > COSTLY_LINE * Math.max(1, height / lineHeight)) {
          shieldBlock(e);
          n = 0;
        }
      }
      if (e.parentElement && e !== scope) below.set(e.parentElement, (below.get(e.parentElement) || 0) + n + 1);
    }
    if (shields.length && !following) {
      following = true;
      var again = function () { requestAnimationFrame(placeShields); };
      root.addEventListener('resize', again);
      // A picture or a font that arrives moves the lines.
      document.addEventListener('load', again, true);
      if (document.fonts) document.fonts.addEventListener('loadingdone', again);
    }
    return shields.length;
  }

  function shieldBlock(block) {
    var shield = document.createElement('div');
    shield.className = 'pelago-line-shield';
    shield.setAttribute('aria-hidden', 'true');
    shield.style.cssText = 'position:absolute;z-index:1;margin:0;padding:0;border:0;background:transparent;'
      + '-webkit-user-select:none;user-select:none;';
    document.body.appendChild(shield);
    shields.push({ block: block, shield: shield });
    placeShield(block, shield);
  }

  /** Lays shield over what block draws, its lines run past its edges included. */
  function placeShield(block, shield) {
    var range = document.createRange();
    range.selectNodeContents(block);
    var boxes = [block.getBoundingClientRect(), range.getBoundingClientRect()].filter(function (r) { return r.width > 0 || r.height > 0; });
    if (!boxes.length) { shield.style.display = 'none'; return; }
    var left = Math.min.apply(null, boxes.map(function (r) { return r.left; }));
    var top = Math.min.apply(null, boxes.map(function (r) { return r.top; }));
    var right = Math.max.apply(null, boxes.map(function (r) { return r.right; }));
    var bottom = Math.max.apply(null, boxes.map(function (r) { return r.bottom; }));
    // Placed in the document's own frame (nothing of the mail is positioned).
    shield.style.display = '';
    shield.style.left = (left + (root.scrollX || 0)) + 'px';
    shield.style.top = (top + (root.scrollY || 0)) + 'px';
    shield.style.width = (right - left) + 'px';
    shield.style.height = (bottom - top) + 'px';
  }

  function placeShields() {
    shields.forEach(function (s) { placeShield(s.block, s.shield); });
  }

  /** Whether any of lines (boxes in the viewport) lies under a shield: nothing there is hit-tested. */
  function underShield(lines) {
    return shields.some(function (s) {
      var r = s.shield.getBoundingClientRect();
      return lines.some(function (l) { return l.left < r.right && l.right > r.left && l.top < r.bottom && l.bottom > r.top; });
    });
  }

  /**
   * The link a click on element t at (x, y) of the viewport is for: for a
   * shield the link of its block whose boxes hold the point, otherwise as
   * linkAt finds it; null when none.
   */
  function linkUnder(t, x, y) {
    var e = t && t.nodeType === 3 ? t.parentElement : t;
    if (!e || !e.closest) return null;
    for (var i = 0; i < shields.length; i++) {
      if (shields[i].shield !== e) continue;
      var links = shields[i].block.querySelectorAll('a[href]');
      for (var k = 0; k < links.length; k++) {
        if (Array.prototype.some.call(links[k].getClientRects(), function (r) { return inside(r, x, y); })) return links[k];
      }
      return null;
    }
    return linkAt(e, x, y);
  }

  /** Where the page starts in the viewport: nothing left of x or above y can be scrolled into view. */
  function reachable() {
    var doc = document.documentElement;
    var rtl = getComputedStyle(doc).direction === 'rtl';
    return { x: (rtl ? doc.clientWidth - doc.scrollWidth : 0) - (root.scrollX || 0) - 1, y: -(root.scrollY || 0) - 1 };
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
        if (r.left >= reach.x && r.top >= reach.y) {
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

  // How far a neighbour may lie over a link's edge and cover nothing of it:
  // the hairline the sanitiser lets a box be pulled back (2 px), and the
  // fraction of a pixel an engine rounds the two boxes apart by.
  var EDGE_PX = 2.5;

  /**
   * Whether an element of the mail (inside scope) is drawn over part of link
   * a where the viewport shows it: a box pulled back over its tail by a
   * negative margin, a block's overflow run under the next one. Probes the
   * start, middle and end of the link's first lines in view; what is hit
   * there and is not the link is on top of it, unless it is a neighbour on
   * the same line that overlaps it by a hairline at most (icons in a row whose
   * borders meet, a box pulled back a hairline, which the sanitiser allows
   * beside a link; another link's picture pulled over the tail is on top of
   * it). What covers a letter's middle, paintedLetters finds.
   */
  function covered(a, scope, lines) {
    var width = document.documentElement.clientWidth || root.innerWidth;
    var height = document.documentElement.clientHeight || root.innerHeight;
    var probed = lines.filter(function (l) {
      return l.bottom - l.top >= 3 && l.right - l.left >= 3 && l.right > 0 && l.bottom > 0 && l.left < width && l.top < height;
    }).slice(0, PROBED_LINES);
    return probed.some(function (line) {
      var y = (Math.max(line.top, 0) + Math.min(line.bottom, height)) / 2;
      return [line.left + 1, (line.left + line.right) / 2, line.right - 1].some(function (x) {
        if (x < 0 || x >= width) return false;
        var e = document.elementFromPoint(x, y);
        if (!e || a.contains(e) || e.contains(a) || !scope.contains(e)) return false;
        var r = e.getBoundingClientRect();
        var edge = sharesLine(r, line) && Math.min(r.right, line.right) - Math.max(r.left, line.left) <= EDGE_PX;
        // A box of another line over a link is on top of it; another link only from its own line.
        return !edge && (sharesLine(r, line) || !e.closest('a[href]'));
      });
    });
  }

  // Letters of a link hit-tested one by one where they are drawn, at most,
  // and characters looked at to find them: a link with more letters in view,
  // or so long that finding them costs seconds, cautions as unchecked.
  var PROBED_LETTERS = 2000;
  var LOOKED_AT_LETTERS = 20000;
  // A letter drawn on its own: spaces and format characters draw nothing, and a mark is drawn with its letter.
  var DRAWN_LETTER = /[^\s\p{M}\p{Cf}\ue000-\ue006]/gu;
  // Results of letterSeen.
  var SEEN = 0;
  var COVERED = 1;
  var FAINT = 2;

  /**
   * What is painted on the letters of link a that the viewport shows, each
   * hit-tested at its middle: {covered} when anything of the mail is painted
   * over one of them (a box of the link's own on a later line, a neighbour
   * pulled over it); {faint} the letters drawn in the colour actually
   * painted behind them (a block pulled under them, a line run off its
   * block's background), as a map from text node to their offsets; null when
   * the link shows more letters than are probed.
   */
  function paintedLetters(a, scope) {
    var width = document.documentElement.clientWidth || root.innerWidth;
    var height = document.documentElement.clientHeight || root.innerHeight;
    var looks = new Map();
    var faint = new Map();
    var count = 0;
    var looked = 0;
    var range = document.createRange();
    var walker = document.createTreeWalker(a, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var t = node.nodeValue;
      // Where a letter of a long text is drawn costs the engine a walk of the text.
      looked += t.length;
      if (looked > LOOKED_AT_LETTERS) return null;
      var m;
      DRAWN_LETTER.lastIndex = 0;
      while ((m = DRAWN_LETTER.exec(t)) !== null) {
        var i = m.index;
        range.setStart(node, i);
        range.setEnd(node, i + m[0].length);
        var r = range.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) continue;
        var x = (r.left + r.right) / 2;
        var y = (r.top + r.bottom) / 2;
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        if (++count > PROBED_LETTERS) return null;
        var seen = letterSeen(node, r, x, y, scope, looks);
        if (seen === COVERED) return { covered: true, faint: faint };
        if (seen === FAINT) {
          if (!faint.has(node)) faint.set(node, new Set());
          faint.get(node).add(i);
        }
      }
    }
    return { covered: false, faint: faint };
  }

  /** What letterSeen needs of element e, computed once per probe. */
  function lookOf(e, looks) {
    var l = looks.get(e);
    if (l) return l;
    var s = getComputedStyle(e);
    var bg = rgba(s.backgroundColor);
    var borders = ['Top', 'Right', 'Bottom', 'Left'].map(function (side) {
      var w = px(s['border' + side + 'Width']);
      var colour = rgba(s['border' + side + 'Color']);
      return s['border' + side + 'Style'] === 'none' || s['border' + side + 'Style'] === 'hidden' || !colour || colour[3] === 0 ? 0 : w;
    });
    l = {
      style: s,
      inline: /^inline/.test(s.display),
      ground: bg && bg[3] > 0 ? bg : null,
      picture: s.backgroundImage !== 'none' || e.tagName === 'IMG' || e.tagName === 'SVG' || e.tagName === 'VIDEO' || e.tagName === 'CANVAS',
      borders: borders,
      bordered: borders.some(function (w) { return w > 0; }),
      rects: null,
    };
    looks.set(e, l);
    return l;
  }

  function rectsOf(e, l) {
    if (!l.rects) l.rects = Array.prototype.slice.call(e.getClientRects());
    return l.rects;
  }

  function inside(r, x, y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
  }

  /** Where box r of element e draws its content, without its padding and border. */
  function contentOf(r, l) {
    var s = l.style;
    return { top: r.top + l.borders[0] + px(s.paddingTop), bottom: r.bottom - l.borders[2] - px(s.paddingBottom) };
  }

  /**
   * Where the boxes of inline element e that hold point (x, y) lie beside
   * the line of letter box r: 1 on a later line (drawn after that whole
   * line, over it), 0 on its line, -1 on an earlier one; the latest counts.
   */
  function lineOf(e, l, r, x, y) {
    var place = -1;
    rectsOf(e, l).forEach(function (box) {
      if (!inside(box, x, y)) return;
      var content = contentOf(box, l);
      var middle = (content.top + content.bottom) / 2;
      place = Math.max(place, middle > r.bottom ? 1 : middle >= r.top ? 0 : -1);
    });
    return place;
  }

  /** Whether e's own letters (its text children, spaces aside) are drawn at (x, y). */
  function textAt(e, x, y) {
    var range = document.createRange();
    for (var n = e.firstChild; n; n = n.nextSibling) {
      if (n.nodeType !== 3 || !/\S/.test(n.nodeValue)) continue;
      range.selectNodeContents(n);
      if (!Array.prototype.some.call(range.getClientRects(), function (box) { return inside(box, x, y); })) continue;
      var t = n.nodeValue;
      // A long text is taken at its line's box; a short one letter by letter.
      if (t.length > 200) return true;
      for (var i = 0; i < t.length; i++) {
        if (/\s/.test(t.charAt(i))) continue;
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        if (inside(range.getBoundingClientRect(), x, y)) return true;
      }
    }
    return false;
  }

  /** The colour of the border of e (look l) painted at (x, y); null where none is. */
  function borderAt(e, l, x, y) {
    if (!l.bordered) return null;
    var boxes = rectsOf(e, l);
    for (var i = 0; i < boxes.length; i++) {
      var box = boxes[i];
      if (!inside(box, x, y)) continue;
      var side = y < box.top + l.borders[0] ? 'Top' : y >= box.bottom - l.borders[2] ? 'Bottom'
        : x < box.left + l.borders[3] ? 'Left' : x >= box.right - l.borders[1] ? 'Right' : '';
      if (side) return rgba(l.style['border' + side + 'Color']);
    }
    return null;
  }

  /**
   * How the letter of text node `node` whose box is r is seen at its middle
   * (x, y): COVERED when something is painted over it, FAINT when it is
   * drawn in the colour painted behind it, else SEEN. What paints where
   * follows the painting order of one stacking context (mail can make no
   * other): blocks' backgrounds first, in tree order, then the lines'
   * content, line by line and in tree order within a line; a box of an
   * element that holds the letter paints over it only from a later line.
   */
  function letterSeen(node, r, x, y, scope, looks) {
    var hits = document.elementsFromPoint(x, y);
    var p = node.parentElement;
    // Not hit where it is drawn: nothing to tell (a letter clipped away draws nothing either).
    if (hits.indexOf(p) < 0) return SEEN;
    var under = [];
    var above = [];
    for (var i = 0; i < hits.length; i++) {
      var e = hits[i];
      // Our own page around an editor is not the mail's.
      if (!scope.contains(e) && !e.contains(scope)) continue;
      var l = lookOf(e, looks);
      if (e.contains(node)) {
        if (l.inline && (l.ground || l.bordered) && lineOf(e, l, r, x, y) > 0) above.push(e);
        under.push(e);
      } else if (l.inline) {
        var line = lineOf(e, l, r, x, y);
        if (line > 0 || line === 0 && (node.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING)) above.push(e);
        else under.push(e);
      } else {
        // A block's background is under every line; its own letters are drawn in tree order.
        under.push(e);
        if ((node.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING) && textAt(e, x, y)) return COVERED;
      }
    }
    var ground = [255, 255, 255, 1];
    under.sort(paintOrder(looks)).forEach(function (e) {
      var l = lookOf(e, looks);
      if (l.ground) ground = over(l.ground, ground);
    });
    var ink = rgba(lookOf(p, looks).style.color) || [0, 0, 0, 1];
    var seenInk = over(ink, ground);
    var seenGround = ground;
    var drawnOver = false;
    for (var k = 0; k < above.length; k++) {
      var o = above[k];
      var lo = lookOf(o, looks);
      var layers = [];
      if (lo.picture) return COVERED;
      if (!o.contains(node) && textAt(o, x, y)) return COVERED;
      if (lo.ground) layers.push(lo.ground);
      var border = borderAt(o, lo, x, y);
      if (border) layers.push(border);
      layers.forEach(function (c) {
        seenInk = over(c, seenInk);
        seenGround = over(c, seenGround);
        drawnOver = true;
      });
    }
    if (contrast(seenInk, seenGround) >= VISIBLE_CONTRAST) return SEEN;
    return drawnOver ? COVERED : FAINT;
  }

  /** Painting order of elements under a letter: blocks before lines, each kind in tree order. */
  function paintOrder(looks) {
    return function (x, y) {
      var lx = lookOf(x, looks).inline;
      var ly = lookOf(y, looks).inline;
      if (lx !== ly) return lx ? 1 : -1;
      if (x === y) return 0;
      return x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    };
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
   * What link a shows, for Link Protection: its reading; a HIDDEN line when
   * part of it cannot be seen (drawn over, or where no scrolling brings it);
   * the word it sits in when text is drawn right beside it; and when clicked
   * at (x, y) in the viewport, a line for whatever is drawn under that point
   * that is not the link nor holds it (an empty link laid over another's
   * text is judged by that text).
   */
  function shownText(a, x, y) {
    if (!a || a.nodeType !== 1) return '';
    // Only what the same text holds: the editor a link is written in, else the document.
    var scope = a.closest('[contenteditable="true"], [contenteditable=""]') || document.body;
    var rects = a.getClientRects();
    // A link drawn in no box of its own (pictures in a line of no height) is where its contents are.
    var lines = linesOf(rects);
    if (!lines.length) lines = linesOf(Array.prototype.map.call(a.querySelectorAll('*'), function (e) { return e.getBoundingClientRect(); }));
    // Where a hit test costs seconds (too many boxes, too full a line) none
    // is made: nothing is known of what is drawn over the link or under the
    // click, so it cautions, its text and the word it sits in judged as well.
    var unchecked = rects.length > PROBED_BOXES || costlyLine(a, lines) || underShield(lines);
    var painted = unchecked ? null : paintedLetters(a, scope);
    if (!unchecked && !painted) unchecked = true;
    var own = reading(a, painted && painted.faint);
    var texts = [own];
    if (unchecked) texts.push(HIDDEN + UNCHECKED);
    else if (own && (painted.covered || covered(a, scope, lines))) texts.push(HIDDEN);
    var reach = reachable();
    if (own && !unchecked && lines.some(function (l) { return l.left < reach.x || l.top < reach.y; })) {
      var seen = seenPart(a, reach);
      texts.push(seen === null ? HIDDEN : seen);
    }
    var word = wordLine(a, scope, lines, own, Painter());
    if (word) texts.push(word);
    if (!unchecked && typeof x === 'number' && typeof y === 'number' && (x || y)) {
      var held = [a];
      document.elementsFromPoint(x, y).forEach(function (e) {
        if (e.contains(a) || a.contains(e) || !scope.contains(e)) return;
        var holder = e.closest('a[href]') || e;
        if (held.some(function (s) { return s.contains(holder) || holder.contains(s); }) || !holder.textContent.trim()) return;
        held.push(holder);
        texts.push(reading(holder));
      });
    }
    return texts.filter(function (t, i) { return t && texts.indexOf(t) === i; }).join('\n');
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
   * What link a shows, all its pieces together (see shownText): the piece
   * clicked at (x, y) first, then each other piece that holds text or a
   * picture, then what its tooltips say, a line each.
   */
  function shownLink(a, x, y) {
    if (!a || a.nodeType !== 1) return '';
    var scope = a.closest('[contenteditable="true"], [contenteditable=""]') || document.body;
    var pieces = piecesOf(a, scope);
    var texts = [shownText(a, x, y)];
    var probed = 0;
    pieces.forEach(function (p) {
      if (p === a || (!p.textContent.trim() && !p.querySelector('img'))) return;
      if (++probed <= PROBED_PIECES) texts.push(shownText(p));
      else texts.push(reading(p), HIDDEN + UNCHECKED);
    });
    var seen = new Set();
    return texts.concat(tooltipsOf(pieces, scope)).filter(function (t) {
      if (!t || seen.has(t)) return false;
      seen.add(t);
      return true;
    }).join('\n');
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
  var CATALAN_L_DOT = /l[\u00b7\u0387](?=l)/giu;
  // The katakana middle dot separates Japanese words ("メンズ・ファッション",
  // and katakana top-level domains exist): a dot only between Latin letters or digits.
  var KANA_DOT = /\u30fb/g;
  var LATIN_OR_DIGIT = /[\p{sc=Latin}\p{N}]/u;
  // Combining marks that no real name needs: on Latin, Greek and Cyrillic
  // letters (whose accented letters NFKC has composed by then). Marks of
  // scripts that are written with them stay.
  var MARKS_RUN = /\p{M}+/gu;
  var LOOSE_MARK_BASE = /[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}]/u;
  // Symbols whose compatibility form is several letters ("™" is "TM"): a word of their own.
  var LETTER_SYMBOLS = /[\p{So}\p{Sm}]/gu;
  // Han, kana and Hangul meet an address without a space ("访问brand-shop.com了解更多").
  var CJK_RUN = /[\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}]+/gu;
  var ASCII_ALNUM = /[A-Za-z0-9]/;
  // Characters drawn as a slash: what follows one reads as a path, not as more of the host.
  var SLASH_LIKE = /[\u2215\u2044\u29f8\u2571\u27cb\u1735\u2cc6\u{1d23a}]/gu;
  // Negative circled and squared Latin capitals: Unicode gives them neither a
  // compatibility form nor a confusable, yet each reads as its letter.
  var ENCLOSED_CAPITAL = /[\u{1f150}-\u{1f169}\u{1f170}-\u{1f189}]/gu;
  // A last label of Latin letters and the digits 0 and 1 ("paypal.c0m"): drawn
  // as o, l or i, they may read as a top-level domain. The label is taken
  // whole at once (the look-ahead), so a long one is never tried again shorter.
  var LAST_LABEL_OF_01 = /\.(?=([a-z][a-z01]*))\1(?![\p{L}\p{N}-]|\.[\p{L}\p{N}])/giu;

  /**
   * Link text as the eye reads it: compatibility forms folded (fullwidth and
   * mathematical letters, ligatures; a symbol that folds to letters, "™",
   * as a word of its own), every dot-like character a dot, combining marks
   * on Latin, Greek and Cyrillic letters dropped, a run of dots one dot, and
   * Han, kana or Hangul text around an address apart from it; slash-like
   * characters a slash, enclosed capitals Unicode does not fold their letter,
   * and a last label that reads as a top-level domain with its 0 and 1 taken
   * as letters that domain. (Invisible characters and marks on no letter
   * never reach here: the sanitiser drops them.) Linear in the text.
   */
  function readAsShown(text) {
    // Each pass looks for its rare character first and at its neighbours only
    // then (a look-behind at every position is slow in some engines).
    return String(text || '').replace(CATALAN_L_DOT, function (m) { return m.charAt(0); })
      .replace(ENCLOSED_CAPITAL, function (c) { var cp = c.codePointAt(0); return String.fromCharCode(65 + cp - (cp >= 0x1f170 ? 0x1f170 : 0x1f150)); })
      .replace(LETTER_SYMBOLS, function (c) { return c.normalize('NFKC').length > 1 ? ' ' + c + ' ' : c; })
      .replace(DOT_LIKE, '.').normalize('NFKC').replace(DOT_LIKE, '.')
      .replace(MARKS_RUN, function (m, at, all) { return LOOSE_MARK_BASE.test(charBefore(all, at)) ? '' : m; })
      .replace(KANA_DOT, function (m, at, all) {
        return LATIN_OR_DIGIT.test(charBefore(all, at)) && LATIN_OR_DIGIT.test(String.fromCodePoint(all.codePointAt(at + 1) || 32)) ? '.' : m;
      })
      .replace(/\.{2,}/g, '.')
      .replace(SLASH_LIKE, '/')
      .replace(LAST_LABEL_OF_01, digitsAsLetters)
      .replace(CJK_RUN, function (m, at, all) {
        return (ASCII_ALNUM.test(all.charAt(at - 1)) ? ' ' : '') + m + (ASCII_ALNUM.test(all.charAt(at + m.length)) ? ' ' : '');
      });
  }

  /** A last label ".c0m" as the top-level domain its 0 and 1 read as, when it reads as one. */
  function digitsAsLetters(m, label) {
    if (!/[01]/.test(label) || isTopLevel(label)) return m;
    var o = label.replace(/0/g, 'o');
    var read = [o.replace(/1/g, 'l'), o.replace(/1/g, 'i')].filter(isTopLevel)[0];
    return read ? '.' + read : m;
  }

  /** The whole character before position at (a pair of surrogates counts as one). */
  function charBefore(text, at) {
    if (at <= 0) return '';
    var low = text.charCodeAt(at - 1);
    return low >= 0xdc00 && low <= 0xdfff && at >= 2 ? text.slice(at - 2, at) : text.charAt(at - 1);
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

  // An IPv4 address written without a scheme, with a port or a path after it
  // (four numbers alone may be a version: "Release 10.4.2.118").
  var IPV4_PLACE = /(?<![\p{L}\p{N}.-])(\d{1,3}(?:\.\d{1,3}){3})(?=:\d|[/?#])/gu;

  // File types whose extension is also a top-level domain, and far more often
  // names a file than a site anyone signs in to: such a word is a file name
  // when the link opens that file. The sender picks the destination, so that
  // test settles nothing for a name that reads as a site: extensions that are
  // the domains of banks, shops or sign-in pages (pl, rs, ai, app, so, ms,
  // cc, ...) are never file types here. Moldova's banks sit under md, so a
  // .md name is a file's only for a project's usual documents.
  var FILE_TYPES = { zip: 1, mov: 1, md: 1, py: 1, sh: 1 };
  var DOCUMENT_STEM = /^(?:readme|changelog|changes|contributing|license|licence|security|authors|install|notice|history)$/;
  // Source files whose extension is also a country's domain: a link whose
  // whole text is such a file's name ("refresh.rs", "Makefile.am" in a code
  // review) names that file, wherever it leads. (A site under one of these
  // domains named in a sentence, or with www., a path or a scheme, still
  // counts; one named alone is read as the file it looks like.)
  var SOURCE_TYPES = { rs: 1, py: 1, pm: 1, am: 1, ac: 1, sh: 1 };
  // What a path segment (a folder's or file's name) is written with.
  var PATH_CHAR = /[\p{L}\p{M}\p{N}_.~-]/u;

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

  // Unicode's script names (window.PelagoScripts, built from the Unicode data
  // package), each tested by the engine's own script property.
  var scriptTests = null;
  var scriptMemo = new Map();

  /** The script of letter c: 'Latin', 'Cyrillic', ...; '' for none (Common, Inherited). */
  function scriptOf(c) {
    if (c < '\u0080') return /[a-z]/i.test(c) ? 'Latin' : '';
    if (scriptMemo.has(c)) return scriptMemo.get(c);
    if (!scriptTests) {
      scriptTests = [];
      (root.PelagoScripts || []).forEach(function (name) {
        if (name === 'Common' || name === 'Inherited' || name === 'Unknown') return;
        try { scriptTests.push([name, new RegExp('^\\p{sc=' + name + '}$', 'u')]); } catch (e) { /* a script this engine does not know */ }
      });
    }
    var found = '';
    for (var i = 0; i < scriptTests.length && !found; i++) if (scriptTests[i][1].test(c)) found = scriptTests[i][0];
    scriptMemo.set(c, found);
    return found;
  }

  // Scripts one name may mix (Unicode's highly restrictive level): Latin
  // with Japanese, Chinese with Bopomofo, or Korean.
  var MIXED_AS_WRITTEN = [['Latin', 'Han', 'Hiragana', 'Katakana'], ['Latin', 'Han', 'Bopomofo'], ['Latin', 'Han', 'Hangul']];

  /** Whether a label's letters come from scripts no one writes together ("pаypal" with a Cyrillic а). */
  function mixesScripts(label) {
    var seen = [];
    Array.from(label).forEach(function (c) {
      var sc = /\p{L}/u.test(c) ? scriptOf(c) : '';
      if (sc && seen.indexOf(sc) < 0) seen.push(sc);
    });
    return seen.length > 1 && !MIXED_AS_WRITTEN.some(function (set) {
      return seen.every(function (sc) { return set.indexOf(sc) >= 0; });
    });
  }

  /**
   * Whether a host written in Unicode mixes scripts within a label, or reads
   * whole as a plain Latin name while written in another script (a
   * whole-script confusable: all-Cyrillic "аррӏе.com"). Same-script names of
   * other languages ("пример.рф", "παράδειγμα.ελ", "例子.中国") are neither.
   */
  function lookAlikeLetters(name) {
    if (!/[^\x00-\x7f]/.test(name)) return false;
    var labels = name.split('.').filter(Boolean);
    if (labels.some(mixesScripts)) return true;
    if (inOwnScript(labels)) return false;
    var ofOtherScript = labels.some(function (label) {
      return Array.from(label).some(function (c) { return c > '\u007f' && /\p{L}/u.test(c) && scriptOf(c) !== 'Latin'; });
    });
    return ofOtherScript && labels.every(function (label) { return /^[a-z0-9-]+$/i.test(skeleton(label)); });
  }

  /**
   * Whether a name is written wholly in one script other than Latin under a
   * real top-level domain of that script ("гора.бг", "оса.бг"): a reader of
   * that script reads it in its own letters, whatever Latin name they draw
   * ("бг" draws "6r"). A leading "www." is the web's, not the name's.
   */
  function inOwnScript(labels) {
    var name = /^www$/i.test(labels[0]) ? labels.slice(1) : labels;
    if (name.length < 2) return false;
    var scripts = new Set();
    Array.from(name.join('')).forEach(function (c) { if (/\p{L}/u.test(c)) scripts.add(scriptOf(c)); });
    if (scripts.size !== 1 || scripts.has('Latin') || scripts.has('')) return false;
    var tld = asciiHost(name[name.length - 1]);
    return !!tld && isTopLevel(tld);
  }

  /**
   * Whether a host written in Unicode imitates a well-known name (window.
   * PelagoWellKnownNames, loaded by the mail page): a label other than its
   * last that differs from one only by marks ("pạypal", "paypaḷ") or by
   * look-alike letters of its own script ("mıcrosoft", "ɑpple"). Such a
   * name is the one it imitates at a glance; only its punycode tells.
   */
  function imitatesWellKnown(name) {
    if (!/[^\x00-\x7f]/.test(name)) return false;
    var known = wellKnown();
    return name.split('.').slice(0, -1).some(function (label) {
      if (!/[^\x00-\x7f]/.test(label)) return false;
      var plain = skeleton(label).replace(/\p{M}+/gu, '').toLowerCase();
      return known.has(plain) && plain !== label.normalize('NFC').toLowerCase();
    });
  }

  var wellKnownSet = null;

  function wellKnown() {
    if (!wellKnownSet) wellKnownSet = new Set((root.PelagoWellKnownNames || []).map(function (n) { return String(n).toLowerCase(); }));
    return wellKnownSet;
  }

  // The reader's own mail addresses (the mail page sets them, lower case).
  var ownAddresses = new Set();

  /** Sets the reader's own mail addresses: written in a link, one names its reader, not a place. */
  function setOwnAddresses(list) {
    ownAddresses = new Set((Array.isArray(list) ? list : []).map(addressKey).filter(Boolean));
  }

  /** A mail address compared as one: lower case, its domain in the form the address really uses; '' when none. */
  function addressKey(address) {
    var a = String(address || '').trim();
    var at = a.lastIndexOf('@');
    var domain = at > 0 ? asciiHost(a.slice(at + 1)) : null;
    return domain ? (a.slice(0, at) + '@' + domain).toLowerCase() : '';
  }

  /** Whether a mail address as written in link text ("mailto:" and a closing full stop aside) is one of the reader's own. */
  function isOwnAddress(written) {
    return ownAddresses.size > 0 && ownAddresses.has(addressKey(written.replace(/^mailto:/i, '').replace(/\.$/, '')));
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

  // Two labels that read as an address rather than an abbreviation ("TD.com",
  // "x.com", not "M.Sc.", "Co.KG", "Dr.med."): each in one case throughout.
  var ONE_CASE_LABEL = /^(?:[\p{Ll}\p{N}-]+|[\p{Lu}\p{N}-]+)$/u;

  /**
   * Whether a name with a file type's extension is the file or page the link
   * opens: the destination's last segment, or its stem is that segment or the
   * fragment ("README.md" to ".../repo#readme"). A name under a suffix of
   * more labels than the extension ("itau.com.py"), or a .md name other than
   * a project's document ("maib.md"), is a site's.
   */
  function isFileOf(labels, url) {
    if (labels.length < 2 || !FILE_TYPES[labels[labels.length - 1].toLowerCase()]) return false;
    var name = labels.join('.').toLowerCase();
    if (suffixes().getPublicSuffix(name, ICANN_ONLY) !== labels[labels.length - 1].toLowerCase()) return false;
    var file = fileNameOf(url);
    var stem = labels.slice(0, -1).join('.').toLowerCase();
    if (labels[labels.length - 1].toLowerCase() === 'md' && !DOCUMENT_STEM.test(stem)) return false;
    var fragment = url && url.hash ? readAsShown(decodeSafely(url.hash.slice(1))).toLowerCase() : '';
    return !!file && (name === file || stem === file) || !!fragment && stem === fragment;
  }

  /**
   * The name a found place is judged by, as written: for a bare host, null
   * when it is no address: an abbreviation of two labels, the first of one
   * or two letters ("M.Sc.", "Co.KG"; "TD.com" and "x.com" are addresses);
   * a call in code ("Date.now()"); a file name of what the link opens
   * ("logos.zip"). A dotted name in code that ends in a top-level domain
   * ("event.target") is an address: only the destination could tell it
   * from a site's, and the sender picks that.
   * A www. host, or one with a port or path, is always an address.
   */
  function bareName(m, t, url, segmentStart) {
    var name = m[2];
    var labels = name.split('.');
    if (/^www$/i.test(labels[0])) return name;
    if (inPathOrFile(m, t, labels, segmentStart(m.index))) return null;
    if (/[:/?#]/.test(m[0].slice(name.length).replace(/^\.$/, ''))) return name;
    if (t.charAt(m.index + m[0].length) === '(') return null;
    if (isFileOf(labels, url)) return null;
    if (labels.length === 2 && labels[0].length <= 2 && !labels.every(function (l) { return ONE_CASE_LABEL.test(l); })) return null;
    return name;
  }

  /**
   * Whether a bare name (not www.) found in line t, in a path segment that
   * starts at start, is part of a path after a folder ("src/cache/evict.rs",
   * "tests/evict_race.py": no host starts a path), or the line holds
   * nothing but a source file's name ("refresh.rs", "(evict_race.py)"),
   * unless it is a well-known site's name ("paypal.rs", "login/paypal.com").
   */
  function inPathOrFile(m, t, labels, start) {
    // A well-known site's name reads as that site wherever it stands.
    if (wellKnown().has(labels[labels.length - 2].toLowerCase())) return false;
    if (t.charAt(start - 1) === '/' && PATH_CHAR.test(t.charAt(start - 2))) return true;
    return labels.length === 2 && !!SOURCE_TYPES[labels[1].toLowerCase()] && !/[\p{L}\p{N}]/u.test(t.slice(0, start) + t.slice(m.index + m[0].length));
  }

  /**
   * Where the path segment holding each position of line t starts, asked in
   * order along the line: one pass over it, however many names it holds.
   */
  function segmentsOf(t) {
    var at = 0;
    var start = 0;
    return function (to) {
      if (to < at) { at = 0; start = 0; }
      for (; at < to; at++) if (!PATH_CHAR.test(t.charAt(at))) start = at + 1;
      return start;
    };
  }

  /** The host of a written address as it is drawn (Unicode letters kept). */
  function drawnHost(address) {
    var authority = address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split(/[/?#\\]/)[0];
    return authority.slice(authority.lastIndexOf('@') + 1).replace(/:\d*$/, '');
  }

  /** The user part of a written address, the name before its host ("https://www.bank.com@elsewhere/" reads as www.bank.com); '' when none. */
  function userPart(address) {
    var authority = address.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split(/[/?#\\]/)[0];
    var at = authority.lastIndexOf('@');
    return at > 0 ? authority.slice(0, at).split(':')[0] : '';
  }

  /**
   * The places a line of link text names, into found: elsewhere, the hosts
   * that are not the destination's site, in the form the destination is
   * compared in (IDN in ASCII, lower case, no trailing dot); letters, the
   * hosts written in look-alike letters of other scripts. An address written
   * with its scheme counts whatever its host; a bare word or a mail address
   * only when it ends in a real top-level domain; an IPv4 address with a port
   * or a path. Each name is also read by its confusable skeleton, unless the
   * name as written is the destination's own (an IDN equal to its target).
   * With span {from, to}, only places that overlap it count.
   */
  function placesInLine(t, host, url, found, span) {
    var m;
    var segmentStart = segmentsOf(t);
    var outside = function (m) { return !!span && (m.index >= span.to || m.index + m[0].length <= span.from); };
    NAMED_PLACE.lastIndex = 0;
    while ((m = NAMED_PLACE.exec(t)) !== null) {
      if (outside(m)) continue;
      var schemed = m[1] === undefined && m[2] === undefined;
      // The reader's own address names who the mail is for, not where the link leads.
      if (m[1] !== undefined && isOwnAddress(m[0])) continue;
      var name = schemed ? null : m[1] !== undefined ? m[1] : bareName(m, t, url, segmentStart);
      if (!schemed && name === null) continue;
      if (!schemed) name = cutGluedTail(name.replace(/\.$/, ''));
      var written = schemed ? hostOf(m[0]) : asciiHost(name);
      var counts = written && (schemed || endsInDomain(written));
      var drawn = schemed ? drawnHost(m[0]) : name;
      if (counts && !sameSite(written, host)) found.elsewhere.push(written);
      if (counts && lookAlikeLetters(drawn)) found.letters.push(written);
      if (counts && imitatesWellKnown(drawn)) found.imitations.push(written);
      var user = schemed ? asciiHost(userPart(m[0])) : null;
      if (user && endsInDomain(user) && !sameSite(user, host)) found.elsewhere.push(user);
      if (written && sameSite(written, host)) continue;
      var folded = skeleton(schemed ? m[0] : name).toLowerCase();
      var read = schemed ? hostOf(folded) : asciiHost(folded);
      var plain = schemed ? folded.replace(/^[a-z][a-z0-9+.-]*:\/\//, '').split(/[/?#:@]/)[0] : folded;
      if (read && (schemed || endsInDomain(read) || readsHalfLatin(plain)) && !sameSite(read, host)) found.elsewhere.push(read);
    }
    IPV4_PLACE.lastIndex = 0;
    while ((m = IPV4_PLACE.exec(t)) !== null) {
      if (outside(m)) continue;
      var ip = asciiHost(m[1]);
      if (ip && ip !== host) found.elsewhere.push(ip);
    }
  }

  /**
   * The readings of a line of link text as the eye takes them: its text with
   * its element edges joined, and when it has any, once more with a space at
   * each.
   */
  function readingsOf(line) {
    var parts = line.split(SOFT);
    var out = [readAsShown(parts.join(''))];
    if (parts.length > 1) out.push(readAsShown(parts.join(' ')));
    return out;
  }

  // Something drawn where a name's letters are that no text tells: between
  // letters or dots, next to a dot between labels, or in place of the whole
  // text. (At the end of a name it hides nothing the name does not already say.)
  var UNREADABLE_IN_NAME = /[\p{L}\p{N}.]\ufffc+(?=[\p{L}\p{N}.])|\ufffc\.[\p{L}\p{N}]|[\p{L}\p{N}]\.\ufffc|^[\s\ufffc]*\ufffc[\s\ufffc]*$/u;

  /** Whether a reading has an unreadable place inside a word, or is nothing else. */
  function cannotTell(readings) {
    return readings.some(function (t) { return UNREADABLE_IN_NAME.test(t); });
  }

  /** Whether a mailto: address writes to anyone outside the site of the one it shows first. */
  function writesElsewhere(url, host) {
    var list = mailRecipients(url);
    return list.length > 1 && list.some(function (r) {
      var at = r.lastIndexOf('@');
      var domain = at >= 0 ? asciiHost(r.slice(at + 1)) : null;
      return !domain || !sameSite(domain, host);
    });
  }

  /**
   * The judgement of a link: {url, host, caution, reason}, or null when it
   * never opens (script and other schemes). The reason, first that holds:
   * 'elsewhere', the text names another site (alone, or with what is drawn
   * right beside the link); 'letters', it names a host in look-alike letters
   * of other scripts; 'imitation', a host that writes a well-known name with
   * marks or look-alike letters of its own script;
   * 'unreadable', something drawn where an address is, or all the link
   * shows, cannot be read;
   * 'hidden', part of the link is drawn over, or out of sight and too long
   * to read letter by letter; 'unchecked', the link or its line is drawn in
   * too many pieces to probe; 'recipients', a mail link writes to others
   * than the site it shows; '' when none.
   */
  function judge(href, text) {
    var url;
    try { url = new URL(String(href || '').trim()); } catch (e) { url = null; }
    if (!url || !OPENABLE_SCHEMES[url.protocol]) return null;
    var host = String(linkHost(url) || '').toLowerCase();
    var found = { elsewhere: [], letters: [], imitations: [] };
    var readings = [];
    var hidden = '';
    String(text || '').split('\n').forEach(function (line) {
      if (line.charAt(0) === HIDDEN) { hidden = hidden || (line.slice(1) === UNCHECKED ? 'unchecked' : 'hidden'); return; }
      // What can be seen of a link partly out of sight: a label cut at its edge names nothing.
      if (line.indexOf(CUT) >= 0) line = line.replace(/[\p{L}\p{M}\p{N}-]*\ue006[\p{L}\p{M}\p{N}-]*\.?/gu, ' ');
      var word = line.split(WORD_EDGE);
      if (word.length !== 3) {
        readingsOf(line).forEach(function (t) { readings.push(t); placesInLine(t, host, url, found); });
        return;
      }
      // The word a link sits in: the places in it that the link draws part of.
      var before = readAsShown(word[0].replace(/\ufffc/g, ''));
      var after = readAsShown(word[2].replace(/\ufffc/g, ''));
      var own = word[1].split(SOFT);
      [own.join(''), own.join(' ')].forEach(function (o) {
        var mid = readAsShown(o);
        var t = before + mid + after;
        readings.push(t);
        placesInLine(t, host, url, found, { from: before.length, to: before.length + mid.length });
      });
    });
    var reason = found.elsewhere.length ? 'elsewhere' : found.letters.length ? 'letters' : found.imitations.length ? 'imitation'
      : cannotTell(readings) ? 'unreadable'
      : hidden || (url.protocol === 'mailto:' && writesElsewhere(url, host) ? 'recipients' : '');
    return { url: url, host: host, caution: reason !== '', reason: reason };
  }

  // ---- dialog -----------------------------------------------------------------------

  var dialog = null;
  var pendingLink = null;

  // What the caution says, for each reason the judgement gives.
  var WHY = {
    elsewhere: 'The link text appeared as a different address than where this link actually leads.',
    letters: 'The address in the link text is written with letters of other alphabets that look like Latin ones.',
    imitation: 'The address in the link text imitates a well-known name: it differs from it only by marks or look-alike letters.',
    unreadable: 'The link text, or part of it, is a picture or a mark that cannot be read as text.',
    hidden: 'Part of the link is drawn over or out of sight, so its text cannot be read in full.',
    unchecked: 'The link, or the line it is on, is drawn in too many pieces to check that all of its text can be seen.',
    recipients: 'This mail link also writes to addresses the link text does not show.',
  };

  function byId(id) { return document.getElementById(id); }

  function toast(text, type) {
    if (typeof root.showToast === 'function') root.showToast(text, type);
    else console.warn('[link-protection]', text);
  }

  function elements() {
    if (!dialog && byId('safe-link-modal')) {
      dialog = { modal: byId('safe-link-modal'), domain: byId('safe-link-domain'), url: byId('safe-link-url'),
        warning: byId('safe-link-warning-box'), why: byId('safe-link-warning-text'), cancel: byId('btn-cancel-safe-link') };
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
    if (d.why) d.why.textContent = WHY[verdict.reason] || '';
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

  // shownText is what a click on a link shows: the whole link (shownLink), pieces and tooltips.
  root.PelagoLinkProtection = { shownText: shownLink, linkAt: linkAt, judge: judge, open: open, close: close, isOpen: isOpen, UNREADABLE: UNREADABLE,
    setOwnAddresses: setOwnAddresses, shieldCostlyLines: shieldCostlyLines, linkUnder: linkUnder };
})(window);
