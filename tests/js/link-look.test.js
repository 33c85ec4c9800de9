'use strict';
// Links in ordinary mail draw as their authors wrote them. Each mail of the
// ordinary corpus (tests/fixtures/ordinary-mail) is opened through Dovecot
// and the built archive, and sanitised once more by the archive's own code
// without its rules inside links; both bodies are drawn in the reader's
// message frame, pictures held and shown, in Chromium and in WebKitGTK, and
// every link's box is compared pixel for pixel. Only the differences named in
// EXPECTED may differ, and each of them must. Both drawings of every mail and
// each differing link land in build/test-screenshots/link-look/.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { REPO, screenshotDir, tempDir, STEP_LIMIT_MS } = require('./support/env');
const { htmlOf } = require('./support/eml');

const CORPUS = path.join(REPO, 'tests/fixtures/ordinary-mail');
const FILES = fs.readdirSync(CORPUS).filter((f) => f.endsWith('.eml')).sort();
const WIDTH = 760;
// The mails of the corpus written right to left (their html or body says so).
const RIGHT_TO_LEFT = ['05-rtl-newsletter-he.eml'];
// The WebKitGTK display's height: every mail of the corpus fits.
const DISPLAY_HEIGHT = 4000;

/**
 * Links that may draw differently, each with why: [engine ('chromium',
 * 'webkitgtk' or 'both'), file, the link's text, pictures ('held', 'shown'
 * or 'both'), reason]. Every one must differ.
 */
const EXPECTED = [
  ['both', '01-shop-newsletter.eml', 'Now $1999', 'both',
    'a raised figure keeps the engine\'s own offset and a line as tall as its letters: its own offset (vertical-align:8px) '
    + 'and a line height of 0 could draw it over the line above; the price\'s line is drawn two pixels taller'],
];

/** Each document sanitised by the built archive in this process, [with the link rules, without them]. */
function bothWays(documents) {
  const out = execFileSync('php', [path.join(REPO, 'tests/js/support/sanitise_both_ways.php'), path.join(REPO, 'dist/api.phar')], {
    input: JSON.stringify(documents), env: { ...process.env, PELAGO_DATA_DIR: tempDir('link-look-data') }, maxBuffer: 64 * 1024 * 1024,
  });
  return JSON.parse(out.toString('utf8'));
}

/** The pixels of a PNG file as {width, height, data (RGBA bytes)}, through ImageMagick. */
function pixels(file) {
  const png = fs.readFileSync(file);
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  return { width, height, data: execFileSync('/usr/bin/convert', [file, '-depth', '8', 'rgba:-'], { maxBuffer: 1 << 30 }) };
}

/** The smallest box holding boxes a and b, on whole pixels. */
function around(a, b) {
  const x = Math.floor(Math.min(a.x, b.x));
  const y = Math.floor(Math.min(a.y, b.y));
  return { x, y, width: Math.ceil(Math.max(a.x + a.width, b.x + b.width)) - x, height: Math.ceil(Math.max(a.y + a.height, b.y + b.height)) - y };
}

/** How many pixels of box r differ between images x and y (outside either image: all of them). */
function differing(x, y, r) {
  if (r.x < 0 || r.y < 0 || r.x + r.width > Math.min(x.width, y.width) || r.y + r.height > Math.min(x.height, y.height)) return r.width * r.height;
  let n = 0;
  for (let row = r.y; row < r.y + r.height; row++) {
    for (let col = r.x; col < r.x + r.width; col++) {
      if (x.data.readUInt32BE((row * x.width + col) * 4) !== y.data.readUInt32BE((row * y.width + col) * 4)) n++;
    }
  }
  return n;
}

/** Saves box r of image file x above the same box of y, for a look. */
function saveDifference(name, xFile, yFile, r) {
  const crop = `${r.width}x${r.height}+${r.x}+${r.y}`;
  execFileSync('/usr/bin/convert', ['(', xFile, '-crop', crop, '+repage', ')', '(', yFile, '-crop', crop, '+repage', ')',
    '-background', '#ff00ff', '-splice', '0x4', '-append', path.join(screenshotDir(), 'link-look', name + '.png')]);
}

// In the frame's document (win, its window, and port, the port it offered): the body taken as the
// reader hands it over, and the boxes of its links once it is drawn.
const SHOW = `const doc = win.document;
  port.postMessage({ html: a.html, remoteAllowed: a.remote });
  const until = Date.now() + ${STEP_LIMIT_MS};
  // Until the body goes in, the frame's body holds its own script: the message is taken in a later
  // task, which a busy engine may run after the frames waited for below are drawn.
  const taken = () => doc.body.firstElementChild && !doc.body.querySelector('script');
  while (!taken() && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  if (!taken()) throw new Error('the frame never took the body');
  await doc.fonts.ready;
  await Promise.all([...doc.images].map((i) => (i.complete ? null : new Promise((r) => { i.onload = r; i.onerror = r; }))));
  // Pictures behind boxes too: each loaded (or refused) before the drawing is taken.
  const backgrounds = [...doc.body.querySelectorAll('*')].flatMap((e) => [...win.getComputedStyle(e).backgroundImage.matchAll(/url\\("([^"]+)"\\)/g)].map((m) => m[1]));
  await Promise.all(backgrounds.map((src) => new Promise((r) => { const i = new win.Image(); i.onload = r; i.onerror = r; i.src = src; })
    .then(() => { const i = new win.Image(); i.src = src; return i.decode().catch(() => null); })));
  // Decoded too: an engine may paint a loaded picture only once it is decoded, frames later.
  await Promise.all([...doc.images].map((i) => i.decode().catch(() => null)));
  await new Promise((r) => win.requestAnimationFrame(() => win.requestAnimationFrame(r)));
  // What each link draws: its own boxes and those of everything in it (a raised figure, a picture).
  return { height: doc.documentElement.scrollHeight,
    direction: { page: win.getComputedStyle(doc.body).direction, message: win.getComputedStyle(doc.body.firstElementChild).direction },
    links: [...doc.querySelectorAll('a')].map((l) => {
    const boxes = [l, ...l.querySelectorAll('*')].flatMap((e) => [...e.getClientRects()]).filter((r) => r.width > 0 && r.height > 0);
    const left = Math.min(...boxes.map((r) => r.left));
    const top = Math.min(...boxes.map((r) => r.top));
    return { text: l.textContent.replace(/\\s+/g, ' ').trim() || (l.querySelector('img') ? l.querySelector('img').alt : ''),
      x: left + win.scrollX, y: top + win.scrollY,
      width: boxes.length ? Math.max(...boxes.map((r) => r.right)) - left : 0, height: boxes.length ? Math.max(...boxes.map((r) => r.bottom)) - top : 0 };
  }) };`;
// Before the frame's script runs: the port it offers its parent (here, itself) for the body.
const CATCH_PORT = `window.__pelagoPort = new Promise((resolve) => window.addEventListener('message', (e) => {
  if (e.data && e.data.type === 'pelago:reader-frame-ready') resolve(e.ports[0]);
}));`;

/** A remote picture of the corpus as a data: address: a coloured block of its own, the same in every drawing. */
const pictures = new Map();
function picture(url) {
  if (!pictures.has(url)) {
    let hash = 0;
    for (const c of url) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
    const colour = `#${(hash & 0xffffff).toString(16).padStart(6, '0')}`;
    pictures.set(url, `data:image/png;base64,${execFileSync('/usr/bin/convert', ['-size', '64x48', `xc:${colour}`, 'png:-']).toString('base64')}`);
  }
  return pictures.get(url);
}

/**
 * A body as drawn once its pictures are shown: each remote picture (an
 * image's source, a box's background) answered as its sender's server
 * would, without leaving the machine or waiting on a name that resolves
 * nowhere, in both engines alike.
 */
const withPictures = (html) => html.replace(/(src="|url\(&quot;)(https:\/\/[^"&]+)/g, (m, lead, url) => lead + picture(url));

/**
 * Compares the links of every mail drawn both ways by draw(mail, html,
 * remote) -> {file (a PNG of the whole body), links}; returns the links
 * that differ as "file|text|state" with their pixel counts.
 */
async function compare(engine, mails, draw) {
  const found = new Map();
  let compared = 0;
  for (const remote of [false, true]) {
    const state = remote ? 'shown' : 'held';
    for (const mail of mails) {
      const shown = remote ? withPictures : (html) => html;
      const a = await draw(mail, shown(mail.withRules), remote, `${engine}-${mail.file}-${state}-with-rules`);
      const b = await draw(mail, shown(mail.withoutRules), remote, `${engine}-${mail.file}-${state}-without`);
      // A right-to-left mail is drawn right to left inside the message; the page around it keeps its own direction.
      assert.deepEqual(a.direction, { page: 'ltr', message: RIGHT_TO_LEFT.includes(mail.file) ? 'rtl' : 'ltr' }, `${engine}: ${mail.file}`);
      assert.deepEqual(a.links.map((l) => l.text), b.links.map((l) => l.text), `${engine}: the same links in ${mail.file}`);
      const x = pixels(a.file);
      const y = pixels(b.file);
      a.links.forEach((link, i) => {
        // The same place in both drawings: what either of them draws for the link.
        const box = around(link, b.links[i]);
        if (box.width < 1 || box.height < 1) return;
        compared++;
        const n = differing(x, y, box);
        if (n === 0) return;
        found.set(`${mail.file}|${link.text}|${state}`, n);
        saveDifference(`${engine}-${mail.file}-${state}-${i}`, a.file, b.file, box);
      });
    }
  }
  return { found, compared };
}

/** The differences found against EXPECTED: '' when they are the same. */
function unexpected(engine, found) {
  const named = new Set(EXPECTED.filter(([where]) => where === engine || where === 'both').flatMap(([, file, text, pictures]) =>
    (pictures === 'both' ? ['held', 'shown'] : [pictures]).map((s) => `${file}|${text}|${s}`)));
  const extra = [...found.keys()].filter((k) => !named.has(k)).map((k) => `${engine}: ${k} differs by ${found.get(k)} pixels`);
  const gone = [...named].filter((k) => !found.has(k)).map((k) => `${engine}: ${k} was named as different and draws the same`);
  return [...extra, ...gone].join('\n');
}

test('links in ordinary mail draw as their authors wrote them', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const raws = FILES.map((f) => fs.readFileSync(path.join(CORPUS, f)));
  for (const raw of raws) await dovecot.append(user, 'INBOX', raw);
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  // Appended in order: the mails' UIDs come in the same order.
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data
    .sort((x, y) => Number(x.uid) - Number(y.uid));
  assert.equal(listed.length, FILES.length);
  const both = bothWays(raws.map((raw) => htmlOf(raw)));
  const mails = [];
  for (const [i, file] of FILES.entries()) {
    const header = listed[i];
    const body = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: 'INBOX', account_id: accountId }))).data;
    // What is compared is what the reader gets: the walk's document sanitised here is the body the back end served.
    if (both[i][0] !== body.html) {
      const saved = path.join(screenshotDir(), 'link-look', file);
      fs.mkdirSync(path.dirname(saved), { recursive: true });
      fs.writeFileSync(`${saved}.served.html`, body.html);
      fs.writeFileSync(`${saved}.here.html`, both[i][0]);
      assert.fail(`${file}: the body the back end served is not its document sanitised here (both saved as ${saved}.*.html)`);
    }
    mails.push({ file, withRules: body.html, withoutRules: both[i][1] });
  }
  fs.mkdirSync(path.join(screenshotDir(), 'link-look'), { recursive: true });

  await t.test('in Chromium', async (tt) => {
    const browser = await launchBrowser();
    try {
      const s = await openPage(browser, server, null, { viewport: { width: WIDTH, height: 900 }, bridge: { absent: true }, session: false });
      const draw = async (mail, html, remote, name) => {
        await s.page.addInitScript(CATCH_PORT);
        await s.page.goto(server.url('/reader-frame.html'), { waitUntil: 'load' });
        const shown = await s.page.evaluate(`(async () => { const a = ${JSON.stringify({ html, remote })};
          const win = window; const port = await window.__pelagoPort; ${SHOW} })()`);
        const file = path.join(screenshotDir(), 'link-look', `${name}.png`);
        await s.page.screenshot({ path: file, fullPage: true });
        return { file, links: shown.links, direction: shown.direction };
      };
      const { found, compared } = await compare('chromium', mails, draw);
      tt.diagnostic(`Chromium: ${compared} link boxes compared, ${found.size} differ: ${[...found.keys()].join('; ')}`);
      assert.equal(unexpected('chromium', found), '');
      assert.deepEqual(s.pageErrors, []);
      await s.close();
    } finally {
      await browser.close();
    }
  });

  await t.test('in WebKitGTK', async (tt) => {
    // Tall enough for the longest mail: the display is photographed whole.
    const view = await startLauncher('webkit_view.py', ['--width', String(WIDTH), '--height', String(DISPLAY_HEIGHT)]);
    try {
      const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
      const draw = async (mail, html, remote, name) => {
        // The frame document in a frame of a page of ours, its parent taking its port as the reader does.
        await view.cmd('load', { url: server.url('/css/fonts.css') });
        await run(`document.documentElement.style.cssText = 'margin:0;padding:0;overflow:hidden';
          document.body.style.cssText = 'margin:0;padding:0';
          document.body.textContent = '';
          const frame = document.createElement('iframe');
          frame.id = 'body-frame';
          frame.style.cssText = 'border:0;display:block;width:${WIDTH}px;height:${DISPLAY_HEIGHT}px';
          window.__pelagoPort = new Promise((resolve) => window.addEventListener('message', (e) => {
            if (e.data && e.data.type === 'pelago:reader-frame-ready') resolve(e.ports[0]);
          }));
          frame.src = '/reader-frame.html';
          document.body.appendChild(frame);
          await new Promise((r) => frame.addEventListener('load', r, { once: true }));`);
        const file = path.join(screenshotDir(), 'link-look', `${name}.png`);
        // The display is photographed while the view does not draw: the drawing counts once it
        // differs from the empty frame and three photographs in a row agree (a picture behind a
        // box may be painted a frame after the rest).
        await view.cmd('snapshot', { path: file });
        const empty = fs.readFileSync(file);
        const shown = await run(`const win = document.getElementById('body-frame').contentWindow;
          const port = await window.__pelagoPort;
          ${SHOW}`, { html, remote });
        assert.ok(shown.height <= DISPLAY_HEIGHT, `${mail.file} fits the display (${shown.height} px)`);
        let previous = empty;
        let agreeing = 0;
        for (const until = Date.now() + STEP_LIMIT_MS; ;) {
          await view.cmd('snapshot', { path: file });
          const now = fs.readFileSync(file);
          agreeing = !now.equals(empty) && now.equals(previous) ? agreeing + 1 : 0;
          if (agreeing === 2) break;
          assert.ok(Date.now() < until, `${name}: the drawing settles`);
          previous = now;
        }
        return { file, links: shown.links, direction: shown.direction };
      };
      const { found, compared } = await compare('webkitgtk', mails, draw);
      tt.diagnostic(`WebKitGTK: ${compared} link boxes compared, ${found.size} differ: ${[...found.keys()].join('; ')}`);
      assert.equal(unexpected('webkitgtk', found), '');
    } finally {
      await view.stop();
    }
  });
});
