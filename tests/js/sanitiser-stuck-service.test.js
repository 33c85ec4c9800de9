'use strict';
// A warm sanitiser service that stops answering (stopped by the machine, or
// stuck) costs one body its HTML at most: the body opened after it is shown
// as HTML, and the body given up is HTML again at its next open. Through
// Dovecot and the built archive under php -S; the service's supervisor is
// stopped with SIGSTOP and always resumed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApiServer } = require('./support/api-server');
const { startDovecot } = require('./support/servers');

test('a stuck sanitiser service does not hold the next body', async (t) => {
  const dovecot = await startDovecot('slash');
  const server = await startApiServer();
  let stopped = 0;
  t.after(async () => {
    if (stopped) try { process.kill(stopped, 'SIGCONT'); } catch { /* gone */ }
    await server.stop(); await dovecot.stop();
  });
  await server.setupUnlocked();
  const user = await dovecot.addUser();
  const accountId = await server.addAccount(dovecot, user);
  const bodies = { warm: '<p>Warm <b>one</b></p>', first: '<p>First <b>one</b></p>', second: '<p>Second <b>one</b></p>' };
  for (const [subject, html] of Object.entries(bodies)) {
    await dovecot.append(user, 'INBOX', ['From: a@example.org', `To: ${user}@example.com`, `Subject: ${subject}`, 'Date: Mon, 7 Dec 2026 10:00:00 +0000',
      'MIME-Version: 1.0', 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n'));
  }
  await server.ok(server.post('mail.php', { action: 'sync', account_id: accountId, folder: 'INBOX' }, {}));
  const listed = (await server.ok(server.get('mail.php', { action: 'list_headers', account_id: accountId, folder: 'INBOX' }))).data;
  const trimmed = ({ data }) => ({ ...data, html: data.html.trim() });
  const open = async (subject) => trimmed(await server.ok(server.get('mail.php',
    { action: 'get_body', account_id: accountId, folder: 'INBOX', uid: listed.find((x) => x.subject === subject).uid })));

  assert.equal((await open('warm')).html, bodies.warm);
  const supervisor = Number(fs.readFileSync(path.join(server.dataDir, 'sanitizer', 'service.lock'), 'utf8').trim());
  assert.ok(supervisor > 0);
  stopped = supervisor;
  process.kill(supervisor, 'SIGSTOP');

  // The first body is given up at its wall-clock bound: the stopped service took it.
  const givenUp = await open('first');
  assert.equal(givenUp.html, '');
  assert.match(givenUp.text, /^\[Pelago Mail: this message took too long to show as formatted; it is shown as plain text this time\.\]/);
  assert.equal((await open('second')).html, bodies.second, 'the body after a given-up one is shown as HTML');
  const stat = (() => { try { return fs.readFileSync(`/proc/${supervisor}/stat`, 'utf8'); } catch { return ''; } })();
  assert.ok(stat === '' || / Z /.test(stat.slice(stat.lastIndexOf(')'))), 'the stuck service was ended');

  try { process.kill(supervisor, 'SIGCONT'); } catch { /* ended */ }
  stopped = 0;
  assert.equal((await open('first')).html, bodies.first, 'a body given up for time is HTML at its next open');
});
