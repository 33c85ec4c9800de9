'use strict';
// The accounts and folders sidebar against the real back end and Dovecot:
// groups, names, colours and the Unified Inbox button; reordering by drag;
// the unread badge of the folder in view;
// a first sync that shows how far it got, with the list and badges following
// it and a worker catch-up; a failing synchronisation shown with the back
// end's sentence; a session
// that ends under a synchronisation or a reorder; worker
// events turned into one notification each, polled one at a time; an account
// the worker cannot check, said above its list and on its group until the
// worker checks it again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

const groups = (page) => page.evaluate(() => [...document.querySelectorAll('.account-accordion-group')].map((g) => ({
  name: g.querySelector('.acc-header-name').textContent,
  background: g.style.background,
})));

/** Presses the second group's handle and moves it over the top of the first; the caller lets go. */
async function dragSecondAboveFirst(page) {
  const handle = await page.locator('.account-accordion-group').nth(1).locator('.acc-drag-handle').boundingBox();
  const target = await page.locator('.account-accordion-group').nth(0).boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(target.x + 20, target.y + 4, { steps: 5 });
}

test('sidebar', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  t.after(async () => { await browser.close(); await dovecot.stop(); });

  await t.test('one group per account; the Unified Inbox only with two; names and colours', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const first = await dovecot.addUser();
    await server.addAccount(dovecot, first, { label: '' });
    let s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.waitForSelector('.account-accordion-group');
    assert.deepEqual(await groups(s.page), [{ name: `${first}@example.com`, background: '' }]);
    assert.equal(await s.page.locator('#btn-unified-inbox').isVisible(), false);
    await s.close();

    const second = await dovecot.addUser();
    await server.addAccount(dovecot, second, { label: 'Work <b>mail</b>', color: '#3b82f6' });
    s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.waitForFunction(() => document.querySelectorAll('.account-accordion-group').length === 2);
    assert.deepEqual(await groups(s.page), [
      { name: `${first}@example.com`, background: '' },
      { name: 'Work <b>mail</b>', background: 'rgb(59, 130, 246)' },
    ]);
    assert.equal(await s.page.locator('#btn-unified-inbox').isVisible(), true);
    await s.page.click('#btn-unified-inbox');
    await s.page.waitForFunction(() => document.getElementById('btn-unified-inbox').classList.contains('active'));
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'sidebar-two-accounts')}`);

    // Drag the second group above the first.
    await dragSecondAboveFirst(s.page);
    assert.equal(await s.page.locator('.account-accordion-group.drop-before').count(), 1);
    const saved = s.page.waitForResponse((r) => r.url().includes('action=reorder_accounts'));
    await s.page.mouse.up();
    assert.equal((await (await saved).json()).success, true);
    await s.page.waitForFunction(() => document.querySelector('.account-accordion-group .acc-header-name').textContent === 'Work <b>mail</b>');
    const stored = await server.get('mail.php', { action: 'list_accounts' });
    assert.deepEqual(stored.json.data.map((a) => a.label || a.email), ['Work <b>mail</b>', `${first}@example.com`]);
    assert.equal(await s.page.evaluate(() => document.body.classList.contains('pelago-reordering')), false);
    await s.close();
  });

  await t.test('a failing synchronisation stops spinning and shows the back end\'s sentence', async (tt) => {
    const gone = await startDovecot('slash');
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    await server.addAccount(gone, await gone.addUser());
    await gone.stop();
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.waitForSelector('.acc-sync-btn');
    await s.page.click('.acc-sync-btn');
    await s.page.waitForFunction(() => !document.querySelector('.acc-sync-btn').classList.contains('spinning')
      && document.querySelector('.pelago-toast'));
    const toastText = await s.page.textContent('.pelago-toast');
    assert.ok(toastText.length > 0 && !/127\.0\.0\.1/.test(toastText), toastText);
    assert.equal(await s.page.textContent('.acc-sync-label'), 'Sync failed');
    assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), false);
    await s.close();
  });

  await t.test('a session that ends while a sync or a reorder runs brings the lock screen and no stray rejection', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    // Cached mail in both: no first-open sync of its own runs beside the one under test.
    for (const label of ['One', 'Two']) {
      const user = await dovecot.addUser();
      await dovecot.append(user, 'INBOX', `From: Ann <ann@example.org>\r\nTo: ${user}@example.com\r\nSubject: Hello\r\n`
        + 'Date: Mon, 01 Jun 2026 10:00:00 +0000\r\nMessage-ID: <hello.' + label + '@example.org>\r\n\r\nHi.\r\n');
      const id = await server.addAccount(dovecot, user, { label });
      await server.request('POST', '/api/mail.php?action=sync', { form: { account_id: id, folder: 'INBOX' } });
    }
    for (const action of ['sync', 'reorder_accounts']) {
      const s = await openPage(browser, server, '/index.html', { session: true });
      await s.page.waitForFunction(() => document.querySelectorAll('.account-accordion-group').length === 2
        && document.querySelector('.mail-card') && getComputedStyle(document.getElementById('mail-list-loading-overlay')).display === 'none');
      // The action's own answer arrives; the badges' reload after it meets the ended session.
      await s.page.route(`**/api/mail.php?action=${action}*`, safeRoute(async (route) => {
        const answer = await route.fetch();
        await s.context.clearCookies();
        await route.fulfill({ response: answer });
      }));
      const reload = s.page.waitForResponse((r) => r.url().includes('action=list_accounts') && r.status() === 401);
      if (action === 'sync') {
        await s.page.click('.acc-sync-btn');
      } else {
        await dragSecondAboveFirst(s.page);
        await s.page.mouse.up();
      }
      await reload;
      await s.page.waitForSelector('#pelago-lock-screen', { state: 'visible' });
      // Two turns of the event loop: an unhandled rejection is reported by then.
      await s.page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));
      assert.deepEqual(s.pageErrors.map((e) => e.message), [], action);
      assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), false);
      await s.close();
    }
  });

  await t.test('a first sync shows how far it got; the list and badges follow it, and a worker catch-up, without a click', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const user = await dovecot.addUser();
    await dovecot.cmd('seed', { user, folder: 'INBOX', count: 120 });
    const id = await server.addAccount(dovecot, user, { label: 'Big' });
    const s = await openPage(browser, server, null, { session: true });
    // The first small batch passes; the batch after it waits until the progress was seen.
    let release;
    let holding;
    const held = new Promise((r) => { release = r; });
    const reached = new Promise((r) => { holding = r; });
    await s.page.route('**/api/mail.php?action=sync*', safeRoute(async (route) => {
      if (!/(^|&)light=1/.test(route.request().postData() || '')) {
        holding();
        await held;
      }
      await route.continue();
    }));
    await s.page.goto(server.url('/index.html'));
    const seen = () => s.page.evaluate(() => ({
      progress: document.getElementById('mail-sync-progress').style.display === 'none' ? '' : document.getElementById('mail-sync-progress').textContent,
      status: document.querySelector('.acc-sync-label').textContent,
      spinning: document.querySelector('.acc-sync-btn').classList.contains('spinning'),
      badge: document.querySelector('.acc-folder-item[data-folder="INBOX"] .folder-badge').textContent,
      footer: document.querySelector('#mail-header-list .mail-list-footer')?.textContent || '',
    }));
    await reached;
    assert.deepEqual(await seen(), {
      progress: 'Synchronising… 10 of 120 messages', status: 'Synchronising… 10 of 120 messages', spinning: true,
      badge: '120', footer: '10 of 10 messages',
    });
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'sidebar-first-sync-progress')}`);
    release();
    await s.page.waitForFunction(() => document.getElementById('mail-sync-progress').style.display === 'none'
      && /of 120/.test(document.querySelector('#mail-header-list .mail-list-footer')?.textContent || ''));
    assert.deepEqual(await seen(), {
      progress: '', status: '120 new', spinning: false, badge: '120', footer: 'Showing 50 of 120 — scroll for more',
    });

    // The worker's catch-up of more mail than it writes events for: the next poll brings it in.
    await dovecot.cmd('seed', { user, folder: 'INBOX', count: 30 });
    await server.ok(server.request('POST', '/api/mail.php?action=sync', { form: { account_id: id, folder: 'INBOX' } }));
    await s.page.evaluate(() => window.webmailClient.pollEvents());
    await s.page.waitForFunction(() => /of 150/.test(document.querySelector('#mail-header-list .mail-list-footer')?.textContent || ''));
    await s.page.waitForFunction(() => document.querySelector('.acc-folder-item[data-folder="INBOX"] .folder-badge').textContent === '150');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('the folder in view shows its unread count from the list; reading one lowers it', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const user = await dovecot.addUser();
    for (let i = 1; i <= 3; i++) {
      await dovecot.append(user, 'Archive', `From: Ann <ann@example.org>\r\nTo: ${user}@example.com\r\nSubject: Kept ${i}\r\n`
        + `Date: Mon, 0${i} Jun 2026 10:00:00 +0000\r\nMessage-ID: <kept.${i}@example.org>\r\n\r\nOld news.\r\n`, i === 3 ? ['\\Seen'] : []);
    }
    const id = await server.addAccount(dovecot, user);
    await server.ok(server.request('POST', '/api/mail.php?action=sync', { form: { account_id: id, folder: 'Archive' } }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const badge = (folder) => s.page.evaluate((f) => {
      const b = document.querySelector(`.acc-folder-item[data-folder="${f}"] .folder-badge`);
      return b.style.display === 'none' ? '' : b.textContent;
    }, folder);
    await s.page.waitForSelector('.acc-folder-item[data-folder="Archive"]');
    assert.equal(await badge('Archive'), '', 'a folder not in view has no count of its own');
    await s.page.click('.acc-folder-item[data-folder="Archive"]');
    await s.page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 3);
    await s.page.waitForFunction(() => document.querySelector('.acc-folder-item[data-folder="Archive"] .folder-badge').textContent === '2');
    assert.equal(await badge('Archive'), '2');
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'sidebar-folder-badge')}`);
    await s.page.click('#mail-header-list .mail-card.unread');
    await s.page.waitForFunction(() => document.querySelector('.acc-folder-item[data-folder="Archive"] .folder-badge').textContent === '1');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('worker events become one notification each, once; polls never overlap', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const id = await server.addAccount(dovecot, await dovecot.addUser(), { label: 'Home' });
    const s = await openPage(browser, server, null, { session: true });
    await s.page.clock.install();
    await s.page.goto(server.url('/index.html'));
    await s.page.waitForSelector('.account-accordion-group');
    server.sql('INSERT INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)', [
      id, '41', 'Ada', 'Tea at five', 'Home',
      id, '42', 'Grace', '<b>Compilers</b>', 'Home',
      0, 'outbox_complete_1765000000', 'Pelago Mail Outbox', 'All queued emails have been sent successfully.', 'Outbox Complete',
    ]);
    await s.page.clock.runFor(15000);
    await s.page.waitForFunction(() => window.__bridgeStub.calls.filter((c) => c.op === 'invoke:show_notification').length === 3);
    const shown = (await s.bridge.calls('invoke:show_notification')).map((c) => c.args);
    assert.deepEqual(shown, [
      { title: 'Ada', body: 'Tea at five — Home' },
      { title: 'Grace', body: '<b>Compilers</b> — Home' },
      { title: 'Pelago Mail Outbox', body: 'All queued emails have been sent successfully.' },
    ]);
    const polls = () => s.requests.filter((u) => u.includes('action=poll_events')).length;
    await s.page.evaluate(() => window.webmailClient.pollEvents()); // the running poll, if any
    const before = polls();
    await s.page.evaluate(() => Promise.all([window.webmailClient.pollEvents(), window.webmailClient.pollEvents()]));
    assert.equal(polls(), before + 1, 'two calls at once make one poll');
    assert.equal((await s.bridge.calls('invoke:show_notification')).length, 3, 'each event delivered once');
    await s.close();
  });

  await t.test('an account the worker cannot check says why above its list and on its group, until the worker checks it again', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const home = await server.addAccount(dovecot, await dovecot.addUser(), { label: 'Home' });
    const work = await server.addAccount(dovecot, await dovecot.addUser(), { label: 'Work' });
    const refused = "The mail server refused the login: check the account's password in Settings.";
    const record = (id, message) => server.sql('INSERT INTO account_sync_problems (account_id, cause, message, since) VALUES (?, ?, ?, ?)',
      [id, 'login', message, Math.floor(Date.now() / 1000) - 120]);
    record(home, refused);
    const s = await openPage(browser, server, '/index.html', { session: true });
    const seen = () => s.page.evaluate(() => {
      const box = document.getElementById('mail-sync-problem');
      return {
        notice: box.style.display === 'none' ? [] : [...box.querySelectorAll('.mail-sync-problem-line')]
          .map((l) => [l.querySelector('.mail-sync-problem-text').textContent, /^Since \S/.test(l.querySelector('.mail-sync-problem-since').textContent)]),
        marked: [...document.querySelectorAll('.account-accordion-group')]
          .filter((g) => g.querySelector('.acc-sync-problem')).map((g) => g.querySelector('.acc-header-name').textContent),
      };
    });
    const lead = 'New mail is not being checked in the background: ';
    await s.page.waitForSelector('.mail-sync-problem-line');
    assert.deepEqual(await seen(), { notice: [[lead + refused, true]], marked: ['Home'] });
    assert.equal(await s.page.getAttribute('.acc-sync-problem', 'title'), lead + refused);
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'sidebar-sync-problem-light')}`);
    await s.page.click('#btn-toggle-theme');
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'sidebar-sync-problem-dark')}`);

    // Another account in view: nothing to say there; the Unified Inbox names whose mail waits.
    await s.page.click(`.account-accordion-group[data-account-id="${work}"] .account-accordion-header`);
    await s.page.click(`.acc-folder-item[data-account-id="${work}"][data-folder="INBOX"]`);
    await s.page.waitForFunction(() => document.getElementById('mail-sync-problem').style.display === 'none');
    assert.deepEqual(await seen(), { notice: [], marked: ['Home'] });
    await s.page.click('#btn-unified-inbox');
    await s.page.waitForSelector('.mail-sync-problem-line');
    assert.deepEqual(await seen(), { notice: [['Home — ' + lead + refused, true]], marked: ['Home'] });

    // The worker checked Home again and found Work failing: the next poll tells, without a reload.
    server.sql('DELETE FROM account_sync_problems');
    record(work, 'The mail server cannot be reached.');
    await s.page.evaluate(() => window.webmailClient.pollEvents());
    assert.deepEqual(await seen(), { notice: [['Work — ' + lead + 'The mail server cannot be reached.', true]], marked: ['Work'] });
    server.sql('DELETE FROM account_sync_problems');
    await s.page.evaluate(() => window.webmailClient.pollEvents());
    assert.deepEqual(await seen(), { notice: [], marked: [] });
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('the notice that asks for an unlock goes with the unlock; another account\'s problem stays', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setup();
    const home = await server.addAccount(dovecot, await dovecot.addUser(), { label: 'Home' });
    const work = await server.addAccount(dovecot, await dovecot.addUser(), { label: 'Work' });
    const since = Math.floor(Date.now() / 1000) - 120;
    // Recorded by the worker while it had no key; it forgets it only once started again with one.
    server.sql('INSERT INTO account_sync_problems (account_id, cause, message, since) VALUES (?, ?, ?, ?), (?, ?, ?, ?)', [
      home, 'locked', 'Unlock Pelago Mail to check this account.', since,
      work, 'unreachable', 'The mail server cannot be reached.', since]);
    const s = await openPage(browser, server, '/index.html', { session: false });
    await s.page.fill('#login-master-password', MASTER_PASSWORD);
    await s.page.press('#login-master-password', 'Enter');
    await s.page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none'
      && document.querySelectorAll('.account-accordion-group').length === 2);
    await s.page.click('#btn-unified-inbox');
    await s.page.waitForSelector('.mail-sync-problem-line');
    const seen = () => s.page.evaluate(() => ({
      notice: [...document.querySelectorAll('#mail-sync-problem .mail-sync-problem-text')].map((l) => l.textContent),
      marked: [...document.querySelectorAll('.account-accordion-group')]
        .filter((g) => g.querySelector('.acc-sync-problem')).map((g) => g.querySelector('.acc-header-name').textContent),
    }));
    const want = { notice: ['Work — New mail is not being checked in the background: The mail server cannot be reached.'], marked: ['Work'] };
    assert.deepEqual(await seen(), want);
    // A poll before the worker started again with the key brings the record back: still not shown.
    await s.page.evaluate(() => window.webmailClient.pollEvents());
    assert.deepEqual(await seen(), want);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });
});
