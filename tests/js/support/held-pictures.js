'use strict';
// A message of pictures held back until "Load Images" (a shipping notice's
// barcode, a newsletter's banner, a social icon in a link), and how the
// reader's message frame must draw them, for the reader tests of both engines.

/** Pictures of a shipping notice and a newsletter, from `origin` (held until "Load Images"). */
function heldPictures(origin) {
  return `<p>Your return label:</p><img id="barcode" src="${origin}/barcode.png" width="200" height="200" alt="Barcode 1Z999AA10123456784">`
    + `<p><img id="wide" src="${origin}/banner.png" width="1000" height="250" alt="Spring sale"></p>`
    + `<p>Follow us: <a href="https://social.example/shop"><img id="icon" src="${origin}/icon.png" width="24" height="24" alt="Facebook"></a></p>`;
}

/**
 * Runs in the message frame: each held picture's box, rounded, its ratio
 * of width to height, and whether its words fit its width (measured in a
 * span of its own font).
 */
function heldBoxes(body) {
  return [...body.querySelectorAll('img')].map((img) => {
    const r = img.getBoundingClientRect();
    const span = document.createElement('span');
    span.style.cssText = `font:${getComputedStyle(img).font};white-space:nowrap;position:absolute`;
    span.textContent = img.alt;
    document.body.appendChild(span);
    const words = span.getBoundingClientRect().width;
    span.remove();
    return { id: img.id, width: Math.round(r.width), height: Math.round(r.height), ratio: Math.round((r.width / r.height) * 10) / 10, wordsFit: words <= r.width };
  }).map(({ id, width, height, ratio, wordsFit }) => (id === 'wide' ? { id, ratio, wordsFit } : id === 'icon' ? { id, height, wordsFit } : { id, width, height, wordsFit }));
}
// A held picture's box: its own size (the banner scaled to the frame, its ratio kept), an icon widened to its words.
const HELD_BOXES = [
  { id: 'barcode', width: 200, height: 200, wordsFit: true },
  { id: 'wide', ratio: 4, wordsFit: true },
  { id: 'icon', height: 24, wordsFit: true },
];

module.exports = { heldPictures, heldBoxes, HELD_BOXES };
