'use strict';
// The page reporter on the real mail page: payload shapes and cuts, the cap
// of ten reports per load, de-duplication by the first 200 characters, and a
// bridge that is missing, throws or rejects.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');

const REPORT = 'invoke:log_frontend_error';

// Raises errors the way the browser does, without throwing into the test.
function raise(page, events) {
  return page.evaluate((list) => {
    for (const e of list) {
      if (e.kind === 'error') {
        window.dispatchEvent(new ErrorEvent('error', { message: e.message, filename: e.filename, lineno: e.lineno, colno: e.colno, error: e.error }));
      } else {
        const reason = e.reason === '__undefined__' ? undefined : e.reason;
        window.dispatchEvent(new PromiseRejectionEvent('unhandledrejection', { promise: Promise.resolve(), reason }));
      }
    }
  }, events);
}

const reporterLines = (s) => s.consoleLines.filter((l) => l.text.startsWith('[error-reporter]'));
const payloads = async (s) => (await s.bridge.calls(REPORT)).map((c) => c.args.payload);

test('page reporter', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); });

  await t.test('payloads of errors and rejections, with their cuts', async () => {
    const s = await openPage(browser, server);
    await raise(s.page, [
      { kind: 'error', message: '' },
      { kind: 'error', message: 'boom', filename: 'http://x/app.js', lineno: 7, colno: 3 },
      { kind: 'error', message: 'm'.repeat(2500), filename: 'f'.repeat(600) },
      { kind: 'rejection', reason: 'text reason' },
      { kind: 'rejection', reason: '__undefined__' },
      { kind: 'rejection', reason: { message: 'obj', source: 'src.js', line: 4, column: 2, stack: 's'.repeat(5000) } },
    ]);
    const got = await payloads(s);
    assert.deepEqual(got[0], { error_type: 'js', message: 'Unknown error', file: '', line: 0, column: 0, stack: '' });
    assert.deepEqual(got[1], { error_type: 'js', message: 'boom', file: 'http://x/app.js', line: 7, column: 3, stack: '' });
    assert.equal(got[2].message.length, 2000);
    assert.equal(got[2].file.length, 500);
    assert.deepEqual(got[3], { error_type: 'promise', message: 'text reason', file: '', line: 0, column: 0, stack: '' });
    assert.deepEqual(got[4], { error_type: 'promise', message: '[object Object]', file: '', line: 0, column: 0, stack: '' });
    assert.deepEqual({ ...got[5], stack: got[5].stack.length },
      { error_type: 'promise', message: 'obj', file: 'src.js', line: 4, column: 2, stack: 4000 });
    assert.deepEqual(Object.keys(got[1]), ['error_type', 'message', 'file', 'line', 'column', 'stack']);
    await s.close();
  });

  await t.test('a real uncaught error carries its stack', async () => {
    const s = await openPage(browser, server);
    await s.page.evaluate(() => setTimeout(() => { throw new Error('thrown late'); }));
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'invoke:log_frontend_error'));
    const [p] = await payloads(s);
    assert.equal(p.error_type, 'js');
    assert.match(p.message, /thrown late/);
    assert.match(p.stack, /Error: thrown late/);
    await s.close();
  });

  await t.test('ten reports per load, duplicates by their first 200 characters, every error on the console', async () => {
    const s = await openPage(browser, server);
    const prefix = 'p'.repeat(200);
    await raise(s.page, [
      { kind: 'error', message: 'same' }, { kind: 'error', message: 'same' },
      { kind: 'error', message: prefix + 'A' }, { kind: 'error', message: prefix + 'B' },
      ...Array.from({ length: 10 }, (_, i) => ({ kind: 'error', message: `distinct ${i}` })),
    ]);
    const got = await payloads(s);
    assert.deepEqual(got.map((p) => p.message),
      ['same', prefix + 'A', ...Array.from({ length: 8 }, (_, i) => `distinct ${i}`)]);
    assert.equal(reporterLines(s).length, 14);
    await s.page.reload();
    await raise(s.page, [{ kind: 'error', message: 'same' }]);
    assert.deepEqual((await payloads(s)).map((p) => p.message), ['same'], 'a reload starts afresh');
    await s.close();
  });

  await t.test('without a bridge errors stay on the console and are never counted', async () => {
    const s = await openPage(browser, server, '/index.html', { bridge: { absent: true } });
    await raise(s.page, [{ kind: 'error', message: 'again' }, { kind: 'error', message: 'again' }]);
    assert.equal(reporterLines(s).length, 2);
    assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), true, 'the guard still shows its overlay');
    await s.close();
  });

  await t.test('a throwing bridge does not count; a rejecting one counts and warns once; the internal entry serves', async () => {
    const s = await openPage(browser, server, '/index.html', {
      bridge: { publicEntry: false, rules: { [REPORT]: { throw: 'bridge down' } } },
    });
    await raise(s.page, [{ kind: 'error', message: 'lost' }]);
    await s.bridge.setRule(REPORT, { fail: 'refused' });
    await raise(s.page, [{ kind: 'error', message: 'refused one' }]);
    await s.bridge.setRule(REPORT, null);
    await raise(s.page, Array.from({ length: 10 }, (_, i) => ({ kind: 'error', message: `later ${i}` })));
    const got = (await s.bridge.calls(REPORT)).map((c) => c.args.payload.message);
    // "lost" reached the bridge but threw, so it did not count: 1 refused + 9 later.
    assert.deepEqual(got, ['lost', 'refused one', ...Array.from({ length: 9 }, (_, i) => `later ${i}`)]);
    await s.page.waitForTimeout(50);
    const warnings = s.consoleLines.filter((l) => l.type === 'warning' && l.text.startsWith('[error-reporter] log_frontend_error invoke failed:'));
    assert.equal(warnings.length, 1);
    await s.close();
  });
});
