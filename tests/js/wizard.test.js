'use strict';
// The account wizard in Chromium: discovery through the back end's fake
// resolver (the summary tells the ports and security that will be used; the
// outgoing port alone decides, as the rule under it says),
// and saves against Dovecot with a good and a bad password, a certificate
// no trusted authority signed, and an address that is already connected.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, screenshot } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');
const { tempDir } = require('./support/env');
const { freePort, waitForPort } = require('./support/net');
const { spawn } = require('node:child_process');

const DNS = {
  'mail-google.test': { mx: [[5, 'aspmx.l.google.com']] },
  'corp.test': { mx: [[10, 'corp-test.mail.protection.outlook.com']] },
  'custom.test': { mx: [[20, 'mx2.custom.test'], [10, 'mx1.custom.test']] },
};

async function wizard(page) {
  await page.evaluate(() => window.webmailClient.openAccountWizard());
}

async function discover(page, address) {
  await page.fill('#imap-username', address);
  await page.press('#imap-username', 'Tab');
  await page.waitForFunction(() => {
    const t = document.getElementById('imap-discovery-status').textContent;
    return t !== '' && !/^Looking up/.test(t);
  });
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id).style.display !== 'none';
    const text = (id) => document.getElementById(id).textContent;
    return {
      status: text('imap-discovery-status'), gmailHelp: shown('modal-gmail-helper'), summary: shown('modal-server-summary'), details: shown('modal-server-details'),
      incoming: `${text('modal-summary-imap-host')} ${text('modal-summary-imap-note')}`,
      outgoing: `${text('modal-summary-smtp-host')} ${text('modal-summary-smtp-note')}`,
    };
  });
}

async function submitStatus(page) {
  await page.click('#btn-submit-imap');
  await page.waitForFunction(() => {
    const s = document.getElementById('imap-settings-status');
    return s.classList.contains('success') || s.classList.contains('error');
  });
  return page.evaluate(() => {
    const s = document.getElementById('imap-settings-status');
    return { kind: s.classList.contains('success') ? 'success' : 'error', text: s.textContent };
  });
}

/** Opens the server fields and fills them for the test Dovecot. */
async function manual(page, host, port) {
  await page.waitForFunction(() => !/^Looking up/.test(document.getElementById('imap-discovery-status').textContent));
  if (!(await page.isVisible('#modal-server-details'))) await page.click('#btn-toggle-modal-server-details');
  await page.fill('#imap-host', host);
  await page.fill('#imap-port', String(port));
  await page.fill('#smtp-host', host);
  await page.fill('#smtp-port', '587');
}

/** A TLS server on loopback holding a certificate no trusted authority signed; ended with the test. */
async function untrustedServer(t) {
  const ca = process.env.PELAGO_TEST_CA_DIR;
  const port = await freePort();
  const child = spawn('openssl', ['s_server', '-quiet', '-accept', String(port),
    '-cert', path.join(ca, 'untrusted.pem'), '-key', path.join(ca, 'untrusted.key')], { stdio: 'ignore' });
  t.after(() => child.kill());
  await waitForPort(port);
  return port;
}

test('account wizard', async (t) => {
  const dnsFile = path.join(tempDir('dns'), 'dns.json');
  fs.writeFileSync(dnsFile, JSON.stringify(DNS));
  const browser = await launchBrowser();
  const server = await startApiServer({ env: { PELAGO_DNS_OVERRIDE: dnsFile } });
  const dovecot = await startDovecot('slash');
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const accounts = async () => (await server.ok(server.get('mail.php', { action: 'list_accounts' }))).data;

  await t.test('discovery proposes the servers and the summary tells their real ports and security', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    const cases = [
      ['anna@mail-google.test', { gmailHelp: true, summary: true, details: false, status: 'Found settings for Gmail.',
        incoming: 'imap.gmail.com (Port 993, SSL)', outgoing: 'smtp.gmail.com (Port 465, SSL)' }],
      ['bo@corp.test', { gmailHelp: false, summary: true, details: false, status: 'Found settings for Outlook / Microsoft 365.',
        incoming: 'outlook.office365.com (Port 993, SSL)', outgoing: 'smtp.office365.com (Port 587, STARTTLS)' }],
      ['cy@custom.test', { gmailHelp: false, summary: true, details: false, status: 'Found settings for your mail server.',
        incoming: 'mx1.custom.test (Port 993, SSL)', outgoing: 'mx1.custom.test (Port 465, SSL)' }],
      ['di@nomx.test', { gmailHelp: false, summary: false, details: true, status: 'No MX records found. Please enter server details manually.' }],
      ['ed@', { gmailHelp: false, summary: false, details: true, status: 'Invalid email address.' }],
    ];
    for (const [address, want] of cases) {
      await wizard(s.page);
      const got = await discover(s.page, address);
      const picked = Object.fromEntries(Object.keys(want).map((k) => [k, got[k]]));
      assert.deepEqual(picked, want, address);
    }
    // Editing the proposal changes what the summary tells.
    await wizard(s.page);
    await discover(s.page, 'cy@custom.test');
    await s.page.click('#btn-toggle-modal-server-details');
    await s.page.selectOption('#imap-security', 'starttls');
    assert.deepEqual(await s.page.evaluate(() => [document.getElementById('modal-summary-imap-note').textContent,
      document.getElementById('imap-port').value]), ['(Port 143, STARTTLS)', '143']);
    // Outgoing, the port alone decides, as the back end does: the rule stands under the port, the summary follows each key.
    assert.equal(await s.page.locator('#smtp-security').count(), 0, 'no security choice that the back end would not follow');
    assert.equal(await s.page.isVisible('#smtp-port-hint'), true);
    assert.match(await s.page.textContent('#smtp-port-hint'), /port 465 uses TLS from the first byte, any other port upgrades with STARTTLS/);
    for (const [port, note] of [['587', '(Port 587, STARTTLS)'], ['2525', '(Port 2525, STARTTLS)'], ['465', '(Port 465, SSL)']]) {
      await s.page.fill('#smtp-port', port);
      assert.equal(await s.page.textContent('#modal-summary-smtp-note'), note, port);
    }
    for (const theme of ['light', 'dark']) {
      await s.page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      for (const width of [1200, 800]) {
        await s.page.setViewportSize({ width, height: 800 });
        await screenshot(s.page, `wizard-${theme}-${width}`);
      }
    }
    assert.deepEqual(await accounts(), [], 'discovery stores nothing');
    await s.close();
  });

  await t.test('what the lookup adds leaves the nickname field where the pointer aims', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    // Google found behind a domain of its own (the app-password help appears), a plain find, none (the server fields open).
    for (const address of ['anna@mail-google.test', 'bo@corp.test', 'di@nomx.test']) {
      await wizard(s.page);
      await s.page.fill('#imap-username', address);
      const before = await s.page.locator('#imap-label').boundingBox();
      await discover(s.page, address);
      assert.deepEqual(await s.page.locator('#imap-label').boundingBox(), before, address);
    }
    await s.close();
  });

  await t.test('Enter with something missing puts the keys in the field the status names', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    // [address, password, status, the field that takes what is typed next]
    const rows = [
      ['', 'secret', 'Enter your email address.', 'imap-username'],
      ['di@nomx.test', '', 'Password or App Password is required.', 'imap-password'],
      ['di@nomx.test', 'secret', 'Enter the incoming mail server.', 'imap-host'],
    ];
    for (const [address, password, status, field] of rows) {
      await wizard(s.page);
      await s.page.fill('#imap-username', address);
      await s.page.fill('#imap-password', password);
      await s.page.press('#imap-password', 'Enter');
      await s.page.waitForFunction(() => document.getElementById('imap-settings-status').classList.contains('error'));
      assert.equal(await s.page.textContent('#imap-settings-status'), status);
      await s.page.keyboard.type('typed');
      assert.deepEqual(await s.page.evaluate(() => ['imap-username', 'imap-password', 'imap-host'].map((id) => document.getElementById(id).value)),
        ['imap-username', 'imap-password', 'imap-host'].map((id) => (id === field ? 'typed' : { 'imap-username': address, 'imap-password': password, 'imap-host': '' }[id])), status);
    }
    assert.deepEqual(await accounts(), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a save logs in first: wrong password and untrusted certificate store nothing, a good one becomes active', async () => {
    const user = await dovecot.cmd('add_user', { user: 'wiz-' + Date.now() + '@example.com' });
    const s = await openPage(browser, server, '/index.html', { session: true });
    const saveBodies = [];
    s.page.on('request', (r) => { if (r.url().includes('action=save_account')) saveBodies.push(JSON.parse(r.postData())); });

    await wizard(s.page);
    await discover(s.page, user); // example.com has no MX here: the fields open
    await s.page.fill('#imap-password', 'wrong password');
    await manual(s.page, 'localhost', dovecot.imapsPort);
    const wrong = await submitStatus(s.page);
    assert.equal(wrong.kind, 'error');
    assert.match(wrong.text, /^IMAP Connection Failed: /);
    assert.deepEqual(await accounts(), []);

    // A server whose certificate no trusted authority signed: the check refuses it.
    await s.page.fill('#imap-password', 'secret');
    const untrustedPort = await untrustedServer(t);
    await s.page.fill('#imap-port', String(untrustedPort));
    const untrusted = await submitStatus(s.page);
    assert.equal(untrusted.kind, 'error');
    assert.match(untrusted.text, /^IMAP Connection Failed: Certificate failure for localhost: /);
    assert.deepEqual(await accounts(), []);
    await s.page.fill('#imap-port', String(dovecot.imapsPort));
    assert.deepEqual(saveBodies.map((b) => b.validate_cert), [1, 1], 'certificate checks are asked for');

    // Opting out takes a warned confirmation; declining keeps the checks.
    await s.page.check('#imap-skip-cert-check');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.match(await s.page.textContent('.pelago-dialog-message'), /anyone between you and the server can read your password/);
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForFunction(() => !document.getElementById('imap-skip-cert-check').checked);

    await s.page.fill('#imap-host', 'localhost');
    await s.page.fill('#imap-label', 'Wizard Mail');
    const good = await submitStatus(s.page);
    assert.deepEqual(good, { kind: 'success', text: 'Account connected and verified successfully.' });
    // Saved: the wizard closes (the toast says so) rather than offer its emptied form again.
    await s.page.waitForSelector('#mail-settings-modal', { state: 'hidden' });
    const stored = await accounts();
    assert.deepEqual(stored.map((a) => [a.email, a.label, Number(a.is_active), Number(a.validate_cert), Number(a.ssl)]),
      [[user, 'Wizard Mail', 1, 1, 1]], 'the first account is active, certificate checks on');
    const sent = saveBodies[saveBodies.length - 1];
    assert.deepEqual([sent.username, sent.smtp_host, sent.smtp_port, sent.smtp_ssl, 'smtp_password' in sent], [user, 'localhost', 587, 1, false]);

    // A status below the fold comes into view when it changes.
    await wizard(s.page);
    await s.page.setViewportSize({ width: 900, height: 520 });
    await discover(s.page, 'nobody@nomx.test');
    await s.page.evaluate(() => { document.querySelector('#mail-settings-modal .modal-body').scrollTop = 0; });
    await s.page.click('#btn-submit-imap');
    await s.page.waitForFunction(() => document.getElementById('imap-settings-status').classList.contains('error'));
    await s.page.waitForTimeout(300);
    assert.equal(await s.page.evaluate(() => {
      const box = document.querySelector('#mail-settings-modal .modal-body').getBoundingClientRect();
      const line = document.getElementById('imap-settings-status').getBoundingClientRect();
      return line.top >= box.top && line.bottom <= box.bottom + 1;
    }), true, 'the status line is in sight');
    await screenshot(s.page, 'wizard-status-in-view');
    await s.page.setViewportSize({ width: 1280, height: 800 });

    // The same address again: refused, the first account unchanged.
    await wizard(s.page);
    await discover(s.page, user);
    await s.page.fill('#imap-password', 'secret');
    await s.page.fill('#imap-label', 'Second try');
    await manual(s.page, 'localhost', dovecot.imapsPort);
    const dup = await submitStatus(s.page);
    assert.equal(dup.kind, 'error');
    assert.equal(dup.text, 'This account is already added.');
    assert.deepEqual((await accounts()).map((a) => [a.email, a.label]), [[user, 'Wizard Mail']]);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a server whose user name is not the address: the incoming username logs in, the address stays the account\'s', async () => {
    const login = 'own-name-' + Date.now();
    await dovecot.cmd('add_user', { user: login });
    const s = await openPage(browser, server, '/index.html', { session: true });
    await wizard(s.page);
    await discover(s.page, 'pat@nomx.test');
    await s.page.fill('#imap-password', 'secret');
    await manual(s.page, 'localhost', dovecot.imapsPort);
    const refused = await submitStatus(s.page);
    assert.match(refused.text, /^IMAP Connection Failed: /, 'the address is not this server\'s user name');
    await s.page.fill('#imap-login', login);
    assert.deepEqual(await submitStatus(s.page), { kind: 'success', text: 'Account connected and verified successfully.' });
    const added = (await accounts()).find((a) => a.email === 'pat@nomx.test');
    assert.ok(added, 'stored under its address');
    const full = (await server.ok(server.get('mail.php', { action: 'get_account', id: added.id }))).data;
    assert.equal(full.username, login);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });
});
