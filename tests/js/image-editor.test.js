'use strict';
// The image studio on the real mail page with generated pictures: the sample,
// the cover fit, turns, reset and undo, the history cap, refused files, the
// two outputs (inline, which survives a reload, and the upload through the
// real relay to the HTTPS stub), each relay refusal's own message and a late
// upload answer after Cancel.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startHttpsStub } = require('./support/servers');

const UPLOAD_PATH = '/api/1/upload';

/** A PNG of w x h (left half red, right half blue) made by the page, as a Buffer. */
async function makePng(page, w, h) {
  const b64 = await page.evaluate(([width, height]) => {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const x = c.getContext('2d');
    x.fillStyle = '#ff0000';
    x.fillRect(0, 0, width / 2, height);
    x.fillStyle = '#0000ff';
    x.fillRect(width / 2, 0, width / 2, height);
    return c.toDataURL('image/png').split(',')[1];
  }, [w, h]);
  return Buffer.from(b64, 'base64');
}

const studio = (page) => page.evaluate(() => {
  const st = window.profileImageStudio;
  return { zoom: st.zoom, rotation: st.rotation, panX: st.panX, panY: st.panY, filters: st.filters,
    history: st.history.map((e) => e.action), index: st.historyIndex,
    slider: document.getElementById('slider-editor-zoom').value, label: document.getElementById('val-editor-zoom').textContent };
});

/** RGBA of the canvas pixel at (x, y). */
const pixel = (page, x, y) => page.evaluate(([px, py]) =>
  [...document.getElementById('editor-canvas').getContext('2d').getImageData(px, py, 1, 1).data], [x, y]);

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.pelago-toast')].map((e) => e.textContent));
const clearToasts = (page) => page.evaluate(() => document.querySelectorAll('.pelago-toast').forEach((e) => e.remove()));
async function waitToast(page, prefix) {
  return (await page.waitForFunction((p) => [...document.querySelectorAll('.pelago-toast')].map((e) => e.textContent).find((x) => x.startsWith(p)) || false, prefix)).jsonValue();
}
const historyLength = (page, n) => page.waitForFunction((k) => window.profileImageStudio.history.length === k, n);

test('image studio', async (t) => {
  const browser = await launchBrowser();
  const stub = await startHttpsStub();
  const server = await startApiServer({ env: { PELAGO_FREEIMAGE_URL: stub.ready.url } });
  await server.setupUnlocked(); // lock off: no lock screen over the page
  await server.ok(server.post('mail.php', { action: 'save_setting' }, { key: 'freeimage_api_key', value: 'k-123' }));
  const s = await openPage(browser, server, '/index.html', { session: true, viewport: { width: 1300, height: 900 } });
  const page = s.page;
  t.after(async () => { await s.close(); await browser.close(); await server.stop(); await stub.stop(); });
  await page.click('#rail-btn-signatures');

  await t.test('a first quick upload of a picture that does not decode leaves the frame empty and the history empty', async () => {
    await page.setInputFiles('#input-file-avatar-quick', { name: 'bad.png', mimeType: 'image/png', buffer: Buffer.from('not a png') });
    // The studio is shown and the file's load has replaced the sample's: from here the sample can no longer land.
    await page.waitForFunction(() => window.profileImageStudio.isShown() && window.profileImageStudio.loadGeneration >= 2
      && document.getElementById('avatar-editor-modal').style.opacity === '1');
    const r = await studio(page);
    assert.deepEqual(r.history, []);
    assert.deepEqual(await pixel(page, 200, 200), [0, 0, 0, 0]);
    await page.click('#btn-editor-cancel');
  });

  await t.test('opening on the default relative photo shows the sample with one step', async () => {
    await page.click('#btn-open-avatar-studio');
    await historyLength(page, 1);
    assert.equal(await page.textContent('#avatar-editor-title'), 'Profile Avatar Studio & Stylizer');
    assert.deepEqual((await studio(page)).history, ['Initial Workspace']);
    const [r, g, b] = await pixel(page, 5, 5);
    assert.ok(b > r && b > g, 'the blue gradient');
    await screenshot(page, 'image-studio-sample');
  });

  await t.test('a 2000 x 1000 picture fits at 40%, filling the height and cut at the sides', async () => {
    await page.setInputFiles('#editor-file-input', { name: 'wide.png', mimeType: 'image/png', buffer: await makePng(page, 2000, 1000) });
    await waitToast(page, 'Loaded wide.png');
    const r = await studio(page);
    assert.deepEqual([r.zoom, r.panX, r.panY, r.label, r.slider, r.history], [0.4, -200, 0, '40%', '0.5', ['Loaded Image']]);
    assert.deepEqual(await pixel(page, 199, 200), [255, 0, 0, 255]);
    assert.deepEqual(await pixel(page, 201, 200), [0, 0, 255, 255]);
  });

  await t.test('undo right after a load does nothing; a turn, Reset and Ctrl+Z', async () => {
    await clearToasts(page);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await toasts(page), []);
    await page.click('#btn-editor-rotate-right');
    assert.equal((await studio(page)).rotation, 90);
    // Turned right: the left (red) half now lies on top.
    assert.deepEqual((await pixel(page, 200, 199)).slice(0, 3), [255, 0, 0]);
    await page.click('#btn-editor-reset');
    const reset = await studio(page);
    assert.deepEqual([reset.zoom, reset.rotation, reset.panX, reset.panY, reset.label, reset.history.length], [1, 0, 0, 0, '100%', 2]);
    await page.keyboard.press('Control+z');
    assert.equal(await waitToast(page, 'Undone'), 'Undone: Rotate Right');
    const back = await studio(page);
    assert.deepEqual([back.zoom, back.rotation, back.panX, back.label], [0.4, 0, -200, '40%']);
    await page.keyboard.press('Control+Shift+Z');
    assert.equal(await waitToast(page, 'Redone'), 'Redone: Rotate Right');
    assert.equal((await studio(page)).rotation, 90);
  });

  await t.test('brightness changes the drawn pixels; the wheel stops at 3 and at 0.2', async () => {
    await page.click('#btn-editor-reset');
    const before = await pixel(page, 50, 50);
    await page.evaluate(() => {
      const sl = document.getElementById('slider-editor-brightness');
      sl.value = '50';
      sl.dispatchEvent(new Event('input'));
      sl.dispatchEvent(new Event('change'));
    });
    const after = await pixel(page, 50, 50);
    assert.ok(after[0] < before[0] - 60, `darker: ${before} → ${after}`);
    assert.equal(await page.textContent('#val-editor-brightness'), '50%');
    // The pixel form used where the context has no filter draws what the native filter draws.
    const both = await page.evaluate(() => {
      const st = window.profileImageStudio;
      st.filters = { brightness: 130, contrast: 70 };
      const grab = () => { st.renderCanvas(); return [...st.ctx.getImageData(0, 0, 400, 400).data]; };
      const native = grab();
      st.nativeFilter = false;
      const pixels = grab();
      st.nativeFilter = true;
      let worst = 0;
      for (let i = 0; i < native.length; i++) worst = Math.max(worst, Math.abs(native[i] - pixels[i]));
      return { worst, sample: pixels.slice(0, 4) };
    });
    assert.ok(both.worst <= 2, `largest difference ${both.worst}`);
    assert.ok([216, 38, 38, 255].every((v, i) => Math.abs(v - both.sample[i]) <= 1), `filtered: ${both.sample}`);
    await page.hover('#editor-canvas');
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, -10);
    assert.equal((await studio(page)).zoom, 3);
    for (let i = 0; i < 80; i++) await page.mouse.wheel(0, 10);
    const low = await studio(page);
    assert.ok(Math.abs(low.zoom - 0.2) < 1e-9, String(low.zoom));
    assert.equal(low.slider, '0.5');
  });

  await t.test('the history keeps the newest 20 steps and undo stops at the oldest of them', async () => {
    const r = await page.evaluate(() => {
      const st = window.profileImageStudio;
      for (let i = 0; i < 25; i++) st.pushState('step ' + i);
      const kept = st.history.map((e) => e.action);
      let undos = 0;
      while (st.historyIndex > 0) { st.undo(); undos += 1; }
      st.undo();
      return { kept, undos, index: st.historyIndex };
    });
    assert.deepEqual(r.kept, Array.from({ length: 20 }, (_, i) => 'step ' + (i + 5)));
    assert.deepEqual([r.undos, r.index], [19, 0]);
  });

  await t.test('a 6 MB quick upload opens the studio on the sample with an error', async () => {
    await page.click('#btn-editor-cancel');
    await clearToasts(page);
    const big = Buffer.alloc(6 * 1024 * 1024, 1);
    await page.setInputFiles('#input-file-logo-quick', { name: 'big.png', mimeType: 'image/png', buffer: big });
    assert.equal(await waitToast(page, 'Image'), 'Image is too large (max 5 MB).');
    await historyLength(page, 1);
    assert.deepEqual((await studio(page)).history, ['Initial Workspace']);
    assert.equal(await page.textContent('#avatar-editor-title'), 'Company Logo Studio & Editor');
  });

  await t.test('Use Local Image writes the logo inline, and it survives a reload', async () => {
    await page.click('#btn-editor-apply-local');
    assert.equal(await waitToast(page, 'Profile image'), 'Profile image updated locally.');
    const logo = await page.evaluate(() => window.brandState.get().signatureProfile.logoUrl);
    assert.match(logo, /^data:image\/png;base64,/);
    assert.ok(logo.length > 2000);
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(() => window.brandState && window.brandState.get().signatureProfile.logoUrl.length > 0);
    assert.equal(await page.evaluate(() => window.brandState.get().signatureProfile.logoUrl), logo);
    await page.click('#rail-btn-signatures');
  });

  // [case, opt-in, stub answer, expected toast, whether the host's address is applied]
  const UPLOADS = [
    ['relaying not enabled', '0', null, 'Third-party image hosting is not enabled. Saved the image locally instead.', false],
    ['success', '1', { status: 200, body: '{"image":{"url":"https://img.example/u/p.png"}}' }, 'Uploaded & applied CDN image URL!', true],
    ['host answers without an address', '1', { status: 200, body: '{}' }, 'FreeImage upload failed. Saved the image locally instead.', false],
    ['host refuses the key', '1', { status: 403, body: '{}' }, 'FreeImage refused the API key. Saved the image locally instead.', false],
    ['host fails', '1', { status: 500, body: 'x' }, 'FreeImage upload failed. Saved the image locally instead.', false],
  ];

  await t.test('upload through the relay: success and each refusal with its own message', async () => {
    for (const [name, optIn, answer, message, hosted] of UPLOADS) {
      await server.ok(server.post('mail.php', { action: 'save_setting' }, { key: 'freeimage_relay_enabled', value: optIn }));
      await stub.cmd('reset');
      if (answer) await stub.cmd('on', { method: 'POST', path: UPLOAD_PATH, ...answer });
      await page.evaluate(() => window.brandState.updateProfile({ avatarUrl: './img/icon-192.png' }));
      await clearToasts(page);
      await page.click('#btn-open-avatar-studio');
      await historyLength(page, 1);
      await page.click('#btn-editor-upload-cdn');
      assert.equal(await waitToast(page, message.slice(0, 8)), message, name);
      const r = await page.evaluate(() => ({
        avatar: window.brandState.get().signatureProfile.avatarUrl,
        button: document.getElementById('btn-editor-upload-cdn').textContent,
        disabled: document.getElementById('btn-editor-upload-cdn').disabled,
      }));
      if (hosted) assert.equal(r.avatar, 'https://img.example/u/p.png', name);
      else assert.match(r.avatar, /^data:image\/png;base64,/, name);
      assert.deepEqual([r.button, r.disabled], ['Upload to Free CDN', false], name);
      const sent = await stub.cmd('requests');
      assert.equal(sent.length, optIn === '1' ? 1 : 0, name);
    }
  });

  await t.test('a late upload answer after Cancel applies nothing', async () => {
    await server.ok(server.post('mail.php', { action: 'save_setting' }, { key: 'freeimage_relay_enabled', value: '1' }));
    await stub.cmd('reset');
    await stub.cmd('on', { method: 'POST', path: UPLOAD_PATH, status: 200, body: '{"image":{"url":"https://img.example/late.png"}}' });
    // The upload is held until Cancel was clicked, however slow the machine.
    let release;
    const cancelled = new Promise((r) => { release = r; });
    await page.route('**/api/upload.php', safeRoute(async (route) => { await cancelled; await route.continue(); }));
    await page.evaluate(() => window.brandState.updateProfile({ avatarUrl: './img/icon-192.png' }));
    await clearToasts(page);
    await page.click('#btn-open-avatar-studio');
    await historyLength(page, 1);
    await page.click('#btn-editor-upload-cdn');
    assert.equal(await page.textContent('#btn-editor-upload-cdn'), 'Uploading to CDN...');
    await page.click('#btn-editor-cancel');
    release();
    await page.waitForFunction(() => !document.getElementById('btn-editor-upload-cdn').disabled);
    await page.unroute('**/api/upload.php');
    assert.equal(await page.evaluate(() => window.brandState.get().signatureProfile.avatarUrl), './img/icon-192.png');
    assert.deepEqual(await toasts(page), []);
    assert.equal((await stub.cmd('requests')).length, 1);
    assert.deepEqual(s.pageErrors.map(String), []);
  });

  // Last: the lock ends the page's session.
  await t.test('the lock closes the studio: Ctrl+Z in the password field undoes no hidden edit', async () => {
    await page.waitForFunction(() => !window.profileImageStudio.isShown());
    await page.click('#btn-open-avatar-studio');
    await historyLength(page, 1);
    await page.click('#btn-editor-rotate-right');
    const before = await studio(page);
    assert.equal(before.rotation, 90);
    await s.context.clearCookies();
    await page.evaluate(() => window.webmailClient.api('mail.php', 'list_accounts').catch(() => null));
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'login-master-password');
    assert.equal(await page.evaluate(() => window.profileImageStudio.isShown()), false);
    await page.keyboard.press('Control+z');
    const after = await studio(page);
    assert.deepEqual([after.rotation, after.index], [90, before.index]);
  });
});
