'use strict';
// The mail page's frame in Chromium against the real built page: columns and
// panes per width and view, view switching, the template editor frame and
// its messages (only from that frame and our origin), the compose_template
// start, toasts, the inline error guard, stacking, themes and local fonts.
const test = require('node:test');
const crypto = require('node:crypto');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { eventually } = require('./support/env');

const PANES = ['.pelago-icon-rail', '#pelago-folders-sidebar', '#pelago-list-pane', '#pelago-reader-pane',
  '#pelago-signatures-view', '#pelago-mosaico-view', '#pelago-settings-view'];
const SHORT = ['rail', 'sidebar', 'list', 'reader', 'signatures', 'mosaico', 'settings'];

// Shown panes with their widths, the grid's tracks and whether the page scrolls.
function layout(page) {
  return page.evaluate(([panes, short]) => {
    const shown = {};
    panes.forEach((sel, i) => {
      const el = document.querySelector(sel);
      if (getComputedStyle(el).display !== 'none') shown[short[i]] = Math.round(el.getBoundingClientRect().width);
    });
    return {
      shown,
      columns: getComputedStyle(document.querySelector('.pelago-app-container')).gridTemplateColumns,
      bodyOverflow: getComputedStyle(document.body).overflow,
    };
  }, [PANES, SHORT]);
}

// What the mail client does to show its settings view (the frame hides it again).
const showSettings = (page) => page.evaluate(() => {
  ['pelago-folders-sidebar', 'pelago-list-pane', 'pelago-reader-pane'].forEach((id) => { document.getElementById(id).style.display = 'none'; });
  document.querySelector('.pelago-app-container').classList.add('in-settings-mode');
  document.getElementById('pelago-settings-view').style.display = 'grid';
});

test('app frame', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  await server.setupUnlocked(); // no lock screen over the frame
  t.after(async () => { await browser.close(); await server.stop(); });

  await t.test('width × view → columns and panes', async () => {
    const s = await openPage(browser, server);
    const views = {
      mail: (p) => p.click('#rail-btn-mail'),
      special: (p) => p.click('#rail-btn-signatures'),
      settings: showSettings,
    };
    const expected = {
      'mail 1600': { shown: { rail: 56, sidebar: 210, list: 320, reader: 1014 }, columns: '56px 210px 320px 1014px', bodyOverflow: 'hidden' },
      'mail 1200': { shown: { rail: 56, sidebar: 210, list: 320, reader: 614 }, columns: '56px 210px 320px 614px', bodyOverflow: 'hidden' },
      'mail 900': { shown: { rail: 56, list: 564, reader: 280 }, columns: '56px 564px 280px', bodyOverflow: 'hidden' },
      'mail 590': { shown: { rail: 48, list: 542 }, columns: '48px 542px', bodyOverflow: 'auto' },
      'mail 500': { shown: { rail: 48, list: 452 }, columns: '48px 452px', bodyOverflow: 'auto' },
    };
    for (const width of [1600, 1200, 900, 590, 500]) {
      await s.page.setViewportSize({ width, height: 700 });
      for (const view of ['mail', 'special', 'settings']) {
        await views.mail(s.page);
        await views[view](s.page);
        const got = await layout(s.page);
        const key = `${view} ${width}`;
        const want = expected[key] || {
          shown: { rail: 56, [view === 'special' ? 'signatures' : 'settings']: width - 56 },
          columns: `56px ${width - 56}px`,
          bodyOverflow: width <= 590 ? 'auto' : 'hidden',
        };
        assert.deepEqual(got, want, key);
      }
    }
    await s.close();
  });

  await t.test('back from a special view at 800 px the folders sidebar stays hidden; rail marks and flyout follow the view', async () => {
    const s = await openPage(browser, server, '/index.html', { viewport: { width: 800, height: 600 } });
    await s.page.evaluate(() => document.getElementById('rail-categories-flyout').classList.add('show'));
    await s.page.click('#rail-btn-signatures');
    assert.deepEqual(await s.page.evaluate(() => [
      [...document.querySelectorAll('.rail-icon-btn.active')].map((b) => b.id),
      document.getElementById('rail-categories-flyout').classList.contains('show'),
      document.getElementById('pelago-signatures-view').style.display,
    ]), [['rail-btn-signatures'], false, 'grid']);
    await s.page.click('#rail-btn-mail');
    const got = await layout(s.page);
    assert.deepEqual(Object.keys(got.shown), ['rail', 'list', 'reader']);
    assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.rail-icon-btn.active')].map((b) => b.id)), ['rail-btn-mail']);
    await s.close();
  });

  await t.test('the template editor loads on each visit in the current theme, its cover lifts after the load, and leaving unloads it and gives its memory back', async () => {
    const s = await openPage(browser, server);
    const releases = async () => (await s.bridge.calls('memory.release')).length;
    const loads = () => s.requests.filter((u) => u.includes('/mosaico/editor.html'));
    const editorFrames = () => s.page.frames().filter((f) => f.url().includes('/mosaico/')).length;
    await s.page.click('#rail-btn-mosaico');
    assert.equal(await s.page.locator('#mosaico-loading-overlay').isVisible(), true);
    await s.page.waitForSelector('#mosaico-loading-overlay', { state: 'hidden' });
    assert.equal(editorFrames(), 1);
    assert.equal(await releases(), 0);
    await s.page.click('#rail-btn-mail');
    await s.page.waitForFunction(() => !document.getElementById('mosaico-iframe').hasAttribute('src'));
    await eventually(() => editorFrames() === 0, 'the editor frame to go');
    assert.equal(await releases(), 1, 'the web process is asked to collect what the editor held');
    await s.page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    await s.page.click('#rail-btn-mosaico');
    assert.equal(await s.page.locator('#mosaico-loading-overlay').isVisible(), true);
    await s.page.waitForSelector('#mosaico-loading-overlay', { state: 'hidden' });
    // Settings hide the editor's view their own way: the editor goes all the same.
    await s.page.click('#btn-open-mail-settings');
    await s.page.waitForFunction(() => !document.getElementById('mosaico-iframe').hasAttribute('src'));
    assert.equal(await releases(), 2);
    assert.deepEqual(loads().map((u) => new URL(u).search), ['?theme=light&v=2', '?theme=dark&v=2']);
    await s.close();
  });

  await t.test('a design survives the editor being unloaded: leaving and coming back opens the same edit with its blocks', async () => {
    const s = await openPage(browser, server);
    const editor = async () => {
      await s.page.click('#rail-btn-mosaico');
      const frame = await eventually(() => s.page.frames().find((f) => f.url().includes('/mosaico/editor.html')), 'the editor frame');
      await frame.waitForFunction(() => window.mosaicoVM && window.mosaicoVM.content);
      return frame;
    };
    const blocks = (frame) => frame.evaluate(() => window.mosaicoVM.content().mainBlocks().blocks().length);
    let frame = await editor();
    const before = await blocks(frame);
    await frame.locator('#toolblocks .draggable-item').first().hover();
    await frame.locator('#toolblocks .addblockbutton').first().dispatchEvent('click');
    await frame.waitForFunction((n) => window.mosaicoVM.content().mainBlocks().blocks().length === n + 1, before);
    const key = new URL(frame.url()).hash;
    await s.page.click('#rail-btn-mail');
    await s.page.waitForFunction(() => !document.getElementById('mosaico-iframe').hasAttribute('src'));
    frame = await editor();
    assert.equal(new URL(frame.url()).hash, key, 'the same edit');
    assert.equal(await blocks(frame), before + 1, 'with the block added before leaving');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('template messages act only from the editor frame or a window we opened, on our origin', async () => {
    const s = await openPage(browser, server);
    const page = s.page;
    await page.evaluate(() => {
      window.__compose = [];
      window.webmailClient = { openComposeModal: (...args) => window.__compose.push(args) };
      const foreign = document.createElement('iframe');
      foreign.name = 'foreign';
      foreign.setAttribute('sandbox', 'allow-scripts');
      foreign.srcdoc = '<p>mail body</p>';
      document.getElementById('pelago-reader-pane').appendChild(foreign);
      const sibling = document.createElement('iframe');
      sibling.name = 'sibling';
      document.body.appendChild(sibling);
    });
    await page.click('#rail-btn-mosaico');
    await page.waitForSelector('#mosaico-loading-overlay', { state: 'hidden' });
    const frame = (name) => page.frames().find((f) => f.name() === name);
    await eventually(() => frame('foreign') && frame('sibling'), 'the foreign and sibling frames');
    // Each visit loads the editor into a new frame.
    const editorFrame = async () => {
      await page.waitForSelector('#mosaico-loading-overlay', { state: 'hidden' });
      return eventually(() => page.frames().find((f) => f.url().includes('/mosaico/')), 'the editor frame');
    };
    const editor = await editorFrame();
    const post = (f, msg) => f.evaluate((m) => parent.postMessage(m, '*'), msg);
    const state = () => page.evaluate(() => ({
      compose: window.__compose.splice(0),
      view: [...document.querySelectorAll('.rail-icon-btn.active')].map((b) => b.id).join(),
    }));

    await post(frame('foreign'), { type: 'PELAGO_INSERT_TEMPLATE', html: '<img src=x onerror=alert(1)>' });
    await post(frame('sibling'), { type: 'PELAGO_INSERT_TEMPLATE', html: '<b>sibling</b>' });
    await post(frame('foreign'), { type: 'PELAGO_BACK_TO_MAIL' });
    await page.evaluate(() => window.postMessage({ type: 'PELAGO_INSERT_TEMPLATE', html: 'self' }, '*'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await state(), { compose: [], view: 'rail-btn-mosaico' });

    await post(editor, { type: 'PELAGO_INSERT_TEMPLATE', html: '<table>campaign</table>' });
    await page.waitForFunction(() => window.__compose.length === 1);
    assert.deepEqual(await state(), {
      compose: [['', 'Responsive Email Campaign', '<table>campaign</table>', 'New Responsive Campaign']], view: 'rail-btn-mail',
    });

    await page.click('#rail-btn-mosaico');
    await post(await editorFrame(), { type: 'PELAGO_INSERT_TEMPLATE' });
    await page.waitForFunction(() => window.__compose.length === 1);
    assert.deepEqual((await state()).compose, [['', 'Responsive Email Campaign', '', 'New Responsive Campaign']]);

    await page.click('#rail-btn-mosaico');
    await post(await editorFrame(), { type: 'PELAGO_BACK_TO_MAIL' });
    await page.waitForFunction(() => document.getElementById('rail-btn-mail').classList.contains('active'));

    // A page of another origin in the editor's frame is not the editor.
    await page.evaluate(() => {
      document.getElementById('mosaico-iframe').src = 'data:text/html,<script>parent.postMessage({type:"PELAGO_INSERT_TEMPLATE",html:"foreign"},"*")<' + '/script>';
    });
    await page.waitForFunction(() => !document.getElementById('mosaico-iframe').src.startsWith('http'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepEqual((await state()).compose, []);

    // The editor opened as a window of its own posts to its opener.
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.evaluate(() => { window.open('/img/icon-152.png', 'editor'); })]);
    await popup.evaluate(() => opener.postMessage({ type: 'PELAGO_INSERT_TEMPLATE', html: 'from window' }, '*'));
    await page.waitForFunction(() => window.__compose.length === 1);
    assert.equal((await state()).compose[0][2], 'from window');
    await s.close();
  });

  await t.test('?action=compose_template opens compose with the pending template, only when the mail client is there', async () => {
    const cases = [
      { client: true, pending: '<p>pending</p>', compose: [['', 'Responsive Email Campaign', '<p>pending</p>', 'New Responsive Campaign']], left: null },
      { client: false, pending: '<p>pending</p>', compose: [], left: '<p>pending</p>' },
      { client: true, pending: null, compose: [], left: null },
    ];
    for (const c of cases) {
      const s = await openPage(browser, server, null);
      await s.context.addInitScript((cfg) => {
        // Init scripts run in every frame: one loading late must not put the template back.
        if (window !== window.top) return;
        if (cfg.pending !== null) localStorage.setItem('pelago_pending_template_html', cfg.pending);
        window.__compose = [];
        // The mail client extends this object as it loads; only the spy's
        // openComposeModal must survive that.
        const spy = cfg.client ? new Proxy({ openComposeModal: (...args) => window.__compose.push(args) }, {
          set: (target, key, value) => { if (key !== 'openComposeModal') target[key] = value; return true; },
        }) : undefined;
        Object.defineProperty(window, 'webmailClient', { get: () => spy, set: () => {} });
      }, c);
      await s.page.clock.install();
      await s.page.goto(server.url('/index.html?action=compose_template'));
      await s.page.clock.runFor(600);
      assert.deepEqual(await s.page.evaluate(() => [window.__compose, localStorage.getItem('pelago_pending_template_html')]),
        [c.compose, c.left], JSON.stringify(c));
      await s.close();
    }
  });

  await t.test('toasts: text only, a look per type, info for unknown types, gone after their time', async () => {
    const s = await openPage(browser, server);
    await s.page.clock.install({ time: 0 });
    await s.page.reload();
    await s.page.clock.pauseAt(60000);
    const looks = await s.page.evaluate(() => [undefined, 'success', 'error', 'info', 'warning'].map((type) => {
      window.showToast('<b>Saved</b> "draft"', type);
      const el = document.body.lastElementChild;
      return [type || 'default', el.textContent, el.children.length, el.style.background, el.style.border, el.style.color];
    }));
    const success = ['linear-gradient(135deg, rgb(34, 31, 28) 0%, rgb(14, 35, 86) 100%)', '1px solid rgb(197, 160, 89)'];
    const info = ['linear-gradient(135deg, rgb(30, 41, 59) 0%, rgb(15, 23, 42) 100%)', '1px solid rgb(56, 189, 248)'];
    assert.deepEqual(looks, [
      ['default', '<b>Saved</b> "draft"', 0, ...success, 'rgb(255, 255, 255)'],
      ['success', '<b>Saved</b> "draft"', 0, ...success, 'rgb(255, 255, 255)'],
      ['error', '<b>Saved</b> "draft"', 0, 'rgba(138, 21, 27, 0.95)', '1px solid rgb(255, 68, 68)', 'rgb(255, 255, 255)'],
      ['info', '<b>Saved</b> "draft"', 0, ...info, 'rgb(255, 255, 255)'],
      ['warning', '<b>Saved</b> "draft"', 0, ...info, 'rgb(255, 255, 255)'],
    ]);
    const count = () => s.page.evaluate(() => document.querySelectorAll('.pelago-toast').length);
    await s.page.clock.runFor(3200 + 299);
    assert.equal(await count(), 5);
    await s.page.clock.runFor(2);
    assert.equal(await count(), 0);
    await s.close();
  });

  await t.test('inline error guard: page faults show the overlay as text; request failures and bad bridges do not', async () => {
    const cases = [
      ['an error event without a message', () => window.dispatchEvent(new ErrorEvent('error', {})), null],
      ['an uncaught error', () => setTimeout(() => { throw new Error('<b>boom</b>'); }), 'Uncaught Error: <b>boom</b>'],
      ['a rejection without a reason', () => { Promise.reject(); }, 'Unhandled promise rejection'],
      ['a rejection with a text', () => { Promise.reject('plain words'); }, 'plain words'],
      ['a failed request nobody caught', () => { fetch('http://127.0.0.1:9/'); }, null],
      ['an aborted request nobody caught', () => { const c = new AbortController(); fetch('/index.html', { signal: c.signal }); c.abort(); }, null],
      ['a request failure the client marked', () => { Promise.reject(Object.assign(new Error('HTTP 500'), { pelagoRequestFailure: true })); }, null],
    ];
    for (const [name, fault, shown] of cases) {
      const s = await openPage(browser, server, '/index.html', { bridge: { rules: { 'invoke:log_frontend_error': { hang: true } } } });
      await s.page.evaluate(fault);
      await s.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      const overlay = await s.page.evaluate(() => ({
        display: getComputedStyle(document.getElementById('pelago-fatal-error')).display,
        text: document.getElementById('pelago-fatal-error-msg').textContent,
        markup: document.getElementById('pelago-fatal-error-msg').children.length,
      }));
      assert.deepEqual(overlay, shown === null ? { display: 'none', text: 'Unknown error', markup: 0 } : { display: 'flex', text: shown, markup: 0 }, name);
      await s.close();
    }
  });

  await t.test('stacking: the fatal overlay lies above the views\' dialogs and below busy overlay and themed dialogs', async () => {
    const s = await openPage(browser, server);
    const top = () => s.page.evaluate(() => {
      const layer = document.elementFromPoint(600, 400)
        .closest('#pelago-fatal-error, #pelago-loading-overlay, .pelago-dialog-backdrop, .modal-backdrop');
      return layer.id || layer.className;
    });
    await s.page.evaluate(() => {
      document.getElementById('mail-compose-modal').style.display = 'flex';
      document.getElementById('pelago-fatal-error').style.display = 'flex';
    });
    assert.equal(await top(), 'pelago-fatal-error');
    await s.page.evaluate(() => { document.getElementById('pelago-loading-overlay').style.display = 'flex'; });
    assert.equal(await top(), 'pelago-loading-overlay');
    await s.page.evaluate(() => { window.PelagoDialog.alert('on top'); });
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.equal(await top(), 'pelago-dialog-backdrop visible');
    await s.close();
  });

  await t.test('themes: token colours, other values light, reduced motion; screenshots of both', async (tt) => {
    const s = await openPage(browser, server);
    const colours = () => s.page.evaluate(() => {
      const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
      const root = getComputedStyle(document.documentElement);
      return {
        page: bg('body'), panel: bg('#pelago-list-pane'), raised: bg('#pelago-reader-pane'),
        text: getComputedStyle(document.body).color, gold: root.getPropertyValue('--pelago-gold').trim(),
        gradient: root.getPropertyValue('--pelago-gold-gradient').trim(), sans: root.getPropertyValue('--font-sans').replace(/\s+/g, ''),
      };
    });
    const light = { page: 'rgb(232, 226, 213)', panel: 'rgb(252, 250, 246)', raised: 'rgb(255, 255, 255)', text: 'rgb(51, 47, 42)' };
    const dark = { page: 'rgb(11, 21, 48)', panel: 'rgb(22, 38, 79)', raised: 'rgb(27, 44, 94)', text: 'rgb(232, 237, 250)' };
    const shared = { gold: '#C5A059', gradient: 'linear-gradient(135deg, #E6C885 0%, #C5A059 50%, #B08B3E 100%)',
      sans: "'Inter',-apple-system,BlinkMacSystemFont,'SegoeUI',Roboto,sans-serif" };
    const setTheme = (v) => s.page.evaluate((val) => {
      if (val === null) document.documentElement.removeAttribute('data-theme'); else document.documentElement.setAttribute('data-theme', val);
    }, v);
    for (const [value, want] of [[null, light], ['dark', dark], ['sepia', light], [null, light]]) {
      await setTheme(value);
      const got = await colours();
      assert.deepEqual(got, { ...want, ...shared }, String(value));
    }
    for (const theme of [null, 'dark']) {
      await setTheme(theme);
      await s.page.evaluate(() => {
        document.getElementById('pelago-list-pane').innerHTML = '<div style="padding:1.5rem"><h2 style="font-family:var(--font-serif);color:var(--pelago-gold-dark)">Inbox</h2><p style="margin-top:.5rem">Ωμέγα · Привет · Grüße</p><button class="pelago-btn pelago-btn-primary" style="margin-top:1rem">Primary</button> <input class="input-text" value="Field"></div>';
        window.showToast('Message sent', 'success', 60000);
      });
      await s.page.evaluate(() => document.fonts.ready);
      await s.page.waitForTimeout(350);
      tt.diagnostic(`screenshot: ${await screenshot(s.page, `frame-${theme || 'light'}`)}`);
      await s.page.evaluate(() => document.querySelectorAll('.pelago-toast').forEach((t) => t.remove()));
    }
    await s.close();

    const calm = await openPage(browser, server, '/index.html', { reducedMotion: 'reduce' });
    assert.deepEqual(await calm.page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('#pelago-loading-overlay .pelago-spinner'));
      return [cs.animationDuration, cs.animationIterationCount];
    }), ['0.001s', '1']);
    await calm.close();
  });

  await t.test('Greek and Cyrillic text use local Inter subsets; each font file is fetched once whatever weights are shown; no request leaves the origin', async () => {
    const s = await openPage(browser, server);
    await s.page.evaluate(() => {
      document.getElementById('pelago-list-pane').innerHTML =
        '<p style="font-family:var(--font-sans);font-weight:400">Ωμέγα Привет</p><h1 style="font-family:var(--font-serif);font-weight:700">Cinzel</h1>'
        + ['300', '400', '500', '600', '700'].map((w) => `<p style="font-family:var(--font-sans);font-weight:${w}">Weight ${w}</p>`).join('');
    });
    await s.page.evaluate(() => document.fonts.ready);
    await s.page.waitForFunction(() => document.fonts.check('400 16px Inter', 'Ωμέγα Привет') && document.fonts.check('700 16px Cinzel', 'C')
      && ['300', '400', '500', '600', '700'].every((w) => document.fonts.check(`${w} 16px Inter`, 'Weight')));
    const fonts = s.requests.filter((u) => u.includes('/css/fonts/')).map((u) => new URL(u).pathname).sort();
    const bytes = await Promise.all(fonts.map(async (f) => crypto.createHash('sha256').update(Buffer.from(await (await fetch(server.origin + f)).arrayBuffer())).digest('hex')));
    assert.equal(new Set(bytes).size, bytes.length, `no font's bytes fetched twice under two names: ${fonts}`);
    // Inter: cyrillic is file 4, greek 6, latin 9; Cinzel latin is file 2.
    for (const f of ['font-4.woff2', 'font-6.woff2', 'font-9.woff2', 'font-2.woff2']) assert.ok(fonts.includes(`/css/fonts/${f}`), `${f} in ${fonts}`);
    assert.deepEqual(s.foreign, []);
    assert.ok(s.requests.every((u) => u.startsWith(server.origin + '/')), 'every request to the page origin');
    await s.close();
  });
});
