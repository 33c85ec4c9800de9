'use strict';
// Native context menus on the real mail page against the bridge stub: which
// menu each target gets, reader-frame requests (only from the reader frame),
// item actions, the Save-As fallback chain, Copy Image, and a page without
// a bridge that keeps the web view's own menu.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, openPage, safeRoute } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { REPO, eventually } = require('./support/env');

const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const MENUS = {
  editable: ['Undo', 'Redo', 'Separator', 'Cut', 'Copy', 'Paste', 'Separator', 'SelectAll'],
  selection: ['Copy', 'Quote in Reply'],
  link: ['Open Link in Browser', 'Copy Link Address'],
  image: ['Save Image As…', 'Copy Image'],
  // An image of another site: the menu says it cannot be saved.
  remoteImage: ['Image from another site: cannot be saved', 'Copy Image Address'],
  reader: ['Reply', 'Forward', 'Separator', 'Print', 'View Raw Source'],
};

// Message list, sidebar and reader with the elements each case clicks; built
// once the list has said there is no account, so its answer cannot land on them.
async function buildFixture(page) {
  await page.waitForFunction(() => /No email account yet/.test(document.getElementById('mail-header-list').textContent));
  return page.evaluate((png) => {
    document.getElementById('pelago-list-pane').innerHTML = `
      <input id="fx-search" value="find me">
      <div id="mail-header-list"><div class="mail-card" id="fx-card"><span id="fx-card-text">A card</span></div></div>
      <p id="fx-plain">Plain <a id="fx-link" href="/docs/page.html">a link <span id="fx-link-inner">inside</span></a></p>
      <a id="fx-img-link" href="/elsewhere"><img id="fx-img-in-link" src="/img/icon-152.png" width="16" height="16"></a>
      <img id="fx-img" src="/img/icon-152.png" width="16" height="16">
      <img id="fx-data-img" src="data:image/png;base64,${png}" width="16" height="16">
      <div id="fx-editor" contenteditable="true">editable words</div>
      <textarea id="fx-area">some text</textarea>`;
    document.getElementById('pelago-folders-sidebar').innerHTML = '<div id="fx-folder">INBOX</div>';
    document.getElementById('pelago-reader-pane').innerHTML =
      '<div id="fx-reader-toolbar">Toolbar</div><div id="reader-iframe-container"></div>';
    window.__prevented = [];
    window.addEventListener('contextmenu', (e) => window.__prevented.push(e.defaultPrevented));
    window.__anchors = [];
    HTMLAnchorElement.prototype.click = function () { window.__anchors.push({ href: this.href, download: this.download }); };
    window.__menuEvents = [];
    window.addEventListener('pelago:native-context-menu', (e) => window.__menuEvents.push(e.detail));
  }, PNG_1PX);
}

function select(page, selector) {
  return page.evaluate((sel) => {
    const s = window.getSelection();
    s.removeAllRanges();
    if (!sel) return;
    const el = document.querySelector(sel);
    if (el.focus) el.focus();
    const r = document.createRange();
    r.selectNodeContents(el);
    s.addRange(r);
  }, selector);
}

// The items of every menu popped up since the last clear, once a sentinel
// right-click on the reader toolbar has popped up its own (so a request that
// shows nothing has had its chance).
async function popupsAfter(s, action) {
  await s.bridge.clear();
  await action();
  await s.page.click('#fx-reader-toolbar', { button: 'right' });
  await s.page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup' && c.items[0] === 'Reply'));
  const popups = (await s.bridge.calls('menu.popup')).map((c) => c.items);
  popups.pop();
  return popups;
}

test('native context menus', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  await server.setupUnlocked(); // no lock screen over the frame
  t.after(async () => { await browser.close(); await server.stop(); });
  const s = await openPage(browser, server);
  t.after(() => s.close());
  await buildFixture(s.page);
  const page = s.page;

  await t.test('right-click target → menu', async () => {
    const cases = [
      ['#fx-card-text', null, null],
      ['#fx-search', null, 'editable'],
      ['#fx-folder', null, null],
      ['#rail-btn-mail', null, null],
      ['#fx-editor', '#fx-editor', 'editable'],
      ['#fx-area', '#fx-plain', 'editable'],
      ['#fx-link', null, 'link'],
      ['#fx-link-inner', '#fx-link', 'selection'],
      ['#fx-img-in-link', null, 'link'],
      ['#fx-img', null, 'image'],
      ['#fx-plain', '#fx-plain', 'selection'],
      ['#fx-reader-toolbar', null, 'reader'],
    ];
    for (const [target, selection, kind] of cases) {
      await select(page, selection);
      await page.evaluate(() => { window.__prevented = []; });
      const popups = await popupsAfter(s, () => page.click(target, { button: 'right' }));
      assert.deepEqual(popups, kind ? [MENUS[kind]] : [], `${target} with ${selection} selected`);
      assert.equal(await page.evaluate(() => window.__prevented[0]), true, `${target}: no web view menu`);
    }
    await select(page, null);
  });

  await t.test('a selection menu quotes the selected text; the reader menu hands its actions to the mail client', async () => {
    await select(page, '#fx-plain');
    await page.click('#fx-plain', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
    await s.bridge.click('Quote in Reply');
    await select(page, null);
    await s.bridge.clear();
    await page.click('#fx-reader-toolbar', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
    for (const item of ['Reply', 'Forward', 'Print', 'View Raw Source']) await s.bridge.click(item);
    assert.deepEqual(await page.evaluate(() => window.__menuEvents.splice(0)), [
      { action: 'quote-in-reply', text: 'Plain a link inside' },
      { action: 'reply' }, { action: 'forward' }, { action: 'print' }, { action: 'view-raw-source' },
    ]);
  });

  await t.test('reader-frame requests are taken from the reader frame only', async () => {
    await page.evaluate(() => {
      const make = (parent, name) => {
        const f = document.createElement('iframe');
        f.name = name;
        f.setAttribute('sandbox', 'allow-scripts');
        f.srcdoc = '<p>frame</p>';
        parent.appendChild(f);
      };
      make(document.getElementById('reader-iframe-container'), 'reader');
      make(document.body, 'foreign');
      const same = document.createElement('iframe');
      same.name = 'same-origin';
      document.body.appendChild(same);
    });
    await page.waitForFunction(() => document.querySelectorAll('iframe[name]').length === 3);
    const frame = (name) => page.frames().find((f) => f.name() === name);
    await eventually(() => ['reader', 'foreign', 'same-origin'].every(frame), 'the three frames');
    const post = (name, msg) => frame(name).evaluate((m) => parent.postMessage({ type: 'pelago:iframe-contextmenu', ...m }, '*'), msg);

    for (const name of ['foreign', 'same-origin']) {
      assert.deepEqual(await popupsAfter(s, () => post(name, { tagName: 'a', href: 'https://evil.example/' })), [], name);
    }
    const cases = [
      [{ tagName: 'p' }, null, 'reader'],
      [{ tagName: 'p' }, '#fx-plain', 'selection'], // nothing selected in the frame: the page's selection
      [{ tagName: 'p', selection: 'frame words' }, null, 'selection'],
      [{ tagName: 'textarea', selection: 'x' }, null, 'editable'],
      [{ tagName: 'span', href: 'https://example.org/a' }, null, 'link'],
      [{ tagName: 'img', src: 'https://example.org/i.png' }, null, 'remoteImage'],
      [{ tagName: 'img', src: `data:image/png;base64,${PNG_1PX}` }, null, 'image'],
      // An address of our own origin in a message was written by its sender.
      [{ tagName: 'img', src: `${server.origin}/img/icon-152.png` }, null, 'remoteImage'],
    ];
    for (const [msg, pageSelection, kind] of cases) {
      await select(page, pageSelection);
      const popups = await popupsAfter(s, async () => {
        await post('reader', msg);
        await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
      });
      assert.deepEqual(popups, [MENUS[kind]], JSON.stringify(msg));
    }
    await select(page, null);
  });

  await t.test('a message link opens only through Link Protection; a page link through the opener', async () => {
    await s.bridge.clear();
    await page.evaluate(() => window.__handleNativeContextMenu(null, {
      tagName: 'A', href: 'https://bank.example.evil/login', src: '',
      closest: (q) => (q === 'a[href]' ? { href: 'https://bank.example.evil/login', text: 'www.bank.example.com' } : null),
    }, ''));
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
    await s.bridge.click('Open Link in Browser');
    assert.deepEqual(await page.evaluate(() => window.__menuEvents.splice(0)),
      [{ action: 'open-link', href: 'https://bank.example.evil/login', text: 'www.bank.example.com' }]);
    // The reader's Link Protection takes it: it names the destination, cautions
    // on the other address the link shows, and nothing opens until the user says so.
    await page.waitForSelector('#safe-link-modal', { state: 'visible' });
    assert.equal(await page.textContent('#safe-link-url'), 'https://bank.example.evil/login');
    assert.equal(await page.locator('#safe-link-warning-box').isVisible(), true);
    await page.click('#btn-cancel-safe-link');
    await page.waitForSelector('#safe-link-modal', { state: 'hidden' });
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);

    await page.click('#fx-link', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.calls.filter((c) => c.op === 'menu.popup').length === 2);
    await s.bridge.click('Open Link in Browser');
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'opener.openUrl'));
    assert.deepEqual((await s.bridge.calls('opener.openUrl')).map((c) => c.url), [`${server.origin}/docs/page.html`]);
  });

  await t.test('of two quick requests only the second pops up', async () => {
    await s.bridge.clear();
    await page.evaluate(() => {
      window.__handleNativeContextMenu({ preventDefault() {}, target: document.getElementById('fx-link') });
      window.__handleNativeContextMenu({ preventDefault() {}, target: document.getElementById('fx-img') });
    });
    await page.waitForFunction(() => window.__bridgeStub.calls.filter((c) => c.op === 'menu.new').length === 2);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    assert.deepEqual((await s.bridge.calls('menu.popup')).map((c) => c.items), [MENUS.image]);
  });

  await t.test('an editing item the shell cannot make becomes a plain item; a failed separator is left out', async () => {
    await s.bridge.setRule('menu.PredefinedMenuItem:Cut', { fail: 'no such item' });
    await s.bridge.setRule('menu.PredefinedMenuItem:Separator', { fail: 'no such item' });
    await s.bridge.clear();
    await page.click('#fx-search', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
    await s.bridge.setRule('menu.PredefinedMenuItem:Cut', null);
    await s.bridge.setRule('menu.PredefinedMenuItem:Separator', null);
    assert.deepEqual((await s.bridge.calls('menu.popup')).map((c) => c.items), [['Undo', 'Redo', 'Cut', 'Copy', 'Paste', 'SelectAll']]);
    const cut = (await s.bridge.calls('menu.new'))[0].items.find((i) => i.text === 'Cut');
    assert.equal(cut.kind, 'plain');
  });

  await t.test('the shell\'s menu-click event runs the editing command of a predefined item', async () => {
    await page.focus('#fx-area');
    await page.evaluate(() => { const a = document.getElementById('fx-area'); a.setSelectionRange(0, 0); });
    await s.bridge.emit('menu-click', { id: 'SelectAll' });
    assert.deepEqual(await page.evaluate(() => { const a = document.getElementById('fx-area'); return [a.selectionStart, a.selectionEnd]; }), [0, 9]);
  });

  await t.test('Save Image As: shell file, cancelled, refused write, unfetchable image', async () => {
    await select(page, null);
    await page.evaluate(() => document.activeElement.blur());
    const icon = fs.readFileSync(path.join(REPO, 'dist/img/icon-152.png'));
    const saveVia = async (src, rules) => {
      await s.bridge.clear();
      for (const [k, v] of Object.entries(rules)) await s.bridge.setRule(k, v);
      await page.evaluate((u) => { window.__anchors = []; document.getElementById('fx-img').src = u; }, src);
      await page.click('#fx-img', { button: 'right' });
      await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
      assert.equal(await s.bridge.click('Save Image As…'), true);
      await page.waitForFunction(() => window.__anchors.length > 0
        || window.__bridgeStub.calls.some((c) => c.op === 'fs.writeFile')
        || window.__bridgeStub.calls.some((c) => c.op === 'dialog.save' && c.__settled));
      await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
      for (const k of Object.keys(rules)) await s.bridge.setRule(k, null);
      return {
        dialog: (await s.bridge.calls('dialog.save')).map((c) => c.options),
        writes: (await s.bridge.calls('fs.writeFile')).map((c) => [c.path, c.data.bytes]),
        anchors: await page.evaluate(() => window.__anchors.map((a) => ({ blob: a.href.startsWith('blob:'), href: a.href, download: a.download }))),
      };
    };
    // A cancelled dialog leaves no trace to wait for: mark its call settled.
    await page.evaluate(() => {
      const save = window.__PELAGO_BRIDGE__.dialog.save;
      window.__PELAGO_BRIDGE__.dialog.save = (o) => save(o).finally(() => {
        const calls = window.__bridgeStub.calls.filter((c) => c.op === 'dialog.save');
        calls[calls.length - 1].__settled = true;
      });
    });
    const dialogOptions = { title: 'Save Image As…', defaultPath: 'icon-152.png', filters: [{ name: 'Image', extensions: ['png'] }] };

    let r = await saveVia('/img/icon-152.png', { 'dialog.save': { answer: '/home/u/Pictures/icon.png' } });
    assert.deepEqual(r, { dialog: [dialogOptions], writes: [['/home/u/Pictures/icon.png', icon.length]], anchors: [] });

    r = await saveVia('/img/icon-152.png', { 'dialog.save': { answer: null } });
    assert.deepEqual(r, { dialog: [dialogOptions], writes: [], anchors: [] });

    // A refused place is said in the window, whether the dialog or the write
    // refused it; no download stands in (the window refuses those).
    const refusal = 'The file was not saved: Pelago Mail saves only into your Downloads, Documents, Desktop or Pictures folder.';
    const refusalShown = () => page.waitForFunction((t) => [...document.querySelectorAll('.pelago-toast')]
      .some((e) => e.textContent === t && e.remove() === undefined), refusal);
    r = await saveVia('/img/icon-152.png', { 'dialog.save': { answer: '/etc/icon.png' }, 'fs.writeFile': { fail: 'forbidden path' } });
    assert.equal(r.writes.length, 1);
    assert.deepEqual(r.anchors, []);
    await refusalShown();
    r = await saveVia('/img/icon-152.png', { 'dialog.save': { fail: 'forbidden path: /etc/icon.png' } });
    assert.deepEqual([r.writes, r.anchors], [[], []]);
    await refusalShown();

    // Our own address that cannot be fetched comes as a file of its own.
    const src = `${server.origin}/img/nothere.png`;
    r = await saveVia(src, {});
    assert.deepEqual(r, { dialog: [], writes: [], anchors: [{ blob: false, href: src, download: 'nothere.png' }] }, src);
  });

  await t.test('an image of another site is never saved, loaded or linked to: the menu says so', async () => {
    await s.bridge.clear();
    const remote = 'http://192.0.2.1/remote.png';
    await page.evaluate((u) => { window.__anchors = []; document.getElementById('fx-img').src = u; }, remote);
    await page.click('#fx-img', { button: 'right' });
    await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
    assert.deepEqual((await s.bridge.calls('menu.popup')).map((c) => c.items), [MENUS.remoteImage]);
    const items = await page.evaluate(() => window.__bridgeStub.menus.at(-1).items.map((i) => [i.text, i.enabled]));
    assert.deepEqual(items, [[MENUS.remoteImage[0], false], [MENUS.remoteImage[1], true]]);
    assert.equal(await s.bridge.click('Save Image As…'), false);
    // No download link to another site is ever clicked, whoever asks.
    assert.equal(await page.evaluate((u) => window.PelagoFiles.downloadLink(u, 'x.png'), remote), false);
    assert.deepEqual(await page.evaluate(() => window.__anchors), []);
    assert.deepEqual(await s.bridge.calls('dialog.save'), []);
  });

  await t.test('Save Image As proposes a clean file name', async () => {
    const png = Buffer.from(PNG_1PX, 'base64');
    await page.route((url) => /\/(img\/(My%20Photo|\.\.|bad)|api\/attachment\.php)/.test(url.href),
      safeRoute((route) => route.fulfill({ status: 200, contentType: 'image/png', body: png })));
    const cases = [
      ['/img/My%20Photo.JPG', 'My Photo.JPG', 'jpg'],
      ['/api/attachment.php?uid=3&part=2', 'image.png', 'png'],
      // A name that carries a path is cut to its last component, hidden-file dots and controls gone.
      ['/img/..%2F..%2F.config%2Fautostart%2F%0Aevil.png', 'evil.png', 'png'],
      ['/img/..%5C..%5CStart%20Menu%5Cevil.gif', 'evil.gif', 'gif'],
      ['/img/..%2F..%2Fevil%0A%5C.png', 'image.png', 'png'],
      ['/img/bad%E0%A4%A.png', 'image.png', 'png'],
    ];
    for (const [src, name, ext] of cases) {
      await s.bridge.clear();
      await s.bridge.setRule('dialog.save', { answer: null });
      await page.evaluate((u) => { document.getElementById('fx-img').src = u; }, src);
      await page.click('#fx-img', { button: 'right' });
      await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
      assert.equal(await s.bridge.click('Save Image As…'), true);
      await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'dialog.save'));
      const [call] = await s.bridge.calls('dialog.save');
      assert.deepEqual([call.options.defaultPath, call.options.filters[0].extensions], [name, [ext]], src);
    }
    await s.bridge.setRule('dialog.save', null);
    await page.unrouteAll({ behavior: 'wait' });
  });

  await t.test('Copy Image copies an inline image and leaves the clipboard alone on an error status', async () => {
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.bringToFront();
    const clipboardTypes = () => page.evaluate(async () => (await navigator.clipboard.read()).flatMap((i) => i.types));
    const copy = async (selector) => {
      await page.click(selector, { button: 'right' });
      await page.waitForFunction(() => window.__bridgeStub.calls.some((c) => c.op === 'menu.popup'));
      assert.equal(await s.bridge.click('Copy Image'), true);
    };
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await s.bridge.clear();
    await copy('#fx-data-img');
    // The copy is asynchronous: poll the clipboard for up to 10 s (waitForFunction
    // takes a returned promise as a truthy answer, so it cannot wait on one).
    await page.evaluate(async () => {
      for (let i = 0; i < 200 && !(await navigator.clipboard.read()).some((x) => x.types.includes('image/png')); i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
    });
    assert.deepEqual(await clipboardTypes(), ['image/png']);

    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.evaluate(() => { document.getElementById('fx-img').src = '/img/missing.png'; });
    await s.bridge.clear();
    const warned = page.waitForEvent('console', (m) => m.text().includes('copy image failed'));
    await copy('#fx-img');
    await warned;
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
  });

  await t.test('without a bridge with native menus the web view keeps its own menu', async () => {
    for (const bridge of [{ absent: true }, { omit: ['menu.PredefinedMenuItem'] }]) {
      const plain = await openPage(browser, server, '/index.html', { bridge });
      await plain.page.evaluate(() => {
        window.__prevented = [];
        window.addEventListener('contextmenu', (e) => window.__prevented.push(e.defaultPrevented));
      });
      await plain.page.click('#pelago-reader-pane', { button: 'right' });
      assert.deepEqual(await plain.page.evaluate(() => [window.__prevented, typeof window.__handleNativeContextMenu]),
        [[false], 'undefined'], JSON.stringify(bridge));
      await plain.close();
    }
  });
});
