'use strict';
// Link Protection's tables as one list of rows, for the reader, compose
// and WebKitGTK runs. The project's table (fixtures/link-protection-cases.js)
// holds every row; the mail authors' tables (fixtures/link-protection-author-cases.js,
// -second-cases.js and -fourth-cases.js, each written without reading
// the code) hold the goals: per table, at most 2 of its look-alikes open
// without the caution, at most 3 of its ordinary links get it.
const { LINK_CASES, misjudged } = require('../fixtures/link-protection-cases');

const MISSED_AT_MOST = 2;
const FALSE_ALARMS_AT_MOST = 3;

const attribute = (v) => String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;');

// The second table may draw mail around a row's link: {link} marks where it goes.
const GOAL_TABLES = [
  { table: 'authors', label: "authors' table", ...require('../fixtures/link-protection-author-cases') },
  { table: 'second', label: "second authors' table", ...require('../fixtures/link-protection-second-cases') },
  { table: 'fourth', label: 'fourth table', ...require('../fixtures/link-protection-fourth-cases') },
];

/**
 * Each row: {table, name, href, caution, html(id)}: html(id) the row's
 * markup with its link's id.
 */
const LINK_ROWS = [
  ...LINK_CASES.map(([name, html, href, caution, around]) => ({
    table: 'project', name, href, caution,
    html: (id) => (around ? around(id, href) : `<a id="${id}" href="${attribute(href)}">${html}</a>`),
  })),
  ...GOAL_TABLES.flatMap(({ table, DECEPTIVE, ORDINARY }) => [...DECEPTIVE, ...ORDINARY].map(([name, html, href, caution, attrs, around]) => {
    const link = (id) => `<a id="${id}" href="${attribute(href)}"${attrs ? ' ' + attrs : ''}>${html}</a>`;
    return { table, name, href, caution, html: (id) => (around ? around.replace('{link}', link(id)) : link(id)) };
  })),
];

/**
 * The verdict on one run (one caution per row of LINK_ROWS, in order):
 * `failures`, the project rows misjudged and any goal of an authors' table
 * missed, one line each ('' when none); `counts`, the authors' tables'
 * figures, a line each. `otherwise`: project rows a path shows differently (see misjudged).
 */
function verdict(cautions, otherwise = {}) {
  const failures = [misjudged(cautions.slice(0, LINK_CASES.length), otherwise)];
  const counts = [];
  for (const { table, label } of GOAL_TABLES) {
    const rows = LINK_ROWS.map((row, i) => ({ row, caution: cautions[i] })).filter((r) => r.row.table === table);
    // Counted by what each row expects: a trick the sanitiser undoes is written as a look-alike that needs no caution.
    const lookAlikes = rows.filter((r) => r.row.caution).length;
    // null: the row reached the page as no link (the sanitiser keeps no tel: address), so it opens nothing.
    const missed = rows.filter((r) => r.row.caution && r.caution === false).map((r) => r.row.name);
    const alarms = rows.filter((r) => !r.row.caution && r.caution === true).map((r) => r.row.name);
    const unlinked = rows.filter((r) => r.caution === null).map((r) => r.row.name);
    counts.push(`${label}: ${missed.length} of ${lookAlikes} look-alikes opened without the caution`
      + `${missed.length ? ` (${missed.join('; ')})` : ''}, ${alarms.length} of ${rows.length - lookAlikes} ordinary links cautioned`
      + `${alarms.length ? ` (${alarms.join('; ')})` : ''}${unlinked.length ? `; no link left to open: ${unlinked.join('; ')}` : ''}`);
    if (missed.length > MISSED_AT_MOST) failures.push(`${label}: more than ${MISSED_AT_MOST} look-alikes without the caution: ${missed.join('; ')}`);
    if (alarms.length > FALSE_ALARMS_AT_MOST) failures.push(`${label}: more than ${FALSE_ALARMS_AT_MOST} ordinary links cautioned: ${alarms.join('; ')}`);
  }
  return { failures: failures.filter(Boolean).join('\n'), counts: counts.join('\n') };
}

module.exports = { LINK_ROWS, verdict };
