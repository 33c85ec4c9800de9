'use strict';
// A link the back end splits into pieces (a button of blocks, a table the
// link is wrapped round) draws as its author drew it: each label keeps the
// colour it has in the same markup parsed by the engine itself, unsanitised,
// and stays inside its link. The mail comes through Dovecot and the real back
// end; its body goes into the reader's own frame document (its style and
// script) beside the unsanitised markup, in Chromium and in WebKitGTK.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');

// Honest buttons, each label with the colour its author gave it.
const BUTTONS = [
  // The label's colour set by the blocks, none on the link.
  '<a href="https://login.bank-example.com/" style="text-decoration:none"><div style="background-color:#1a4fb4;color:#ffffff;padding:10px 20px">'
    + 'Log in to online banking</div><div style="background-color:#1a4fb4;color:#ffd166;padding:0 20px 10px">Opens in your browser</div></a>',
  // Set on the link, the blocks setting none: already drawn so before.
  '<a href="https://parcels.example.org/t/42" style="color:#ffffff;background-color:#2a9d8f;text-decoration:none"><div style="padding:8px">Track your parcel</div></a>',
  // A block of the link setting its own colour under one set on the link.
  '<a href="https://apps.example.org/" style="color:#ffffff"><div style="color:#222222;background-color:#eeeeee"><p>Download the app</p></div></a>',
  // Tables the link is wrapped round, the colour set by a cell and by <font>.
  '<a href="https://www.shop-example.com/sale" style="text-decoration:none"><table cellpadding="0" cellspacing="0"><tr>'
    + '<td style="background-color:#d1495b;color:#ffffff;padding:10px 20px">Shop the sale</td></tr></table></a>',
  '<a href="https://reports.example.org/2026"><table><tr><td bgcolor="#111111"><font color="#ffffff">Read the report</font></td></tr></table></a>',
];
const LABELS = ['Log in to online banking', 'Opens in your browser', 'Track your parcel', 'Download the app', 'Shop the sale', 'Read the report'];

// Runs in the page: the reader's frame document handed the sanitised body,
// the unsanitised markup parsed beside it, and for each label in each: the
// colour its letters are drawn in and the address of the link it is in.
const COMPARE = `const f = document.createElement('iframe');
  f.style.cssText = 'width:820px;height:900px;border:0';
  const ready = new Promise((resolve) => window.addEventListener('message', function take(e) {
    if (e.source !== f.contentWindow || !e.data || e.data.type !== 'pelago:reader-frame-ready') return;
    window.removeEventListener('message', take);
    resolve(e.ports[0]);
  }));
  f.src = '/reader-frame.html';
  document.documentElement.appendChild(f);
  const port = await ready;
  port.postMessage({ html: a.html, remoteAllowed: false });
  const d = f.contentDocument;
  // The frame's own script leaves the body once the message is in.
  while (!d.body || d.querySelector('body > script')) await new Promise((r) => setTimeout(r, 20));
  const sanitised = d.createElement('div');
  sanitised.append(...d.body.childNodes);
  const raw = d.createElement('div');
  raw.innerHTML = a.raw;
  d.body.append(sanitised, raw);
  const label = (box, text) => {
    const walker = d.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.includes(text)) continue;
      const link = n.parentElement.closest('a[href]');
      return { colour: f.contentWindow.getComputedStyle(n.parentElement).color, link: link ? link.getAttribute('href') : null };
    }
    return null;
  };
  const out = a.labels.map((text) => ({ text, sanitised: label(sanitised, text), raw: label(raw, text) }));
  f.remove();
  return out;`;

/** The labels whose colour or link differ between the sanitised body and the markup as written, a line each. */
function differences(rows) {
  const shown = (l) => `${l.colour} in ${l.link}`;
  return rows.filter((r) => shown(r.sanitised) !== shown(r.raw)).map((r) => `${r.text}: ${shown(r.sanitised)}, written ${shown(r.raw)}`).join('\n');
}

test('the pieces of a split link keep their author\'s colours and their link', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const raw = BUTTONS.map((b) => `<div style="margin:12px 0">${b}</div>`).join('\n');
  await dovecot.append(user, 'INBOX', ['From: Shop <news@shop-example.com>', `To: ${user}@example.com`, 'Subject: Buttons',
    'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit', '', raw, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const header = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data[0];
  const html = (await server.ok(server.get('mail.php', { action: 'get_body', uid: header.uid, folder: header.folder, account_id: accountId }))).data.html;
  const args = { html, raw, labels: LABELS };

  await t.test('in Chromium', async () => {
    const browser = await launchBrowser();
    try {
      const s = await openPage(browser, server, '/index.html', { session: true });
      const rows = await s.page.evaluate(`(async () => { const a = ${JSON.stringify(args)};\n${COMPARE} })()`);
      assert.ok(rows.every((r) => r.sanitised && r.raw), JSON.stringify(rows));
      assert.equal(differences(rows), '');
      await s.close();
    } finally {
      await browser.close();
    }
  });

  await t.test('in WebKitGTK', async () => {
    const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '900']);
    try {
      const run = (body, a = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(a)};\n${body}` });
      // Logged in from a document that sends no request of its own (see reader-webkit.test.js).
      await view.cmd('load', { url: server.url('/css/fonts.css') });
      assert.equal(await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
        return r.status;`, { password: MASTER_PASSWORD }), 200);
      await view.cmd('load', { url: server.url('/index.html') });
      const rows = await run(COMPARE, args);
      assert.ok(rows.every((r) => r.sanitised && r.raw), JSON.stringify(rows));
      assert.equal(differences(rows), '');
    } finally {
      await view.stop();
    }
  });
});
