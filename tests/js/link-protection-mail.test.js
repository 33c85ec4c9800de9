'use strict';
// Link Protection on ordinary mail as real senders write it
// (support/ordinary-mail.js): each message of the corpus comes through
// Dovecot and the real back end into the reader, and every link in its frame
// is judged as a click on it is (the frame's reading at the link, measured in
// the view's pixels, and the mail page's judgement), once with pictures held
// and once after "Load Images" (remote pictures answered by the test, cid:
// pictures from the message), and once more forwarded, in compose, as a
// Ctrl-click there judges it.
// At most 1 of every 50 links may be cautioned in each state; the counts are
// printed. The look-alike tables run in link-protection.test.js and link-protection-compose.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { PNG, seedCorpus, corpusVerdict } = require('./support/ordinary-mail');

/**
 * Every link of the open message's frame, judged as a click at the middle
 * of its first drawn box is: the click handed to the frame's own handler,
 * which measures what the link shows in the view's pixels and tells the
 * reader; the reader's word taken before its dialog: [{href, text, caution, reason}].
 */
async function judgeFrame(page) {
  const frame = await (await page.$('#reader-iframe-container iframe')).contentFrame();
  // The frame's own script leaves the body once the message is in.
  await frame.waitForFunction(() => document.body && !document.querySelector('body > script'));
  // Every picture settled, loaded or refused.
  await frame.evaluate(() => Promise.all([...document.images].map((i) => (i.complete ? null
    : new Promise((done) => { i.addEventListener('load', done); i.addEventListener('error', done); })))));
  const count = await frame.evaluate(() => document.querySelectorAll('a[href]').length);
  // In before the first click: a dialog shown late would lie over the next link's pictures.
  await page.evaluate(() => window.PelagoLinkProtection.loadData());
  const read = [];
  for (let i = 0; i < count; i++) {
    const told = page.evaluate(() => new Promise((resolve) => window.addEventListener('message', function take(e) {
      if (!e.data || e.data.type !== 'pelago:reader-link') return;
      window.removeEventListener('message', take);
      resolve({ href: e.data.href, text: e.data.text });
    })));
    await frame.evaluate((n) => {
      const a = document.querySelectorAll('a[href]')[n];
      a.scrollIntoView({ block: 'center' });
      const r = [...a.getClientRects(), a.getBoundingClientRect()].find((b) => b.width >= 1 && b.height >= 1) || a.getBoundingClientRect();
      const x = r.left + Math.min(r.width, 8) / 2;
      const y = (r.top + r.bottom) / 2;
      a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 }));
    }, i);
    read.push(await told);
    // The dialog the reader opened would lie over the next link's pictures.
    await page.evaluate(() => window.PelagoLinkProtection.close());
  }
  return page.evaluate((links) => links.map((l) => {
    const v = window.PelagoLinkProtection.judge(l.href, l.text);
    return { ...l, caution: !!(v && v.caution), reason: v ? v.reason : 'not opened' };
  }), read);
}

/** Every link of the message forwarded in compose, judged as a Ctrl-click at the middle of its first drawn box: [{href, text, caution, reason}]. */
async function judgeForwarded(page) {
  await page.click('#btn-reader-forward');
  await page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
  await page.waitForFunction(() => /Forwarded message/.test(document.querySelector('#compose-body').textContent));
  await page.evaluate(() => window.PelagoLinkProtection.loadData());
  return page.evaluate(async () => {
    const lp = window.PelagoLinkProtection;
    const out = [];
    for (const a of document.querySelectorAll('#compose-body a[href]')) {
      a.scrollIntoView({ block: 'center' });
      const r = [...a.getClientRects(), a.getBoundingClientRect()].find((b) => b.width >= 1 && b.height >= 1) || a.getBoundingClientRect();
      // Measured in the view's pixels, as a Ctrl-click in compose measures it.
      const text = await lp.shownText(a, r.left + Math.min(r.width, 8) / 2, (r.top + r.bottom) / 2, lp.captureView, lp.captureLimitMs);
      const v = lp.judge(a.getAttribute('href'), text);
      out.push({ href: a.getAttribute('href'), text, caution: !!(v && v.caution), reason: v ? v.reason : 'not opened' });
    }
    return out;
  });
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
  // Forwarded: each message in a page of its own, so no compose is left open.
  const forwarded = [];
  for (const { file, header } of mails) {
    const c = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    await c.page.evaluate((h) => window.webmailClient.openMessage(h), header);
    await c.page.locator('#reader-iframe-container iframe').waitFor();
    forwarded.push(...(await judgeForwarded(c.page)).map((r) => ({ file, ...r })));
    assert.deepEqual(c.pageErrors, [], file);
    await c.close();
  }
  const verdicts = [corpusVerdict('pictures held', held), corpusVerdict('pictures shown', shown), corpusVerdict('forwarded, in compose', forwarded)];
  t.diagnostic(verdicts.map((v) => v.line).join('\n'));
  assert.ok(held.length >= 100, `${held.length} links read`);
  assert.equal(verdicts.map((v) => v.failure).filter(Boolean).join('\n'), '');
  assert.deepEqual(s.pageErrors, []);
});
