'use strict';
// Themed dialogs on the real mail page: every closer of every operation,
// replacing a dialog while it is open or closing, focus, defaults and
// escaping (texts from mail never become markup).
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, screenshot } = require('./support/browser');
const { startApiServer } = require('./support/api-server');

// Opens a dialog and keeps its settled result in window.__dialogResults[name].
function open(page, name, op, options) {
  return page.evaluate(([n, o, opts]) => {
    window.__dialogResults = window.__dialogResults || {};
    window.PelagoDialog[o](opts).then((r) => { window.__dialogResults[n] = { value: r === undefined ? '__undefined__' : r }; });
  }, [name, op, options]);
}
async function result(page, name) {
  await page.waitForFunction((n) => window.__dialogResults && n in window.__dialogResults, name);
  const r = await page.evaluate((n) => window.__dialogResults[n].value, name);
  return r === '__undefined__' ? undefined : r;
}
const settledYet = (page, name) => page.evaluate((n) => !!(window.__dialogResults && n in window.__dialogResults), name);

const CLOSERS = {
  right: (p) => p.click('.pelago-dialog-actions button:last-child'),
  left: (p) => p.click('.pelago-dialog-actions button:first-child'),
  backdrop: (p) => p.mouse.click(5, 5),
  escape: (p) => p.keyboard.press('Escape'),
  enter: (p) => p.keyboard.press('Enter'),
};

const CASES = [
  // operation, options, closer, result
  ['confirm', 'Sure?', 'right', true],
  ['confirm', 'Sure?', 'left', false],
  ['confirm', 'Sure?', 'backdrop', false],
  ['confirm', 'Sure?', 'escape', false],
  ['confirm', 'Sure?', 'enter', true], // focus starts on Confirm
  ['confirm', { message: 'Delete?', danger: true }, 'enter', false], // focus starts on Cancel
  ['alert', 'Done', 'right', undefined],
  ['alert', 'Done', 'backdrop', undefined],
  ['alert', 'Done', 'escape', undefined],
  ['alert', 'Done', 'enter', undefined],
  ['prompt', { defaultValue: ' typed ' }, 'right', ' typed '],
  ['prompt', { defaultValue: 'x' }, 'left', null],
  ['prompt', { defaultValue: 'x' }, 'backdrop', null],
  ['prompt', { defaultValue: 'x' }, 'escape', null],
  ['prompt', { defaultValue: 'from enter' }, 'enter', 'from enter'],
  ['prompt', {}, 'right', ''],
];

test('themed dialogs', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  await server.setupUnlocked(); // no lock screen over the frame
  const s = await openPage(browser, server);
  const page = s.page;
  t.after(async () => { await s.close(); await browser.close(); await server.stop(); });
  const gone = () => page.waitForFunction(() => !document.querySelector('.pelago-dialog-backdrop'));

  await t.test('operation × closer → result', async () => {
    for (const [i, [op, options, closer, expected]] of CASES.entries()) {
      await open(page, `case${i}`, op, options);
      await page.waitForSelector('.pelago-dialog-backdrop.visible');
      await CLOSERS[closer](page);
      assert.equal(await result(page, `case${i}`), expected, `${op} ${JSON.stringify(options)} by ${closer}`);
      await gone();
    }
  });

  await t.test('a dialog replaced while open gives its cancel result; one replaced while closing its own', async () => {
    await open(page, 'first', 'confirm', 'First?');
    await open(page, 'second', 'prompt', { defaultValue: 'kept' });
    assert.equal(await result(page, 'first'), false);
    assert.equal(await page.locator('.pelago-dialog-backdrop').count(), 1);
    await page.click('#pdialog-btn-confirm'); // "second" starts closing
    await open(page, 'third', 'alert', 'Third');
    assert.equal(await page.locator('.pelago-dialog-backdrop').count(), 1, 'the closing dialog is removed at once');
    assert.equal(await result(page, 'second'), 'kept');
    await page.keyboard.press('Escape');
    assert.equal(await result(page, 'third'), undefined);
    await gone();
    assert.equal(await page.evaluate(() => window.PelagoDialog.activeDialog), null);
  });

  await t.test('after a click closed a dialog, Enter in another field is not taken', async () => {
    await open(page, 'clicked', 'prompt', { defaultValue: 'a' });
    await page.click('#pdialog-btn-cancel');
    assert.equal(await result(page, 'clicked'), null);
    const prevented = await page.evaluate(() => {
      const f = document.createElement('input');
      document.body.appendChild(f);
      f.focus();
      let taken = null;
      f.addEventListener('keydown', (e) => { taken = e.defaultPrevented; });
      f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      f.remove();
      return taken;
    });
    assert.equal(prevented, false);
  });

  await t.test('defaults, icons and focus', async () => {
    const look = () => page.evaluate(() => ({
      title: document.querySelector('#pdialog-title').textContent,
      message: document.querySelector('.pelago-dialog-message') && document.querySelector('.pelago-dialog-message').textContent,
      buttons: [...document.querySelectorAll('.pelago-dialog-btn')].map((b) => `${b.id}:${b.textContent}:${b.className.split(' ').pop()}`),
      icon: document.querySelector('.pelago-dialog-icon use').getAttribute('href').split('#icon-')[1],
      box: document.querySelector('.pelago-dialog-icon').classList.contains('danger') ? 'danger' : 'gold',
      focus: document.activeElement.id,
      role: document.querySelector('.pelago-dialog-card').getAttribute('role'),
    }));
    const cases = [
      ['confirm', 'Proceed?', { title: 'Confirm Action', message: 'Proceed?', icon: 'help-circle', box: 'gold', focus: 'pdialog-btn-confirm',
        buttons: ['pdialog-btn-cancel:Cancel:pelago-dialog-btn-cancel', 'pdialog-btn-confirm:Confirm:pelago-dialog-btn-confirm'] }],
      ['confirm', { danger: true, icon: 'success' }, { title: 'Confirm Action', message: 'Are you sure you want to continue?', icon: 'trash-2',
        box: 'danger', focus: 'pdialog-btn-cancel',
        buttons: ['pdialog-btn-cancel:Cancel:pelago-dialog-btn-cancel', 'pdialog-btn-confirm:Confirm:pelago-dialog-btn-danger'] }],
      ['alert', { type: 'error', message: 'Bad' }, { title: 'Notice', message: 'Bad', icon: 'x-circle', box: 'danger', focus: 'pdialog-btn-ok',
        buttons: ['pdialog-btn-ok:OK:pelago-dialog-btn-confirm'] }],
      ['alert', { type: 'success' }, { title: 'Notice', message: '', icon: 'check-circle', box: 'gold', focus: 'pdialog-btn-ok',
        buttons: ['pdialog-btn-ok:OK:pelago-dialog-btn-confirm'] }],
      ['alert', { type: 'warning' }, { title: 'Notice', message: '', icon: 'help-circle', box: 'gold', focus: 'pdialog-btn-ok',
        buttons: ['pdialog-btn-ok:OK:pelago-dialog-btn-confirm'] }],
      ['prompt', {}, { title: 'Input Required', message: null, icon: 'edit-3', box: 'gold', focus: 'pdialog-input',
        buttons: ['pdialog-btn-cancel:Cancel:pelago-dialog-btn-cancel', 'pdialog-btn-confirm:OK:pelago-dialog-btn-confirm'] }],
    ];
    for (const [op, options, expected] of cases) {
      await open(page, 'look', op, options);
      await page.waitForSelector('.pelago-dialog-backdrop.visible');
      assert.deepEqual(await look(), { ...expected, role: 'dialog' }, `${op} ${JSON.stringify(options)}`);
      await page.keyboard.press('Escape');
      await gone();
    }
    await open(page, 'selected', 'prompt', { defaultValue: 'whole', inputType: 'password' });
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.deepEqual(await page.evaluate(() => {
      const f = document.getElementById('pdialog-input');
      return [f.type, f.selectionStart, f.selectionEnd];
    }), ['password', 0, 5]);
    await page.keyboard.press('Escape');
    await gone();
  });

  await t.test('titles, buttons, values and messages are text; only explicit HTML is markup, and sanitised', async () => {
    const hostile = '<img src=x onerror="window.__ran=1"><b>b</b>"\'&';
    await open(page, 'esc', 'prompt', {
      title: hostile, message: hostile, defaultValue: hostile, placeholder: hostile, confirmText: hostile, cancelText: '<i>c</i>',
    });
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    const seen = await page.evaluate(() => ({
      title: document.getElementById('pdialog-title').textContent,
      message: document.querySelector('.pelago-dialog-message').textContent,
      value: document.getElementById('pdialog-input').value,
      placeholder: document.getElementById('pdialog-input').placeholder,
      confirm: document.getElementById('pdialog-btn-confirm').textContent,
      cancel: document.getElementById('pdialog-btn-cancel').textContent,
      elements: document.querySelectorAll('.pelago-dialog-card img, .pelago-dialog-card b, .pelago-dialog-card i').length,
    }));
    assert.deepEqual(seen, { title: hostile, message: hostile, value: hostile, placeholder: hostile, confirm: hostile, cancel: '<i>c</i>', elements: 0 });
    await page.keyboard.press('Enter');
    assert.equal(await result(page, 'esc'), hostile);
    await gone();

    await open(page, 'html', 'confirm', { messageHtml: 'Delete <strong>3</strong> messages?<img src=x onerror="window.__ran=1">' });
    await page.waitForSelector('.pelago-dialog-backdrop.visible');
    assert.equal(await page.locator('.pelago-dialog-message strong').textContent(), '3');
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => window.__ran), undefined, 'no script ran');
    await page.keyboard.press('Escape');
    await gone();
  });

  await t.test('screenshots of a danger confirmation and a prompt in both themes', async (tt) => {
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => { if (th === 'dark') document.documentElement.setAttribute('data-theme', 'dark'); else document.documentElement.removeAttribute('data-theme'); }, theme);
      await open(page, 'shot1', 'confirm', { title: 'Delete message', message: 'Delete “Quarterly report” from Ada Lovelace?', danger: true, confirmText: 'Delete' });
      await page.waitForSelector('.pelago-dialog-backdrop.visible');
      await page.waitForTimeout(250);
      await screenshot(page, `dialog-confirm-${theme}`);
      await open(page, 'shot2', 'prompt', { title: 'Save signature', message: 'Name this signature:', defaultValue: 'Work' });
      await page.waitForTimeout(250);
      const file = await screenshot(page, `dialog-prompt-${theme}`);
      tt.diagnostic(`screenshot: ${file}`);
      await page.keyboard.press('Escape');
      await gone();
    }
    assert.equal(await settledYet(page, 'shot1'), true);
  });
});
