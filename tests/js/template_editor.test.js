// The template editor host page (dist/mosaico/editor.html) in the browser
// harness, served with the real archive: with the real Mosaico bundles for the
// hand-over to the mail page, saving into the template library and the
// request log; with a stand-in library for the start and its retries, the
// skins and the edit record in the fragment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { REPO } = require('./support/env');

// The editor's libraries need eval (knockout's bindings) and inline styles; nothing else is loosened.
const EDITOR_POLICY = "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
const PARENT_PAGE = path.join(__dirname, 'fixtures', 'template-editor', 'parent.html');
// the product's page origin, which the back end admits (its port is fixed)
const PRODUCT_ORIGIN = 'http://127.0.0.1:8484';

let browser;
let server; // the web root with the archive
let foreignServer; // another origin serving only the parent page

async function waitFor(predicate, ms = 10000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  assert.ok(fs.existsSync(path.join(REPO, 'dist', 'mosaico', 'rs', 'mosaico.min.js')), 'run make first: the Mosaico bundles are missing');
  browser = await launchBrowser();
  server = await startApiServer();
  await server.setupUnlocked(); // the jar holds a signed-in session that pages may share; lock off: no lock screen
  foreignServer = await startApiServer({ docRoot: path.dirname(PARENT_PAGE) });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (foreignServer) await foreignServer.stop();
});

// Stand-ins for the library's bundle: a start that succeeds (and hands over a
// view model unless told not to) and one that fails. Each start notes the
// fragment it saw.
function stubLibrary({ starts = true, vm = true } = {}) {
  return `window.Mosaico = {
  isCompatible: function () { return true; },
  init: function (options, plugins) {
    window.initSeen = { hash: location.hash, options: options };
    localStorage.setItem('test_init_hashes', (localStorage.getItem('test_init_hashes') || '') + location.hash + ' ');
    if (${starts} && ${vm}) plugins.forEach(function (p) { p({ exportHTML: function () { return '<!DOCTYPE html><p>design</p>'; } }); });
    return ${starts};
  }
};`;
}

// A harness page without the bridge (the editor does not use it), whose
// requests are logged and kept on the machine. On top of that: the parent
// page on our origin, an optional stand-in library, the foreign server, and
// API requests sent with the product's origin: the test server's port
// differs from the one the back end admits.
async function openEditorContext({ library, session = false, bridge = { absent: true } } = {}) {
  const s = await openPage(browser, server, null, { bridge, session, viewport: { width: 1280, height: 800 } });
  s.documents = [];
  s.dialogs = [];
  await s.context.route('**/*', safeRoute(async (route) => {
    const request = route.request();
    const url = request.url();
    if (url.startsWith(foreignServer.origin + '/')) { s.requests.push(url); return route.continue(); }
    if (!url.startsWith(server.origin + '/')) return route.fallback();
    const { pathname } = new URL(url);
    if (request.resourceType() === 'document' && pathname.startsWith('/mosaico/')) s.documents.push(url);
    if (pathname === '/__test/parent.html') { s.requests.push(url); return route.fulfill({ path: PARENT_PAGE }); }
    if (pathname === '/__test/blank.html') { s.requests.push(url); return route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>blank</title>' }); }
    if (library && pathname.startsWith('/mosaico/rs/') && pathname.endsWith('.js')) {
      s.requests.push(url);
      return route.fulfill({ contentType: 'text/javascript', body: pathname.endsWith('/mosaico.min.js') ? library : '' });
    }
    if (pathname.startsWith('/api/')) {
      s.requests.push(url);
      try {
        const response = await route.fetch({ headers: { ...request.headers(), origin: PRODUCT_ORIGIN } });
        return await route.fulfill({ response });
      } catch (e) {
        // The mail page's background requests may still be out when a test closes its page.
        if (/has been closed|has been disposed|context disposed/i.test(String(e && e.message))) return undefined;
        throw e;
      }
    }
    return route.fallback();
  }));
  s.page.on('dialog', (d) => { s.dialogs.push({ type: d.type(), message: d.message() }); if (d.type() === 'alert') d.accept(); });
  return s;
}

function editorPath(query = 'theme=light&v=2', fragment = '') {
  return `/mosaico/editor.html?${query}${fragment}`;
}

// Opens a same-origin page first, so storage can be prepared before the editor loads.
async function withStorage(page, entries) {
  await page.goto(server.url('/__test/blank.html'));
  await page.evaluate((e) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
}

async function readyFrame(page) {
  const frame = await (await page.waitForSelector('#mosaico-iframe')).contentFrame();
  await frame.waitForFunction(() => window.mosaicoVM && typeof window.mosaicoVM.exportHTML === 'function');
  return frame;
}

test('framed in the mail page: READY, an image block, the export reaches the parent with the versafix design and the pending key, Back posts; nothing leaves the origin', async () => {
  const { context, page, requests, foreign } = await openEditorContext();
  await page.goto(server.url(`/__test/parent.html?src=${encodeURIComponent(editorPath())}`));
  const frame = await readyFrame(page);
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_MOSAICO_READY'));
  // an image block: its placeholder is drawn in the page, not asked of an image service
  await frame.locator('#toolblocks .draggable-item').first().hover();
  await frame.locator('#toolblocks .addblockbutton').first().dispatchEvent('click');
  await frame.waitForSelector('#main-wysiwyg-area img[src^="data:image/svg+xml"]');

  await frame.click('#btn-export-to-compose');
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_INSERT_TEMPLATE'));
  await frame.click('#btn-back-to-mail');
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_BACK_TO_MAIL'));

  const received = await page.evaluate(() => window.received);
  assert.deepEqual(received.map((m) => m.data.type), ['PELAGO_MOSAICO_READY', 'PELAGO_INSERT_TEMPLATE', 'PELAGO_BACK_TO_MAIL']);
  for (const m of received) assert.ok(m.origin === server.origin && m.fromFrame);
  const html = received[1].data.html;
  assert.match(html, /^<!DOCTYPE html>/);
  assert.match(html, /class="vb-outer"/); // versafix-1's markup
  assert.equal(await frame.evaluate(() => localStorage.getItem('pelago_pending_template_html')), html);
  assert.ok(frame.url().startsWith(server.url(editorPath())), 'Back posts instead of navigating the frame');

  assert.ok(requests.some((u) => u.includes('/mosaico/templates/versafix-1/template-versafix-1.html')));
  assert.ok(requests.some((u) => u.includes('/mosaico/rs/mosaico-libs-and-tinymce.min.js')));
  assert.deepEqual(requests.filter((u) => /\/mosaico\/(img|dl|upload)\//.test(u)), []);
  assert.deepEqual(requests.filter((u) => !u.startsWith(server.origin + '/') && !u.startsWith('data:')), []);
  assert.deepEqual(foreign, []);
  await context.close();
});

test('the editor runs under its own content policy: blocks, text editing and the live preview work; nothing inline or foreign runs', async () => {
  const s = await openEditorContext();
  const violations = [];
  s.page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  await s.page.goto(server.url(editorPath()));
  await s.page.waitForFunction(() => window.mosaicoVM && typeof window.mosaicoVM.exportHTML === 'function');
  assert.equal(await s.page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content'), EDITOR_POLICY);
  await s.page.locator('#toolblocks .draggable-item').first().hover();
  await s.page.locator('#toolblocks .addblockbutton').first().dispatchEvent('click');
  await s.page.locator('#main-wysiwyg-area .mce-content-body').first().click();
  await s.page.locator('.mce-tinymce-inline').first().waitFor({ state: 'attached' });
  await s.page.evaluate(() => document.getElementById('previewFrameToggle').click());
  await s.page.waitForFunction(() => [...document.querySelectorAll('iframe')].some((f) => f.contentDocument && /vb-outer/.test(f.contentDocument.body.innerHTML)));
  assert.deepEqual(violations, []);
  // What the policy is for: markup or a script put into the page runs nothing, and nothing reaches another origin.
  const ran = await s.page.evaluate(async (foreign) => {
    document.body.insertAdjacentHTML('beforeend', '<img src="data:," onerror="window.__ran=1">');
    const sc = document.createElement('script');
    sc.textContent = 'window.__ran = 2';
    document.head.appendChild(sc);
    const img = new Image();
    img.src = foreign + '/probe.png';
    document.body.appendChild(img);
    const fetched = await fetch(foreign + '/probe.json').then(() => 'fetched', () => 'refused');
    await new Promise((r) => setTimeout(r, 500));
    return [window.__ran || 0, fetched];
  }, foreignServer.origin);
  assert.deepEqual(ran, [0, 'refused']);
  assert.deepEqual(s.requests.filter((u) => u.startsWith(foreignServer.origin)), []);
  assert.ok(violations.length >= 3, violations.join('\n'));
  await s.close();
});

test('in the mail page: the rail opens the editor, its cover lifts, Use in Compose and Back return to the mail view', async () => {
  const { context, page, foreign, pageErrors } = await openEditorContext({ session: true });
  await page.goto(server.url('/index.html'));
  const view = () => page.evaluate(() => document.getElementById('pelago-mosaico-view').style.display);
  for (const button of ['#btn-export-to-compose', '#btn-back-to-mail']) {
    await page.click('#rail-btn-mosaico');
    const frame = await readyFrame(page);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('mosaico-loading-overlay')).display === 'none');
    assert.equal(await view(), 'block');
    await frame.click(button);
    await page.waitForFunction(() => document.getElementById('pelago-mosaico-view').style.display === 'none');
    if (button === '#btn-export-to-compose') {
      // Compose opens with the design; closing it untouched asks nothing.
      await page.waitForSelector('#mail-compose-modal', { state: 'visible' });
      assert.equal(await page.textContent('#compose-modal-title'), 'New Responsive Campaign');
      await page.click('#btn-close-compose');
      await page.waitForSelector('#mail-compose-modal', { state: 'hidden' });
    }
  }
  assert.deepEqual(foreign, []);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('in the mail page: Save to My Templates asks and answers in the application\'s own dialogs, not the engine\'s', async () => {
  const { context, page, dialogs, pageErrors } = await openEditorContext({ session: true });
  await page.goto(server.url('/index.html'));
  await page.click('#rail-btn-mosaico');
  const frame = await readyFrame(page);
  const before = await listTemplates();
  const shown = () => page.evaluate(() => ({
    title: document.querySelector('.pelago-dialog-backdrop.visible .pelago-dialog-title')?.textContent,
    message: document.querySelector('.pelago-dialog-backdrop.visible .pelago-dialog-message')?.textContent,
  }));
  await frame.click('#btn-save-to-library');
  await page.waitForSelector('.pelago-dialog-backdrop.visible #pdialog-input');
  assert.deepEqual(await shown(), { title: 'Pelago Mail', message: 'Name this template:' });
  assert.equal(await page.inputValue('#pdialog-input'), 'My Email Template');
  await screenshot(page, 'template-editor-app-prompt');
  await page.fill('#pdialog-input', 'Autumn Letter');
  await page.click('#pdialog-btn-confirm');
  await page.waitForFunction(() => /Template saved/.test(document.querySelector('.pelago-dialog-backdrop.visible .pelago-dialog-message')?.textContent || ''));
  assert.deepEqual(await shown(), { title: 'Pelago Mail', message: '✅ Template saved to My Templates!' });
  await page.click('#pdialog-btn-ok');
  assert.equal((await listTemplates()).length - before.length, 1);
  // Cancelling the question sends nothing and leaves no rejection behind.
  await frame.click('#btn-save-to-library');
  await page.waitForSelector('.pelago-dialog-backdrop.visible #pdialog-input');
  await page.click('#pdialog-btn-cancel');
  await page.waitForTimeout(300);
  assert.equal((await listTemplates()).length - before.length, 1);
  assert.deepEqual(dialogs, [], 'no engine box');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test("the editor's own Download saves the design as a file and keeps the page", async () => {
  const { context, page } = await openEditorContext();
  await page.goto(server.url(editorPath()));
  await page.waitForFunction(() => window.mosaicoVM);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#toolbar a[title="Download template"]')]);
  assert.equal(download.suggestedFilename(), 'email.html');
  const file = await download.path();
  assert.match(fs.readFileSync(file, 'utf8'), /class="vb-outer"/);
  assert.ok(page.url().startsWith(server.url(editorPath())));
  await context.close();
});

test("in the desktop window the editor's Download goes through the save dialog, never a download of its own", async () => {
  const s = await openEditorContext({ session: true, bridge: { rules: { 'dialog.save': { answer: '/home/u/Documents/email.html' } } } });
  const downloads = [];
  s.page.on('download', (d) => downloads.push(d.suggestedFilename()));
  await s.page.goto(server.url('/index.html'));
  await s.page.click('#rail-btn-mosaico');
  const frame = await readyFrame(s.page);
  await frame.click('#toolbar a[title="Download template"]');
  await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile'));
  const [asked] = await s.bridge.calls('dialog.save');
  assert.equal(asked.options.defaultPath, 'email.html');
  const [write] = await s.bridge.calls('fs.writeFile');
  assert.equal(write.path, '/home/u/Documents/email.html');
  assert.match(Buffer.from(write.data.all).toString('utf8'), /class="vb-outer"/);
  assert.deepEqual(downloads, []);
  assert.deepEqual(s.pageErrors, []);
  await s.context.close();
});

test('a parent of another origin receives none of the editor messages', async () => {
  const { context, page } = await openEditorContext();
  await page.goto(foreignServer.url(`/parent.html?src=${encodeURIComponent(server.url(editorPath()))}`));
  const frame = await readyFrame(page);
  await frame.click('#btn-export-to-compose');
  await frame.click('#btn-back-to-mail');
  await page.waitForTimeout(500);
  assert.match(await frame.evaluate(() => localStorage.getItem('pelago_pending_template_html')), /class="vb-outer"/, 'the export ran');
  assert.deepEqual(await page.evaluate(() => window.received), []);
  await context.close();
});

async function listTemplates() {
  return (await server.ok(server.get('mail.php', { action: 'list_templates' }))).data;
}

test('Save to My Templates: a new row in the library; Cancel sends nothing; signed out it says why', async () => {
  const cases = [
    { name: 'signed in', session: true, answer: 'Spring Newsletter', alert: '✅ Template saved to My Templates!', added: 1 },
    { name: 'cancelled', session: true, answer: null, alert: null, added: 0 },
    { name: 'signed out', session: false, answer: 'Spring Newsletter', alert: 'Could not save template: Unauthorized', added: 0 },
  ];
  for (const c of cases) {
    const { context, page, requests, dialogs } = await openEditorContext({ session: c.session });
    const before = await listTemplates();
    const prompts = [];
    page.on('dialog', (d) => {
      if (d.type() !== 'prompt') return;
      prompts.push([d.message(), d.defaultValue()]);
      return c.answer === null ? d.dismiss() : d.accept(c.answer);
    });
    await page.goto(server.url(editorPath()));
    await page.waitForFunction(() => window.mosaicoVM);
    await page.click('#btn-save-to-library');
    if (c.alert) await waitFor(() => dialogs.some((d) => d.type === 'alert'));
    else await page.waitForTimeout(300);

    assert.deepEqual(prompts, [['Name this template:', 'My Email Template']], c.name);
    assert.equal(dialogs.find((d) => d.type === 'alert')?.message ?? null, c.alert, c.name);
    assert.equal(requests.filter((u) => u.includes('action=save_template')).length, c.answer === null ? 0 : 1, c.name);
    const after = await listTemplates();
    assert.equal(after.length - before.length, c.added, c.name);
    if (c.added) assert.match(after.find((t) => t.name === c.answer).html, /class="vb-outer"/);
    await context.close();
  }
});

test('a start that keeps failing reloads twice with fresh keys, then shows the error card and clears the counter', async () => {
  const { context, page, documents } = await openEditorContext({ library: stubLibrary({ starts: false }) });
  await withStorage(page, {});
  documents.length = 0;
  await page.goto(server.url(editorPath()));
  await page.waitForSelector('text=Template Editor Could Not Start');

  assert.deepEqual(documents, Array(3).fill(server.url(editorPath())), 'two reloads, the theme kept in the address');
  const hashes = (await page.evaluate(() => localStorage.getItem('test_init_hashes'))).trim().split(' ');
  assert.equal(hashes.length, 3);
  for (const hash of hashes) assert.match(hash, /^#[0-9a-z]{7}$/);
  assert.equal(new Set(hashes).size, 3, 'each start has a fresh key');
  assert.equal(await page.evaluate(() => localStorage.getItem('pelago_mosaico_boot_retry')), null);
  assert.equal(await page.locator('#btn-export-to-compose').count(), 0);
  assert.match(await page.textContent('body'), /The editor could not initialise its template data\./);
  await context.close();
});

test('a successful start clears the retry counter left by earlier failures', async () => {
  const { context, page } = await openEditorContext({ library: stubLibrary() });
  await withStorage(page, { pelago_mosaico_boot_retry: '1' });
  await page.goto(server.url(editorPath()));
  await page.waitForFunction(() => window.mosaicoVM);
  assert.equal(await page.evaluate(() => localStorage.getItem('pelago_mosaico_boot_retry')), null);
  await context.close();
});

test('skin: the address theme first, then pelago_theme, then the stored theme', async () => {
  const cases = [
    { query: 'theme=light&v=2', stored: 'dark', dark: false },
    { query: 'v=2', stored: 'dark', dark: true },
    { query: 'theme=dark&v=2', stored: null, dark: true },
    { query: 'theme=&pelago_theme=dark', stored: 'light', dark: true },
    { query: 'pelago_theme=light', stored: 'dark', dark: false },
    { query: 'v=2', stored: null, dark: false },
  ];
  const { context, page } = await openEditorContext({ library: stubLibrary() });
  for (const c of cases) {
    await withStorage(page, c.stored ? { pelago_theme: c.stored } : {});
    await page.goto(server.url(editorPath(c.query)));
    await page.waitForFunction(() => window.mosaicoVM);
    const seen = await page.evaluate(() => ({
      dark: document.documentElement.classList.contains('pelago-dark'),
      bar: getComputedStyle(document.querySelector('.pelago-top-bar')).backgroundColor,
    }));
    assert.deepEqual(seen, { dark: c.dark, bar: c.dark ? 'rgb(14, 26, 60)' : 'rgb(244, 239, 230)' }, JSON.stringify(c));
  }
  await context.close();
});

test('edit record: only a seven-character key is used, a missing record is written, older saved designs are kept', async () => {
  const cases = [
    { name: 'no fragment', fragment: '', record: false, keeps: false },
    { name: '4 characters', fragment: '#abcd', record: false, keeps: false },
    { name: '6 characters with a record', fragment: '#abcdef', record: true, keeps: false },
    { name: '7 characters without a record', fragment: '#abcdefg', record: false, keeps: true },
    { name: '7 characters with a record', fragment: '#abcdefg', record: true, keeps: true },
    { name: '7 characters with an unreadable record', fragment: '#abcdefg', record: '{"created":', keeps: true },
  ];
  const { context, page } = await openEditorContext({ library: stubLibrary() });
  for (const c of cases) {
    const given = c.fragment.slice(1);
    const seeded = { created: Date.now() - 1000, key: given, name: 'Kept design', template: 'templates/versafix-1/template-versafix-1.html' };
    const storage = { 'metadata-old0001': JSON.stringify({ created: 1, key: 'old0001' }), 'template-old0001': '{}' };
    if (c.record) storage['metadata-' + given] = c.record === true ? JSON.stringify(seeded) : c.record;
    await withStorage(page, storage);
    await page.goto(server.url(editorPath('theme=light&v=2', c.fragment)));
    await page.waitForFunction(() => window.mosaicoVM);
    const seen = await page.evaluate(() => {
      const key = location.hash.slice(1);
      return { key, initHash: window.initSeen.hash, record: localStorage.getItem('metadata-' + key),
        old: [localStorage.getItem('metadata-old0001'), localStorage.getItem('template-old0001')] };
    });
    assert.match(seen.key, /^[0-9a-z]{7}$/, c.name);
    assert.equal(seen.key === given, c.keeps, c.name);
    assert.equal(seen.initHash, '#' + seen.key, c.name);
    const record = JSON.parse(seen.record);
    if (c.keeps && c.record === true) {
      assert.deepEqual(record, seeded, c.name);
    } else {
      assert.deepEqual(Object.keys(record), ['created', 'key', 'name', 'template'], c.name);
      assert.deepEqual({ ...record, created: 0 },
        { created: 0, key: seen.key, name: 'Pelago Responsive Template', template: 'templates/versafix-1/template-versafix-1.html' }, c.name);
    }
    assert.deepEqual(seen.old, [storage['metadata-old0001'], '{}'], c.name);
  }
  await context.close();
});

test('Use in Compose alone: to the mail page through storage, or a message when the storage is full', async () => {
  const cases = [
    { name: 'storage free', full: false },
    { name: 'storage full', full: true },
  ];
  for (const c of cases) {
    const { context, page, dialogs } = await openEditorContext({ library: stubLibrary() });
    // What the mail page finds as it loads, before its own scripts take it.
    await context.addInitScript(() => {
      if (location.pathname === '/index.html') window.__pendingAtLoad = localStorage.getItem('pelago_pending_template_html');
    });
    await withStorage(page, {});
    await page.goto(server.url(editorPath()));
    await page.waitForFunction(() => window.mosaicoVM);
    if (c.full) {
      await page.evaluate(() => {
        Storage.prototype.setItem = function () { throw new DOMException('full', 'QuotaExceededError'); };
      });
    }
    await page.click('#btn-export-to-compose');
    if (c.full) {
      await waitFor(() => dialogs.length > 0);
      assert.match(dialogs[0].message, /storage is full/, c.name);
      assert.ok(page.url().includes('/mosaico/editor.html'), c.name);
    } else {
      await page.waitForURL(server.url('/index.html?action=compose_template'));
      assert.equal(await page.evaluate(() => window.__pendingAtLoad), '<!DOCTYPE html><p>design</p>');
    }
    await context.close();
  }
});

test('before the editor has started, export and save say so', async () => {
  const { context, page, dialogs } = await openEditorContext({ library: stubLibrary({ vm: false }) });
  await page.goto(server.url(editorPath()));
  await page.waitForFunction(() => window.initSeen);
  await page.click('#btn-export-to-compose');
  await page.click('#btn-save-to-library');
  await waitFor(() => dialogs.length === 2);
  assert.deepEqual(dialogs.map((d) => d.message), [
    'Template ready! Use the Download button on top right to export HTML or click Save.',
    'Template is not ready yet. Please wait a moment and try again.',
  ]);
  await context.close();
});

test('the gallery opens each shipped template in the editor; any other name starts versafix-1', async () => {
  const { context, page } = await openEditorContext({ library: stubLibrary() });
  const templateOf = () => page.evaluate(() => JSON.parse(localStorage.getItem('metadata-' + location.hash.slice(1))).template);
  for (const name of ['versafix-1', 'tedc15', 'tutorial']) {
    await withStorage(page, {});
    await page.goto(server.url('/mosaico/index.html'));
    assert.equal(await page.title(), 'Pelago — Responsive Template Gallery');
    const preview = await page.$eval(`li[data-template="${name}"] img`, (img) => img.complete && img.naturalWidth > 0);
    assert.ok(preview, `${name}: the preview picture loads`);
    await page.click(`li[data-template="${name}"] a.open`);
    await page.waitForFunction(() => window.mosaicoVM);
    assert.equal(await templateOf(), `templates/${name}/template-${name}.html`, name);
  }
  for (const query of ['template=__proto__', 'template=../../index', 'template=']) {
    await withStorage(page, {});
    await page.goto(server.url(editorPath(query)));
    await page.waitForFunction(() => window.mosaicoVM);
    assert.equal(await templateOf(), 'templates/versafix-1/template-versafix-1.html', query);
  }
  await context.close();
});
