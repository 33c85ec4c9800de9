'use strict';
// The lock screen against the real back end and the bridge stub: first
// set-up, login with the lock-out, the shell receiving (and losing) the
// master key, the lock switched off, a 401 that returns to the lock
// screen without losing the page, a locked page that draws no mail, and
// one that tells nothing (no notice names mail; menus, questions and
// prompts below it close, so one Enter logs in).
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer, SETUP_TOKEN, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

const overlay = (page) => page.evaluate(() => ({
  shown: getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none',
  view: ['lock-setup-view', 'lock-login-view'].find((id) => document.getElementById(id).style.display === 'block') || null,
}));
const waitHidden = (page) => page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none');
const keyCalls = async (s) => (await s.bridge.calls('invoke')).filter((c) => /master_key|setup_token/.test(c.cmd))
  .map((c) => (c.args && c.args.key ? `${c.cmd}:${c.args.key.length}` : c.cmd));

test('lock screen', async (t) => {
  const browser = await launchBrowser();
  t.after(() => browser.close());

  await t.test('first start: set-up with the shell\'s token hands the key to the shell', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    const s = await openPage(browser, server, '/index.html', { bridge: { rules: { 'invoke:get_setup_token': { answer: SETUP_TOKEN } } } });
    await s.page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
    assert.deepEqual(await overlay(s.page), { shown: true, view: 'lock-setup-view' });
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-setup')}`);

    await s.page.fill('#setup-master-password', '12345');
    await s.page.click('#form-setup-master button[type=submit]');
    assert.equal(s.requests.some((u) => u.includes('action=setup')), false, 'five characters never leave the form');
    assert.deepEqual(await keyCalls(s), []);

    await s.page.fill('#setup-master-password', '123456');
    await s.page.uncheck('#setup-require-login');
    await s.page.click('#form-setup-master button[type=submit]');
    await waitHidden(s.page);
    assert.deepEqual(await keyCalls(s), ['get_setup_token', 'set_master_key:64']);
    const status = await server.get('auth.php', { action: 'check_setup' });
    assert.deepEqual([status.json.is_setup, status.json.require_login], [true, false], 'the unticked box switched the lock off');
    assert.ok(s.consoleLines.every((l) => !/[0-9a-f]{64}/.test(l.text)), 'the key never reaches the console');

    // The lock off: a new start opens without the overlay.
    await s.page.reload();
    await s.page.waitForFunction(() => window.webmailClient && window.webmailClient.isUnlocked());
    assert.deepEqual(await overlay(s.page), { shown: false, view: null });

    // A browser without the credential is asked for the password; the box
    // shows the lock off, and the login keeps it off.
    await s.context.clearCookies();
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block'
      && getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none');
    assert.equal(await s.page.isChecked('#login-require-login'), false);
    await s.page.fill('#login-master-password', '123456');
    await s.page.click('#form-login-master button[type=submit]');
    await waitHidden(s.page);
    const after = await server.get('auth.php', { action: 'check_setup' });
    assert.equal(after.json.require_login, false, 'the login kept the lock off');
    await s.close();
  });

  await t.test('no system keyring: the lock screen says once that the key has only file permissions', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    const note = (page) => page.evaluate(() => {
      const n = document.getElementById('lock-keyring-note');
      return n && n.closest('#pelago-lock-screen') ? n.textContent : null;
    });
    const sentence = 'No system keyring was found: your key is protected only by file permissions.';
    // (shell's key protection, page loads in one profile, the note at each load)
    for (const [keyProtection, want] of [['file', [sentence, null]], ['keyring', [null, null]]]) {
      const s = await openPage(browser, server, '/index.html', { bridge: { config: { keyProtection } } });
      const seen = [];
      for (let i = 0; i < want.length; i++) {
        if (i > 0) await s.page.reload();
        await s.page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
        await s.page.waitForTimeout(200);
        seen.push(await note(s.page));
        if (i === 0 && keyProtection === 'file') tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-keyring-note')}`);
      }
      assert.deepEqual(seen, want, keyProtection);
      await s.close();
    }
  });

  await t.test('a keyring that answered but did not store: the shell says the key went to the file, the page says so', async () => {
    const sentence = 'No system keyring was found: your key is protected only by file permissions.';
    // Every toast shown, as it is shown: one is gone a few seconds later, which a busy machine may take to look.
    const recordToasts = (page) => page.evaluate(() => {
      window.__toastsShown = [];
      new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => {
        if (n.classList && n.classList.contains('pelago-toast')) window.__toastsShown.push(n.textContent);
      }))).observe(document.body, { childList: true });
    });
    const toasts = (page) => page.evaluate(() => window.__toastsShown);
    // (where set_master_key stored the key, whether the page tells it)
    for (const [storedIn, told] of [['file', true], ['keyring', false]]) {
      const server = await startApiServer();
      try {
        const s = await openPage(browser, server, '/index.html', {
          bridge: { config: { keyProtection: 'keyring' },
            rules: { 'invoke:get_setup_token': { answer: SETUP_TOKEN }, 'invoke:set_master_key': { answer: storedIn } } },
        });
        await s.page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
        await recordToasts(s.page);
        await s.page.fill('#setup-master-password', '123456');
        await s.page.click('#form-setup-master button[type=submit]');
        await waitHidden(s.page);
        if (told) await s.page.waitForFunction((t) => window.__toastsShown.some((text) => text.includes(t)), sentence);
        assert.equal((await toasts(s.page)).some((t) => t.includes(sentence)), told, storedIn);
        await s.close();
      } finally {
        await server.stop();
      }
    }
  });

  await t.test('set-up failures show their sentence: a stale token, a shell without a back end', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    for (const [rule, sentence] of [
      [{ answer: '0'.repeat(32) }, 'Invalid setup token.'],
      [{ fail: 'worker config unavailable' }, 'worker config unavailable'],
    ]) {
      const s = await openPage(browser, server, '/index.html', { bridge: { rules: { 'invoke:get_setup_token': rule } } });
      await s.page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
      await s.page.fill('#setup-master-password', 'secret-enough');
      await s.page.click('#form-setup-master button[type=submit]');
      await s.page.waitForFunction(() => document.getElementById('setup-error-msg').textContent !== '');
      assert.equal(await s.page.textContent('#setup-error-msg'), sentence);
      assert.deepEqual(await overlay(s.page), { shown: true, view: 'lock-setup-view' });
      assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), false);
      await s.close();
    }
  });

  await t.test('login: shown even with an open session, wrong passwords, the lock-out, then the key to the shell', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setup();
    const s = await openPage(browser, server, null, { session: true });
    await s.page.clock.install();
    await s.page.goto(server.url('/index.html'));
    await s.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'login-master-password', 'the password field takes the keys');
    // Focus moved away (a window shown later) comes back to the field when the window gets it.
    await s.page.evaluate(() => { document.activeElement.blur(); window.dispatchEvent(new Event('focus')); });
    assert.equal(await s.page.evaluate(() => document.activeElement.id), 'login-master-password');
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-login')}`);
    await s.page.clock.runFor(60000);
    assert.deepEqual(s.requests.filter((u) => u.includes('/api/mail.php')), [], 'nothing loads or polls behind the lock');
    const attempt = async (password) => {
      await s.page.fill('#login-master-password', password);
      await s.page.evaluate(() => { document.getElementById('login-error-msg').textContent = ''; });
      await s.page.click('#form-login-master button[type=submit]');
      await s.page.waitForFunction(() => document.getElementById('login-error-msg').textContent !== ''
        || getComputedStyle(document.getElementById('pelago-lock-screen')).display === 'none');
      return s.page.textContent('#login-error-msg');
    };
    for (let i = 1; i <= 4; i++) assert.equal(await attempt('wrong'), 'Incorrect Master Password.', `attempt ${i}`);
    assert.equal(await attempt('wrong'), 'Too many failed attempts. Please try again later.');
    assert.match(await attempt(MASTER_PASSWORD), /^Too many failed attempts\. Please try again in \d+ seconds\.$/);
    assert.deepEqual(await keyCalls(s), []);
    await s.close();

    const fresh = await startApiServer();
    tt.after(() => fresh.stop());
    await fresh.setup();
    const ok = await openPage(browser, fresh, '/index.html', { bridge: { rules: { 'invoke:set_master_key': { fail: 'Invalid master key' } } } });
    await ok.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await ok.page.fill('#login-master-password', `  ${MASTER_PASSWORD} `);
    await ok.page.click('#form-login-master button[type=submit]');
    await waitHidden(ok.page);
    const [call] = await ok.bridge.calls('invoke:set_master_key');
    assert.equal(call.args.key, fresh.masterKey);
    await ok.page.waitForFunction(() => [...document.querySelectorAll('.pelago-toast')].some((e) => /background sync has stopped: Invalid master key/.test(e.textContent)));
    await ok.close();
  });

  // What a start with keys typed early ends in: the fields' values, the note
  // saying they were not kept, whether a set-up was asked.
  const NOT_KEPT = 'Keys typed while Pelago was starting were not kept.';
  const ended = (page) => page.evaluate(() => {
    const note = document.getElementById('lock-keys-note');
    return {
      login: document.getElementById('login-master-password').value,
      setup: document.getElementById('setup-master-password').value,
      note: note && note.offsetParent !== null ? note.textContent : null,
    };
  });
  // A page whose check of the lock waits until `answer()`: keys typed before it come early.
  const heldStart = async (tt, setUp) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    if (setUp) await server.setup();
    const s = await openPage(browser, server, null, { session: setUp });
    let answer;
    const asked = new Promise((resolve) => {
      s.page.route('**/api/auth.php?action=check_setup*', safeRoute((route) => {
        resolve();
        return new Promise((go) => { answer = go; }).then(() => route.continue());
      }));
    });
    await s.page.goto(server.url('/index.html'));
    await asked;
    return { s, answer: () => answer() };
  };
  const keydown = (page, init) => page.evaluate((i) => document.body.dispatchEvent(new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, i))), init);

  await t.test('keys typed before the lock screen shows: plain ones land in the login field and Enter logs in; a set-up takes none', async (tt) => {
    // (set up before the start, whether the page unlocks)
    for (const setUp of [true, false]) {
      const { s, answer } = await heldStart(tt, setUp);
      assert.deepEqual(await overlay(s.page), { shown: false, view: null });
      // Shift and AltGr change no text: they spoil nothing.
      await keydown(s.page, { key: 'Shift', shiftKey: true });
      await keydown(s.page, { key: 'AltGraph' });
      await s.page.keyboard.type(MASTER_PASSWORD + 'x');
      await s.page.keyboard.press('Backspace');
      await s.page.keyboard.press('Enter');
      answer();
      if (setUp) {
        await s.page.waitForFunction(() => window.webmailClient.isUnlocked());
        assert.deepEqual(await keyCalls(s), ['set_master_key:64']);
        assert.equal((await ended(s.page)).login, '');
      } else {
        await s.page.waitForFunction(() => document.getElementById('lock-setup-view').style.display === 'block');
        await s.page.waitForTimeout(300);
        assert.deepEqual(await overlay(s.page), { shown: true, view: 'lock-setup-view' });
        assert.equal(s.requests.some((u) => u.includes('action=setup')), false);
        assert.deepEqual(await ended(s.page), { login: '', setup: '', note: NOT_KEPT }, 'a master password is never set from keys typed unseen');
        tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-setup-keys-not-kept')}`);
        // The user's own typing there is what sets it up.
        await s.page.keyboard.type('typed on the screen');
        assert.equal((await ended(s.page)).setup, 'typed on the screen');
      }
      await s.close();
    }
  });

  await t.test('a key that is not its own text drops every key typed early: the lock screen says so and logs nobody in', async (tt) => {
    // (what comes amid the password: a dead key, a composition, a shortcut, a key that edits)
    for (const [what, init] of [
      ['a dead key', { key: 'Dead', code: 'Quote' }],
      ['an input method composing', { key: 'n', isComposing: true }],
      ['a key the input method took', { key: 'e', keyCode: 229 }],
      ['a paste', { key: 'v', ctrlKey: true }],
      ['an arrow', { key: 'ArrowLeft' }],
    ]) {
      const { s, answer } = await heldStart(tt, true);
      await s.page.keyboard.type('caf');
      await keydown(s.page, init);
      await s.page.keyboard.type('e noir 42');
      await s.page.keyboard.press('Enter');
      answer();
      await s.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
      await s.page.waitForTimeout(300);
      assert.deepEqual(await ended(s.page), { login: '', setup: '', note: NOT_KEPT }, what);
      assert.equal(s.requests.some((u) => u.includes('action=login')), false, what);
      if (what === 'a dead key') tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-login-keys-not-kept')}`);
      // Typed on the screen, the password unlocks, and the note goes with the lock screen.
      await s.page.keyboard.type(MASTER_PASSWORD);
      await s.page.keyboard.press('Enter');
      await s.page.waitForFunction(() => window.webmailClient.isUnlocked());
      assert.equal(await s.page.locator('#lock-keys-note').count(), 0, what);
      await s.close();
    }
  });

  await t.test('keys the shell held while the page loaded go the same way, whether its screen showed before they came or after', async (tt) => {
    const plain = { keys: [...MASTER_PASSWORD, 'x', 'Backspace', 'Enter', 'y'], kept: true };
    const notKept = { keys: [], kept: false };
    const hand = (page, held) => page.evaluate((h) => window.dispatchEvent(new CustomEvent('pelago:held-keys', { detail: JSON.stringify(h) })), held);
    // (set up before the start, the keys come after the screen showed, what the shell hands, whether the page unlocks, the note)
    for (const [setUp, late, held, unlocks, note] of [
      [true, true, plain, true, null], [true, false, plain, true, null],
      [false, true, plain, false, NOT_KEPT], [false, false, plain, false, NOT_KEPT],
      [true, true, notKept, false, NOT_KEPT], [true, false, notKept, false, NOT_KEPT],
      [false, false, notKept, false, NOT_KEPT]]) {
      const label = `set up ${setUp}, late ${late}, kept ${held.kept}`;
      const { s, answer } = await heldStart(tt, setUp);
      if (!late) await hand(s.page, held);
      answer();
      await s.page.waitForFunction((id) => document.getElementById(id).style.display === 'block', setUp ? 'lock-login-view' : 'lock-setup-view');
      if (late) await hand(s.page, held);
      if (unlocks) {
        await s.page.waitForFunction(() => window.webmailClient.isUnlocked());
      } else {
        await s.page.waitForTimeout(300);
        assert.deepEqual(await overlay(s.page), { shown: true, view: setUp ? 'lock-login-view' : 'lock-setup-view' }, label);
        assert.equal(s.requests.some((u) => /action=(setup|login)/.test(u)), false, label);
      }
      assert.deepEqual(await ended(s.page), { login: '', setup: '', note }, label);
      await s.close();
    }
    // With the lock off no lock screen shows: they are dropped, not kept for a later one.
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setupUnlocked();
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.waitForFunction(() => window.webmailClient && window.webmailClient.isUnlocked());
    await hand(s.page, plain);
    assert.deepEqual(await overlay(s.page), { shown: false, view: null });
    assert.deepEqual(await ended(s.page), { login: '', setup: '', note: null });
    await s.close();
  });

  await t.test('a locked page draws none of the mail, after the lock button and after a 401; the draft is there after the unlock', async (tt) => {
    const dovecot = await startDovecot('slash');
    const server = await startApiServer();
    tt.after(async () => { await server.stop(); await dovecot.stop(); });
    await server.setup();
    const user = await dovecot.addUser();
    const accountId = await server.addAccount(dovecot, user);
    const b = 'bnd-lock';
    await dovecot.append(user, 'INBOX', ['From: Quinn Vale <quinn@example.org>', `To: ${user}@example.com`, 'Subject: Harbour invoice 7731',
      'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', `Content-Type: multipart/mixed; boundary="${b}"`, '',
      `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', 'The ferry leaves at dawn.',
      `--${b}`, 'Content-Type: application/octet-stream; name="harbour-plan.bin"', 'Content-Disposition: attachment; filename="harbour-plan.bin"',
      'Content-Transfer-Encoding: base64', '', Buffer.from('plan').toString('base64'), `--${b}--`, ''].join('\r\n'));
    await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));

    const s = await openPage(browser, server, '/index.html');
    const page = s.page;
    const unlock = async () => {
      await page.fill('#login-master-password', MASTER_PASSWORD);
      await page.click('#form-login-master button[type=submit]');
      await waitHidden(page);
    };
    await page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await unlock();
    await page.click('#mail-header-list .mail-card');
    await page.locator('#reader-attachments-list', { hasText: 'harbour-plan.bin' }).waitFor();
    await page.frameLocator('#reader-iframe-container iframe').locator('body', { hasText: 'The ferry leaves at dawn.' }).waitFor();
    await page.click('#btn-compose-rail');
    await page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    await page.fill('#compose-subject', 'Dock draft');
    await page.click('#compose-body');
    await page.keyboard.type('Unsent words about the dock');

    // What the page draws: its rendered text, and whether the message's own frame is drawn at all.
    const MAIL = ['Harbour invoice 7731', 'Quinn Vale', 'harbour-plan.bin', 'Unsent words about the dock'];
    const drawn = () => page.evaluate((words) => ({
      words: words.filter((w) => document.body.innerText.includes(w)),
      frame: document.querySelector('#reader-iframe-container iframe').getClientRects().length > 0,
    }), MAIL);
    assert.deepEqual(await drawn(), { words: MAIL, frame: true }, 'unlocked, the mail shows');
    const lockOnce = {
      // Compose lies over the rail: the button is pressed from the page itself.
      'the lock button': () => page.$eval('#rail-btn-lock', (b) => b.click()),
      'a 401': async () => {
        await s.context.clearCookies();
        await page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
      },
    };
    for (const [route, lockIt] of Object.entries(lockOnce)) {
      await lockIt();
      await page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none');
      assert.deepEqual(await drawn(), { words: [], frame: false }, route);
      assert.match(await page.evaluate(() => document.body.innerText), /Enter your Master Password/, route);
      tt.diagnostic(`screenshot: ${await screenshot(page, `lock-hides-mail-${route.replace(/\W+/g, '-')}`)}`);
      await unlock();
      assert.deepEqual(await drawn(), { words: MAIL, frame: true }, `${route}: back after the unlock`);
      assert.equal(await page.inputValue('#compose-subject'), 'Dock draft', route);
    }
    assert.equal(await page.locator('#pelago-fatal-error').isVisible(), false);
    await s.close();
  });

  await t.test('a locked page tells nothing: a poll answered after the lock names no mail; what was open below closes; one Enter logs in', async (tt) => {
    const dovecot = await startDovecot('slash');
    const server = await startApiServer();
    tt.after(async () => { await server.stop(); await dovecot.stop(); });
    await server.setup();
    const user = await dovecot.addUser();
    const accountId = await server.addAccount(dovecot, user, { label: 'Harbour desk' });
    await dovecot.append(user, 'INBOX', ['From: Quinn Vale <quinn@example.org>', `To: ${user}@example.com`, 'Subject: Harbour invoice 7731',
      'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', '',
      '<p>The ferry leaves at dawn: <a id="times" href="https://example.org/ferry">timetable</a></p>', ''].join('\r\n'));
    await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));

    const s = await openPage(browser, server, '/index.html');
    const page = s.page;
    const lockShown = () => page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none');
    // The session ends behind the page's back; the next request meets the 401 (no click that could close things by itself).
    const lockBy401 = async () => {
      await s.context.clearCookies();
      await page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
      await lockShown();
    };
    // One Enter in the password field, as a user unlocks: it must reach the login.
    const unlockWithOneEnter = async () => {
      assert.equal(await page.evaluate(() => document.activeElement.id), 'login-master-password');
      await page.keyboard.type(MASTER_PASSWORD);
      const login = page.waitForResponse((r) => r.url().includes('action=login'));
      await page.keyboard.press('Enter');
      await login;
      await waitHidden(page);
    };
    // What stays open below the lock, page state aside: menus and questions.
    const openBelow = () => page.evaluate(() => ({
      listMenu: !!document.getElementById('pelago-email-context-menu'),
      flyout: document.getElementById('rail-categories-flyout').classList.contains('show'),
      linkProtection: document.getElementById('safe-link-modal').style.display !== 'none',
      compose: document.getElementById('mail-compose-modal').style.display !== 'none',
      dialogs: document.querySelectorAll('.pelago-dialog-backdrop').length,
    }));
    const nothingOpen = { listMenu: false, flyout: false, linkProtection: false, compose: false, dialogs: 0 };
    await page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await unlockWithOneEnter();
    await page.click('#mail-header-list .mail-card');
    await page.locator('#reader-subject', { hasText: 'Harbour invoice 7731' }).waitFor();
    // Link Protection asks about a link of the message when the lock comes.
    await page.frameLocator('#reader-iframe-container iframe').locator('#times').click();
    await page.locator('#safe-link-modal').waitFor({ state: 'visible' });

    // A poll whose answer reaches the page after the lock: its events were delivered, the notice names nothing.
    let answered;
    const held = new Promise((resolve) => { answered = resolve; });
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let holding = false;
    await page.route('**/api/mail.php?action=poll_events*', safeRoute(async (route) => {
      const response = await route.fetch();
      const json = await response.json();
      if (!holding && json.events && json.events.length) {
        holding = true;
        answered();
        await gate;
      }
      await route.fulfill({ response, json });
    }));
    server.sql('INSERT INTO mail_sync_events (account_id, uid, sender, subject, account_label) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)', [
      accountId, '1', 'Quinn Vale', 'Harbour invoice 7731', 'Harbour desk',
      0, 'outbox_complete_1765000000', 'Pelago Mail Outbox', 'All queued emails have been sent successfully.', 'Outbox Complete',
    ]);
    await s.bridge.clear();
    await page.evaluate(() => { window.webmailClient.pollEvents(); });
    await held;
    await page.$eval('#rail-btn-lock', (b) => b.click());
    await lockShown();
    release();
    await page.evaluate(() => window.webmailClient.pollEvents()); // the held poll, ended
    assert.deepEqual((await s.bridge.calls('invoke:show_notification')).map((c) => c.args), [
      { title: 'Pelago Mail Outbox', body: 'All queued emails have been sent successfully.' },
      { title: 'New mail', body: 'Unlock Pelago Mail to read it.' },
    ]);
    await page.unroute('**/api/mail.php?action=poll_events*');
    assert.deepEqual(await openBelow(), nothingOpen, 'Link Protection, locked');
    await unlockWithOneEnter();
    assert.deepEqual(await openBelow(), nothingOpen, 'Link Protection, unlocked');
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);

    // Menus: the list's own, the categories flyout, and a system menu whose choice would come after the lock.
    await page.click('#reader-subject', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.menus.length > 0);
    await page.click('#rail-btn-categories');
    await page.click('#mail-header-list .mail-card', { button: 'right' });
    await page.locator('#pelago-email-context-menu').waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('rail-categories-flyout').classList.contains('show')), true);
    await lockBy401();
    assert.equal(await s.bridge.click('Reply'), true, 'the system menu was still up');
    assert.deepEqual(await openBelow(), nothingOpen, 'locked');
    await unlockWithOneEnter();
    assert.deepEqual(await openBelow(), nothingOpen, 'unlocked: the menu\'s late choice did nothing');

    // A prompt open under the lock: the first Enter logs in, the prompt's question is cancelled.
    await page.click('#btn-compose-rail');
    await page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    await page.click('#compose-body');
    await page.keyboard.type('Words to link');
    await page.keyboard.press('Shift+Home');
    await page.click('#compose-toolbar [data-cmd="createLink"]');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'pdialog-input');
    await page.keyboard.type('https://example.org/dock');
    await lockBy401();
    assert.equal(await page.evaluate(() => document.querySelectorAll('.pelago-dialog-backdrop').length), 0, 'the prompt closed with the lock');
    tt.diagnostic(`screenshot: ${await screenshot(page, 'lock-closes-prompt')}`);
    await unlockWithOneEnter();
    assert.deepEqual(await page.evaluate(() => ({
      text: document.getElementById('compose-body').textContent,
      links: document.querySelectorAll('#compose-body a').length,
      dialogs: document.querySelectorAll('.pelago-dialog-backdrop').length,
    })), { text: 'Words to link', links: 0, dialogs: 0 });
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a 401 returns to the lock screen with the page kept; the rail\'s lock button logs out and takes the key from the shell', async (tt) => {
    const server = await startApiServer();
    tt.after(() => server.stop());
    await server.setup();
    const s = await openPage(browser, server, '/index.html');
    await s.page.waitForFunction(() => document.getElementById('lock-login-view').style.display === 'block');
    await s.page.fill('#login-master-password', MASTER_PASSWORD);
    await s.page.click('#form-login-master button[type=submit]');
    await waitHidden(s.page);
    await s.page.evaluate(() => {
      const kept = Object.assign(document.createElement('input'), { id: 'kept', value: 'draft words' });
      document.getElementById('pelago-list-pane').appendChild(kept);
    });

    await s.context.clearCookies();
    const failure = await s.page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').then(() => null, (e) => [e.name, e.status]));
    assert.deepEqual(failure, ['RequestFailure', 401]);
    assert.deepEqual(await overlay(s.page), { shown: true, view: 'lock-login-view' });
    await s.page.fill('#login-master-password', MASTER_PASSWORD);
    await s.page.click('#form-login-master button[type=submit]');
    await waitHidden(s.page);
    assert.equal(await s.page.inputValue('#kept'), 'draft words');
    assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), false);

    // The rail's lock button logs out: the session ends, the shell forgets the key, the login view is the way back.
    await s.bridge.clear();
    await s.page.click('#rail-btn-lock');
    await s.page.waitForFunction(() => getComputedStyle(document.getElementById('pelago-lock-screen')).display !== 'none');
    assert.deepEqual(await overlay(s.page), { shown: true, view: 'lock-login-view' });
    await s.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    tt.diagnostic(`screenshot: ${await screenshot(s.page, 'lock-after-logout')}`);
    assert.deepEqual(await keyCalls(s), ['clear_master_key']);
    assert.equal(await s.page.evaluate(() => fetch('/api/auth.php?action=check_setup').then((r) => r.json()).then((j) => j.is_logged_in)), false);
    assert.equal(await s.page.evaluate(() => fetch('/api/mail.php?action=list_accounts').then((r) => r.status)), 401);
    await s.page.fill('#login-master-password', MASTER_PASSWORD);
    await s.page.click('#form-login-master button[type=submit]');
    await waitHidden(s.page);
    assert.deepEqual(await keyCalls(s), ['clear_master_key', 'set_master_key:64']);
    await s.close();
  });
});
