'use strict';
// The signature designer view on the real mail page against the real back
// end: typing redraws the preview, values the next load would drop taken as
// typed with a note, image addresses of our own origin refused (no preview
// asks the API), template filters, the link editor, the phone-wide
// preview, import, and saving into the signature library (two saves, two
// rows; a blank name sends nothing; an ended login).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');

const inPreview = (page, fn, arg) => page.evaluate(([source, a]) => {
  const doc = document.getElementById('mockup-sig-render').contentDocument;
  return new Function('doc', 'arg', source)(doc, a); // eslint-disable-line no-new-func
}, [fn, arg]);

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

/**
 * A loopback image server standing for the address of the user's logo (over
 * HTTPS with the test CA's certificate, as a logo's host would answer): it
 * records each request's Referer.
 */
function startImageServer() {
  const seen = [];
  const ca = process.env.PELAGO_TEST_CA_DIR;
  const tls = { cert: fs.readFileSync(path.join(ca, 'server.pem')), key: fs.readFileSync(path.join(ca, 'server.key')) };
  const srv = https.createServer(tls, (req, res) => {
    seen.push({ path: req.url, referer: req.headers.referer || null });
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(PNG);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `https://127.0.0.1:${srv.address().port}`, seen, stop: () => new Promise((r) => srv.close(r)),
  })));
}

async function toastText(page, startsWith) {
  const h = await page.waitForFunction((prefix) => {
    const t = [...document.querySelectorAll('.pelago-toast')].map((e) => e.textContent).find((x) => x.startsWith(prefix));
    return t || false;
  }, startsWith);
  return h.jsonValue();
}

test('signature designer view', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  await server.setupUnlocked(); // lock off: no lock screen over the page
  const s = await openPage(browser, server, '/index.html', { session: true, viewport: { width: 1400, height: 900 }, ignoreHTTPSErrors: true });
  const page = s.page;
  t.after(async () => { await s.close(); await browser.close(); await server.stop(); });
  await page.waitForFunction(() => document.getElementById('mockup-sig-render').contentDocument.readyState === 'complete');
  await page.waitForTimeout(200);
  assert.deepEqual(s.foreign, [], 'a hidden designer draws no preview and loads no icon');
  await page.click('#rail-btn-signatures');
  await page.waitForFunction(() => document.getElementById('mockup-sig-render').contentDocument.querySelector('.sig-container'));

  await t.test('looks: both themes', async () => {
    await screenshot(page, 'signature-designer-light');
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    await screenshot(page, 'signature-designer-dark');
    const frame = await page.evaluate(() => getComputedStyle(document.getElementById('sig-preview-viewport')).backgroundColor);
    assert.equal(frame, 'rgb(255, 255, 255)', 'the preview frame stays white in the dark theme');
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  });

  await t.test('typing redraws the name line, the alt text and the initials on every keystroke, caret kept', async () => {
    await page.click('.sig-template-card[data-id="sig_minimalist_monogram"]');
    await page.click('#sig-show-avatar'); // off: the monogram shows
    await page.fill('#sig-full-name', '');
    await page.type('#sig-full-name', 'Grace Hoper');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('p');
    const r = await inPreview(page, `return { name: doc.querySelector('.sig-col-full td').textContent.trim(),
      mono: doc.querySelector('.sig-avatar-cell td').textContent };`);
    assert.deepEqual(r, { name: '\u2728 Grace Hopper', mono: 'GH' });
    const caret = await page.evaluate(() => document.getElementById('sig-full-name').selectionStart);
    assert.equal(caret, 'Grace Hopp'.length);
    await page.click('#sig-show-avatar');
    const alt = await inPreview(page, "return doc.querySelector('.sig-avatar-cell img').alt;");
    assert.equal(alt, 'Grace Hopper');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('pelago_brand_suite_state_v2')).signatureProfile.fullName), 'Grace Hopper');
  });

  await t.test('a value the load would drop is taken as typed and the preview follows; the note says it will not be kept', async () => {
    const stored = () => page.evaluate(() => window.brandState.get().signatureProfile.website);
    await page.fill('#sig-website', '');
    await page.type('#sig-website', 'example.com');
    assert.equal(await stored(), 'example.com', 'written as typed');
    assert.equal(await page.inputValue('#sig-website'), 'example.com');
    assert.deepEqual(await inPreview(page, `const a = [...doc.querySelectorAll('a')].find((x) => x.textContent === 'example.com');
      return a ? a.getAttribute('href') : null;`), '#', 'the preview shows it, linked nowhere by the renderer\'s rule');
    assert.equal(await page.getAttribute('#sig-website', 'aria-invalid'), 'true');
    assert.match(await page.textContent('.sig-field-problem[data-for="sig-website"]'), /^Not kept when the designer opens again: .*https:\/\//);
    await screenshot(page, 'signature-designer-value-not-kept');
    await page.fill('#sig-website', 'https://example.com/me');
    assert.equal(await stored(), 'https://example.com/me');
    assert.equal(await page.getAttribute('#sig-website', 'aria-invalid'), null);
    assert.equal(await page.textContent('.sig-field-problem[data-for="sig-website"]'), '');
    assert.equal(await page.getAttribute('#sig-full-name', 'maxlength'), '200', 'texts stop at their limit');
    // An image address the load would drop is shown by the preview as an image only: nothing runs.
    await page.fill('#sig-avatar-url', 'javascript:window.parent.__ran=1');
    assert.equal(await page.evaluate(() => window.brandState.get().signatureProfile.avatarUrl), 'javascript:window.parent.__ran=1');
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await page.fill('#sig-avatar-url', './img/icon-192.png');
  });

  await t.test('the Celestial pill lists template 5 alone; the chosen template stays rendered', async () => {
    await page.click('.filter-pill[data-category="thematic"]');
    const r = await page.evaluate(() => ({
      cards: [...document.querySelectorAll('.sig-template-card')].map((c) => c.dataset.id),
      active: document.querySelectorAll('.sig-template-card.active').length,
      pills: [...document.querySelectorAll('.filter-pill.active')].map((p) => p.dataset.category),
    }));
    assert.deepEqual(r, { cards: ['sig_tessaly_regal'], active: 0, pills: ['thematic'] });
    assert.equal(await inPreview(page, "return doc.querySelectorAll('td[width=\"5\"]').length;"), 1, 'still the monogram template');
    await page.click('.filter-pill[data-category="all"]');
  });

  await t.test('link editor: adding fills free platforms, then a second facebook; removing re-indexes', async () => {
    for (let i = 0; i < 6; i++) await page.click('#btn-add-social-link');
    const platforms = () => page.evaluate(() => window.brandState.get().signatureProfile.socialLinks.map((l) => l.platform));
    assert.deepEqual(await platforms(), ['linkedin', 'x', 'github', 'facebook', 'instagram', 'youtube', 'threads', 'whatsapp', 'facebook']);
    await page.click('.social-link-row:first-child .social-link-remove');
    assert.deepEqual((await platforms()).slice(0, 2), ['x', 'github']);
    await page.fill('.social-link-row:nth-child(3) .social-link-url', 'https://fb.example/me');
    assert.equal(await page.evaluate(() => window.brandState.get().signatureProfile.socialLinks[2].url), 'https://fb.example/me');
    await page.fill('.social-link-row:nth-child(4) .social-link-url', 'insta');
    assert.equal(await page.evaluate(() => window.brandState.get().signatureProfile.socialLinks[3].url), 'insta', 'taken as typed');
    assert.equal(await page.getAttribute('.social-link-row:nth-child(4) .social-link-url', 'aria-invalid'), 'true');
    await page.click('#sig-full-name'); // focus leaves the link rows
    await page.evaluate(() => {
      const st = window.brandState.get();
      window.brandState.updateProfile({ socialLinks: st.signatureProfile.socialLinks.slice(0, 3) });
    });
    assert.equal(await page.locator('.social-link-row').count(), 3);
  });

  await t.test('the preview shows the logo from the address the user typed and the service\'s icons; the page itself admits only the icon service', async () => {
    const images = await startImageServer();
    try {
      await s.context.route(`${images.origin}/**`, safeRoute((route) => route.continue()));
      await page.click('.sig-template-card[data-id="sig_tessaly_regal"]');
      await page.fill('#sig-logo-url', `${images.origin}/my-logo.png`);
      if (!await page.isChecked('#sig-show-logo')) await page.click('#sig-show-logo');
      await page.waitForFunction((src) => {
        const img = document.getElementById('mockup-sig-render').contentDocument.querySelector(`img[src="${src}"]`);
        return img && img.complete && img.naturalWidth > 0;
      }, `${images.origin}/my-logo.png`);
      assert.deepEqual(images.seen, [{ path: '/my-logo.png', referer: null }]);
      // The icon service's images are asked for (the test refuses them: nothing leaves the machine).
      const iconHost = await page.getAttribute('meta[name="pelago-icon-host"]', 'content');
      await page.waitForFunction(() => document.getElementById('mockup-sig-render').contentDocument.querySelector('img[src*="/color/48/"]'));
      for (let i = 0; i < 20 && !s.foreign.some((u) => u.startsWith(`${iconHost}/`)); i++) await page.waitForTimeout(100);
      assert.ok(s.foreign.some((u) => u.startsWith(`${iconHost}/`)), JSON.stringify(s.foreign));
      // The mail page's own policy: images from our origin, inline ones and the icon service, nothing else.
      const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
      const imgSrc = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === 'img-src');
      assert.deepEqual(imgSrc, ['img-src', "'self'", 'data:', 'blob:', iconHost]);
      // The same address in the page itself stays out.
      const inPage = await page.evaluate((src) => new Promise((resolve) => {
        const img = document.createElement('img');
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = src;
        document.body.appendChild(img);
      }), `${images.origin}/in-page.png`);
      assert.equal(inPage, 'refused');
      assert.equal(images.seen.length, 1);
    } finally {
      await page.fill('#sig-logo-url', '');
      await images.stop();
    }
  });

  await t.test('no preview asks our own API: a loaded or typed photo address of our origin is refused, our own pictures still show', async () => {
    const TRAP = 'api/mail.php?action=import_contacts';
    // What asked for the address: the browser's log of requests and the server's own.
    const asked = () => [...s.requests, ...server.log().split('\n')].filter((l) => l.includes('import_contacts'));
    const images = () => page.evaluate(() => window.brandState.get().signatureProfile)
      .then((p) => [p.avatarUrl, p.logoUrl, p.bannerUrl]);
    await page.click('.sig-template-card[data-id="sig_corporate_banner"]');
    await page.setInputFiles('#sig-config-upload', { name: 'c.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({
      activeSignatureTemplateId: 'sig_corporate_banner',
      signatureProfile: { fullName: 'Loaded', avatarUrl: TRAP, logoUrl: `${server.origin}/${TRAP}`, bannerUrl: `./img/../${TRAP}`, showAvatar: true, showLogo: true },
    })) });
    assert.equal(await toastText(page, 'Signature configuration'), 'Signature configuration loaded successfully!');
    assert.deepEqual(await images(), ['', '', ''], 'the load drops them');
    // Typed, each is marked as one the next load drops, and the preview never holds it.
    const typed = [['#sig-avatar-url', TRAP], ['#sig-logo-url', `${server.origin}/${TRAP}`], ['#sig-banner-url', `//127.0.0.1:${server.port}/${TRAP}`],
      ['#sig-avatar-url', `/img/..%2F${TRAP}`]];
    for (const [id, value] of typed) {
      await page.fill(id, value);
      assert.equal(await page.getAttribute(id, 'aria-invalid'), 'true', value);
      assert.match(await page.textContent(`.sig-field-problem[data-for="${id.slice(1)}"]`), /^Not kept when the designer opens again: Use an https:\/\//, value);
    }
    assert.deepEqual(await inPreview(page, "return [...doc.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter((a) => a.includes('api'));"), []);
    // Our own pictures and addresses elsewhere are kept.
    for (const [id, value] of [['#sig-avatar-url', './img/icon-192.png'], ['#sig-logo-url', `${server.origin}/img/logo.png`], ['#sig-banner-url', 'https://b.example/banner.png']]) {
      await page.fill(id, value);
      assert.equal(await page.getAttribute(id, 'aria-invalid'), null, value);
    }
    // Written into the preview by hand, the address is refused by the frame's own policy; our pictures load.
    const shown = await inPreview(page, `return Promise.all(arg.map((src) => new Promise((resolve) => {
      const img = doc.createElement('img');
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = src;
      doc.body.appendChild(img);
    })));`, [TRAP, `/${TRAP}`, './img/icon-192.png', '/mosaico/templates/versafix-1/img/sponsor.gif']);
    assert.deepEqual(shown, ['refused', 'refused', 'loaded', 'loaded']);
    assert.deepEqual(asked(), []);
  });

  await t.test('the phone preview is a frame of 360 px in which the signature stacks', async () => {
    const display = () => inPreview(page, "return getComputedStyle(doc.querySelector('.sig-avatar-cell')).display;");
    assert.equal(await display(), 'table-cell');
    await page.click('#btn-sig-view-mobile');
    await page.waitForFunction(() => document.getElementById('mockup-sig-render').getBoundingClientRect().width === 360);
    assert.equal(await display(), 'block');
    assert.equal(await page.getAttribute('#btn-sig-view-mobile', 'title'), 'Mobile View (360px)');
    await screenshot(page, 'signature-designer-mobile');
    await page.click('#btn-sig-view-desktop');
    await page.waitForFunction(() => document.getElementById('mockup-sig-render').getBoundingClientRect().width === 580);
    assert.equal(await page.getAttribute('#btn-sig-view-desktop', 'title'), 'Desktop View (580px)');
  });

  await t.test('load: a file replaces the state and redraws; a broken file is reported', async () => {
    await page.setInputFiles('#sig-config-upload', { name: 'c.json', mimeType: 'application/json',
      buffer: Buffer.from(JSON.stringify({ activeSignatureTemplateId: 'sig_creative_cyber', signatureCategoryFilter: 'creative', signatureProfile: { fullName: 'Imported' } })) });
    assert.equal(await toastText(page, 'Signature configuration'), 'Signature configuration loaded successfully!');
    assert.equal(await page.inputValue('#sig-full-name'), 'Imported');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.sig-template-card')].map((c) => c.dataset.id)),
      ['sig_adventure_travel', 'sig_creative_split', 'sig_creative_cyber']);
    await page.setInputFiles('#sig-config-upload', { name: 'c.json', mimeType: 'application/json', buffer: Buffer.from('{oops') });
    assert.match(await toastText(page, 'Error loading'), /^Error loading configuration: \S/);
    assert.equal(await page.inputValue('#sig-config-upload'), '', 'cleared for the next choice');
  });

  await t.test('copy, download and Save JSON report their real outcome', async () => {
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.click('#btn-copy-sig-html');
    assert.equal(await toastText(page, '\u2705 Signature copied'), '\u2705 Signature copied to clipboard with rich formatting!');
    assert.equal(await page.textContent('#btn-copy-sig-text'), 'Copied!');
    await page.waitForFunction(() => document.getElementById('btn-copy-sig-text').textContent === 'Copy Signature');
    await page.evaluate(() => {
      navigator.clipboard.write = () => Promise.reject(new Error('denied'));
      document.execCommand = () => false;
    });
    await page.click('#btn-copy-sig-html');
    assert.equal(await toastText(page, 'Failed'), 'Failed to copy signature.');
    // Both files go through the shell's save dialog: the desktop window refuses a download no dialog asked for.
    const downloads = [];
    page.on('download', (d) => downloads.push(d.suggestedFilename()));
    const written = async (n) => {
      await page.waitForFunction((k) => window.__bridgeStub.calls.filter((c) => c.op === 'fs.writeFile').length >= k, n);
      return (await s.bridge.calls('fs.writeFile'))[n - 1];
    };
    await s.bridge.setRule('dialog.save', { answer: '/home/u/Pelago_Signature_Imported.html' });
    await page.click('#btn-download-sig-html');
    const file = await written(1);
    assert.equal((await s.bridge.calls('dialog.save'))[0].options.defaultPath, 'Pelago_Signature_Imported.html');
    assert.match(Buffer.from(file.data.all).toString('utf8'), /^<!DOCTYPE html>/);
    assert.equal(await toastText(page, 'Signature.html'), 'Signature.html downloaded successfully!');
    await s.bridge.setRule('dialog.save', { answer: '/home/u/pelago-signature-config.json' });
    await page.click('#btn-sig-save-config');
    const config = await written(2);
    assert.equal((await s.bridge.calls('dialog.save'))[1].options.defaultPath, 'pelago-signature-config.json');
    assert.equal(JSON.parse(Buffer.from(config.data.all).toString('utf8')).signatureProfile.fullName, 'Imported');
    // A write the shell refuses is said, never claimed as done nor turned into a download.
    await s.bridge.setRule('dialog.save', { answer: '/etc/Pelago_Signature_Imported.html' });
    await s.bridge.setRule('fs.writeFile', { fail: 'forbidden path: /etc/Pelago_Signature_Imported.html' });
    await page.click('#btn-download-sig-html');
    assert.equal(await toastText(page, 'The file was not saved'),
      'The file was not saved: Pelago Mail saves only into your Downloads, Documents, Desktop or Pictures folder.');
    await s.bridge.setRule('fs.writeFile', null);
    assert.deepEqual(downloads, []);
  });

  await t.test('two saves give two library rows; a blank name sends nothing', async () => {
    const saves = () => s.requests.filter((u) => u.includes('action=save_signature')).length;
    const save = async (name) => {
      await page.click('#btn-sig-save-library');
      await page.waitForSelector('#pdialog-input');
      assert.equal(await page.inputValue('#pdialog-input'), 'Imported');
      await page.fill('#pdialog-input', name);
      if (name.trim() === '') {
        await page.click('#pdialog-btn-confirm');
        return;
      }
      await Promise.all([page.waitForResponse((r) => r.url().includes('action=save_signature')), page.click('#pdialog-btn-confirm')]);
    };
    await save('   ');
    await page.waitForFunction(() => !document.querySelector('.pelago-dialog-backdrop'));
    assert.equal(saves(), 0);
    await save('Executive');
    assert.equal(await toastText(page, '\u2705 Signature saved'), '\u2705 Signature saved to My Signatures!');
    await page.waitForFunction(() => !document.querySelector('.pelago-dialog-backdrop'));
    await save('Executive');
    const list = await server.ok(server.get('mail.php', { action: 'list_signatures' }));
    const expected = await page.evaluate(() => window.renderSignatureHtml(window.brandState.get().activeSignatureTemplateId, window.brandState.get()));
    assert.deepEqual(list.data.map((r) => [r.name, Number(r.is_default), r.html === expected]), [['Executive', 0, true], ['Executive', 0, true]]);
  });

  await t.test('a save after the login ended shows Unauthorized', async () => {
    await server.ok(server.post('auth.php', { action: 'logout' }, {}));
    await page.context().clearCookies();
    // A background request of the page may meet the 401 first and raise the
    // lock screen, which hides the designer and closes any open question: the
    // save and its name are pressed from the page itself, in one go.
    await page.evaluate(() => {
      document.getElementById('btn-sig-save-library').click();
      document.getElementById('pdialog-btn-confirm').click();
    });
    assert.equal(await toastText(page, 'Unauth'), 'Unauthorized');
    assert.deepEqual(s.pageErrors.map(String), []);
  });
});
