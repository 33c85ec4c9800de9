/* Page reporter: hands the page's uncaught errors and unhandled rejections to
 * the shell (command log_frontend_error), which builds the report and posts
 * it. Every error is written to the console; at most MAX_REPORTS distinct
 * messages per page load reach the shell. Publishes nothing. */
(function () {
  'use strict';

  var MAX_REPORTS = 10;
  var MAX_STACK = 4000;
  var sent = 0;
  var seen = new Set();

  // Present and none of: null, false, zero, NaN, empty text.
  function isSet(v) {
    return v !== undefined && v !== null && v !== false && v !== 0 && v !== '' && !(typeof v === 'number' && isNaN(v));
  }
  function firstSet() {
    for (var i = 0; i < arguments.length; i++) if (isSet(arguments[i])) return arguments[i];
    return undefined;
  }
  function text(v) {
    try { return String(v); } catch (e) { return Object.prototype.toString.call(v); }
  }
  function cut(v, n) { return text(v).slice(0, n); }

  function invoker() {
    var pub = window.__PELAGO_BRIDGE__;
    if (pub && pub.core && typeof pub.core.invoke === 'function') return pub.core.invoke;
    var internal = window.__PELAGO_INTERNALS__;
    if (internal && typeof internal.invoke === 'function') return internal.invoke;
    return null;
  }

  function report(payload) {
    console.error('[error-reporter]', payload.error_type, payload.message, payload.stack || '');
    if (sent >= MAX_REPORTS) return;
    var key = isSet(payload.message) ? payload.message.slice(0, 200) : '';
    if (seen.has(key)) return;
    seen.add(key);
    var invoke = invoker();
    if (!invoke) return;
    var pending;
    try {
      pending = invoke('log_frontend_error', { payload: payload });
    } catch (e) {
      return;
    }
    sent += 1;
    if (pending && typeof pending.then === 'function') {
      pending.then(null, function (reason) {
        console.warn('[error-reporter] log_frontend_error invoke failed:', reason);
      });
    }
  }

  window.onerror = function (message, source, line, column, error) {
    var err = error || {};
    report({
      error_type: 'js',
      message: cut(firstSet(message, err.message, 'Unknown error'), 2000),
      file: cut(firstSet(source, err.fileName) || '', 500),
      line: firstSet(line, err.lineNumber) || 0,
      column: firstSet(column, err.columnNumber) || 0,
      stack: cut(isSet(err.stack) ? err.stack : '', MAX_STACK),
    });
    return false;
  };

  window.addEventListener('unhandledrejection', function (event) {
    var reason = isSet(event.reason) ? event.reason : {};
    report({
      error_type: 'promise',
      message: cut(isSet(reason.message) ? reason.message : reason, 2000),
      file: cut(firstSet(reason.fileName, reason.source) || '', 500),
      line: firstSet(reason.lineNumber, reason.line) || 0,
      column: firstSet(reason.columnNumber, reason.column) || 0,
      stack: cut(isSet(reason.stack) ? reason.stack : '', MAX_STACK),
    });
  });
})();
