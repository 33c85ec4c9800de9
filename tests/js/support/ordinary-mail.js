'use strict';
// The ordinary-mail corpus (tests/fixtures/ordinary-mail/, every link in it
// honest) seeded into Dovecot and synced through the real back end, and the
// goal Link Protection is held to on it: at most 1 of every 50 of its links
// cautioned, in each engine, with pictures held and with them shown, and in compose.
const fs = require('node:fs');
const path = require('node:path');

const CORPUS = path.join(__dirname, '..', '..', 'fixtures', 'ordinary-mail');
const LINKS_PER_CAUTION = 50;
// A picture served for every remote picture of the corpus once "Load Images" lets them load (2x2, opaque).
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGNgYPjPwMDAxMAAAA4uAQOGbbX0AAAAAElFTkSuQmCC', 'base64');

/** Appends every mail of the corpus, syncs, and returns [{file, header}] in file order. */
async function seedCorpus(server, dovecot, user, accountId) {
  const files = fs.readdirSync(CORPUS).filter((f) => f.endsWith('.eml')).sort();
  for (const f of files) await dovecot.append(user, 'INBOX', fs.readFileSync(path.join(CORPUS, f)));
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX', limit: 100 }))).data;
  // Dovecot numbers the messages in the order they came.
  const byUid = listed.slice().sort((x, y) => Number(x.uid) - Number(y.uid));
  if (byUid.length !== files.length) throw new Error(`${files.length} corpus mails appended, ${byUid.length} listed`);
  return files.map((file, i) => ({ file, header: byUid[i] }));
}

/** How many links links.json lists for each file. */
function listedLinks() {
  const counts = {};
  for (const l of JSON.parse(fs.readFileSync(path.join(CORPUS, 'links.json'), 'utf8'))) counts[l.file] = (counts[l.file] || 0) + 1;
  return counts;
}

/**
 * The verdict on one engine and state: results [{file, href, text, caution,
 * reason}], one per link the reader showed. {line, failure}: the counts
 * printed, and '' or the goal missed with the links cautioned.
 */
function corpusVerdict(label, results) {
  const listed = listedLinks();
  const cautioned = results.filter((r) => r.caution);
  const files = [...new Set(results.map((r) => r.file))];
  const perFile = files.map((f) => `${f} ${results.filter((r) => r.file === f && r.caution).length}/${results.filter((r) => r.file === f).length}`
    + ` (listed ${listed[f] || 0})`).join(', ');
  const allowed = Math.floor(results.length / LINKS_PER_CAUTION);
  const named = cautioned.map((r) => `${r.file}: "${r.text.replace(/\s+/g, ' ').slice(0, 60)}" -> ${r.href} (${r.reason})`);
  const line = `${label}: ${cautioned.length} of ${results.length} ordinary links cautioned (at most ${allowed}); ${perFile}`
    + (named.length ? `\n  ${named.join('\n  ')}` : '');
  return { line, failure: cautioned.length > allowed ? line : '' };
}

module.exports = { CORPUS, PNG, seedCorpus, corpusVerdict };
