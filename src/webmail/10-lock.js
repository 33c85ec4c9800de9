/* Lock screen: first set-up of the master password, login, the lock check
 * box, logout (the rail's lock button), and the way back after a 401. The master key passes from the
 * back end's answer straight to the shell; the page keeps, logs and reports
 * it nowhere. Mail views start through client.onUnlock. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var api = client.api;
  var shell = client.shell;
  var toast = client.toast;

  var lock = {
    requireLogin: true, // the stored setting, as check_setup last told it
    unlocked: false,
    view: null, // the lock screen's view shown: 'setup', 'login', or none
    listeners: [],
    beforeLock: [], // each returns a promise, settled once its view kept what it holds
  };

  function byId(id) { return document.getElementById(id); }

  // Keys typed while the page starts, before the back end has said whether
  // the lock is on (the window shows first, the lock screen up to a second
  // or two later): kept for the login field, where they go when the lock
  // screen shows, with an Enter among them logging in. The set-up screen
  // takes none: a new master password is only ever what the user saw typed.
  // No page shortcut sees them; they are dropped when no lock screen shows.
  // A key that is not one plain character (a dead key, a composition, a
  // shortcut, an editing key) means the keys did not make the text they
  // name: none of the run is kept, and the screen says so.
  var early = { listening: true, text: '', enter: false, dropped: false };
  var NOT_KEPT = 'Keys typed while Pelago was starting were not kept.';
  // Keys that change no text by themselves, as KeyboardEvent.key names them.
  var MODIFIER_KEY = /^(Shift|Control|Alt|AltGraph|Meta|OS|Super|Hyper|Fn|FnLock|CapsLock|NumLock|ScrollLock|Symbol|SymbolLock)$/;

  function editable(node) {
    return !!node && node.nodeType === 1 && (node.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(node.nodeName));
  }

  /** Drops every key of `kept`'s run, and any that comes after in it. */
  function dropKeys(kept) {
    kept.text = '';
    kept.enter = false;
    kept.dropped = true;
  }

  /** Adds one key, named as KeyboardEvent.key names it, to `kept`; any key but Enter, Backspace or one character drops the run. */
  function keepKey(kept, key) {
    if (kept.dropped) return;
    if (key === 'Enter') kept.enter = true;
    else if (key === 'Backspace') kept.text = kept.text.slice(0, -1);
    else if (typeof key === 'string' && key.length === 1) { if (!kept.enter) kept.text += key; }
    else dropKeys(kept);
  }

  function keepEarlyKey(event) {
    if (!early.listening || editable(event.target) || MODIFIER_KEY.test(event.key)) return;
    // A shortcut keeps its meaning for the page; it was no text.
    if (event.ctrlKey || event.altKey || event.metaKey) return dropKeys(early);
    if (event.isComposing || event.keyCode === 229) dropKeys(early);
    else keepKey(early, event.key);
    event.preventDefault();
    event.stopPropagation();
  }
  window.addEventListener('keydown', keepEarlyKey, true);

  // Keys the desktop shell held while this page loaded, typed before any key
  // the page saw itself: early keys whenever they come, so a screen that
  // showed meanwhile (the user may not have seen it) takes them as it takes
  // keys typed before it showed. The shell hands none when it could not
  // read them as typed (kept false).
  window.addEventListener('pelago:held-keys', function (event) {
    var held = null;
    try { held = JSON.parse(event.detail); } catch (e) { return; }
    if (!held || !Array.isArray(held.keys)) return;
    var run = early.listening ? early : { text: '', enter: false, dropped: false };
    if (held.kept !== true) dropKeys(run);
    else held.keys.forEach(function (key) { keepKey(run, key); });
    if (early.listening || !lock.view) return; // no lock screen: they are dropped
    fillField(lock.view, run);
  });

  /** Ends the keeping of early keys; what was kept, if still wanted. */
  function takeEarlyKeys() {
    var kept = early.listening ? { text: early.text, enter: early.enter, dropped: early.dropped } : null;
    early.listening = false;
    window.removeEventListener('keydown', keepEarlyKey, true);
    return kept;
  }

  // While the lock screen shows, every other layer of the page is taken out
  // of the drawing (the style sheet hides the body's other children under
  // this class): a dim or blurred backdrop leaves text readable wherever the
  // engine draws no blur. The views stay in the document, state, scroll
  // offsets and all, and come back at the unlock.
  var LOCKED_CLASS = 'pelago-locked';

  function showLock(view) {
    var overlay = byId('pelago-lock-screen');
    if (!overlay) return;
    lock.unlocked = false;
    lock.view = view;
    byId('lock-setup-view').style.display = view === 'setup' ? 'block' : 'none';
    byId('lock-login-view').style.display = view === 'login' ? 'block' : 'none';
    // The box says the stored setting: a login with it as shown keeps the lock as it is.
    var box = byId('login-require-login');
    if (box) box.checked = lock.requireLogin;
    document.body.classList.add(LOCKED_CLASS);
    overlay.style.display = 'flex';
    // What was open below closes: a hidden prompt would still take the Enter
    // meant for the password. The dialog's question is answered as cancelled.
    if (window.PelagoDialog) window.PelagoDialog.closeActive();
    // Background loops (Clear Guard's screening) pause while the page is
    // locked; views close their menus and questions.
    window.dispatchEvent(new CustomEvent('pelago:locked'));
    // The field's focus also closes a picker (select, date, colour) left open.
    focusField();
    var kept = takeEarlyKeys();
    if (kept) fillField(view, kept);
  }

  /**
   * Keys typed before the lock screen's `view` showed go to the login field;
   * the set-up screen, and any screen for a run that was not kept, says
   * they were not kept.
   */
  function fillField(view, kept) {
    var any = kept.dropped || kept.text !== '' || kept.enter;
    if (view !== 'login' || kept.dropped) {
      if (any) sayKeysNotKept(view);
      return;
    }
    var field = byId('login-master-password');
    if (field) field.value += kept.text;
    var form = byId('form-login-master');
    if (kept.enter && form) form.requestSubmit();
  }

  /** Says, above the shown view's form, that keys typed while starting were not kept. */
  function sayKeysNotKept(view) {
    var form = byId(view === 'setup' ? 'form-setup-master' : 'form-login-master');
    if (!form) return;
    var note = byId('lock-keys-note');
    if (!note) {
      note = document.createElement('p');
      note.id = 'lock-keys-note';
      note.className = 'lock-note';
      note.setAttribute('role', 'status');
    }
    note.textContent = NOT_KEPT;
    form.parentNode.insertBefore(note, form);
  }

  /** The shown view's password field takes the keys, also once the window itself gets the focus. */
  function focusField() {
    var overlay = byId('pelago-lock-screen');
    if (!overlay || overlay.style.display === 'none') return;
    // A question asked above the lock keeps the keys until it is answered.
    if (document.querySelector('.pelago-dialog-over-lock')) return;
    var setup = byId('lock-setup-view').style.display === 'block';
    var field = byId(setup ? 'setup-master-password' : 'login-master-password');
    if (field && document.activeElement !== field) field.focus();
  }

  function hideLock() {
    var note = byId('lock-keys-note');
    if (note) note.remove();
    var overlay = byId('pelago-lock-screen');
    if (overlay) overlay.style.display = 'none';
    document.body.classList.remove(LOCKED_CLASS);
    lock.view = null;
    var wasUnlocked = lock.unlocked;
    lock.unlocked = true;
    if (wasUnlocked) return;
    lock.listeners.forEach(function (fn) { fn(); });
    window.dispatchEvent(new CustomEvent('pelago:unlocked'));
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
    return shell('set_master_key', { key: key }).then(function (storedIn) {
      // The shell says where the key went; the plain file may be a fallback
      // decided only now (a keyring that would not store it).
      if (storedIn === 'file') tellKeyProtectionOnce(true);
    }, function (e) {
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

  // The key's derivation takes a few seconds: the button says what is going on.
  function busy(form, on, busyText) {
    var button = form.querySelector('button[type=submit]');
    if (!button) return;
    if (on && busyText) {
      button.dataset.idleText = button.textContent;
      button.textContent = busyText;
    } else if (!on && button.dataset.idleText) {
      button.textContent = button.dataset.idleText;
      delete button.dataset.idleText;
    }
    button.disabled = on;
    if (on) button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  }

  function submitSetup(event) {
    event.preventDefault();
    var form = event.currentTarget;
    var field = byId('setup-master-password');
    var wanted = byId('setup-require-login').checked;
    showError('setup-error-msg', '');
    busy(form, true, 'Setting up…');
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
    busy(form, true, 'Unlocking…');
    api('auth.php', 'login', { body: { password: field.value } }).then(function (reply) {
      field.value = '';
      return handKeyToShell(reply.master_key).then(function () { return applyRequireLogin(wanted, reply.master_key); });
    }).then(function () {
      hideLock();
    }, function (e) {
      showError('login-error-msg', e.message);
    }).then(function () { busy(form, false); });
  }

  // Without a system keyring the shell keeps the key's wrapping key in a plain
  // file. The user hears it once: on the lock screen when it shows, else as a
  // toast.
  var KEYRING_NOTICE = 'No system keyring was found: your key is protected only by file permissions.';
  var KEYRING_NOTICE_SEEN = 'pelago_keyring_notice_seen';

  function tellKeyProtectionOnce(inFile) {
    var bridge = window.__PELAGO_BRIDGE__;
    if (!inFile && (!bridge || !bridge.config || bridge.config.keyProtection !== 'file')) return;
    try {
      if (window.localStorage.getItem(KEYRING_NOTICE_SEEN)) return;
      window.localStorage.setItem(KEYRING_NOTICE_SEEN, '1');
    } catch (e) { /* no storage: said at every start instead */ }
    // Told by set_master_key, the lock screen is about to go: a toast then.
    var overlay = byId('pelago-lock-screen');
    var modal = !inFile && overlay && overlay.style.display !== 'none' ? overlay.querySelector('.pelago-modal') : null;
    if (!modal) return toast(KEYRING_NOTICE, 'info');
    var note = document.createElement('p');
    note.id = 'lock-keyring-note';
    note.className = 'lock-note';
    note.setAttribute('role', 'status');
    note.textContent = KEYRING_NOTICE;
    modal.appendChild(note);
  }

  /** Chooses the lock screen's view from check_setup; resolves once the page may load mail. */
  function startLock() {
    var setupForm = byId('form-setup-master');
    var loginForm = byId('form-login-master');
    if (setupForm) setupForm.addEventListener('submit', submitSetup);
    if (loginForm) loginForm.addEventListener('submit', submitLogin);
    // A window shown after the page loaded gives no field the focus by itself.
    window.addEventListener('focus', focusField);
    var lockButton = byId('rail-btn-lock');
    if (lockButton) lockButton.addEventListener('click', function () { if (lock.unlocked) logout(); });
    // Every view reports an ended session here: one event for views that keep
    // their state, then the lock screen over the page.
    client.onUnauthorized = client.handleUnauthorized = function () {
      window.dispatchEvent(new CustomEvent('pelago:session-ended'));
      if (lock.unlocked) showLock('login');
    };
    return api('auth.php', 'check_setup').then(function (reply) {
      lock.requireLogin = reply.require_login !== false;
      // In the same task as the screen, and first: a hidden field takes no focus.
      started();
      if (!reply.is_setup) showLock('setup');
      else if (lock.requireLogin) showLock('login');
      else hideLock();
      takeEarlyKeys();
      tellKeyProtectionOnce();
    }, function (e) {
      started();
      takeEarlyKeys();
      toast(e.message, 'error');
    });
  }

  /** The lock state is known: the page stops drawing as the starting page (see index.html). */
  function started() {
    document.documentElement.classList.remove('pelago-starting');
  }

  var BEFORE_LOCK_LIMIT_MS = 10000;

  /** Lets the views keep what they hold (compose saves its draft) while the key is still there. */
  function keepBeforeLock() {
    var all = Promise.all(lock.beforeLock.map(function (fn) {
      return Promise.resolve().then(fn).catch(function () { /* the view holds it until the unlock */ });
    }));
    return new Promise(function (resolve) {
      var timer = setTimeout(resolve, BEFORE_LOCK_LIMIT_MS);
      all.then(function () { clearTimeout(timer); resolve(); });
    });
  }

  var loggingOut = null;

  /** Logs out: the views keep their work, the back end ends the session, the shell forgets the key. */
  function logout() {
    // A second press while the first is under way waits for it: one draft save, one session end.
    if (!loggingOut) loggingOut = runLogout().then(function () { loggingOut = null; });
    return loggingOut;
  }

  function runLogout() {
    return keepBeforeLock().then(function () {
      return api('auth.php', 'logout', { method: 'POST' });
    }).then(function () {
      return shell('clear_master_key').catch(function (e) { toast(e.message, 'error'); });
    }).then(function () {
      showLock('login');
    }, function (e) {
      toast(e.message, 'error');
    });
  }

  client.logout = logout;
  /** Runs `fn` each time the page is unlocked (mail views load and poll only then). */
  client.onUnlock = function (fn) {
    lock.listeners.push(fn);
    if (lock.unlocked) fn();
  };
  client.isUnlocked = function () { return lock.unlocked; };
  client.focusLockField = focusField;
  /** Runs `fn` before a log-out locks the page; a promise it returns is waited for (within a limit). */
  client.beforeLock = function (fn) { lock.beforeLock.push(fn); };
  /** The lock setting as the back end stored it last (the settings view changes it too). */
  client.lockSettingStored = function (on) { lock.requireLogin = !!on; };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startLock);
  else startLock();
})();
