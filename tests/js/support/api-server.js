'use strict';
// The real built api.phar under `php -S` on a free loopback port with a
// throw-away data folder, serving the built web root, plus a small HTTP
// client with its own cookie jar and the set-up and account verbs tests
// use to seed the back end before a page opens.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { REPO, ensureTestEnv, tempDir } = require('./env');
const { freePort, waitForPort } = require('./net');

const SETUP_TOKEN = '5e7c0a9d1f2b4c6e8a0b2d4f6a8c0e21';
const MASTER_PASSWORD = 'correct horse battery';
const PHAR = path.join(REPO, 'dist', 'api.phar');

class ApiServer {
  constructor(port, dataDir, logFile, child) {
    this.port = port;
    this.origin = `http://127.0.0.1:${port}`;
    this.dataDir = dataDir;
    this.logFile = logFile;
    this.child = child;
    this.cookies = new Map();
    this.masterKey = null;
  }

  url(p = '/') { return this.origin + p; }

  /** One request; body is JSON unless `form` is given. Returns {status, headers, text, json}. */
  async request(method, p, { json, form, headers = {} } = {}) {
    const h = { ...headers };
    let body;
    if (json !== undefined) { body = JSON.stringify(json); h['Content-Type'] = 'application/json'; }
    if (form !== undefined) { body = new URLSearchParams(form).toString(); h['Content-Type'] = 'application/x-www-form-urlencoded'; }
    if (this.cookies.size) h.Cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const res = await fetch(this.url(p), { method, headers: h, body, redirect: 'manual' });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      if (value === '' || value === 'deleted' || /max-age=0|expires=thu, 01 jan 1970/i.test(line)) this.cookies.delete(name);
      else this.cookies.set(name, value);
    }
    const text = await res.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, headers: res.headers, text, json: parsed };
  }

  get(endpoint, query = {}) {
    const q = new URLSearchParams(query).toString();
    return this.request('GET', `/api/${endpoint}${q ? '?' + q : ''}`);
  }

  post(endpoint, query, json) {
    const q = new URLSearchParams(query).toString();
    return this.request('POST', `/api/${endpoint}${q ? '?' + q : ''}`, { json });
  }

  /** Fails with the reply when it is not a success. */
  async ok(replyPromise) {
    const r = await replyPromise;
    if (r.status !== 200 || !r.json || r.json.success !== true) {
      throw new Error(`request failed (${r.status}): ${r.text}\n${this.log()}`);
    }
    return r.json;
  }

  /** Creates the master password; the jar then holds a logged-in session. */
  async setup(password = MASTER_PASSWORD) {
    const r = await this.ok(this.post('auth.php', { action: 'setup' }, { password, setup_token: SETUP_TOKEN }));
    this.masterKey = r.master_key;
    return r;
  }

  /** Adds a mail account on a Dovecot user (live login over IMAPS); returns its id. */
  async addAccount(dovecot, user, extra = {}) {
    const r = await this.ok(this.post('mail.php', { action: 'save_account' }, {
      email: `${user}@example.com`, label: user, host: dovecot.host, port: dovecot.imapsPort,
      ssl: 1, validate_cert: 1, username: user, password: 'secret', smtp_host: 'localhost', ...extra,
    }));
    return Number(r.data.id);
  }

  /** Hands this jar's cookies to a browser context, so the page shares the session. */
  async shareSession(context) {
    await context.addCookies([...this.cookies].map(([name, value]) => ({ name, value, url: this.origin })));
  }

  log() {
    try { return fs.readFileSync(this.logFile, 'utf8'); } catch { return ''; }
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    await gone;
  }
}

/**
 * Starts the server. `docRoot` defaults to the built web root `dist/`;
 * `env` adds to (or, with null values, removes from) the server's environment.
 */
async function startApiServer({ env = {}, docRoot = path.join(REPO, 'dist') } = {}) {
  ensureTestEnv();
  if (!fs.existsSync(PHAR)) throw new Error(`${PHAR} is missing: run make first`);
  const dataDir = tempDir('api-data');
  const logFile = dataDir + '.server.log';
  const port = await freePort();
  const fullEnv = { ...process.env, PELAGO_DATA_DIR: dataDir, PELAGO_SETUP_TOKEN: SETUP_TOKEN, ...env };
  for (const k of Object.keys(fullEnv)) if (fullEnv[k] === null) delete fullEnv[k];
  const args = ['-d', 'display_errors=0', '-d', 'log_errors=1', '-d', 'zend.exception_ignore_args=1'];
  if (process.env.SSL_CERT_FILE) args.push('-d', 'curl.cainfo=' + process.env.SSL_CERT_FILE);
  args.push('-S', `127.0.0.1:${port}`, '-t', docRoot, PHAR);
  const out = fs.openSync(logFile, 'a');
  const child = spawn('php', args, { cwd: REPO, env: fullEnv, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const server = new ApiServer(port, dataDir, logFile, child);
  try {
    await waitForPort(port);
  } catch (e) {
    await server.stop();
    throw new Error(`${e.message}\n${server.log()}`);
  }
  return server;
}

module.exports = { startApiServer, SETUP_TOKEN, MASTER_PASSWORD };
