'use strict';
// A link whose text is a quotation (<q>, its marks drawn by the engine) asks
// Link Protection like any other link, wherever on its text it is clicked:
// on the opening mark, the words, or the closing mark: in the reader (a
// right-click on a mark offers the link too), and (a Ctrl-click) where a
// reply quotes it in compose. Through Dovecot and the
// built archive into the reader in Chromium.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

const HREF = 'https://blog.tidewater.example/2025/harbour-wall';

test('a link holding a quotation opens the Link Protection dialog', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Quoted', 'Date: Mon, 7 Dec 2026 10:00:00 +0000',
    'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '',
    `<p style="font-size:20px">Read <a id="q" href="${HREF}"><q>How we rebuilt the harbour wall</q></a> on our blog.</p>`, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
  t.after(() => s.close());
  await s.page.evaluate((h) => window.webmailClient.openMessage(h), listed[0]);
  const frameEl = s.page.locator('#reader-iframe-container iframe');
  await frameEl.waitFor();
  const q = s.page.frameLocator('#reader-iframe-container iframe').locator('#q q');
  await q.waitFor();
  // The opening mark, the middle of the words, the closing mark.
  const clicks = async (target, modifier) => {
    const box = await target.boundingBox();
    const opened = [];
    for (const x of [box.x + 3, box.x + box.width / 2, box.x + box.width - 3]) {
      if (modifier) await s.page.keyboard.down(modifier);
      await s.page.mouse.click(x, box.y + box.height / 2);
      if (modifier) await s.page.keyboard.up(modifier);
      try {
        await s.page.locator('#safe-link-modal').waitFor({ state: 'visible', timeout: 15000 });
        opened.push(await s.page.textContent('#safe-link-url'));
        await s.page.click('#btn-cancel-safe-link');
        await s.page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
      } catch {
        opened.push(null);
      }
    }
    return opened;
  };
  assert.deepEqual(await clicks(q), [HREF, HREF, HREF], 'in the reader');
  // A right-click on the opening mark offers the link as well, opened through Link Protection.
  const box = await q.boundingBox();
  await s.page.mouse.click(box.x + 3, box.y + box.height / 2, { button: 'right' });
  await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
  assert.equal(await s.bridge.click('Open Link in Browser'), true, 'the menu offers the link');
  await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
  assert.equal(await s.page.textContent('#safe-link-url'), HREF);
  await s.page.click('#btn-cancel-safe-link');
  await s.page.click('#btn-reader-reply');
  const quoted = s.page.locator('#compose-body a q');
  await quoted.waitFor();
  assert.deepEqual(await clicks(quoted, 'Control'), [HREF, HREF, HREF], 'quoted in compose');
  assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
  assert.deepEqual(s.pageErrors, []);
});
