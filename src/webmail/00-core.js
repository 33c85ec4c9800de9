/* The mail client's shared core: the client object every view file extends
 * (window.webmailClient), one helper for requests to the back end (a failure
 * is a RequestFailure carrying the back end's sentence; a 401 returns to the
 * lock screen), the shell's commands, toasts, and the busy overlay over
 * long actions. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};

  /** A request that failed: callers show `message` as a toast or inline error. */
  function RequestFailure(message, status) {
    var e = new Error(message);
    e.name = 'RequestFailure';
    e.status = status;
    // The inline error guard leaves such a rejection to its caller.
    e.pelagoRequestFailure = true;
    return e;
  }

  /**
   * Calls `endpoint` (auth.php, mail.php ...) with `action` (options: query,
   * body as JSON, or form as form fields; either makes it a POST); resolves with
   * the JSON reply when it is a success, rejects with a RequestFailure
   * carrying the back end's sentence otherwise. A 401 returns to the lock
   * screen and leaves the page as it is.
   */
  function api(endpoint, action, options) {
    var o = options || {};
    var query = new URLSearchParams(Object.assign({ action: action }, o.query || {}));
    var init = { method: o.method || 'GET', credentials: 'same-origin', headers: {} };
    if (o.body !== undefined) {
      init.method = o.method || 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    } else if (o.form !== undefined) {
      // The message actions read form fields, not JSON.
      init.method = o.method || 'POST';
      init.body = new URLSearchParams(o.form);
    }
    return fetch('./api/' + endpoint + '?' + query.toString(), init).then(function (res) {
      return res.text().then(function (text) {
        var reply = null;
        try { reply = JSON.parse(text); } catch (e) { /* not JSON */ }
        if (res.status === 401 && endpoint !== 'auth.php' && typeof client.onUnauthorized === 'function') client.onUnauthorized();
        if (!res.ok || !reply || reply.success !== true) {
          var sentence = reply && typeof reply.error === 'string' && reply.error ? reply.error : 'The request failed (HTTP ' + res.status + ').';
          throw RequestFailure(sentence, res.status);
        }
        return reply;
      });
    }, function () {
      throw RequestFailure('Pelago cannot reach its back end.', 0);
    });
  }

  /** Runs a shell command; rejects with an Error whose message is the shell's text. */
  function shell(command, args) {
    var pub = window.__PELAGO_BRIDGE__;
    var internal = window.__PELAGO_INTERNALS__;
    var invoke = pub && pub.core && typeof pub.core.invoke === 'function' ? pub.core.invoke
      : internal && typeof internal.invoke === 'function' ? internal.invoke : null;
    if (!invoke) return Promise.reject(new Error('The desktop shell is not available.'));
    return Promise.resolve().then(function () {
      return invoke(command, args || {});
    }).catch(function (reason) {
      throw new Error(reason && reason.message ? String(reason.message) : String(reason));
    });
  }

  /**
   * Called when a view was left (a preview closed, the template editor
   * unloaded): in the desktop window the web process then collects garbage
   * and gives free memory back, rather than keeping it while the page idles.
   */
  function releaseMemory() {
    var pub = window.__PELAGO_BRIDGE__;
    if (pub && pub.memory && typeof pub.memory.release === 'function') pub.memory.release();
  }

  // A long action shows the page's busy overlay naming it; one that ends
  // sooner than this never flashes it.
  var BUSY_DELAY_MS = 250;
  var busyRuns = [];

  function paintBusy() {
    var overlay = document.getElementById('pelago-loading-overlay');
    if (!overlay) return;
    var shown = busyRuns.filter(function (r) { return r.shown; });
    overlay.style.display = shown.length ? 'flex' : 'none';
    if (shown.length) document.getElementById('pelago-loading-label').textContent = shown[shown.length - 1].label;
  }

  /**
   * Runs `work` (a function returning a promise) under the busy overlay
   * labelled `label`; resolves or rejects as the work does.
   */
  function busy(label, work) {
    var run = { label: label, shown: false };
    busyRuns.push(run);
    var timer = setTimeout(function () { run.shown = true; paintBusy(); }, BUSY_DELAY_MS);
    function done() {
      clearTimeout(timer);
      busyRuns.splice(busyRuns.indexOf(run), 1);
      paintBusy();
    }
    return Promise.resolve().then(work).then(function (v) { done(); return v; }, function (e) { done(); throw e; });
  }

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
  }

  client.api = api;
  client.shell = shell;
  client.releaseMemory = releaseMemory;
  client.toast = toast;
  client.busy = busy;
  client.RequestFailure = RequestFailure;
  /** An element with its class and text (text only: mail never becomes markup). */
  client.el = function (tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  };
  /**
   * An inline icon from the page's own sprite. Never another document's: each
   * <use> of one would parse its own copy of that document.
   */
  client.icon = function (name, className) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    if (className) svg.setAttribute('class', className);
    svg.setAttribute('aria-hidden', 'true');
    var use = document.createElementNS(ns, 'use');
    use.setAttribute('href', '#icon-' + name);
    svg.appendChild(use);
    return svg;
  };
})();
