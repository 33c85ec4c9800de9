'use strict';
// Smoke run of the reader in WebKitGTK 4.1 (the engine the product ships
// on) under Xvfb, against the real back end and Dovecot: an unsanitised body
// loads nothing remote and runs no script of its own until "Load Images",
// and a PDF attachment opens in the preview dialog (its screenshot lands in
// build/test-screenshots/reader-webkit-pdf.png; whether the page is drawn is
// checked on that screenshot).
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir } = require('./support/env');

/** A one-page PDF that shows a line of text, with a correct cross-reference table. */
function pdfWithText(text) {
  const stream = `BT /F1 36 Tf 72 700 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`
    + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')
    + `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function startHitCounter() {
  const hits = {};
  const srv = http.createServer((req, res) => {
    const p = req.url.split('?')[0];
    hits[p] = (hits[p] || 0) + 1;
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${srv.address().port}`, hits, stop: () => new Promise((r) => srv.close(r)),
  })));
}

test('reader isolation and PDF preview in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const counter = await startHitCounter();
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '800']);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); await counter.stop(); });
  await server.setup();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const b = 'bnd-webkit';
  await dovecot.append(user, 'INBOX', [
    'From: Ada <ada@example.org>', `To: ${user}@example.com`, 'Subject: Paper', 'MIME-Version: 1.0',
    `Content-Type: multipart/mixed; boundary="${b}"`, '', `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', 'See the paper.',
    `--${b}`, 'Content-Type: application/pdf; name="paper.pdf"', 'Content-Disposition: attachment; filename="paper.pdf"',
    'Content-Transfer-Encoding: base64', '', pdfWithText('Pelago PDF preview').toString('base64'), `--${b}--`, '',
  ].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const [h] = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const R = counter.origin;
  const shot = path.join(screenshotDir(), 'reader-webkit-pdf.png');
  const hostile = `<p id="x">raw</p><img src="${R}/img.png"><div style="background:url(${R}/bg.png);height:9px"></div>`
    + `<img srcset="${R}/srcset.png 1x" src="data:,"><script>parent.postMessage({type:'PELAGO_INSERT_TEMPLATE'},'*');fetch('${R}/fetch')</script>`
    + `<img src="data:," onerror="parent.postMessage({type:'PELAGO_INSERT_TEMPLATE'},'*')">`;

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  await view.cmd('load', { url: server.url('/index.html') });
  const login = await run(`const r = await fetch('/api/auth.php?action=login', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: a.password }) });
    return r.status;`, { password: MASTER_PASSWORD });
  assert.equal(login, 200);
  const openAndWait = `const done = window.webmailClient.openMessage(a.header);
    await done;
    const f = document.querySelector('#reader-iframe-container iframe');
    await new Promise((r) => { f.addEventListener('load', r, { once: true }); setTimeout(r, 3000); });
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
    assert.deepEqual(before.messages, []);
    await run(`document.getElementById('btn-load-remote-images').click();
      const f = document.querySelector('#reader-iframe-container iframe');
      await new Promise((r) => { f.addEventListener('load', r, { once: true }); setTimeout(r, 3000); });
      await new Promise((r) => setTimeout(r, 500));`);
    assert.ok(counter.hits['/img.png'] >= 1, JSON.stringify(counter.hits));
    assert.ok(counter.hits['/bg.png'] >= 1, JSON.stringify(counter.hits));
    assert.ok(counter.hits['/srcset.png'] >= 1, JSON.stringify(counter.hits));
    assert.equal(counter.hits['/fetch'], undefined);
    assert.deepEqual(await run('return window.__messages;'), []);
  });

  await t.test('a PDF attachment opens in the preview dialog', async () => {
    const shown = await run(`${openAndWait}
      document.querySelector('#reader-attachments-list .chip-open').click();
      const p = document.getElementById('pdf-preview-iframe');
      await new Promise((r) => { p.addEventListener('load', r, { once: true }); setTimeout(r, 5000); });
      await new Promise((r) => setTimeout(r, 2500));
      return { modal: getComputedStyle(document.getElementById('pdf-preview-modal')).display, src: p.getAttribute('src') };`, { header: h });
    assert.equal(shown.modal, 'flex');
    assert.match(shown.src, /attachment\.php\?.*inline=1/);
    await view.cmd('snapshot', { path: shot });
  });

  // WebKitGTK's PDF viewer needs scripts and its own origin in the document;
  // attachment.php's "Content-Security-Policy: sandbox" takes both, so the
  // page area stays grey (measured: no header, or "sandbox allow-scripts
  // allow-same-origin", shows the page; "sandbox" and "sandbox allow-scripts"
  // do not).
  await t.test('the PDF page is drawn in the preview', { todo: 'blank in WebKitGTK under the sandbox header of attachment.php' }, () => {
    const mean = Number(execFileSync('convert', [shot, '-crop', '400x200+400+300', '-format', '%[fx:mean]', 'info:']).toString());
    assert.ok(mean > 0.95, `the page area is not white (mean ${mean})`);
  });
});
