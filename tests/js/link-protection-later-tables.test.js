'use strict';
// The fourth and fifth tables of links (each written without reading Link
// Protection) come through Dovecot and the real back end into the reader,
// and each link is clicked where it is drawn. Per table, at most 2 of its
// look-alikes may open without the caution and at most 3 of its ordinary
// links may get it; each run prints the counts and the rows missed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

const MISSED_AT_MOST = 2;
const FALSE_ALARMS_AT_MOST = 3;
const TABLES = [
  { label: 'fifth table', ...require('./fixtures/link-protection-fifth-cases') },
  { label: 'fourth table', ...require('./fixtures/link-protection-fourth-cases') },
];
const attribute = (v) => String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;');
const rowHtml = ([, html, href, , attrs, around], id) => {
  const link = `<a id="${id}" href="${attribute(href)}"${attrs ? ' ' + attrs : ''}>${html}</a>`;
  return `<div style="margin:8px 0">${around ? around.replace('{link}', link) : link}</div>`;
};

/** Clicks a link at the start of its first drawn box, inside the reader's frame. */
async function clickDrawn(page, link, frame) {
  const at = await link.evaluate((a) => {
    a.scrollIntoView({ block: 'center' });
    const range = document.createRange();
    range.selectNodeContents(a);
    const boxes = [...a.getClientRects(), ...range.getClientRects(), ...[...a.querySelectorAll('*')].map((e) => e.getBoundingClientRect())];
    const r = boxes.find((b) => b.width >= 2 && b.height >= 2 && b.right > 0 && b.bottom > 0);
    if (!r) throw new Error(`nothing drawn to click: ${a.outerHTML.slice(0, 300)}`);
    const y = (r.top + r.bottom) / 2;
    for (let x = Math.max(r.left, 0) + 1; x < r.right; x += 4) {
      const hit = document.elementFromPoint(x, y);
      if (hit && a.contains(hit)) return { x, y };
    }
    return { x: Math.max(r.left, 0) + Math.min(r.width, 12) / 2, y };
  });
  const offset = await frame.boundingBox();
  await page.mouse.click(offset.x + at.x, offset.y + at.y);
}

/** Reads the dialog for one link, then cancels it: [address, caution shown], or null when no dialog came. */
async function dialogOf(page) {
  try {
    await page.locator('#safe-link-modal').waitFor({ state: 'visible', timeout: 15000 });
  } catch {
    return null;
  }
  const shown = [await page.textContent('#safe-link-url'), await page.locator('#safe-link-warning-box').isVisible()];
  await page.click('#btn-cancel-safe-link');
  await page.locator('#safe-link-modal').waitFor({ state: 'hidden' });
  return shown;
}

test('links of the later tables caution as they are drawn, in the reader', async (t) => {
  const browser = await launchBrowser();
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  t.after(async () => { await browser.close(); await server.stop(); await dovecot.stop(); });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  for (const [n, { label, DECEPTIVE, ORDINARY }] of TABLES.entries()) {
    const html = [...DECEPTIVE, ...ORDINARY].map((row, i) => rowHtml(row, `r${i}`)).join('\n');
    await dovecot.append(user, 'INBOX', ['From: News <news@example.org>', `To: ${user}@example.com`, `Subject: ${label}`,
      `Date: Mon, 7 Dec 2026 10:1${n}:00 +0000`, 'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8',
      'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;

  const failures = [];
  for (const { label, DECEPTIVE, ORDINARY } of TABLES) {
    const s = await openPage(browser, server, '/index.html', { session: true, reducedMotion: 'reduce' });
    await s.page.evaluate((h) => window.webmailClient.openMessage(h), listed.find((x) => x.subject === label));
    const frame = s.page.locator('#reader-iframe-container iframe');
    await frame.waitFor();
    const rows = [...DECEPTIVE, ...ORDINARY];
    const missed = [];
    const alarms = [];
    const unlinked = [];
    const undialogued = [];
    for (const [i, row] of rows.entries()) {
      const link = s.page.frameLocator('#reader-iframe-container iframe').locator(`#r${i}`);
      await link.waitFor({ state: 'attached' });
      const href = await link.evaluate((a) => (a.hasAttribute('href') ? a.href : null));
      if (href === null) { unlinked.push(row[0]); continue; }
      await clickDrawn(s.page, link, frame);
      const shown = await dialogOf(s.page);
      // A click that brings no dialog opens nothing (checked below), so it is no miss.
      if (shown === null) { undialogued.push(row[0]); continue; }
      const [address, caution] = shown;
      assert.equal(address, href, row[0]);
      if (row[3] && !caution) missed.push(row[0]);
      if (!row[3] && caution) alarms.push(row[0]);
    }
    // Counted by what each row expects: a trick the sanitiser undoes needs no caution.
    const lookAlikes = rows.filter((row) => row[3]).length;
    t.diagnostic(`${label}: ${missed.length} of ${lookAlikes} look-alikes opened without the caution`
      + `${missed.length ? ` (${missed.join('; ')})` : ''}, ${alarms.length} of ${rows.length - lookAlikes} ordinary links cautioned`
      + `${alarms.length ? ` (${alarms.join('; ')})` : ''}${unlinked.length ? `; no link left: ${unlinked.join('; ')}` : ''}`
      + `${undialogued.length ? `; clicked where drawn, no dialog: ${undialogued.join('; ')}` : ''}`);
    if (missed.length > MISSED_AT_MOST) failures.push(`${label}: look-alikes without the caution: ${missed.join('; ')}`);
    if (alarms.length > FALSE_ALARMS_AT_MOST) failures.push(`${label}: ordinary links cautioned: ${alarms.join('; ')}`);
    assert.deepEqual(await s.bridge.calls('opener.openUrl'), []);
    assert.deepEqual(s.pageErrors, []);
    await s.close();
  }
  assert.equal(failures.join('\n'), '');
});
