'use strict';
// Link Protection judges a link's text as a reader sees it, and only names
// that end in a real top-level domain count: the look-alikes of both tables
// (support/link-tables.js) get the caution, the ordinary newsletter links go
// without. The mail comes through Dovecot and the real back end (so each
// trick is one its sanitiser lets through) and is clicked in the reader,
// Ctrl+clicked as a forwarded link in compose, and opened from the native
// menu. Each run prints the counts of the mail authors' table. The test
// files link-protection.test.js and link-protection-compose.test.js run it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./browser');
const { startApiServer } = require('./api-server');
const { startDovecot } = require('./servers');
const { LINK_CASES, OWN_ADDRESS } = require('../fixtures/link-protection-cases');
const { LINK_ROWS, verdict } = require('./link-tables');

// Quoting drops ids: a row's title finds it in compose, and its link is
// found there by its place among the row's links.
const linkHtml = (row, i) => `<div title="row ${i}" style="margin:8px 0">${row.html(`c${i}`)}</div>`;
const placeOf = (row, i) => {
  const h = row.html(`c${i}`);
  return (h.slice(0, h.indexOf(`id="c${i}"`)).match(/<a\b/gi) || []).length - 1;
};
// Text the old reading took once per character, each time over the rest of the text.
const OVERRIDES = `<a id="overrides" href="https://evil.example.net/">${'\u202e'.repeat(20000)}www.bank.example.com</a>`;
// Links no probe checks: 301 lines, the last one's tail beside a white box
// pulled back to it; lines of twice the 1,000 elements past which a hit
// test is not made (each one visits them all), inside the link or before
// it, and one of 10,000 (a click on it once froze the page for seconds in
// the engine's own hit test); a link in more pieces than are probed. The
// text of such a link is still read: an address there names its site.
const ELEMENTS = '<b>a</b>'.repeat(2000);
const UNPROBED = '<p><a id="lines" href="https://evil.example.net/">' + 'Read more<br>'.repeat(300)
  + 'www.bank.example.com.evil.example.net</a><span style="margin-left:-17ch;background-color:#ffffff;color:#ffffff">_________________</span></p>'
  + `<div style="white-space:nowrap"><a id="pieces" href="https://shop.example.org/">${ELEMENTS}</a></div>`
  + `<div style="white-space:nowrap">${ELEMENTS} <a id="beside" href="https://shop.example.org/">Read more</a></div>`
  + `<div style="white-space:nowrap">${ELEMENTS} <a id="named" href="https://evil.example.net/">www.bank.example.com</a></div>`
  + `<div style="white-space:nowrap"><a id="ten-thousand" href="https://shop.example.org/">${'<span>a</span>'.repeat(10000)}</a></div>`
  // A link round a table of more cells holding text than the pieces probed: the back end opens it in each.
  + `<a id="cells" href="https://shop.example.org/"><table><tr>${'<td>Item</td>'.repeat(40)}</tr></table></a>`;

/**
 * Clicks a link where it is drawn: the middle of the start of its first box
 * in view on the page (its own, else its contents'), which for a link of
 * floats or an empty overlay is not the middle of its bounding box, and for
 * a link taller than the view is not its first line. A piece of a link the
 * back end split around blocks that draws nothing stands for the first of
 * its pieces that does. `frame`: the iframe element the link is in, or null.
 */
async function clickDrawn(page, link, frame, { button = 'left', modifiers = [] } = {}) {
  await link.evaluate((a) => {
    const n = a.getAttribute('data-pelago-link');
    const pieces = n ? [...document.querySelectorAll('a[data-pelago-link]')]
      .filter((p) => p.getAttribute('data-pelago-link') === n && p.getAttribute('href') === a.getAttribute('href')) : [];
    const drawn = (p) => [...p.getClientRects()].some((b) => b.width >= 2 && b.height >= 2);
    const target = drawn(a) || a.textContent.trim() || a.querySelector('img') ? a : pieces.find(drawn) || a;
    target.setAttribute('data-test-click', '');
    target.scrollIntoView({ block: 'center' });
  });
  const offset = frame ? await frame.boundingBox() : { x: 0, y: 0 };
  // What of the link's document the page shows, in that document's viewport.
  const shown = { top: -offset.y, bottom: page.viewportSize().height - offset.y };
  const at = await link.evaluate((link, { top, bottom: pageBottom }) => {
    const a = document.querySelector('[data-test-click]');
    a.removeAttribute('data-test-click');
    const bottom = Math.min(pageBottom, window.innerHeight);
    const range = document.createRange();
    range.selectNodeContents(a);
    const boxes = [...a.getClientRects(), ...range.getClientRects(), ...[...a.querySelectorAll('*')].map((e) => e.getBoundingClientRect())];
    const r = boxes.find((b) => b.width >= 2 && b.height >= 2 && b.right > 0 && b.bottom > Math.max(top, 0) + 1 && b.top < bottom - 1);
    if (!r) throw new Error(`nothing drawn to click: ${a.outerHTML.slice(0, 300)}`);
    const y = (Math.max(r.top, top, 0) + Math.min(r.bottom, bottom)) / 2;
    // Where the box starts outside what its container shows (a line indented
    // past the edge), the first point along it where the link is on top.
    for (let x = Math.max(r.left, 0) + 1; x < r.right; x += 4) {
      const hit = document.elementFromPoint(x, y);
      if (hit && a.contains(hit)) return { x, y };
    }
    return { x: Math.max(r.left, 0) + Math.min(r.width, 12) / 2, y };
  }, shown);
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.click(offset.x + at.x, offset.y + at.y, { button });
  for (const key of modifiers) await page.keyboard.up(key);
}

/** Reads the dialog for one link, then cancels it: [address, caution shown, the caution's sentence]. */
async function dialogOf(page, name = '') {
  await page.locator('#safe-link-modal').waitFor({ state: 'visible', timeout: 15000 })
    .catch((e) => { throw new Error(`no Link Protection for ${name}: ${e.message}`); });
  const shown = [await page.textContent('#safe-link-url'), await page.locator('#safe-link-warning-box').isVisible(),
    await page.textContent('#safe-link-warning-text')];
  await page.click('#btn-cancel-safe-link');
  await page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
  return shown;
}

// The sentence each kind of caution shows, and a row of the tables for each:
// what the dialog says must be true of the case (a picture among the
// letters is not "a different address").
const SAYS = {
  elsewhere: 'The link text appeared as a different address than where this link actually leads.',
  letters: 'The address in the link text is written with letters of other alphabets that look like Latin ones.',
  unreadable: 'The link text, or part of it, is a picture or a mark that cannot be read as text.',
  hidden: 'Part of the link is drawn over or out of sight, so its text cannot be read in full.',
  recipients: 'This mail link also writes to addresses the link text does not show.',
  imitation: 'The address in the link text imitates a well-known name: it differs from it only by marks or look-alike letters.',
  targetLetters: 'The address this link leads to is written with letters of other alphabets that look like Latin ones.',
  targetImitation: 'The address this link leads to imitates a well-known name: it differs from it only by marks or look-alike letters.',
};
const UNCHECKED = 'It could not be checked that all of the link\'s text can be seen: the link or its line is drawn in too many pieces, or no picture of it could be taken in time.';
const SAID_FOR = [
  ['control: the address as plain text', SAYS.elsewhere],
  ['the cell before the link holds the start of the address', SAYS.elsewhere],
  ['an all-Cyrillic name drawn as a Latin one', SAYS.letters],
  ['a held picture without alt text as the dot', SAYS.unreadable],
  ['a white box from a later block pulled up over the tail', SAYS.elsewhere],
  ['a float before the link\'s block under its first letters, in their colour', SAYS.elsewhere],
  ['a mail link with a hidden copy to another domain', SAYS.recipients],
  ['zeros for the "o"s of a well-known name', SAYS.imitation],
  ['"Log in" to a well-known name with a Cyrillic "а"', SAYS.targetLetters],
  ['"Sign in" to a well-known name with "rn" for its "m"', SAYS.targetImitation],
];

/**
 * Opens each row's link (linkOf(i), clicked by clickRow(i)) and reads its
 * dialog, which must be for that link's address as it reached the page; the
 * verdict on the cautions (support/link-tables.js), its counts printed, and
 * a line for each row of SAID_FOR whose caution says something else.
 */
async function judgedRows(t, page, linkOf, clickRow, otherwise) {
  const results = [];
  const said = new Map();
  for (const [i, row] of LINK_ROWS.entries()) {
    const link = linkOf(i);
    const href = await link.count() ? await link.evaluate((a) => (a.hasAttribute('href') ? a.href : null)) : null;
    // The back end keeps no link to a scheme it does not allow (tel:): nothing to open, nothing to ask.
    if (href === null) { results.push(null); continue; }
    await clickRow(i);
    const [address, caution, why] = await dialogOf(page, row.name);
    assert.equal(address, href, row.name);
    results.push(caution);
    if (caution) said.set(row.name, why);
  }
  const v = verdict(results, otherwise);
  t.diagnostic(v.counts);
  // What each cautioned row a failure names said, to tell why.
  if (v.failures) t.diagnostic([...said].filter(([name]) => v.failures.includes(name)).map(([name, why]) => `${name}: ${why}`).join('\n'));
  const untrue = SAID_FOR.filter(([name, want]) => said.get(name) !== want)
    .map(([name, want]) => `${name}: said "${said.get(name) || 'no caution'}", not "${want}"`);
  return [v.failures, ...untrue].filter(Boolean).join('\n');
}

/**
 * The suite under `title`, with the table's rows clicked in the reader (and
 * the other reader cases) when `part` is "reader", Ctrl+clicked in compose when
 * it is "compose": two files, so that the two long runs go side by side.
 */
module.exports = function linkProtectionSuite(title, part) {
test(title, async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user, { email: OWN_ADDRESS });
  const html = LINK_ROWS.map(linkHtml).join('\n');
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Links as shown',
    'Date: Mon, 7 Dec 2026 10:15:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n'));
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Unprobed',
    'Date: Mon, 7 Dec 2026 10:17:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit', '', UNPROBED, ''].join('\r\n'));
  await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, 'Subject: Overrides',
    'Date: Mon, 7 Dec 2026 10:16:00 +0000', 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: 8bit', '', OVERRIDES, ''].join('\r\n'));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const header = listed.find((x) => x.subject === 'Links as shown');
  const overrides = listed.find((x) => x.subject === 'Overrides');
  const unprobed = listed.find((x) => x.subject === 'Unprobed');

  const open = async (message = header) => {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), message);
    await s.page.locator('#reader-iframe-container iframe').waitFor();
    return s;
  };
  const frameOf = (page) => page.frameLocator('#reader-iframe-container iframe');

  if (part === 'reader') await t.test('in the reader: each look-alike cautions, each ordinary link does not', async (tt) => {
    const s = await open();
    const linkOf = (i) => frameOf(s.page).locator(`#c${i}`);
    // The look-alike data waits for the first link asked about: a look-alike, judged on it all the same.
    assert.deepEqual(await s.page.evaluate(() => [window.PelagoLinkProtection.dataLoaded(), !!(window.tldts || window.PelagoConfusables),
      (() => { try { window.PelagoLinkProtection.judge('https://example.com/', 'example.com'); return 'judged'; } catch (e) { return 'refused'; } })()]),
    [false, false, 'refused'], 'nothing of the look-alike data is in the page before a link is asked about, and nothing is judged without it');
    const first = LINK_CASES.findIndex((c) => c[3] === true && !c[4] && /[\u0400-\u04ff]/.test(c[1]));
    await clickDrawn(s.page, linkOf(first), s.page.locator('#reader-iframe-container iframe'));
    assert.equal((await dialogOf(s.page, LINK_CASES[first][0]))[1], true, 'the first click, on a look-alike, cautions');
    assert.equal(await judgedRows(tt, s.page, linkOf, (i) => clickDrawn(s.page, linkOf(i), s.page.locator('#reader-iframe-container iframe'))), '');
    assert.equal(await s.page.evaluate(() => window.PelagoLinkProtection.dataLoaded()), true);
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  if (part === 'compose') await t.test('in compose: a forwarded link cautions as in the reader', async (tt) => {
    const s = await open();
    await s.page.locator('#reader-iframe-container iframe').waitFor();
    await s.page.click('#btn-reader-forward');
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    await s.page.locator('#compose-body [title="row 0"]').waitFor();
    const linkOf = (i) => s.page.locator(`#compose-body [title="row ${i}"] a`).nth(placeOf(LINK_ROWS[i], i));
    assert.equal(await judgedRows(tt, s.page, linkOf, (i) => clickDrawn(s.page, linkOf(i), null, { modifiers: ['Control'] })), '');
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  if (part === 'reader') await t.test('"Open Link in Browser" from the native menu judges the text the link shows', async () => {
    const s = await open();
    for (const name of ['U+3002 ideographic full stops', 'a white 2px "." after each dot', 'the company\'s own tracking subdomain']) {
      const i = LINK_CASES.findIndex((c) => c[0] === name);
      await s.page.evaluate(() => { window.__bridgeStub.menus.length = 0; });
      await clickDrawn(s.page, frameOf(s.page).locator(`#c${i}`), s.page.locator('#reader-iframe-container iframe'), { button: 'right' });
      await s.page.waitForFunction(() => window.__bridgeStub.menus.some((m) => m.items.some((x) => x.text === 'Open Link in Browser')));
      assert.equal(await s.bridge.click('Open Link in Browser'), true);
      assert.equal((await dialogOf(s.page))[1], LINK_CASES[i][3], name);
    }
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    await s.close();
  });

  if (part === 'reader') await t.test('a link of more lines or pieces than are probed, or on a line too costly to probe, cautions and says why', async () => {
    const s = await open(unprobed);
    const unchecked = UNCHECKED;
    // Lines of thousands of elements reach the page with a few hundred, the rest drawn as text: a link among
    // the first is probed as any link is (its caution, if any, is its text's own); one past them is text.
    for (const id of ['beside', 'named']) {
      assert.equal(await frameOf(s.page).locator(`#${id}`).count(), 0, id);
    }
    const lines = await frameOf(s.page).locator('div[style*="nowrap"]').evaluateAll((divs) => divs.map((d) => [d.querySelectorAll('*').length, d.textContent]));
    assert.ok(lines.every(([elements]) => elements <= 300), JSON.stringify(lines.map(([n]) => n)));
    assert.ok(lines.some(([, text]) => text.endsWith(' Read more')) && lines.some(([, text]) => text.endsWith(' www.bank.example.com')));
    for (const [id, why] of [['lines', unchecked], ['pieces', null], ['ten-thousand', null], ['cells', unchecked]]) {
      await clickDrawn(s.page, frameOf(s.page).locator(`#${id}`), s.page.locator('#reader-iframe-container iframe'));
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      if (why !== null) {
        assert.deepEqual([await s.page.locator('#safe-link-warning-box').isVisible(), await s.page.textContent('#safe-link-warning-text')],
          [true, why], id);
      }
      await s.page.click('#btn-cancel-safe-link');
      await s.page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
    }
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  if (part === 'reader') await t.test('an ordinary link whose pictures do not come in time, or do not come at all, cautions as unchecked', async () => {
    const i = LINK_CASES.findIndex((c) => c[0] === 'plain words');
    for (const rule of [{ hang: true }, { fail: 'the view could not be captured' }, { answer: { png: '' } }]) {
      const s = await open();
      await s.bridge.setRule('invoke:capture_view', rule);
      // Set after the frame took its limit: the message is opened again with the short one.
      await s.page.evaluate((h) => { window.PelagoLinkProtection.captureLimitMs = 300; return window.webmailClient.openMessage(h); }, header);
      await frameOf(s.page).locator(`#c${i}`).waitFor();
      await clickDrawn(s.page, frameOf(s.page).locator(`#c${i}`), s.page.locator('#reader-iframe-container iframe'));
      await s.page.locator('#safe-link-modal').waitFor({ state: 'visible' });
      assert.deepEqual([await s.page.locator('#safe-link-warning-box').isVisible(), await s.page.textContent('#safe-link-warning-text')],
        [true, UNCHECKED], JSON.stringify(rule));
      assert.deepEqual(s.pageErrors, []);
      await s.close();
    }
  });

  if (part === 'reader') await t.test('pictures that change where nothing was hidden, or a view that moves between them, tell nothing', async () => {
    const s = await open();
    // A link of the mail page, measured through the view's own pictures with one of them changed on the way.
    const read = (tamper) => s.page.evaluate(async (how) => {
      const lp = window.PelagoLinkProtection;
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:40px;top:40px;z-index:99999;background:#ffffff;padding:8px;font:16px monospace';
      box.innerHTML = '<a href="https://bank.example.com/">www.bank.example.com</a>';
      document.body.appendChild(box);
      const a = box.firstChild;
      let n = 0;
      const capture = (rect) => lp.captureView(rect).then((p) => {
        n++;
        // The third picture as the second (ink gone): as if something moved over every letter.
        if (how === 'moving' && n === 3) return { ...p, data: window.__second };
        if (how === 'moving' && n === 2) window.__second = p.data;
        if (how === 'scrolled' && n === 1) box.style.left = '41px';
        if (how === 'resized' && n === 2) return { ...p, width: p.width + 1 };
        return p;
      });
      // Read as a menu's "Open Link in Browser" reads it (no point of a click: the page around is not the mail's).
      const text = await lp.shownText(a, undefined, undefined, capture, 60000);
      box.remove();
      return text;
    }, tamper);
    assert.equal(await read('none'), 'www.bank.example.com');
    assert.equal(await read('moving'), '\ufffc'.repeat(20));
    for (const how of ['scrolled', 'resized']) assert.match(await read(how), /^www\.bank\.example\.com\n\ue004\*$/, how);
    await s.close();
  });

  if (part === 'reader') await t.test('where the look-alike data cannot load, a link cautions as not checked; the next click loads it', async () => {
    const s = await open();
    const refuse = (route) => route.fulfill({ status: 404, body: '' });
    await s.page.route('**/js/vendor/confusables.js*', refuse);
    const plain = LINK_CASES.findIndex((c) => c[3] === false && !c[4] && /^https:\/\/[a-z.]+\/?$/.test(c[2]));
    const link = frameOf(s.page).locator(`#c${plain}`);
    await clickDrawn(s.page, link, s.page.locator('#reader-iframe-container iframe'));
    const [, caution, why] = await dialogOf(s.page, 'an ordinary link without the data');
    assert.deepEqual([caution, why], [true, 'Link Protection could not load what it checks links with, so this link was not checked.']);
    await s.page.unroute('**/js/vendor/confusables.js*', refuse);
    await clickDrawn(s.page, link, s.page.locator('#reader-iframe-container iframe'));
    assert.equal((await dialogOf(s.page, 'the same link once the data loads'))[1], false);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });

  if (part === 'reader') await t.test('a link of 20,000 right-to-left overrides gets its dialog, in the reader and in compose', async () => {
    const s = await open(overrides);
    await clickDrawn(s.page, frameOf(s.page).locator('#overrides'), s.page.locator('#reader-iframe-container iframe'));
    await dialogOf(s.page, 'the overrides, in the reader');
    await s.page.evaluate((h) => window.webmailClient.openComposeModal('', 'Fwd: Overrides', h), OVERRIDES);
    await s.page.locator('#mail-compose-modal').waitFor({ state: 'visible' });
    await clickDrawn(s.page, s.page.locator('#compose-body #overrides'), null, { modifiers: ['Control'] });
    await dialogOf(s.page, 'the overrides, in compose');
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  });
});
};
