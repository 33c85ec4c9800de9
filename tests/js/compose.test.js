'use strict';
// Compose in Chromium against the real back end, Dovecot and the aiosmtpd
// server: sending at once and through the outbox (sent by one run of the
// real worker) with hostile attachment names, a merge-field group send,
// display-name recipients with Send later, the local time converted to UTC,
// a send time typed with real keys and one too far ahead refused, a click
// in the body that writes above the signature, drafts saved once per burst
// of changes, and every HTML road into the editor sanitised.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const http = require('node:http');
const { spawn, execFileSync } = require('node:child_process');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot, startSmtpServer } = require('./support/servers');
const { REPO } = require('./support/env');
const { outsiderDns, signatureForms, markupAddress } = require('./support/content-loads');

/** One cycle of the real sync worker on the server's store: its outbox pass sends what is due. */
function runWorker(server) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, PELAGO_DATA_DIR: server.dataDir, PELAGO_WORKER_MAX_CYCLES: '1', PELAGO_MASTER_KEY: server.masterKey };
    // One cycle; a worker that hangs is ended rather than waited on for good.
    const child = spawn('php', [path.join(REPO, 'dist', 'api.phar'), 'worker'], { env, stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000, killSignal: 'SIGKILL' });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', () => resolve(out));
  });
}

/** Rows of a read-only query on the server's store (through PHP's SQLite: node 20 has none). */
function storeRows(server, sql) {
  const code = '$db = new PDO("sqlite:" . $argv[1]); echo json_encode($db->query($argv[2])->fetchAll(PDO::FETCH_ASSOC));';
  return JSON.parse(execFileSync('php', ['-r', code, path.join(server.dataDir, 'mail.sqlite'), sql], { encoding: 'utf8' }));
}

/** The attachment file names of a raw message, decoded from their RFC 2231 form. */
function attachmentNames(raw) {
  const names = [];
  const re = /^Content-Disposition: attachment;(?: filename\*=UTF-8''([^\r\n]*)|((?:\r\n [^\r\n]*)+))/gm;
  for (let m; (m = re.exec(raw));) {
    if (m[1] !== undefined) names.push(decodeURIComponent(m[1]));
    else names.push(decodeURIComponent(m[2].split(/\r\n /).filter(Boolean).map((p) => p.replace(/^filename\*\d+\*?=(UTF-8'')?/, '').replace(/;$/, '')).join('')));
  }
  return names.sort();
}

/** The message's own header block and every MIME part header block, as lines. */
function headerLines(raw) {
  const lines = [];
  const blocks = raw.split(/\r\n--[^\r\n]+\r\n/);
  for (const b of blocks) lines.push(...b.split('\r\n\r\n')[0].split('\r\n'));
  return lines;
}

const HOSTILE_NAMES = [
  ['report "final".pdf', 'report final.pdf'],
  ["it's mine.txt", 'its mine.txt'],
  ['..\\..\\windows\\evil.bat', '....windowsevil.bat'],
  ['inject\r\nBcc: victim@example.org.txt', 'injectBcc: victim@example.org.txt'],
  ['résumé ünïcode.txt', 'résumé ünïcode.txt'],
];

/** Puts files into compose through a real file list, names exactly as given. */
async function attach(page, files) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([f.text], f.name, { type: f.type }));
    const input = document.getElementById('compose-attachment-input');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  }, files);
  await page.waitForFunction((n) => document.querySelectorAll('#compose-attachment-list .compose-attach-chip').length === n, files.length);
}

async function openCompose(page, to = '', subject = '', html = '') {
  await page.evaluate((a) => window.webmailClient.openComposeModal(a[0], a[1], a[2], ''), [to, subject, html]);
}

/** The HTML part of a message the SMTP server received, its transfer encoding undone. */
function htmlPartOf(message) {
  const raw = Buffer.from(message.data_b64, 'base64').toString('utf8');
  const html = raw.split(/\r\n--[^\r\n]+\r\n/).find((p) => /^Content-Type: text\/html/im.test(p)) || '';
  return /quoted-printable/i.test(html) ? html.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)))
    : /base64/i.test(html) ? Buffer.from(html.split('\r\n\r\n')[1].replace(/\s+/g, ''), 'base64').toString('utf8') : html;
}

/** A loopback image server standing for an address of the user's own images; it records what it was asked for. */
function startImageServer() {
  const seen = [];
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const srv = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(png);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${srv.address().port}`, seen, stop: () => new Promise((r) => srv.close(r)),
  })));
}

async function statusOf(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById('compose-status');
    return s.style.display !== 'none' && (s.classList.contains('success') || s.classList.contains('error'));
  });
  return page.evaluate(() => {
    const s = document.getElementById('compose-status');
    return { kind: s.classList.contains('success') ? 'success' : 'error', text: s.textContent };
  });
}

test('compose', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer({ env: { PELAGO_DNS_OVERRIDE: outsiderDns() } });
  const dovecot = await startDovecot('slash');
  const smtp = await startSmtpServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); await smtp.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, {
    smtp_host: 'localhost', smtp_port: smtp.ready.starttls_port, smtp_ssl: 1, smtp_username: 'user', smtp_password: 'secret',
  });
  const outbox = async () => (await server.ok(server.get('mail.php', { action: 'list_outbox' }))).data;
  const clearOutbox = async () => { for (const r of await outbox()) await server.post('mail.php', { action: 'delete_outbox' }, { id: r.id }); };

  await t.test('a send at once and a queued send both arrive with clean attachment names and headers', async () => {
    await smtp.cmd('clear');
    const s = await openPage(browser, server, '/index.html', { session: true });
    const files = HOSTILE_NAMES.map(([name], i) => ({ name, text: `file ${i}`, type: 'text/plain' }));
    const expected = HOSTILE_NAMES.map(([, clean]) => clean).sort();

    await openCompose(s.page);
    await s.page.fill('#compose-to', 'Rita Receiver <rita@example.org>');
    await s.page.fill('#compose-subject', 'Now');
    await s.page.click('#compose-body');
    await s.page.keyboard.type('Sent at once');
    await attach(s.page, files);
    await s.page.click('#btn-send-compose');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Email sent successfully to Rita Receiver <rita@example.org>.' });
    await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');

    await openCompose(s.page);
    await s.page.fill('#compose-to', 'rita@example.org');
    await s.page.fill('#compose-subject', 'Later');
    await attach(s.page, files);
    await s.page.check('#compose-schedule-toggle');
    await s.page.fill('#compose-schedule-at', '2020-01-01T09:00'); // in the past: due at the next pass
    await s.page.click('#btn-send-compose');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Queued 1 message(s).' });
    await runWorker(server);

    const got = await smtp.cmd('messages');
    assert.equal(got.length, 2);
    for (const m of got) {
      const raw = Buffer.from(m.data_b64, 'base64').toString('utf8');
      assert.deepEqual(m.rcpt_tos, ['rita@example.org']);
      assert.deepEqual(attachmentNames(raw), expected);
      const lines = headerLines(raw);
      assert.equal(lines.filter((l) => /^bcc:/i.test(l)).length, 0, 'no header injected through a name');
      assert.equal(lines.filter((l) => /victim/.test(l) && !/^(Content-Type|Content-Disposition):|^ /.test(l)).length, 0);
    }
    assert.deepEqual(await outbox(), [], 'the queued row was sent');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a group send fills merge fields per recipient, names escaped in HTML', async () => {
    await clearOutbox();
    const eve = await server.ok(server.post('mail.php', { action: 'save_contact' }, { name: '<b>Eve</b> & Co', email: 'eve@example.org' }));
    const jane = await server.ok(server.post('mail.php', { action: 'save_contact' }, { name: '', email: 'jane.doe@example.org' }));
    const group = await server.ok(server.post('mail.php', { action: 'save_group' }, { name: 'Friends' }));
    for (const c of [eve, jane]) await server.ok(server.post('mail.php', { action: 'add_group_member' }, { group_id: group.id, contact_id: c.id }));

    const s = await openPage(browser, server, '/index.html', { session: true });
    await openCompose(s.page, '', 'Hi {{first_name}}', '<p>Dear {{name}}, this goes to {{email}}.</p>');
    await s.page.waitForFunction(() => document.querySelectorAll('#compose-group-select option').length > 1);
    await s.page.selectOption('#compose-group-select', String(group.id));
    await s.page.click('#btn-send-compose');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Queued 2 message(s).' });

    const rows = storeRows(server, "SELECT to_email, to_name, subject, body_html FROM outbox WHERE status = 'pending' ORDER BY to_email");
    assert.deepEqual(rows.map((r) => [r.to_email, r.to_name, r.subject]), [
      ['eve@example.org', '<b>Eve</b> & Co', 'Hi <b>Eve</b>'],
      ['jane.doe@example.org', '', 'Hi Jane doe'],
    ]);
    assert.match(rows[0].body_html, /Dear &lt;b&gt;Eve&lt;\/b&gt; &amp; Co, this goes to eve@example\.org\./);
    assert.match(rows[1].body_html, /Dear jane\.doe@example\.org, this goes to jane\.doe@example\.org\./);
    await s.close();
  });

  await t.test('Send later queues every display-name recipient, the local time converted to UTC', async () => {
    const cases = [
      { zone: 'Etc/GMT-2', local: '2030-06-15T10:30', utc: '2030-06-15 08:30:00' },
      { zone: 'Etc/GMT-2', local: '2030-01-01T01:15', utc: '2029-12-31 23:15:00' },
      { zone: 'America/New_York', local: '2030-03-10T03:30', utc: '2030-03-10 07:30:00' }, // first hour of summer time
      { zone: 'Asia/Kolkata', local: '2030-07-01T00:00', utc: '2030-06-30 18:30:00' },
    ];
    for (const c of cases) {
      await clearOutbox();
      const s = await openPage(browser, server, '/index.html', { session: true, timezoneId: c.zone });
      await openCompose(s.page, '"Doe, Jane" <jane@example.org>, Bob Stone <bob@example.org>; carl@example.org', 'Scheduled', '<p>x</p>');
      await s.page.check('#compose-schedule-toggle');
      assert.equal(await s.page.textContent('#btn-send-compose'), 'Send Message', 'the button keeps its text with Send later');
      await s.page.fill('#compose-schedule-at', c.local);
      await s.page.click('#btn-send-compose');
      assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Queued 3 message(s).' }, c.zone);
      const rows = (await outbox()).sort((a, b) => a.to_email.localeCompare(b.to_email));
      assert.deepEqual(rows.map((r) => [r.to_email, r.to_name, r.scheduled_at]), [
        ['bob@example.org', 'Bob Stone', c.utc], ['carl@example.org', '', c.utc], ['jane@example.org', 'Doe, Jane', c.utc],
      ], `${c.zone} ${c.local}`);
      await s.close();
    }
    await clearOutbox();
  });

  await t.test('sending refuses what would not go: no time, no valid recipient, a queue of 0', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    const cases = [
      { to: 'rita@example.org', later: true, when: '', error: 'Choose the date and time to send the message.' },
      { to: 'not-an-address', later: true, when: '2030-01-01T10:00', error: 'No valid recipient email address provided.' },
      { to: 'not-an-address', later: false, when: '', error: 'No valid recipient email address provided.' },
      { to: '', later: false, when: '', error: "Recipient 'To' address is required." },
    ];
    for (const c of cases) {
      await openCompose(s.page, c.to, 'x', '<p>x</p>');
      if (c.later) { await s.page.check('#compose-schedule-toggle'); await s.page.fill('#compose-schedule-at', c.when); }
      await s.page.click('#btn-send-compose');
      assert.deepEqual(await statusOf(s.page), { kind: 'error', text: c.error }, JSON.stringify(c));
      assert.equal(await s.page.isVisible('#mail-compose-modal'), true, 'the dialog stays with its content');
    }
    // A queue answer that took nobody is a failure, whatever its success flag says.
    await s.page.route('**/api/mail.php?action=queue_mail', safeRoute((route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, queued: 0, skipped: 1, message: 'Queued 0 message(s).' }),
    })));
    await openCompose(s.page, 'rita@example.org', 'x', '<p>x</p>');
    await s.page.check('#compose-schedule-toggle');
    await s.page.fill('#compose-schedule-at', '2030-01-01T10:00');
    await s.page.click('#btn-send-compose');
    assert.deepEqual(await statusOf(s.page), { kind: 'error', text: 'Nothing was queued: no recipient has a valid email address.' });
    assert.deepEqual(await outbox(), []);
    await s.close();
  });

  await t.test('Enter in To or Subject sends nothing and keeps the text, in To it confirms the address; Ctrl+Enter sends', async () => {
    await smtp.cmd('clear');
    const s = await openPage(browser, server, '/index.html', { session: true });
    const asked = [];
    s.page.on('request', (r) => { if (/action=(send_mail|queue_mail)/.test(r.url())) asked.push(r.url()); });
    const state = () => s.page.evaluate(() => ({
      to: document.getElementById('compose-to').value, subject: document.getElementById('compose-subject').value,
      body: document.getElementById('compose-body').textContent, open: document.getElementById('mail-compose-modal').style.display,
      sending: document.getElementById('btn-send-compose').disabled, status: document.getElementById('compose-status').textContent,
    }));
    // [field, typed before Enter, typed after it, the field's text then]: what is typed after Enter shows it landed.
    const rows = [
      ['#compose-to', 'rita@example.org', 'bo@example.org', 'rita@example.org, bo@example.org'],
      ['#compose-to', 'Rita Receiver <rita@example.org>', '', 'Rita Receiver <rita@example.org>, '],
      ['#compose-to', 'rita@exam', 'ple.org', 'rita@example.org'], // not an address yet: nothing added
      ['#compose-subject', 'Plans for', ' Friday', 'Plans for Friday'],
    ];
    for (const [field, before, after, value] of rows) {
      await openCompose(s.page, field === '#compose-to' ? '' : 'rita@example.org', '', '<p>Body words.</p>');
      await s.page.click(field);
      await s.page.keyboard.type(before);
      await s.page.keyboard.press('Enter');
      await s.page.keyboard.type(after);
      const got = await state();
      // On a slow machine the autosave may have kept the message meanwhile: that is no send.
      const status = got.status === 'Draft saved automatically.' ? '' : got.status;
      assert.deepEqual({ value: field === '#compose-to' ? got.to : got.subject, body: got.body, open: got.open, sending: got.sending, status },
        { value, body: 'Body words.', open: 'flex', sending: false, status: '' }, `${field} ${before}`);
    }
    assert.deepEqual(asked, [], 'nothing was sent');
    assert.deepEqual(await smtp.cmd('messages'), []);

    // Ctrl+Enter sends, from a field or the text; a separator Enter left after the last address is no recipient.
    for (const [i, where] of ['#compose-subject', '#compose-body'].entries()) {
      await openCompose(s.page, '', '', '');
      await s.page.click('#compose-to');
      await s.page.keyboard.type('rita@example.org');
      await s.page.keyboard.press('Enter');
      await s.page.click('#compose-subject');
      await s.page.keyboard.type(`Sent with keys ${i}`);
      await s.page.click(where);
      await s.page.keyboard.press('Control+Enter');
      assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Email sent successfully to rita@example.org.' }, where);
      await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    }
    const got = await smtp.cmd('messages');
    const subjectOf = (m) => {
      const v = /^Subject: (.*)$/m.exec(Buffer.from(m.data_b64, 'base64').toString('utf8'))[1];
      const word = /^=\?UTF-8\?B\?(.*)\?=$/i.exec(v);
      return word ? Buffer.from(word[1], 'base64').toString('utf8') : v;
    };
    assert.deepEqual(got.map((m) => [m.rcpt_tos, subjectOf(m)]),
      [[['rita@example.org'], 'Sent with keys 0'], [['rita@example.org'], 'Sent with keys 1']]);
    assert.equal(asked.length, 2);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('Send later takes typed digits, its arrow keys stay in the years it allows, and a time too far ahead is refused', async () => {
    await clearOutbox();
    const s = await openPage(browser, server, '/index.html', { session: true, timezoneId: 'Etc/GMT-2' });
    const thisYear = new Date().getFullYear();
    const field = s.page.locator('#compose-schedule-at');
    // A click on the field's month, then keys as a user types them (Chromium moves on by itself after each part).
    const typeTime = async (keys) => {
      const box = await field.boundingBox();
      await s.page.mouse.click(box.x + 12, box.y + box.height / 2);
      for (const k of keys) {
        if (/^\d+$|^[AP]$/.test(k)) await s.page.keyboard.type(k); else await s.page.keyboard.press(k);
      }
    };
    // (keys, the field's value after them)
    const cases = [
      [['03', '15', String(thisYear + 1), '09', '30', 'A'], `${thisYear + 1}-03-15T09:30`],
      // On an empty year the Down arrow goes to the last year allowed, the Up arrow wraps to the first.
      [['03', '15', 'ArrowDown', 'Tab', '09', '30', 'A'], `${thisYear + 10}-03-15T09:30`],
      [['03', '15', 'ArrowDown', 'ArrowUp', 'Tab', '09', '30', 'A'], `${thisYear}-03-15T09:30`],
    ];
    for (const [keys, value] of cases) {
      await openCompose(s.page, 'rita@example.org', 'Typed time', '<p>x</p>');
      await s.page.check('#compose-schedule-toggle');
      await typeTime(keys);
      assert.equal(await field.inputValue(), value, keys.join(' '));
    }
    await s.page.click('#btn-send-compose');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Queued 1 message(s).' });
    assert.deepEqual((await outbox()).map((r) => r.scheduled_at), [`${thisYear}-03-15 07:30:00`]);
    await clearOutbox();

    // The calendar opens from its own button.
    await openCompose(s.page, 'rita@example.org', 'Calendar', '<p>x</p>');
    await s.page.check('#compose-schedule-toggle');
    await s.page.click('#btn-compose-schedule-pick');
    await s.page.waitForFunction(() => document.getElementById('compose-schedule-at').matches(':open'));
    await s.page.keyboard.press('Escape');

    // A time set past the last year allowed (by a script, a paste, an engine without bounds) is refused, not queued.
    for (const when of [`${thisYear + 11}-01-01T09:00`, '275760-01-01T09:00']) {
      await openCompose(s.page, 'rita@example.org', 'Far', '<p>x</p>');
      await s.page.check('#compose-schedule-toggle');
      await field.evaluate((f, v) => { f.value = v; }, when);
      assert.equal(await field.inputValue(), when);
      await s.page.click('#btn-send-compose');
      const refusal = await statusOf(s.page);
      assert.equal(refusal.kind, 'error', when);
      assert.match(refusal.text, new RegExp(`^The time chosen to send the message \\(.*${when.slice(0, -12)}.*\\) is too far ahead: choose one up to the end of ${thisYear + 10}\\.$`), when);
    }
    assert.deepEqual(await outbox(), []);
    await s.close();
  });

  await t.test('a click in the body writes above the signature: anywhere in an empty message, below written text', async () => {
    const signature = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Title line', is_default: true,
      html: '<div><b id="sig-title">Jane Doe · Managing Director</b></div><div>Pelago Mail · +1 555 0100</div>' }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const SIGNED = 'Jane Doe · Managing DirectorPelago Mail · +1 555 0100';
    // Where a click lands, as the pointer sees the editor.
    const points = {
      top: (b) => ({ x: b.x + b.width / 2, y: b.y + 4 }),
      below: (b) => ({ x: b.x + b.width / 2, y: b.y + b.height - 8 }),
      'signature title': async () => {
        const t = await s.page.locator('#compose-body [data-pelago-signature] b').boundingBox();
        return { x: t.x + t.width / 2, y: t.y + t.height / 2 };
      },
    };
    // (written before the click, where it lands, the text above the signature after typing "Hello")
    const cases = [
      ['', 'top', 'Hello'],
      ['', 'below', 'Hello'],
      ['', 'signature title', 'Hello'],
      ['Dear Ann,', 'below', 'Dear Ann,Hello'],
    ];
    for (const [written, where, above] of cases) {
      await openCompose(s.page);
      await s.page.waitForFunction(() => document.querySelector('#compose-body [data-pelago-signature]'));
      if (written) {
        await s.page.click('#compose-body', { position: { x: 20, y: 12 } });
        await s.page.keyboard.type(written);
      }
      const at = await points[where](await s.page.locator('#compose-body').boundingBox());
      await s.page.mouse.click(at.x, at.y);
      await s.page.keyboard.type('Hello');
      const got = await s.page.evaluate(() => {
        const copy = document.getElementById('compose-body').cloneNode(true);
        const sig = copy.querySelector('[data-pelago-signature]');
        const signed = sig.textContent;
        sig.remove();
        return { above: copy.textContent, signed };
      });
      assert.deepEqual(got, { above, signed: SIGNED }, `${written || 'empty'}, a click ${where}`);
    }
    await screenshot(s.page, 'compose-written-above-signature');
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: signature.id }));
    await s.close();
  });

  await t.test('drafts save once per burst of changes and stay one draft', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.clock.install();
    await openCompose(s.page);
    // Time stands still while the burst is typed, however slow the machine: only runFor moves it. The
    // pause lies an hour ahead, so a slow round trip cannot put it in the page's past.
    await s.page.clock.pauseAt(await s.page.evaluate(() => Date.now() + 3600000));
    const saves = () => s.requests.filter((u) => u.includes('action=save_draft')).length;
    await s.page.fill('#compose-to', 'draft@example.org');
    await s.page.fill('#compose-subject', 'Burst');
    await s.page.click('#compose-body');
    for (const word of ['one ', 'two ', 'three ']) await s.page.keyboard.type(word);
    await s.page.clock.runFor(29000);
    assert.equal(saves(), 0, 'nothing saved inside the 30 s');
    await s.page.clock.runFor(2000);
    await s.page.waitForFunction(() => /Draft saved/.test(document.getElementById('compose-status').textContent));
    assert.equal(saves(), 1, 'one save for the burst');
    await s.page.clock.runFor(90000);
    assert.equal(saves(), 1, 'no save without a change');
    await s.page.keyboard.type('four');
    await s.page.clock.runFor(31000);
    await s.page.waitForFunction(() => document.getElementById('compose-status').textContent !== '');
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => /Draft saved/.test(document.getElementById('compose-status').textContent));
    const drafts = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
    assert.equal(drafts.length, 1, 'every save updated the one draft');
    assert.equal(drafts[0].subject, 'Burst');
    assert.match(drafts[0].body_html, /one two three four/);

    // Cancel asks before discarding; keeping the dialog keeps the text.
    await s.page.clock.resume(); // the dialog shows itself on a timer
    await s.page.keyboard.type(' five');
    await s.page.click('#btn-cancel-compose');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-cancel');
    assert.equal(await s.page.isVisible('#mail-compose-modal'), true);
    await s.page.click('#btn-cancel-compose');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: drafts[0].id }));
    await s.close();
  });

  await t.test('a draft save or send that fails inside the page keeps what was written, says so, and raises no page fault', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openCompose(s.page, 'rita@example.org', 'Kept through a fault', '<p>First words.</p>');
    await s.page.click('#btn-save-draft');
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Draft saved.' });
    await s.page.click('#compose-body p');
    await s.page.keyboard.press('End');
    await s.page.keyboard.type(' Later words.');
    // A fault of the page's own reading of the editor, which nothing foresaw.
    const fault = (on) => s.page.evaluate((x) => {
      if (x) {
        window.__innerText = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'innerText');
        Object.defineProperty(HTMLElement.prototype, 'innerText', { configurable: true, get() { throw new Error('Reading failed.'); } });
      } else {
        Object.defineProperty(HTMLElement.prototype, 'innerText', window.__innerText);
      }
    }, on);
    // The status line of a click: the one before it is cleared first.
    const answerTo = async (button) => {
      await s.page.evaluate(() => document.getElementById('compose-status').classList.remove('success', 'error'));
      await s.page.click(button);
      return statusOf(s.page);
    };
    await fault(true);
    await smtp.cmd('clear');
    for (const [button, text] of [['#btn-save-draft', 'The draft could not be saved (Reading failed). What you wrote stays here.'],
      ['#btn-send-compose', 'The message could not be prepared for sending (Reading failed). What you wrote stays here.']]) {
      assert.deepEqual(await answerTo(button), { kind: 'error', text }, button);
    }
    assert.deepEqual(await s.page.evaluate(() => [document.getElementById('compose-body').textContent,
      getComputedStyle(document.getElementById('pelago-fatal-error')).display]), ['First words. Later words.', 'none']);
    assert.deepEqual(s.pageErrors.map((e) => e.message), []);
    assert.deepEqual(await smtp.cmd('messages'), []);
    // The later words are in no draft: a close asks before they go.
    await s.page.click('#btn-cancel-compose');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.equal(await s.page.textContent('.pelago-dialog-title'), 'Discard this message?');
    await s.page.click('#pdialog-btn-cancel');
    await fault(false);
    assert.deepEqual(await answerTo('#btn-save-draft'), { kind: 'success', text: 'Draft saved.' });
    const drafts = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
    assert.deepEqual(drafts.map((d) => [d.subject, /First words\. Later words\./.test(d.body_html)]), [['Kept through a fault', true]]);
    await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: drafts[0].id }));
    await s.close();
  });

  await t.test('a signature chosen in a reopened draft goes above its quote, marked or not, else at the end', async () => {
    const sig = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Placed', html: '<p>Ann Archer</p>' }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const QUOTE = '<p>On 1 June, Bo wrote:</p><blockquote><p>Old words</p></blockquote>';
    // [draft body, text above the signature, text below it]
    const cases = [
      ['<p>Thanks.</p><div data-pelago-quote="1">' + QUOTE + '</div>', 'Thanks.', 'On 1 June, Bo wrote:Old words'],
      // Written before the quote was marked: its "… wrote:" line stays with it.
      ['<p>Thanks.</p>' + QUOTE, 'Thanks.', 'On 1 June, Bo wrote:Old words'],
      ['<p>Thanks.</p><p>Notes:</p><blockquote><p>Old words</p></blockquote>', 'Thanks.Notes:', 'Old words'],
      ['<p>Thanks.</p>', 'Thanks.', ''],
    ];
    for (const [html, above, below] of cases) {
      const draft = await server.ok(server.post('mail.php', { action: 'save_draft' }, { to: 'bo@example.org', subject: 'Placed', body_html: html }));
      await openCompose(s.page);
      await s.page.click('#btn-compose-show-drafts');
      await s.page.click('.compose-side-open');
      await s.page.waitForFunction(() => /Thanks/.test(document.getElementById('compose-body').textContent));
      await s.page.waitForFunction((id) => document.querySelector(`#compose-signature-select option[value="${id}"]`), String(sig.id));
      await s.page.selectOption('#compose-signature-select', String(sig.id));
      const got = await s.page.evaluate(() => {
        const body = document.getElementById('compose-body');
        const box = body.querySelector('[data-pelago-signature]');
        const around = (before) => [...body.childNodes].filter((n) => n !== box && (box.compareDocumentPosition(n) & (before ? 2 : 4)))
          .map((n) => n.textContent).join('');
        return [around(true), box.textContent, around(false)];
      });
      assert.deepEqual(got, [above, 'Ann Archer', below], html);
      await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: draft.id }));
    }
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: sig.id }));
    await s.close();
  });

  await t.test('the autosave notice and a refusal take a kept line: the date field does not move under the pointer', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.clock.install();
    await openCompose(s.page);
    await s.page.clock.pauseAt(await s.page.evaluate(() => Date.now() + 3600000));
    await s.page.check('#compose-schedule-toggle');
    const date = () => s.page.locator('#compose-schedule-at').boundingBox();
    const before = await date();
    await s.page.fill('#compose-subject', 'Kept line');
    await s.page.clock.runFor(31000);
    assert.deepEqual(await statusOf(s.page), { kind: 'success', text: 'Draft saved automatically.' });
    assert.deepEqual(await date(), before, 'after the autosave notice');
    await s.page.click('#btn-send-compose'); // no recipient: refused on the spot
    await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('error'));
    assert.deepEqual(await date(), before, 'after a refusal');
    const drafts = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
    for (const d of drafts) await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: d.id }));
    await s.close();
  });

  await t.test('reply quotes, templates, signatures and drafts enter the editor sanitised', async () => {
    const hostile = '<p>Hello</p><img src="x" onerror="window.__ran=(window.__ran||0)+1"><script>window.__ran=99<\/script><a href="javascript:window.__ran=7">l</a>';
    await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Bad sig', html: hostile, is_default: true }));
    const tpl = await server.ok(server.post('mail.php', { action: 'save_template' }, { name: 'Bad tpl', html: hostile }));
    const draft = await server.ok(server.post('mail.php', { action: 'save_draft' }, { to: 'x@example.org', subject: 'Bad draft', body_html: hostile }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const check = async (road) => {
      await s.page.waitForTimeout(50);
      const r = await s.page.evaluate(() => {
        const body = document.getElementById('compose-body');
        return { ran: window.__ran || 0, handlers: body.querySelectorAll('[onerror],script').length, js: body.querySelectorAll('a[href^="javascript"]').length, hello: /Hello/.test(body.textContent) };
      });
      assert.deepEqual(r, { ran: 0, handlers: 0, js: 0, hello: true }, road);
    };
    await openCompose(s.page, 'a@example.org', 'Re: x', '<p>Reply</p><blockquote>' + hostile + '</blockquote>');
    await s.page.waitForFunction(() => document.querySelector('#compose-body [data-pelago-signature]'));
    await check('reply quote and default signature');
    assert.equal(await s.page.evaluate(() => {
      const kids = [...document.getElementById('compose-body').children];
      return kids.findIndex((k) => k.hasAttribute('data-pelago-signature')) < kids.findIndex((k) => k.tagName === 'BLOCKQUOTE');
    }), true, 'the signature sits above the quote');
    await openCompose(s.page);
    await s.page.waitForFunction(() => document.querySelectorAll('#compose-template-select option').length > 1);
    await s.page.selectOption('#compose-template-select', String(tpl.id));
    await check('template');
    await openCompose(s.page);
    await s.page.click('#btn-compose-show-drafts');
    await s.page.click('.compose-side-open');
    await check('reopened draft');
    await s.page.click('#btn-compose-html');
    await s.page.fill('#compose-html-source', hostile);
    await s.page.click('#btn-compose-html');
    await check('HTML source back into the editor');
    await s.close();
    await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: draft.id }));
  });

  await t.test('a designed campaign handed over by the template editor stays unrendered in the source field, sent as it is', async () => {
    const campaign = '<!DOCTYPE html><html><head><style>.vb-outer{color:#123456}</style></head><body><div class="vb-outer" onclick="x()">Campaign</div></body></html>';
    const s = await openPage(browser, server, '/index.html', { session: true });
    await s.page.evaluate((html) => localStorage.setItem('pelago_pending_template_html', html), campaign);
    await s.page.goto(server.url('/index.html?action=compose_template'));
    await s.page.waitForSelector('#mail-compose-modal', { state: 'visible' });
    assert.deepEqual(await s.page.evaluate(() => ({
      title: document.getElementById('compose-modal-title').textContent, subject: document.getElementById('compose-subject').value,
      source: document.getElementById('compose-html-source').value, sourceShown: document.getElementById('compose-html-source').style.display !== 'none',
      rendered: document.querySelectorAll('#compose-body *').length, styles: document.querySelectorAll('body style').length,
      toggled: document.getElementById('btn-compose-html').classList.contains('active'),
    })), { title: 'New Responsive Campaign', subject: 'Responsive Email Campaign', source: campaign, sourceShown: true, rendered: 0, styles: 0, toggled: true });
    let sent = null;
    await s.page.route('**/api/mail.php?action=send_mail', safeRoute((route) => { sent = route.request().postDataJSON(); return route.fulfill({ json: { success: true, message: 'ok' } }); }));
    await s.page.fill('#compose-to', 'rita@example.org');
    await s.page.click('#btn-send-compose');
    await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('success'));
    assert.equal(sent.body_html, campaign);
    await s.close();
  });

  await t.test('while a send is on its way Send Message looks unavailable, and available again once it is answered', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    let answer;
    const held = new Promise((r) => { answer = r; });
    await s.page.route('**/api/mail.php?action=send_mail', safeRoute(async (route) => { await held; return route.fulfill({ json: { success: true, message: 'ok' } }); }));
    await openCompose(s.page, 'rita@example.org', 'Held', '<p>Body words.</p>');
    const look = () => s.page.evaluate(() => { const b = document.getElementById('btn-send-compose'); return { disabled: b.disabled, opacity: getComputedStyle(b).opacity }; });
    assert.deepEqual(await look(), { disabled: false, opacity: '1' });
    await s.page.click('#btn-send-compose');
    // The look eases in: wait for where it settles.
    const settled = (want) => s.page.waitForFunction((w) => {
      const b = document.getElementById('btn-send-compose');
      return b.disabled === w.disabled && getComputedStyle(b).opacity === w.opacity;
    }, want, { timeout: 15000 }).then(() => look(), () => look());
    assert.deepEqual(await settled({ disabled: true, opacity: '0.6' }), { disabled: true, opacity: '0.6' });
    answer();
    await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('success'));
    assert.deepEqual(await settled({ disabled: false, opacity: '1' }), { disabled: false, opacity: '1' });
    await s.close();
  });

  await t.test('a template fills an empty body and asks before replacing written text', async () => {
    const tpl = await server.ok(server.post('mail.php', { action: 'save_template' }, { name: 'Plain', html: '<p>From the template</p>' }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const body = () => s.page.evaluate(() => document.getElementById('compose-body').textContent);
    await openCompose(s.page);
    await s.page.waitForFunction(() => document.querySelectorAll('#compose-template-select option').length > 1);
    await s.page.selectOption('#compose-template-select', String(tpl.id));
    assert.match(await body(), /From the template/, 'an empty body is filled without a question');
    await openCompose(s.page, '', '', '<p>My own words</p>');
    await s.page.waitForFunction(() => document.querySelectorAll('#compose-template-select option').length > 1);
    await s.page.selectOption('#compose-template-select', String(tpl.id));
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-cancel');
    await s.page.waitForFunction(() => document.getElementById('compose-template-select').value === '');
    assert.match(await body(), /My own words/);
    assert.doesNotMatch(await body(), /From the template/);
    await s.page.selectOption('#compose-template-select', String(tpl.id));
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => /From the template/.test(document.getElementById('compose-body').textContent));
    assert.doesNotMatch(await body(), /My own words/);
    await s.close();
  });

  await t.test('an attachment that would pass the server\'s request limit is refused before sending', async () => {
    const limit = (await server.ok(server.get('mail.php', { action: 'get_settings' }))).data.max_request_bytes;
    assert.ok(limit > 0);
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openCompose(s.page, 'rita@example.org', 'Big', '<p>x</p>');
    await s.page.waitForFunction(() => document.getElementById('compose-from-select').options.length > 0);
    await s.page.waitForTimeout(100);
    const tooBig = Math.ceil(limit * 0.75) + 1024;
    await s.page.evaluate((n) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(n)], 'big.bin'));
      dt.items.add(new File(['small'], 'small.txt'));
      const input = document.getElementById('compose-attachment-input');
      input.files = dt.files;
      input.dispatchEvent(new Event('change'));
    }, tooBig);
    await s.page.waitForFunction(() => document.querySelectorAll('.compose-attach-chip').length === 1);
    assert.deepEqual(await s.page.$$eval('.compose-attach-name', (n) => n.map((x) => x.textContent)), ['small.txt']);
    assert.match(await s.page.textContent('#compose-status'), /"big\.bin" .* was not attached: the message would pass the .* the server accepts in one request\./);
    await s.close();
  });

  await t.test('the outbox lists states and errors, and only a pending row can be cancelled', async () => {
    await clearOutbox();
    await server.ok(server.post('mail.php', { action: 'queue_mail' }, { to: 'p1@example.org, p2@example.org', subject: 'Queued', body_html: '<p>x</p>', scheduled_at: '2031-05-01 12:00:00' }));
    const [failed] = (await outbox()).sort((a, b) => a.id - b.id);
    execFileSync('php', ['-r', '$db = new PDO("sqlite:" . $argv[1]); $db->prepare("UPDATE outbox SET status = \'failed\', error = ? WHERE id = ?")->execute([$argv[2], $argv[3]]);',
      path.join(server.dataDir, 'mail.sqlite'), '550 <b>mailbox</b> unavailable', String(failed.id)]);
    const s = await openPage(browser, server, '/index.html', { session: true, timezoneId: 'UTC' });
    await openCompose(s.page);
    await s.page.click('#btn-compose-show-outbox');
    await s.page.waitForSelector('.compose-side-row');
    const rows = await s.page.$$eval('.compose-side-row', (list) => list.map((r) => ({
      id: Number(r.dataset.outboxId), status: r.querySelector('.outbox-status').textContent,
      error: r.querySelector('.proofread-error') ? r.querySelector('.proofread-error').textContent : null,
      cancel: !!r.querySelector('button'), markup: r.querySelectorAll('b').length,
    })));
    assert.deepEqual(rows.sort((a, b) => a.id - b.id).map((r) => [r.status, r.error, r.cancel, r.markup]),
      [['Failed', '550 <b>mailbox</b> unavailable', false, 0], ['Pending', null, true, 0]]);
    await s.page.click('.compose-side-row button');
    await s.page.waitForFunction(() => document.querySelectorAll('.compose-side-row').length === 1);
    assert.deepEqual((await outbox()).map((r) => r.status), ['failed']);
    await s.close();
    execFileSync('php', ['-r', '$db = new PDO("sqlite:" . $argv[1]); $db->exec("DELETE FROM outbox");', path.join(server.dataDir, 'mail.sqlite')]);
  });

  await t.test('the proofreading panel shows the review as text and puts a suggestion in as text', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    // The button is offered only with a stored Gemini key; the answers come from the page's route here.
    await s.page.route('**/api/mail.php?action=get_settings', safeRoute(async (route) => {
      const real = await route.fetch();
      const body = await real.json();
      body.data.has_gemini_key = true;
      return route.fulfill({ response: real, json: body });
    }));
    let answer = { success: true, is_virtuous: false, safety_flagged: false, safety_type: '', reasoning: 'Too <i>sharp</i>.', suggested_edit: 'Kind words\n<img src=x onerror="window.__ran=1">' };
    await s.page.route('**/api/mail.php?action=proofread', safeRoute((route) => route.fulfill({ status: answer.success ? 200 : 400, json: answer })));
    await openCompose(s.page, 'a@example.org', 'Note', '<p>Harsh words</p>');
    await s.page.waitForSelector('#btn-proofread-compose', { state: 'visible' });
    await s.page.click('#btn-proofread-compose');
    await s.page.waitForSelector('.proofread-review');
    assert.equal(await s.page.textContent('.proofread-reasoning'), 'Too <i>sharp</i>.');
    await s.page.click('.proofread-use-btn');
    assert.deepEqual(await s.page.evaluate(() => [[...document.querySelectorAll('#compose-body img')].filter((i) => !i.closest('[data-pelago-signature]')).length, window.__ran || 0,
      document.getElementById('compose-body').innerText.includes('<img src=x')]), [0, 0, true]);
    assert.equal(await s.page.isVisible('#compose-proofread-panel'), false);
    answer = { success: false, error: 'Gemini API key is not configured. Add it in AI Integration.' };
    await s.page.click('#btn-proofread-compose');
    await s.page.waitForSelector('.proofread-error');
    assert.equal(await s.page.textContent('.proofread-error'), answer.error);
    await s.close();
  });

  await t.test('a designed signature\'s style block goes out with the message and never into the page', async () => {
    await smtp.cmd('clear');
    const css = '.sig-name{color:#0e2356}@media (max-width:480px){.sig-name{font-size:20px}} .pelago-app-container{display:none}';
    const sig = await server.ok(server.post('mail.php', { action: 'save_signature' },
      { name: 'Designed', html: `<style>${css}</style><div class="sig-name">Ann Archer</div>`, is_default: false }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const sheets = await s.page.evaluate(() => document.styleSheets.length);
    await openCompose(s.page, 'rita@example.org', 'Styled', '<p>Hello Rita</p>');
    await s.page.waitForFunction((id) => document.querySelector(`#compose-signature-select option[value="${id}"]`), String(sig.id));
    await s.page.selectOption('#compose-signature-select', String(sig.id));
    await s.page.waitForFunction(() => /Ann Archer/.test(document.querySelector('#compose-body [data-pelago-signature]')?.textContent || ''));
    assert.deepEqual(await s.page.evaluate(() => [document.querySelectorAll('#compose-body style').length, document.styleSheets.length,
      getComputedStyle(document.querySelector('.pelago-app-container')).display !== 'none']), [0, sheets, true], 'the page takes no style from the signature');

    // Through a draft and back: the style block stays with the message.
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => /Draft saved/.test(document.getElementById('compose-status').textContent));
    const [draft] = (await server.ok(server.get('mail.php', { action: 'get_drafts' }))).data.filter((d) => d.subject === 'Styled');
    assert.match(draft.body_html, /^<style data-pelago-signature-style(="")?>/);
    await s.page.click('#btn-compose-html');
    await s.page.click('#btn-compose-html');
    await s.page.click('#btn-send-compose');
    assert.equal((await statusOf(s.page)).kind, 'success');
    const [m] = await smtp.cmd('messages');
    const body = htmlPartOf(m);
    assert.ok(body.includes('@media (max-width:480px){.sig-name{font-size:20px}}'), 'the narrow-screen rule reaches the recipient');
    assert.ok(body.includes('Ann Archer') && body.includes('Hello Rita'));
    assert.deepEqual(s.pageErrors, []);
    await s.close();
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: sig.id }));
  });

  await t.test('a reply\'s plain part marks the quoted lines, one mark per level, and leaves the new text and the signature bare', async () => {
    await smtp.cmd('clear');
    const s = await openPage(browser, server, '/index.html', { session: true });
    await openCompose(s.page, 'priya@example.org', 'Re: Saturday', '<p>See you there.</p><div data-pelago-quote="1"><p>On Sunday, Priya wrote:</p>'
      + '<blockquote><div>Hi Dana,</div><div><br></div><div>Photos are up.</div><blockquote><p>Great day out!</p></blockquote></blockquote></div>');
    await s.page.click('#btn-send-compose');
    assert.equal((await statusOf(s.page)).kind, 'success');
    const [m] = await smtp.cmd('messages');
    const raw = Buffer.from(m.data_b64, 'base64').toString('utf8');
    const part = raw.split(/\r\n--[^\r\n]+\r\n/).find((p) => /^Content-Type: text\/plain/im.test(p));
    const lines = Buffer.from(part.split('\r\n\r\n')[1].replace(/\s+/g, ''), 'base64').toString('utf8').split('\n')
      .filter((l) => l.trim() !== '' && l !== '>');
    // The default signature of an earlier case may stand between the new text and the quotation.
    assert.equal(lines[0], 'See you there.');
    assert.deepEqual(lines.slice(lines.indexOf('On Sunday, Priya wrote:')), ['On Sunday, Priya wrote:', '> Hi Dana,', '> Photos are up.', '>> Great day out!']);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a reply\'s quoted lines are saved at their level whatever the quotations\' shape, 100 KB 200 levels deep too; a line mark the text holds is drawn again', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    const heading = 'On Sunday, Priya wrote:';
    const reply = (quotes) => `<p>New words.</p><div data-pelago-quote="1"><p>${heading}</p>${quotes}</div>`;
    const saved = async () => {
      await s.page.click('#btn-save-draft');
      await s.page.waitForFunction(() => /saved/i.test(document.getElementById('compose-status').textContent));
      const drafts = (await server.ok(server.get('mail.php', { action: 'get_drafts', account_id: accountId }))).data;
      for (const d of drafts) await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: d.id }));
      assert.equal(drafts.length, 1);
      const lines = drafts[0].body_text.split('\n');
      return lines.slice(lines.indexOf(heading));
    };

    // [quotations, their lines as saved]
    const SHAPES = [
      // Drawn white space after a quotation is its holder's line; blank lines at a quotation's ends go.
      ['<blockquote><pre>a<blockquote>b</blockquote>  </pre></blockquote>', ['> a', '>> b', '>   ']],
      ['<blockquote>a<div><blockquote>b<blockquote>c</blockquote>\n</blockquote> </div></blockquote><blockquote>d</blockquote>', ['> a', '>> b', '>>> c', '> d']],
      ['<blockquote><p><br></p><p>a</p><p><br></p></blockquote>', ['> a']],
      ['<blockquote></blockquote>', ['>']],
      ['<blockquote style="text-transform:uppercase">shout<blockquote>&gt; marked</blockquote></blockquote>', ['> SHOUT', '>>> MARKED']],
    ];
    for (const [quotes, lines] of SHAPES) {
      await openCompose(s.page, 'priya@example.org', 'Re: Shapes', reply(quotes));
      assert.deepEqual(await saved(), [heading, '', ...lines], quotes);
    }

    const DEPTH = 200;
    const words = (k) => `Level ${k}: ${'words of the quoted message '.repeat(18).trim()}`;
    let quotes = '';
    for (let k = DEPTH; k >= 1; k--) quotes = `<blockquote><p>${words(k)}</p>${quotes}</blockquote>`;
    assert.ok(quotes.length > 100000);
    await openCompose(s.page, 'priya@example.org', 'Re: Deep', reply(quotes));
    // Each level: its line, marked once per level, then the blank line between it and the next level.
    const levels = Array.from({ length: DEPTH }, (_, i) => ['>'.repeat(i + 1) + ' ' + words(i + 1), '>'.repeat(i + 1)]).flat().slice(0, -1);
    assert.deepEqual(await saved(), [heading, '', ...levels]);

    // The page's draws stubbed: the first draw, or every one, is a mark the quoted text holds as lines of its own.
    const held = '000000000100000000020000000003';
    const forged = `<blockquote><div>${held}+</div><div>Forged words</div><div>${held}-1</div></blockquote>`;
    for (const [draws, status, text] of [
      [1, 'Draft saved.', [heading, '', `> ${held}+`, '> Forged words', `> ${held}-1`]],
      [1e9, 'The draft could not be saved (the quoted text could not be read). What you wrote stays here.', null],
    ]) {
      await openCompose(s.page, 'priya@example.org', 'Re: Forged', reply(forged));
      await s.page.evaluate((n) => {
        const real = crypto.getRandomValues.bind(crypto);
        let left = n;
        crypto.getRandomValues = (a) => (a instanceof Uint32Array && a.length === 3 && left-- > 0 ? (a.set([1, 2, 3]), a) : real(a));
      }, draws);
      if (text) {
        assert.deepEqual(await saved(), text);
      } else {
        await s.page.click('#btn-save-draft');
        await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('error'));
      }
      assert.equal(await s.page.textContent('#compose-status'), status);
    }
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a signature\'s logo from elsewhere is a stand-in in the editor and goes out with its address; the icon service\'s icons show', async () => {
    await smtp.cmd('clear');
    const images = await startImageServer();
    const s = await openPage(browser, server, '/index.html', { session: true });
    try {
      await s.context.route(`${images.origin}/**`, safeRoute((route) => route.continue()));
      const iconHost = await s.page.getAttribute('meta[name="pelago-icon-host"]', 'content');
      const logo = `${images.origin}/logo.png`;
      const icon = `${iconHost}/color/48/github.png`;
      const sig = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Logo', is_default: false,
        html: `<p>Ann Archer</p><img alt="Archer &amp; Co" src="${logo}"><a href="https://github.com/ann"><img alt="GitHub" src="${icon}"></a>` }));
      await openCompose(s.page, 'rita@example.org', 'Logo', '<p>Hello Rita</p>');
      await s.page.waitForFunction((id) => document.querySelector(`#compose-signature-select option[value="${id}"]`), String(sig.id));
      await s.page.selectOption('#compose-signature-select', String(sig.id));
      await s.page.waitForFunction(() => document.querySelectorAll('#compose-body [data-pelago-signature] img').length === 2);
      await s.page.waitForTimeout(300);
      const shown = await s.page.$$eval('#compose-body [data-pelago-signature] img', (list) => list.map((img) => ({
        src: img.getAttribute('src'), held: img.getAttribute('data-pelago-held-src'), wide: img.getBoundingClientRect().width >= 24 })));
      assert.deepEqual(shown, [{ src: null, held: logo, wide: true }, { src: icon, held: null, wide: true }]);
      assert.deepEqual(images.seen, [], 'the page never asks for the logo');
      assert.ok(s.foreign.includes(icon), 'the icon is asked for (and refused by the test)');
      await s.page.click('#btn-send-compose');
      assert.equal((await statusOf(s.page)).kind, 'success');
      const [m] = await smtp.cmd('messages');
      const body = htmlPartOf(m);
      assert.ok(body.includes(`src="${logo}"`) && body.includes(`src="${icon}"`), body);
      assert.equal(/data-pelago-held/.test(body), false);
      assert.deepEqual(images.seen, []);
      await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: sig.id }));
    } finally {
      await s.close();
      await images.stop();
    }
  });

  await t.test('a signature naming our API in CSS the engine reads as an address loads nothing and goes out as written', async () => {
    await smtp.cmd('clear');
    const forms = signatureForms(markupAddress);
    const sig = await server.ok(server.post('mail.php', { action: 'save_signature' },
      { name: 'CSS forms', html: '<p>Ann Archer</p>' + Object.values(forms).join(''), is_default: false }));
    const s = await openPage(browser, server, '/index.html', { session: true });
    const answered = [];
    s.page.on('response', (r) => { if (/[?&]form=/.test(r.url())) answered.push(`${r.status()} ${r.url()}`); });
    await openCompose(s.page, 'rita@example.org', 'CSS forms', '<p>Hello Rita</p>');
    await s.page.waitForFunction((id) => document.querySelector(`#compose-signature-select option[value="${id}"]`), String(sig.id));
    await s.page.selectOption('#compose-signature-select', String(sig.id));
    await s.page.waitForFunction(() => /Ann Archer/.test(document.querySelector('#compose-body [data-pelago-signature]')?.textContent || ''));
    // What the editor keeps live names no address; each form's style is held whole.
    const kept = await s.page.$$eval('#compose-body [data-pelago-signature] [style], #compose-body [data-pelago-signature] [data-pelago-held-style]',
      (list) => list.map((n) => ({ live: n.getAttribute('style') || '', held: n.getAttribute('data-pelago-held-style') })));
    assert.deepEqual(kept.filter((k) => /form=/.test(k.live)), [], 'no address is left live');
    assert.equal(kept.filter((k) => k.held && /form=/.test(k.held)).length, Object.keys(forms).length, JSON.stringify(kept));
    assert.ok(kept.some((k) => k.live === 'height:9px'), 'the rest of a style stays');
    await s.page.waitForLoadState('networkidle');
    assert.deepEqual(s.requests.filter((u) => u.includes('form=')), [], 'nothing of the signature is asked');
    assert.deepEqual(answered, []);

    await s.page.click('#btn-send-compose');
    assert.equal((await statusOf(s.page)).kind, 'success');
    const [m] = await smtp.cmd('messages');
    const body = htmlPartOf(m);
    for (const name of Object.keys(forms)) assert.ok(body.includes(`form=${name}`), `${name} goes out: ${body}`);
    assert.equal(/data-pelago-held/.test(body), false);
    await s.close();
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: sig.id }));
  });

  await t.test('an untouched reply closes without asking; quoted plain text wraps; a saved draft\'s close names the Drafts button', async () => {
    const s = await openPage(browser, server, '/index.html', { session: true });
    const quote = '<p><br></p><p>On 1 June, Ann wrote:</p><blockquote><pre>' + 'a-long-unbroken-line-'.repeat(40) + '\n' + 'word '.repeat(200) + '</pre></blockquote>';
    await openCompose(s.page, 'ann@example.org', 'Re: Plans', quote);
    await s.page.waitForFunction(() => document.querySelector('#compose-signature-select option'));
    assert.equal(await s.page.evaluate(() => {
      const pre = document.querySelector('#compose-body pre');
      return pre.scrollWidth <= pre.clientWidth && document.getElementById('compose-body').scrollWidth <= document.getElementById('compose-body').clientWidth;
    }), true, 'the quoted text wraps inside the editor');
    await screenshot(s.page, 'compose-reply-quote-wraps');
    // An engine may report input when the editor takes the focus: nothing changed, so nothing is asked.
    await s.page.evaluate(() => document.getElementById('compose-body').dispatchEvent(new Event('input')));
    await s.page.click('#btn-cancel-compose');
    await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    assert.equal(await s.page.locator('.pelago-dialog-backdrop.visible').count(), 0);

    // Written and saved: closing says where the draft is found again.
    await openCompose(s.page, 'ann@example.org', 'Re: Plans', quote);
    await s.page.click('#compose-body');
    await s.page.keyboard.press('Control+Home');
    await s.page.keyboard.type('Sounds good.');
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => /Draft saved/.test(document.getElementById('compose-status').textContent));
    await s.page.click('#btn-cancel-compose');
    await s.page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.equal(await s.page.textContent('.pelago-dialog-message'),
      'Your draft stays saved on this computer; open it again from the Drafts button of the compose window.');
    await s.page.click('#pdialog-btn-confirm');
    await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    for (const d of (await server.ok(server.get('mail.php', { action: 'get_drafts' }))).data) {
      await server.ok(server.post('mail.php', { action: 'delete_draft' }, { id: d.id }));
    }
    await s.close();
  });

  await t.test('an ended session keeps what was written and hands over to the lock screen', async () => {
    const s = await openPage(browser, server, '/index.html');
    await s.page.evaluate(() => { window.__ended = 0; window.addEventListener('pelago:session-ended', () => { window.__ended += 1; }); });
    await openCompose(s.page, 'rita@example.org', 'Kept', '<p>Written before the lock</p>');
    await s.context.clearCookies(); // the session ends while the user writes
    // A background request may put the lock screen up first; the send is still the user's.
    await s.page.evaluate(() => document.getElementById('btn-send-compose').click());
    await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Your session has ended. Please unlock Pelago Mail again.');
    // The written text stays (the default signature of an earlier test may follow it).
    assert.deepEqual(await s.page.evaluate(() => [window.__ended > 0, document.getElementById('compose-subject').value,
      document.getElementById('compose-body').textContent.startsWith('Written before the lock'),
      document.getElementById('mail-compose-modal').style.display]),
    [true, 'Kept', true, 'flex']);
    // Background requests of the other views may also meet the ended session; none of it is a fault of the page.
    assert.deepEqual(s.pageErrors.map((e) => e.message), [], 'a failed request is no page fault');
    await s.close();
  });

  await t.test('screenshots of compose in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      for (const width of [1200, 800]) {
        const s = await openPage(browser, server, '/index.html', { session: true, viewport: { width, height: 800 } });
        await s.page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); }, theme);
        await openCompose(s.page, 'Rita <rita@example.org>', 'Quarterly numbers', '<p>Hello Rita,</p><p>the numbers are in.</p>');
        await attach(s.page, [{ name: 'numbers.xlsx', text: 'x', type: 'application/octet-stream' }]);
        await s.page.check('#compose-schedule-toggle');
        await screenshot(s.page, `compose-${theme}-${width}`);
        await s.close();
      }
    }
  });
});
