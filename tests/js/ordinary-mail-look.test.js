'use strict';
// Ordinary mail opened in the reader looks as its sender drew it: a hidden
// preview line (the text mail programs show beside the subject) stays
// hidden, and the colours and sizes a message sets in its <style> block
// stay. The mail comes from tests/fixtures/ordinary-mail through Dovecot and
// the built archive into the reader's frame in Chromium.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { REPO } = require('./support/env');

const CORPUS = path.join(REPO, 'tests/fixtures/ordinary-mail');

/** The height in pixels at which the text node holding `text` is drawn in the frame (0: not drawn, or not there at all). */
const drawnHeight = (frame, text) => frame.locator('body').evaluate((body, t) => {
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.includes(t)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    let el = n.parentElement;
    // Clipped by an ancestor that shows nothing of it, or not drawn at all.
    for (; el && el !== body; el = el.parentElement) {
      const s = getComputedStyle(el);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return 0;
      if (s.overflow !== 'visible' && el.getBoundingClientRect().height === 0) return 0;
    }
    return Math.max(0, ...[...range.getClientRects()].map((r) => r.height));
  }
  return 0;
}, text);

test('ordinary mail keeps its look in the reader', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const files = ['01-shop-newsletter.eml', '02-bank-statement.eml', '07-charity-appeal-de.eml'];
  for (const f of files) {
    await dovecot.append(user, 'INBOX', fs.readFileSync(path.join(CORPUS, f), 'latin1').replace(/^Subject:.*$/m, `Subject: ${f}`));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const open = async (file) => {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), listed.find((x) => x.subject.startsWith(file)));
    await s.page.locator('#reader-iframe-container iframe').waitFor();
    const frame = s.page.frameLocator('#reader-iframe-container iframe');
    await frame.locator('table').first().waitFor({ state: 'attached' });
    return { s, frame };
  };

  await t.test('a hidden preview line is not drawn at the top of the message', async () => {
    // The hidden line, and a line of the message a reader sees (drawn: the message is there).
    const lines = [
      ['01-shop-newsletter.eml', 'Rain jackets from $19.99', 'Up to 40% off jackets'],
      ['02-bank-statement.eml', 'Your statement for the period 1 to 31 March', 'Sign in to online banking'],
      ['07-charity-appeal-de.eml', 'Drei Einsätze in einer Nacht', 'eine Nacht Bereitschaft für ein ganzes Team'],
    ];
    const drawn = [];
    for (const [file, hidden, seen] of lines) {
      const { s, frame } = await open(file);
      assert.ok(await drawnHeight(frame, seen) > 0, `${file}: the message itself is drawn`);
      if (await drawnHeight(frame, hidden) > 0) drawn.push(file);
      await s.close();
    }
    assert.deepEqual(drawn, []);
  });

  await t.test('colours and sizes set in the message\'s style block stay', {
    todo: 'known gap: the sanitiser drops a message\'s <style> block by design, so what it sets is not kept',
  }, async () => {
    const { s, frame } = await open('02-bank-statement.eml');
    const styleOf = (text) => frame.locator('p', { hasText: text }).first()
      .evaluate((p) => { const c = getComputedStyle(p); return { color: c.color, fontSize: c.fontSize }; });
    assert.deepEqual(await styleOf('Questions about your statement?'), { color: 'rgb(31, 42, 39)', fontSize: '15px' });
    assert.deepEqual(await styleOf('This is a service message about your account'), { color: 'rgb(93, 106, 102)', fontSize: '11px' });
    await s.close();
  });
});
