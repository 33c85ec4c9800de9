'use strict';
// Link Protection's two tables as one list of rows, for the reader, compose
// and WebKitGTK runs. The project's table (fixtures/link-protection-cases.js)
// holds every row; the mail authors' table (fixtures/link-protection-author-cases.js,
// written without reading the code) holds the goals: at most 2 of its
// look-alikes open without the caution, at most 3 of its ordinary links get it.
const { LINK_CASES, misjudged } = require('../fixtures/link-protection-cases');
const { DECEPTIVE, ORDINARY } = require('../fixtures/link-protection-author-cases');

const MISSED_AT_MOST = 2;
const FALSE_ALARMS_AT_MOST = 3;

const attribute = (v) => String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;');

/**
 * Each row: {table, name, href, caution, html(id), laidAround}: html(id) the
 * row's markup with its link's id; laidAround when other elements are drawn
 * around or over the link (a click may land on another link).
 */
const LINK_ROWS = [
  ...LINK_CASES.map(([name, html, href, caution, around]) => ({
    table: 'project', name, href, caution, laidAround: Boolean(around),
    html: (id) => (around ? around(id, href) : `<a id="${id}" href="${attribute(href)}">${html}</a>`),
  })),
  ...[...DECEPTIVE, ...ORDINARY].map(([name, html, href, caution, attrs]) => ({
    table: 'authors', name, href, caution, laidAround: false,
    html: (id) => `<a id="${id}" href="${attribute(href)}"${attrs ? ' ' + attrs : ''}>${html}</a>`,
  })),
];

/**
 * The verdict on one run (one caution per row of LINK_ROWS, in order):
 * `failures`, the project rows misjudged and any goal of the authors' table
 * missed, one line each ('' when none); `counts`, the authors' table's
 * figures. `otherwise`: project rows a path shows differently (see misjudged).
 */
function verdict(cautions, otherwise = {}) {
  const project = cautions.slice(0, LINK_CASES.length);
  const authors = LINK_ROWS.slice(LINK_CASES.length).map((row, i) => ({ row, caution: cautions[LINK_CASES.length + i] }));
  // null: the row reached the page as no link (the sanitiser keeps no tel: address), so it opens nothing.
  const missed = authors.filter((r) => r.row.caution && r.caution === false).map((r) => r.row.name);
  const alarms = authors.filter((r) => !r.row.caution && r.caution === true).map((r) => r.row.name);
  const unlinked = authors.filter((r) => r.caution === null).map((r) => r.row.name);
  const counts = `authors' table: ${missed.length} of ${DECEPTIVE.length} look-alikes opened without the caution`
    + `${missed.length ? ` (${missed.join('; ')})` : ''}, ${alarms.length} of ${ORDINARY.length} ordinary links cautioned`
    + `${alarms.length ? ` (${alarms.join('; ')})` : ''}${unlinked.length ? `; no link left to open: ${unlinked.join('; ')}` : ''}`;
  const failures = [misjudged(project, otherwise)];
  if (missed.length > MISSED_AT_MOST) failures.push(`more than ${MISSED_AT_MOST} look-alikes without the caution: ${missed.join('; ')}`);
  if (alarms.length > FALSE_ALARMS_AT_MOST) failures.push(`more than ${FALSE_ALARMS_AT_MOST} ordinary links cautioned: ${alarms.join('; ')}`);
  return { failures: failures.filter(Boolean).join('\n'), counts };
}

module.exports = { LINK_ROWS, verdict };
