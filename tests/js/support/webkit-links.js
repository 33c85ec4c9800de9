'use strict';
// Where the reader's message frame draws a link, for clicks in WebKitGTK's
// test view (tests/servers/webkit_view.py): WHERE runs in every frame in the
// test's own script world (install it with the view's frame-script), and
// DRAWN_AT runs in the mail page (the view's eval, with `a = {id}`).
const { STEP_LIMIT_MS } = require('./env');

// Runs in every frame, in the test's own script world: asked by the page
// for a link (by id), it scrolls the link into view and answers where it is
// drawn on top, in the frame's viewport: along the middle of its first box
// (its own, else its contents'), as a click in the Chromium run lands, else
// along any of its boxes (a picture may be drawn under what follows it).
// A piece of a link the back end split around blocks that draws nothing
// stands for the first of its pieces that does.
const WHERE = `window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'pelago-test:where?') return;
  let a = document.getElementById(e.data.id);
  let at = null;
  const n = a && a.getAttribute('data-pelago-link');
  const drawn = (p) => [...p.getClientRects()].some((b) => b.width >= 2 && b.height >= 2);
  if (n && !drawn(a) && !a.textContent.trim() && !a.querySelector('img')) {
    a = [...document.querySelectorAll('a[data-pelago-link]')]
      .find((p) => p.getAttribute('data-pelago-link') === n && p.getAttribute('href') === a.getAttribute('href') && drawn(p)) || a;
  }
  if (a) {
    a.scrollIntoView({ block: 'center' });
    const range = document.createRange();
    range.selectNodeContents(a);
    const boxes = [...a.getClientRects(), ...range.getClientRects(), ...[...a.querySelectorAll('*')].map((n) => n.getBoundingClientRect())]
      .filter((b) => b.width >= 2 && b.height >= 2 && b.right > 0 && b.bottom > 0);
    const onTop = (b, share) => {
      const y = b.top + b.height * share;
      for (let x = Math.max(b.left, 0) + 1; x < b.right; x += 4) {
        const hit = document.elementFromPoint(x, y);
        if (hit && a.contains(hit)) return { x, y };
      }
      return null;
    };
    at = boxes.length ? onTop(boxes[0], 0.5) : null;
    for (const b of boxes) for (const share of [0.5, 0.25, 0.75, 0.1, 0.9]) at = at || onTop(b, share);
    if (!at && boxes.length) at = { x: Math.max(boxes[0].left, 0) + Math.min(boxes[0].width, 12) / 2, y: (boxes[0].top + boxes[0].bottom) / 2 };
  }
  e.source.postMessage({ type: 'pelago-test:here', id: e.data.id, at }, '*');
});`;

// Runs in the page: where the message frame draws link a.id, in the view;
// asked until the frame has the message in and answers with a place.
const DRAWN_AT = `const until = Date.now() + ${STEP_LIMIT_MS};
  let f = null;
  const at = await new Promise((resolve) => {
    const done = (v) => { window.removeEventListener('message', take); clearInterval(ask); resolve(v); };
    const take = (e) => {
      if (f && e.source === f.contentWindow && e.data && e.data.type === 'pelago-test:here' && e.data.id === a.id && e.data.at) done(e.data.at);
    };
    window.addEventListener('message', take);
    const ask = setInterval(() => {
      if (Date.now() > until) { done(null); return; }
      f = document.querySelector('#reader-iframe-container iframe');
      if (f && f.contentWindow) f.contentWindow.postMessage({ type: 'pelago-test:where?', id: a.id }, '*');
    }, 100);
  });
  if (!at) return null;
  const b = f.getBoundingClientRect();
  return { x: b.left + at.x, y: b.top + at.y };`;

module.exports = { WHERE, DRAWN_AT };
