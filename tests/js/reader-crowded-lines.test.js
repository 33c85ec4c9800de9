'use strict';
// A line of 10,000 elements reaches the reader with no more than a few
// hundred of them, all its letters kept, however a style hides the count
// (a block 20,000 px tall, letters of 1 px, a plain line): a click on the
// link in it opens Link Protection's dialog. The mail comes through Dovecot
// and the real back end; the time from click to dialog is printed, never
// asserted.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

const LETTERS = Array.from({ length: 10000 }, (_, i) => `<span>${'paypal.com'[i % 10]}</span>`).join('');
const SHAPES = [
  ['tall', 'a block 20,000 px tall', 'height:20000px'],
  ['tiny', 'a block of 1 px letters', 'font-size:1px'],
  ['plain', 'a plain line', ''],
];
// Each shape its own message, so that one link's line is alone in the page.
const bodyOf = ([id, , style]) => `<div style="${style}"><a id="${id}" href="https://pay-secure.example/${id}">${LETTERS}</a></div>`;
const ELEMENTS_PER_LINE = 300;

test('a line of 10,000 elements arrives capped, and a click on its link opens the dialog', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, {});
  for (const shape of SHAPES) {
    await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, `Subject: ${shape[0]}`,
      'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
      'Content-Transfer-Encoding: 8bit', '', bodyOf(shape), ''].join('\r\n'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;

  const timings = [];
  for (const [id, name] of SHAPES) {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), listed.find((x) => x.subject === id));
    const iframe = s.page.locator('#reader-iframe-container iframe');
    await iframe.waitFor();
    const link = s.page.frameLocator('#reader-iframe-container iframe').locator(`#${id}`);
    await link.waitFor({ state: 'attached' });
    const drawn = await link.evaluate((a) => {
      a.scrollIntoView({ block: 'center' });
      const block = a.closest('div');
      // A line of the link in the frame's view (the link wraps over many lines).
      const r = [...a.getClientRects()].find((b) => b.width >= 2 && b.height >= 2 && b.top >= 0 && b.bottom <= window.innerHeight);
      return { elements: block.querySelectorAll('*').length, letters: a.textContent.length, x: r.left + 4, y: (r.top + r.bottom) / 2 };
    });
    assert.ok(drawn.elements <= ELEMENTS_PER_LINE, `${name}: ${drawn.elements} elements on the line`);
    assert.equal(drawn.letters, 10000, `${name}: every letter kept`);
    const offset = await iframe.boundingBox();
    const started = Date.now();
    await s.page.mouse.click(offset.x + drawn.x, offset.y + drawn.y);
    await s.page.locator('#safe-link-modal').waitFor({ state: 'visible', timeout: 120000 });
    timings.push(`${name} ${Date.now() - started} ms`);
    assert.equal(await s.page.textContent('#safe-link-url'), `https://pay-secure.example/${id}`, name);
    await s.page.click('#btn-cancel-safe-link');
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  }
  t.diagnostic(`click to dialog: ${timings.join(', ')}`);
});
