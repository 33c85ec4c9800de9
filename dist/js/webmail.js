/* The mail client: every view of the mail page (lock screen, sidebar,
 * message list, reader, compose, wizard, settings) and its talk with the
 * back end and the shell. Publishes window.webmailClient.
 *
 * Divisions, in order; put new code into the right one:
 *   1. requests to the back end (one helper; failures are RequestFailure)
 *   2. the shell's commands
 *   3. lock screen
 *   4. start-up
 */
(function () {
  'use strict';

  // ---- 1. requests ------------------------------------------------------------

  /** A request that failed: callers show `message` as a toast or inline error. */
  function RequestFailure(message, status) {
    var e = new Error(message);
    e.name = 'RequestFailure';
    e.status = status;
    // The inline error guard leaves such a rejection to its caller.
    e.pelagoRequestFailure = true;
    return e;
  }

  var onUnauthorized = null; // set by the lock screen

  /**
   * Calls `endpoint` (auth.php, mail.php ...) with `action`; resolves with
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
    }
    return fetch('./api/' + endpoint + '?' + query.toString(), init).then(function (res) {
      return res.text().then(function (text) {
        var reply = null;
        try { reply = JSON.parse(text); } catch (e) { /* not JSON */ }
        if (res.status === 401 && endpoint !== 'auth.php' && onUnauthorized) onUnauthorized();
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

  // ---- 2. the shell's commands ---------------------------------------------------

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

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
  }

  // ---- 3. lock screen --------------------------------------------------------------

  var lock = {
    requireLogin: true, // the stored setting, as check_setup last told it
    unlocked: false,
    listeners: [],
  };

  function byId(id) { return document.getElementById(id); }

  function showLock(view) {
    var overlay = byId('pelago-lock-screen');
    if (!overlay) return;
    lock.unlocked = false;
    byId('lock-setup-view').style.display = view === 'setup' ? 'block' : 'none';
    byId('lock-login-view').style.display = view === 'login' ? 'block' : 'none';
    overlay.style.display = 'flex';
    var field = byId(view === 'setup' ? 'setup-master-password' : 'login-master-password');
    if (field) field.focus();
  }

  function hideLock() {
    var overlay = byId('pelago-lock-screen');
    if (overlay) overlay.style.display = 'none';
    var wasUnlocked = lock.unlocked;
    lock.unlocked = true;
    if (!wasUnlocked) lock.listeners.forEach(function (fn) { fn(); });
  }

  function showError(id, text) {
    var line = byId(id);
    if (!line) return;
    line.textContent = text || '';
    line.style.display = text ? 'block' : 'none';
  }

  /**
   * Hands the key to the shell. Its failure does not undo the unlock (the
   * session keeps its key); the user learns that background sync stopped.
   */
  function handKeyToShell(key) {
    if (!key) return Promise.resolve();
    return shell('set_master_key', { key: key }).catch(function (e) {
      toast('Unlocked, but background sync has stopped: ' + e.message, 'error');
    });
  }

  /**
   * Applies the lock check box when it differs from the stored setting;
   * `handed` is the key the shell got a moment ago (not handed twice).
   */
  function applyRequireLogin(wanted, handed) {
    if (wanted === lock.requireLogin) return Promise.resolve();
    return api('auth.php', 'toggle_login_requirement', { body: { require_login: wanted } }).then(function (reply) {
      lock.requireLogin = wanted;
      return reply.master_key === handed ? null : handKeyToShell(reply.master_key);
    }, function (e) {
      toast(e.message, 'error');
    });
  }

  function busy(form, on) {
    var button = form.querySelector('button[type=submit]');
    if (button) button.disabled = on;
  }

  function submitSetup(event) {
    event.preventDefault();
    var form = event.currentTarget;
    var field = byId('setup-master-password');
    var wanted = byId('setup-require-login').checked;
    showError('setup-error-msg', '');
    busy(form, true);
    shell('get_setup_token').then(function (token) {
      return api('auth.php', 'setup', { body: { password: field.value, setup_token: String(token || '') } });
    }).then(function (reply) {
      field.value = '';
      lock.requireLogin = true; // set-up always switches the lock on
      return handKeyToShell(reply.master_key).then(function () { return applyRequireLogin(wanted, reply.master_key); });
    }).then(function () {
      hideLock();
    }, function (e) {
      showError('setup-error-msg', e.message);
    }).then(function () { busy(form, false); });
  }

  function submitLogin(event) {
    event.preventDefault();
    var form = event.currentTarget;
    var field = byId('login-master-password');
    var wanted = byId('login-require-login').checked;
    showError('login-error-msg', '');
    busy(form, true);
    api('auth.php', 'login', { body: { password: field.value } }).then(function (reply) {
      field.value = '';
      return handKeyToShell(reply.master_key).then(function () { return applyRequireLogin(wanted, reply.master_key); });
    }).then(function () {
      hideLock();
    }, function (e) {
      showError('login-error-msg', e.message);
    }).then(function () { busy(form, false); });
  }

  /** Chooses the lock screen's view from check_setup; resolves once the page may load mail. */
  function startLock() {
    var setupForm = byId('form-setup-master');
    var loginForm = byId('form-login-master');
    if (setupForm) setupForm.addEventListener('submit', submitSetup);
    if (loginForm) loginForm.addEventListener('submit', submitLogin);
    onUnauthorized = function () { if (lock.unlocked) showLock('login'); };
    return api('auth.php', 'check_setup').then(function (reply) {
      lock.requireLogin = reply.require_login !== false;
      if (!reply.is_setup) showLock('setup');
      else if (lock.requireLogin) showLock('login');
      else hideLock();
    }, function (e) {
      toast(e.message, 'error');
    });
  }

  /** Logs out: the back end ends the session, the shell forgets the key. */
  function logout() {
    return api('auth.php', 'logout', { method: 'POST' }).then(function () {
      return shell('clear_master_key').catch(function (e) { toast(e.message, 'error'); });
    }).then(function () {
      showLock('login');
    }, function (e) {
      toast(e.message, 'error');
    });
  }

  // ---- 4. start-up ------------------------------------------------------------------

  window.webmailClient = {
    api: api,
    shell: shell,
    logout: logout,
    /** Runs `fn` each time the page is unlocked (mail views load and poll only then). */
    onUnlock: function (fn) {
      lock.listeners.push(fn);
      if (lock.unlocked) fn();
    },
    isUnlocked: function () { return lock.unlocked; },
  };

  function start() { startLock(); }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
