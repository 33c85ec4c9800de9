'use strict';
// What a reply or forward quotes, built from the message through the real
// reader's buttons (Dovecot, the built archive, the aiosmtpd server,
// Chromium). Its header text is the sender's: a name or subject holding
// control characters (easy in an encoded word) must neither break the draft
// save nor land the quoted message in the heading line; each such row is
// saved as a draft with what was typed, closed, reopened from the Drafts list
// and sent. A forward's header block stands a blank line above the
// forwarded text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot, startSmtpServer } = require('./support/servers');
const { partsOf } = require('./support/eml');
const { STEP_LIMIT_MS } = require('./support/env');

const word = (text) => `=?utf-8?b?${Buffer.from(text, 'utf8').toString('base64')}?=`;
const QUOTING = '<p>Dates below.</p><blockquote><p>Earlier words from Bo.</p></blockquote>';
// [subject, content type, body]: forwarded, their text starts right under the header block.
const FORWARDS = [
  ['Plain notes', 'text/plain', 'First line of the notes.'],
  ['Div letter', 'text/html', '<div>First line of the letter.</div><div>Second line.</div>'],
];

// A shipping notice: two tracking numbers on a line, and right under it a
// button made of a padded link in a table cell.
const SHIPPED = '<p style="margin:0">Tracking numbers: <a href="https://carrier.example/track/1Z84">1Z999AA10123456784</a>'
  + ' and <a href="https://carrier.example/track/1Z85">1Z999AA10123456785</a></p>'
  + '<table role="presentation" cellspacing="0" cellpadding="0" style="margin-top:4px"><tr><td bgcolor="#1a73e8">'
  + '<a href="https://shop.example/orders/4411" style="display:inline-block;padding:12px 24px;line-height:20px;color:#ffffff;text-decoration:none">View your order</a>'
  + '</td></tr></table>';

// [what, button, sender name, subject, body HTML]
const ROWS = [
  ['a sender name holding a mark-like run', 'reply', 'Ann \u00019\u0001 Archer', 'Plans', '<p>The original words.</p>'],
  ['a sender name holding the first mark', 'reply', '\u00010\u0001', 'Plans', '<p>The original words.</p>'],
  ['a subject holding a mark-like run, quoting a quotation', 'forward', 'Ann Archer', 'Plans \u00019\u0001', QUOTING],
  ['a subject holding the first mark, quoting a quotation', 'forward', 'Ann Archer', '\u00010\u0001 minutes', QUOTING],
];

test('what a reply or forward quotes', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const smtp = await startSmtpServer();
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await smtp.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, {
    smtp_host: 'localhost', smtp_port: smtp.ready.starttls_port, smtp_ssl: 1, smtp_username: 'user', smtp_password: 'secret',
  });
  for (const [i, [, , name, subject, html]] of ROWS.entries()) {
    await dovecot.append(user, 'INBOX', [`From: ${word(name)} <ann${i}@example.org>`, `To: ${user}@example.com`, `Subject: ${word(subject)}`,
      `Date: Mon, ${7 + i} Dec 2026 10:00:00 +0000`, `Message-ID: <row${i}@example.org>`, 'MIME-Version: 1.0',
      'Content-Type: text/html; charset=utf-8', '', html, ''].join('\r\n'));
  }
  for (const [subject, type, body] of FORWARDS) {
    await dovecot.append(user, 'INBOX', ['From: Bo <bo@example.org>', `To: ${user}@example.com`, `Subject: ${subject}`,
      'Date: Mon, 7 Dec 2026 11:00:00 +0000', 'MIME-Version: 1.0', `Content-Type: ${type}; charset=utf-8`, '', body, ''].join('\r\n'));
  }
  await dovecot.append(user, 'INBOX', ['From: Shop <shop@example.org>', `To: ${user}@example.com`, 'Subject: Shipped',
    'Date: Mon, 7 Dec 2026 12:00:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', '', SHIPPED, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;

  for (const [i, [what, button, name, subject]] of ROWS.entries()) {
    await t.test(`header text: ${what}`, async () => {
      await smtp.cmd('clear');
      const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
      t.after(() => s.close());
      const h = listed.find((x) => x.sender === `ann${i}@example.org`);
      assert.equal(h.sender_name, name, 'the control characters reach the page');
      await s.page.evaluate((x) => window.webmailClient.openMessage(x), h);
      await s.page.frameLocator('#reader-iframe-container iframe').locator('p').first().waitFor();
      await s.page.click(`#btn-reader-${button}`);
      await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
      await s.page.waitForFunction(() => document.querySelector('#compose-signature-select option'));
      if (button === 'forward') await s.page.fill('#compose-to', 'rita@example.org');
      await s.page.click('#compose-body > p:first-child');
      const typed = `Typed for row ${i}`;
      await s.page.keyboard.type(typed);

      await s.page.click('#btn-save-draft');
      await s.page.waitForFunction(() => /Draft saved|could not|failed/i.test(document.getElementById('compose-status').textContent)
        || document.getElementById('pelago-fatal-error').style.display === 'flex');
      assert.deepEqual(await s.page.evaluate(() => [document.getElementById('compose-status').textContent,
        document.getElementById('pelago-fatal-error').style.display === 'flex']), ['Draft saved.', false]);
      const draft = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data
        .find((d) => d.body_html.includes(typed));
      assert.ok(draft, 'the draft holds what was typed');
      // The heading line carries the header text as written, and the quoted message comes once, after it.
      const heading = button === 'reply' ? `${name} <ann${i}@example.org> wrote:` : `Subject: ${subject}`;
      const lines = draft.body_text.split('\n');
      const at = lines.findIndex((l) => l.endsWith(heading));
      assert.ok(at > lines.indexOf(typed) && lines.indexOf(typed) >= 0, JSON.stringify(draft.body_text));
      const original = button === 'reply' ? 'The original words.' : 'Earlier words from Bo.';
      assert.equal(draft.body_text.split(original).length - 1, 1, JSON.stringify(draft.body_text));
      assert.ok(lines.slice(at + 1).includes(`> ${original}`), JSON.stringify(draft.body_text));

      // Closed, reopened from the Drafts list, and sent.
      await s.page.click('#btn-cancel-compose');
      await s.page.click('#pdialog-btn-confirm');
      await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
      await s.page.click('#btn-compose-rail');
      await s.page.click('#btn-compose-show-drafts');
      await s.page.click('#compose-side-list .compose-side-open');
      await s.page.waitForFunction((x) => document.getElementById('compose-body').textContent.includes(x), typed);
      await screenshot(s.page, `reply-header-text-${i}`);
      await s.page.click('#btn-send-compose');
      await s.page.waitForFunction(() => /sent|failed|could not/i.test(document.getElementById('compose-status').textContent));
      assert.match(await s.page.textContent('#compose-status'), /sent/i);
      const [m] = await smtp.cmd('messages');
      const parts = partsOf(Buffer.from(m.data_b64, 'base64').toString('latin1'));
      const text = parts['text/plain'];
      const sentLines = text.split(/\r?\n/);
      assert.equal(sentLines[0], typed);
      assert.equal(sentLines.filter((l) => l.endsWith(heading)).length, 1, text);
      assert.equal(text.split(original).length - 1, 1, text);
      assert.ok(parts['text/html'].includes(typed));
      // The sent message's draft goes.
      const kept = async () => (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data
        .some((d) => d.body_html.includes(typed));
      for (const deadline = Date.now() + STEP_LIMIT_MS; await kept();) {
        assert.ok(Date.now() < deadline, 'the sent message\'s draft is still kept');
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.deepEqual(s.pageErrors.map((e) => e.message), []);
    });
  }

  await t.test('a forward\'s header block stands a blank line above the forwarded text, in the editor and the plain part', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    t.after(() => s.close());
    for (const [subject] of FORWARDS) {
      await s.page.evaluate((x) => window.webmailClient.openMessage(x), listed.find((x) => x.subject === subject));
      await s.page.frameLocator('#reader-iframe-container iframe').getByText('First line').waitFor();
      await s.page.click('#btn-reader-forward');
      await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
      // From the header block's last line to the forwarded text's first, as drawn, in lines of the editor.
      const gap = await s.page.evaluate(() => {
        const body = document.getElementById('compose-body');
        const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
        let subjectLine = null;
        let first = null;
        for (let n = walker.nextNode(); n && !first; n = walker.nextNode()) {
          if (n.nodeValue.startsWith('Subject: ')) subjectLine = n;
          else if (subjectLine && n.nodeValue.includes('First line')) first = n;
        }
        const box = (n) => { const r = document.createRange(); r.selectNodeContents(n); return r.getBoundingClientRect(); };
        const line = parseFloat(getComputedStyle(body).lineHeight);
        return (box(first).top - box(subjectLine).bottom) / line;
      });
      assert.ok(gap >= 0.5, `${subject}: the forwarded text starts ${gap} lines under the header block`);
      await screenshot(s.page, `forward-header-gap-${subject.replace(/\W+/g, '-')}`);
      await s.page.fill('#compose-to', 'rita@example.org');
      await s.page.click('#btn-save-draft');
      await s.page.waitForFunction(() => /Draft saved/.test(document.getElementById('compose-status').textContent));
      const [draft] = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
      assert.match(draft.body_text, new RegExp(`\\nSubject: ${subject}\\n\\nFirst line`), JSON.stringify(draft.body_text));
      await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: draft.id }));
      await s.page.click('#btn-cancel-compose');
      await s.page.click('#pdialog-btn-confirm');
      await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    }
    assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  });

  await t.test('a button made of a padded link draws within its own line, in the reader and in a reply: the links above take their own clicks', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    t.after(() => s.close());
    // The tracking links and the button as drawn: the button's box ends above none of them.
    const boxes = (root) => [...root.querySelectorAll('a[href]')].map((a) => {
      const r = a.getBoundingClientRect();
      return { href: a.getAttribute('href'), top: r.top, bottom: r.bottom, x: r.left + r.width / 2, y: (r.top + r.bottom) / 2 };
    });
    const drawnApart = (links) => {
      const button = links.find((l) => l.href.includes('shop.example'));
      return links.filter((l) => l !== button).map((l) => [l.href, button.top >= l.bottom - 0.5]);
    };
    await s.page.evaluate((x) => window.webmailClient.openMessage(x), listed.find((x) => x.subject === 'Shipped'));
    await s.page.frameLocator('#reader-iframe-container iframe').getByText('View your order').waitFor();
    const frame = s.page.frames().find((f) => f.url().includes('reader-frame'));
    const read = await frame.evaluate(`(${boxes})(document)`);
    assert.deepEqual(drawnApart(read), [['https://carrier.example/track/1Z84', true], ['https://carrier.example/track/1Z85', true]], 'in the reader');
    // The engine's own hit test at each tracking number finds it, not the button.
    assert.deepEqual(await frame.evaluate((links) => links.map((l) => document.elementFromPoint(l.x, l.y).closest('a').getAttribute('href')),
      read.filter((l) => l.href.includes('carrier'))), ['https://carrier.example/track/1Z84', 'https://carrier.example/track/1Z85']);

    await s.page.click('#btn-reader-reply');
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    const quoted = await s.page.evaluate(`(${boxes})(document.getElementById('compose-body'))`);
    assert.deepEqual(drawnApart(quoted), [['https://carrier.example/track/1Z84', true], ['https://carrier.example/track/1Z85', true]], 'in compose');
    // Ctrl and a real click on each tracking number opens that number's page, through Link Protection.
    const opened = [];
    for (const l of quoted.filter((x) => x.href.includes('carrier'))) {
      await s.page.keyboard.down('Control');
      await s.page.mouse.click(l.x, l.y);
      await s.page.keyboard.up('Control');
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      opened.push(await s.page.textContent('#safe-link-url'));
      await s.page.click('#btn-cancel-safe-link');
      await s.page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(opened, ['https://carrier.example/track/1Z84', 'https://carrier.example/track/1Z85']);
    await screenshot(s.page, 'reply-table-button');
    assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  });
});
