'use strict';
// The whole mail page as a person uses it, against the built back end, a real
// Dovecot and the aiosmtpd server: first start and set-up on the lock screen,
// the list saying there is no account yet and offering the wizard, an account
// added through the wizard (the sidebar and list follow without a reload),
// reading and deleting from the reader (the card goes), a spam verdict from
// the list's menu, compose from the rail, settings, the theme switch, and
// Clear Guard's loop following the lock.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot } = require('./support/browser');
const { startApiServer, SETUP_TOKEN } = require('./support/api-server');
const { startDovecot, startSmtpServer } = require('./support/servers');

function message(fromName, from, subject, body) {
  return `From: ${fromName} <${from}>\r\nTo: me@example.com\r\nSubject: ${subject}\r\n`
    + `Date: Mon, 04 Mar 2024 10:00:00 +0000\r\nMessage-ID: <${Math.random().toString(36).slice(2)}@example.org>\r\n`
    + `Content-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;
}

const SEEDED = [
  ['Ann Archer', 'ann@example.org', 'Lunch on Friday', 'Shall we meet at noon?'],
  ['Bo Baker', 'bo@example.org', 'Quarterly figures', 'The sheet is attached in spirit.'],
  ['Cy Carter', 'cy@example.org', 'Garden party', 'Bring a hat.'],
];

const subjects = (page) => page.$$eval('#mail-header-list .mail-card .mail-subject', (n) => n.map((x) => x.textContent));

test('mail client end to end', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const dovecot = await startDovecot('slash');
  const smtp = await startSmtpServer();
  let s = null;
  t.after(async () => { if (s) await s.close(); await browser.close(); await server.stop(); await dovecot.stop(); await smtp.stop(); });

  const user = await dovecot.cmd('add_user', { user: 'pat-' + Date.now() + '@example.com' });
  for (const m of SEEDED) await dovecot.append(user, 'INBOX', message(...m));

  s = await openPage(browser, server, '/index.html', {
    viewport: { width: 1200, height: 800 },
    session: false,
    bridge: { rules: { 'invoke:get_setup_token': { answer: SETUP_TOKEN } } },
  });
  const page = s.page;

  // First start: the lock screen asks for a new master password.
  await page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
  assert.equal(await page.evaluate(() => window.PelagoClearGuard.state().active), false, 'no screening before the unlock');
  await page.fill('#setup-master-password', 'correct horse battery');
  await page.click('#form-setup-master button[type=submit]');
  await page.locator('#pelago-lock-screen').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => window.PelagoClearGuard.state().active), true, 'the unlock starts the screening loop');

  // No account yet: the list says so instead of waiting on a mailbox, and its button opens the wizard.
  await page.waitForFunction(() => /^No email account yet\./.test(document.querySelector('#mail-header-list .mail-empty-list')?.textContent || ''));
  assert.equal(await page.isVisible('#mail-list-loading-overlay'), false);
  // Nor does it offer search, selection or a folder backup for a mailbox that is not there.
  const mailboxTools = () => page.evaluate(() => ['#mail-search-input', '#chk-select-all-headers', '#btn-export-mbox', '#btn-import-mbox']
    .filter((q) => document.querySelector(q).getClientRects().length > 0));
  assert.deepEqual(await mailboxTools(), []);
  t.diagnostic(`screenshot: ${await screenshot(page, 'mail-client-no-account')}`);
  await page.click('#mail-header-list .mail-empty-add-account');
  await page.locator('#mail-settings-modal').waitFor({ state: 'visible' });
  await page.click('#btn-close-mail-settings');
  // The rail's + opens it too; a saved account appears in the sidebar and its inbox in the list.
  await page.click('#rail-btn-add-account');
  await page.locator('#mail-settings-modal').waitFor({ state: 'visible' });
  await page.fill('#imap-username', user);
  await page.press('#imap-username', 'Tab');
  await page.waitForFunction(() => /\S/.test(document.getElementById('imap-discovery-status').textContent)
    && !/^Looking up/.test(document.getElementById('imap-discovery-status').textContent));
  await page.fill('#imap-password', 'secret');
  await page.fill('#imap-label', 'Pat');
  if (!(await page.isVisible('#modal-server-details'))) await page.click('#btn-toggle-modal-server-details');
  await page.fill('#imap-host', 'localhost');
  await page.fill('#imap-port', String(dovecot.imapsPort));
  await page.fill('#smtp-host', 'localhost');
  await page.fill('#smtp-port', String(smtp.ready.starttls_port));
  await page.fill('#smtp-username', 'user');
  await page.fill('#smtp-password', 'secret');
  await page.click('#btn-submit-imap');
  await page.waitForFunction(() => document.getElementById('imap-settings-status').classList.contains('success'));
  await page.locator('#mail-settings-modal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.querySelectorAll('#pelago-accounts-tree .account-accordion-group').length === 1);
  assert.equal(await page.textContent('#pelago-accounts-tree .acc-header-name'), 'Pat');
  await page.waitForFunction((n) => document.querySelectorAll('#mail-header-list .mail-card').length === n, SEEDED.length);
  assert.deepEqual(await mailboxTools(), ['#mail-search-input', '#chk-select-all-headers', '#btn-export-mbox', '#btn-import-mbox']);
  assert.deepEqual((await subjects(page)).sort(), SEEDED.map((m) => m[2]).sort());

  for (const theme of ['light', 'dark']) {
    if (theme === 'dark') await page.click('#btn-toggle-theme');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), theme === 'dark' ? 'dark' : null);
    t.diagnostic(`screenshot: ${await screenshot(page, `mail-client-list-${theme}-1200`)}`);
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('pelago_theme')), 'dark', 'the theme is remembered');
  await page.click('#btn-toggle-theme');
  // The shell is told the theme shown, at the start and at each switch: it
  // draws its window and starting page in it at the next start.
  assert.deepEqual((await s.bridge.calls('invoke:set_theme')).map((c) => c.args.theme), ['light', 'dark', 'light']);

  // Open one in the reader, delete it there (after the confirmation): its card goes.
  await page.click('#mail-header-list .mail-card:has-text("Lunch on Friday")');
  await page.waitForFunction(() => document.getElementById('reader-sender-name').textContent.includes('Ann Archer'));
  await page.locator('#reader-iframe-container iframe').waitFor();
  // Read in the reader: the card and the inbox badge follow.
  await page.waitForFunction(() => document.querySelector('.acc-folder-item[data-folder="INBOX"] .folder-badge').textContent === '2');
  assert.equal(await page.$eval('#mail-header-list .mail-card.selected', (c) => c.classList.contains('unread')), false);
  t.diagnostic(`screenshot: ${await screenshot(page, 'mail-client-reader-light-1200')}`);
  await page.click('#btn-reader-delete');
  await page.click('#pdialog-btn-confirm');
  await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 2);
  assert.deepEqual((await subjects(page)).sort(), ['Garden party', 'Quarterly figures']);
  assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), 2);

  // The list's own menu gives the spam verdict through Clear Guard: the server moves it, the card goes.
  await page.click('#mail-header-list .mail-card:has-text("Garden party")', { button: 'right' });
  await page.click('#pelago-email-context-menu .pelago-context-item:text-is("Spam")');
  await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 1);
  assert.equal(await dovecot.cmd('count', { user, folder: 'Junk' }), 1);
  assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), 1);

  // Compose from the rail and send: the SMTP server receives it.
  await smtp.cmd('clear');
  await page.click('#btn-compose-rail');
  await page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
  await page.fill('#compose-to', 'rita@example.org');
  await page.fill('#compose-subject', 'Hello from the rail');
  await page.click('#compose-body');
  await page.keyboard.type('Written in the client.');
  t.diagnostic(`screenshot: ${await screenshot(page, 'mail-client-compose-light-1200')}`);
  await page.click('#btn-send-compose');
  await page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
  const sent = await smtp.cmd('messages');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].rcpt_tos, ['rita@example.org']);
  const raw = Buffer.from(sent[0].data_b64, 'base64').toString('utf8');
  assert.ok(raw.includes('Subject: =?UTF-8?B?' + Buffer.from('Hello from the rail').toString('base64') + '?='), raw.slice(0, 400));

  // Settings from the rail's gear lists the account; Back to Mail returns to the list.
  await page.click('#btn-open-mail-settings');
  await page.locator('#pelago-settings-view').waitFor({ state: 'visible' });
  await page.waitForFunction(() => /Pat|example\.com/.test(document.getElementById('settings-accounts-nav-list').textContent));
  await page.click('#btn-toggle-theme');
  t.diagnostic(`screenshot: ${await screenshot(page, 'mail-client-settings-dark-1200')}`);
  await page.click('#btn-toggle-theme');
  await page.click('#btn-back-to-mail');
  await page.locator('#pelago-list-pane').waitFor({ state: 'visible' });

  // Nothing so far left the machine (the designer's preview below asks for its social icons).
  assert.deepEqual(s.foreign, []);

  // Signature designer and template editor from the rail.
  await page.click('#rail-btn-signatures');
  await page.locator('#pelago-signatures-view').waitFor({ state: 'visible' });
  await page.click('#rail-btn-mosaico');
  await page.locator('#pelago-mosaico-view').waitFor({ state: 'visible' });
  await page.click('#rail-btn-mail');
  await page.locator('#pelago-list-pane').waitFor({ state: 'visible' });

  // Locking (logout) stops the screening loop.
  await page.evaluate(() => window.webmailClient.logout());
  await page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
  assert.equal(await page.evaluate(() => window.PelagoClearGuard.state().active), false);

  assert.deepEqual(s.pageErrors, []);
});
