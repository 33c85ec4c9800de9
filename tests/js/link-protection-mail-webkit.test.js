'use strict';
// Link Protection on ordinary mail (support/ordinary-mail.js) in WebKitGTK
// 4.1 under Xvfb, the engine the product ships on: each message's body as
// the real back end sanitised it goes into the reader's own frame document
// (its style, policy and script, handed the body as the reader hands it),
// and every link there is clicked (measured in the view's pixels, asked of
// the view through the application's bridge) and judged by Link Protection
// as the mail page judges it, once with pictures held and once
// with them shown (remote pictures from a loopback site, cid: pictures from
// the message). At most 1 of every 50 links may be cautioned in each state.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { PNG, seedCorpus, corpusVerdict } = require('./support/ordinary-mail');
const { REPO, STEP_LIMIT_MS } = require('./support/env');

// The shell's web-process extension, as the build leaves it beside the executable.
const WEB_EXTENSIONS = require('node:path').join(REPO, 'build', 'cmake', 'shell', 'web-extensions');

/** The body with each remote picture's address moved to the loopback site (links keep theirs). */
const picturesFrom = (html, origin) => html.replace(/(\bsrc\s*=\s*["']?|\bbackground\s*=\s*["']?|url\(\s*(?:&quot;|["'])?)https?:\/\//gi, `$1${origin}/`);

// Runs in the page: the reader's frame document handed one body, every link
// in it clicked (the click handed to the frame's own handler, which measures
// what the link shows in the view's pixels, asked of this page as the reader
// is asked) and judged as the mail page judges the frame's word.
const JUDGE_FRAME = `const f = document.createElement('iframe');
  f.style.cssText = 'width:820px;height:700px;border:0';
  const ready = new Promise((resolve) => window.addEventListener('message', function take(e) {
    if (e.source !== f.contentWindow || !e.data || e.data.type !== 'pelago:reader-frame-ready') return;
    window.removeEventListener('message', take);
    resolve(e.ports[0]);
  }));
  // The reader's part: the view's pixels where the frame is drawn, through the shell's bridge.
  const capture = (e) => {
    if (e.source !== f.contentWindow || !e.data || e.data.type !== 'pelago:reader-capture') return;
    const port = e.ports[0];
    const r = e.data.rect;
    const box = f.getBoundingClientRect();
    const x0 = Math.max(r.x, 0);
    const y0 = Math.max(r.y, 0);
    window.PelagoLinkProtection.captureView({ x: box.left + x0, y: box.top + y0,
      width: Math.min(r.x + r.width, f.clientWidth) - x0, height: Math.min(r.y + r.height, f.clientHeight) - y0 }).then((p) => {
      const rect = { x: p.rect.x - box.left, y: p.rect.y - box.top, width: p.rect.width, height: p.rect.height };
      port.postMessage({ ok: true, picture: { rect, width: p.width, height: p.height, data: p.data } }, [p.data.buffer]);
    }, (err) => port.postMessage({ ok: false, error: String(err) }));
  };
  window.addEventListener('message', capture);
  f.src = '/reader-frame.html';
  document.documentElement.appendChild(f);
  const port = await ready;
  port.postMessage({ html: a.html, remoteAllowed: a.remote, captureLimitMs: a.limit });
  const d = f.contentDocument;
  // The frame's own script leaves the body once the message is in.
  while (!d.body || d.querySelector('body > script')) await new Promise((r) => setTimeout(r, 20));
  await Promise.all([...d.images].map((i) => (i.complete ? null
    : new Promise((done) => { i.addEventListener('load', done); i.addEventListener('error', done); }))));
  const out = [];
  for (const l of d.querySelectorAll('a[href]')) {
    l.scrollIntoView({ block: 'center' });
    const r = [...l.getClientRects(), l.getBoundingClientRect()].find((b) => b.width >= 1 && b.height >= 1) || l.getBoundingClientRect();
    const told = new Promise((resolve) => window.addEventListener('message', function take(e) {
      if (e.source !== f.contentWindow || !e.data || e.data.type !== 'pelago:reader-link') return;
      window.removeEventListener('message', take);
      resolve(e.data.text);
    }));
    l.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0,
      clientX: r.left + Math.min(r.width, 8) / 2, clientY: (r.top + r.bottom) / 2 }));
    const text = await told;
    const v = window.PelagoLinkProtection.judge(l.getAttribute('href'), text);
    out.push({ href: l.getAttribute('href'), text, caution: !!(v && v.caution), reason: v ? v.reason : 'not opened' });
  }
  window.removeEventListener('message', capture);
  f.remove();
  return out;`;

test('Link Protection leaves ordinary mail alone, pictures held and shown, in WebKitGTK', async (t) => {
  let hits = 0;
  const site = http.createServer((req, res) => { hits++; res.writeHead(200, { 'Content-Type': 'image/png' }); res.end(PNG); });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  // With the application's web-process extension: the page's bridge asks the view for its own pixels.
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '900', '--extension', WEB_EXTENSIONS,
    '--api-origin', server.origin, '--view-origin', `http://127.0.0.1:${site.address().port}`]);
  t.after(async () => {
    await view.stop(); await server.stop(); await dovecot.stop();
    site.closeAllConnections();
    await new Promise((resolve) => site.close(resolve));
  });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const mails = await seedCorpus(server, dovecot, user, accountId);
  const origin = `http://127.0.0.1:${site.address().port}`;

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  // A document of our origin that sends no request of its own, signed in, with the mail page's judging scripts.
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  assert.equal(await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    for (const src of ['/js/vendor/tldts.min.js', '/js/vendor/confusables.js', '/js/vendor/punycode.js', '/js/well-known-names.js',
      '/js/link-seen.js', '/js/link-claims.js']) {
      const s = document.createElement('script');
      s.src = src;
      await new Promise((ok, fail) => { s.onload = ok; s.onerror = () => fail(new Error(src)); document.documentElement.appendChild(s); });
    }
    return r.status;`, { password: MASTER_PASSWORD }), 200);

  const states = { held: [], shown: [] };
  for (const { file, header } of mails) {
    const body = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: header.folder, account_id: accountId }))).data;
    const html = picturesFrom(body.html || '', origin);
    for (const [state, remote] of [['held', false], ['shown', true]]) {
      states[state].push(...(await run(JUDGE_FRAME, { html, remote, limit: STEP_LIMIT_MS })).map((r) => ({ file, ...r })));
    }
  }
  assert.ok(hits > 0, 'remote pictures were shown');
  const verdicts = [corpusVerdict('pictures held', states.held), corpusVerdict('pictures shown', states.shown)];
  t.diagnostic(verdicts.map((v) => v.line).join('\n'));
  assert.ok(states.held.length >= 100, `${states.held.length} links read`);
  assert.equal(verdicts.map((v) => v.failure).filter(Boolean).join('\n'), '');
});
