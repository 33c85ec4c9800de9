'use strict';
// The reader reads a body as Chromium does: each body of a corpus of hostile
// shapes and ordinary mail is parsed by Chromium straight from its raw text,
// and sanitised by the built archive's own code (the sanitiser reads the tree
// a browser builds); every link the reader keeps, its address and the text
// it shows, must be one Chromium builds from the raw body. Text Chromium
// shows in the hostile shapes must still be shown. The reader's tree is
// Chromium's for each shape that once parted them and for generated hostile
// bodies (a fixed seed of the fuzzer in support/reader-fuzz.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launchBrowser } = require('./support/browser');
const { REPO, tempDir } = require('./support/env');
const { htmlOf } = require('./support/eml');
const { bodies, startReader, chromiumSide, verdict } = require('./support/reader-fuzz');

const EVIL = '<a href="https://evil.example/">click</a>';

/** Shapes where a reader of its own would part from a browser: [name, body]. */
const HOSTILE = [
  ['quoted > in an xmp end tag', `<xmp>x</xmp title='>${EVIL}'>after`],
  ['quoted > in a textarea end tag', `<textarea>x</textarea title='>${EVIL}'>after`],
  ['quoted > in a style end tag', `<style>x</style title='>${EVIL}'>after`],
  ['quoted > in a title end tag', `<title>x</title title='>${EVIL}'>after`],
  ['escaped script data', `<script><!--<script></script>${EVIL}</script>after`],
  ['escaped script data ended', `<script>a<!--b<script>c</script>d</script>${EVIL}`],
  ['script escape closed by -->', `<script><!-- x --></script>${EVIL}`],
  ['= before an attribute name', `<b ="x><xmp>">${EVIL}</xmp>after`],
  ['vertical tab after a tag name', '<style\u000b>Shown text</style>'],
  ['style inside svg', '<svg><style><p>Shown in svg</p></style></svg>'],
  ['script inside svg', '<svg><script><b>Shown in svg script</b></script></svg>'],
  ['noembed inside math', '<math><noembed><div>Shown in math</div></noembed></math>'],
  ['style inside math', '<math><style><p>Shown in math style</p></style></math>'],
  ['two hrefs', '<a href="https://good.example/" href="https://evil.example/">x</a>'],
  ['references in an href', '<a href="https://x.example/?a=1&copy=2&amp&b=3&amp;c&#x80;">&notit; &amp &#0;</a>'],
  ['< inside a tag', '<a <b href="https://x.example/">x</a>'],
  ['a > in a quoted attribute of an end tag', '<a href="https://x.example/">x</a title=">">y'],
  ['CDATA in html and in svg', `<svg><![CDATA[${EVIL}]]></svg><![CDATA[${EVIL}]]>after`],
  ['comments ended as a browser ends them', `<!--> ${EVIL} <!-- ${EVIL.replace('evil', 'hidden')} --!> <a href="https://z.example/">z</a>`],
  ['unclosed comment', `<p>a</p><!-- ${EVIL}`],
  ['bogus comments', `<? ${EVIL} ?><! ${EVIL} ></ ${EVIL}>after`],
  ['doctype with a quoted >', `<!DOCTYPE html PUBLIC "a>${EVIL}">after`],
  ['stray html and body tags', `<p>one</p></body></html><body dir=rtl><a href="https://x.example/">after body</a>`],
  ['head content and a template', `<html><head><title>T</title><template>${EVIL}</template></head><body><a href="https://x.example/">x</a>`],
  ['a title left open', `<p>x</p><title>${EVIL}`],
  ['plaintext', `<plaintext>${EVIL}</plaintext>`],
  ['noscript (scripting off) and noembed', `<noscript><a href="https://n.example/">n</a></noscript><noembed>${EVIL}</noembed>`],
  ['a link in svg and in foreignObject', '<svg><a href="https://s.example/">svg a</a><foreignObject><a href="https://f.example/">fo</a></foreignObject></svg>'],
  ['a link in a MathML token', '<math><mi><a href="https://m.example/">mi</a></mi><mtext><b>t</b></mtext></math>'],
  ['breaking out of svg with a paragraph', '<svg><desc></desc><p><a href="https://p.example/">out</a></p></svg>'],
  ['misnested bold and link', '<b><a href="https://x.example/">link</b> more</a>'],
  ['a link around a block, closed inside it', '<a href="https://one.example/">one<div><a href="https://two.example/">two</a>three</div>four</a>'],
  ['a link between table rows', '<table><a href="https://x.example/">fostered</a><tr><td>cell</td></tr></table>'],
  ['a cell begun inside a link', '<table><tr><td><a href="https://x.example/">one<td>two</table>'],
  ['list items inside a link', '<ul><li><a href="https://x.example/">one<li>two</ul>'],
  ['a link in a select', '<select><a href="https://x.example/">in select</a></select>'],
  ['NUL in names and text', '<a\u0000 href="https://x.example/">a</a><a hr\u0000ef="https://y.example/">b</a><a href="https://z.example/">pay\u0000pal</a>'],
  ['a link in a textarea left open', `<textarea>${EVIL}`],
  ['an iframe left open', `<iframe>${EVIL}`],
  ['a link after a frameset', `<frameset></frameset>${EVIL}`],
  ['a link after a frameset begun after a replacement character', `&#xD800;<frameset>${EVIL}`],
  ['links around a closed svg', '<a href="https://x.example/">1<svg/><a href="https://y.example/">2</a>'],
  ['a link begun in a noscript inside a link', '<a href="https://x.example/">1<noscript>t<a href="https://y.example/">2</a>'],
  ['a link in a select inside a link', '<a href="https://x.example/">x<select><a href="https://y.example/">y</select>z'],
  ['a link copied into what a select shows', '<select><button><selectedcontent></selectedcontent></button><option><a href="https://x.example/">x</a></option></select>'],
  ['an end tag of svg in svg after a paragraph', '<svg></p><template><head><a href="https://x.example/" title=e3>x</a>'],
  ['a link in a math annotation of HTML', '<math><annotation-xml encoding=text/html><div><a href="https://x.example/">x</a></div></annotation-xml></math>'],
  ['attributes named by digits', '<a 1=2 href="https://x.example/">x</a><t/3>'],
];

/** Ordinary shapes of older mail writers: [name, body]. */
const ORDINARY = [
  ['unclosed paragraphs and fonts', '<font face="Arial"><p>Dear Ann,<p>See <a href="https://shop.example/">our shop</a>.<p>Bye</font>'],
  ['a button table in a link', '<a href="https://shop.example/buy"><table><tr><td style="background:#06c;color:#fff">Buy now</td></tr></table></a>'],
  ['Office paragraphs', '<div class=WordSection1><p class=MsoNormal>Hi<o:p></o:p></p><p class=MsoNormal><a href="mailto:ann@example.com">ann@example.com</a><o:p></o:p></p></div>'],
  ['conditional comments', '<!--[if mso]><table><tr><td><![endif]--><a href="https://x.example/">Read online</a><!--[if mso]></td></tr></table><![endif]-->'],
  ['centre and headings', '<center><h1><a href="https://news.example/">News</a></center><h2>More</h2>'],
  ['a link left open across cells', '<table><tr><td><a href="https://x.example/">one</td><td>two</td></tr></table>'],
];

/** Each body sanitised by the built archive, as the reader gets it. */
function sanitised(bodies) {
  const out = execFileSync('php', [path.join(REPO, 'tests/js/support/sanitise_both_ways.php'), path.join(REPO, 'dist/api.phar')], {
    input: JSON.stringify(bodies), env: { ...process.env, PELAGO_DATA_DIR: tempDir('reader-parse-data') }, maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(out.toString('utf8')).map(([withRules]) => withRules);
}

function corpus() {
  const dir = path.join(REPO, 'tests/fixtures/ordinary-mail');
  const mail = fs.readdirSync(dir).filter((f) => f.endsWith('.eml')).sort()
    .map((f) => [f, htmlOf(fs.readFileSync(path.join(dir, f), 'latin1'))]);
  return [...HOSTILE.map((c) => [...c, 'hostile']), ...ORDINARY.map((c) => [...c, 'ordinary']), ...mail.map((c) => [...c, 'ordinary'])];
}

test('every link the reader keeps is one Chromium builds from the raw body, with its address and text', async () => {
  const cases = corpus();
  const clean = sanitised(cases.map(([, body]) => body));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const verdicts = await page.evaluate(([cases, clean]) => {
      const XHTML = 'http://www.w3.org/1999/xhtml';
      const parse = (html) => new DOMParser().parseFromString(html, 'text/html');
      const address = (href) => { try { return new URL(href, 'https://base.invalid/').href; } catch { return href; } };
      // What a reader sees of a text: no invisible characters, runs of blanks as one.
      const seen = (text) => text.replace(/[\p{Cf}\u0000]/gu, '').replace(/\s+/g, ' ').trim();
      const linksOf = (doc) => [...doc.querySelectorAll('a[href]')].filter((a) => a.namespaceURI === XHTML)
        .map((a) => ({ href: address(a.getAttribute('href')), text: seen(a.textContent) }));
      return cases.map(([name, body, kind], i) => {
        const raw = parse(body);
        const theirs = linksOf(raw);
        // The sanitiser keeps links of these schemes only (a tel: link is drawn as its text).
        const kept = theirs.filter((t) => /^(https?|mailto):/i.test(t.href)).length;
        const ours = linksOf(parse(clean[i]));
        // A link split in pieces shows part of the text of one link of Chromium's.
        const strange = ours.filter((o) => !theirs.some((t) => t.href === o.href && t.text.includes(o.text)));
        const shownText = seen(raw.body.innerText || raw.body.textContent);
        return { name, kind, theirs: theirs.length, kept, ours: ours.length, strange, clean: clean[i].slice(0, 400), shownText: shownText.slice(0, 200) };
      });
    }, [cases, clean]);
    const failures = verdicts.filter((v) => v.strange.length > 0)
      .map((v) => `${v.name}: ${JSON.stringify(v.strange)} not among Chromium's links\n    reader: ${v.clean}`);
    const counted = (kind) => verdicts.filter((v) => v.kind === kind);
    const sum = (list, key) => list.reduce((n, v) => n + v[key], 0);
    for (const kind of ['hostile', 'ordinary']) {
      const list = counted(kind);
      console.log(`${kind}: ${list.length} bodies, Chromium builds ${sum(list, 'theirs')} links, the reader keeps ${sum(list, 'ours')}`);
    }
    assert.deepEqual(failures, []);
    // Ordinary mail keeps every link Chromium builds to an address the reader opens.
    for (const v of counted('ordinary')) assert.ok(v.ours >= v.kept, `${v.name}: ${v.ours} of ${v.kept} links kept`);
  } finally {
    await browser.close();
  }
});

/** Tables, lists and preformatted text Chromium draws whole, where the sanitiser's library drops a part: [name, body, text]. */
const DRAWN_WHOLE = [
  ['a table of a caption alone', '<table><caption>Caption alone</caption></table>', 'Caption alone'],
  ['a table of a head of rows alone', '<table><thead><tr><td>Head alone</td></tr></thead></table>', 'Head alone'],
  ['a table of an empty row and a caption after it', '<table><tr><caption>Caption after</caption></table>', 'Caption after'],
  ['a second caption', '<table><caption>First</caption><caption>Second caption</caption><tr><td>c</td></tr></table>', 'Second caption'],
  ['a caption holding a paragraph', '<table><caption>Caption before a paragraph<p>p</p></caption><tr><td>c</td></tr></table>', 'Caption before a paragraph'],
  ['text in a definition list', '<dl>Term-less text<dt>t</dt></dl>', 'Term-less text'],
  ['text in a menu', '<menu>Item-less text<li>i</li></menu>', 'Item-less text'],
  ['a font left open into preformatted text', '<p><font face="Arial">x</p><pre>Preformatted in a font</pre>', 'Preformatted in a font'],
];

test('text Chromium shows in the hostile shapes is shown by the reader', async () => {
  const shown = [['vertical tab after a tag name', 'Shown text'], ['style inside svg', 'Shown in svg'],
    ['script inside svg', 'Shown in svg script'], ['noembed inside math', 'Shown in math'], ['style inside math', 'Shown in math style'],
    ['quoted > in an xmp end tag', 'after'], ['escaped script data', 'after'], ['= before an attribute name', 'after'],
    ...DRAWN_WHOLE.map(([name, , text]) => [name, text])];
  const bodies = [...HOSTILE, ...DRAWN_WHOLE];
  const clean = sanitised(shown.map(([name]) => bodies.find(([n]) => n === name)[1]));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    for (const [i, [name, text]] of shown.entries()) {
      const body = bodies.find(([n]) => n === name)[1];
      const both = await page.evaluate(([raw, ours]) => {
        const text = (html) => { const d = document.createElement('div'); d.innerHTML = html; document.body.replaceChildren(d); return d.innerText; };
        return [text(new DOMParser().parseFromString(raw, 'text/html').body.innerHTML), text(ours)];
      }, [body, clean[i]]);
      assert.ok(both[0].includes(text), `${name}: Chromium shows "${text}"`);
      assert.ok(both[1].includes(text), `${name}: the reader shows "${text}" (${clean[i]})`);
    }
  } finally {
    await browser.close();
  }
});

/** Shapes where a tree builder of its own parts from a browser's, each the smallest body that showed it: [name, body]. */
const TREES = [
  ['a link closed by another inside a block', '<a href="https://1.example/">1<div><a href="https://2.example/">2</a>3</div>4</a>'],
  ['formatting misnested across a block', '<b>1<p>2</b>3</p>'],
  ['formatting misnested across a table cell', '<a><table><tr><td><a>x</td></tr></table>'],
  ['a fourth formatting element alike', '<b><b><b><b><p>x'],
  ['nobr inside nobr', '<nobr>a<nobr>b'],
  ['a block in a select', '<p>a<select><div>b</select>c'],
  ['formatting closed inside a select', '<b><select></b>t</select>u'],
  ['the chosen option shown in its select', '<select><button><selectedcontent></selectedcontent></button><option>a<b>b</b></option>'
    + '<option selected>c<i>d</i></option><option>e</option></select><select><button><selectedcontent></selectedcontent></button><option>f<option>g</select>'],
  ['a select inside a select', '<select><table><select><button><selectedcontent></selectedcontent></button><option><a>x</a>'],
  ['an option inside an option', '<option><select><button><selectedcontent></selectedcontent></button><option><a>x</a>'],
  ['input and hr in a select', '<select><option>a<hr>b<input>c'],
  ['search is no special element', '<a><search><a>x'],
  ['a doctype that ends quirks closes a p at a table', '<!DOCTYPE html><p>a<table><tr><td>b</table>'],
  ['a legacy doctype keeps quirks', '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN"><p>a<table><tr><td>b</table>'],
  ['end tags before the body', '</p></br><a>x'],
  ['blanks after the body reopen nothing', '<a><big href=x/></a></body>\r'],
  ['text between rows, a comment in it', '<table>t1<!-- -->t2<tr><td>c</table>'],
  ['blanks between rows stay in the table', '<table> <tr> <td>c</td> </tr> </table>'],
  ['a block in a column group', '<table><colgroup><blockquote>x'],
  ['a table in a caption', '<table><caption>a<table>b'],
  ['a form in a table inside a template', '<template><table><form><td>x</template>'],
  ['rows in a template', '<template><tr><td><a>x</a></template>y'],
  ['head elements after the head', '<head></head><meta><title>t</title>x'],
  ['noscript in the head', '<noscript><p>x</noscript>'],
  ['a body tag after text and a frameset after that', 'x<body dir=rtl><frameset>'],
  ['a paragraph end tag in svg', '<svg></p>t'],
  ['a line break end tag in svg', '<svg></br>t'],
  ['svg in a MathML token, HTML in its desc', '<math><mi><svg><desc><b>t'],
  ['CDATA in svg', '<svg><![CDATA[<b>x</b>]]></svg>'],
  ['a NUL right after a <', 'x<\u0000y'],
  ['a NUL between the head and the body', '<title></title>\u0000 x'],
  ['the first line break in preformatted text and a field', '<pre>\n\nx</pre><textarea>\n\ny</textarea><listing>\nz'],
  ['the first line break in preformatted text after a NUL, which is nothing there', '<pre>\0\0\n\nx</pre><table><td><listing>\0&#10;y</listing></table><pre>\0<!---->\nz'],
  ['list items across lists', '<li><ul><li>x</ul>y'],
  ['ruby', '<ruby>a<rt>b<rp>c</ruby>'],
  ['a button in a button', '<button><button>x'],
  ['a form in a form', '<form><form>x</form>y</form>z'],
];

/** The reader's tree and Chromium's of each body, each one node a line (reader-fuzz.js): [name, reader's, Chromium's]. */
async function bothTrees(page, cases) {
  const reader = startReader();
  try {
    const ours = await Promise.all(cases.map(([, body]) => reader.ask({ tree: body })));
    const theirs = await page.evaluate(chromiumSide, ['tree', cases.map(([, body]) => [body, ''])]);
    return cases.map(([name], i) => [name, ours[i].tree ?? ours[i].error, theirs[i]]);
  } finally {
    reader.stop();
  }
}

test('the reader builds the tree Chromium builds, for each shape that parted them and for generated hostile bodies', async () => {
  const generated = bodies(7, 400).map((pieces, i) => [`generated body ${i}`, pieces.join('')]);
  const cases = [...TREES, ...corpus().map(([name, body]) => [name, body]), ...generated];
  const browser = await launchBrowser();
  try {
    const trees = await bothTrees(await browser.newPage(), cases);
    const differ = trees.filter(([, ours, theirs]) => ours !== theirs).map(([name, ours, theirs], i) => {
      const a = ours.split('\n');
      const b = theirs.split('\n');
      const at = a.findIndex((line, j) => line !== b[j]);
      return `${name}: ${JSON.stringify(cases.find(([n]) => n === name)[1]).slice(0, 300)}\n    reader   ${a[at]}\n    chromium ${b[at]}`;
    });
    assert.deepEqual(differ, []);
  } finally {
    await browser.close();
  }
});

test('generated hostile bodies: every link the reader keeps is Chromium\'s, no text becomes markup, no text Chromium draws is lost', async () => {
  const generated = bodies(11, 400).map((pieces) => pieces.join(''));
  const reader = startReader();
  const browser = await launchBrowser();
  try {
    const ours = await Promise.all(generated.map((body) => reader.ask({ sanitise: body })));
    const page = await browser.newPage();
    const theirs = await page.evaluate(chromiumSide, ['reader', generated.map((body, i) => [body, ours[i].html ?? ''])]);
    // An address the sanitiser's library cut at a < or a quote is the same link, its address rewritten (not a parse).
    const faults = generated.map((body, i) => [body, verdict('reader', ours[i], theirs[i])])
      .filter(([, v]) => v !== null && !v.startsWith('('))
      .map(([body, v], i) => `${v}: ${JSON.stringify(body).slice(0, 300)}`);
    assert.deepEqual(faults, []);
  } finally {
    await browser.close();
    reader.stop();
  }
});
