'use strict';
// Link Protection on ordinary mail as real senders write it
// (support/ordinary-mail.js): each message of the corpus comes through
// Dovecot and the real back end into the reader, and every link in its frame
// is judged as a click on it is (the frame's reading at the link, the mail
// page's judgement), once with pictures held and once after "Load Images"
// (remote pictures answered by the test, cid: pictures from the message).
// At most 1 of every 40 links may be cautioned in each state; the counts are
// printed. The look-alike tables run in link-protection.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { PNG, seedCorpus, corpusVerdict } = require('./support/ordinary-mail');

/** Every link of the open message's frame, judged as a click at the middle of its first drawn box: [{href, text, caution, reason}]. */
async function judgeFrame(page) {
  const frame = await (await page.$('#reader-iframe-container iframe')).contentFrame();
  // The frame's own script leaves the body once the message is in.
  await frame.waitForFunction(() => document.body && !document.querySelector('body > script'));
  // Every picture settled, loaded or refused.
  await frame.evaluate(() => Promise.all([...document.images].map((i) => (i.complete ? null
    : new Promise((done) => { i.addEventListener('load', done); i.addEventListener('error', done); })))));
  const read = await frame.evaluate(() => [...document.querySelectorAll('a[href]')].map((a) => {
    a.scrollIntoView({ block: 'center' });
    const r = [...a.getClientRects(), a.getBoundingClientRect()].find((b) => b.width >= 1 && b.height >= 1) || a.getBoundingClientRect();
    return { href: a.getAttribute('href'), text: window.PelagoLinkProtection.shownText(a, r.left + Math.min(r.width, 8) / 2, (r.top + r.bottom) / 2) };
  }));
  return page.evaluate((links) => links.map((l) => {
    const v = window.PelagoLinkProtection.judge(l.href, l.text);
    return { ...l, caution: !!(v && v.caution), reason: v ? v.reason : 'not opened' };
  }), read);
}

test('Link Protection leaves ordinary mail alone, pictures held and shown', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const mails = await seedCorpus(server, dovecot, user, accountId);

  const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
  t.after(() => s.close());
  // The corpus's remote pictures live on .example hosts: answered here, once the reader lets them load.
  const served = [];
  await s.context.route((u) => u.hostname.endsWith('.example'), safeRoute((route) => {
    served.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
  }));
  const held = [];
  const shown = [];
  for (const { file, header } of mails) {
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), header);
    await s.page.locator('#reader-iframe-container iframe').waitFor();
    held.push(...(await judgeFrame(s.page)).map((r) => ({ file, ...r })));
    if (await s.page.locator('#btn-load-remote-images').isVisible()) {
      const before = await s.page.$('#reader-iframe-container iframe');
      await s.page.click('#btn-load-remote-images');
      await s.page.waitForFunction((old) => {
        const f = document.querySelector('#reader-iframe-container iframe');
        return f && f !== old;
      }, before);
    }
    shown.push(...(await judgeFrame(s.page)).map((r) => ({ file, ...r })));
  }
  assert.ok(served.length > 0, 'remote pictures were shown');
  const verdicts = [corpusVerdict('pictures held', held), corpusVerdict('pictures shown', shown)];
  t.diagnostic(verdicts.map((v) => v.line).join('\n'));
  assert.ok(held.length >= 100, `${held.length} links read`);
  assert.equal(verdicts.map((v) => v.failure).filter(Boolean).join('\n'), '');
  assert.deepEqual(s.pageErrors, []);
});
