'use strict';
// Compose when the shell asks the mail page before the window goes (the
// cancelable window events pelago:window-closing and pelago:session-ending),
// in Chromium against the real back end and Dovecot: a message not yet kept
// holds the close, is saved as its one draft, and the page asks for the close
// itself; a save that fails is the user's to discard, as Cancel asks, except
// at the session's end; a send under way is waited for; nothing unkept lets
// the window go at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startSmtpServer } = require('./support/servers');

/** Asks the page as the shell does; true when the page holds the close. */
const ask = (page, event) => page.evaluate((name) => !window.dispatchEvent(new Event(name, { cancelable: true })), event);
const closeCalls = async (s) => (await s.bridge.calls('invoke')).filter((c) => c.cmd === 'close_window').length;
const composeOpen = (page) => page.evaluate(() => document.getElementById('mail-compose-modal').style.display !== 'none');
const dialogShown = (page) => page.evaluate(() => !!document.querySelector('#pdialog-btn-confirm'));
const lockShown = (page) => page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none');
/** The question's title once its buttons are the topmost thing drawn where they stand (seen, and a click reaches them). */
const visibleQuestion = async (page) => {
  await page.waitForFunction(() => ['#pdialog-btn-confirm', '#pdialog-btn-cancel'].every((sel) => {
    const b = document.querySelector(sel);
    const r = b && b.getBoundingClientRect();
    return r && r.width > 0 && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b
      && getComputedStyle(b.closest('.pelago-dialog-backdrop')).opacity === '1';
  }));
  return page.textContent('#pdialog-title');
};

test('compose at the window\'s close', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const dovecot = await startDovecot('slash');
  const smtp = await startSmtpServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); await smtp.stop(); });
  await server.setupUnlocked();
  await server.addAccount(dovecot, await dovecot.addUser(), {
    smtp_host: 'localhost', smtp_port: smtp.ready.starttls_port, smtp_ssl: 1, smtp_username: 'user', smtp_password: 'secret',
  });
  const drafts = () => server.sql('SELECT subject, body_text FROM drafts ORDER BY id')
    .map((d) => [d.subject, d.body_text.replace(/\s+/g, ' ').trim()]);

  /** A page with compose open and written in; with `saved`, Save Draft first, then a PS. */
  async function written(subject, saved) {
    server.sql('DELETE FROM drafts');
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.evaluate(() => window.webmailClient.openComposeModal('', '', '', ''));
    await s.page.fill('#compose-to', 'friend@example.com');
    await s.page.fill('#compose-subject', subject);
    await s.page.click('#compose-body');
    await s.page.keyboard.type('Meet at the harbour.');
    if (saved) {
      await s.page.click('#btn-save-draft');
      await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Draft saved.');
      await s.page.click('#compose-body');
      await s.page.keyboard.press('Control+End');
      await s.page.keyboard.type(' PS: bring the map.');
    }
    return s;
  }

  await t.test('a message not kept holds the close, is saved as its one draft, and the page asks for the close again', async () => {
    // [event, saved before]
    const cases = [['pelago:window-closing', true], ['pelago:session-ending', false]];
    for (const [event, saved] of cases) {
      const s = await written('Map', saved);
      assert.equal(await ask(s.page, event), true, event);
      await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
      const body = 'Meet at the harbour.' + (saved ? ' PS: bring the map.' : '');
      assert.deepEqual(drafts(), [['Map', body]], event);
      // Asked again, as the shell does on that close_window: nothing holds it now.
      assert.equal(await ask(s.page, event), false, event);
      assert.equal(await closeCalls(s), 1, event);
      await s.close();
    }
  });

  await t.test('nothing unkept lets the window go at once', async () => {
    const s = await written('Kept', false);
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Draft saved.');
    assert.equal(await ask(s.page, 'pelago:window-closing'), false, 'a message just saved');
    await s.page.evaluate(() => window.webmailClient.openComposeModal('', '', '', ''));
    assert.equal(await ask(s.page, 'pelago:session-ending'), false, 'an empty message');
    // A forward as it opened: its files are still in the message it forwards.
    await s.page.evaluate(() => window.webmailClient.openComposeModal('', 'Fwd: Map', '<p>Meet at the harbour.</p>', 'Forward',
      [{ name: 'map.txt', size: 5, fetch: () => Promise.resolve(new Blob(['north'], { type: 'text/plain' })) }]));
    await s.page.locator('.compose-attach-chip', { hasText: 'map.txt' }).waitFor();
    assert.equal(await ask(s.page, 'pelago:window-closing'), false, 'a forward nobody changed');
    await s.page.click('#btn-cancel-compose');
    assert.equal(await composeOpen(s.page), false);
    assert.equal(await ask(s.page, 'pelago:window-closing'), false, 'no message');
    assert.equal(await closeCalls(s), 0);
    await s.close();
  });

  await t.test('a draft the back end refuses: the user decides, the session\'s end goes without it', async () => {
    const s = await written('Lost', false);
    await s.page.route('**/api/mail.php?action=save_draft*', safeRoute((route) => route.abort('connectionrefused')));
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    await s.page.waitForSelector('#pdialog-btn-confirm');
    assert.match(await s.page.evaluate(() => document.body.innerText), /Discard this message\?/);
    await screenshot(s.page, 'compose-close-refused');
    await s.page.click('#pdialog-btn-cancel'); // Keep writing
    await s.page.waitForFunction(() => !document.querySelector('#pdialog-btn-confirm'));
    assert.equal(await closeCalls(s), 0);
    assert.equal(await composeOpen(s.page), true);
    assert.equal(await s.page.inputValue('#compose-subject'), 'Lost');
    // Asked again: Discard closes compose and asks for the close.
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
    assert.equal(await composeOpen(s.page), false);
    await s.close();

    // At the session's end nobody is asked: the close goes on without the draft.
    const e = await written('Lost', false);
    await e.page.route('**/api/mail.php?action=save_draft*', safeRoute((route) => route.abort('connectionrefused')));
    assert.equal(await ask(e.page, 'pelago:session-ending'), true);
    await e.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
    assert.equal(await dialogShown(e.page), false);
    assert.deepEqual(drafts(), []);
    await e.close();
  });

  await t.test('a send under way is waited for; once it went, nothing is kept as a draft', async () => {
    await smtp.cmd('clear');
    const s = await written('Sent', false);
    let release;
    const held = new Promise((r) => { release = r; });
    await s.page.route('**/api/mail.php?action=send_mail*', safeRoute(async (route) => { await held; await route.continue(); }));
    await s.page.click('#btn-send-compose');
    await s.page.waitForFunction(() => document.getElementById('btn-send-compose').disabled);
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await closeCalls(s), 0, 'no close while the message is going out');
    release();
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
    assert.deepEqual(drafts(), []);
    assert.equal((await smtp.cmd('messages')).length, 1);
    await s.close();
  });

  await t.test('a save still running at compose\'s limit is not called failed: the close asks whether it may not have been saved', async () => {
    // [locked when the close comes, the question's title, its keep button]
    const cases = [[false, 'Discard this message?', 'Keep writing'], [true, 'Discard the message you are writing?', 'Keep it and unlock']];
    for (const [locked, title, keep] of cases) {
      const s = await written('Slow', false);
      // The save is held until the question shows, past compose's limit however fast the machine.
      let release;
      const held = new Promise((r) => { release = r; });
      await s.page.route('**/api/mail.php?action=save_draft*', safeRoute(async (route) => { await held; await route.continue(); }));
      await s.page.click('#btn-save-draft');
      if (locked) {
        await s.context.clearCookies();
        await s.page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
        await lockShown(s.page);
      }
      assert.equal(await ask(s.page, 'pelago:window-closing'), true);
      assert.equal(await visibleQuestion(s.page), title);
      assert.match(await s.page.textContent('.pelago-dialog-message'), /may not have been saved/, `locked: ${locked}`);
      assert.equal(await s.page.textContent('#pdialog-btn-cancel'), keep);
      await screenshot(s.page, `compose-close-save-running${locked ? '-locked' : ''}`);
      await s.page.click('#pdialog-btn-cancel');
      await s.page.waitForFunction(() => !document.querySelector('#pdialog-btn-confirm'));
      release();
      if (!locked) {
        // The saves went through after all (Save Draft's, then the close's own): kept, and nothing holds the close now.
        await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Draft saved automatically.');
        assert.deepEqual(drafts(), [['Slow', 'Meet at the harbour.']]);
        assert.equal(await ask(s.page, 'pelago:window-closing'), false);
      }
      assert.equal(await closeCalls(s), 0);
      await s.close();
    }
  });

  await t.test('locked with a message being written, the close is answered', async () => {
    // A 401: the text is held in the page; the close asks above the lock screen, twice as often as pressed.
    const s = await written('Quay', false);
    await s.context.clearCookies();
    await s.page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
    await lockShown(s.page);
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    assert.equal(await visibleQuestion(s.page), 'Discard the message you are writing?');
    await screenshot(s.page, 'compose-close-locked');
    assert.equal(await s.page.textContent('#pdialog-btn-cancel'), 'Keep it and unlock');
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    assert.equal(await closeCalls(s), 0);
    // Asked again, it asks again; Discard lets the window go.
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    await visibleQuestion(s.page);
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
    assert.deepEqual(drafts(), []);
    await s.close();

    // Kept and unlocked: the held text is saved as the draft.
    const u = await written('Pier', false);
    await u.context.clearCookies();
    await u.page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
    await lockShown(u.page);
    assert.equal(await ask(u.page, 'pelago:window-closing'), true);
    await visibleQuestion(u.page);
    await u.page.click('#pdialog-btn-cancel');
    await u.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    await u.page.keyboard.type(MASTER_PASSWORD);
    assert.equal(await u.page.textContent('#form-login-master button[type=submit]'), 'Unlock');
    await u.page.keyboard.press('Enter');
    await u.page.waitForFunction(() => {
      const b = document.querySelector('#form-login-master button[type=submit]');
      return b.disabled || getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none';
    });
    await u.page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none');
    await u.page.waitForFunction(() => /^Draft saved/.test(document.getElementById('compose-status').textContent));
    assert.deepEqual(drafts(), [['Pier', 'Meet at the harbour.']]);
    assert.equal(await ask(u.page, 'pelago:window-closing'), false);
    await u.close();
  });

  await t.test('a draft keeps no attachments: Save Draft says so, and the close asks', async () => {
    const s = await written('Chart', false);
    await s.page.setInputFiles('#compose-attachment-input', { name: 'chart.txt', mimeType: 'text/plain', buffer: Buffer.from('north') });
    await s.page.locator('.compose-attach-chip', { hasText: 'chart.txt' }).waitFor();
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Draft saved without its attachments.');
    assert.equal(await ask(s.page, 'pelago:window-closing'), true, 'the attachment would be lost');
    assert.equal(await visibleQuestion(s.page), 'Close without the attachments?');
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForFunction(() => !document.querySelector('#pdialog-btn-confirm'));
    assert.equal(await closeCalls(s), 0);
    // Compose's own close names what is kept and what is not.
    await s.page.click('#btn-cancel-compose');
    assert.equal(await visibleQuestion(s.page), 'Close and keep the draft?');
    assert.match(await s.page.textContent('.pelago-dialog-message'), /attached file is not kept/);
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForFunction(() => !document.querySelector('#pdialog-btn-confirm'));
    assert.equal(await ask(s.page, 'pelago:window-closing'), true);
    await visibleQuestion(s.page);
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'close_window'));
    assert.deepEqual(drafts(), [['Chart', 'Meet at the harbour.']]);
    await s.close();
  });

  // Last: the log-out ends the session the other pages share.
  await t.test('a log-out keeps the message being written as its draft: the close then goes at once', async () => {
    // Pressed twice while the draft is being saved: the second press waits for the first.
    const out = await written('Harbour', false);
    const asked = [];
    out.page.on('request', (r) => {
      const u = new URL(r.url());
      const action = u.searchParams.get('action');
      if (action === 'save_draft' || action === 'logout') asked.push(u.pathname.replace(/.*\//, '') + ' ' + action);
    });
    await out.page.$eval('#rail-btn-lock', (b) => { b.click(); b.click(); });
    await lockShown(out.page);
    assert.deepEqual(drafts(), [['Harbour', 'Meet at the harbour.']], 'saved before the lock');
    await out.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.cmd === 'clear_master_key'));
    assert.deepEqual(asked, ['mail.php save_draft', 'auth.php logout']);
    assert.deepEqual(await out.page.$$eval('.pelago-toast', (ts) => ts.map((t) => t.textContent)), []);
    assert.equal(await ask(out.page, 'pelago:window-closing'), false, 'nothing unkept holds the close');
    await out.close();

  });
});
