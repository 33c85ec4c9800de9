'use strict';
// The AI Integration page against the real back end, whose language-model
// API, model-list proxy and sibling services are the loopback HTTPS stub:
// each state of the key and the Tessaly link, the raw key never in the
// document, a refused key stores nothing, texts from services stay text,
// only the sibling's own address is opened, and both themes at 480 and 800 px.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, screenshot, safeRoute, iconsNotFromOwnSprite } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startHttpsStub } = require('./support/servers');

const MODELS = ['gemini-test-a', 'gemini-test-b', 'gemini-test-c'];
const GOOD_KEY = 'AIzaSyGoodKey0123456789';
const BAD_KEY = 'AIzaSyBadKey98765432100';
const gen = (id) => `/v1beta/models/${encodeURIComponent(id)}:generateContent`;

async function stubOn(stub, method, p, status, body) {
  await stub.cmd('on', { method, path: p, status, body: typeof body === 'string' ? body : JSON.stringify(body) });
}

function visible(page, selector) {
  return page.locator(selector).isVisible();
}

test('AI Integration page', async (t) => {
  const browser = await launchBrowser();
  const stub = await startHttpsStub();
  const origin = stub.ready.url;
  const server = await startApiServer({ env: {
    PELAGO_GEMINI_BASE_URL: origin,
    PELAGO_MODELS_PROXY_URL: origin + '/gem',
    PELAGO_TESSALY_BASE_URL: origin,
    PELAGO_TESSALY_SYNC_URL: origin + '/sync-host',
    PELAGO_REPORT_URL: origin + '/error-report.php',
    PELAGO_PROBE_PAUSE_MS: '0',
  } });
  t.after(async () => { await browser.close(); await server.stop(); await stub.stop(); });
  await server.setup();
  fs.writeFileSync(path.join(server.dataDir, 'models.json'), JSON.stringify({ models: MODELS }));

  const open = async (width, theme = 'light') => {
    const s = await openPage(browser, server, '/ai-integration.html', {
      viewport: { width, height: 1000 },
      session: true,
      reducedMotion: 'reduce',
      init: theme === 'dark' ? () => localStorage.setItem('pelago_theme', 'dark') : undefined,
    });
    await s.page.waitForFunction(() => !document.getElementById('connected-card').hidden || !document.getElementById('setup-card').hidden);
    return s;
  };
  const shots = async (name) => {
    for (const theme of ['light', 'dark']) {
      for (const width of [480, 800]) {
        const s = await open(width, theme);
        await s.page.evaluate((tessaly) => {
          document.getElementById('waterfall-card').open = true;
          if (tessaly) document.getElementById('tessaly-section').scrollIntoView();
        }, name.includes('linked'));
        await screenshot(s.page, `ai-integration-${name}-${theme}-${width}`);
        assert.deepEqual(s.pageErrors, []);
        await s.close();
      }
    }
  };
  const keyState = async () => (await server.ok(server.get('mail.php', { action: 'get_gemini_key' }))).data;

  await t.test('no key: the setup card, the waterfall in list order, the fifteen languages', async () => {
    const s = await open(800);
    const { page } = s;
    assert.equal(await visible(page, '#setup-card'), true);
    assert.equal(await visible(page, '#connected-card'), false);
    assert.equal(await visible(page, '#tsy-not-linked'), true);
    assert.deepEqual(await page.locator('#waterfall-list .ai-wf-model').allTextContents(), MODELS);
    assert.equal(await page.locator('#waterfall-list .ai-wf-active').count(), 1);
    const langs = await page.locator('#tsy-lang-select option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(langs, ['en', 'es', 'fr', 'de', 'it', 'pt', 'ar', 'hi', 'zh', 'ja', 'ko', 'ru', 'uk', 'pl', 'vi']);
    assert.equal(await page.title(), 'AI Integration — Pelago Mail');
    await s.close();
    await shots('no-key');
  });

  await t.test('unsent input keeps the page loaded when it is asked to go (a tab left), until it is sent or cleared', async () => {
    // The shell's ask: the cancelable window event, which the page cancels to stay.
    const shellAsks = (p) => p.evaluate(() => !window.dispatchEvent(new Event('pelago:unloading', { cancelable: true })));
    // [what, how the user begins it, the field, what was typed]
    const cases = [
      ['the Gemini key', async (p) => { await p.click('#key-input'); await p.keyboard.type('AIzaTypedNotSent'); }, '#key-input', 'AIzaTypedNotSent'],
      ['the Tessaly key', async (p) => { await p.click('[data-path="restore"]'); await p.keyboard.type('tsy_pasted'); }, '#tessaly-key-input', 'tsy_pasted'],
      ['the new-Guardian form', async (p) => { await p.click('[data-path="new"]'); await p.click('#tsy-name-input'); await p.keyboard.type('Maria'); },
        '#tsy-name-input', 'Maria'],
    ];
    for (const [what, begin, field, typed] of cases) {
      const s = await open(800);
      await begin(s.page);
      assert.equal(await shellAsks(s.page), true, what);
      const asked = s.page.waitForEvent('dialog');
      await s.page.close({ runBeforeUnload: true });
      const dialog = await asked;
      assert.equal(dialog.type(), 'beforeunload', what);
      await dialog.dismiss(); // the shell's answer: stay
      assert.equal(s.page.isClosed(), false, what);
      assert.equal(await s.page.inputValue(field), typed, what);
      // Cleared, the input holds nothing back: the page goes without asking.
      await s.page.fill(field, '');
      assert.equal(await shellAsks(s.page), false, what);
      const closed = s.page.waitForEvent('close');
      await s.page.close({ runBeforeUnload: true });
      await closed;
      await s.close();
    }
  });

  await t.test('a key the API refuses is shown refused and stored nowhere', async () => {
    await stubOn(stub, 'POST', gen(MODELS[0]), 403, { error: { code: 403, message: 'API key not valid. Please pass a valid API key.' } });
    const s = await open(800);
    const { page } = s;
    await page.fill('#key-input', BAD_KEY);
    await page.click('#btn-save');
    await page.waitForSelector('#status.ai-status-error');
    assert.equal(await page.textContent('#status'), 'API key not valid. Please pass a valid API key.');
    assert.equal((await keyState()).has_gemini_key, false);
    assert.equal(await visible(page, '#setup-card'), true);
    assert.equal((await page.content()).includes(BAD_KEY), false);
    await s.close();
  });

  await t.test('a verified key is saved and shown only masked', async () => {
    await stubOn(stub, 'POST', gen(MODELS[0]), 200, { candidates: [] });
    await stub.cmd('clear');
    const s = await open(800);
    const { page } = s;
    await page.fill('#key-input', GOOD_KEY);
    await page.click('#btn-save');
    await page.waitForSelector('#connected-card:not([hidden])');
    assert.equal(await page.textContent('#masked-key'), 'AIza…6789');
    assert.equal(await visible(page, '#setup-card'), false);
    assert.equal(await page.inputValue('#key-input'), '');
    assert.equal((await page.content()).includes(GOOD_KEY), false);
    const data = await keyState();
    assert.deepEqual([data.has_gemini_key, data.gemini_api_key], [true, '']);
    const asked = (await stub.cmd('requests')).filter((r) => r.path === gen(MODELS[0]));
    assert.equal(asked[0].headers['x-goog-api-key'], GOOD_KEY);
    await s.close();

    const again = await open(800);
    assert.equal(await visible(again.page, '#connected-card'), true);
    assert.equal((await again.page.content()).includes(GOOD_KEY), false);
    await again.close();
    await shots('key');
  });

  await t.test('a new Tessaly account, and opening Tessaly', async () => {
    await stubOn(stub, 'POST', '/api/account_create.php', 200, { success: true, tessaly_key: 'tk-created-1' });
    const s = await open(800);
    const { page } = s;
    await page.click('[data-path="new"]');
    assert.equal(await page.isDisabled('#tsy-step1-next'), true);
    await page.fill('#tsy-name-input', 'Ann');
    await page.selectOption('#tsy-lang-select', 'pl');
    await page.click('#tsy-step1-next');
    assert.equal(await page.locator('.tsy-picker-card').count(), 12);
    await page.click('#tsy-next');
    await page.click('#tsy-next');
    assert.equal(await page.textContent('#tsy-choose-name'), 'Chidi');
    assert.equal(await page.locator('.tsy-picker-card.active .tsy-picker-label').textContent(), 'Chidi');
    await page.locator('#tessaly-section').scrollIntoViewIfNeeded();
    await screenshot(page, 'ai-integration-guardian-picker-light-800');
    await page.click('#tsy-choose-btn');
    await page.waitForSelector('#tsy-linked:not([hidden])');
    assert.equal(await page.textContent('#tsy-connected-name'), 'Chidi');
    const created = (await stub.cmd('requests')).find((r) => r.path === '/api/account_create.php');
    assert.deepEqual(JSON.parse(created.body), { gemini_api_key: GOOD_KEY });

    await stubOn(stub, 'POST', '/bridge.php', 200, { token: 'one time+token' });
    await page.click('#btn-open-tessaly');
    await page.waitForSelector('#tsy-open-status.ai-status-success');
    assert.deepEqual((await s.bridge.calls('opener.openUrl')).map((c) => c.url), [origin + '/#bridge=one+time%2Btoken']);

    // An address that is not the sibling's own is never opened.
    await page.route('**/api/mail.php?action=open_tessaly', safeRoute((route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: true, url: 'https://elsewhere.example/#bridge=x', method: 'token' }) })));
    await page.click('#btn-open-tessaly');
    await page.waitForSelector('#tsy-open-status.ai-status-error');
    assert.equal((await s.bridge.calls('opener.openUrl')).length, 1);
    await s.close();
    await shots('linked');
  });

  await t.test('linked through a key; texts from the services stay text; Change Guardian unlinks and returns to the paths', async () => {
    await server.ok(server.post('mail.php', { action: 'unlink_tessaly' }, {}));
    await stubOn(stub, 'POST', '/sync-host/sync/pull', 200, { profile: { guardianName: 'Hana' } });
    const s = await open(480);
    const { page } = s;
    await page.click('[data-path="restore"]');
    await page.fill('#tessaly-key-input', 'tk-existing');
    await stubOn(stub, 'POST', '/sync-host/sync/pull', 502, '{}');
    await page.click('#btn-link-tessaly');
    await page.waitForSelector('#tessaly-status.ai-status-error');
    assert.match(await page.textContent('#tessaly-status'), /^Could not reach the Tessaly account service \(HTTP 502\)/);
    await stubOn(stub, 'POST', '/sync-host/sync/pull', 200, { profile: { guardianName: 'Hana' } });
    await page.click('#btn-link-tessaly');
    await page.waitForSelector('#tsy-linked:not([hidden])');
    assert.equal(await page.textContent('#tsy-connected-name'), 'Hana');

    const markup = '<img src=x onerror="document.title=\'pwned\'">';
    await server.ok(server.post('mail.php', { action: 'set_tessaly_guardian' }, { guardian_id: 'hana', guardian_name: markup }));
    await page.reload();
    await page.waitForSelector('#tsy-linked:not([hidden])');
    assert.equal(await page.textContent('#tsy-connected-name'), markup);
    assert.equal(await page.locator('#tsy-connected-name img').count(), 0);
    assert.notEqual(await page.title(), 'pwned');

    // "Change Guardian" is the one way out of a link: it unlinks (after a yes) and the paths show again.
    assert.equal(await page.locator('#tsy-linked button').count(), 2, 'Open Tessaly and Change Guardian, no other control');
    page.on('dialog', (d) => d.accept());
    await page.evaluate(() => { window.PelagoDialog = { confirm: () => Promise.resolve(true) }; });
    const unlinked = page.waitForResponse((r) => r.url().includes('action=unlink_tessaly'));
    await page.click('#btn-unlink-tessaly');
    assert.equal((await (await unlinked).json()).success, true);
    await page.waitForSelector('#tsy-not-linked:not([hidden])');
    assert.equal(await page.isVisible('[data-path="restore"]'), true);
    const link = (await server.ok(server.get('mail.php', { action: 'get_tessaly_guardian' }))).data;
    assert.equal(link.has_tessaly_key, false);
    await s.close();
    await shots('not-linked');
  });

  await t.test('a path opened before the link state arrives stays open', async () => {
    const s = await openPage(browser, server, null, { viewport: { width: 800, height: 1000 }, session: true });
    let release;
    const held = new Promise((r) => { release = r; });
    await s.page.route('**/api/mail.php?action=get_tessaly_guardian*', safeRoute(async (route) => { await held; await route.continue(); }));
    await s.page.goto(server.url('/ai-integration.html'), { waitUntil: 'load' });
    await s.page.click('[data-path="restore"]');
    const answered = s.page.waitForResponse((r) => r.url().includes('action=get_tessaly_guardian'));
    release();
    await answered;
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await s.page.isVisible('#tessaly-key-input'), true);
    await s.close();
  });

  await t.test('layout: path cards stack at 480 px; the dark theme recolours canvas and panels', async () => {
    for (const [width, stacked] of [[480, true], [800, false]]) {
      const s = await open(width);
      const a = await s.page.locator('#tsy-path-restore').boundingBox();
      const b = await s.page.locator('#tsy-path-new').boundingBox();
      assert.equal(b.y > a.y + a.height - 1, stacked, `width ${width}`);
      assert.equal(await s.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'no sideways scroll');
      await s.close();
    }
    const s = await open(800, 'dark');
    const colours = await s.page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.getElementById('tessaly-section')).backgroundColor]);
    assert.deepEqual(colours, ['rgb(11, 21, 48)', 'rgb(22, 38, 79)']);
    await s.close();
  });

  await t.test('removing the key asks first, then shows the setup card', async () => {
    const s = await open(800);
    const { page } = s;
    await page.click('#btn-remove');
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.deepEqual((await iconsNotFromOwnSprite(page)).wrong, [], "the dialog's icon is the page's own");
    await page.click('#pdialog-btn-cancel');
    assert.equal((await keyState()).has_gemini_key, true, 'cancelled: the key stays');
    await page.click('#btn-remove');
    await page.click('#pdialog-btn-confirm');
    await page.waitForSelector('#setup-card:not([hidden])');
    assert.equal(await visible(page, '#connected-card'), false);
    assert.equal((await keyState()).has_gemini_key, false);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });
});
