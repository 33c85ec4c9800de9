'use strict';
// The mail page's Clear Guard loop in Chromium against the built archive, a
// real Dovecot and the language-model API played by the HTTPS stub: after a
// failed batch it waits, longer after each failure in a row, never asking
// again at once; what the rules moved is announced even when the model fails;
// the reader's spam verdict reaches the feedback endpoint.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot, startHttpsStub } = require('./support/servers');

const MODEL_PATH = '/v1beta/models/only-model:generateContent';
const PAGE = '/clear-guard-loop.html';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function message(fromName, from, subject) {
  return `From: ${fromName} <${from}>\r\nTo: me@example.com\r\nSubject: ${subject}\r\n`
    + `Date: Mon, 04 Mar 2024 10:00:00 +0000\r\nMessage-ID: <${Math.random().toString(36).slice(2)}@example.org>\r\n\r\nHello\r\n`;
}

test('the screening loop backs off after failures', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const stub = await startHttpsStub();
  const server = await startApiServer({ env: { PELAGO_GEMINI_BASE_URL: stub.ready.url } });
  t.after(async () => { await browser.close(); await server.stop(); await stub.stop(); await dovecot.stop(); });

  await server.setup();
  await server.ok(server.post('mail.php', { action: 'save_setting' }, { key: 'gemini_api_key', value: 'AIzaSyLoopTestKey-0001' }));
  fs.writeFileSync(path.join(server.dataDir, 'models.json'), JSON.stringify({ models: ['only-model'] }));
  await stub.cmd('on', { method: 'POST', path: MODEL_PATH, status: 503, body: '{"error":"overloaded"}' });

  const user = await dovecot.addUser();
  const account = await server.addAccount(dovecot, user);
  await dovecot.append(user, 'INBOX', message('PayPal Service', 'service@pay-verify.example', 'Your account'));
  await dovecot.append(user, 'INBOX', message('Ann', 'ann@example.org', 'Lunch'));
  await server.ok(server.request('POST', `/api/mail.php?action=sync&account_id=${account}&folder=INBOX`));

  const s = await openPage(browser, server, null, {
    session: true,
    init: () => {
      window.__moved = [];
      window.addEventListener('pelago:clear-guard-moved', (e) => window.__moved.push(...e.detail.rows.map((r) => r.sender)));
    },
  });
  t.after(() => s.close());
  await s.page.route(server.url(PAGE), safeRoute((route) => route.fulfill({
    contentType: 'text/html', body: '<!DOCTYPE html><title>loop</title><script src="/js/clear-guard.js"></script>',
  })));
  // Paused: time flowing on its own would end a pause while a slow machine checks it.
  await s.page.clock.install({ time: 0 });
  await s.page.clock.pauseAt(1000);
  await s.page.goto(server.url(PAGE));

  const batches = () => s.requests.filter((u) => u.includes('/api/RovoZevodo.php')).length;
  const state = () => s.page.evaluate(() => window.PelagoClearGuard.state());
  /** Waits (in real time) until the loop has no request out and has made `n` batch requests. */
  async function settled(n) {
    for (let i = 0; i < 200; i++) {
      const st = await state();
      if (!st.busy && batches() === n) return st;
      await sleep(50);
    }
    throw new Error(`no settled loop after ${n} batches: ${JSON.stringify(await state())}\n${server.log()}`);
  }

  await s.page.clock.runFor(1);
  let st = await settled(1);
  assert.deepEqual([st.failures, st.pauseMs], [1, 15000]);
  assert.deepEqual(await s.page.evaluate(() => window.__moved), ['service@pay-verify.example'], 'the rule move is announced');

  // Each failure in a row doubles the pause; nothing is asked before it ends.
  for (const [n, pause] of [[2, 30000], [3, 60000]]) {
    const before = st.pauseMs;
    await s.page.clock.runFor(before - 1000);
    await sleep(300);
    assert.equal(batches(), n - 1, `no request ${n} before the pause of ${before} ms ends`);
    await s.page.clock.runFor(1000);
    st = await settled(n);
    assert.deepEqual([st.failures, st.pauseMs], [n, pause]);
  }
  assert.equal((await stub.cmd('requests')).length, 3, 'one model request per batch');

  // The model answers again: the batch is judged and the loop goes idle with its count reset.
  await stub.cmd('on', { method: 'POST', path: MODEL_PATH, status: 200,
    body: JSON.stringify({ candidates: [{ content: { parts: [{ text: '[false]' }] } }] }) });
  await s.page.clock.runFor(st.pauseMs);
  st = await settled(4);
  assert.deepEqual([st.failures, st.pauseMs, st.active], [0, 60000, true]);
  const queue = await server.ok(server.get('get_unscanned.php'));
  assert.equal(queue.count, 0);

  // The reader's verdict goes through the same script: a refusal reaches the page as the endpoint's
  // generic failure, and a malformed UID with its own sentence.
  const verdict = (fields) => s.page.evaluate((f) => window.PelagoClearGuard.markSpam(f)
    .then((r) => ({ moved: r.moved, filter: r.filter }), (e) => ({ error: e.message })), fields);
  const ann = { uid: '2', account_id: account, sender: 'ann@example.org', action: 'spam' };
  assert.deepEqual(await verdict(ann), { error: 'An internal error occurred.' });
  assert.deepEqual(await verdict({ ...ann, uid: '2:*', folder: 'INBOX' }), { error: 'Invalid message UID.' });
  assert.deepEqual(await verdict({ ...ann, folder: 'INBOX' }), { moved: 1, filter: 'block' });
  assert.deepEqual(s.pageErrors, []);
});
