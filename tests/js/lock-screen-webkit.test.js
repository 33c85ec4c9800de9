'use strict';
// Smoke run of the lock screen in WebKitGTK 4.1 (the engine the product ships
// on) under Xvfb, against the real back end and Dovecot, driven by real
// pointer and key input: once locked, by the rail's lock button or by a
// request that meets an ended session, the page draws none of the mail (its
// rendered text holds no subject, sender, attachment name or draft, and the
// message frame is not drawn), and after the unlock the views and the draft
// written before are back; a prompt open when the session ends closes with
// the lock, so one Return logs in. The locked window's screenshots land in
// build/test-screenshots/lock-screen-webkit-*.png. Keys typed by a real
// keyboard with dead keys before the lock screen shows: plain ones log in,
// a run with a dead key is not kept and the lock screen says so.
const http = require('node:http');
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startLauncher } = require('./support/servers');
const { screenshotDir, STEP_LIMIT_MS } = require('./support/env');

test('lock screen in WebKitGTK', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '800']);
  t.after(async () => { await view.stop(); await server.stop(); await dovecot.stop(); });
  await server.setup();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const b = 'bnd-lock-webkit';
  await dovecot.append(user, 'INBOX', ['From: Quinn Vale <quinn@example.org>', `To: ${user}@example.com`, 'Subject: Harbour invoice 7731',
    'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', `Content-Type: multipart/mixed; boundary="${b}"`, '',
    `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', 'The ferry leaves at dawn.',
    `--${b}`, 'Content-Type: application/octet-stream; name="harbour-plan.bin"', 'Content-Disposition: attachment; filename="harbour-plan.bin"',
    'Content-Transfer-Encoding: base64', '', Buffer.from('plan').toString('base64'), `--${b}--`, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));

  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  // Input reaches the page a little after the X events: wait for what it should do.
  const until = (expr) => run(`const t0 = Date.now();
    while (!(${expr})) {
      if (Date.now() - t0 > ${STEP_LIMIT_MS}) throw new Error('timed out waiting for: ' + a.what);
      await new Promise((r) => setTimeout(r, 50));
    }`, { what: expr });
  const click = async (selector) => {
    const at = await run(`const n = document.querySelector(a.s);
      if (!n) throw new Error('no ' + a.s);
      n.scrollIntoView({ block: 'nearest' });
      const r = n.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, { s: selector });
    await view.cmd('click', at);
  };
  const type = (text) => view.cmd('type', { text });
  const locked = `getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none'`;
  const unlock = async () => {
    await until(`document.activeElement && document.activeElement.id === 'login-master-password'`);
    await type(MASTER_PASSWORD);
    await until(`document.getElementById('login-master-password').value.length === ${MASTER_PASSWORD.length}`);
    await view.cmd('key', { keys: ['Return'] });
    await until(`!(${locked})`);
  };
  const MAIL = ['Harbour invoice 7731', 'Quinn Vale', 'harbour-plan.bin', 'Unsent words about the dock'];
  // What the page draws: its rendered text, and whether the message's own frame is drawn at all.
  const drawn = () => run(`return { words: a.words.filter((w) => document.body.innerText.includes(w)),
    frame: document.querySelector('#reader-iframe-container iframe').getClientRects().length > 0 };`, { words: MAIL });

  await view.cmd('load', { url: server.url('/index.html') });
  await unlock();
  await until(`document.querySelector('#mail-header-list .mail-card')`);
  await click('#mail-header-list .mail-card');
  await until(`/harbour-plan\\.bin/.test(document.getElementById('reader-attachments-list').textContent)
    && document.querySelector('#reader-iframe-container iframe')`);
  await click('#btn-compose-rail');
  await until(`document.getElementById('mail-compose-modal').style.display === 'flex'`);
  await click('#compose-body');
  await type('Unsent words about the dock');
  await until(`document.getElementById('compose-body').textContent.includes('Unsent words about the dock')`);
  assert.deepEqual(await drawn(), { words: MAIL, frame: true }, 'unlocked, the mail shows');

  const lockOnce = {
    // Compose lies over the rail: the button is pressed from the page itself.
    'the lock button': () => run(`document.getElementById('rail-btn-lock').click();`),
    // The session ends behind the page's back; the next request meets the 401.
    'a 401': () => run(`await fetch('/api/auth.php?action=logout', { method: 'POST', credentials: 'same-origin' });
      await window.webmailClient.api('mail.php', 'list_accounts').catch(() => null);`),
  };
  for (const [route, lockIt] of Object.entries(lockOnce)) {
    await lockIt();
    await until(locked);
    assert.deepEqual(await drawn(), { words: [], frame: false }, route);
    assert.match(await run('return document.body.innerText;'), /Enter your Master Password/, route);
    await view.cmd('snapshot', { path: path.join(screenshotDir(), `lock-screen-webkit-${route.replace(/\W+/g, '-')}.png`) });
    await unlock();
    assert.deepEqual(await drawn(), { words: MAIL, frame: true }, `${route}: back after the unlock`);
  }

  // A prompt open when the session ends: the lock closes it, so the one
  // Return of the password reaches the login (unlock() presses it once).
  await click('#compose-toolbar [data-cmd="createLink"]');
  await until(`document.activeElement && document.activeElement.id === 'pdialog-input'`);
  await type('https://example.org/dock');
  await until(`document.getElementById('pdialog-input').value === 'https://example.org/dock'`);
  await lockOnce['a 401']();
  await until(locked);
  assert.equal(await run(`return document.querySelectorAll('.pelago-dialog-backdrop').length;`), 0, 'the prompt closed with the lock');
  await unlock();
  assert.deepEqual(await run(`return { links: document.querySelectorAll('#compose-body a').length,
    dialogs: document.querySelectorAll('.pelago-dialog-backdrop').length };`), { links: 0, dialogs: 0 });
});

/**
 * A forwarding HTTP proxy on loopback that holds every request whose address
 * matches `pattern` until release(); `held()` counts those waiting.
 */
function startHoldingProxy(pattern) {
  let waiting = [];
  const srv = http.createServer((req, res) => {
    const pass = () => {
      const target = new URL(req.url);
      const onward = http.request({ host: target.hostname, port: target.port, path: target.pathname + target.search,
        method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      onward.on('error', () => res.destroy());
      req.pipe(onward);
    };
    if (pattern.test(req.url)) waiting.push(pass);
    else pass();
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${srv.address().port}`,
    held: () => waiting.length,
    release: () => { const go = waiting; waiting = []; go.forEach((pass) => pass()); },
    stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  })));
}

test('keys typed as the page starts, on a keyboard with dead keys, in WebKitGTK', async (t) => {
  const server = await startApiServer();
  const proxy = await startHoldingProxy(/action=check_setup/);
  const view = await startLauncher('webkit_view.py', ['--width', '1000', '--height', '700', '--keyboard', 'us:intl', '--proxy', proxy.url]);
  t.after(async () => { await view.stop(); await proxy.stop(); await server.stop(); });
  await server.setup();
  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  const until = (expr) => run(`const t0 = Date.now();
    while (!(${expr})) {
      if (Date.now() - t0 > ${STEP_LIMIT_MS}) throw new Error('timed out waiting for: ' + a.what);
      await new Promise((r) => setTimeout(r, 50));
    }`, { what: expr });
  const loginShown = `document.getElementById('lock-login-view').style.display === 'block'
    && getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none'`;
  const unlocked = `window.webmailClient && window.webmailClient.isUnlocked()`;
  // The page has loaded; the back end has not said yet whether the lock is on.
  const startHeld = async () => {
    await view.cmd('load', { url: server.url('/index.html') });
    await until(`document.readyState === 'complete'`);
    for (let i = 0; proxy.held() === 0; i++) {
      assert.ok(i < 400, 'the page never asked whether the lock is on');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(await run(`return document.getElementById('pelago-lock-screen').style.display;`), 'none');
    // The keys reach the page a while after the X events, later still on a busy machine: each is seen here
    // (beside the page's own listener) so the back end's answer waits until the last one came.
    await run(`window.__enterReleased = false;
      window.addEventListener('keyup', (e) => { if (e.key === 'Enter') window.__enterReleased = true; }, true);`);
  };
  // Every key typed while starting has reached the page: then the back end may answer.
  const release = async () => {
    await until('window.__enterReleased');
    proxy.release();
  };

  await t.test('plain keys: the password typed before the lock screen showed logs in', async () => {
    await startHeld();
    await view.cmd('type', { text: MASTER_PASSWORD });
    await view.cmd('key', { keys: ['Return'] });
    await release();
    await until(unlocked);
    // Locked again, for the next start.
    await run(`await window.webmailClient.logout();`);
    await until(loginShown);
  });

  await t.test('a dead key among them: none is kept, the lock screen says so, the password typed there logs in', async () => {
    await startHeld();
    await view.cmd('type', { text: 'caf' });
    await view.cmd('key', { keys: ['dead_acute', 'e'] });
    await view.cmd('type', { text: ' noir 42' });
    await view.cmd('key', { keys: ['Return'] });
    await release();
    await until(loginShown);
    await until(`document.getElementById('lock-keys-note')`);
    assert.deepEqual(await run(`return { field: document.getElementById('login-master-password').value,
      note: document.getElementById('lock-keys-note').textContent, error: document.getElementById('login-error-msg').textContent };`),
    { field: '', note: 'Keys typed while Pelago was starting were not kept.', error: '' });
    await view.cmd('snapshot', { path: path.join(screenshotDir(), 'lock-screen-webkit-dead-key-not-kept.png') });
    await until(`document.activeElement && document.activeElement.id === 'login-master-password'`);
    await view.cmd('type', { text: MASTER_PASSWORD });
    await view.cmd('key', { keys: ['Return'] });
    await until(unlocked);
  });
});
