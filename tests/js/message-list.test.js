'use strict';
// The message list against the real back end and Dovecot: cards built from
// text, paging on scroll, local and server search, the unified list, star
// roll-back, confirmed deletes on the server and kept on it, opening a
// card, the .mbox backup (straight from the back end) and the restore under the busy overlay, a restore's
// result or error kept on screen until read.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute, iconsNotFromOwnSprite } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

function message(i, { subject, from = 'Ada Lovelace <ada@example.com>', date } = {}) {
  const day = String(1 + (i % 28)).padStart(2, '0');
  return `From: ${from}\r\nTo: me@example.com\r\nSubject: ${subject || `Note ${i}`}\r\n`
    + `Date: ${date || `${day} Nov 2026 10:${String(i % 60).padStart(2, '0')}:00 +0000`}\r\nMessage-ID: <n${i}.${Date.now()}@example.com>\r\n\r\nBody ${i}\r\n`;
}
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#mail-header-list .mail-card')].map((c) => ({
  sender: c.querySelector('.mail-sender').textContent,
  subject: c.querySelector('.mail-subject').textContent,
  markup: c.querySelectorAll('b, img, script').length,
})));
/** The server UIDs of the cards at these positions. */
const cardUids = (page, positions) => page.evaluate((at) => {
  const all = [...document.querySelectorAll('#mail-header-list .mail-card')];
  return at.map((i) => Number(all[i].dataset.key.split('|').pop()));
}, positions);
const waitIdle = (page) => page.waitForFunction(() => getComputedStyle(document.getElementById('mail-list-loading-overlay')).display === 'none');

test('message list', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  await dovecot.cmd('seed', { user, folder: 'INBOX', messages: Array.from({ length: 58 }, (_, i) => Buffer.from(message(i)).toString('base64')) });
  await dovecot.append(user, 'INBOX', message(99, { subject: 'Quarterly <b>report</b> <img src=x onerror=window.__ran=1>', from: '"Mallory & Co" <m@example.com>', date: '30 Nov 2026 12:00:00 +0000' }));
  await dovecot.append(user, 'INBOX', message(98, { subject: 'Quarterly plans', date: '29 Nov 2026 12:00:00 +0000' }));
  const accountId = await server.addAccount(dovecot, user, { label: 'Main' });
  await server.request('POST', '/api/mail.php?action=sync', { form: { account_id: accountId, folder: 'INBOX' } });

  const trashCount = async () => dovecot.cmd('count', { user, folder: (await dovecot.cmd('folders', { user })).find((x) => /trash/i.test(x.name)).name });

  const s = await openPage(browser, server, '/index.html', { session: true });
  t.after(() => s.close());
  const page = s.page;
  await page.waitForSelector('.mail-card');
  await waitIdle(page);

  await t.test("every icon of the page, the cards' and a dialog's among them, is drawn from the page's own sprite", async () => {
    const asked = page.evaluate(() => window.PelagoDialog.confirm({ title: 'Delete?', message: 'Sure?', icon: 'trash' }));
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    const icons = await iconsNotFromOwnSprite(page);
    await page.click('#pdialog-btn-cancel');
    await asked;
    assert.deepEqual(icons.wrong, []);
    assert.ok(icons.looked >= 100 + 30, `the rail's, the toolbars', two per card and the dialog's (${icons.looked})`);
  });

  await t.test('cards are text; the list pages on scroll', async (tt) => {
    const first = await cards(page);
    assert.equal(first.length, 50);
    assert.deepEqual(first[0], { sender: 'Mallory & Co', subject: 'Quarterly <b>report</b> <img src=x onerror=window.__ran=1>', markup: 0 });
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    tt.diagnostic(`screenshot: ${await screenshot(page, 'message-list')}`);
    await page.evaluate(() => { const l = document.getElementById('mail-header-list'); l.scrollTop = l.scrollHeight; });
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 60);
    assert.equal(await page.textContent('.mail-list-footer'), '60 of 60 messages');
  });

  await t.test('local search while typing, server search on Enter with the box ticked', async () => {
    const subjects = async () => (await cards(page)).map((c) => c.subject.split(' ').slice(0, 2).join(' '));
    await page.fill('#mail-search-input', 'quarterly report');
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 2);
    assert.deepEqual(await subjects(), ['Quarterly <b>report</b>', 'Quarterly plans'], 'either word, locally');
    await page.check('#chk-server-search');
    await page.press('#mail-search-input', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 1);
    assert.deepEqual(await subjects(), ['Quarterly <b>report</b>'], 'both words, on the server');
    assert.ok(s.requests.some((u) => u.includes('action=search_imap') && u.includes('search=quarterly+report')));
    await page.uncheck('#chk-server-search');
    await page.fill('#mail-search-input', '');
    await page.press('#mail-search-input', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 50);
  });

  await t.test('a star the back end refuses rolls back and says why', async () => {
    await page.route('**/api/mail.php?action=toggle_flag*', safeRoute((route) => route.fulfill({
      status: 400, contentType: 'application/json', body: JSON.stringify({ success: false, error: 'Message UID is required.' }),
    })));
    await page.click('.mail-card >> nth=1 >> .mail-star-toggle');
    await page.waitForSelector('.pelago-toast');
    assert.equal(await page.locator('.mail-card >> nth=1 >> .mail-star-toggle').getAttribute('class'), 'mail-star-toggle');
    assert.equal(await page.textContent('.pelago-toast'), 'Message UID is required.');
    await page.unrouteAll({ behavior: 'wait' });
    const stored = page.waitForResponse((r) => r.url().includes('action=toggle_flag'));
    await page.click('.mail-card >> nth=1 >> .mail-star-toggle');
    assert.equal((await (await stored).json()).success, true);
    assert.equal(await page.locator('.mail-card >> nth=1 >> .mail-star-toggle').getAttribute('class'), 'mail-star-toggle starred');
    const starred = await server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'starred' });
    assert.equal(starred.json.data.length, 1);
  });

  await t.test('the message being read closes when another folder is shown; a search in its own folder keeps it', async () => {
    const reading = () => page.evaluate(() => [document.getElementById('mail-reader-content').style.display !== 'none',
      document.getElementById('mail-reader-placeholder').style.display !== 'none']);
    await page.click('.mail-card >> nth=1');
    await page.waitForFunction(() => document.getElementById('mail-reader-content').style.display !== 'none');
    await page.fill('#mail-search-input', 'quarterly');
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 2);
    assert.deepEqual(await reading(), [true, false], 'searching keeps the message open');
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="Archive"]`);
    await page.waitForFunction(() => document.getElementById('mail-reader-placeholder').style.display !== 'none');
    assert.deepEqual(await reading(), [false, true]);
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="INBOX"]`);
    await page.waitForFunction(() => document.querySelectorAll('#mail-header-list .mail-card').length === 50);
  });

  await t.test('a card opens in the reader and stops being unread', async () => {
    await page.evaluate(() => { window.__opened = []; window.webmailClient.openMessage = (h) => window.__opened.push([Number(h.account_id), h.folder, h.subject]); });
    const expected = (await cards(page))[2].subject;
    assert.equal(await page.locator('.mail-card >> nth=2').getAttribute('class'), 'mail-card unread');
    await page.click('.mail-card >> nth=2');
    assert.deepEqual(await page.evaluate(() => window.__opened), [[accountId, 'INBOX', expected]]);
    assert.equal(await page.locator('.mail-card >> nth=2').getAttribute('class'), 'mail-card selected');
  });
  await t.test('a batch delete asks first, then removes the ticked messages on the server for good', async () => {
    const count = () => dovecot.cmd('count', { user, folder: 'INBOX' });
    const trash = await trashCount();
    const before = await count();
    const gone = await cardUids(page, [3, 4]);
    await page.check('.mail-card >> nth=3 >> input[type=checkbox]');
    await page.check('.mail-card >> nth=4 >> input[type=checkbox]');
    assert.equal(await page.textContent('#selected-count-label'), '2 selected');
    await page.click('#btn-batch-delete');
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pdialog-btn-cancel');
    await page.keyboard.press('Enter'); // the safe choice
    await page.waitForFunction(() => !document.querySelector('.pelago-dialog-backdrop'));
    assert.equal(await count(), before);
    await page.click('#btn-batch-delete');
    await page.click('#pdialog-btn-confirm');
    await page.waitForFunction(() => [...document.querySelectorAll('.pelago-toast')].some((e) => e.textContent === '2 messages deleted successfully.'));
    assert.equal(await count(), before - 2);
    const left = await dovecot.cmd('uids', { user, folder: 'INBOX' });
    assert.deepEqual(gone.filter((u) => left.includes(u)), [], 'expunged from the server');
    assert.equal(await trashCount(), trash, 'not moved to the Trash');
    await waitIdle(page);
    assert.equal(await page.textContent('#selected-count-label'), 'Select All');
  });

  /** The notice a restore leaves, [icon, title, message], once it is still up after the list reloaded; then dismissed. */
  const restoreNotice = async (reloaded) => {
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    if (reloaded) { await reloaded; await waitIdle(page); }
    const told = await page.evaluate(() => [document.querySelector('.pelago-dialog-icon use').getAttribute('href').split('#icon-')[1],
      document.querySelector('.pelago-dialog-title').textContent, document.querySelector('.pelago-dialog-message').textContent]);
    assert.equal(await page.locator('.pelago-dialog-backdrop.visible').count(), 1, 'still up');
    await page.click('#pdialog-btn-ok');
    await page.waitForSelector('.pelago-dialog-backdrop.visible', { state: 'detached' });
    return told;
  };

  /** Holds the action's request until the busy overlay has shown; answers the label it showed. */
  const underBusy = async (action, trigger) => {
    let release;
    const held = new Promise((r) => { release = r; });
    const pattern = `**/api/mail.php?action=${action}*`;
    await page.route(pattern, safeRoute(async (route) => { await held; await route.continue(); }));
    await trigger();
    await page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-loading-overlay')).display === 'flex');
    const label = await page.textContent('#pelago-loading-label');
    await screenshot(page, `message-list-busy-${action}`);
    release();
    await page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-loading-overlay')).display === 'none');
    await page.unroute(pattern);
    return label;
  };

  await t.test('backup through the shell\'s save dialog straight from the back end, restore from a file under the busy overlay naming it, the restore\'s result or error kept up until read', async (tt) => {
    await s.bridge.setRule('dialog.save', { answer: '/home/u/Documents/export-INBOX.mbox' });
    await page.click('#btn-export-mbox');
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile'));
    const [save] = await s.bridge.calls('dialog.save');
    assert.equal(save.options.defaultPath, 'export-INBOX.mbox');
    // The page hands the shell the backup's address, never its bytes; the
    // stand-in fetches it with the page's session, as the shell does.
    const [write] = await s.bridge.calls('fs.writeFile');
    assert.equal(write.path, '/home/u/Documents/export-INBOX.mbox');
    assert.equal(new URL(write.url).searchParams.get('action'), 'export_mbox');
    assert.equal(new URL(write.url).searchParams.get('folder'), 'INBOX');
    assert.deepEqual(write.data.head.slice(0, 5), [...Buffer.from('From ')]);
    assert.ok(write.data.bytes > 58 * 100);

    const mbox = [message(200, { subject: 'Restored one' }), message(201, { subject: 'Restored two' })]
      .map((m) => 'From - Mon Dec 14 09:00:00 2026\n' + m.replace(/\r\n/g, '\n')).join('\n');
    const before = await dovecot.cmd('count', { user, folder: 'INBOX' });
    const reloaded = page.waitForResponse((r) => r.url().includes('action=list_headers'));
    assert.equal(await underBusy('import_mbox', () => page.setInputFiles('#input-import-mbox',
      { name: 'backup.mbox', mimeType: 'application/mbox', buffer: Buffer.from(mbox) })), 'Restoring Backup');
    // The list reloads behind the notice; later steps hold its cards.
    assert.deepEqual(await restoreNotice(reloaded), ['check-circle', 'Backup restored', 'Imported 2 message(s).']);
    assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), before + 2);

    // The same backup once more: the Inbox holds both, so nothing is added and the toast says why.
    const again = page.waitForResponse((r) => r.url().includes('action=list_headers'));
    assert.equal(await underBusy('import_mbox', () => page.setInputFiles('#input-import-mbox',
      { name: 'backup.mbox', mimeType: 'application/mbox', buffer: Buffer.from(mbox) })), 'Restoring Backup');
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    tt.diagnostic(`screenshot: ${await screenshot(page, 'restore-skipped')}`);
    assert.deepEqual(await restoreNotice(again),
      ['check-circle', 'Backup restored', 'Imported 0 message(s). 2 messages were already in the Inbox and were skipped.']);
    assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), before + 2);

    // A file that holds no message: the back end's sentence, as an error.
    assert.equal(await underBusy('import_mbox', () => page.setInputFiles('#input-import-mbox',
      { name: 'notes.mbox', mimeType: 'application/mbox', buffer: Buffer.from('Just some notes.\n') })), 'Restoring Backup');
    assert.deepEqual(await restoreNotice(null), ['x-circle', 'Backup not restored', 'No messages found in the .mbox file.']);
  });
  await t.test('a backup is saved as the bytes that came; a long save shows how far it has come until it ends, and its Cancel stops it', async () => {
    // An 8-bit message is no UTF-8: decoding it as text would replace its bytes.
    const raw = Buffer.concat([Buffer.from('From - Mon Dec 14 09:00:00 2026\nSubject: caf'), Buffer.from([0xe9, 0x0a, 0xff, 0xfe, 0x0a])]);
    const pattern = '**/api/mail.php?action=export_mbox*';
    await page.route(pattern, safeRoute((route) => route.fulfill({ status: 200, contentType: 'application/mbox; charset=utf-8', body: raw })));
    const progressText = () => page.evaluate(() => [...document.querySelectorAll('.pelago-save-progress span')].map((e) => e.textContent));
    const toasts = () => page.evaluate(() => [...document.querySelectorAll('.pelago-toast')].map((e) => e.textContent));
    try {
      await s.bridge.clear();
      await s.bridge.setRule('dialog.save', { answer: '/home/u/Documents/export-INBOX.mbox' });
      await s.bridge.setRule('fs.writeFile', { progress: [[raw.length / 4, raw.length]], hang: true });
      await page.click('#btn-export-mbox');
      await page.waitForFunction(() => document.querySelector('.pelago-save-progress'));
      assert.deepEqual(await progressText(), ['Saving export-INBOX.mbox… 25%']);
      const [write] = await s.bridge.calls('fs.writeFile');
      assert.deepEqual(write.data.all, [...raw]);
      // Cancelled: the progress goes, and no error nor success is said.
      const before = await toasts();
      await page.click('.pelago-save-progress .pelago-save-cancel');
      // (The page ends the progress and says an error, if any, in one turn.)
      await page.waitForFunction(() => !document.querySelector('.pelago-save-progress'));
      assert.deepEqual(await toasts(), before);

      // A size not known yet shows no share.
      await s.bridge.setRule('fs.writeFile', { progress: [[100, 0]], hang: true });
      await page.click('#btn-export-mbox');
      await page.waitForFunction(() => document.querySelector('.pelago-save-progress'));
      assert.deepEqual(await progressText(), ['Saving export-INBOX.mbox…']);
      await page.click('.pelago-save-progress .pelago-save-cancel');
      await page.waitForFunction(() => !document.querySelector('.pelago-save-progress'));

      await s.bridge.setRule('fs.writeFile', { progress: [[1, raw.length]] });
      await page.click('#btn-export-mbox');
      await page.waitForFunction(() => [...document.querySelectorAll('.pelago-toast')].some((e) => e.textContent === 'Backup saved as export-INBOX.mbox.'));
      assert.deepEqual(await progressText(), []);
    } finally {
      await page.unroute(pattern);
      await s.bridge.setRule('fs.writeFile', null);
      await s.bridge.setRule('dialog.save', null);
    }
  });
  await t.test('a card\'s right-click opens the list\'s own menu, not the native one', async () => {
    await s.bridge.clear();
    const card = page.locator('.mail-card.unread').first();
    const key = await card.getAttribute('data-key');
    // The menu closes when the list scrolls: bring the card into view and let
    // that scroll's event pass before the right-click.
    await card.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await card.click({ button: 'right' });
    await page.waitForSelector('#pelago-email-context-menu');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pelago-email-context-menu > *')].map((e) => e.textContent || '—')),
      ['Open', 'Mark as Read', 'Star', 'Spam', '—', 'Delete']);
    const marked = page.waitForResponse((r) => r.url().includes('action=mark_read'));
    await page.click('#pelago-email-context-menu >> text=Mark as Read');
    assert.equal((await (await marked).json()).success, true);
    assert.equal(await page.locator(`.mail-card[data-key="${key}"]`).getAttribute('class'), 'mail-card');
    assert.equal(await page.locator('#pelago-email-context-menu').count(), 0);
    assert.deepEqual(await s.bridge.calls('menu.popup'), []);
  });

  await t.test('the unified list marks each account and stars the right one', async () => {
    const other = await dovecot.addUser();
    await dovecot.append(other, 'INBOX', message(300, { subject: 'From the second account', date: '1 Dec 2026 09:00:00 +0000' }));
    const otherId = await server.addAccount(dovecot, other, { label: 'Second', color: '#10b981' });
    await server.request('POST', '/api/mail.php?action=sync', { form: { account_id: otherId, folder: 'INBOX' } });
    await page.evaluate(() => window.webmailClient.loadAccounts());
    await page.click('#btn-unified-inbox');
    await page.waitForFunction(() => document.querySelectorAll('.mail-card .unified-acc-dot').length > 0
      && document.querySelector('.mail-card .mail-subject').textContent === 'From the second account');
    assert.equal(await page.evaluate(() => document.querySelector('.mail-card .unified-acc-dot').style.background), 'rgb(16, 185, 129)');
    const starred = page.waitForRequest((r) => r.url().includes('action=toggle_flag'));
    await page.click('.mail-card >> nth=0 >> .mail-star-toggle');
    assert.equal(new URL((await starred).url()).searchParams.get('account_id'), String(otherId));
  });

  await t.test('categories filter the list; "ALL" clears the filter', async () => {
    await page.click('#rail-btn-categories');
    await page.click('.cat-item[data-category="Work"]');
    await page.waitForFunction(() => document.querySelector('.cat-item.active') && !document.querySelector('#rail-categories-flyout.show'));
    await waitIdle(page);
    assert.ok(s.requests.some((u) => u.includes('action=list_headers') && u.includes('category=Work')));
    await page.click('#rail-btn-categories');
    await page.click('.cat-item[data-category="ALL"]');
    await waitIdle(page);
    assert.equal(await page.locator('.cat-item.active').count(), 0);
    assert.equal(new URL(s.requests.filter((u) => u.includes('action=list_headers')).pop()).searchParams.get('category'), null);
  });

  await t.test('in Sent each card leads with whom the message went to, the inbox with who wrote it', async () => {
    const sent = await dovecot.cmd('folders', { user }).then((f) => f.find((x) => /sent/i.test(x.name)).name);
    await dovecot.append(user, sent, message(500, { subject: 'Our answer', from: 'Me <me@example.com>' })
      .replace('To: me@example.com', 'To: "Grace Hopper" <grace@example.org>, bob@example.org'));
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="Sent"]`);
    await page.waitForFunction(() => document.querySelector('.mail-card .mail-subject') && document.querySelector('.mail-card .mail-subject').textContent === 'Our answer');
    assert.deepEqual((await cards(page)).map((c) => c.sender), ['To: Grace Hopper']);
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="INBOX"]`);
    await page.waitForFunction(() => document.querySelector('.mail-card .mail-subject') && document.querySelector('.mail-card .mail-subject').textContent !== 'Our answer');
    assert.ok((await cards(page)).every((c) => !c.sender.startsWith('To: ')));
  });

  await t.test('Empty Folder shows for Trash only, asks first and empties it on the server', async () => {
    const trash = await dovecot.cmd('folders', { user }).then((f) => f.find((x) => /trash/i.test(x.name)).name);
    await dovecot.append(user, trash, message(400, { subject: 'Binned' }));
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="INBOX"]`);
    await waitIdle(page);
    assert.equal(await page.locator('#btn-empty-folder').isVisible(), false);
    await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="Trash"]`);
    await page.waitForFunction(() => document.querySelector('.mail-card .mail-subject') && document.querySelector('.mail-card .mail-subject').textContent === 'Binned');
    assert.equal(await page.locator('#btn-empty-folder').isVisible(), true);
    await page.click('#btn-empty-folder');
    await page.click('#pdialog-btn-confirm');
    await page.waitForFunction(() => [...document.querySelectorAll('.pelago-toast')].some((e) => /^Emptied Trash \(1 messages removed\)\.$/.test(e.textContent)));
    assert.equal(await dovecot.cmd('count', { user, folder: trash }), 0);
  });

  await t.test('with deletion on the server off, a confirmed delete forgets the message here and keeps it on the server', async () => {
    server.sql('UPDATE mail_accounts SET delete_on_server = 0 WHERE id = ?', [accountId]);
    try {
      await page.click(`.account-accordion-group[data-account-id="${accountId}"] .acc-folder-item[data-folder="INBOX"]`);
      await waitIdle(page);
      const [uid] = await cardUids(page, [0]);
      const subject = (await cards(page))[0].subject;
      const before = await dovecot.cmd('count', { user, folder: 'INBOX' });
      await page.hover('.mail-card >> nth=0');
      await page.click('.mail-card >> nth=0 >> .btn-card-delete');
      await page.waitForSelector('.pelago-dialog-backdrop.visible');
      assert.equal(await page.locator('#pdialog-btn-confirm.pelago-dialog-btn-danger').count(), 1, 'a danger confirmation');
      await page.click('#pdialog-btn-confirm');
      await page.waitForFunction(() => [...document.querySelectorAll('.pelago-toast')].some((e) => e.textContent === 'Message removed from Pelago (kept on server).'));
      await waitIdle(page);
      assert.ok(!(await cards(page)).some((c) => c.subject === subject), 'gone from the list');
      assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), before);
      assert.ok((await dovecot.cmd('uids', { user, folder: 'INBOX' })).includes(uid));
      assert.ok(!(await dovecot.cmd('flags', { user, folder: 'INBOX', uid })).includes('\\Deleted'), 'not even marked deleted');
    } finally {
      server.sql('UPDATE mail_accounts SET delete_on_server = 1 WHERE id = ?', [accountId]);
    }
  });

  await t.test('an unstarred star is drawn as an outline and a starred one filled, in both themes', async (tt) => {
    // Earlier steps may have starred a card already: one of each is needed.
    const starredOnes = page.locator('#mail-header-list .mail-star-toggle.starred');
    const starredBefore = await starredOnes.count();
    if (!starredBefore) {
      await page.locator('#mail-header-list .mail-star-toggle').first().click();
      await starredOnes.first().waitFor();
    }
    await page.mouse.move(0, 0); // no hover
    /** The pixel at the star's middle and at its box's corner (the card behind it), as drawn. */
    const drawn = async (star) => page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)];
      return { middle: px(Math.floor(c.width / 2), Math.floor(c.height * 0.55)), card: px(0, 0) };
    }, (await star.screenshot()).toString('base64'));
    const apart = ({ middle, card }) => Math.max(...middle.map((v, i) => Math.abs(v - card[i])));
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      const starred = await drawn(starredOnes.first());
      const unstarred = await drawn(page.locator('#mail-header-list .mail-star-toggle:not(.starred)').first());
      tt.diagnostic(`${theme}: starred ${JSON.stringify(starred)}, unstarred ${JSON.stringify(unstarred)}`);
      assert.ok(apart(starred) > 60, `${theme}: the starred star is filled`);
      assert.ok(apart(unstarred) < 16, `${theme}: the unstarred star's middle shows the card`);
      await screenshot(page, `mail-stars-${theme}`);
    }
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    if (!starredBefore) {
      await starredOnes.first().click();
      await page.waitForFunction(() => !document.querySelector('#mail-header-list .mail-star-toggle.starred'));
    }
  });

  await t.test('screenshots in both themes at 1200 and 800 px; the search field and the buttons fit the list', async (tt) => {
    await page.check('.mail-card >> nth=0 >> input[type=checkbox]'); // the batch button shows too
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      for (const width of [1200, 800]) {
        await page.setViewportSize({ width, height: 760 });
        await page.waitForTimeout(100);
        tt.diagnostic(`screenshot: ${await screenshot(page, `mail-view-${theme}-${width}`)}`);
        const fit = await page.evaluate(async () => {
          await document.fonts.ready;
          const input = document.getElementById('mail-search-input');
          const cs = getComputedStyle(input);
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
          const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          const pane = document.getElementById('pelago-list-pane').getBoundingClientRect();
          const out = [...document.querySelectorAll('#pelago-list-pane .mail-search-box, #pelago-list-pane .btn-list-action')]
            .filter((e) => e.offsetParent).filter((e) => { const r = e.getBoundingClientRect(); return r.left < pane.left || r.right > pane.right; });
          return { placeholderFits: ctx.measureText(input.placeholder).width <= room, outside: out.map((e) => e.id || e.className) };
        });
        assert.deepEqual(fit, { placeholderFits: true, outside: [] }, `${theme} ${width}`);
      }
    }
    await page.uncheck('.mail-card >> nth=0 >> input[type=checkbox]');
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  await t.test('a restore refused because the session ended leaves the lock screen its keys', async () => {
    await waitIdle(page);
    await s.context.clearCookies();
    await page.setInputFiles('#input-import-mbox', { name: 'backup.mbox', mimeType: 'application/mbox', buffer: Buffer.from(message(400)) });
    await page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    // The restore's answer handled: said in passing, or (wrongly) in a notice.
    await page.waitForFunction(() => document.querySelector('.pelago-toast, .pelago-dialog-backdrop.visible'));
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    await page.keyboard.type(MASTER_PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none'
      || document.getElementById('login-error-msg').textContent !== '');
    assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('pelago-lock-screen')).display,
      document.querySelectorAll('.pelago-dialog-backdrop.visible').length]), ['none', 0]);
  });
});
