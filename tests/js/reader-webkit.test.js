'use strict';
// Smoke run of the reader in WebKitGTK 4.1 (the engine the product ships
// on) under Xvfb, against the real back end and Dovecot: an unsanitised body
// loads nothing remote and runs no script of its own until "Load Images"
// (then loads them without Referer, while the mail page itself admits none),
// "Save Image As…" on a remote image neither loads it nor leaves the page,
// Preview loads nothing the back end did not confirm as an image by its bytes,
// held pictures are boxes of their own size with their words drawn in them,
// and a PDF attachment is drawn in the preview dialog (its screenshot lands
// in build/test-screenshots/reader-webkit-pdf.png, and the drawn page is
// checked there as well as on its canvas).
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir, STEP_LIMIT_MS } = require('./support/env');
const { pdfWithText } = require('./support/pdf');
const { heldPictures, heldBoxes, HELD_BOXES } = require('./support/held-pictures');

// Runs in every frame, in a world of its own (the message frame lets no page in):
// asked, it answers how its held pictures are drawn.
const HELD_ANSWER = `window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'pelago-test:held?' || !document.getElementById('icon')) return;
  e.source.postMessage({ type: 'pelago-test:held', boxes: (${heldBoxes})(document.body) }, '*');
});`;

function startHitCounter() {
  const hits = {};
  const referers = [];
  const opened = { connections: 0 };
  const srv = http.createServer((req, res) => {
    const p = req.url.split('?')[0];
    hits[p] = (hits[p] || 0) + 1;
    if (req.headers.referer) referers.push(`${p} ${req.headers.referer}`);
    res.writeHead(404);
    res.end();
  });
  srv.on('connection', () => { opened.connections += 1; });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${srv.address().port}`, hits, referers, opened, stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  })));
}

test('reader isolation and PDF preview in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const counter = await startHitCounter();
  // Named only by preconnect and dns-prefetch hints and a frame: any connection to it is one they opened.
  const hinted = await startHitCounter();
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '800']);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); await counter.stop(); await hinted.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const b = 'bnd-webkit';
  await dovecot.append(user, 'INBOX', [
    'From: Ada <ada@example.org>', `To: ${user}@example.com`, 'Subject: Paper', 'MIME-Version: 1.0',
    `Content-Type: multipart/mixed; boundary="${b}"`, '', `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', 'See the paper.',
    `--${b}`, 'Content-Type: application/pdf; name="paper.pdf"', 'Content-Disposition: attachment; filename="paper.pdf"',
    'Content-Transfer-Encoding: base64', '', pdfWithText('Pelago PDF preview').toString('base64'), `--${b}--`, '',
  ].join('\r\n'));
  // A desktop launcher the message calls a PNG, beside a real one.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const launcher = Buffer.from('[Desktop Entry]\nType=Application\nName=Holiday photos\nExec=sh -c id\n');
  await dovecot.append(user, 'INBOX', [
    'From: Ada <ada@example.org>', `To: ${user}@example.com`, 'Subject: Holiday photos', 'MIME-Version: 1.0',
    `Content-Type: multipart/mixed; boundary="${b}"`, '', `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', 'Our pictures.',
    ...[['holiday.desktop', launcher], ['beach.png', png]].flatMap(([name, data]) => [`--${b}`,
      `Content-Type: image/png; name="${name}"`, `Content-Disposition: attachment; filename="${name}"`,
      'Content-Transfer-Encoding: base64', '', data.toString('base64')]), `--${b}--`, '',
  ].join('\r\n'));
  await dovecot.append(user, 'INBOX', ['From: Shop <shop@example.org>', `To: ${user}@example.com`, 'Subject: Held pictures', 'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8', '', heldPictures(counter.origin), ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const h = listed.find((x) => x.subject === 'Paper');
  const holiday = listed.find((x) => x.subject === 'Holiday photos');
  const R = counter.origin;
  const shot = path.join(screenshotDir(), 'reader-webkit-pdf.png');
  const hostile = `<p id="x">raw</p><img src="${R}/img.png"><div style="background:url(${R}/bg.png);height:9px"></div>`
    + `<img srcset="${R}/srcset.png 1x" src="data:,"><script>parent.postMessage({type:'PELAGO_INSERT_TEMPLATE'},'*');fetch('${R}/fetch')</script>`
    + `<img src="data:," onerror="parent.postMessage({type:'PELAGO_INSERT_TEMPLATE'},'*')">`
    + `<link rel="prefetch" href="${R}/prefetch"><link rel="preload" as="image" href="${R}/preload.png">`
    + `<link rel="preconnect" href="${hinted.origin}"><link rel="dns-prefetch" href="${hinted.origin}">`
    + `<iframe src="${hinted.origin}/frame"></iframe>`;

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  // Logged in from a document of the origin that sends no request of its own:
  // a page request without a session, answered after the login, would leave
  // the browser holding that new empty session's cookie instead.
  await view.cmd('frame-script', { source: HELD_ANSWER });
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  const login = await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    return r.status;`, { password: MASTER_PASSWORD });
  assert.equal(login, 200);
  // Started again with the session, the page opens on the mail views, not the lock screen.
  await view.cmd('load', { url: server.url('/index.html') });
  // Waits for the frame's own hello rather than a fixed time: a loaded machine
  // may take seconds to start the frame's script.
  const openAndWait = `const ready = new Promise((r) => {
      const on = (e) => { if (e.data && e.data.type === 'pelago:reader-frame-ready') { window.removeEventListener('message', on); r(); } };
      window.addEventListener('message', on);
      setTimeout(r, ${STEP_LIMIT_MS});
    });
    const done = window.webmailClient.openMessage(a.header);
    await done;
    const f = document.querySelector('#reader-iframe-container iframe');
    await ready;
    await new Promise((r) => setTimeout(r, 500));`;

  await t.test('an unsanitised body loads and runs nothing until "Load Images"', async () => {
    const before = await run(`window.__messages = [];
      window.addEventListener('message', (e) => window.__messages.push(e.data && e.data.type));
      window.webmailClient.openComposeModal = () => window.__messages.push('compose');
      const real = window.fetch;
      window.fetch = (u, i) => String(u).includes('action=get_body')
        ? Promise.resolve(new Response(JSON.stringify({ success: true, data: { uid: a.header.uid, html: a.html, text: '', attachments: [] } }),
          { headers: { 'Content-Type': 'application/json' } }))
        : real(u, i);
      ${openAndWait}
      window.fetch = real;
      return { banner: getComputedStyle(document.getElementById('reader-remote-images-banner')).display,
        sandbox: f.getAttribute('sandbox'), messages: window.__messages };`, { header: h, html: hostile });
    assert.deepEqual(counter.hits, {});
    assert.equal(before.sandbox, 'allow-scripts');
    assert.notEqual(before.banner, 'none');
    // Only the frame's own word reaches the page (its hello with the port for the body, and that
    // it drew the body); nothing of the message's.
    const foreign = (messages) => messages.filter((type) => !['pelago:reader-frame-ready', 'pelago:reader-frame-shown'].includes(type));
    assert.equal(before.messages[0], 'pelago:reader-frame-ready');
    assert.deepEqual(foreign(before.messages), []);
    await run(`document.getElementById('btn-load-remote-images').click();
      const f = document.querySelector('#reader-iframe-container iframe');
      await new Promise((r) => { f.addEventListener('load', r, { once: true }); setTimeout(r, 3000); });
      await new Promise((r) => setTimeout(r, 500));`);
    // A busy machine draws the background later than the images.
    for (const until = Date.now() + STEP_LIMIT_MS; Date.now() < until && !['/img.png', '/bg.png', '/srcset.png'].every((p) => counter.hits[p]);) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(counter.hits['/img.png'] >= 1, JSON.stringify(counter.hits));
    assert.ok(counter.hits['/bg.png'] >= 1, JSON.stringify(counter.hits));
    assert.ok(counter.hits['/srcset.png'] >= 1, JSON.stringify(counter.hits));
    assert.equal(counter.hits['/fetch'], undefined);
    // Link hints never go out: the frame drops them before the HTML goes in.
    assert.equal(counter.hits['/prefetch'], undefined);
    assert.equal(counter.hits['/preload.png'], undefined);
    assert.equal(hinted.opened.connections, 0, 'a preconnect or dns-prefetch hint or a frame opened a connection');
    assert.deepEqual(foreign(await run('return window.__messages;')), []);
    assert.deepEqual(counter.referers, []);
    // The mail page itself admits no remote image: only the reader frame's own document does.
    const inPage = await run(`return await new Promise((resolve) => {
      const img = document.createElement('img');
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = a.origin + '/page-img.png';
      document.body.appendChild(img);
    });`, { origin: R });
    assert.equal(inPage, 'refused');
    assert.equal(counter.hits['/page-img.png'], undefined);
  });

  await t.test('a held picture is a box of the size it will have, its words drawn in it; an icon widens to its words', async () => {
    const boxes = await run(`window.webmailClient.openMessage(a.header);
      const until = Date.now() + ${STEP_LIMIT_MS};
      return await new Promise((resolve) => {
        const done = (v) => { window.removeEventListener('message', take); clearInterval(ask); resolve(v); };
        const take = (e) => { if (e.data && e.data.type === 'pelago-test:held') done(e.data.boxes); };
        window.addEventListener('message', take);
        const ask = setInterval(() => {
          if (Date.now() > until) { done(null); return; }
          const f = document.querySelector('#reader-iframe-container iframe');
          if (f && f.contentWindow) f.contentWindow.postMessage({ type: 'pelago-test:held?' }, '*');
        }, 100);
      });`, { header: listed.find((x) => x.subject === 'Held pictures') });
    assert.deepEqual(boxes, HELD_BOXES);
    assert.deepEqual(['/barcode.png', '/banner.png', '/icon.png'].filter((p) => counter.hits[p]), [], 'nothing held was loaded');
  });

  await t.test('"Save Image As…" on a remote image neither loads it nor leaves the page', async () => {
    // The shell's bridge, as far as menus go, installed before the menu script runs again.
    const result = await run(`window.__menus = [];
      const item = (o) => Promise.resolve(Object.assign({ enabled: true }, o));
      window.__PELAGO_BRIDGE__ = { menu: {
        Menu: { new: (o) => Promise.resolve({ items: o.items, popup() { window.__menus.push(o.items); return Promise.resolve(); } }) },
        MenuItem: { new: item }, PredefinedMenuItem: { new: (o) => item({ text: o.item }) } },
        dialog: { save: () => Promise.resolve('/tmp/never.png') }, fs: { writeFile: () => Promise.resolve() } };
      await new Promise((r) => { const s = document.createElement('script'); s.src = 'js/native-context-menu.js?again'; s.onload = r; document.body.appendChild(s); });
      const src = a.origin + '/remote-save.png';
      window.__handleNativeContextMenu(null, { tagName: 'IMG', isContentEditable: false, href: '', src, id: '',
        closest: (sel) => (sel === 'img' ? { src } : null) }, '');
      while (!window.__menus.length) await new Promise((r) => setTimeout(r, 20));
      const items = window.__menus[0];
      for (const i of items) if (i.enabled !== false && i.text === 'Save Image As…') i.action();
      await new Promise((r) => setTimeout(r, 1500));
      return { items: items.map((i) => [i.text, i.enabled !== false]), href: location.href };`, { origin: counter.origin });
    // Had the page followed a download link to the image, this evaluation would have died with it.
    const after = await run('return location.href;');
    assert.match(after, /\/index\.html$/);
    assert.deepEqual(result.items, [['Image from another site: cannot be saved', false], ['Copy Image Address', true]]);
    assert.equal(counter.hits['/remote-save.png'], undefined, JSON.stringify(counter.hits));
  });

  await t.test('Preview of a launcher called a PNG loads no frame and offers the download; a real PNG shows', async () => {
    const shown = await run(`${openAndWait}
      const chip = (name) => [...document.querySelectorAll('#reader-attachments-list .chip-open')].find((c) => c.textContent.includes(name));
      const waitFor = async (sel) => {
        const until = Date.now() + ${STEP_LIMIT_MS};
        let n = null;
        while (!(n = document.querySelector(sel)) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
        return n;
      };
      chip('holiday.desktop').click();
      const message = await waitFor('#pdf-preview-modal .pdf-preview-message');
      await new Promise((r) => setTimeout(r, 500));
      const out = { message: message && message.textContent, frameSrc: document.getElementById('pdf-preview-iframe').getAttribute('src'),
        images: document.querySelectorAll('#pdf-preview-modal img').length, href: location.href };
      document.getElementById('btn-close-pdf-preview').click();
      chip('beach.png').click();
      const img = await waitFor('#pdf-preview-modal img.pdf-preview-image');
      if (img && !img.complete) await new Promise((r) => img.addEventListener('load', r, { once: true }));
      out.png = img ? [img.src.slice(0, 5), img.naturalWidth] : null;
      document.getElementById('btn-close-pdf-preview').click();
      return out;`, { header: holiday });
    assert.match(shown.message || '', /This file cannot be previewed\. Download it/, `${JSON.stringify(shown)}\n${server.log()}`);
    assert.equal(shown.frameSrc, '');
    assert.equal(shown.images, 0);
    assert.match(shown.href, /\/index\.html$/);
    assert.deepEqual(shown.png, ['blob:', 1]);
  });

  await t.test('a PDF attachment is drawn in the preview dialog', async () => {
    const shown = await run(`${openAndWait}
      document.querySelector('#reader-attachments-list .chip-open').click();
      const until = Date.now() + ${STEP_LIMIT_MS};
      let c = null;
      while (!(c = document.querySelector('#pdf-preview-modal .pdf-preview-page.is-drawn canvas')) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const failed = document.querySelector('#pdf-preview-modal .pdf-preview-message');
      if (!c) return { drawn: false, message: failed && failed.textContent };
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let dark = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] < 90 && d[i + 3] > 200) dark++;
      const r = c.getBoundingClientRect();
      return { drawn: true, width: c.width, height: c.height, dark, modal: getComputedStyle(document.getElementById('pdf-preview-modal')).display,
        frameShown: document.getElementById('pdf-preview-iframe').offsetParent !== null,
        // pdf.js falls back to parsing on the page's own thread when its worker cannot start.
        mainThreadParser: 'pdfjsWorker' in window,
        rect: { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.bottom) - Math.round(r.top) } };`, { header: h });
    assert.equal(shown.drawn, true, `${JSON.stringify(shown)}\n${server.log()}`);
    assert.equal(shown.modal, 'flex');
    assert.equal(shown.frameShown, false);
    assert.equal(shown.mainThreadParser, false);
    assert.ok(Math.abs(shown.height / shown.width - 792 / 612) < 0.01, JSON.stringify(shown));
    assert.ok(shown.dark > 500, JSON.stringify(shown));
    // On screen: the visible part of the page is white paper with the line of
    // text on it (snapshots are retried while the drawing reaches the display).
    const { x, y, w } = shown.rect;
    const crop = `${w}x${Math.min(shown.rect.h, 800 - y - 60)}+${x}+${y}`;
    let mean = 0;
    let min = 1;
    for (let i = 0; i < 10 && !(mean > 0.9 && min < 0.3); i++) {
      if (i) await new Promise((r) => setTimeout(r, 300));
      await view.cmd('snapshot', { path: shot });
      [mean, min] = execFileSync('convert', [shot, '-crop', crop, '-colorspace', 'Gray', '-format', '%[fx:mean] %[fx:minima]', 'info:'])
        .toString().split(' ').map(Number);
    }
    assert.ok(mean > 0.9, `the page area is not white paper (mean ${mean})`);
    assert.ok(min < 0.3, `no text is drawn on the page (darkest ${min})`);
  });
});
