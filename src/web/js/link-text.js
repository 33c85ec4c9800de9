/* What a link shows: its text as a reader sees it, for Link Protection.
 * Text that is not drawn, drawn too small to read or in its background's
 * colour is left out; an image stands in by its alt text (remote images are
 * held, so the alt text is what shows); a right-to-left override is read in
 * the order it is drawn. Characters are left as they are: the reader folds
 * look-alikes when it compares.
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

  /**
   * The colour drawn behind an element: the nearest opaque-enough background,
   * else the white page; null behind a background image, whose colours are
   * unknown (and which "Load Images" may bring in later).
   */
  function backgroundOf(e) {
    for (var n = e; n && n.nodeType === 1; n = n.parentElement) {
      var s = getComputedStyle(n);
      if (s.backgroundImage && s.backgroundImage !== 'none') return null;
      var c = rgba(s.backgroundColor);
      if (c && c[3] > 0.5) return c;
    }
    return [255, 255, 255, 1];
  }

  /** Whether the text of element e is drawn where a reader can make it out. */
  function legible(e) {
    var s = getComputedStyle(e);
    if (s.visibility !== 'visible' || parseFloat(s.fontSize) < LEGIBLE_PX) return false;
    var alpha = 1;
    for (var n = e; n && n.nodeType === 1; n = n.parentElement) alpha *= parseFloat(getComputedStyle(n).opacity);
    var ink = rgba(s.webkitTextFillColor || s.color);
    if (!ink) return alpha > 0.1;
    alpha *= ink[3];
    if (alpha <= 0.1) return false;
    var back = backgroundOf(e);
    if (!back) return true;
    // The text's colour as drawn: blended over its background by its transparency.
    var drawn = [0, 1, 2].map(function (i) { return ink[i] * alpha + back[i] * (1 - alpha); });
    var a = luminance(drawn);
    var b = luminance(back);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= VISIBLE_CONTRAST;
  }

  function read(node) {
    if (node.nodeType !== 1) return '';
    var s = getComputedStyle(node);
    if (s.display === 'none') return '';
    // Apart from the words around it, as the box it is drawn in.
    if (node.tagName === 'IMG') return s.visibility === 'visible' ? ' ' + (node.getAttribute('alt') || '') + ' ' : '';
    var out = '';
    var shown = null;
    for (var c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) {
        if (shown === null) shown = legible(node);
        if (shown) out += c.nodeValue;
      } else {
        out += read(c);
      }
    }
    if (/override/.test(s.unicodeBidi) && s.direction === 'rtl') out = Array.from(out).reverse().join('');
    return out;
  }

  /** The text of element a (a link) as it shows, trimmed. */
  function shownText(a) {
    return a && a.nodeType === 1 ? read(a).trim() : '';
  }

  root.PelagoLinkText = { shownText: shownText };
})(window);
