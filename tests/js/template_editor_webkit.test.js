// A smoke run of the template editor host page in WebKitGTK 4.1 under Xvfb,
// the engine the product ships on: the real bundles start the editor, the
// dark skin applies, the design exports as versafix-1 markup, the live
// preview draws under the page's content policy (which lets nothing inline
// run), and the page loads nothing from outside its origin.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { startApiServer } = require('./support/api-server');
const { STEP_LIMIT_MS } = require('./support/env');

const WEBKIT_PAGE = path.join(__dirname, 'support', 'webkit_page.py');
// The editor's libraries need eval (knockout's bindings) and inline styles; nothing else is loosened.
const EDITOR_POLICY = "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";

function runInWebKit(url, script, seconds) {
  return new Promise((resolve, reject) => {
    execFile('xvfb-run', ['-a', '/usr/bin/python3', WEBKIT_PAGE, url, script, String(seconds)],
      { timeout: (seconds + 30) * 1000, maxBuffer: 16 * 1024 * 1024 }, (err, stdout, stderr) => {
        if (err) return reject(new Error(`${err.message}\n${stderr}`));
        try { resolve(JSON.parse(stdout)); } catch (e) { reject(new Error(`no JSON from WebKit: ${stdout}\n${stderr}`)); }
      });
  });
}

test('the editor starts in WebKitGTK with the dark skin, exports versafix-1 and stays on its origin', async (t) => {
  const server = await startApiServer();
  t.after(() => server.stop());
  const ready = `(function () {
    var vm = window.mosaicoVM;
    if (!vm || typeof vm.exportHTML !== 'function') return '';
    // Once started: markup and a script put in by hand must not run; the live preview must draw.
    if (!window.__probedAt) {
      window.__probedAt = Date.now();
      document.body.insertAdjacentHTML('beforeend', '<img src="data:," onerror="window.__ran=1">');
      var sc = document.createElement('script');
      sc.textContent = 'window.__ran = 2';
      document.head.appendChild(sc);
      document.getElementById('previewFrameToggle').click();
      return '';
    }
    if (Date.now() - window.__probedAt < 1500) return '';
    var preview = [].slice.call(document.querySelectorAll('iframe')).map(function (f) {
      return f.contentDocument && f.contentDocument.body ? f.contentDocument.body.innerHTML.length : -1;
    });
    var policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    return JSON.stringify({
      ran: window.__ran || 0,
      policy: policy ? policy.content : '',
      preview: preview,
      html: vm.exportHTML(),
      dark: document.documentElement.classList.contains('pelago-dark'),
      bar: getComputedStyle(document.querySelector('.pelago-top-bar')).backgroundColor,
      key: location.hash,
      record: localStorage.getItem('metadata-' + location.hash.slice(1))
    });
  })()`;
  const run = await runInWebKit(server.url('/mosaico/editor.html?theme=dark&v=2'), ready, STEP_LIMIT_MS / 1000);
  assert.ok(run.result, `the editor did not start; dialogs: ${JSON.stringify(run.dialogs)}`);
  const seen = JSON.parse(run.result);
  assert.match(seen.html, /class="vb-outer"/);
  assert.equal(seen.dark, true);
  assert.equal(seen.bar, 'rgb(14, 26, 60)');
  assert.match(seen.key, /^#[0-9a-z]{7}$/);
  assert.equal(JSON.parse(seen.record).template, 'templates/versafix-1/template-versafix-1.html');
  assert.deepEqual(run.dialogs, []);
  assert.equal(seen.policy, EDITOR_POLICY);
  assert.equal(seen.ran, 0, 'an inline handler or script ran');
  assert.ok(seen.preview.some((n) => n > 1000), `the live preview is empty: ${JSON.stringify(seen.preview)}`);
  assert.deepEqual(run.requests.filter((u) => !u.startsWith(server.origin + '/') && !u.startsWith('data:')), []);
  assert.ok(run.requests.some((u) => u.includes('/mosaico/templates/versafix-1/template-versafix-1.html')));
});
