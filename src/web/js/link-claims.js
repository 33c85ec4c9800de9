/* Link Protection, what a text claims: the places a link's text names
 * (as link-seen.js reads it), each by its registrable domain, against the
 * place the link opens, and that place's own name, whatever the text says
 * (tldts, Unicode's confusables, punycode and the well-known names, which
 * link-data.js loads on first use, and link-seen.js for the marks its
 * reading writes).
 * Publishes on window.PelagoLinkProtection: judge, setOwnAddresses.
 */
(function (root) {
  'use strict';

  var api = root.PelagoLinkProtection = root.PelagoLinkProtection || {};
  var SOFT = api.marks.SOFT;
  var HIDDEN = api.marks.HIDDEN;
  var UNCHECKED = api.marks.UNCHECKED;
  var CUT = api.marks.CUT;
  var WORD_EDGE = api.marks.WORD_EDGE;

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
   * Whether a host imitates a well-known name (window.PelagoWellKnownNames,
   * loaded by the mail page): a label other than its last that is no listed
   * name itself but reads as one: it differs only by marks ("pạypal"), by
   * look-alike letters of its own script ("mıcrosoft", "ɢoogle"), or by
   * plain letters and digits drawn alike ("paypaI", "rnicrosoft",
   * "vvalmart", "g00gle"). Such a name is the one it imitates at a glance.
   */
  function imitatesWellKnown(name) {
    var known = wellKnown();
    var keys = wellKnownKeys();
    return name.split('.').slice(0, -1).some(function (label) {
      return !known.has(label.normalize('NFC').toLowerCase()) && labelReadings(label).some(function (r) { return keys.has(r); });
    });
  }

  // Characters drawn alike that the confusables table does not join: it maps
  // one character at a time, so no pair ("vv" for "w").
  var DRAWN_AS_W = /vv/g;

  /**
   * How a name's label may read: as the word its letters make in lower case
   * ("MICR0SOFT", "GIS": a capital I among capitals is an i), and where it
   * has lower-case letters, by their confusable prototypes as written too
   * ("paypaI": a capital I among them is drawn as their l).
   */
  function labelReadings(label) {
    var written = label.normalize('NFC');
    return /\p{Ll}/u.test(written) ? [readsAs(written), readsAs(skeletonOfAll(written))] : [readsAs(written)];
  }

  /**
   * A label as the eye takes it in lower case: each character by its
   * confusable prototype (a zero as O, an "m" as "rn"), marks off, "vv" as
   * w. Two labels that read alike have the same result.
   */
  function readsAs(label) {
    var lower = label.replace(/\p{M}+/gu, '').toLowerCase();
    return skeletonOfAll(lower).replace(/\p{M}+/gu, '').toLowerCase().replace(DRAWN_AS_W, 'w');
  }

  var wellKnownSet = null;
  var wellKnownKeySet = null;

  function wellKnown() {
    if (!wellKnownSet) wellKnownSet = new Set((root.PelagoWellKnownNames || []).map(function (n) { return String(n).toLowerCase(); }));
    return wellKnownSet;
  }

  /** How each well-known name reads (readsAs). */
  function wellKnownKeys() {
    if (!wellKnownKeySet) wellKnownKeySet = new Set(Array.from(wellKnown()).map(readsAs));
    return wellKnownKeySet;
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
   * character past ASCII its prototype (a small capital its letter), NFD
   * again; taken before any case folding (a Cyrillic capital folds to a
   * letter no longer confusable). ASCII stays as written (the table reads
   * "m" as "rn" and "1" as "l": the address must stay one).
   */
  function skeleton(text) {
    return skeletonWith(text, false);
  }

  /** The confusable skeleton of every character of a text, ASCII too ("1" as "l", "m" as "rn"). */
  function skeletonOfAll(text) {
    return skeletonWith(text, true);
  }

  // Latin small capitals (Unicode names them LATIN LETTER SMALL CAPITAL):
  // the confusables table gives some of them no prototype ("ɢ", "ʀ", "ᴀ"),
  // yet each reads as its letter.
  var SMALL_CAPITALS = {
    '\u1d00': 'a', '\u0299': 'b', '\u1d04': 'c', '\u1d05': 'd', '\u1d07': 'e', '\ua730': 'f', '\u0262': 'g', '\u029c': 'h',
    '\u026a': 'i', '\ua7ae': 'I', '\u1d0a': 'j', '\u1d0b': 'k', '\u029f': 'l', '\u1d0d': 'm', '\u0274': 'n', '\u1d0f': 'o',
    '\u1d18': 'p', '\ua7af': 'q', '\u0280': 'r', '\ua731': 's', '\u1d1b': 't', '\u1d1c': 'u', '\u1d20': 'v', '\u1d21': 'w',
    '\u028f': 'y', '\u1d22': 'z', '\u1d01': 'ae', '\u0276': 'oe',
    // Kra is drawn as a small capital K.
    '\u0138': 'k',
  };

  function skeletonWith(text, ascii) {
    var map = prototypes();
    return Array.from(text.normalize('NFD')).map(function (c) {
      if (c <= '\u007f' && !ascii) return c;
      if (Object.prototype.hasOwnProperty.call(SMALL_CAPITALS, c)) return SMALL_CAPITALS[c];
      var p = Object.prototype.hasOwnProperty.call(map, c) ? map[c] : c;
      // A letter whose prototype is a small capital reads as that capital does (lower-case Cyrillic "нк" draws "ʜĸ").
      return Object.prototype.hasOwnProperty.call(SMALL_CAPITALS, p) ? SMALL_CAPITALS[p] : p;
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
    var one = siteOf(a);
    var other = siteOf(b);
    return one === other || other === 'www.' + one && isPublicSuffix(one) || one === 'www.' + other && isPublicSuffix(other);
  }

  /**
   * Whether a host is itself a public suffix of the domain registries
   * ("gov.uk", "nhs.uk", "police.uk"): such a site keeps its pages on its
   * www. host, which no one else can register, so naming one names both.
   */
  function isPublicSuffix(host) {
    var parsed = suffixes().parse(host, ICANN_ONLY);
    return parsed.isIcann === true && parsed.publicSuffix === host;
  }

  // The file names of the destination last read: a text may hold thousands of names to compare with them.
  var namesRead = { url: null, file: '', fragment: '' };

  /** The last segment of a destination's path, and its fragment, as file names read ('' when none). */
  function fileNamesOf(url) {
    if (namesRead.url !== url) {
      var web = !!url && (url.protocol === 'http:' || url.protocol === 'https:');
      namesRead = {
        url: url,
        file: web ? readAsShown(decodeSafely(url.pathname.slice(url.pathname.lastIndexOf('/') + 1))).toLowerCase() : '',
        fragment: url && url.hash ? readAsShown(decodeSafely(url.hash.slice(1))).toLowerCase() : '',
      };
    }
    return namesRead;
  }

  // Two labels that read as an address rather than an abbreviation ("TD.com",
  // "x.com", not "M.Sc.", "Co.KG", "Dr.med."): each in one case throughout.
  var ONE_CASE_LABEL = /^(?:[\p{Ll}\p{N}-]+|[\p{Lu}\p{N}-]+)$/u;

  /**
   * Whether a name with a file type's extension is the file or page the link
   * opens: the destination's last segment, or its stem is that segment or the
   * fragment ("README.md" to ".../repo#readme"); a file name with spaces
   * ("Holiday photos.zip") is found by its last word, so where the name ends
   * the text, the text before it (textBefore(n): its last n characters) may
   * hold the rest of the file's name. A name under a suffix of
   * more labels than the extension ("itau.com.py"), or a .md name other than
   * a project's document ("maib.md"), is a site's.
   */
  function isFileOf(labels, url, textBefore) {
    if (labels.length < 2 || !FILE_TYPES[labels[labels.length - 1].toLowerCase()]) return false;
    var name = labels.join('.').toLowerCase();
    if (suffixes().getPublicSuffix(name, ICANN_ONLY) !== labels[labels.length - 1].toLowerCase()) return false;
    var file = fileNamesOf(url).file;
    var stem = labels.slice(0, -1).join('.').toLowerCase();
    if (labels[labels.length - 1].toLowerCase() === 'md' && !DOCUMENT_STEM.test(stem)) return false;
    var fragment = fileNamesOf(url).fragment;
    // One comparison per text at most: only a name that ends the text is tried.
    var spaced = !!textBefore && /\s/.test(file) && file.endsWith(name)
      && textBefore(file.length - name.length).toLowerCase() + name === file;
    return !!file && (name === file || stem === file || spaced) || !!fragment && stem === fragment;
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
  function bareName(m, t, url, segmentStart, textEnd) {
    var name = m[2];
    var labels = name.split('.');
    if (/^www$/i.test(labels[0])) return name;
    if (inPathOrFile(m, t, labels, segmentStart(m.index))) return null;
    if (/[:/?#]/.test(m[0].slice(name.length).replace(/^\.$/, ''))) return name;
    if (t.charAt(m.index + m[0].length) === '(') return null;
    var endsText = m.index + m[0].length >= textEnd;
    if (isFileOf(labels, url, endsText ? function (n) { return t.slice(Math.max(0, m.index - n), m.index); } : null)) return null;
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
    // Where the text ends: the link's own, or the line's before its closing spaces.
    var textEnd = span ? span.to : t.trimEnd().length;
    var outside = function (m) { return !!span && (m.index >= span.to || m.index + m[0].length <= span.from); };
    NAMED_PLACE.lastIndex = 0;
    while ((m = NAMED_PLACE.exec(t)) !== null) {
      if (outside(m)) continue;
      var schemed = m[1] === undefined && m[2] === undefined;
      // The reader's own address names who the mail is for, not where the link leads.
      if (m[1] !== undefined && isOwnAddress(m[0])) continue;
      var name = schemed ? null : m[1] !== undefined ? m[1] : bareName(m, t, url, segmentStart, textEnd);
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

  /**
   * Whether the host a link opens is itself a look-alike, as a host its text
   * named would be: 'target-letters', written in look-alike letters of other
   * scripts; 'target-imitation', imitating a well-known name; '' when
   * neither. A text names no site ("Log in", a picture) as easily as it
   * names one, and the address bar shows the host in its letters.
   */
  function targetLooksAlike(url, host) {
    if (url.protocol === 'tel:' || !host) return '';
    var drawn = drawnHostOf(host);
    return lookAlikeLetters(drawn) ? 'target-letters' : imitatesWellKnown(drawn) ? 'target-imitation' : '';
  }

  /** A host in the letters it is drawn in: each punycode label decoded ("xn--80ak6aa92e" as "аррӏе"); as written where it cannot be. */
  function drawnHostOf(host) {
    var punycode = root.PelagoPunycode;
    return host.split('.').map(function (label) {
      if (!/^xn--/i.test(label)) return label;
      try { return punycode.decode(label.slice(4).toLowerCase()); } catch (e) { return label; }
    }).join('.');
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
   * marks or look-alike letters of its own script, or plain letters and
   * digits drawn alike; 'target-letters' and 'target-imitation', the host
   * the link opens is such a name itself, whatever the text says;
   * 'unreadable', something drawn where an address is, or all the link
   * shows, cannot be read;
   * 'hidden', part of the link is drawn over, or out of sight and too long
   * to read letter by letter; 'unchecked', the link or its line is drawn in
   * too many pieces to probe; 'recipients', a mail link writes to others
   * than the site it shows; '' when none.
   */
  function judge(href, text) {
    // Without its data a look-alike would pass as a plain name: never judged so.
    if (!root.tldts || !root.PelagoConfusables || !root.PelagoScripts || !root.PelagoPunycode || !root.PelagoWellKnownNames) {
      throw new Error('Link Protection judged a link before its data was loaded');
    }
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
      : targetLooksAlike(url, host)
      || (cannotTell(readings) ? 'unreadable'
      : hidden || (url.protocol === 'mailto:' && writesElsewhere(url, host) ? 'recipients' : ''));
    return { url: url, host: host, caution: reason !== '', reason: reason };
  }

  api.judge = judge;
  api.setOwnAddresses = setOwnAddresses;
})(window);
