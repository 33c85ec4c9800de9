'use strict';
// Content never reaches the API, in Chromium against the real back end: a
// page of our own origin loads API addresses as images, style sheets, fonts,
// media and frames, through escaped url(), image-set(), a custom property
// and a redirect from another loopback port, and every one is refused with
// the session in hand; the page's own fetch and an image load of the image
// action are answered. (content-loads-webkit.test.js: the same in WebKitGTK.)
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, safeRoute } = require('./support/browser');
const { startContentPage, settledAnswers, problems } = require('./support/content-loads');

test('content loads of API addresses are refused in Chromium', async (t) => {
  const browser = await launchBrowser();
  const fixture = await startContentPage();
  t.after(async () => { await browser.close(); await fixture.stop(); });
  const s = await openPage(browser, fixture.server, null, { session: false });
  await s.context.route(`${fixture.redirector.origin}/**`, safeRoute((route) => route.continue()));
  const loads = [];
  s.page.on('response', (r) => loads.push({ url: r.url(), status: r.status() }));
  await s.page.goto(fixture.url);
  const answers = await settledAnswers(() => loads);
  assert.deepEqual(problems(answers), [], JSON.stringify(answers));
  await s.close();
});
