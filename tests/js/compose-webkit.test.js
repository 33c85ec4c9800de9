'use strict';
// Smoke run of compose in WebKitGTK 4.1 (the engine the product ships on)
// under Xvfb, against the real back end, Dovecot and the aiosmtpd server,
// driven by real pointer and key input: a message written in the rich
// editor with bold and a link from the toolbar leaves with both in its HTML
// part and its lines as lines in the plain part; Enter in To or Subject
// sends nothing (in To it confirms the address), Ctrl+Enter sends; a reply
// quoting 200 levels deep is saved with each line at its level; a Reply closed unchanged
// asks nothing; hostile HTML from a Reply's quote and from a paste runs
// nothing; a click in an empty message writes above its signature; the
// Send later field takes typed digits; a reply and a forward of messages whose
// sender name or subject holds control characters are saved, reopened and
// sent. The compose window's screenshots land in
// build/test-screenshots/compose-webkit*.png.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startSmtpServer, startLauncher } = require('./support/servers');
const { screenshotDir, STEP_LIMIT_MS } = require('./support/env');
const { partsOf } = require('./support/eml');

test('compose in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const smtp = await startSmtpServer();
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '800']);
  t.after(async () => { await view.stop(); await server.stop(); await smtp.stop(); await dovecot.stop(); });
  await server.setup();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, {
    smtp_host: 'localhost', smtp_port: smtp.ready.starttls_port, smtp_ssl: 1, smtp_username: 'user', smtp_password: 'secret',
  });
  await dovecot.append(user, 'INBOX', [
    'From: Ada <ada@example.org>', `To: ${user}@example.com`, 'Subject: Plans', 'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8', '', '<p>Original words</p>', '',
  ].join('\r\n'));
  // [button, sender name, subject, body]: header text holding control characters, as an encoded word brings it;
  // kept in the Archive, out of the way of the Inbox's first card.
  const HEADER_ROWS = [
    ['reply', 'Ann \u00019\u0001 Archer', 'Minutes', '<p>The original words.</p>'],
    ['forward', 'Bo', '\u00010\u0001 minutes', '<p>Dates below.</p><blockquote><p>Earlier words from Bo.</p></blockquote>'],
  ];
  const word = (text) => `=?utf-8?b?${Buffer.from(text, 'utf8').toString('base64')}?=`;
  for (const [i, [, name, subject, html]] of HEADER_ROWS.entries()) {
    await dovecot.append(user, 'Archive', [`From: ${word(name)} <row${i}@example.org>`, `To: ${user}@example.com`, `Subject: ${word(subject)}`,
      'Date: Mon, 3 Jun 2024 09:00:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', '', html, ''].join('\r\n'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'Archive' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'Archive' }))).data;

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  // Input reaches the page a little after the X events: wait for what it should do.
  const until = (expr) => run(`const t0 = Date.now();
    while (!(${expr})) {
      if (Date.now() - t0 > ${STEP_LIMIT_MS}) {
        const f = document.activeElement;
        const text = f && (f.value ?? (f === document.body ? '' : f.textContent.slice(0, 200)));
        throw new Error('timed out waiting for: ' + a.what + ' (focus: ' + (f && (f.id || f.tagName)) + ' ' + JSON.stringify(text) + ')');
      }
      await new Promise((r) => setTimeout(r, 50));
    }`, { what: expr });
  // A click goes where the element is on top: a toast standing over it goes first.
  const click = async (selector) => {
    const at = await run(`const t0 = Date.now();
      for (;;) {
        const n = document.querySelector(a.s);
        if (!n) throw new Error('no ' + a.s);
        n.scrollIntoView({ block: 'nearest' });
        const r = n.getBoundingClientRect();
        const p = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        const top = document.elementFromPoint(p.x, p.y);
        if (top && (n === top || n.contains(top))) return p;
        if (Date.now() - t0 > ${STEP_LIMIT_MS}) throw new Error(a.s + ' stays under ' + (top && (top.id || top.className || top.tagName)));
        await new Promise((res) => setTimeout(res, 50));
      }`, { s: selector });
    await view.cmd('click', at);
  };
  const type = (text) => view.cmd('type', { text });
  // A heavily loaded X server can lose a key of a long text: a field whose
  // value settled on something else is typed again, whole.
  const typeField = async (id, text) => {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      if (attempt > 0) await key('ctrl+a');
      await type(text);
      const settled = await run(`const f = document.getElementById(a.id);
        let last = f.value, since = Date.now();
        while (f.value !== a.text && Date.now() - since < 5000) {
          await new Promise((r) => setTimeout(r, 100));
          if (f.value !== last) { last = f.value; since = Date.now(); }
        }
        return f.value;`, { id, text });
      if (settled === text) return;
    }
    await until(`document.getElementById(${JSON.stringify(id)}).value === ${JSON.stringify(text)}`);
  };
  const key = (...keys) => view.cmd('key', { keys });
  const bodyHtml = () => run(`return document.getElementById('compose-body').innerHTML;`);

  await view.cmd('load', { url: server.url('/index.html') });
  // Unlocked as a user does it: the password field has the focus.
  await until(`document.activeElement && document.activeElement.id === 'login-master-password'`);
  await type(MASTER_PASSWORD);
  await until(`document.getElementById('login-master-password').value.length === ${MASTER_PASSWORD.length}`);
  await key('Return');
  await until(`getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none'`);

  await t.test('a message written with real keys, bold and a link from the toolbar, arrives formatted', async () => {
    await smtp.cmd('clear');
    await click('#btn-compose-rail');
    await until(`document.getElementById('mail-compose-modal').style.display === 'flex'
      && document.getElementById('compose-from-select').options.length > 0`);
    await until(`document.activeElement.id === 'compose-to'`);
    // Each field's keys must have landed before the pointer moves on: a click
    // can reach the page ahead of the last keys of a loaded machine.
    await typeField('compose-to', 'rita@example.org');
    await click('#compose-subject');
    await typeField('compose-subject', 'Formatted in WebKit');
    await click('#compose-body');
    await type('Hello ');
    await until(`/Hello\\s$/.test(document.getElementById('compose-body').textContent)`);
    await click('#compose-toolbar [data-cmd="bold"]');
    await until(`document.queryCommandState('bold')`);
    await type('strong');
    await until(`document.getElementById('compose-body').textContent.endsWith('strong')`);
    await click('#compose-toolbar [data-cmd="bold"]');
    await until(`!document.queryCommandState('bold')`);
    await type(' words');
    await until(`document.getElementById('compose-body').textContent.endsWith('words')`);
    await key('shift+ctrl+Left');
    await until(`String(getSelection()) === 'words'`);
    await click('#compose-toolbar [data-cmd="createLink"]');
    await until(`document.activeElement && document.activeElement.id === 'pdialog-input'`);
    await typeField('pdialog-input', 'https://example.org/pelago');
    await key('Return');
    await until(`document.querySelector('#compose-body a[href]')`);
    await click('#compose-body');
    await key('ctrl+End');
    await type(' here.');
    await until(`document.getElementById('compose-body').textContent.endsWith('here.')`);
    await key('Return');
    await type('Second line');
    await until(`/Second line$/.test(document.getElementById('compose-body').textContent)`);
    assert.deepEqual(await run(`return {
        to: document.getElementById('compose-to').value, subject: document.getElementById('compose-subject').value,
        bold: [...document.querySelectorAll('#compose-body b, #compose-body strong')].map((n) => n.textContent),
        links: [...document.querySelectorAll('#compose-body a')].map((n) => [n.getAttribute('href'), n.textContent]),
      };`), {
      to: 'rita@example.org', subject: 'Formatted in WebKit', bold: ['strong'], links: [['https://example.org/pelago', 'words']],
    }, await bodyHtml());
    await view.cmd('snapshot', { path: path.join(screenshotDir(), 'compose-webkit.png') });

    await click('#btn-send-compose');
    // A slow run may have saved a draft meanwhile, whose status is a success too.
    await until(`/^Email sent/.test(document.getElementById('compose-status').textContent)
      || document.getElementById('compose-status').classList.contains('error')`);
    assert.deepEqual(await run(`const s = document.getElementById('compose-status');
      return [s.className.includes('success'), s.textContent];`), [true, 'Email sent successfully to rita@example.org.']);
    await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);

    const got = await smtp.cmd('messages');
    assert.equal(got.length, 1);
    assert.deepEqual(got[0].rcpt_tos, ['rita@example.org']);
    const parts = partsOf(Buffer.from(got[0].data_b64, 'base64').toString('utf8'));
    assert.match(parts['text/html'], /Hello (&nbsp;|\s)*<(b|strong)>strong<\/\2>(&nbsp;|\s)*<a href="https:\/\/example\.org\/pelago">words<\/a>(&nbsp;|\s)*here\./, parts['text/html']);
    assert.equal(parts['text/plain'].replace(/\u00a0/g, ' ').trim(), 'Hello strong words here.\nSecond line');
  });

  await t.test('Enter in To or Subject sends nothing and keeps the text, in To it confirms the address; Ctrl+Enter sends', async () => {
    await smtp.cmd('clear');
    await run(`window.webmailClient.openComposeModal('', '', '<p>Body words.</p>', '');`);
    await until(`document.getElementById('mail-compose-modal').style.display === 'flex' && document.activeElement.id === 'compose-to'`);
    // What is typed after each Enter shows that the Enter landed first.
    await typeField('compose-to', 'rita@example.org');
    await key('Return');
    await type('bo@example.org');
    await until(`document.getElementById('compose-to').value === 'rita@example.org, bo@example.org'`);
    await click('#compose-subject');
    await typeField('compose-subject', 'Plans for');
    await key('Return');
    await type(' Friday');
    await until(`document.getElementById('compose-subject').value === 'Plans for Friday'`);
    const shown = await run(`return { open: document.getElementById('mail-compose-modal').style.display,
        sending: document.getElementById('btn-send-compose').disabled, status: document.getElementById('compose-status').textContent,
        body: document.getElementById('compose-body').textContent };`);
    // On a slow machine the autosave may have kept the message meanwhile: that is no send.
    assert.ok(['', 'Draft saved automatically.'].includes(shown.status), shown.status);
    assert.deepEqual({ ...shown, status: '' }, { open: 'flex', sending: false, status: '', body: 'Body words.' });
    assert.deepEqual(await smtp.cmd('messages'), [], 'nothing was sent');

    await key('ctrl+Return');
    await until(`/^Email sent/.test(document.getElementById('compose-status').textContent)
      || document.getElementById('compose-status').classList.contains('error')`);
    assert.equal(await run(`return document.getElementById('compose-status').textContent;`),
      'Email sent successfully to rita@example.org, bo@example.org.');
    const got = await smtp.cmd('messages');
    assert.deepEqual(got.map((m) => m.rcpt_tos), [['rita@example.org', 'bo@example.org']]);
    assert.equal(partsOf(Buffer.from(got[0].data_b64, 'base64').toString('utf8'))['text/plain'].trim(), 'Body words.');
    await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
  });

  await t.test('a reply quoting 100 KB 200 levels deep is saved with each line at its level', async () => {
    const DEPTH = 200;
    const words = (k) => `Level ${k}: ${'words of the quoted message '.repeat(18).trim()}`;
    let quotes = '';
    for (let k = DEPTH; k >= 1; k--) quotes = `<blockquote><p>${words(k)}</p>${quotes}</blockquote>`;
    await run(`window.webmailClient.openComposeModal('priya@example.org', 'Re: Deep', a.html, '');`,
      { html: `<p>New words.</p><div data-pelago-quote="1"><p>On Sunday, Priya wrote:</p>${quotes}</div>` });
    await until(`document.getElementById('mail-compose-modal').style.display === 'flex'`);
    await click('#btn-save-draft');
    await until(`/saved|could not/i.test(document.getElementById('compose-status').textContent)`);
    assert.equal(await run(`return document.getElementById('compose-status').textContent;`), 'Draft saved.');
    const drafts = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
    for (const d of drafts) await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: d.id }));
    const lines = drafts[0].body_text.split('\n').filter((l) => !/^>*$/.test(l));
    assert.deepEqual(lines.slice(lines.indexOf('On Sunday, Priya wrote:') + 1),
      Array.from({ length: DEPTH }, (_, i) => '>'.repeat(i + 1) + ' ' + words(i + 1)));
    await run(`document.getElementById('btn-cancel-compose').click();`);
    await until(`document.getElementById('mail-compose-modal').style.display === 'none' || document.querySelector('.pelago-dialog-backdrop.visible')`);
    await run(`const yes = document.getElementById('pdialog-btn-confirm'); if (yes && yes.closest('.visible')) yes.click();`);
    await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
  });

  await t.test('a Reply opened, clicked into and closed unchanged asks nothing', async () => {
    await until(`document.querySelector('#mail-header-list .mail-card')`);
    await click('#mail-header-list .mail-card');
    await until(`document.querySelector('#reader-iframe-container iframe') && getComputedStyle(document.getElementById('btn-reader-reply')).display !== 'none'`);
    await click('#btn-reader-reply');
    await until(`document.getElementById('mail-compose-modal').style.display === 'flex'
      && /Original words/.test(document.getElementById('compose-body').textContent)`);
    await click('#compose-body');
    await key('ctrl+End');
    await new Promise((r) => setTimeout(r, 300));
    await click('#btn-cancel-compose');
    await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
    assert.equal(await run(`return document.querySelectorAll('.pelago-dialog-backdrop.visible').length;`), 0);
  });

  await t.test('hostile HTML in a Reply\'s quote and in a paste runs nothing', async () => {
    const hostile = '<p>Quoted words</p><img src="data:," onerror="window.__ran=(window.__ran||0)+1">'
      + '<svg><image href="data:," onerror="window.__ran=(window.__ran||0)+1"></image></svg>'
      + '<a href="javascript:window.__ran=7">link</a><script>window.__ran=99<\/script>'
      + '<style>.compose-modal-card{visibility:hidden}</style><form action="/elsewhere"><input name="q"><button>go</button></form>';
    // The back end purifies every body; answered raw here, the page's own guard is what is tested.
    await run(`window.__ran = 0;
      const real = window.__realFetch = window.fetch;
      window.fetch = (u, i) => String(u).includes('action=get_body')
        ? real(u, i).then((r) => r.json()).then((j) => { j.data.html = a.html; return new Response(JSON.stringify(j), { headers: { 'Content-Type': 'application/json' } }); })
        : real(u, i);`, { html: hostile });
    await until(`document.querySelector('#mail-header-list .mail-card')`);
    await click('#mail-header-list .mail-card');
    await until(`document.querySelector('#reader-iframe-container iframe') && getComputedStyle(document.getElementById('btn-reader-reply')).display !== 'none'`);
    await click('#btn-reader-reply');
    await until(`document.getElementById('mail-compose-modal').style.display === 'flex'
      && /Quoted words/.test(document.getElementById('compose-body').textContent)`);
    await new Promise((r) => setTimeout(r, 500)); // time for a handler to fire

    // A copy made by the page with a real click, pasted with real keys into the editor.
    await run(`const b = document.createElement('button');
      b.id = 'test-copy'; b.textContent = 'copy';
      b.style.cssText = 'position:fixed;right:0;bottom:0;width:60px;height:30px;z-index:2147483647';
      b.addEventListener('click', () => {
        // WebKit enables a copy without a selection only when beforecopy is cancelled.
        document.addEventListener('beforecopy', (e) => e.preventDefault(), { once: true });
        document.addEventListener('copy', (e) => {
          e.clipboardData.setData('text/html', a.html.replace('Quoted words', 'Pasted words'));
          e.clipboardData.setData('text/plain', 'Pasted words');
          e.preventDefault();
        }, { once: true });
        window.__copied = document.execCommand('copy');
      });
      document.body.appendChild(b);`, { html: hostile });
    await click('#test-copy');
    await until(`window.__copied === true`);
    await click('#compose-body');
    await key('ctrl+Home');
    await key('ctrl+v');
    await until(`/Pasted words/.test(document.getElementById('compose-body').textContent)`);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await run(`const body = document.getElementById('compose-body');
      return { ran: window.__ran, title: document.getElementById('compose-modal-title').textContent,
        forbidden: body.querySelectorAll('[onerror], script, style, form, input, button').length, js: body.querySelectorAll('a[href^="javascript"]').length };`),
    { ran: 0, title: 'Reply', forbidden: 0, js: 0 }, await bodyHtml());
    await run(`window.fetch = window.__realFetch;`);
  });

  await t.test('a click in an empty message writes above the signature; the date field takes typed digits, the calendar has its button', async () => {
    const signature = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Title line', is_default: true,
      html: '<div><b>Jane Doe · Managing Director</b></div><div>Pelago Mail · +1 555 0100</div>' }));
    const fresh = async () => {
      await run(`window.webmailClient.openComposeModal('', '', '', '');`);
      await until(`document.querySelector('#compose-body [data-pelago-signature]')`);
    };
    const box = (selector) => run(`const r = document.querySelector(a.s).getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`, { s: selector });
    const points = {
      top: (b) => ({ x: b.x + b.w / 2, y: b.y + 4 }),
      below: (b) => ({ x: b.x + b.w / 2, y: b.y + b.h - 8 }),
      'signature title': async () => {
        const t = await box('#compose-body [data-pelago-signature] b');
        return { x: t.x + t.w / 2, y: t.y + t.h / 2 };
      },
    };
    for (const [where, point] of Object.entries(points)) {
      await fresh();
      await view.cmd('click', await point(await box('#compose-body')));
      await type('Hello');
      await until(`document.getElementById('compose-body').textContent.includes('Hello')`);
      assert.deepEqual(await run(`const copy = document.getElementById('compose-body').cloneNode(true);
        const sig = copy.querySelector('[data-pelago-signature]');
        const signed = sig.textContent;
        sig.remove();
        return { above: copy.textContent, signed };`), { above: 'Hello', signed: 'Jane Doe · Managing DirectorPelago Mail · +1 555 0100' }, where);
    }
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: signature.id }));

    // WebKitGTK moves on to the next part of the field at a separator or Tab, not by itself.
    const year = new Date().getFullYear() + 1;
    await click('#compose-schedule-toggle');
    await until(`document.getElementById('compose-schedule-at').style.display === ''`);
    const field = await box('#compose-schedule-at');
    await view.cmd('click', { x: field.x + 14, y: field.y + field.h / 2 });
    await until(`document.activeElement.id === 'compose-schedule-at'`);
    await type('03');
    await key('slash');
    await type('15');
    await key('slash');
    await type(String(year));
    await key('Tab');
    await type('09');
    await key('colon');
    await type('30');
    await until(`document.getElementById('compose-schedule-at').value === '${year}-03-15T09:30'`);
    await click('#btn-compose-schedule-pick');
    await new Promise((r) => setTimeout(r, 500)); // the calendar is drawn by GTK, outside the page: for the screenshot only
    await view.cmd('snapshot', { path: path.join(screenshotDir(), 'compose-webkit-calendar.png') });
    await key('Escape');
  });

  await t.test('a reply or forward of header text holding control characters is saved, reopened and sent', async () => {
    // What an earlier case left open goes, unkept.
    await run(`document.getElementById('btn-cancel-compose').click();`);
    await until(`document.getElementById('mail-compose-modal').style.display === 'none' || document.querySelector('.pelago-dialog-backdrop.visible')`);
    await run(`const yes = document.getElementById('pdialog-btn-confirm'); if (yes) yes.click();`);
    await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
    for (const [i, [button, name, subject]] of HEADER_ROWS.entries()) {
      await smtp.cmd('clear');
      await run(`window.webmailClient.openMessage(a.h);`, { h: listed.find((h) => h.sender === `row${i}@example.org`) });
      await until(`document.querySelector('#reader-iframe-container iframe') && document.getElementById('reader-subject').textContent === ${JSON.stringify(subject)}`);
      await click(`#btn-reader-${button}`);
      await until(`document.getElementById('mail-compose-modal').style.display === 'flex'
        && document.getElementById('compose-from-select').options.length > 0`);
      if (button === 'forward') {
        await click('#compose-to');
        await typeField('compose-to', 'rita@example.org');
      }
      await click('#compose-body > p:first-child');
      const typed = `Typed for row ${i}`;
      await type(typed);
      await until(`document.getElementById('compose-body').textContent.includes(${JSON.stringify(typed)})`);
      await click('#btn-save-draft');
      await until(`/Draft saved|could not/.test(document.getElementById('compose-status').textContent)
        || document.getElementById('pelago-fatal-error').style.display === 'flex'`);
      assert.equal(await run(`return document.getElementById('compose-status').textContent;`), 'Draft saved.', button);
      // This row's draft: an earlier case's message, saved while it was open, is kept beside it.
      const draft = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data
        .find((d) => d.body_text.includes(typed));
      assert.ok(draft, `row ${i}: its draft is kept`);
      const heading = button === 'reply' ? `${name} <row${i}@example.org> wrote:` : `Subject: ${subject}`;
      const original = button === 'reply' ? 'The original words.' : 'Earlier words from Bo.';
      const lines = draft.body_text.split('\n');
      assert.ok(lines.indexOf(typed) >= 0 && lines.findIndex((l) => l.endsWith(heading)) > lines.indexOf(typed), JSON.stringify(draft.body_text));
      assert.equal(draft.body_text.split(original).length - 1, 1, JSON.stringify(draft.body_text));
      assert.ok(lines.includes(`> ${original}`), JSON.stringify(draft.body_text));

      // Closed, reopened from the Drafts list, and sent.
      await click('#btn-cancel-compose');
      await until(`document.querySelector('.pelago-dialog-backdrop.visible #pdialog-btn-confirm')`);
      await click('#pdialog-btn-confirm');
      await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
      await click('#btn-compose-rail');
      await until(`document.getElementById('mail-compose-modal').style.display === 'flex'`);
      await click('#btn-compose-show-drafts');
      await until(`document.querySelector('#compose-side-list .compose-side-open')`);
      await click('#compose-side-list .compose-side-open');
      await until(`document.getElementById('compose-body').textContent.includes(${JSON.stringify(typed)})`);
      await click('#btn-send-compose');
      await until(`/^Email sent/.test(document.getElementById('compose-status').textContent)
        || document.getElementById('compose-status').classList.contains('error')`);
      assert.equal(await run(`return document.getElementById('compose-status').textContent;`), 'Email sent successfully to '
        + (button === 'reply' ? `row${i}@example.org` : 'rita@example.org') + '.');
      const [sent] = await smtp.cmd('messages');
      const text = partsOf(Buffer.from(sent.data_b64, 'base64').toString('utf8'))['text/plain'];
      assert.equal(text.split('\n')[0], typed);
      assert.equal(text.split('\n').filter((l) => l.endsWith(heading)).length, 1, text);
      assert.equal(text.split(original).length - 1, 1, text);
      await until(`document.getElementById('mail-compose-modal').style.display === 'none'`);
      // The sent message's draft goes before the next row saves its own.
      const kept = async () => (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data
        .some((d) => d.body_text.includes(typed));
      for (const deadline = Date.now() + STEP_LIMIT_MS; await kept();) {
        assert.ok(Date.now() < deadline, `row ${i}: the sent message's draft is still kept`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });
});
