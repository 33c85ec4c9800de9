// The template editor host page (dist/mosaico/editor.html) in headless
// Chromium, served with the real archive under `php -S`: with the real Mosaico
// bundles for the hand-over to the mail page, saving into the template
// library and the request log; with a stand-in library for the start and its
// retries, the skins and the edit record in the fragment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const DIST = path.join(REPO, 'dist');
const SETUP_TOKEN = '3b9e2c7d5a1f4e8c0b6d2a9f7e5c3b1d';
const PASSWORD = 'correct horse battery';

let server;
let origin; // http://127.0.0.1:PORT
let otherOrigin; // http://localhost:PORT: the same server, another origin
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('php -S did not start');
}

async function waitFor(predicate, ms = 10000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  assert.ok(fs.existsSync(path.join(DIST, 'mosaico', 'rs', 'mosaico.min.js')), 'run make first: the Mosaico bundles are missing');
  const tmp = fs.mkdtempSync(path.join(process.env.PELAGO_TEST_TMP || os.tmpdir(), 'mosaico-'));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  otherOrigin = `http://localhost:${port}`;
  server = spawn('php', ['-d', 'display_errors=0', '-S', `127.0.0.1:${port}`, '-t', DIST, path.join(DIST, 'api.phar')], {
    env: { ...process.env, PELAGO_DATA_DIR: path.join(tmp, 'data'), PELAGO_SETUP_TOKEN: SETUP_TOKEN },
    stdio: 'ignore',
  });
  await waitForPort(port);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // a test page fulfilled by the harness has no address, so the browser
      // would take it for a public one and refuse its loopback frame
      '--disable-features=LocalNetworkAccessChecks'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill();
});

// The mail page's side of the frame: it logs every message with its sender.
const PARENT_PAGE = `<!DOCTYPE html><title>parent</title><body>
<iframe id="mosaico-iframe" style="width:1200px;height:760px"></iframe>
<script>
window.received = [];
window.addEventListener('message', function (e) {
  window.received.push({ data: e.data, origin: e.origin, fromFrame: e.source === document.getElementById('mosaico-iframe').contentWindow });
});
document.getElementById('mosaico-iframe').src = new URLSearchParams(location.search).get('src');
</script></body>`;

// Stand-ins for the library's bundle: a start that succeeds (and hands over a
// view model unless told not to) and one that fails.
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

// A browser context that logs every request and refuses any that would leave
// the test server, so none can leave even when a test fails. The test server
// runs on a free port while the back end admits the product's own origin only:
// API requests carry that origin, as the product's page would.
async function newContext({ library } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const requests = [];
  const documents = [];
  await context.route('**/*', (route) => {
    const request = route.request();
    const url = request.url();
    requests.push(url);
    const local = url.startsWith(origin + '/') || url.startsWith(otherOrigin + '/');
    if (!local) return url.startsWith('data:') ? route.continue() : route.abort();
    if (request.resourceType() === 'document') documents.push(url);
    const { pathname } = new URL(url);
    if (pathname === '/__test/parent.html') return route.fulfill({ contentType: 'text/html', body: PARENT_PAGE });
    if (pathname.startsWith('/__test/')) return route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>blank</title>' });
    if (library && pathname.startsWith('/mosaico/rs/') && pathname.endsWith('.js')) {
      return route.fulfill({ contentType: 'text/javascript', body: pathname.endsWith('/mosaico.min.js') ? library : '' });
    }
    if (pathname.startsWith('/api/')) {
      const headers = { ...request.headers(), origin: 'http://127.0.0.1:8484' };
      return route.fetch({ headers }).then((response) => route.fulfill({ response }));
    }
    return route.continue();
  });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push({ type: d.type(), message: d.message() }); if (d.type() === 'alert') d.accept(); });
  return { context, page, requests, documents, dialogs };
}

function editorPath(query = 'theme=light&v=2', fragment = '') {
  return `/mosaico/editor.html?${query}${fragment}`;
}

// Opens a same-origin page first, so storage can be prepared before the editor loads.
async function withStorage(page, entries) {
  await page.goto(`${origin}/__test/blank.html`);
  await page.evaluate((e) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
}

async function readyFrame(page) {
  const frame = await (await page.waitForSelector('#mosaico-iframe')).contentFrame();
  await frame.waitForFunction(() => window.mosaicoVM && typeof window.mosaicoVM.exportHTML === 'function', null, { timeout: 30000 });
  return frame;
}

test('framed in the mail page: READY, the export reaches the parent with the versafix design and the pending key, Back posts; nothing leaves the origin', async () => {
  const { context, page, requests } = await newContext();
  await page.goto(`${origin}/__test/parent.html?src=${encodeURIComponent(editorPath())}`);
  const frame = await readyFrame(page);
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_MOSAICO_READY'));

  await frame.click('#btn-export-to-compose');
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_INSERT_TEMPLATE'));
  await frame.click('#btn-back-to-mail');
  await page.waitForFunction(() => window.received.some((m) => m.data.type === 'PELAGO_BACK_TO_MAIL'));

  const received = await page.evaluate(() => window.received);
  assert.deepEqual(received.map((m) => m.data.type), ['PELAGO_MOSAICO_READY', 'PELAGO_INSERT_TEMPLATE', 'PELAGO_BACK_TO_MAIL']);
  for (const m of received) assert.ok(m.origin === origin && m.fromFrame);
  const html = received[1].data.html;
  assert.match(html, /^<!DOCTYPE html>/);
  assert.match(html, /class="vb-outer"/); // versafix-1's markup
  assert.equal(await frame.evaluate(() => localStorage.getItem('pelago_pending_template_html')), html);
  assert.ok(frame.url().startsWith(origin + editorPath()), 'Back posts instead of navigating the frame');

  assert.ok(requests.some((u) => u.includes('/mosaico/templates/versafix-1/template-versafix-1.html')));
  assert.ok(requests.some((u) => u.includes('/mosaico/rs/mosaico-libs-and-tinymce.min.js')));
  assert.deepEqual(requests.filter((u) => !u.startsWith(origin + '/') && !u.startsWith('data:')), []);
  await context.close();
});

test('a parent of another origin receives none of the editor messages', async () => {
  const { context, page } = await newContext();
  await page.goto(`${otherOrigin}/__test/parent.html?src=${encodeURIComponent(origin + editorPath())}`);
  const frame = await readyFrame(page);
  await frame.click('#btn-export-to-compose');
  await frame.click('#btn-back-to-mail');
  await page.waitForTimeout(500);
  assert.match(await frame.evaluate(() => localStorage.getItem('pelago_pending_template_html')), /class="vb-outer"/, 'the export ran');
  assert.deepEqual(await page.evaluate(() => window.received), []);
  await context.close();
});

// The first call sets the master password up; later ones log in with it.
async function signIn(page) {
  const answer = await page.evaluate(async ({ token, password }) => {
    const post = (action, body) => fetch('/api/auth.php?action=' + action, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    let r = await post('setup', { password, setup_token: token });
    if (r.status !== 200) r = await post('login', { password });
    return { status: r.status, body: await r.text() };
  }, { token: SETUP_TOKEN, password: PASSWORD });
  assert.equal(answer.status, 200, answer.body);
}

async function templateCount(page) {
  const answer = await page.evaluate(async () => (await fetch('/api/mail.php?action=list_templates')).json());
  return answer.data;
}

test('Save to My Templates: a new row in the library; Cancel sends nothing; signed out it says why', async () => {
  const cases = [
    { name: 'signed in', session: true, answer: 'Spring Newsletter', alert: '✅ Template saved to My Templates!', added: 1 },
    { name: 'cancelled', session: true, answer: null, alert: null, added: 0 },
    { name: 'signed out', session: false, answer: 'Spring Newsletter', alert: 'Could not save template: Unauthorized' },
  ];
  for (const c of cases) {
    const { context, page, requests, dialogs } = await newContext();
    await page.goto(`${origin}/__test/blank.html`);
    let before = [];
    if (c.session) {
      await signIn(page);
      before = await templateCount(page);
    }
    const prompts = [];
    page.on('dialog', (d) => {
      if (d.type() !== 'prompt') return;
      prompts.push([d.message(), d.defaultValue()]);
      return c.answer === null ? d.dismiss() : d.accept(c.answer);
    });
    await page.goto(origin + editorPath());
    await page.waitForFunction(() => window.mosaicoVM, null, { timeout: 30000 });
    await page.click('#btn-save-to-library');
    if (c.alert) await waitFor(() => dialogs.some((d) => d.type === 'alert'));
    else await page.waitForTimeout(300);

    assert.deepEqual(prompts, [['Name this template:', 'My Email Template']], c.name);
    assert.equal(dialogs.find((d) => d.type === 'alert')?.message ?? null, c.alert, c.name);
    assert.equal(requests.filter((u) => u.includes('action=save_template')).length, c.answer === null ? 0 : 1, c.name);
    if (c.session) {
      const after = await templateCount(page);
      assert.equal(after.length - before.length, c.added, c.name);
      if (c.added) assert.match(after.find((t) => t.name === c.answer).html, /class="vb-outer"/);
    }
    await context.close();
  }
});

test('a start that keeps failing reloads twice with fresh keys, then shows the error card and clears the counter', async () => {
  const { context, page, documents } = await newContext({ library: stubLibrary({ starts: false }) });
  await withStorage(page, {});
  documents.length = 0;
  await page.goto(origin + editorPath());
  await page.waitForSelector('text=Template Editor Could Not Start', { timeout: 15000 });

  assert.deepEqual(documents, Array(3).fill(origin + editorPath()), 'two reloads, the theme kept in the address');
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
  const { context, page } = await newContext({ library: stubLibrary() });
  await withStorage(page, { pelago_mosaico_boot_retry: '1' });
  await page.goto(origin + editorPath());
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
  const { context, page } = await newContext({ library: stubLibrary() });
  for (const c of cases) {
    await withStorage(page, c.stored ? { pelago_theme: c.stored } : {});
    await page.goto(origin + editorPath(c.query));
    await page.waitForFunction(() => window.mosaicoVM);
    const seen = await page.evaluate(() => ({
      dark: document.documentElement.classList.contains('pelago-dark'),
      bar: getComputedStyle(document.querySelector('.pelago-top-bar')).backgroundColor,
    }));
    assert.deepEqual(seen, { dark: c.dark, bar: c.dark ? 'rgb(14, 26, 60)' : 'rgb(244, 239, 230)' }, JSON.stringify(c));
  }
  await context.close();
});

test('edit record: only a seven-character key is used, a missing record is written, older records are pruned', async () => {
  const cases = [
    { name: 'no fragment', fragment: '', record: false, keeps: false },
    { name: '4 characters', fragment: '#abcd', record: false, keeps: false },
    { name: '6 characters with a record', fragment: '#abcdef', record: true, keeps: false },
    { name: '7 characters without a record', fragment: '#abcdefg', record: false, keeps: true },
    { name: '7 characters with a record', fragment: '#abcdefg', record: true, keeps: true },
  ];
  const { context, page } = await newContext({ library: stubLibrary() });
  for (const c of cases) {
    const given = c.fragment.slice(1);
    const seeded = { created: Date.now() - 1000, key: given, name: 'Kept design', template: 'templates/versafix-1/template-versafix-1.html' };
    const storage = { 'metadata-old0001': JSON.stringify({ created: 1, key: 'old0001' }), 'template-old0001': '{}' };
    if (c.record) storage['metadata-' + given] = JSON.stringify(seeded);
    await withStorage(page, storage);
    await page.goto(origin + editorPath('theme=light&v=2', c.fragment));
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
    if (c.keeps && c.record) {
      assert.deepEqual(record, seeded, c.name);
    } else {
      assert.deepEqual(Object.keys(record), ['created', 'key', 'name', 'template'], c.name);
      assert.deepEqual({ ...record, created: 0 },
        { created: 0, key: seen.key, name: 'Pelago Responsive Template', template: 'templates/versafix-1/template-versafix-1.html' }, c.name);
    }
    assert.deepEqual(seen.old, [null, null], c.name);
  }
  await context.close();
});

test('Use in Compose alone: to the mail page through storage, or a message when the storage is full', async () => {
  const cases = [
    { name: 'storage free', full: false },
    { name: 'storage full', full: true },
  ];
  for (const c of cases) {
    const { context, page, dialogs } = await newContext({ library: stubLibrary() });
    await withStorage(page, {});
    await page.goto(origin + editorPath());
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
      await page.waitForURL(origin + '/index.html?action=compose_template');
      assert.equal(await page.evaluate(() => localStorage.getItem('pelago_pending_template_html')), '<!DOCTYPE html><p>design</p>');
    }
    await context.close();
  }
});

test('before the editor has started, export and save say so', async () => {
  const { context, page, dialogs } = await newContext({ library: stubLibrary({ vm: false }) });
  await page.goto(origin + editorPath());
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
