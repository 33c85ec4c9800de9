'use strict';
// Link Protection's tables (support/link-tables.js) once in
// WebKitGTK 4.1 (the engine the product ships on) under Xvfb: its Unicode
// folding, property escapes and computed styles are the engine's own. The
// mail comes through Dovecot and the real back end; each link is clicked
// with a real X click in the sandboxed message frame, one row at a time
// (a screenshot of the rows lands in build/test-screenshots/link-protection-webkit.png).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir, STEP_LIMIT_MS } = require('./support/env');
const { LINK_ROWS, verdict } = require('./support/link-tables');

/** An attribute's text with the character references the back end writes decoded. */
const entities = (v) => v.replace(/&(?:#x([\da-f]+)|#(\d+)|(amp|quot|lt|gt|apos));/gi, (m, hex, dec, name) => (hex || dec
  ? String.fromCodePoint(parseInt(hex || dec, hex ? 16 : 10)) : { amp: '&', quot: '"', lt: '<', gt: '>', apos: "'" }[name.toLowerCase()]));

// Each link on a row of its own height, so a click can find it from outside the frame.
const ROW = 26;
// A link broken over lines gets a line of the row per line, so no line of it
// is drawn over the next row's link. Each row's top, and the rows' height.
const LINES = LINK_ROWS.map((row) => 1 + (row.html('c').match(/<br>/g) || []).length);
const TOPS = LINES.map((n, i) => LINES.slice(0, i).reduce((sum, m) => sum + m * ROW, 0));
const HEIGHT = LINES.reduce((sum, n) => sum + n * ROW, 0);
const PADDING_TOP = 16; // the frame's body padding
const PADDING_LEFT = 20;

test('Link Protection reads link text as shown, in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', String(HEIGHT + 400)]);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const html = LINK_ROWS.map((row, i) => `<div style="margin:0;height:${ROW * LINES[i]}px;line-height:${ROW}px;white-space:nowrap">`
    + `${row.html(`c${i}`)}</div>`).join('\n');
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Links as shown',
    'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const header = listed.find((x) => x.subject === 'Links as shown');
  // Each row's address as the back end left it (it drops a user name before
  // the host, and keeps no address of a scheme it does not allow, tel:).
  const body = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: header.folder, account_id: accountId }))).data.html;
  const hrefs = new Map([...body.matchAll(/<a\b[^>]*\sid="c(\d+)"[^>]*>/g)].map((m) => {
    const href = /\shref="([^"]*)"/.exec(m[0]);
    return [Number(m[1]), href ? new URL(entities(href[1])).href : null];
  }));

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  // Logged in from a document that sends no request of its own (see reader-webkit.test.js).
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  assert.equal(await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    return r.status;`, { password: MASTER_PASSWORD }), 200);
  await view.cmd('load', { url: server.url('/index.html') });
  // The frame's own hello, not a time: the reader hands the body over on it.
  const frame = await run(`const ready = new Promise((r) => {
      const on = (e) => { if (e.data && e.data.type === 'pelago:reader-frame-ready') { window.removeEventListener('message', on); r(); } };
      window.addEventListener('message', on);
    });
    await window.webmailClient.openMessage(a.header);
    await ready;
    const f = document.querySelector('#reader-iframe-container iframe');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const b = f.getBoundingClientRect();
    return { left: b.left, top: b.top, bottom: b.bottom };`, { header });
  assert.ok(frame.top + PADDING_TOP + HEIGHT < frame.bottom, `every row shows in the frame: ${JSON.stringify(frame)}`);
  // The rows as the engine draws them, for a look only: a photograph that
  // could not be taken is said, and fails nothing.
  const shot = path.join(screenshotDir(), 'link-protection-webkit.png');
  await view.cmd('snapshot', { path: shot }).catch((e) => t.diagnostic(`no screenshot: ${e.message}`));

  const waitDialog = `const until = Date.now() + ${STEP_LIMIT_MS};
    const modal = document.getElementById('safe-link-modal');
    while (modal.style.display === 'none' && Date.now() < until) await new Promise((r) => setTimeout(r, 50));`;
  const results = [];
  for (const [i, { name }] of LINK_ROWS.entries()) {
    const href = hrefs.get(i);
    if (href === null) { results.push(null); continue; }
    await view.cmd('click', { x: frame.left + PADDING_LEFT + 6, y: frame.top + PADDING_TOP + TOPS[i] + ROW / 2 });
    const shown = await run(`${waitDialog}
      if (modal.style.display === 'none') return null;
      const out = { url: document.getElementById('safe-link-url').textContent,
        caution: getComputedStyle(document.getElementById('safe-link-warning-box')).display !== 'none' };
      document.getElementById('btn-cancel-safe-link').click();
      return out;`);
    assert.ok(shown, `no Link Protection for row ${i} (${name}); see ${shot}`);
    // A link laid over another may not take the click in this engine: then
    // the link drawn is the one that opens, and that needs no caution.
    if (!LINK_ROWS[i].laidAround) assert.equal(shown.url, href, name);
    results.push(shown.url === href ? shown.caution : LINK_ROWS[i].caution);
  }
  const v = verdict(results);
  t.diagnostic(v.counts);
  assert.equal(v.failures, '');
});
