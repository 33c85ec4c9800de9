'use strict';
// The real test servers of tests/servers/ from node, through their one
// launcher contract: a readiness line, then JSON commands on stdin, each
// answered by one JSON line. End of stdin stops a launcher, so a test
// process that dies leaves nothing listening.
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { REPO, ensureTestEnv } = require('./env');

// Past the limit a launcher puts on its own calls (it answers a call it gave
// up on, naming it), how long that answer may take to come through before
// the launcher counts as silent.
const ANSWER_MARGIN_MS = 30000;

/** A call as a failure names it: its op and, briefly, what it asked. */
function describeCall(op, fields) {
  const what = op === 'eval' ? `\`${String(fields.body || '').replace(/\s+/g, ' ').trim().slice(0, 160)}\``
    : op === 'click' ? `at (${fields.x}, ${fields.y})` : op === 'type' ? JSON.stringify(String(fields.text || '').replace(/^(.{60}).+$/s, '$1…'))
      : op === 'key' ? (fields.keys || []).join(' ') : String(fields.url || fields.path || '');
  return what ? `${op}: ${what}` : op;
}

class Launcher {
  constructor(child, ready) {
    this.child = child;
    this.ready = ready;
    this.answerMarginMs = ANSWER_MARGIN_MS;
    this.pending = [];
    this.lines = readline.createInterface({ input: child.stdout });
    this.lines.on('line', (line) => {
      const waiter = this.pending.shift();
      if (waiter) waiter.answer(line);
    });
    // A launcher that dies answers nothing more: its callers fail instead of waiting for ever.
    child.once('exit', (code, signal) => {
      this.gone = `exited (${signal || code}) with the command unanswered`;
      for (const waiter of this.pending.splice(0)) waiter.fail(new Error(`${waiter.op}: the launcher ${this.gone}`));
    });
  }

  /**
   * Sends {op, ...fields}; resolves with the answer's result, rejects with its
   * error. A launcher that bounds its calls (call_limit_ms in its readiness
   * line, or the call's own limit_ms) and stays silent past that bound fails
   * the call, naming it; its answer, should it come later, is dropped.
   */
  cmd(op, fields = {}) {
    return new Promise((resolve, reject) => {
      if (this.gone) { reject(new Error(`${op}: the launcher ${this.gone}`)); return; }
      const limit = fields.limit_ms || this.ready.call_limit_ms;
      let timer = null;
      const waiter = {
        op,
        fail: (e) => { clearTimeout(timer); if (!waiter.abandoned) reject(e); },
        answer: (line) => {
          clearTimeout(timer);
          if (waiter.abandoned) return;
          const a = JSON.parse(line);
          if (a.ok) resolve(a.result); else reject(new Error(`${op}: ${a.error}`));
        },
      };
      if (limit) {
        const bound = limit + this.answerMarginMs;
        timer = setTimeout(() => {
          waiter.abandoned = true;
          reject(new Error(`${describeCall(op, fields)} did not answer within ${bound / 1000} s: the launcher is silent`));
        }, bound);
      }
      this.pending.push(waiter);
      this.child.stdin.write(JSON.stringify({ op, ...fields }) + '\n');
    });
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    await gone;
  }
}

/** Starts tests/servers/<script> with Debian's python3 (the one that imports aiosmtpd). */
function startLauncher(script, args = []) {
  ensureTestEnv();
  const child = spawn('/usr/bin/python3', [path.join(REPO, 'tests/servers', script), ...args], {
    cwd: REPO, stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    child.once('exit', (code) => reject(new Error(`${script} exited (${code}) before it was ready`)));
    rl.once('line', (line) => {
      rl.close();
      const ready = JSON.parse(line);
      if (!ready.ready) { child.stdin.end(); reject(new Error(`${script}: ${ready.error}`)); return; }
      child.removeAllListeners('exit');
      resolve(new Launcher(child, ready));
    });
  });
}

/** Private Dovecot; `addUser()` gives a fresh user (password "secret") with the default folders. */
async function startDovecot(layout = 'slash') {
  const l = await startLauncher('dovecot.py', ['--layout', layout]);
  l.host = l.ready.host;
  l.imapsPort = l.ready.imaps_port;
  l.addUser = (fields = {}) => l.cmd('add_user', fields);
  l.append = (user, folder, raw, flags = []) =>
    l.cmd('append', { user, folder, data: Buffer.from(raw).toString('base64'), flags });
  return l;
}

/** The aiosmtpd server (options as its header lists, e.g. ['--user', 'u', '--password', 'p']). */
function startSmtpServer(args = []) { return startLauncher('smtp_server.py', args); }

/** The HTTPS stub for hosted services. */
function startHttpsStub(args = []) { return startLauncher('https_stub.py', args); }

module.exports = { startLauncher, startDovecot, startSmtpServer, startHttpsStub };
