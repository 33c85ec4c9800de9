'use strict';
// Free loopback ports and waiting for a listener.
const net = require('node:net');
const { STEP_LIMIT_MS } = require('./env');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function tryConnect(port, host) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function waitForPort(port, host = '127.0.0.1', ms = STEP_LIMIT_MS) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await tryConnect(port, host)) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`nothing listens on ${host}:${port}`);
}

module.exports = { freePort, waitForPort };
