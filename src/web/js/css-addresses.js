/* The addresses a piece of CSS would load, read the way the engine reads CSS
 * (through the CSS tokenizer from npm), not by searching the text for
 * "url(": escapes are undone (\75rl( is url(), comments count for nothing,
 * and besides url() the strings that the engine loads are addresses too:
 * those in image-set(), -webkit-image-set(), src() and image(), an @import's,
 * and one kept in a custom property (image-set(var(--logo) 1x) loads it).
 *
 * Publishes window.PelagoCss: addresses(text) -> the addresses in order, each
 * as written once its escapes are undone; withoutLoads(text, loads) -> the
 * declarations of text less those naming an address for which loads(address)
 * is true (text itself when none is dropped). */
(function () {
  'use strict';

  var T = window.CssTokenizer.TokenType;
  // Functions whose string arguments are addresses; type() inside image-set() names a media type.
  var ADDRESS_FUNCTION = /^(?:url|src|image|(?:-[a-z]+-)?image-set)$/;
  var OPENERS = [T.Function, T.OpenParen, T.OpenSquare, T.OpenCurly];
  var CLOSERS = [T.CloseParen, T.CloseSquare, T.CloseCurly];

  function tokens(text) {
    var list = window.CssTokenizer.tokenize({ css: String(text === undefined || text === null ? '' : text) }, { onParseError: function () {} });
    return list.filter(function (t) { return t[0] !== T.EOF; });
  }

  function insignificant(t) {
    return t[0] === T.Whitespace || t[0] === T.Comment;
  }

  /** The addresses among `list` (tokens), appended to `out`. */
  function collect(list, out) {
    var open = []; // the enclosing functions' names, '' for a bracket
    var declaration = null; // the name of the declaration being read
    var ident = null; // an identifier that a colon would make a declaration's name
    var previous = null;
    list.forEach(function (t) {
      var type = t[0];
      if (type === T.URL) {
        out.push(t[4].value);
      } else if (type === T.String) {
        var inside = open.length ? open[open.length - 1] : '';
        var imported = previous && previous[0] === T.AtKeyword && previous[4].value.toLowerCase() === 'import';
        var custom = declaration !== null && declaration.slice(0, 2) === '--';
        if (ADDRESS_FUNCTION.test(inside) || imported || custom) out.push(t[4].value);
      } else if (OPENERS.indexOf(type) >= 0) {
        open.push(type === T.Function ? t[4].value.toLowerCase() : '');
        if (type === T.OpenCurly) declaration = null;
      } else if (CLOSERS.indexOf(type) >= 0) {
        open.pop();
        if (type === T.CloseCurly) declaration = null;
      } else if (type === T.Semicolon) {
        declaration = null;
      } else if (type === T.Colon && declaration === null && ident !== null) {
        declaration = ident;
      }
      if (!insignificant(t)) {
        ident = type === T.Ident ? t[4].value : null;
        previous = t;
      }
    });
    return out;
  }

  function addresses(text) {
    return collect(tokens(text), []);
  }

  /** The declarations of `list`, split at the semicolons outside any bracket. */
  function declarations(list) {
    var parts = [[]];
    var depth = 0;
    list.forEach(function (t) {
      if (OPENERS.indexOf(t[0]) >= 0) depth += 1;
      else if (CLOSERS.indexOf(t[0]) >= 0) depth = Math.max(0, depth - 1);
      if (t[0] === T.Semicolon && depth === 0) parts.push([]);
      else parts[parts.length - 1].push(t);
    });
    return parts;
  }

  function withoutLoads(text, loads) {
    var dropped = false;
    var kept = declarations(tokens(text)).filter(function (part) {
      var drop = collect(part, []).some(function (a) { return loads(a); });
      dropped = dropped || drop;
      return !drop;
    });
    if (!dropped) return String(text === undefined || text === null ? '' : text);
    return kept.map(function (part) { return window.CssTokenizer.stringify(part); }).filter(function (s) { return s.trim() !== ''; }).join(';');
  }

  window.PelagoCss = Object.freeze({ addresses: addresses, withoutLoads: withoutLoads });
})();
