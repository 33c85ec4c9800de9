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
const { REPO, screenshotDir, STEP_LIMIT_MS } = require('./support/env');

// The shell's web-process extension, as the build leaves it beside the executable.
const WEB_EXTENSIONS = path.join(REPO, 'build', 'cmake', 'shell', 'web-extensions');
const { LINK_ROWS, verdict } = require('./support/link-tables');
const { LINK_CASES, OWN_ADDRESS } = require('./fixtures/link-protection-cases');
const { WHERE, DRAWN_AT } = require('./support/webkit-links');

/** An attribute's text with the character references the back end writes decoded. */
const entities = (v) => v.replace(/&(?:#x([\da-f]+)|#(\d+)|(amp|quot|lt|gt|apos));/gi, (m, hex, dec, name) => (hex || dec
  ? String.fromCodePoint(parseInt(hex || dec, hex ? 16 : 10)) : { amp: '&', quot: '"', lt: '<', gt: '>', apos: "'" }[name.toLowerCase()]));


// A line of 10,000 elements (a click on it once froze the page for tens of
// seconds in the engine's own hit test): it reaches the page with a few
// hundred, the rest drawn as text, and its link is measured as any other.
const FULL_LINE = `<div style="white-space:nowrap"><a id="ten-thousand" href="https://shop.example.org/">${'<span>a</span>'.repeat(10000)}</a></div>`;

test('Link Protection reads link text as shown, in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  // With the application's web-process extension: the mail page's bridge asks the view for its own
  // pixels (capture_view, answered by the view's snapshot as the window answers it).
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '900',
    '--extension', WEB_EXTENSIONS, '--api-origin', server.origin]);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, { email: OWN_ADDRESS });
  // Laid out as the Chromium run lays them out (support/link-protection-suite.js).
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
  // the host, and keeps no address of a scheme it does not allow: a tel: link
  // is drawn as its text, no link left).
  const body = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: header.folder, account_id: accountId }))).data.html;
  const hrefs = new Map([...body.matchAll(/<a\b[^>]*\sid="c(\d+)"[^>]*>/g)].map((m) => {
    const href = /\shref="([^"]*)"/.exec(m[0]);
    return [Number(m[1]), href ? new URL(entities(href[1])).href : null];
  }));

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  await view.cmd('frame-script', { source: WHERE });
  // Logged in from a document that sends no request of its own (see reader-webkit.test.js).
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  assert.equal(await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    return r.status;`, { password: MASTER_PASSWORD }), 200);
  await view.cmd('load', { url: server.url('/index.html') });
  // The pictures a click takes wait for a busy machine: no row is unchecked for want of time.
  await run('window.PelagoLinkProtection.captureLimitMs = a.ms;', { ms: STEP_LIMIT_MS });
  await run('await window.webmailClient.openMessage(a.header);', { header });
  // The message is in once the frame draws its first row's link.
  assert.ok(await run(DRAWN_AT, { id: 'c0' }), 'the message frame shows the rows');
  const shot = path.join(screenshotDir(), 'link-protection-webkit.png');

  const waitDialog = `const until = Date.now() + ${STEP_LIMIT_MS};
    const modal = document.getElementById('safe-link-modal');
    while (modal.style.display === 'none' && Date.now() < until) await new Promise((r) => setTimeout(r, 50));`;
  // The look-alike data waits for the first link asked about: a look-alike, judged on it all the same.
  assert.equal(await run('return window.PelagoLinkProtection.dataLoaded() || !!(window.tldts || window.PelagoConfusables);'), false,
    'nothing of the look-alike data is in the page before a link is asked about');
  const first = LINK_CASES.findIndex((c) => c[3] === true && !c[4] && /[\u0400-\u04ff]/.test(c[1]));
  await view.cmd('click', await run(DRAWN_AT, { id: `c${first}` }));
  assert.equal(await run(`${waitDialog}
    if (modal.style.display === 'none') return null;
    const caution = getComputedStyle(document.getElementById('safe-link-warning-box')).display !== 'none';
    document.getElementById('btn-cancel-safe-link').click();
    return caution;`), true, `the first click, on ${LINK_CASES[first][0]}, cautions`);
  const results = [];
  for (const [i, { name }] of LINK_ROWS.entries()) {
    const href = hrefs.has(i) ? hrefs.get(i) : null;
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
  assert.equal(await run('return window.PelagoLinkProtection.dataLoaded();'), true);
  const v = verdict(results);
  t.diagnostic(v.counts);
  assert.equal(v.failures, '');

  // The full line reaches the page with a few hundred elements, the rest drawn as text, so the engine's hit
  // test of it is cheap: clicked for real, its link is the one asked about, its letters measured.
  await run('await window.webmailClient.openMessage(a.header);', { header: fullLine });
  const at = await run(DRAWN_AT, { id: 'ten-thousand' });
  assert.ok(at, 'the full line draws its link');
  await view.cmd('click', at);
  assert.deepEqual(await run(`${waitDialog}
    if (modal.style.display === 'none') return null;
    const out = { url: document.getElementById('safe-link-url').textContent,
      caution: getComputedStyle(document.getElementById('safe-link-warning-box')).display !== 'none' };
    document.getElementById('btn-cancel-safe-link').click();
    return out;`), { url: 'https://shop.example.org/', caution: false });
});
