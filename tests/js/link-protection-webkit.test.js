'use strict';
// Link Protection's tables (support/link-tables.js) once in
// WebKitGTK 4.1 (the engine the product ships on) under Xvfb: its Unicode
// folding, property escapes and computed styles are the engine's own. The
// mail comes through Dovecot and the real back end; each link is clicked
// with a real X click in the sandboxed message frame, where the engine draws
// it (found by a script of the test's own in the frame, see WHERE), one row
// at a time (where a row fails, a screenshot lands in build/test-screenshots/link-protection-webkit.png).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir, STEP_LIMIT_MS } = require('./support/env');
const { LINK_ROWS, verdict } = require('./support/link-tables');
const { OWN_ADDRESS } = require('./fixtures/link-protection-cases');

/** An attribute's text with the character references the back end writes decoded. */
const entities = (v) => v.replace(/&(?:#x([\da-f]+)|#(\d+)|(amp|quot|lt|gt|apos));/gi, (m, hex, dec, name) => (hex || dec
  ? String.fromCodePoint(parseInt(hex || dec, hex ? 16 : 10)) : { amp: '&', quot: '"', lt: '<', gt: '>', apos: "'" }[name.toLowerCase()]));


// Runs in every frame, in the test's own script world: asked by the page
// for a link (by id), it scrolls the link into view and answers where it is
// drawn on top, in the frame's viewport: along the middle of its first box
// (its own, else its contents'), as a click in the Chromium run lands, else
// along any of its boxes (a picture may be drawn under what follows it).
// A piece of a link the back end split around blocks that draws nothing
// stands for the first of its pieces that does.
const WHERE = `window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'pelago-test:where?') return;
  let a = document.getElementById(e.data.id);
  let at = null;
  const n = a && a.getAttribute('data-pelago-link');
  const drawn = (p) => [...p.getClientRects()].some((b) => b.width >= 2 && b.height >= 2);
  if (n && !drawn(a) && !a.textContent.trim() && !a.querySelector('img')) {
    a = [...document.querySelectorAll('a[data-pelago-link]')]
      .find((p) => p.getAttribute('data-pelago-link') === n && p.getAttribute('href') === a.getAttribute('href') && drawn(p)) || a;
  }
  if (a) {
    a.scrollIntoView({ block: 'center' });
    const range = document.createRange();
    range.selectNodeContents(a);
    const boxes = [...a.getClientRects(), ...range.getClientRects(), ...[...a.querySelectorAll('*')].map((n) => n.getBoundingClientRect())]
      .filter((b) => b.width >= 2 && b.height >= 2 && b.right > 0 && b.bottom > 0);
    const onTop = (b, share) => {
      const y = b.top + b.height * share;
      for (let x = Math.max(b.left, 0) + 1; x < b.right; x += 4) {
        const hit = document.elementFromPoint(x, y);
        if (hit && a.contains(hit)) return { x, y };
      }
      return null;
    };
    at = boxes.length ? onTop(boxes[0], 0.5) : null;
    for (const b of boxes) for (const share of [0.5, 0.25, 0.75, 0.1, 0.9]) at = at || onTop(b, share);
    if (!at && boxes.length) at = { x: Math.max(boxes[0].left, 0) + Math.min(boxes[0].width, 12) / 2, y: (boxes[0].top + boxes[0].bottom) / 2 };
  }
  e.source.postMessage({ type: 'pelago-test:here', id: e.data.id, at }, '*');
});`;

// Runs in every frame beside WHERE: asked for a link (by id), answers what
// the frame's own hit test finds on top of the start of its first box.
const ON_TOP = `window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'pelago-test:on-top?') return;
  const a = document.getElementById(e.data.id);
  let onTop = null;
  if (a) {
    a.scrollIntoView({ block: 'center' });
    const r = [...a.getClientRects(), ...[...a.querySelectorAll('*')].map((n) => n.getBoundingClientRect())]
      .find((b) => b.width >= 1 && b.height >= 1 && b.right > 0);
    const hit = r && document.elementFromPoint(Math.max(r.left, 0) + 2, (r.top + r.bottom) / 2);
    onTop = hit ? hit.className || hit.tagName : '';
  }
  e.source.postMessage({ type: 'pelago-test:on-top', id: e.data.id, onTop }, '*');
});`;

// Runs in the page: what the message frame's hit test finds on top of link a.id ('' when nothing, null when no answer came).
const ON_TOP_OF = `const until = Date.now() + ${STEP_LIMIT_MS};
  return await new Promise((resolve) => {
    let f = null;
    const done = (v) => { window.removeEventListener('message', take); clearInterval(ask); resolve(v); };
    const take = (e) => {
      if (f && e.source === f.contentWindow && e.data && e.data.type === 'pelago-test:on-top' && e.data.id === a.id && e.data.onTop !== null) done(e.data.onTop);
    };
    window.addEventListener('message', take);
    const ask = setInterval(() => {
      if (Date.now() > until) { done(null); return; }
      f = document.querySelector('#reader-iframe-container iframe');
      if (f && f.contentWindow) f.contentWindow.postMessage({ type: 'pelago-test:on-top?', id: a.id }, '*');
    }, 100);
  });`;

// A line of 10,000 elements (a click on it once froze the page for tens of
// seconds in the engine's own hit test).
const FULL_LINE = `<div style="white-space:nowrap"><a id="ten-thousand" href="https://shop.example.org/">${'<span>a</span>'.repeat(10000)}</a></div>`;

// Runs in the page: where the message frame draws link a.id, in the view;
// asked until the frame has the message in and answers with a place.
const DRAWN_AT = `const until = Date.now() + ${STEP_LIMIT_MS};
  let f = null;
  const at = await new Promise((resolve) => {
    const done = (v) => { window.removeEventListener('message', take); clearInterval(ask); resolve(v); };
    const take = (e) => {
      if (f && e.source === f.contentWindow && e.data && e.data.type === 'pelago-test:here' && e.data.id === a.id && e.data.at) done(e.data.at);
    };
    window.addEventListener('message', take);
    const ask = setInterval(() => {
      if (Date.now() > until) { done(null); return; }
      f = document.querySelector('#reader-iframe-container iframe');
      if (f && f.contentWindow) f.contentWindow.postMessage({ type: 'pelago-test:where?', id: a.id }, '*');
    }, 100);
  });
  if (!at) return null;
  const b = f.getBoundingClientRect();
  return { x: b.left + at.x, y: b.top + at.y };`;

test('Link Protection reads link text as shown, in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '900']);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, { email: OWN_ADDRESS });
  // Laid out as the Chromium run lays them out (link-protection.test.js).
  const html = LINK_ROWS.map((row, i) => `<div style="margin:8px 0">${row.html(`c${i}`)}</div>`).join('\n');
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Links as shown',
    'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n'));
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: A full line',
    'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', FULL_LINE, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const header = listed.find((x) => x.subject === 'Links as shown');
  const fullLine = listed.find((x) => x.subject === 'A full line');
  // Each row's address as the back end left it (it drops a user name before
  // the host, and keeps no address of a scheme it does not allow, tel:).
  const body = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: header.folder, account_id: accountId }))).data.html;
  const hrefs = new Map([...body.matchAll(/<a\b[^>]*\sid="c(\d+)"[^>]*>/g)].map((m) => {
    const href = /\shref="([^"]*)"/.exec(m[0]);
    return [Number(m[1]), href ? new URL(entities(href[1])).href : null];
  }));

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  await view.cmd('frame-script', { source: WHERE });
  await view.cmd('frame-script', { source: ON_TOP });
  // Logged in from a document that sends no request of its own (see reader-webkit.test.js).
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  assert.equal(await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    return r.status;`, { password: MASTER_PASSWORD }), 200);
  await view.cmd('load', { url: server.url('/index.html') });
  await run('await window.webmailClient.openMessage(a.header);', { header });
  // The message is in once the frame draws its first row's link.
  assert.ok(await run(DRAWN_AT, { id: 'c0' }), 'the message frame shows the rows');
  const shot = path.join(screenshotDir(), 'link-protection-webkit.png');

  const waitDialog = `const until = Date.now() + ${STEP_LIMIT_MS};
    const modal = document.getElementById('safe-link-modal');
    while (modal.style.display === 'none' && Date.now() < until) await new Promise((r) => setTimeout(r, 50));`;
  const results = [];
  for (const [i, { name }] of LINK_ROWS.entries()) {
    const href = hrefs.get(i);
    if (href === null) { results.push(null); continue; }
    const at = await run(DRAWN_AT, { id: `c${i}` });
    if (!at) await view.cmd('snapshot', { path: shot }).catch(() => {});
    assert.ok(at, `row ${i} (${name}) draws nothing to click; see ${shot}`);
    await view.cmd('click', at);
    const shown = await run(`${waitDialog}
      if (modal.style.display === 'none') return null;
      const out = { url: document.getElementById('safe-link-url').textContent,
        caution: getComputedStyle(document.getElementById('safe-link-warning-box')).display !== 'none' };
      document.getElementById('btn-cancel-safe-link').click();
      return out;`);
    if (!shown) await view.cmd('snapshot', { path: shot }).catch(() => {});
    assert.ok(shown, `no Link Protection for row ${i} (${name}); see ${shot}`);
    // Clicked where it is drawn on top, the row's own link is the one that opens.
    assert.equal(shown.url, href, name);
    results.push(shown.caution);
  }
  const v = verdict(results);
  t.diagnostic(v.counts);
  assert.equal(v.failures, '');

  // The full line: a shield of ours is on top of it, so the engine never hit-tests it; clicked for real, its link cautions as unchecked.
  await run('await window.webmailClient.openMessage(a.header);', { header: fullLine });
  assert.equal(await run(ON_TOP_OF, { id: 'ten-thousand' }), 'pelago-line-shield');
  const at = await run(DRAWN_AT, { id: 'ten-thousand' });
  assert.ok(at, 'the full line draws its link');
  await view.cmd('click', at);
  assert.deepEqual(await run(`${waitDialog}
    if (modal.style.display === 'none') return null;
    const why = document.getElementById('safe-link-warning-text').textContent;
    document.getElementById('btn-cancel-safe-link').click();
    return why;`), 'The link, or the line it is on, is drawn in too many pieces to check that all of its text can be seen.');
});
