'use strict';
// The signature engine and its export on the real mail page: a render table
// (template × state change → structure), escaping and address encoding, the
// narrow-screen stacking, the clipboard's two flavours and its fallback, and
// the downloaded file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');

const NASTY = 'Ann <b>"O\'Neil"</b> & $& $\' Co';

// [case, template id, state patch (profile fields under p), checks]
// A check is [selector, what, expected]; what: 'count', 'text' (of the first
// match), 'texts' (of all), 'attr:NAME' (of the first) or 'attrs:NAME' (of all).
// The selector 'doc' stands for the whole signature.
const CASES = [
  ['empty profile, monogram', 'sig_minimalist_monogram', { p: null }, [
    ['.sig-avatar-cell td', 'text', 'JD'],
    ['.sig-col-full td', 'text', 'Pelago User'],
    ['.sig-contact-item', 'count', 0],
    ['img', 'count', 0],
  ]],
  ['photo off, logo on, portrait', 'sig_corporate_executive', { p: { showAvatar: false, logoUrl: 'https://l.example/logo.png', company: 'Acme' } }, [
    ['.sig-avatar-cell img', 'attr:width', '72'],
    ['.sig-avatar-cell img', 'attr:alt', 'Acme'],
    ['.sig-logo-cell img', 'attr:height', '26'],
  ]],
  ['photo and logo off, portrait', 'sig_corporate_executive', { p: { showAvatar: false, showLogo: false } }, [
    ['.sig-avatar-cell', 'count', 0],
    ['td[width="5"]', 'count', 1],
    ['td[width="16"]', 'count', 1],
  ]],
  ['logo off, header banner', 'sig_corporate_banner', { p: { showLogo: false } }, [['.sig-logo-cell', 'text', 'Official Dispatch']]],
  ['logo off, cyber', 'sig_creative_cyber', { p: { showLogo: false } }, [['td[align="right"]', 'text', '[NODE: PELAGO]']]],
  ['photo on without address', 'sig_minimalist_classic', { p: { avatarUrl: '' } }, [['.sig-avatar-cell', 'count', 0]]],
  ['emblem in place of the photo', 'sig_tessaly_regal', { p: { showAvatar: false } }, [['.sig-avatar-cell', 'text', '\u2728']]],
  ['social: bad scheme, blank, unknown platform', 'sig_minimalist_classic',
    { p: { socialLinks: [{ platform: 'x', url: 'ftp://x.example' }, { platform: 'github', url: '   ' }, { platform: 'Mastodon', url: 'https://m.example/@me' }] } }, [
      ['a[target="_blank"]', 'attrs:href', ['#', 'https://m.example/@me']],
      ['a[target="_blank"] img', 'attrs:alt', ['X (Twitter)', 'mastodon']],
      ['a[target="_blank"] img', 'attrs:src', ['https://img.icons8.com/color/48/twitterx.png', 'https://img.icons8.com/color/48/mastodon.png']],
    ]],
  ['social as text', 'sig_tessaly_regal', { p: { socialDisplayType: 'text', socialLinks: [{ platform: 'linkedin', url: 'https://l.example' }, { platform: 'github', url: 'https://g.example' }] } }, [
    ['td[style*="padding-top: 6px"]', 'text', 'LinkedIn \u00A0\u2022\u00A0 GitHub'],
    ['a[target]', 'count', 0],
  ]],
  ['social all blank', 'sig_tessaly_regal', { p: { socialDisplayType: 'text', socialLinks: [{ platform: 'x', url: ' ' }] } }, [['a[href="#"]', 'count', 0]]],
  ['title without company', 'sig_minimalist_classic', { p: { jobTitle: 'Boss', company: '' } }, [['td[colspan="2"][style*="font-weight: 600"]', 'text', 'Boss']]],
  ['escaping in the name line and every alt', 'sig_minimalist_classic', { p: { fullName: NASTY, avatarUrl: 'https://p.example/a.png', nameEmoji: '<i>', nameEmojiPosition: 'after' } }, [
    ['.sig-col-full td', 'text', NASTY + ' <i>'],
    ['.sig-avatar-cell img', 'attr:alt', NASTY],
    ['b', 'count', 0],
    ['i', 'count', 0],
  ]],
  ['escaping in the monogram', 'sig_minimalist_monogram', { p: { fullName: '<x> &y', showAvatar: false } }, [['.sig-avatar-cell td', 'text', '<&']]],
  ['addresses are encoded', 'sig_minimalist_classic', { p: { avatarUrl: 'https://p.example/my photo%41".png?a=$&b=\'', website: 'https://w.example/ü' } }, [
    ['.sig-avatar-cell img', 'attr:src', 'https://p.example/my%20photo%2541%22.png?a=$&b=\''],
    ['.sig-contact-item a[href^="https://w"]', 'attr:href', 'https://w.example/%C3%BC'],
  ]],
  ['a lone surrogate renders', 'sig_minimalist_classic', { p: { avatarUrl: 'https://p.example/\uD800x', fullName: 'A\uDC00' } }, [
    ['.sig-avatar-cell img', 'attr:src', 'https://p.example/%EF%BF%BDx'],
  ]],
  ['a value holding a token stays text', 'sig_tessaly_regal', { p: { fullName: '{{USER_EMAIL}} {{BRAND_COLOR_PRIMARY}}', email: 'e@example.com' } }, [
    ['.sig-col-full td', 'text', '\u2728 {{USER_EMAIL}} {{BRAND_COLOR_PRIMARY}}'],
  ]],
  ['banner row', 'sig_creative_split', { p: { bannerUrl: ' https://b.example/x.png ' } }, [['img[alt="Banner"]', 'attr:src', 'https://b.example/x.png']]],
  ['disclaimer only in template 5', 'sig_creative_split', {}, [['td[style*="dashed"]', 'count', 0]]],
];

test('signature engine and export', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const s = await openPage(browser, server);
  const page = s.page;
  t.after(async () => { await s.close(); await browser.close(); await server.stop(); });

  const render = (id, patch) => page.evaluate(([templateId, change]) => {
    const state = window.brandState.get();
    if (change.p === null) state.signatureProfile = {};
    else Object.assign(state.signatureProfile, change.p || {});
    Object.keys(change).forEach((k) => { if (k !== 'p') state[k] = change[k]; });
    return window.renderSignatureHtml(templateId, state);
  }, [id, patch]);

  await t.test('template × state change → structure', async () => {
    for (const [name, id, patch, checks] of CASES) {
      const html = await render(id, patch);
      const got = await page.evaluate(([markup, list]) => {
        const doc = new DOMParser().parseFromString(markup, 'text/html');
        return list.map(([sel, what]) => {
          const all = [...doc.querySelectorAll(sel)];
          if (what === 'count') return all.length;
          if (what === 'text') return all[0] ? all[0].textContent.trim() : null;
          if (what === 'texts') return all.map((e) => e.textContent.trim());
          const [kind, attr] = what.split(':');
          return kind === 'attr' ? (all[0] ? all[0].getAttribute(attr) : null) : all.map((e) => e.getAttribute(attr));
        });
      }, [html, checks]);
      checks.forEach(([sel, what, want], i) => assert.deepEqual(got[i], want, `${name}: ${sel} ${what}`));
    }
  });

  await t.test('every template: one container, the style block first, texts column and photo classes', async () => {
    const r = await page.evaluate(() => window.signatureTemplates.map((tpl) => {
      const html = window.renderSignatureHtml(tpl.id, window.brandState.get());
      const doc = new DOMParser().parseFromString(html, 'text/html');
      return { id: tpl.id, head: html.slice(0, 28), containers: doc.querySelectorAll('table.sig-container').length,
        cols: doc.querySelectorAll('.sig-col-full').length, leftovers: (html.match(/\{\{/g) || []).length,
        tablesOk: [...doc.querySelectorAll('table')].every((tb) => tb.getAttribute('cellpadding') === '0' && /border-collapse: collapse/.test(tb.getAttribute('style'))) };
    }));
    assert.equal(r.length, 8);
    for (const x of r) assert.deepEqual(x, { id: x.id, head: '<!--[if !mso]><!-- --><style', containers: 1, cols: 1, leftovers: 0, tablesOk: true });
  });

  await t.test('fallbacks: unknown template, unknown font, colour names', async () => {
    const r = await page.evaluate(() => {
      const st = window.brandState.get();
      const odd = { ...st, activeFontKey: 'comic', brandColorPrimary: 'red' };
      const html = window.renderSignatureHtml('nope', odd);
      return { same: window.renderSignatureHtml('nope', st) === window.renderSignatureHtml('sig_tessaly_regal', st),
        fallbackFont: html.includes("font-family: Georgia, 'Palatino Linotype', 'Times New Roman', serif; letter-spacing: 0.5px;"),
        red: /red/.test(html), primary: html.includes('#0E2356') };
    });
    assert.deepEqual(r, { same: true, fallbackFont: true, red: false, primary: true });
  });

  await t.test('initials and the standalone document', async () => {
    const r = await page.evaluate((nasty) => ({
      initials: ['', '   ', 'ada', ' mary ann lee ', 'Éva'].map((n) => window.getInitials(n)),
      doc: window.buildStandaloneSignatureFile('sig_minimalist_classic', { signatureProfile: { fullName: nasty } }),
      anon: window.buildStandaloneSignatureFile('x', {}),
    }), NASTY);
    assert.deepEqual(r.initials, ['JD', 'JD', 'AD', 'ML', 'ÉV']);
    assert.ok(r.doc.startsWith('<!DOCTYPE html>\n<html lang="en">'));
    assert.ok(r.doc.includes('<title>Pelago Email Signature - Ann &lt;b&gt;&quot;O&#039;Neil&quot;&lt;/b&gt; &amp; $&amp; $&#039; Co</title>'));
    assert.ok(r.anon.includes('<title>Pelago Email Signature - Identity</title>'));
  });

  await t.test('narrow screens stack the photo at 400 px, not at 800 px', async () => {
    const html = await render('sig_minimalist_classic', { p: { logoUrl: 'https://l.example/l.png' } });
    for (const [width, photo, sep] of [[400, 'block', 'none'], [800, 'table-cell', 'inline']]) {
      const p = await s.context.newPage();
      await p.setViewportSize({ width, height: 600 });
      await p.setContent(`<!DOCTYPE html><html><body>${html}</body></html>`);
      const got = await p.evaluate(() => ({
        photo: getComputedStyle(document.querySelector('.sig-avatar-cell')).display,
        sep: getComputedStyle(document.querySelector('.sig-contact-sep')).display,
      }));
      await p.close();
      assert.deepEqual(got, { photo, sep }, `at ${width} px`);
    }
  });

  await t.test('clipboard: HTML and plain text flavours, and the fallback when the clipboard refuses', async () => {
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.bringToFront();
    const r = await page.evaluate(async () => {
      const st = window.brandState.get();
      st.signatureProfile.fullName = 'Zoë & Co';
      const ok = await window.ExportPipeline.copySignatureToClipboard('sig_minimalist_classic', st);
      const [item] = await navigator.clipboard.read();
      const html = await (await item.getType('text/html')).text();
      const plain = await (await item.getType('text/plain')).text();
      return { ok, html, plain, expected: window.renderSignatureHtml('sig_minimalist_classic', st) };
    });
    assert.equal(r.ok, true);
    // The browser rewrites HTML it hands back from the clipboard: compare what survives that.
    assert.ok(r.html.includes('sig-container') && r.html.includes('Zoë &amp; Co'), r.html.slice(0, 300));
    assert.doesNotMatch(r.html, /<title>|DOCTYPE/i, 'the signature itself, not the standalone document');
    assert.ok(r.plain.startsWith('\u2728 Zoë & Co Head of Communications • Pelago Mail Suite'), r.plain);
    assert.doesNotMatch(r.plain, /[<>]|\s{2}|&\w+;|@media|sig-container|!important/);

    const fb = await page.evaluate(async () => {
      const real = navigator.clipboard.write;
      navigator.clipboard.write = () => Promise.reject(new Error('denied'));
      const used = [];
      const exec = document.execCommand.bind(document);
      document.execCommand = (cmd) => { used.push(cmd); return exec(cmd); };
      const ok = await window.ExportPipeline.copySignatureToClipboard('sig_minimalist_classic', window.brandState.get());
      document.execCommand = () => { throw new Error('no'); };
      const bad = await window.ExportPipeline.copySignatureToClipboard('sig_minimalist_classic', window.brandState.get());
      navigator.clipboard.write = real;
      document.execCommand = exec;
      return { ok, bad, used, leftover: document.querySelectorAll('body > div[style*="-9999px"]').length,
        selection: String(window.getSelection()) };
    });
    assert.deepEqual(fb, { ok: true, bad: false, used: ['copy'], leftover: 0, selection: '' });
    assert.ok(s.consoleLines.some((l) => l.text.startsWith('Clipboard API copy failed, using fallback:')));
    assert.ok(s.consoleLines.some((l) => l.text.startsWith('Clipboard fallback failed:')));
  });

  await t.test('download: file name from the person, the standalone document as content, through the save dialog', async () => {
    await s.bridge.setRule('dialog.save', { answer: '/home/u/signature.html' });
    const cases = [['José Doe', 'Pelago_Signature_Jos__Doe.html'], ['', 'Pelago_Signature_Signature.html'], ['A\u{1F600}', 'Pelago_Signature_A__.html']];
    for (const [i, [name, file]] of cases.entries()) {
      const answer = await page.evaluate((n) => {
        const st = window.brandState.get();
        st.signatureProfile.fullName = n;
        return window.ExportPipeline.downloadSignatureFile('sig_tessaly_regal', st);
      }, name);
      assert.equal(answer, file);
      assert.equal((await s.bridge.calls('dialog.save'))[i].options.defaultPath, file);
      const text = Buffer.from((await s.bridge.calls('fs.writeFile'))[i].data.all).toString('utf8');
      assert.ok(text.startsWith('<!DOCTYPE html>') && text.includes('class="sig-container"'));
    }
    // A cancelled dialog answers null and writes nothing more.
    await s.bridge.setRule('dialog.save', { answer: null });
    assert.equal(await page.evaluate(() => window.ExportPipeline.downloadSignatureFile('sig_tessaly_regal', window.brandState.get())), null);
    assert.equal((await s.bridge.calls('fs.writeFile')).length, cases.length);
  });
});
