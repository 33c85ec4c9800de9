'use strict';
// For the tests of the rule that content never reaches the API: a page of
// our own origin that names API addresses in every way markup and CSS can
// load them (the page logs in itself, so an answered load would be a 200
// with the session, not a 401); a signature naming them in the CSS forms a
// search for "url(" misses; a loopback server whose pictures redirect to
// the API; and a recording proxy that shows what the back end answered.
// Each address carries its form's name (form=NAME), so a test can tell
// which load an answer belongs to.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startApiServer, MASTER_PASSWORD } = require('./api-server');
const { tempDir, STEP_LIMIT_MS } = require('./env');

// The look-up a signature's image-set() made the back end do for an outsider's domain.
const ACTION = 'discover_mail_settings&email=someone%40corp.example';
const api = (form) => `./api/mail.php?action=${ACTION}&form=${form}`;

/**
 * A signature's elements naming `address(form)` in each CSS form that a
 * search for "url(" misses, form name => markup.
 */
function signatureForms(address) {
  return {
    'image-set': `<div style="background-image:image-set('${address('image-set')}' 1x);height:9px">a</div>`,
    'webkit-image-set': `<div style="background-image:-webkit-image-set('${address('webkit-image-set')}' 1x);height:9px">b</div>`,
    'escaped-url': `<div style="background-image:\\75rl(${address('escaped-url')});height:9px">c</div>`,
    'escape-inside': `<div style="background-image:u\\72 l('${address('escape-inside')}');height:9px">d</div>`,
    'comment-inside': `<div style="background-image:image-set(/* logo */ '${address('comment-inside')}' 1x);height:9px">e</div>`,
    'custom-property': `<div style="--logo:'${address('custom-property')}'"><div style="background-image:image-set(var(--logo) 1x);height:9px">f</div></div>`,
    'src-function': `<div style="background-image:src('${address('src-function')}');height:9px">g</div>`,
  };
}

/** The API address of `form` as it stands in markup. */
const markupAddress = (form) => api(form).replace(/&/g, '&amp;');

/** Form name => markup; redirect forms go through `redirector` (another loopback port). */
function contentForms(redirector) {
  return {
    img: `<img src="${api('img')}">`,
    srcset: `<img srcset="${api('srcset')} 1x">`,
    picture: `<picture><source srcset="${api('picture')}"><img alt=""></picture>`,
    'input-image': `<input type="image" src="${api('input-image')}">`,
    poster: `<video poster="${api('poster')}"></video>`,
    'svg-image': `<svg width="9" height="9"><image href="${api('svg-image')}" width="9" height="9"/></svg>`,
    'table-background': `<table background="${api('table-background')}"><tr><td>t</td></tr></table>`,
    url: `<div style="background-image:url('${api('url')}');height:9px"></div>`,
    'image-set': `<div style="background-image:image-set('${api('image-set')}' 1x);height:9px"></div>`,
    'webkit-image-set': `<div style="background-image:-webkit-image-set('${api('webkit-image-set')}' 1x);height:9px"></div>`,
    'escaped-url': `<div style="background-image:\\75rl(${api('escaped-url')});height:9px"></div>`,
    'escape-inside': `<div style="background-image:u\\72 l(&quot;${api('escape-inside')}&quot;);height:9px"></div>`,
    'custom-property': `<div style="--logo:'${api('custom-property')}'"><div style="background-image:image-set(var(--logo) 1x);height:9px"></div></div>`,
    cursor: `<div style="cursor:url(${api('cursor')}),auto;height:9px"></div>`,
    'list-style': `<ul style="list-style-image:url(${api('list-style')})"><li>x</li></ul>`,
    'border-image': `<div style="border:4px solid;border-image:url(${api('border-image')}) 30 round;height:9px"></div>`,
    import: `<style>@import "${api('import')}";</style>`,
    font: `<style>@font-face{font-family:Probe;src:url(${api('font')})}</style><span style="font-family:Probe">x</span>`,
    stylesheet: `<link rel="stylesheet" href="${api('stylesheet')}">`,
    video: `<video src="${api('video')}" preload="auto"></video>`,
    audio: `<audio src="${api('audio')}" preload="auto"></audio>`,
    object: `<object data="${api('object')}" type="image/png"></object>`,
    embed: `<embed src="${api('embed')}" type="image/png">`,
    iframe: `<iframe src="${api('iframe')}"></iframe>`,
    'redirected-img': `<img src="${redirector}/img/redirected-img.png">`,
    'redirected-css': `<div style="background-image:url(${redirector}/img/redirected-css.png);height:9px"></div>`,
  };
}

/** Forms an engine may not load at all (nothing to judge then); every other one must be asked and refused. */
const MAYBE_UNLOADED = ['object', 'embed'];

/** What our own page does that must still be answered: its fetch, and an image load of the image action. */
const ANSWERED = { 'own-fetch': 200, 'image-action': 400 };

function pageHtml(redirector) {
  const markup = Object.values(contentForms(redirector)).join('\n');
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>content loads</title></head><body><div id="box"></div>
<script>
fetch('./api/auth.php?action=login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ password: ${JSON.stringify(MASTER_PASSWORD)} }) })
  .then(function () { return fetch(${JSON.stringify(api('own-fetch'))}); })
  .then(function () {
    document.getElementById('box').innerHTML = ${JSON.stringify(markup)}
      + '<img src="./api/attachment.php?account_id=1&uid=1&form=image-action">';
  });
</script></body></html>`;
}

/**
 * A file for PELAGO_DNS_OVERRIDE in which the outsider's domain has a mail
 * server: an answered look-up is a 200 the test can see, and none leaves
 * the machine.
 */
function outsiderDns() {
  const file = path.join(tempDir('dns'), 'dns.json');
  fs.writeFileSync(file, JSON.stringify({ 'corp.example': { mx: [[10, 'mx.corp.example']] } }));
  return file;
}

/** A loopback server on another port whose pictures redirect to the API address of their form; `seen` lists what it was asked. */
function startRedirector(apiOrigin) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    seen.push(req.url);
    const m = /^\/img\/([\w-]+)\.png$/.exec(req.url);
    res.writeHead(m ? 302 : 404, m ? { Location: `${apiOrigin}/api/mail.php?action=${ACTION}&form=${m[1]}` } : {});
    res.end();
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${srv.address().port}`, seen, stop: () => new Promise((r) => srv.close(r)),
  })));
}

/**
 * A forwarding HTTP proxy on loopback that records every request it passes
 * and the status the server answered ({url, status}, status null until the
 * answer came); a view sent through it shows what the back end said to
 * each load, media included.
 */
function startRecordingProxy() {
  const loads = [];
  const srv = http.createServer((req, res) => {
    const entry = { url: req.url, status: null };
    loads.push(entry);
    const target = new URL(req.url);
    const onward = http.request({ host: target.hostname, port: target.port, path: target.pathname + target.search,
      method: req.method, headers: req.headers }, (answer) => {
      entry.status = answer.statusCode;
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    onward.on('error', () => { entry.status = 0; res.destroy(); });
    req.pipe(onward);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${srv.address().port}`, loads,
    stop: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
  })));
}

/**
 * The API server with the page in a web root of its own, the redirector and
 * a DNS map in which the outsider's domain has a mail server (so an answered
 * look-up would be a 200); `url` is the page's address.
 */
async function startContentPage() {
  const root = tempDir('content-page');
  const server = await startApiServer({ docRoot: root, env: { PELAGO_DNS_OVERRIDE: outsiderDns() } });
  const redirector = await startRedirector(server.origin);
  fs.writeFileSync(path.join(root, 'loads.html'), pageHtml(redirector.origin));
  await server.setup();
  return {
    server, redirector, url: server.url('/loads.html'),
    stop: async () => { await redirector.stop(); await server.stop(); },
  };
}

/** form => the statuses its API address was answered with, from [{url, status}] (status null: not finished). */
function answersByForm(loads) {
  const out = {};
  for (const { url, status } of loads) {
    const m = /\/api\/[\w.]+\?.*\bform=([\w-]+)/.exec(url || '');
    if (m && status !== null) (out[m[1]] = out[m[1]] || []).push(status);
  }
  return out;
}

/** The forms whose loads must be seen before the answers are judged. */
function expectedForms() {
  return Object.keys(contentForms('')).filter((f) => !MAYBE_UNLOADED.includes(f)).concat(Object.keys(ANSWERED));
}

/**
 * Polls `read()` (-> [{url, status}]) until every form of `forms` (default:
 * those the content page must load) was answered, or the step limit passes.
 */
async function settledAnswers(read, forms = expectedForms()) {
  const since = Date.now();
  for (;;) {
    const answers = answersByForm(await read());
    if (forms.every((f) => answers[f]) || Date.now() - since > STEP_LIMIT_MS) return answers;
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** The problems in `answers`: a form never asked, a content load not refused, one of ours refused. */
function problems(answers) {
  const out = [];
  for (const f of expectedForms()) if (!answers[f]) out.push(`${f}: never asked`);
  for (const [f, statuses] of Object.entries(answers)) {
    const want = ANSWERED[f] || 403;
    if (statuses.some((s) => s !== want)) out.push(`${f}: ${statuses.join(',')} (want ${want})`);
  }
  return out;
}

module.exports = { startContentPage, outsiderDns, startRecordingProxy, startRedirector, settledAnswers, problems, signatureForms, markupAddress, answersByForm };
