'use strict';
// The settings view in Chromium against the real back end and Dovecot: the
// editors' refusals shown as the back end words them, one default signature
// at a time, a CSV import that adds nothing the second time, the image
// relay's state read back without its key, the account editor's save, and
// previews that cannot run script.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { startRedirector, signatureForms } = require('./support/content-loads');

/**
 * A loopback image server standing for an address of the user's own images
 * (over HTTPS with the test CA's certificate); it records what it was asked for.
 */
function startImageServer() {
  const seen = [];
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const ca = process.env.PELAGO_TEST_CA_DIR;
  const tls = { cert: fs.readFileSync(path.join(ca, 'server.pem')), key: fs.readFileSync(path.join(ca, 'server.key')) };
  const srv = https.createServer(tls, (req, res) => {
    seen.push({ path: req.url, referer: req.headers.referer || null });
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(png);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `https://127.0.0.1:${srv.address().port}`, seen, stop: () => new Promise((r) => srv.close(r)),
  })));
}

async function openSettings(page, tab) {
  await page.click('#btn-open-mail-settings');
  await page.waitForFunction(() => document.getElementById('pelago-settings-view').style.display === 'grid');
  if (tab) await page.click(`.settings-nav-item[data-settings-tab="${tab}"]`);
}

/** Opens the preview of library item `id`; settles once our picture (#own) is drawn and the image #`other` loaded or failed. */
async function openPreview(page, id, other) {
  await page.click(`.library-card[data-library-id="${id}"] >> text=Preview`);
  await page.waitForFunction(([item, img]) => {
    const doc = document.querySelector(`.library-card[data-library-id="${item}"] iframe`).contentDocument;
    const own = doc && doc.getElementById('own');
    return own && own.complete && own.naturalWidth > 0 && doc.getElementById(img).complete;
  }, [id, other]);
}

/** Waits for the first status line of the detail pane that says something, and reads it. */
async function statusOf(page) {
  const h = await page.waitForFunction(() => {
    const s = [...document.querySelectorAll('#settings-editor-content .status-msg')]
      .find((x) => x.style.display !== 'none' && (x.classList.contains('success') || x.classList.contains('error')));
    return s ? { kind: s.classList.contains('success') ? 'success' : 'error', text: s.textContent } : null;
  });
  return h.jsonValue();
}

/**
 * Waits until the open tab has filled the lists it loads (each shows its rows
 * or its "none yet" line): until then a list above a form pushes the form down
 * when it arrives, however slowly the machine runs.
 */
async function tabLoaded(page) {
  await page.waitForFunction(() => [...document.querySelectorAll('#settings-editor-content .library-list')]
    .every((list) => list.childElementCount > 0));
}

async function resetStatuses(page) {
  await page.evaluate(() => document.querySelectorAll('#settings-editor-content .status-msg').forEach((s) => {
    s.className = 'status-msg'; s.textContent = ''; s.style.display = 'none';
  }));
}

test('settings view', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const dovecot = await startDovecot('slash');
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const get = async (action, query = {}) => (await server.ok(server.get('mail.php', { action, ...query }))).data;

  await t.test('the editors show the back end\'s refusals in place, moving no button, and keep what was stored', async () => {
    await server.ok(server.post('mail.php', { action: 'save_group' }, { name: 'Team' }));
    await server.ok(server.post('mail.php', { action: 'save_contact' }, { name: 'Ann', email: 'ann@example.org' }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const cases = [
      { tab: 'categories', fill: { '#cat-name': '' }, submit: '#settings-editor-content form button[type=submit]', error: 'Category name is required.' },
      { tab: 'groups', fill: { '#group-name': 'team' }, submit: '.settings-inline-form:has(#group-name) button', error: 'A group with this name already exists.' },
      { tab: 'groups', fill: { '#contact-email': 'not an address' }, submit: '.settings-inline-form:has(#contact-email) button', error: 'A valid email address is required.' },
      { tab: 'groups', fill: { '#contact-email': 'ANN@example.org' }, submit: '.settings-inline-form:has(#contact-email) button', error: 'A contact with this email already exists.' },
      { tab: 'signatures', open: '.library-header button', fill: { '#lib-name': 'Empty', '#lib-html': '   ' }, submit: '.library-editor button[type=submit]', error: 'Signature name and HTML are required.' },
      { tab: 'templates', open: '.library-header button', fill: { '#lib-name': '', '#lib-html': '<p>x</p>' }, submit: '.library-editor button[type=submit]', error: 'Template name and HTML are required.' },
      { tab: 'app-settings', check: '#app-require-login', fill: { '#app-current-password': 'not the password', '#app-new-password': 'another password' },
        submit: 'button:text-is("Apply Lock Setting")', error: 'Incorrect Master Password.' },
    ];
    await openSettings(s.page);
    for (const c of cases) {
      await s.page.click(`.settings-nav-item[data-settings-tab="${c.tab}"]`);
      if (c.open) await s.page.click(c.open);
      if (c.check) await s.page.check(c.check);
      for (const [sel, v] of Object.entries(c.fill)) await s.page.fill(sel, v);
      await resetStatuses(s.page);
      await tabLoaded(s.page);
      const button = s.page.locator(c.submit);
      const before = await button.boundingBox();
      await button.click();
      assert.deepEqual(await statusOf(s.page), { kind: 'error', text: c.error }, c.error);
      // A second click lands where the first did: on the button, not on the error line.
      assert.deepEqual(await button.boundingBox(), before, `${c.error}: the button stays under the pointer`);
    }
    assert.deepEqual((await get('list_groups')).map((g) => g.name), ['Team']);
    assert.deepEqual((await get('list_contacts')).map((c) => c.email), ['ann@example.org']);
    assert.deepEqual([await get('list_signatures'), await get('list_templates')], [[], []]);
    await s.close();
  });

  await t.test('setting a second signature as default leaves exactly one default', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true, ignoreHTTPSErrors: true });
    await openSettings(s.page, 'signatures');
    for (const [name, def] of [['Work', true], ['Home', false]]) {
      await s.page.click('.library-header button');
      await s.page.fill('#lib-name', name);
      await s.page.fill('#lib-html', `<p>${name} signature</p>`);
      if (def) await s.page.check('#lib-default');
      await s.page.click('.library-editor button[type=submit]');
      await s.page.waitForFunction((n) => [...document.querySelectorAll('.library-card-name')].some((x) => x.textContent === n), name);
    }
    const home = (await get('list_signatures')).find((x) => x.name === 'Home');
    await s.page.click(`.library-card[data-library-id="${home.id}"] >> text=Set as default`);
    await s.page.waitForFunction((id) => document.querySelector(`.library-card[data-library-id="${id}"]`)?.classList.contains('default'), home.id);
    assert.equal(await s.page.locator('.library-card.default').count(), 1);
    assert.deepEqual((await get('list_signatures')).map((x) => [x.name, x.is_default]), [['Home', 1], ['Work', 0]]);

    // The preview frame runs no script and cannot reach the page: the page writes into it, nothing in it runs.
    // It shows the signature's own image from elsewhere, which the page itself would refuse, without Referer.
    const images = await startImageServer();
    t.after(() => images.stop());
    await s.context.route(`${images.origin}/**`, safeRoute((route) => route.continue()));
    await server.ok(server.post('mail.php', { action: 'save_signature' }, { id: home.id, name: 'Home', is_default: true,
      html: `<p>Home</p><script>parent.__ran = 1<\/script><img src=x onerror="parent.__ran=2"><img id="own" src="${images.origin}/home-logo.png">` }));
    await s.page.click('.settings-nav-item[data-settings-tab="templates"]');
    await s.page.click('.settings-nav-item[data-settings-tab="signatures"]');
    await s.page.click(`.library-card[data-library-id="${home.id}"] >> text=Preview`);
    const frame = s.page.locator(`.library-card[data-library-id="${home.id}"] iframe`);
    assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin');
    await s.page.waitForFunction((id) => {
      const img = document.querySelector(`.library-card[data-library-id="${id}"] iframe`).contentDocument.getElementById('own');
      return img && img.complete && img.naturalWidth > 0;
    }, home.id);
    assert.deepEqual(images.seen, [{ path: '/home-logo.png', referer: null }]);
    await s.page.waitForTimeout(300);
    assert.equal(await s.page.evaluate(() => window.__ran), undefined);
    await s.close();
  });

  await t.test('a signature or template naming our API: refused at input, and its preview never asks it', async () => {
    const TRAP = 'api/mail.php?action=import_contacts';
    const html = `<p>Trap</p><img id="trap" src="${TRAP}"><div style="background:url('/${TRAP}');height:9px"></div>`
      + '<img id="own" src="img/icon-192.png">';
    const contacts = (await get('list_contacts')).length;
    const s = await openPage(browser, server, '/index.html', { session: true });
    // What asked for the address: the browser's log of requests and the server's own.
    const asked = () => [...s.requests, ...server.log().split('\n')].filter((l) => l.includes('import_contacts'));
    for (const [tab, save, list] of [['signatures', 'save_signature', 'list_signatures'], ['templates', 'save_template', 'list_templates']]) {
      // Already in the library (saved before, or by another way in): Preview draws it, our picture and all, without the address.
      await server.ok(server.post('mail.php', { action: save }, { name: `Trap ${tab}`, html }));
      const item = (await get(list)).find((x) => x.name === `Trap ${tab}`);
      await openSettings(s.page, tab);
      await openPreview(s.page, item.id, 'trap');
      assert.deepEqual(asked(), [], `${tab}: preview`);
      // Typed into the editor: marked at once, never saved, and its live preview asks nothing either.
      await s.page.click('.library-header button');
      await s.page.fill('#lib-name', 'Typed trap');
      await s.page.fill('#lib-html', html);
      assert.equal(await s.page.getAttribute('#lib-html', 'aria-invalid'), 'true', tab);
      const saves = s.requests.filter((u) => u.includes(`action=${save}`)).length;
      await s.page.click('.library-editor button[type=submit]');
      assert.deepEqual(await statusOf(s.page), { kind: 'error', text: 'Images come from https:// or http:// addresses, inline pictures or '
        + `Pelago's own pictures; not from ${TRAP}, /${TRAP}` }, tab);
      assert.equal(s.requests.filter((u) => u.includes(`action=${save}`)).length, saves, `${tab}: nothing sent`);
      await s.page.fill('#lib-html', '<p>Fine</p><img src="https://cdn.example/logo.png"><img src="data:image/png;base64,AA==">');
      assert.equal(await s.page.getAttribute('#lib-html', 'aria-invalid'), null, tab);
      await s.page.click('.library-editor button[type=submit]');
      await s.page.waitForFunction(() => [...document.querySelectorAll('.library-card-name')].some((x) => x.textContent === 'Typed trap'));
      assert.deepEqual(asked(), [], `${tab}: editor`);
    }
    assert.equal((await get('list_contacts')).length, contacts, 'the address book is as it was');
    await s.close();
  });

  await t.test('the editor reads CSS as the engine does: an API address in any form is refused, ordinary CSS passes', async () => {
    const A = './api/mail.php?action=discover_mail_settings';
    const refused = (list) => `Images come from https:// or http:// addresses, inline pictures or Pelago's own pictures; not from ${list.join(', ')}`;
    const cases = [
      ...Object.entries(signatureForms(() => A)).map(([name, html]) => [name, html, [A]]),
      ['@import with a string', `<style>@import "${A}";</style><p>x</p>`, [A]],
      ['@import with an escaped url()', `<style>@import \\75rl(${A}) screen;</style><p>x</p>`, [A]],
      ['font names, colours and generated text', `<p style="font-family:'Georgia', serif;color:#0e2356">Ann</p><style>.x::before{content:"see url(x)"}</style>`, []],
      ['an inline picture', '<div style="background:url(data:image/png;base64,AA==) no-repeat">x</div>', []],
      ['image-set of a picture elsewhere and our own, with its type', `<div style="background-image:image-set('https://cdn.example/a.webp' type('image/webp') 1x, url(img/icon-192.png) 2x)">x</div>`, []],
    ];
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openSettings(s.page, 'signatures');
    await s.page.click('.library-header button');
    const seen = [];
    for (const [name, html] of cases) {
      await s.page.fill('#lib-html', html);
      seen.push([name, await s.page.evaluate(() => {
        const box = [...document.querySelectorAll('#settings-editor-content .status-msg')].find((x) => x.style.display !== 'none');
        return [document.getElementById('lib-html').getAttribute('aria-invalid'), box ? box.textContent : ''];
      })]);
    }
    assert.deepEqual(seen, cases.map(([name, , list]) => [name, list.length ? ['true', refused(list)] : [null, '']]));
    await s.close();
  });

  await t.test('a preview asks no other local server, so none of its pictures can redirect to our API', async () => {
    const redirector = await startRedirector(server.origin);
    t.after(() => redirector.stop());
    const html = `<p>Local</p><img id="far" src="${redirector.origin}/img/preview.png"><img id="own" src="img/icon-192.png">`;
    await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Local', html }));
    const item = (await get('list_signatures')).find((x) => x.name === 'Local');
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.context.route(`${redirector.origin}/**`, safeRoute((route) => route.continue()));
    const answered = [];
    s.page.on('response', (r) => { if (/[?&]form=/.test(r.url())) answered.push(`${r.status()} ${r.url()}`); });
    await openSettings(s.page, 'signatures');
    await openPreview(s.page, item.id, 'far');
    assert.deepEqual([redirector.seen, answered], [[], []]);
    await s.close();
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: item.id }));
  });

  await t.test('a CSV import adds its new contacts once; the second import adds 0', async () => {
    const csv = 'Name,Email\r\n"Lind, Anna",Anna@Example.org\r\nBob,bob@example.org\r\nDup,ANNA@example.org\r\nNobody,not-an-address\r\n"Quote ""Q""",q@example.org\r\n';
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openSettings(s.page, 'groups');
    const messages = [];
    for (let i = 0; i < 2; i++) {
      await resetStatuses(s.page);
      await s.page.setInputFiles('#contacts-csv-input', { name: 'contacts.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
      await s.page.waitForFunction(() => /Imported/.test(document.querySelector('#settings-editor-content .status-msg').textContent));
      messages.push(await s.page.textContent('#settings-editor-content .status-msg'));
    }
    assert.deepEqual(messages, ['Imported 3 new contact(s) from CSV file.', 'Imported 0 new contact(s) from CSV file.']);
    const byEmail = Object.fromEntries((await get('list_contacts')).map((c) => [c.email, c.name]));
    assert.deepEqual([byEmail['anna@example.org'], byEmail['bob@example.org'], byEmail['q@example.org']], ['Lind, Anna', 'Bob', 'Quote "Q"']);

    // Removing a contact asks first; declining keeps it.
    const before = (await get('list_contacts')).length;
    await s.page.click('.settings-contacts .settings-rule-row >> nth=0 >> text=Delete');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForTimeout(100);
    assert.equal((await get('list_contacts')).length, before);
    await s.close();
  });

  await t.test('App Settings shows the image relay\'s switch and key state, never the key', async () => {
    const key = 'relay-key-0123456789abcdef';
    const s = await openPage(browser, server, '/index.html', { session: true });
    const replies = [];
    s.page.on('response', async (r) => { if (r.url().includes('/api/')) replies.push(await r.text().catch(() => '')); });
    await openSettings(s.page, 'app-settings');
    await s.page.waitForSelector('#app-image-key-state');
    assert.equal(await s.page.textContent('#app-image-key-state'), 'No API key is stored.');
    assert.equal(await s.page.isChecked('#app-image-relay'), false);
    await s.page.fill('#app-image-key', key);
    await s.page.click('text=Save key');
    await s.page.waitForFunction(() => document.getElementById('app-image-key-state').textContent === 'An API key is stored (hidden).');
    await s.page.check('#app-image-relay');
    await s.page.waitForFunction(() => /Setting saved/.test(document.querySelector('#settings-editor-content .status-msg:not([style*="none"])')?.textContent || ''));
    await s.page.selectOption('#app-sync-method', 'idle');
    await s.page.waitForTimeout(200);

    // A fresh page reads the truth back.
    const again = await openPage(browser, server, '/index.html', { session: true });
    await openSettings(again.page, 'app-settings');
    await again.page.waitForSelector('#app-image-key-state');
    assert.deepEqual(await again.page.evaluate(() => [document.getElementById('app-image-key-state').textContent,
      document.getElementById('app-image-relay').checked, document.getElementById('app-sync-method').value]),
    ['An API key is stored (hidden).', true, 'idle']);
    assert.equal((await again.page.content()).includes(key), false, 'the key is not in the page');
    assert.equal(replies.some((r) => r.includes(key)), false, 'no reply carries the key');
    for (const theme of ['light', 'dark']) {
      await again.page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      for (const width of [1200, 800]) {
        await again.page.setViewportSize({ width, height: 800 });
        await screenshot(again.page, `settings-app-${theme}-${width}`);
      }
    }
    await again.close();
    await s.close();
  });

  await t.test('the account editor saves after a live login; a wrong password changes nothing', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openSettings(s.page);
    await s.page.click(`.settings-account-item[data-account-id="${accountId}"]`);
    await s.page.waitForSelector('#acct-label');
    // The password fields say "leave empty to keep" only while the server is the one the password was stored for.
    const placeholders = () => s.page.evaluate(() => ['acct-password', 'acct-smtp-password'].map((id) => document.getElementById(id).placeholder));
    assert.deepEqual(await placeholders(), ['Stored — leave empty to keep', 'Leave empty to keep']);
    const [port, smtpPort] = await s.page.evaluate(() => [document.getElementById('acct-port').value, document.getElementById('acct-smtp-port').value]);
    await s.page.fill('#acct-smtp-port', String(Number(smtpPort) + 1));
    assert.deepEqual(await placeholders(), ['Stored — leave empty to keep', 'Server changed: enter the password again']);
    await s.page.fill('#acct-port', String(Number(port) + 1));
    assert.deepEqual(await placeholders(), ['Server changed: enter the password again', 'Server changed: enter the password again']);
    await s.page.fill('#acct-port', port);
    await s.page.fill('#acct-smtp-port', smtpPort);
    assert.deepEqual(await placeholders(), ['Stored — leave empty to keep', 'Leave empty to keep']);
    // A weaker way to the same server needs them typed again too: TLS off, or the certificate check off once confirmed.
    const lowered = 'Security lowered: enter the password again';
    await s.page.selectOption('#acct-security', '0');
    assert.deepEqual(await placeholders(), [lowered, 'Leave empty to keep']);
    await s.page.selectOption('#acct-security', '1');
    await s.page.click('#acct-validate-cert');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction((text) => document.getElementById('acct-password').placeholder === text, lowered);
    assert.deepEqual(await placeholders(), [lowered, lowered]);
    await s.page.click('#acct-validate-cert');
    assert.deepEqual(await placeholders(), ['Stored — leave empty to keep', 'Leave empty to keep']);
    await s.page.fill('#acct-label', 'Renamed');
    await s.page.selectOption('#acct-sync-interval', '0');
    await s.page.click('.color-swatch[data-color="#10B981"]');
    await s.page.fill('#acct-password', 'wrong');
    await resetStatuses(s.page);
    await s.page.click('text=Save Account');
    const refused = await statusOf(s.page);
    assert.equal(refused.kind, 'error');
    assert.match(refused.text, /^IMAP Connection Failed: /);
    let stored = await get('get_account', { id: accountId });
    assert.deepEqual([stored.label, stored.sync_interval, stored.color], [user, 45, '']);

    await s.page.fill('#acct-password', '');
    await resetStatuses(s.page);
    await s.page.click('text=Save Account');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Account connected and verified successfully.' });
    stored = await get('get_account', { id: accountId });
    assert.deepEqual([stored.label, stored.sync_interval, stored.color, stored.validate_cert], ['Renamed', 0, '#10B981', 1]);
    await s.page.waitForFunction(() => document.querySelector('.settings-account-name').textContent === 'Renamed');
    for (const theme of ['light', 'dark']) {
      await s.page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      for (const width of [1200, 800]) {
        await s.page.setViewportSize({ width, height: 800 });
        await screenshot(s.page, `settings-account-${theme}-${width}`);
      }
    }
    // Back to Mail leaves the view.
    await s.page.click('#btn-back-to-mail');
    assert.equal(await s.page.evaluate(() => document.getElementById('pelago-settings-view').style.display), 'none');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('the lock setting goes through the back end; the key the login handed the shell is not handed again', async () => {
    // The suite runs with the lock off; this test starts from a locked page.
    await server.ok(server.post('auth.php', { action: 'toggle_login_requirement' }, { require_login: true }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await s.page.fill('#login-master-password', MASTER_PASSWORD);
    await s.page.click('#form-login-master button[type=submit]');
    await s.page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none');
    await s.bridge.clear();
    await openSettings(s.page, 'app-settings');
    await s.page.waitForSelector('#app-require-login');
    assert.equal(await s.page.isChecked('#app-require-login'), true);
    await s.page.uncheck('#app-require-login');
    await s.page.click('text=Apply Lock Setting');
    await s.page.waitForFunction(() => /Login requirement updated/.test(document.querySelector('#settings-editor-content .status-msg.success')?.textContent || ''));
    // Only a password change gives a new key; the switch proves no password.
    assert.deepEqual(await s.bridge.calls('invoke:set_master_key'), []);
    const setup = await server.get('auth.php', { action: 'check_setup' });
    assert.equal(setup.json.require_login, false);
    await s.close();
  });
});

test('changing the master password asks for the current one; the new one unlocks and every account still opens', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const dovecot = await startDovecot('slash');
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setup();
  const accountId = await server.addAccount(dovecot, await dovecot.addUser());
  const NEW_PASSWORD = 'a new master password';

  const login = async (page, password) => {
    await page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await page.fill('#login-master-password', password);
    await page.evaluate(() => { document.getElementById('login-error-msg').textContent = ''; });
    await page.click('#form-login-master button[type=submit]');
    await page.waitForFunction(() => document.getElementById('login-error-msg').textContent !== ''
      || getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none');
    return page.textContent('#login-error-msg');
  };

  const s = await openPage(browser, server, '/index.html', { session: true });
  assert.equal(await login(s.page, MASTER_PASSWORD), '');
  await s.bridge.clear();
  await openSettings(s.page, 'app-settings');
  await s.page.waitForSelector('#app-current-password');
  const apply = async (current) => {
    await s.page.fill('#app-current-password', current);
    await s.page.fill('#app-new-password', NEW_PASSWORD);
    await resetStatuses(s.page);
    await s.page.click('text=Apply Lock Setting');
    return statusOf(s.page);
  };
  assert.deepEqual(await apply('not the password'), { kind: 'error', text: 'Incorrect Master Password.' });
  assert.deepEqual(await s.bridge.calls('invoke:set_master_key'), [], 'a refused change hands no key');
  assert.deepEqual(await apply(MASTER_PASSWORD), { kind: 'success', text: 'Master Password changed.' });
  await screenshot(s.page, 'settings-master-password-changed');
  const [handed] = await s.bridge.calls('invoke:set_master_key');
  assert.match(handed.args.key, /^[0-9a-f]{64}$/);
  assert.notEqual(handed.args.key, server.masterKey, 'the shell holds the new key');
  assert.deepEqual(await s.page.evaluate(() => [document.getElementById('app-current-password').value,
    document.getElementById('app-new-password').value]), ['', ''], 'no password stays in the form');
  await s.close();

  // The next start: the old password is refused, the new one unlocks, the stored account still logs in.
  const next = await openPage(browser, server, '/index.html', { session: false });
  assert.equal(await login(next.page, MASTER_PASSWORD), 'Incorrect Master Password.');
  assert.equal(await login(next.page, NEW_PASSWORD), '');
  const synced = await next.page.evaluate((id) => window.webmailClient.api('mail.php', 'sync', { form: { account_id: id, folder: 'INBOX' } })
    .then((r) => r.success, (e) => e.message), accountId);
  assert.equal(synced, true);
  await next.close();
});
