'use strict';
// Content never reaches the API, in WebKitGTK 4.1 (the engine the product
// ships on) under Xvfb: the page of content-loads.test.js, whose every load
// of an API address as an image, style sheet, font, medium or frame, direct
// or redirected, must be refused by the back end as it is in Chromium. The
// rule reads the engine's fetch metadata, so this is where it is proved.
// The view goes through a recording proxy: its own resource record gives
// no status for media.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startLauncher } = require('./support/servers');
const { startContentPage, startRecordingProxy, settledAnswers, problems } = require('./support/content-loads');

test('content loads of API addresses are refused in WebKitGTK', async (t) => {
  const fixture = await startContentPage();
  const proxy = await startRecordingProxy();
  const view = await startLauncher('webkit_view.py', ['--width', '1000', '--height', '700', '--proxy', proxy.url]);
  t.after(async () => { await view.stop(); await proxy.stop(); await fixture.stop(); });
  await view.cmd('load', { url: fixture.url });
  const answers = await settledAnswers(() => proxy.loads);
  assert.deepEqual(problems(answers), [], JSON.stringify(answers));
});
