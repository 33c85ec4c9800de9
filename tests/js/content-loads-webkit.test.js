'use strict';
// Content never reaches the API, in WebKitGTK 4.1 (the engine the product
// ships on) under Xvfb: the page of content-loads.test.js, whose every load
// of an API address as an image, style sheet, font, medium or frame, direct
// or redirected, must be refused by the back end as it is in Chromium. The
// rule reads the engine's fetch metadata, so this is where it is proved.
// The view goes through a recording proxy: its own resource record gives
// no status for media. And a signature naming our API in each CSS form a
// search for "url(" misses, chosen in compose, asks nothing; a library
// preview shows our own picture but never asks another local server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startLauncher } = require('./support/servers');
const { startApiServer, MASTER_PASSWORD } = require('./support/api-server');
const { STEP_LIMIT_MS } = require('./support/env');
const { startContentPage, startRecordingProxy, startRedirector, settledAnswers, problems, outsiderDns, signatureForms, markupAddress } = require('./support/content-loads');

test('content loads of API addresses are refused in WebKitGTK', async (t) => {
  const fixture = await startContentPage();
  const proxy = await startRecordingProxy();
  const view = await startLauncher('webkit_view.py', ['--width', '1000', '--height', '700', '--proxy', proxy.url]);
  t.after(async () => { await view.stop(); await proxy.stop(); await fixture.stop(); });
  await view.cmd('load', { url: fixture.url });
  const answers = await settledAnswers(() => proxy.loads);
  assert.deepEqual(problems(answers), [], JSON.stringify(answers));
});

test('in WebKitGTK a signature naming our API asks nothing in compose, and a preview asks no other local server', async (t) => {
  const server = await startApiServer({ env: { PELAGO_DNS_OVERRIDE: outsiderDns() } });
  const proxy = await startRecordingProxy();
  const redirector = await startRedirector(server.origin);
  const view = await startLauncher('webkit_view.py', ['--width', '1200', '--height', '800', '--proxy', proxy.url]);
  t.after(async () => { await view.stop(); await redirector.stop(); await proxy.stop(); await server.stop(); });
  await server.setupUnlocked();
  const forms = signatureForms(markupAddress);
  const sig = await server.ok(server.post('mail.php', { action: 'save_signature' },
    { name: 'CSS forms', html: '<p>Ann Archer</p>' + Object.values(forms).join(''), is_default: false }));
  const run = (body, args = {}) => view.cmd('eval', { body: `const a = ${JSON.stringify(args)};\n${body}` });
  const until = `const until = async (ok, what) => { const t0 = Date.now();
    while (!ok()) { if (Date.now() - t0 > a.limit) throw new Error('timed out waiting for ' + what); await new Promise((r) => setTimeout(r, 50)); } };`;

  // Logged in from a document of the origin that sends no request of its own, then the page opens on the mail views.
  await view.cmd('load', { url: server.url('/css/fonts.css') });
  assert.equal(await run(`return (await fetch('/api/auth.php?action=login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: a.password }) })).status;`, { password: MASTER_PASSWORD }), 200);
  await view.cmd('load', { url: server.url('/index.html') });
  const held = await run(`${until}
    await until(() => window.webmailClient && window.webmailClient.openComposeModal, 'the mail client');
    window.webmailClient.openComposeModal('rita@example.org', 'CSS forms', '<p>Hello Rita</p>', '');
    const select = document.getElementById('compose-signature-select');
    await until(() => select.querySelector('option[value="' + a.id + '"]'), 'the signature list');
    select.value = String(a.id);
    select.dispatchEvent(new Event('change'));
    await until(() => document.querySelector('#compose-body [data-pelago-signature] p'), 'the signature');
    // Styles resolved, so whatever the editor left live has started to load.
    const shown = [...document.querySelectorAll('#compose-body [data-pelago-signature] *')];
    shown.forEach((n) => getComputedStyle(n).backgroundImage);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return shown.filter((n) => n.hasAttribute('data-pelago-held-style')).length;`, { id: sig.id, limit: STEP_LIMIT_MS });
  // The same image-set() put into the page directly is asked and refused: what the proxy records is what the engine loads.
  await run(`const d = document.createElement('div');
    d.style.cssText = "height:9px;background-image:image-set('" + a.address + "' 1x)";
    document.body.appendChild(d);
    getComputedStyle(d).backgroundImage;`, { address: markupAddress('control').replace(/&amp;/g, '&') });
  const answers = await settledAnswers(() => proxy.loads, ['control']);
  assert.deepEqual(answers.control, [403]);
  const asked = proxy.loads.map((l) => (/[?&]form=([\w-]+)/.exec(l.url) || [])[1]).filter(Boolean);
  assert.deepEqual(asked, ['control'], 'nothing of the signature was asked');
  assert.equal(held, Object.keys(forms).length, 'each form\'s style is held whole');

  // The library's preview shows our own picture and never asks the other server, whose picture redirects to the API.
  const local = await server.ok(server.post('mail.php', { action: 'save_signature' }, { name: 'Local',
    html: `<p>Local</p><img id="far" src="${redirector.origin}/img/preview.png"><img id="own" src="img/icon-192.png">` }));
  const preview = await run(`${until}
    document.getElementById('btn-cancel-compose').click();
    document.getElementById('btn-open-mail-settings').click();
    await until(() => document.querySelector('.settings-nav-item[data-settings-tab="signatures"]'), 'the settings view');
    document.querySelector('.settings-nav-item[data-settings-tab="signatures"]').click();
    const card = () => document.querySelector('.library-card[data-library-id="' + a.id + '"]');
    await until(card, 'the signature card');
    [...card().querySelectorAll('button')].find((b) => b.textContent === 'Preview').click();
    const doc = () => card().querySelector('iframe') && card().querySelector('iframe').contentDocument;
    await until(() => doc() && doc().getElementById('own') && doc().getElementById('own').complete && doc().getElementById('far').complete, 'the preview');
    return { own: doc().getElementById('own').naturalWidth > 0, far: doc().getElementById('far').naturalWidth > 0 };`, { id: local.id, limit: STEP_LIMIT_MS });
  assert.deepEqual([preview, redirector.seen], [{ own: true, far: false }, []]);
});
