/*
 * Clear Guard on the mail page: the screening loop and the spam feedback call.
 *
 * The loop asks the back end for the queue of unscreened INBOX mail and posts
 * it to the batch evaluator ten rows at a time, one request at a time. Rows
 * that a failed batch left for the model come back in the next queue, so
 * after a failure the loop waits, longer after each failure in a row, and
 * never repeats at once. After moves it announces the moved rows with the
 * window event `pelago:clear-guard-moved` so the lists can refresh.
 *
 * The loop starts when the page loads, stops on a 401 (the page is locked)
 * or on `pelago:locked`, and starts again on `pelago:unlocked`. Clear Guard
 * switched off answers an empty queue, which the loop treats as idle.
 *
 * Publishes `window.PelagoClearGuard`: start, stop, state, markSpam and
 * createScreeningLoop (for a loop with its own timing).
 */
(function () {
  'use strict';

  var BATCH_SIZE = 10;
  var TIMING = {
    idleMs: 60000,          // the queue was empty: look again in a minute
    nextBatchMs: 500,       // more rows wait: go on after a breath
    firstFailureMs: 15000,  // the first pause after a failure...
    maxFailureMs: 600000,   // ...doubles with each failure in a row, up to ten minutes
  };

  function LockedError() {
    this.name = 'LockedError';
    this.message = 'Unauthorized';
  }
  LockedError.prototype = Object.create(Error.prototype);

  function requestJson(doFetch, url, body) {
    var init = { method: body === undefined ? 'GET' : 'POST', credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return doFetch(url, init).then(function (res) {
      if (res.status === 401) throw new LockedError();
      return res.json().catch(function () { return null; }).then(function (json) {
        if (!json || typeof json !== 'object') throw new Error('Unexpected reply (HTTP ' + res.status + ').');
        return json;
      });
    });
  }

  /** The rows of a batch named by `spam_uids`: each UID takes the first row of the batch not yet taken. */
  function rowsNamed(batch, uids) {
    var taken = [];
    (Array.isArray(uids) ? uids : []).forEach(function (uid) {
      for (var i = 0; i < batch.length; i++) {
        if (taken.indexOf(i) === -1 && String(batch[i].uid) === String(uid)) {
          taken.push(i);
          return;
        }
      }
    });
    return taken.map(function (i) { return batch[i]; });
  }

  /**
   * A screening loop. options: base (URL prefix of /api/, default ''),
   * fetch, setTimeout, clearTimeout, timing (overrides of TIMING),
   * onMoved(rows), onFailure(message, pauseMs).
   */
  function createScreeningLoop(options) {
    var o = options || {};
    var doFetch = o.fetch || window.fetch.bind(window);
    var later = o.setTimeout || window.setTimeout.bind(window);
    var cancel = o.clearTimeout || window.clearTimeout.bind(window);
    var timing = Object.assign({}, TIMING, o.timing || {});
    var base = o.base || '';
    var timer = null;
    var busy = false;
    var active = false;
    var failures = 0;
    var lastPause = 0;

    function schedule(ms) {
      if (!active) return;
      if (timer !== null) cancel(timer);
      lastPause = ms;
      timer = later(function () { timer = null; cycle(); }, ms);
    }

    function failed(message) {
      failures += 1;
      var pause = Math.min(timing.firstFailureMs * Math.pow(2, failures - 1), timing.maxFailureMs);
      if (typeof o.onFailure === 'function') o.onFailure(message, pause);
      return pause;
    }

    /** One queue read and, when rows wait, one batch. */
    function cycle() {
      if (!active || busy) return;
      busy = true;
      var batch = [];
      requestJson(doFetch, base + '/api/get_unscanned.php')
        .then(function (queue) {
          if (queue.success !== true) throw new Error(queue.error || 'Clear Guard queue unavailable.');
          var rows = Array.isArray(queue.data) ? queue.data : [];
          if (rows.length === 0) return { idle: true };
          batch = rows.slice(0, BATCH_SIZE);
          return requestJson(doFetch, base + '/api/RovoZevodo.php', { emails: batch }).then(function (reply) {
            // A failed batch may still have moved what the rules flagged.
            var moved = rowsNamed(batch, reply.spam_uids);
            if (moved.length && typeof o.onMoved === 'function') o.onMoved(moved);
            if (reply.success !== true) throw new Error(reply.error || 'Clear Guard processing failed.');
            return { idle: rows.length <= BATCH_SIZE };
          });
        })
        .then(function (result) {
          failures = 0;
          busy = false;
          schedule(result.idle ? timing.idleMs : timing.nextBatchMs);
        }, function (err) {
          busy = false;
          if (err instanceof LockedError) {
            stop();
            return;
          }
          schedule(failed(err && err.message ? err.message : String(err)));
        });
    }

    function start() {
      if (active) return;
      active = true;
      failures = 0;
      schedule(0);
    }

    function stop() {
      active = false;
      if (timer !== null) cancel(timer);
      timer = null;
    }

    function state() {
      return { active: active, busy: busy, failures: failures, pauseMs: lastPause };
    }

    return { start: start, stop: stop, state: state };
  }

  /**
   * The user's verdict on one message (or all of its sender's in that
   * folder): resolves with the reply, rejects with the back end's sentence.
   * fields: uid, account_id, sender, folder, action ('spam' | 'not_spam'), all_from_sender
   */
  function markSpam(fields) {
    return requestJson(window.fetch.bind(window), '/api/mark_spam.php', fields).then(function (reply) {
      if (reply.success !== true) throw new Error(reply.error || 'Could not update the message.');
      return reply;
    });
  }

  function announceMoved(rows) {
    window.dispatchEvent(new CustomEvent('pelago:clear-guard-moved', { detail: { rows: rows } }));
    if (typeof window.showToast === 'function') {
      window.showToast(rows.length === 1 ? 'Clear Guard moved 1 message to Spam.'
        : 'Clear Guard moved ' + rows.length + ' messages to Spam.');
    }
  }

  var loop = createScreeningLoop({
    onMoved: announceMoved,
    onFailure: function (message, pause) {
      console.warn('[clear-guard] ' + message + ' (next try in ' + Math.round(pause / 1000) + ' s)');
    },
  });

  window.addEventListener('pelago:locked', function () { loop.stop(); });
  window.addEventListener('pelago:unlocked', function () { loop.start(); });

  window.PelagoClearGuard = {
    start: loop.start,
    stop: loop.stop,
    state: loop.state,
    markSpam: markSpam,
    createScreeningLoop: createScreeningLoop,
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { loop.start(); });
  } else {
    loop.start();
  }
})();
