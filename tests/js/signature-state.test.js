'use strict';
// The designer state on the real mail page: the sanitising rules as one table
// (limits at N and N+1 UTF-16 units, schemes, links, switches, colours), the
// load from storage, subscribers, the profile merge and the import.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('./support/browser');
const { startApiServer } = require('./support/api-server');

const KEY = 'pelago_brand_suite_state_v2';
const a = (n) => 'a'.repeat(n);
const EMOJI = '\u{1F600}'; // two UTF-16 units
const INLINE_PNG = 'data:image/png;base64,' + 'A'.repeat(3000);

function links(n, patch = {}) {
  return Array.from({ length: n }, (_, i) => ({ platform: 'github', url: `https://example.com/${i + 1}`, ...(patch[i + 1] || {}) }));
}

// [case, input, path in the sanitised state, expected value]
const CASES = [
  ['name of 200 units', { signatureProfile: { fullName: a(200) } }, 'signatureProfile.fullName', a(200)],
  ['name of 201 units', { signatureProfile: { fullName: a(201) } }, 'signatureProfile.fullName', ''],
  ['name of 200 units with an emoji', { signatureProfile: { fullName: a(198) + EMOJI } }, 'signatureProfile.fullName', a(198) + EMOJI],
  ['name of 201 units with an emoji', { signatureProfile: { fullName: a(199) + EMOJI } }, 'signatureProfile.fullName', ''],
  ['emoji of 20 units', { signatureProfile: { nameEmoji: EMOJI.repeat(10) } }, 'signatureProfile.nameEmoji', EMOJI.repeat(10)],
  ['emoji of 21 units', { signatureProfile: { nameEmoji: EMOJI.repeat(10) + 'x' } }, 'signatureProfile.nameEmoji', ''],
  ['tagline of 501 units', { signatureProfile: { tagline: a(501) } }, 'signatureProfile.tagline', ''],
  ['e-mail of 320 units', { signatureProfile: { email: a(320) } }, 'signatureProfile.email', a(320)],
  ['phone of 101 units', { signatureProfile: { phone: a(101) } }, 'signatureProfile.phone', ''],
  ['disclaimer of 1000 units', { signatureProfile: { disclaimer: a(1000) } }, 'signatureProfile.disclaimer', a(1000)],
  ['a name that is no text', { signatureProfile: { fullName: 42 } }, 'signatureProfile.fullName', ''],
  ['website without scheme', { signatureProfile: { website: 'example.com' } }, 'signatureProfile.website', ''],
  ['website in capitals', { signatureProfile: { website: 'HTTPS://Example.com' } }, 'signatureProfile.website', 'HTTPS://Example.com'],
  ['website mailto', { signatureProfile: { website2: 'mailto:me@example.com' } }, 'signatureProfile.website2', 'mailto:me@example.com'],
  ['website script', { signatureProfile: { website: 'javascript:alert(1)' } }, 'signatureProfile.website', ''],
  ['website of 2000 units', { signatureProfile: { website: 'https://' + a(1992) } }, 'signatureProfile.website', 'https://' + a(1992)],
  ['website of 2001 units', { signatureProfile: { website: 'https://' + a(1993) } }, 'signatureProfile.website', ''],
  ['website kept untrimmed', { signatureProfile: { website: 'https://x.example ' } }, 'signatureProfile.website', 'https://x.example '],
  ['relative photo', { signatureProfile: { avatarUrl: './img/me.png' } }, 'signatureProfile.avatarUrl', './img/me.png'],
  ['template picture', { signatureProfile: { logoUrl: 'mosaico/templates/versafix-1/img/sponsor.gif' } }, 'signatureProfile.logoUrl', 'mosaico/templates/versafix-1/img/sponsor.gif'],
  ['photo elsewhere over http', { signatureProfile: { avatarUrl: 'http://x.example/me.png' } }, 'signatureProfile.avatarUrl', 'http://x.example/me.png'],
  // Our own origin holds the API: only its pictures may be shown.
  ['photo at our API', { signatureProfile: { avatarUrl: 'api/mail.php?action=import_contacts' } }, 'signatureProfile.avatarUrl', ''],
  ['photo at our API from the root', { signatureProfile: { logoUrl: '/api/mail.php?action=import_contacts' } }, 'signatureProfile.logoUrl', ''],
  ['photo climbing out of the pictures', { signatureProfile: { bannerUrl: './img/../api/mail.php' } }, 'signatureProfile.bannerUrl', ''],
  ['picture with a query', { signatureProfile: { avatarUrl: './img/icon-192.png?action=import_contacts' } }, 'signatureProfile.avatarUrl', ''],
  ['page of our origin', { signatureProfile: { avatarUrl: 'index.html' } }, 'signatureProfile.avatarUrl', ''],
  ['photo without scheme elsewhere', { signatureProfile: { avatarUrl: '//x.example/me.png' } }, 'signatureProfile.avatarUrl', ''],
  ['ftp photo', { signatureProfile: { avatarUrl: 'ftp://x.example/me.png' } }, 'signatureProfile.avatarUrl', ''],
  ['script photo', { signatureProfile: { logoUrl: 'javascript:alert(1)' } }, 'signatureProfile.logoUrl', ''],
  ['blob photo', { signatureProfile: { bannerUrl: 'blob:http://127.0.0.1/x' } }, 'signatureProfile.bannerUrl', 'blob:http://127.0.0.1/x'],
  ['photo address of 2001 units', { signatureProfile: { avatarUrl: 'https://' + a(1993) } }, 'signatureProfile.avatarUrl', ''],
  ['inline studio photo survives', { signatureProfile: { avatarUrl: INLINE_PNG } }, 'signatureProfile.avatarUrl', INLINE_PNG],
  ['long inline non-picture', { signatureProfile: { avatarUrl: 'data:text/html;base64,' + 'A'.repeat(3000) } }, 'signatureProfile.avatarUrl', ''],
  ['showAvatar "false"', { signatureProfile: { showAvatar: 'false' } }, 'signatureProfile.showAvatar', true],
  ['showLogo false', { signatureProfile: { showLogo: false } }, 'signatureProfile.showLogo', false],
  ['avatarBorder missing', { signatureProfile: {} }, 'signatureProfile.avatarBorder', true],
  ['position in capitals', { signatureProfile: { nameEmojiPosition: 'AFTER' } }, 'signatureProfile.nameEmojiPosition', 'before'],
  ['position after', { signatureProfile: { nameEmojiPosition: 'after' } }, 'signatureProfile.nameEmojiPosition', 'after'],
  ['display "Text"', { signatureProfile: { socialDisplayType: 'Text' } }, 'signatureProfile.socialDisplayType', 'icons'],
  ['25 links, the third without a text address', { signatureProfile: { socialLinks: links(25, { 3: { url: 7 } }) } },
    'signatureProfile.socialLinks', links(20).filter((_, i) => i !== 2)],
  ['link without platform, empty link, bad scheme, long platform',
    { signatureProfile: { socialLinks: [{ url: 'https://a.example' }, { platform: 'x', url: '' }, { platform: 'x', url: 'ftp://b' },
      { platform: a(51), url: 'https://c.example' }, { platform: a(50), url: 'https://d.example' }, 'nope'] } },
    'signatureProfile.socialLinks', [{ platform: 'linkedin', url: 'https://a.example' }, { platform: 'linkedin', url: 'https://c.example' },
      { platform: a(50), url: 'https://d.example' }]],
  ['links not a list', { signatureProfile: { socialLinks: { 0: {} } } }, 'signatureProfile.socialLinks', []],
  ['three-digit colour', { brandColorPrimary: '#abc' }, 'brandColorPrimary', '#abc'],
  ['four-digit colour', { brandColorPrimary: '#abcd' }, 'brandColorPrimary', '#0E2356'],
  ['colour without #', { brandColorText: '332F2A' }, 'brandColorText', '#332F2A'],
  ['colour name', { brandColorAccent: 'red' }, 'brandColorAccent', '#8A151B'],
  ['unknown font', { activeFontKey: 'comic' }, 'activeFontKey', 'georgia_serif'],
  ['font from the library', { activeFontKey: 'verdana_legible' }, 'activeFontKey', 'verdana_legible'],
  ['template id of 100 units', { activeSignatureTemplateId: a(100) }, 'activeSignatureTemplateId', a(100)],
  ['template id of 101 units', { activeSignatureTemplateId: a(101) }, 'activeSignatureTemplateId', 'sig_tessaly_regal'],
  ['filter of 101 units', { signatureCategoryFilter: a(101) }, 'signatureCategoryFilter', 'all'],
  ['null', null, 'signatureProfile.fullName', ''],
  ['a number', 7, 'brandColorSecondary', '#C5A059'],
  ['unknown fields are not kept', { extra: 1, signatureProfile: { extra: 2 } }, 'extra', undefined],
];

const pick = (obj, path) => path.split('.').reduce((o, k) => (o === undefined || o === null ? undefined : o[k]), obj);

test('designer state', async (t) => {
  const browser = await launchBrowser();
  const server = await startApiServer();
  const s = await openPage(browser, server);
  const page = s.page;
  t.after(async () => { await s.close(); await browser.close(); await server.stop(); });

  await t.test('sanitizeState: case → value', async () => {
    const out = await page.evaluate((inputs) => inputs.map((i) => window.sanitizeState(i)), CASES.map((c) => c[1]));
    for (const [i, [name, , path, want]] of CASES.entries()) {
      assert.deepEqual(pick(out[i], path), want, name);
    }
  });

  await t.test('an object with only a primary colour gives defaults and an empty profile, fields in order', async () => {
    const out = await page.evaluate(() => window.sanitizeState({ brandColorPrimary: '#123' }));
    assert.deepEqual(Object.keys(out), ['brandColorBackground', 'brandColorPrimary', 'brandColorSecondary', 'brandColorAccent',
      'brandColorText', 'activeFontKey', 'activeSignatureTemplateId', 'signatureCategoryFilter', 'signatureProfile']);
    assert.equal(out.brandColorPrimary, '#123');
    assert.deepEqual(out.signatureProfile, {
      fullName: '', jobTitle: '', company: '', tagline: '', email: '', phone: '', website: '', website2: '', location: '',
      avatarUrl: '', logoUrl: '', bannerUrl: '', showAvatar: true, showLogo: true, avatarBorder: true, nameEmoji: '',
      nameEmojiPosition: 'before', socialDisplayType: 'icons', socialLinks: [], disclaimer: '',
    });
  });

  await t.test('load: empty storage gives the defaults; stored values are sanitised; bad JSON warns and keeps defaults', async () => {
    const load = (stored) => page.evaluate(([key, value]) => {
      if (value === null) localStorage.removeItem(key); else localStorage.setItem(key, value);
      const m = new window.brandState.constructor();
      return m.init().then(() => m.get());
    }, [KEY, stored]);
    const first = await load(null);
    assert.equal(first.activeSignatureTemplateId, 'sig_tessaly_regal');
    assert.equal(first.activeFontKey, 'georgia_serif');
    assert.deepEqual(first.signatureProfile.socialLinks.map((l) => l.platform), ['linkedin', 'x', 'github']);
    const stored = await load(JSON.stringify({ signatureCategoryFilter: 'creative', signatureProfile: { fullName: a(201), website: 'example.com' } }));
    assert.equal(stored.signatureCategoryFilter, 'creative');
    assert.equal(stored.signatureProfile.fullName, '');
    assert.equal(stored.signatureProfile.website, '');
    const before = s.consoleLines.length;
    const broken = await load('{not json');
    assert.deepEqual(broken, first);
    assert.ok(s.consoleLines.slice(before).some((l) => l.text.startsWith('Could not restore saved brand state:')));
  });

  await t.test('subscribe, update merge, persist', async () => {
    const r = await page.evaluate((key) => {
      localStorage.removeItem(key);
      const m = new window.brandState.constructor();
      const calls = [];
      const listener = (st) => calls.push(st.signatureProfile.phone);
      m.subscribe(listener);
      m.subscribe(listener);
      const thrower = () => { throw new Error('boom'); };
      m.subscribe(thrower);
      const silent = m.subscribe(42);
      silent();
      m.update({ signatureProfile: { phone: '+1 2' } });
      const copy = m.get();
      copy.signatureProfile.fullName = 'changed outside';
      return { calls, state: m.get(), stored: JSON.parse(localStorage.getItem(key)) };
    }, KEY);
    assert.deepEqual(r.calls, ['+1 (555) 019-2834', '+1 (555) 019-2834', '+1 2'], 'once per subscribe, once per change');
    assert.equal(r.state.signatureProfile.phone, '+1 2');
    assert.equal(r.state.signatureProfile.fullName, 'Pelago Brand Ambassador', 'the merge keeps the other fields; get hands out a copy');
    assert.deepEqual(r.stored, r.state);
  });

  await t.test('import sanitises any JSON, announces it and rejects what it cannot parse', async () => {
    const r = await page.evaluate(async () => {
      const m = new window.brandState.constructor();
      let events = 0;
      window.addEventListener('stateReloaded', () => { events += 1; });
      const file = (text) => new File([text], 'c.json', { type: 'application/json' });
      const got = await m.importState(file('{"brandColorPrimary":"#0a0","signatureProfile":{"website":"x.example"}}'));
      let error = '';
      await m.importState(file('{oops')).catch((e) => { error = e.name; });
      return { primary: got.brandColorPrimary, website: got.signatureProfile.website, events, error, after: m.get().brandColorPrimary };
    });
    assert.deepEqual(r, { primary: '#0a0', website: '', events: 1, error: 'SyntaxError', after: '#0a0' });
  });
});
