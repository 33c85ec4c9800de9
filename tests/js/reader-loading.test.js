'use strict';
// The reader's sign that a message is loading: shown when the body is slow
// to come (its fetch, then the frame that draws it) and gone once the frame
// drew it; never flashed on an open that is quick. The page's clock is held,
// so "quick" and "slow" are what the test makes them, whatever the machine.
// Through Dovecot and the built archive into the reader in Chromium.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { eventually } = require('./support/env');

// Past the delay before the sign shows.
const PAST_DELAY_MS = 1000;

test('a slow message shows that it is loading; a quick one never flashes the sign', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  for (const subject of ['Quick', 'Slow']) {
    await dovecot.append(user, 'INBOX', ['From: Ada <ada@example.org>', `To: ${user}@example.com`, `Subject: ${subject}`,
      'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', '', `<p id="body">${subject} words</p>`, ''].join('\r\n'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const s = await openPage(browser, server, '/index.html', { session: true });
  t.after(() => s.close());
  await s.page.clock.install();
  await s.page.clock.pauseAt(await s.page.evaluate(() => Date.now() + 3600000));
  // Every sign the reader ever puts up, however briefly.
  await s.page.evaluate(() => {
    window.__signs = [];
    new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => {
      if (n.nodeType === 1 && n.matches('.mail-body-loading')) window.__signs.push(n.textContent);
    }))).observe(document.getElementById('reader-iframe-container'), { childList: true });
  });
  const signs = () => s.page.evaluate(() => window.__signs);
  const shownSign = () => s.page.evaluate(() => [...document.querySelectorAll('#reader-iframe-container .mail-body-loading')]
    .filter((n) => n.getBoundingClientRect().height > 0).map((n) => n.textContent));
  const open = (subject) => s.page.evaluate((h) => { window.webmailClient.openMessage(h); }, listed.find((h) => h.subject === subject));
  const drawn = (subject) => s.page.frameLocator('#reader-iframe-container iframe').locator('#body', { hasText: subject }).waitFor();

  await t.test('a quick open draws the body with no sign, and none comes later', async () => {
    await open('Quick');
    await drawn('Quick');
    await s.page.clock.runFor(PAST_DELAY_MS);
    assert.deepEqual(await signs(), []);
  });

  await t.test('a slow fetch, then a slow frame: the sign shows until the body is drawn', async (tt) => {
    // The first request of each kind is held until the test lets it go; any
    // other goes on, so no request waits on a route nobody will answer, and
    // what is still held when the test ends is let go.
    const held = {}; // per kind: the route held, null once let go
    const hold = (key) => safeRoute((route) => {
      if (key in held) return route.continue();
      held[key] = route;
      return undefined;
    });
    tt.after(() => Promise.all(Object.values(held).filter(Boolean).map((r) => safeRoute(() => r.continue())())));
    await s.page.route((u) => u.pathname.endsWith('/api/mail.php') && u.searchParams.get('action') === 'get_body', hold('body'));
    await s.page.route('**/reader-frame.html', hold('frame'));
    const waitHeld = (key) => eventually(() => key in held, `the ${key} request`);
    const release = (key) => { const r = held[key]; held[key] = null; return r.continue(); };
    await open('Slow');
    await waitHeld('body');
    await s.page.clock.runFor(PAST_DELAY_MS);
    assert.deepEqual(await shownSign(), ['Loading message…'], 'while the body is fetched');
    await screenshot(s.page, 'reader-loading-sign');
    await release('body');
    await waitHeld('frame');
    await s.page.clock.runFor(PAST_DELAY_MS);
    assert.deepEqual(await shownSign(), ['Loading message…'], 'while the frame is loading');
    await release('frame');
    await drawn('Slow');
    await s.page.waitForFunction(() => !document.querySelector('#reader-iframe-container .mail-body-loading'));
    assert.deepEqual(s.pageErrors.map((e) => e.message), []);
  });
});
