'use strict';
// The browser harness itself: the bridge stub answers, fails, hangs and
// throws as told and binds into our origin only; a page shares a session
// seeded through the API against real Dovecot; requests that would leave
// the origin are logged and refused; screenshots land in the named folder;
// a WebKitGTK test-view call that never answers fails, naming the call.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const net = require('node:net');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir } = require('./support/env');

const FIXTURE_ROOT = path.join(__dirname, 'fixtures', 'harness');

test('browser harness', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer({ docRoot: FIXTURE_ROOT });
  t.after(async () => { await browser.close(); await server.stop(); });

  await t.test('the stub answers, fails, hangs or throws per rule and records every call', async () => {
    const s = await openPage(browser, server, '/index.html', {
      bridge: { rules: { 'invoke:get_setup_token': { answer: 'tok' }, 'invoke:set_master_key': { fail: 'Invalid master key' },
        'invoke:clear_master_key': { hang: true }, 'dialog.save': { throw: 'no dialog' } } },
    });
    const results = await s.page.evaluate(async () => {
      const b = window.__PELAGO_BRIDGE__;
      const settle = (p) => Promise.race([
        p.then((v) => ({ value: v }), (e) => ({ error: String(e) })),
        new Promise((r) => setTimeout(() => r({ pending: true }), 100)),
      ]);
      let thrown = null;
      try { b.dialog.save({ title: 'x' }); } catch (e) { thrown = e.message; }
      return {
        answer: await settle(b.core.invoke('get_setup_token')),
        internal: await settle(window.__PELAGO_INTERNALS__.invoke('get_setup_token', {})),
        fail: await settle(b.core.invoke('set_master_key', { key: 'k' })),
        hang: await settle(b.core.invoke('clear_master_key')),
        usual: await settle(b.opener.openUrl('https://example.org/')),
        thrown,
      };
    });
    assert.deepEqual(results, {
      answer: { value: 'tok' }, internal: { value: 'tok' }, fail: { error: 'Invalid master key' },
      hang: { pending: true }, usual: { value: null }, thrown: 'no dialog',
    });
    const calls = await s.bridge.calls();
    assert.deepEqual(calls.map((c) => c.op), ['dialog.save', 'invoke:get_setup_token', 'invoke:get_setup_token',
      'invoke:set_master_key', 'invoke:clear_master_key', 'opener.openUrl']);
    assert.deepEqual(calls[3].args, { key: 'k' });
    assert.equal((await s.page.evaluate(() => window.frameReport)).hasBridge, 'undefined', 'no bridge in an opaque-origin frame');
    await s.close();
  });

  await t.test('menus pop up, record their items and run an item action on a click', async () => {
    const s = await openPage(browser, server);
    await s.page.evaluate(async () => {
      const m = window.__PELAGO_BRIDGE__.menu;
      const items = [
        await m.MenuItem.new({ text: 'Reply', action: () => { document.title = 'replied'; } }),
        await m.PredefinedMenuItem.new({ item: 'Separator' }),
      ];
      await (await m.Menu.new({ items })).popup();
    });
    assert.deepEqual((await s.bridge.calls('menu.popup'))[0].items, ['Reply', 'Separator']);
    assert.equal(await s.bridge.click('Reply'), true);
    assert.equal(await s.page.title(), 'replied');
    await s.close();
  });

  await t.test('a plain browser has no bridge', async () => {
    const s = await openPage(browser, server, '/index.html', { bridge: { absent: true } });
    assert.deepEqual(await s.page.evaluate(() => [typeof window.__PELAGO_BRIDGE__, typeof window.__PELAGO_INTERNALS__]),
      ['undefined', 'undefined']);
    await s.close();
  });

  await t.test('a session seeded through the API against Dovecot is the page\'s session', async () => {
    const dovecot = await startDovecot('slash');
    t.after(() => dovecot.stop());
    const seeded = await startApiServer({ docRoot: FIXTURE_ROOT });
    t.after(() => seeded.stop());
    await seeded.setup();
    const user = await dovecot.addUser();
    const id = await seeded.addAccount(dovecot, user);
    const s = await openPage(browser, seeded, '/index.html', { session: true });
    const reply = await s.page.evaluate(() => fetch('/api/mail.php?action=list_accounts').then((r) => r.json()));
    assert.equal(reply.success, true);
    assert.deepEqual(reply.data.map((a) => Number(a.id)), [id]);
    await s.close();
  });

  await t.test('requests that would leave the origin are logged and refused; screenshots are kept', async (tt) => {
    const s = await openPage(browser, server);
    const outcome = await s.page.evaluate(() => fetch('http://192.0.2.1/x').then(() => 'reached', () => 'refused'));
    assert.equal(outcome, 'refused');
    assert.deepEqual(s.foreign, ['http://192.0.2.1/x']);
    const file = await screenshot(s.page, 'harness');
    assert.ok(fs.statSync(file).size > 0);
    tt.diagnostic(`screenshots: ${screenshotDir()}`);
    await s.close();
  });

  await t.test('a route handler\'s own fault reaches the test; only a route settled elsewhere or a closed page is absorbed', async () => {
    await assert.rejects(safeRoute(() => { throw new Error('handler fault'); })({}), /handler fault/);
    await assert.rejects(safeRoute(async () => { throw new TypeError('route.fulfil is not a function'); })({}), TypeError);
    await safeRoute(() => { throw new Error('route.continue: Route is already handled!'); })({});
    await safeRoute(async () => { throw new Error('route.fulfill: Target page, context or browser has been closed'); })({});
  });

  await t.test('a request in flight when its page route is removed is answered once, and no route handler rejects unobserved', async () => {
    // Removed, the page's route leaves its request to go on unanswered by
    // any handler, while the page's handler still holds it: that handler's
    // own answer, or the context's route it falls back to, comes too late.
    const unobserved = [];
    const note = (e) => unobserved.push(String(e && e.message));
    process.on('unhandledRejection', note);
    t.after(() => process.off('unhandledRejection', note));
    for (const last of ['continue', 'fallback']) {
      const s = await openPage(browser, server);
      let enter;
      const entered = new Promise((r) => { enter = r; });
      let release;
      const held = new Promise((r) => { release = r; });
      // The handlers that ran, settled: the page's, then with a fallback the context's.
      const done = [];
      let allRan;
      const ran = new Promise((r) => { allRan = r; });
      const recorded = (handler) => (route) => {
        const run = safeRoute(handler)(route);
        done.push(run.catch(() => {}));
        if (done.length === (last === 'fallback' ? 2 : 1)) allRan();
        return run;
      };
      await s.context.route('**/index.html?held', recorded((route) => route.continue()));
      await s.page.route('**/index.html?held', recorded(async (route) => { enter(); await held; await route[last](); }));
      const status = s.page.evaluate(() => fetch('index.html?held').then((r) => r.status));
      await entered;
      // As a test between cases; the wait would hang on the held handler.
      await s.page.unrouteAll();
      assert.equal(await status, 200, last);
      release();
      await ran;
      await Promise.all(done);
      // Playwright's own chain of the handler's promise settles a turn later.
      await new Promise((r) => setImmediate(r));
      assert.deepEqual(unobserved, [], last);
      await s.close();
    }
  });
});

test('a WebKitGTK test-view call that never answers fails, naming the call, and the view goes on', { timeout: 300000 }, async (t) => {
  const view = await startLauncher('webkit_view.py', ['--width', '800', '--height', '600']);
  // A server that takes a request and never answers it.
  const silent = net.createServer(() => {});
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  t.after(async () => {
    try { process.kill(view.child.pid, 'SIGCONT'); } catch { /* gone */ }
    await view.stop();
    silent.close();
  });
  const silentUrl = `http://127.0.0.1:${silent.address().port}/page`;
  assert.equal(view.ready.call_limit_ms > 0, true, 'the view says how long a call may take');
  const LIMIT = 1500;
  // [op, fields, the failure]: each bounded by the view itself, which then takes the next call.
  const rows = [
    ['eval', { body: 'await new Promise(() => {});' }, /^eval: `await new Promise\(\(\) => \{\}\);` did not answer within 1\.5 s$/],
    ['eval', { body: "await new Promise((r) => setTimeout(r, 4000)); return 'late';" }, /^eval: `await new Promise\(\(r\) => setTimeout\(r, 4000\)\); return 'late';` did not answer within 1\.5 s$/],
    ['type', { text: 'x'.repeat(400) }, /^type: "x{60}…" did not answer within 1\.5 s$/],
    ['load', { url: silentUrl }, new RegExp(`^load: ${silentUrl.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} did not answer within 1\\.5 s$`)],
  ];
  for (const [op, fields, failure] of rows) {
    await assert.rejects(view.cmd(op, { ...fields, limit_ms: LIMIT }), { message: failure });
    assert.equal(await view.cmd('eval', { body: 'return 1 + 1;' }), 2, `${op} ${failure}: the next call has its own answer`);
  }
  // The late eval's value comes while another call runs: it is not that call's answer.
  assert.equal(await view.cmd('eval', { body: "await new Promise((r) => setTimeout(r, 5000)); return 'mine';" }), 'mine');

  // A launcher gone silent (stopped): the client's own bound names the call; the answer that comes after is dropped.
  view.answerMarginMs = 1000;
  process.kill(view.child.pid, 'SIGSTOP');
  await assert.rejects(view.cmd('eval', { body: "return 'while stopped';", limit_ms: 500 }),
    { message: /^eval: `return 'while stopped';` did not answer within 1\.5 s: the launcher is silent$/ });
  process.kill(view.child.pid, 'SIGCONT');
  assert.equal(await view.cmd('eval', { body: "return 'after';" }), 'after');
});
