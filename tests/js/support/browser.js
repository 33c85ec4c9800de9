'use strict';
// Debian's Chromium driven through playwright-core, and one helper that opens
// a page of the API server with the bridge stub in place, a log of every
// request (anything not bound for the page's own origin is recorded and
// refused, so nothing leaves the machine), the console and page errors.
const path = require('node:path');
const { chromium } = require('playwright-core');
const { installBridgeStub, bridgeOf } = require('./bridge-stub');
const { screenshotDir, STEP_LIMIT_MS } = require('./env');

const CHROMIUM = '/usr/bin/chromium';
// Frames (the sandboxed message body among them) stay in the page's process,
// as in the WebKitGTK the product ships on: Chromium's out-of-process frames
// now and then take a click meant for a dialog just drawn over them, routed by
// stale hit-test data. (A second --disable-features would replace Playwright's.)
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-site-isolation-trials'];

// A route may be settled before its handler acts on it: when a page's route
// is removed while one of its requests is in flight, Playwright lets the
// request go on at once, while the page's handler still holds it (or has yet
// to fall back to the context's routes); that late answer finds it handled.
// A closed page fails every answer. Neither says anything about the page
// under test.
const SETTLED_ELSEWHERE = /Route is already handled|Target page, context or browser has been closed/;

/**
 * `handler` made safe for a route that another handler or a closed page
 * settled first: those failures are absorbed, so its promise (which
 * Playwright leaves unobserved) rejects only for a fault of the handler.
 */
function safeRoute(handler) {
  return (route, request) => Promise.resolve().then(() => handler(route, request)).catch((e) => {
    if (!SETTLED_ELSEWHERE.test(String(e && e.message))) throw e;
  });
}

function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

/**
 * Opens `path` of the server in a fresh context.
 * options: viewport {width, height}; bridge (stub options, origin filled in;
 * {absent: true} for a plain browser); session (false: do not hand the
 * page the server jar's cookies, which it gets by default); colorScheme; reducedMotion; timezoneId;
 * init (a function run before page scripts); ignoreHTTPSErrors (for a
 * loopback HTTPS server holding the test CA's certificate, which Chromium
 * does not know).
 */
async function openPage(browser, server, urlPath = '/index.html', options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1200, height: 800 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    ...(options.ignoreHTTPSErrors ? { ignoreHTTPSErrors: true } : {}),
  });
  // Every step of every page in this context waits up to the one shared limit.
  context.setDefaultTimeout(STEP_LIMIT_MS);
  context.setDefaultNavigationTimeout(STEP_LIMIT_MS);
  const requests = [];
  const foreign = [];
  await context.route('**/*', safeRoute((route) => {
    const url = route.request().url();
    requests.push(url);
    if (url.startsWith(server.origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    foreign.push(url);
    return route.abort('blockedbyclient');
  }));
  await installBridgeStub(context, { origin: server.origin, ...(options.bridge || {}) });
  if (options.init) await context.addInitScript(options.init);
  if (options.session !== false) await server.shareSession(context);
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(e));
  if (urlPath !== null) await page.goto(server.url(urlPath), { waitUntil: 'load' });
  return {
    context, page, requests, foreign, consoleLines, pageErrors,
    bridge: bridgeOf(page),
    // Tests may close the browser first (their after-hooks run in the order they were added).
    close: () => context.close().catch((e) => { if (!/has been closed/.test(String(e && e.message))) throw e; }),
  };
}

/** Saves a full-viewport screenshot under the screenshot folder; returns its path. */
async function screenshot(page, name) {
  const file = path.join(screenshotDir(), name.replace(/[^\w.-]+/g, '_') + '.png');
  await page.screenshot({ path: file });
  return file;
}

/**
 * The icons a page shows that are not drawn from a symbol of its own sprite
 * (a reference to another document, or to nothing), each as its href; and
 * how many icons were looked at.
 */
function iconsNotFromOwnSprite(page) {
  return page.evaluate(() => {
    const uses = [...document.querySelectorAll('use')];
    const wrong = uses.map((u) => u.getAttribute('href') || u.getAttribute('xlink:href') || '').filter((href) => {
      const target = href.startsWith('#') ? document.getElementById(href.slice(1)) : null;
      return !target || target.localName !== 'symbol' || !target.firstElementChild;
    });
    return { looked: uses.length, wrong };
  });
}

module.exports = { launchBrowser, openPage, screenshot, safeRoute, iconsNotFromOwnSprite, CHROMIUM, STEP_LIMIT_MS };
