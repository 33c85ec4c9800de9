'use strict';
// The environment every browser test runs in. tests/run-all sets it up (test
// CA, its trust for PHP, a throw-away folder); a test started alone with
// `node --test tests/js/...` gets the same here, so both runs behave alike.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const REPO = path.resolve(__dirname, '..', '..', '..');

let prepared = false;

function ensureTestEnv() {
  if (prepared) return;
  prepared = true;
  if (!process.env.PELAGO_TEST_TMP) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelago-jstest.'));
    fs.chmodSync(dir, 0o755);
    process.env.PELAGO_TEST_TMP = dir;
    process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  }
  if (!process.env.PELAGO_TEST_CA_DIR) {
    const ca = path.join(process.env.PELAGO_TEST_TMP, 'ca');
    execFileSync(path.join(REPO, 'tests/servers/test-ca'), [ca], { stdio: 'ignore' });
    process.env.PELAGO_TEST_CA_DIR = ca;
    process.env.SSL_CERT_FILE = path.join(ca, 'ca.pem');
    const ini = path.join(process.env.PELAGO_TEST_TMP, 'php-ini');
    fs.mkdirSync(ini, { recursive: true });
    fs.writeFileSync(path.join(ini, 'test-ca.ini'),
      `curl.cainfo=${process.env.SSL_CERT_FILE}\nopenssl.cafile=${process.env.SSL_CERT_FILE}\n`);
    process.env.PHP_INI_SCAN_DIR = ':' + ini;
  }
}

/** A fresh folder below the run's throw-away folder. */
function tempDir(prefix) {
  ensureTestEnv();
  return fs.mkdtempSync(path.join(process.env.PELAGO_TEST_TMP, prefix + '.'));
}

/** Screenshots outlive the run's temp folder, so they go below build/. */
function screenshotDir() {
  const dir = process.env.PELAGO_SCREENSHOT_DIR || path.join(REPO, 'build', 'test-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * How long any one page step may wait for the state it needs (a click's
 * target, a selector, a condition, a navigation) before the test fails: one
 * limit for every browser test, generous enough for a machine under heavy
 * load. Tests wait for states, never for a time; this only bounds a hang.
 */
const STEP_LIMIT_MS = 120000;

/** Resolves with check()'s first truthy answer; throws, naming `what`, once the step limit passes. */
async function eventually(check, what, ms = STEP_LIMIT_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

module.exports = { REPO, ensureTestEnv, tempDir, screenshotDir, STEP_LIMIT_MS, eventually };
