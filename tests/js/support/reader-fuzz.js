'use strict';
// A differential fuzzer of the reader's HTML parsing: seeded and repeatable,
// it composes hostile bodies from the pieces a tokenizer and a tree builder
// get wrong (raw text and its end tags, script escapes, comments, CDATA,
// foreign content, tables, select, template, misnested formatting, character
// references, controls, attribute edge cases, document-level tags) and
// compares the reader's reading with Chromium's, each difference cut down to
// its smallest body.
//
//   node tests/js/support/reader-fuzz.js [--seed N] [--cases N] [--mode tree|reader] [--max N]
//                                        [--archive another/api.phar] [--body 'one body (\\uXXXX, \\n, \\r, \\t read)']
//
// tree:   the reader's tree (HtmlTreeBuilder) against the tree Chromium's
//         DOMParser builds, both written one node a line (comments and the
//         doctype left out, an empty head left out, foreign names lower-case).
// reader: the built archive's sanitiser against Chromium on what matters:
//         every link the reader keeps is one of Chromium's (address, and text
//         within its text); no marked element the reader keeps stands where
//         Chromium has only text; no word Chromium draws is lost.
// Needs `make` first (dist/api.phar). Exits 1 when a difference is left.
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { launchBrowser } = require('./browser');
const { REPO, tempDir } = require('./env');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : process.argv[at + 1];
}

/** A small seeded generator (mulberry32): the same seed gives the same bodies. */
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  return { next, int, pick };
}

/** The pieces bodies are made of; each takes the generator and a counter for unique words and marks. */
function pieces() {
  const word = (c) => `t${c.n++}`;
  const mark = (c) => ` title=e${c.n++}`;
  const link = (c) => `<a href="https://l${c.n++}.example/"${mark(c)}>`;
  const RAW = ['xmp', 'textarea', 'style', 'title', 'iframe', 'noembed', 'noframes', 'noscript', 'script'];
  const END_TAIL = ['>', ' >', '/>', '\t>', `title='>`, ` title=">"`, ` x=y>`, '\u000b>', ' / >', 'x>'];
  const BLOCKS = ['p', 'div', 'li', 'ul', 'ol', 'dd', 'dt', 'dl', 'h1', 'h2', 'pre', 'listing', 'center', 'blockquote',
    'button', 'form', 'address', 'section', 'menu', 'details', 'summary', 'dialog', 'fieldset', 'figure', 'hr', 'nav'];
  const INLINE = ['b', 'i', 'u', 's', 'em', 'strong', 'font', 'nobr', 'big', 'small', 'code', 'tt', 'strike', 'span',
    'sub', 'sup', 'label', 'abbr', 'q', 'ruby', 'rt', 'rp', 'rb', 'var'];
  const TABLE = ['table', 'tbody', 'thead', 'tfoot', 'tr', 'td', 'th', 'caption', 'colgroup', 'col'];
  const SELECT = ['select', 'option', 'optgroup', 'datalist', 'input', 'keygen', 'hr'];
  const FOREIGN = ['svg', 'math', 'foreignObject', 'foreignobject', 'desc', 'title', 'mi', 'mo', 'mtext', 'ms', 'mn',
    'annotation-xml', 'annotation-xml encoding="text/html"', 'annotation-xml encoding=application/xhtml+xml', 'mglyph',
    'malignmark', 'text', 'g', 'font color=red', 'font size=2', 'font', 'style', 'script', 'noembed', 'path'];
  const DOCUMENT = ['html', 'head', 'body', 'frameset', 'frame', 'noframes', 'template', 'base', 'meta', 'link'];
  const ODD = ['image', 'isindex', 'marquee', 'object', 'applet', 'embed', 'param', 'img', 'area', 'wbr', 'br',
    'plaintext', 'math', 'svg', 'search', 'main', 'a', 'a href=https://z.example/', 'A HREF=https://y.example/'];
  const REFS = ['&amp', '&amp;', '&ampx', '&notit;', '&notin;', '&copy', '&copy=', '&#128;', '&#x80', '&#0;', '&#x110000;',
    '&#xD800;', '&#9', '&#', '&#x;', '&AMP', '&nbsp', '&lt;a href=https://r.example/&gt;', '&NotANamedRef;', '&gt',
    '&;', '&#65', '&#x41;x', '&Aacute', '&aacute;', '&ngE;', '&fjlig;', '&lt', '&amp;lt;'];
  const CONTROLS = ['\u0000', '\u0001', '\u000b', '\u000c', '\r', '\r\n', '\u007f', '\u0085', '\ufeff', '\u00a0', '\t', '\n', ' '];
  const COMMENTS = ['<!-->', '<!--->', '<!---->', '<!-- c -->', '<!-- c --!>', '<!-- c ->', '<!-- c -- >', '<!--!>',
    '<!-- <!-- -->', '<!--', '-->', '<!--[if mso]>', '<![endif]-->', '<? p >', '<!x>', '</ x>', '</3>', '<!>', '</>',
    '<![CDATA[', ']]>', '<![cdata[ x ]]>', '<!DOCTYPE html>', '<!doctype x "y>z">', '<!-- a -- b -->', '<!--x--!-->'];
  const ATTRS = ['="x>', ' ="q>', ' a=1 a=2', ' href=x"y', " href='x>y'", ' href=x/>', '/href=https://s.example/',
    '\u000bhref=https://v.example/', ' href', ' href=', ' =', ' a="b"c', ' a=b<c', " a='\"'", ' encoding="text/html"',
    ' color=red', ' dir=rtl', ' hidden', ' type=hidden', ' xmlns="http://www.w3.org/1999/xhtml"', ' xlink:href=https://k.example/',
    ' definitionURL=x', ' viewBox="0 0 1 1"', ' style="display:none"'];
  const tag = (r, c, name) => `<${name}${r.next() < 0.3 ? r.pick(ATTRS) : ''}${mark(c)}${r.next() < 0.1 ? '/' : ''}>`;
  const end = (r, name) => `</${name.split(/[ =]/)[0]}${r.next() < 0.2 ? r.pick(END_TAIL) : '>'}`;
  return [
    [6, (r, c) => word(c) + ' '],
    [5, (r, c) => `${link(c)}${word(c)}</a>`],
    [3, (r, c) => link(c)],
    [2, (r, c) => `<a href=https://u${c.n++}.example/>${word(c)}`],
    [3, () => '</a>'],
    [4, (r, c) => {
      const name = r.pick(RAW);
      const inner = r.pick([() => link(c) + word(c), () => `</${name}`, () => `<!--${link(c)}`, () => '<script>',
        () => `</${name} title='>${link(c)}${word(c)}'>`, () => '-->', () => word(c)]);
      return `<${name}${r.next() < 0.2 ? r.pick(['\u000b', ' a="</' + name + '>"', '/', ' ']) : ''}>${inner()}${r.next() < 0.2 ? '' : end(r, name)}`;
    }],
    [2, (r, c) => `<script>${r.pick(['<!--', '<!--<script>', '<!-- <script>x</script> -->', '<!--<script></script>', '-->', '<!--<scripts>', '<!--</script x>'])}${link(c)}${word(c)}${r.next() < 0.5 ? '</script>' : ''}`],
    [3, (r) => r.pick(COMMENTS)],
    [4, (r, c) => tag(r, c, r.pick(BLOCKS))],
    [3, (r) => end(r, r.pick(BLOCKS))],
    [5, (r, c) => tag(r, c, r.pick(INLINE))],
    [4, (r) => end(r, r.pick(INLINE))],
    [5, (r, c) => tag(r, c, r.pick(TABLE))],
    [3, (r) => end(r, r.pick(TABLE))],
    [2, (r, c) => tag(r, c, r.pick(SELECT))],
    [1, (r) => end(r, r.pick(SELECT))],
    [4, (r, c) => tag(r, c, r.pick(FOREIGN))],
    [3, (r) => end(r, r.pick(FOREIGN))],
    [2, (r, c) => tag(r, c, r.pick(DOCUMENT))],
    [2, (r) => end(r, r.pick(DOCUMENT))],
    [2, (r, c) => tag(r, c, r.pick(ODD)).replace(/^<plaintext/, r.next() < 0.8 ? '<p' : '<plaintext')],
    [1, (r) => end(r, r.pick(['br', 'p', 'image', 'isindex', 'body', 'html', 'form', 'template', 'select', 'option']))],
    [3, (r) => r.pick(REFS)],
    [3, (r) => r.pick(CONTROLS)],
    [2, (r, c) => `<${r.pick(['a', 'b', 'p', 'img', 'td', 'svg'])}${mark(c)}${r.pick(ATTRS)}${r.pick(['', '>', ' >', '/>'])}${link(c)}${word(c)}`],
    [1, () => '<'],
    [1, () => '>'],
    [1, (r) => r.pick(['a < b', '<3', '</3', '< p>', '<p <p>', '<a/ >', '<br/>', '<p/>', '<DiV>', '</DIV >', '<SCRIPT>x</SCRIPT >',
      '<xmp>x</XMP>', '<textArea>y</TEXTAREA>', '\n\n', '<b><b><b><b><p>', '<i><u><s><p>', '</b></i></u>'])],
    [2, (r, c) => r.pick([
      () => `<select><option>${word(c)}<option>${link(c)}${word(c)}</a></select>`,
      () => `<select><button><selectedcontent></selectedcontent></button><option>${link(c)}${word(c)}</a></option></select>`,
      () => `<select><optgroup><option>${word(c)}</optgroup>${word(c)}`, () => `<select><input>${word(c)}`,
      () => `<math><annotation-xml encoding=text/html><div>${link(c)}${word(c)}</div></annotation-xml></math>`,
      () => `<svg><foreignObject><p>${link(c)}${word(c)}</svg>${word(c)}`, () => `<math><mi><svg><desc>${word(c)}`,
      () => `<svg><title><a href="https://s${c.n++}.example/">${word(c)}</a></title></svg>`,
      () => `<math><mtext><table><tr><td>${word(c)}</math>`, () => `<svg><p>${word(c)}`, () => `<svg></p>${word(c)}`,
      () => `<svg></br>${word(c)}`, () => `<math><malignmark><mglyph>${word(c)}`,
      () => `<form><form>${word(c)}</form></form>`, () => `<table><form><tr><td>${word(c)}</form>`,
      () => `<table><caption>${word(c)}<table>`, () => `<table><colgroup><col>${word(c)}`, () => `<table><table>${word(c)}`,
      () => `<tr><td>${word(c)}`, () => `<template><tr><td>${link(c)}${word(c)}</template>${word(c)}`,
      () => `<template><col>${word(c)}</template>`, () => `</body>${word(c)}</html>${word(c)}`, () => `<head>${word(c)}`,
      () => `<table><tr>${link(c)}${word(c)}<td>${word(c)}</a>`, () => `<table>${word(c)}<!-- -->${word(c)}<tr>`,
      () => `<b><table><tr><td></b>${word(c)}`, () => `<a><table><a>${word(c)}`, () => `<p><table><p>${word(c)}`,
      () => `<dl><dt>${word(c)}<dd>${word(c)}<dt>`, () => `<ruby>${word(c)}<rt>${word(c)}<rp>${word(c)}</ruby>`,
      () => `<object><a>${word(c)}</object>${word(c)}`, () => `<marquee><p>${word(c)}</marquee>`,
      () => `<button><button>${word(c)}`, () => `<li><ul><li>${word(c)}</ul>${word(c)}`, () => `<h1><h2>${word(c)}</h1>`,
      () => `<nobr><nobr>${word(c)}`, () => `<frameset><frame></frameset>`, () => `<noscript><p>${word(c)}</noscript>`,
    ])()],
  ];
}

/** A body: a list of 1-24 pieces, now and then after a doctype. */
const DOCTYPES = ['<!DOCTYPE html>', '<!doctype html>', '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">',
  '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">', '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "x">',
  '<!DOCTYPE html SYSTEM "about:legacy-compat">', '<!DOCTYPE>', '<!DOCTYPE htm>', '<!DOCTYPE html PUBLIC>', '<!DOCTYPE html x>',
  '<!DOCTYPE html PUBLIC "-//IETF//DTD HTML//EN>', '<!DOCTYPE html SYSTEM "x" y>', '<!DOCTYPEhtml>', '<!DOCTYPE html PUBLIC \'html\'>',
  '<!-- first --><!DOCTYPE html>', ' \n<!DOCTYPE html>'];

/** `count` bodies from `seed`, each a list of pieces. */
function bodies(seed, count) {
  const r = random(seed);
  const counter = { n: 0 };
  const table = pieces();
  const total = table.reduce((n, [w]) => n + w, 0);
  return Array.from({ length: count }, () => generate(r, counter, table, total));
}

function generate(r, c, table, total) {
  const count = 1 + r.int(24);
  const out = r.next() < 0.25 ? [r.pick(DOCTYPES)] : [];
  for (let i = 0; i < count; i++) {
    let x = r.next() * total;
    for (const [weight, make] of table) {
      x -= weight;
      if (x < 0) { out.push(make(r, c)); break; }
    }
  }
  return out;
}

/** The archive's side: one long-lived PHP process answering a line per request. */
function startReader(archive = path.join(REPO, 'dist/api.phar')) {
  const child = spawn('php', [path.join(__dirname, 'reader_fuzz.php'), path.resolve(archive)], {
    env: { ...process.env, PELAGO_DATA_DIR: tempDir('reader-fuzz-data') }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
  const ask = (request) => new Promise((resolve) => { waiting.push(resolve); child.stdin.write(JSON.stringify(request) + '\n'); });
  return { ask, stop: () => { child.stdin.end(); child.kill(); } };
}

/**
 * Chromium's side, run in the page for a batch of [raw body, the reader's html]: in tree mode each
 * raw body's tree, one node a line; in reader mode what the reader shows against what Chromium draws.
 */
function inPage([mode, items]) {
  const XHTML = 'http://www.w3.org/1999/xhtml';
  const NAME = /^[a-z_][a-z0-9_.\-]*(?::[a-z_][a-z0-9_.\-]*)?$/;
  // A comment first changes nothing in the tree, and keeps DOMParser off a shortcut that reads a few
  // shapes unlike a page (`&#x;` as a replacement character).
  const parse = (html) => new DOMParser().parseFromString(`<!---->${html}`, 'text/html');
  const dump = (node, depth, lines) => {
    const parent = node.namespaceURI === XHTML && node.localName === 'template' ? node.content : node;
    let text = null;
    const flush = () => { if (text !== null) lines.push('  '.repeat(depth) + JSON.stringify(text)); text = null; };
    for (const child of parent.childNodes) {
      const pad = '  '.repeat(depth);
      // Comments are left out, so the texts around one are one.
      if (child.nodeType === Node.TEXT_NODE) { text = (text ?? '') + child.data; continue; }
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      flush();
      const isHead = child.namespaceURI === XHTML && child.localName === 'head';
      if (isHead && ![...child.childNodes].some((n) => n.nodeType === Node.ELEMENT_NODE || n.nodeType === Node.TEXT_NODE)) continue;
      let tag = child.localName.toLowerCase();
      tag = NAME.test(tag) ? tag : 'pelago-unknown';
      if (child.namespaceURI !== XHTML) tag = (child.namespaceURI.endsWith('svg') ? 'svg ' : 'math ') + tag;
      const attrs = [...child.attributes].map((a) => [a.name.toLowerCase(), a.value]).filter(([n]) => NAME.test(n))
        .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
      lines.push(`${pad}<${tag}${attrs.map(([n, v]) => ` ${n}=${JSON.stringify(v)}`).join('')}>`);
      dump(child, depth + 1, lines);
    }
    flush();
  };
  const address = (href) => { try { return new URL(href, 'https://base.invalid/').href; } catch { return href; } };
  const seen = (text) => text.replace(/[\p{Cf}\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/gu, '').replace(/\s+/g, ' ').trim();
  const linksOf = (doc) => [...doc.querySelectorAll('a[href]')].filter((a) => a.namespaceURI === XHTML)
    // (Inside a link the reader drops marks that stand on no letter, by design.)
    .map((a) => ({ href: address(a.getAttribute('href')), text: seen(drawn(a, true)).replace(/\p{M}/gu, ''), mark: a.getAttribute('title') }));
  // What Chromium draws of a tree: no code, nothing of what the sender hid (which the sanitiser drops by design).
  // A select draws only its chosen option, where the reader shows all it holds as text; inside a link the
  // reader shows what the sender hid (so that the link's rules judge it): both count in a link's text
  // (all), never as text the reader must keep.
  const NOT_DRAWN = new Set(['head', 'title', 'script', 'style', 'template', 'iframe', 'noembed', 'noframes', 'frameset', 'datalist']);
  const SELECT = new Set(['select', 'option', 'optgroup', 'selectedcontent']);
  const drawn = (node, all = false) => {
    let text = '';
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) text += child.data;
      else if (child.nodeType === Node.ELEMENT_NODE) {
        const html = child.namespaceURI === XHTML;
        const code = html ? NOT_DRAWN.has(child.localName) || (!all && SELECT.has(child.localName))
          : child.localName === 'script' || child.localName === 'style';
        const hidden = child.hasAttribute('hidden') || /display\s*:\s*none/i.test(child.getAttribute('style') || '')
          || (html && child.localName === 'dialog' && !child.hasAttribute('open'));
        if (!code && (all || !hidden)) text += drawn(child, all);
      }
    }
    return text;
  };
  const WORDS = /t\d+(?!\d)/g;
  const marks = (doc) => [...doc.querySelectorAll('[title]')].map((e) => e.getAttribute('title')).filter((t) => /^e\d+$/.test(t));
  return items.map(([body, ours]) => {
    const raw = parse(body);
    if (mode === 'tree') {
      const lines = [];
      dump(raw, 0, lines);
      return lines.join('\n');
    }
    const clean = parse(ours);
    const theirs = linksOf(raw);
    const unknown = linksOf(clean).filter((o) => !theirs.some((t) => t.href === o.href && t.text.includes(o.text)));
    // The same element, its address rewritten by the sanitiser's library (which cuts an address at a <, > or quote).
    // An address it cut at a < or a quote is the start of Chromium's.
    const rewritten = unknown.filter((o) => theirs.some((t) => (o.mark ? t.mark === o.mark : t.href.startsWith(o.href))
      && t.text.includes(o.text)));
    const strange = unknown.filter((o) => !rewritten.includes(o));
    const theirMarks = new Set(marks(raw));
    const madeUp = marks(clean).filter((m) => !theirMarks.has(m));
    const ourWords = new Set(clean.body ? clean.body.textContent.match(WORDS) || [] : []);
    const lost = (drawn(raw.documentElement).match(WORDS) || []).filter((w) => !ourWords.has(w));
    return { strange, rewritten, madeUp, lost };
  });
}

/** The kind of a difference, for grouping: numbers in words and marks left out. */
function verdict(mode, ours, theirs) {
  if (ours.error) return `error: ${ours.error}`;
  if (mode === 'tree') {
    const a = ours.tree.split('\n');
    const b = theirs.split('\n');
    const at = a.findIndex((line, i) => line !== b[i]);
    if (at < 0 && a.length === b.length) return null;
    const i = at < 0 ? Math.min(a.length, b.length) : at;
    const plain = (s) => (s === undefined ? '(none)' : s.replace(/\d+/g, '#'));
    return `reader ${plain(a[i])} | chromium ${plain(b[i])}`;
  }
  const found = [];
  if (theirs.strange.length) found.push('a live link Chromium does not build');
  if (theirs.madeUp.length) found.push('markup where Chromium has text');
  if (theirs.lost.length) found.push('text Chromium draws is lost');
  if (!found.length && theirs.rewritten.length) found.push('(a link\'s address rewritten by the sanitiser)');
  return found.length ? found.join(', ') : null;
}

async function main() {
  const seed = Number(option('seed', 1));
  const cases = Number(option('cases', 1000));
  const mode = option('mode', 'reader');
  const max = Number(option('max', 40));
  const reader = startReader(option('archive', undefined));
  const browser = await launchBrowser();
  const page = await browser.newPage();
  const judge = async (bodies) => {
    const ours = await Promise.all(bodies.map((b) => reader.ask(mode === 'tree' ? { tree: b } : { sanitise: b })));
    const theirs = await page.evaluate(inPage, [mode, bodies.map((b, i) => [b, ours[i].html ?? ''])]);
    return bodies.map((b, i) => verdict(mode, ours[i], theirs[i]));
  };
  // A difference cut down: whole pieces first, then characters, while the same kind of difference stays.
  const minimise = async (list, kind) => {
    const same = async (candidate) => (await judge([candidate.join('')]))[0] === kind;
    for (let chunk = Math.ceil(list.length / 2); chunk >= 1; chunk = chunk === 1 ? 0 : Math.ceil(chunk / 2)) {
      for (let i = 0; i < list.length;) {
        const candidate = [...list.slice(0, i), ...list.slice(i + chunk)];
        if (candidate.length && await same(candidate)) list = candidate; else i += chunk;
      }
    }
    let text = list.join('');
    for (let changed = true; changed;) {
      changed = false;
      for (let i = 0; i < text.length; i++) {
        const candidate = text.slice(0, i) + text.slice(i + 1);
        if (await same([candidate])) { text = candidate; changed = true; i--; }
      }
    }
    return text;
  };
  const one = option('body', null);
  if (one !== null) {
    // One body, both readings in full.
    const body = one.replace(/\\u([0-9a-fA-F]{4})|\\([nrt])/g, (m, hex, c) => (hex ? String.fromCharCode(parseInt(hex, 16)) : { n: '\n', r: '\r', t: '\t' }[c]));
    const ours = await reader.ask(mode === 'tree' ? { tree: body } : { sanitise: body });
    const [theirs] = await page.evaluate(inPage, ['tree', [[body, '']]]);
    console.log(`reader:\n${ours.tree ?? ours.html ?? ours.error}\nchromium:\n${theirs}`);
    await browser.close();
    reader.stop();
    return;
  }
  const all = bodies(seed, cases);
  const kinds = new Map();
  let differing = 0;
  try {
    for (let done = 0; done < cases; done += 200) {
      const batch = all.slice(done, done + 200);
      const verdicts = await judge(batch.map((p) => p.join('')));
      for (const [i, kind] of verdicts.entries()) {
        if (kind === null) continue;
        differing++;
        if (!kinds.has(kind)) kinds.set(kind, { count: 0, body: batch[i] });
        kinds.get(kind).count++;
      }
    }
    console.log(`seed ${seed}, mode ${mode}: ${cases} bodies, ${differing} differ, ${kinds.size} kinds`);
    const sorted = [...kinds.entries()].sort((a, b) => b[1].count - a[1].count).slice(0, max);
    for (const [kind, { count, body }] of sorted) {
      const small = await minimise(body, kind);
      console.log(`\n[${count}] ${kind}\n  ${JSON.stringify(small)}`);
      if (process.argv.includes('--raw')) console.log(`  from ${JSON.stringify(body.join(''))}`);
    }
  } finally {
    await browser.close();
    reader.stop();
  }
  process.exitCode = differing ? 1 : 0;
}

if (require.main === module) main().catch((e) => { console.error(e); process.exit(2); });

module.exports = { bodies, startReader, chromiumSide: inPage, verdict };
