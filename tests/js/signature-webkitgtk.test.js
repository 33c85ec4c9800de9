'use strict';
// The designer's engine-dependent parts in WebKitGTK, the engine the product
// ships on: the image studio's brightness filter (WebKitGTK's 2D context has
// no `filter`) and the rich copy, read back from the GTK clipboard.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { startApiServer } = require('./support/api-server');
const { tempDir, STEP_LIMIT_MS } = require('./support/env');

const DRIVER = path.join(__dirname, 'support', 'webkit_run.py');

const SCRIPT = `
// The copy first: the clipboard admits a write only close to the gesture that
// started this script, as it does close to the user's click on "Copy".
const state = window.brandState.get();
state.signatureProfile.fullName = 'Zo\\u00eb Smoke';
const copied = await window.ExportPipeline.copySignatureToClipboard('sig_minimalist_classic', state);
const plain = window.ExportPipeline.plainTextOf(window.renderSignatureHtml('sig_minimalist_classic', state));
const until = (ok) => new Promise((resolve) => { const tick = () => (ok() ? resolve() : setTimeout(tick, 50)); tick(); });
document.getElementById('rail-btn-signatures').click();
const frame = document.getElementById('mockup-sig-render');
await until(() => frame.contentDocument && frame.contentDocument.querySelector('.sig-container'));
const studio = window.profileImageStudio;
studio.open('avatarUrl', '');
await until(() => studio.history.length === 1);
const px = () => [...studio.ctx.getImageData(20, 20, 1, 1).data];
const before = px();
const slider = document.getElementById('slider-editor-brightness');
slider.value = '50';
slider.dispatchEvent(new Event('input'));
return { nativeFilter: studio.nativeFilter, before, after: px(), copied, plain };
`;

function runInWebKit(url) {
  const file = path.join(tempDir('webkit'), 'script.js');
  fs.writeFileSync(file, SCRIPT);
  return new Promise((resolve, reject) => {
    execFile('xvfb-run', ['-a', '/usr/bin/python3', DRIVER, url, file, String(STEP_LIMIT_MS / 1000)], { timeout: STEP_LIMIT_MS + 30000 }, (err, stdout, stderr) => {
      const line = stdout.trim().split('\n').pop();
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`no answer from WebKitGTK (${err && err.message})\n${stdout}\n${stderr}`));
      }
    });
  });
}

test('signature designer in WebKitGTK: canvas brightness and the rich copy', async (t) => {
  const server = await startApiServer();
  t.after(() => server.stop());
  const out = await runInWebKit(server.url('/index.html'));
  assert.equal(out.ok, true, out.error);
  const r = out.result;
  assert.ok(r.after[2] < r.before[2] * 0.6, `brightness 50% darkens: ${r.before} → ${r.after} (native filter: ${r.nativeFilter})`);
  assert.equal(r.copied, true);
  assert.equal(out.clipboard.text, r.plain);
  assert.match(r.plain, /^\u2728 Zoë Smoke Head of Communications/);
  assert.match(out.clipboard.html || '', /class="sig-container"/);
});
