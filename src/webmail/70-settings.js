/* Settings view: the navigation pane (accounts, add account, preference tabs)
 * and one editor at a time in the detail pane. Publishes
 * webmailClient.openSettings(tab).
 *
 * Stored keys never come back from the back end: the view shows only whether
 * one is stored. Signature and template previews render in a sandboxed frame
 * with no script and no access to this page. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var f = client.forms;
  var byId = f.byId;
  var h = f.el;

  var SWATCHES = ['#C5A059', '#3B82F6', '#10B981', '#EF4444', '#8B5CF6', '#F59E0B', '#EC4899', '#0E2356', '#64748B'];
  var SYNC_CHOICES = [[0, 'Off (manual only)'], [30, 'Every 30 seconds'], [45, 'Every 45 seconds'], [60, 'Every minute'],
    [120, 'Every 2 minutes'], [300, 'Every 5 minutes'], [900, 'Every 15 minutes']];

  var el = {};
  var current = { tab: '', accountId: 0 };
  var generation = 0; // a slower answer for an editor no longer shown is dropped

  // ---- view switching -------------------------------------------------------------

  function showView() {
    ['pelago-signatures-view', 'pelago-mosaico-view'].forEach(function (id) { var v = byId(id); if (v) v.style.display = 'none'; });
    ['pelago-folders-sidebar', 'pelago-list-pane', 'pelago-reader-pane'].forEach(function (id) { var v = byId(id); if (v) v.style.display = 'none'; });
    document.querySelectorAll('.pelago-icon-rail .rail-icon-btn').forEach(function (b) { b.classList.remove('active'); });
    var flyout = byId('rail-categories-flyout');
    if (flyout) flyout.classList.remove('show');
    var gear = byId('btn-open-mail-settings');
    if (gear) gear.classList.add('active');
    var grid = document.querySelector('.pelago-app-container');
    if (grid) grid.classList.add('in-settings-mode');
    el.view.style.display = 'grid';
  }

  function backToMail() {
    var mail = byId('rail-btn-mail');
    if (mail) mail.click();
    else el.view.style.display = 'none';
  }

  /** Opens the view on a tab ("app-settings" when none is given) or an account ({account: id}). */
  function openSettings(what) {
    showView();
    loadAccountNav();
    if (what && typeof what === 'object' && what.account) selectAccount(Number(what.account));
    else selectTab(typeof what === 'string' && what ? what : current.tab || 'app-settings');
  }

  function markNav(node) {
    el.view.querySelectorAll('.settings-nav-item').forEach(function (n) { n.classList.toggle('active', n === node); });
  }

  function card(title, lead) {
    generation += 1;
    f.clear(el.content);
    var c = h('div', { className: 'settings-section-card' }, [
      h('div', { className: 'settings-card-header' }, [h('h2', { text: title }), lead ? h('p', { text: lead }) : null]),
    ]);
    el.content.appendChild(c);
    return c;
  }

  function statusLine() { return h('div', { className: 'status-msg', style: 'display:none' }); }

  /**
   * The room of one status line, kept while it is empty: a line shown after
   * a click must not move the controls below it, or the next click hits it.
   */
  function keptLine(status) { return h('div', { className: 'settings-status-slot' }, [status]); }

  /** Runs a request for the current editor; drops its answer when the editor changed meanwhile. */
  function guarded(promise) {
    var g = generation;
    return promise.then(function (v) {
      if (g !== generation) return new Promise(function () {});
      return v;
    });
  }

  function field(label, control, hint) {
    var id = control.id || '';
    return h('div', { className: 'form-group' }, [h('label', { for: id || null, text: label }), control, hint ? h('p', { className: 'form-hint', text: hint }) : null]);
  }

  function input(id, type, value, attrs) {
    var n = h('input', Object.assign({ id: id, type: type || 'text', className: 'input-text' }, attrs || {}));
    if (value !== undefined && value !== null) n.value = String(value);
    return n;
  }

  function select(id, choices, value) {
    var s = h('select', { id: id, className: 'input-text' });
    choices.forEach(function (c) { s.appendChild(f.option(c[0], c[1], String(c[0]) === String(value))); });
    return s;
  }

  function checkbox(id, label, checked) {
    var box = h('input', { type: 'checkbox', id: id });
    box.checked = !!checked;
    return { box: box, row: h('label', { className: 'checkbox-item', for: id }, [box, ' ' + label]) };
  }

  function swatches(value, onPick) {
    var row = h('div', { className: 'color-swatch-row' });
    var pick = function (color) {
      row.querySelectorAll('.color-swatch').forEach(function (s) { s.classList.toggle('selected', s.dataset.color === color); });
      onPick(color);
    };
    SWATCHES.forEach(function (c) {
      var b = h('button', { type: 'button', className: 'color-swatch', title: c, 'aria-label': 'Colour ' + c, dataset: { color: c } });
      b.style.background = c;
      b.addEventListener('click', function () { pick(c); });
      row.appendChild(b);
    });
    if (value) pick(value.toUpperCase());
    return row;
  }

  function failInline(c, e) {
    c.appendChild(h('div', { className: 'status-msg error', text: e.message }));
  }

  function confirmRemoval(title, message) {
    return f.confirm({ title: title, message: message, confirmText: 'Remove', danger: true });
  }

  // ---- navigation -----------------------------------------------------------------------

  function loadAccountNav() {
    return f.api('list_accounts').then(function (r) {
      f.clear(el.accountList);
      (r.data || []).forEach(function (a) {
        var dot = h('span', { className: 'settings-account-dot' });
        dot.style.background = a.color || 'var(--pelago-gold)';
        var item = h('li', { className: 'settings-nav-item settings-account-item', dataset: { accountId: String(a.id) }, title: a.email }, [
          dot, h('span', { className: 'settings-account-name', text: a.label || a.email }),
          Number(a.is_active) === 1 ? h('span', { className: 'settings-account-active', text: 'active' }) : null,
        ]);
        item.addEventListener('click', function () { selectAccount(Number(a.id)); });
        if (current.accountId === Number(a.id) && !current.tab) item.classList.add('active');
        el.accountList.appendChild(item);
      });
    }, function (e) {
      f.clear(el.accountList);
      el.accountList.appendChild(h('li', { className: 'form-hint', text: e.message }));
    });
  }

  function accountsChanged() {
    if (typeof client.reloadAccounts === 'function') client.reloadAccounts();
    window.dispatchEvent(new CustomEvent('pelago:accounts-changed'));
  }

  var TABS = {
    'add-account': renderAddAccount, 'app-settings': renderAppSettings, 'clear-guard': renderClearGuard,
    categories: renderCategories, groups: renderGroups, notifications: renderNotifications,
    signatures: function () { renderLibrary(SIGNATURES); }, templates: function () { renderLibrary(TEMPLATES); }, help: renderHelp,
  };

  function selectTab(tab) {
    if (!Object.prototype.hasOwnProperty.call(TABS, tab)) tab = 'app-settings';
    current.tab = tab;
    current.accountId = 0;
    markNav(el.view.querySelector('.settings-nav-item[data-settings-tab="' + tab + '"]'));
    TABS[tab]();
  }

  function selectAccount(id) {
    current.tab = '';
    current.accountId = id;
    markNav(el.accountList.querySelector('[data-account-id="' + id + '"]'));
    renderAccount(id);
  }

  // ---- account editor ---------------------------------------------------------------------

  function renderAccount(id) {
    var c = card('Account', 'Server, synchronisation and deletion settings of this account. Saving logs in to the server first.');
    guarded(f.api('get_account', { query: { id: id } })).then(function (r) {
      var a = r.data || {};
      c.querySelector('h2').textContent = a.label || a.email || 'Account';
      var color = a.color || '';
      var fields = {
        label: input('acct-label', 'text', a.label),
        email: input('acct-email', 'email', a.email),
        host: input('acct-host', 'text', a.host),
        port: input('acct-port', 'number', a.port),
        security: select('acct-security', [['1', 'SSL/TLS'], ['0', 'STARTTLS']], Number(a.ssl) === 1 ? '1' : '0'),
        username: input('acct-username', 'text', a.username, { autocomplete: 'username' }),
        password: input('acct-password', 'password', '', { autocomplete: 'new-password', placeholder: a.has_password ? 'Stored — leave empty to keep' : '' }),
        smtpHost: input('acct-smtp-host', 'text', a.smtp_host),
        smtpPort: input('acct-smtp-port', 'number', a.smtp_port),
        smtpUser: input('acct-smtp-username', 'text', a.smtp_username, { autocomplete: 'username' }),
        smtpPassword: input('acct-smtp-password', 'password', '', { autocomplete: 'new-password', placeholder: 'Leave empty to keep' }),
        interval: select('acct-sync-interval', SYNC_CHOICES.concat(SYNC_CHOICES.some(function (s) { return s[0] === Number(a.sync_interval); })
          ? [] : [[Number(a.sync_interval), 'Every ' + Number(a.sync_interval) + ' seconds']]), Number(a.sync_interval)),
      };
      var cert = checkbox('acct-validate-cert', 'Check the servers\' certificates (recommended)', Number(a.validate_cert) === 1);
      var del = checkbox('acct-delete-on-server', 'Delete and Empty Folder act on the server', Number(a.delete_on_server) === 1);
      var status = statusLine();
      cert.box.addEventListener('change', function () {
        if (cert.box.checked) { notePasswords(); return; }
        f.confirm({ title: 'Turn certificate checks off?', danger: true, confirmText: 'Turn off', cancelText: 'Keep checks on',
          message: 'Without certificate checks anyone between you and the server can read your password and your mail.' })
          .then(function (yes) { if (!yes) cert.box.checked = true; notePasswords(); });
      });
      var smtpNote = h('p', { className: 'form-hint' });
      var noteSmtp = function () {
        smtpNote.textContent = Number(fields.smtpPort.value) === 465 ? 'Port 465: TLS from the first byte.' : 'This port upgrades to TLS with STARTTLS.';
      };
      fields.smtpPort.addEventListener('input', noteSmtp);
      noteSmtp();
      // A stored password is kept only for the server it was stored for, reached as safely; another server or
      // port, or TLS or the certificate check switched off, needs it typed again.
      var sameServer = function (host, port, storedHost, storedPort) {
        return host.value.trim().toLowerCase() === String(storedHost || '').trim().toLowerCase() && Number(port.value) === Number(storedPort);
      };
      var notePasswords = function () {
        var again = 'Server changed: enter the password again';
        var lowered = 'Security lowered: enter the password again';
        var checkOff = Number(a.validate_cert) === 1 && !cert.box.checked;
        fields.password.placeholder = !a.has_password ? ''
          : !sameServer(fields.host, fields.port, a.host, a.port) ? again
          : checkOff || (Number(a.ssl) === 1 && fields.security.value === '0') ? lowered : 'Stored — leave empty to keep';
        fields.smtpPassword.placeholder = !sameServer(fields.smtpHost, fields.smtpPort, a.smtp_host || a.host, a.smtp_port) ? again
          : checkOff ? lowered : 'Leave empty to keep';
      };
      [fields.host, fields.port, fields.smtpHost, fields.smtpPort].forEach(function (n) { n.addEventListener('input', notePasswords); });
      fields.security.addEventListener('change', notePasswords);
      notePasswords();
      var save = h('button', { type: 'submit', className: 'btn-pelago-primary', text: 'Save Account' });
      var form = h('form', { className: 'settings-form', novalidate: true }, [
        h('div', { className: 'form-row-2' }, [field('Account name', fields.label), field('Email address', fields.email)]),
        h('div', { className: 'settings-sub-heading', text: 'INCOMING SERVER' }),
        h('div', { className: 'form-row-2' }, [field('Incoming mail server', fields.host), field('Port', fields.port)]),
        h('div', { className: 'form-row-2' }, [field('Security', fields.security), field('Username', fields.username)]),
        field('Password', fields.password),
        h('div', { className: 'settings-sub-heading', text: 'OUTGOING SERVER' }),
        h('div', { className: 'form-row-2' }, [field('Outgoing mail server', fields.smtpHost), field('Port', fields.smtpPort)]),
        smtpNote,
        h('div', { className: 'form-row-2' }, [field('Outgoing username', fields.smtpUser), field('Outgoing password', fields.smtpPassword)]),
        h('div', { className: 'settings-sub-heading', text: 'SYNCHRONISATION' }),
        field('Background sync', fields.interval, 'Off stops background synchronisation; the sidebar\'s sync still works.'),
        h('div', { className: 'checkbox-group' }, [cert.row, del.row]),
        h('div', { className: 'form-group' }, [h('label', { text: 'Colour' }), swatches(color, function (v) { color = v; })]),
        keptLine(status),
        h('div', { className: 'settings-actions' }, [save]),
      ]);
      form.addEventListener('submit', function (event) {
        event.preventDefault();
        save.disabled = true;
        f.setStatus(status, 'busy', 'Logging in to verify the settings…');
        var body = {
          id: id, label: fields.label.value.trim(), email: fields.email.value.trim(), host: fields.host.value.trim(),
          port: Number(fields.port.value) || 993, ssl: Number(fields.security.value), validate_cert: cert.box.checked ? 1 : 0,
          username: fields.username.value.trim(), password: fields.password.value,
          smtp_host: fields.smtpHost.value.trim(), smtp_port: Number(fields.smtpPort.value) || 465, smtp_ssl: 1,
          smtp_username: fields.smtpUser.value.trim(), smtp_password: fields.smtpPassword.value,
          sync_interval: Number(fields.interval.value), delete_on_server: del.box.checked ? 1 : 0, color: color,
        };
        client.busy('Verifying Account', function () { return f.api('save_settings', { body: body }); }).then(function (res) {
          f.setStatus(status, 'success', res.message);
          fields.password.value = '';
          fields.smtpPassword.value = '';
          accountsChanged();
        }, function (e) { f.setStatus(status, 'error', e.message); }).then(function () { save.disabled = false; });
      });
      c.appendChild(form);

      var actionStatus = statusLine();
      var makeActive = h('button', { type: 'button', className: 'btn-mini', text: Number(a.is_active) === 1 ? 'Active account' : 'Make active' });
      makeActive.disabled = Number(a.is_active) === 1;
      makeActive.addEventListener('click', function () {
        f.api('switch_account', { body: { account_id: id } }).then(function (res) {
          f.setStatus(actionStatus, 'success', res.message);
          makeActive.disabled = true;
          makeActive.textContent = 'Active account';
          accountsChanged();
        }, function (e) { f.setStatus(actionStatus, 'error', e.message); });
      });
      var clearCache = h('button', { type: 'button', className: 'btn-mini', text: 'Clear local cache' });
      clearCache.addEventListener('click', function () {
        f.confirm({ title: 'Clear the local cache?', message: 'Cached headers and bodies of this account are removed here; the mail on the server stays. The next sync fetches them again.', confirmText: 'Clear cache' })
          .then(function (yes) {
            if (!yes) return;
            client.busy('Clearing Cache', function () { return f.api('clear_account_cache', { body: { account_id: id } }); }).then(function (res) { f.setStatus(actionStatus, 'success', res.message); },
              function (e) { f.setStatus(actionStatus, 'error', e.message); });
          });
      });
      var remove = h('button', { type: 'button', className: 'btn-danger-outline', text: 'Remove Account' });
      remove.addEventListener('click', function () {
        confirmRemoval('Remove this account?', 'The account "' + (a.label || a.email) + '" and its cached mail are removed from Pelago Mail. The mail on the server stays.')
          .then(function (yes) {
            if (!yes) return;
            client.busy('Removing Account', function () { return f.api('delete_account', { body: { account_id: id } }); }).then(function (res) {
              f.toast(res.message, 'success');
              accountsChanged();
              selectTab('app-settings');
            }, function (e) { f.setStatus(actionStatus, 'error', e.message); });
          });
      });
      c.appendChild(h('div', { className: 'settings-danger-zone' }, [
        h('div', { className: 'settings-actions' }, [makeActive, clearCache, h('span', { className: 'settings-spacer' }), remove]), actionStatus,
      ]));
    }, function (e) { failInline(c, e); });
  }

  function renderAddAccount() {
    var c = card('Add Email Account', 'Connect another mailbox. Pelago Mail proposes the servers from your address and checks the login before saving.');
    var open = h('button', { type: 'button', className: 'btn-pelago-primary', text: 'Open the account wizard' });
    open.addEventListener('click', function () { if (typeof client.openAccountWizard === 'function') client.openAccountWizard(); });
    c.appendChild(h('div', { className: 'settings-actions' }, [open]));
    if (typeof client.openAccountWizard === 'function') client.openAccountWizard();
  }

  // ---- App Settings -------------------------------------------------------------------------

  function authPost(action, body) {
    return fetch('./api/auth.php?action=' + encodeURIComponent(action), {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' }, body: JSON.stringify(body),
    }).then(function (res) {
      return res.json().catch(function () { return null; }).then(function (reply) {
        if (!reply || reply.success === false || res.status !== 200) {
          var e = new Error(reply && reply.error ? String(reply.error) : 'The request failed (HTTP ' + res.status + ').');
          e.pelagoRequestFailure = true;
          throw e;
        }
        return reply;
      });
    }, function () {
      var e = new Error('Pelago Mail could not reach its back end.');
      e.pelagoRequestFailure = true;
      throw e;
    });
  }

  function invokeShell(command, args) {
    var b = window.__PELAGO_BRIDGE__;
    if (b && b.core && typeof b.core.invoke === 'function') return Promise.resolve().then(function () { return b.core.invoke(command, args || {}); });
    return Promise.reject(new Error('The desktop shell is not available.'));
  }

  function checkSetup() {
    return fetch('./api/auth.php?action=check_setup', { credentials: 'same-origin' }).then(function (r) { return r.json(); }).catch(function () { return {}; });
  }

  function saveSetting(key, value) {
    return f.api('save_setting', { body: { key: key, value: value } });
  }

  function renderAppSettings() {
    var c = card('App Settings', 'The lock screen, how mail is synchronised, and image hosting for signatures.');
    guarded(Promise.all([f.api('get_settings'), checkSetup()])).then(function (res) {
      var s = res[0].data || {};
      var setup = res[1] || {};

      // Lock screen
      var lock = checkbox('app-require-login', 'Require login every time Pelago starts', setup.require_login !== false);
      var currentPassword = input('app-current-password', 'password', '', { autocomplete: 'current-password', placeholder: 'Needed only to change the password' });
      var newPassword = input('app-new-password', 'password', '', { autocomplete: 'new-password', placeholder: 'Leave empty to keep the current password' });
      var lockStatus = statusLine();
      var lockSave = h('button', { type: 'button', className: 'btn-pelago-primary', text: 'Apply Lock Setting' });
      lockSave.addEventListener('click', function () {
        var body = { require_login: lock.box.checked };
        if (lock.box.checked && newPassword.value.trim() !== '') {
          body.password = newPassword.value;
          body.current_password = currentPassword.value;
        }
        f.setStatus(lockStatus, 'busy', 'Saving…');
        authPost('toggle_login_requirement', body).then(function (r) {
          currentPassword.value = '';
          newPassword.value = '';
          f.setStatus(lockStatus, 'success', r.message || 'Login requirement updated.');
          if (typeof client.lockSettingStored === 'function') client.lockSettingStored(body.require_login);
          if (r.master_key) {
            return invokeShell('set_master_key', { key: r.master_key }).catch(function (e) {
              f.setStatus(lockStatus, 'error', 'Saved, but the desktop shell did not take the key: ' + (e && e.message ? e.message : String(e)));
            });
          }
          return null;
        }, function (e) { f.setStatus(lockStatus, 'error', e.message); });
      });
      c.appendChild(h('div', { className: 'settings-block' }, [
        h('h3', { text: 'Lock screen' }), lock.row,
        field('Current master password', currentPassword),
        field('New master password (optional)', newPassword, 'Only with the lock on. Your stored passwords and keys are re-encrypted under the new one.'),
        keptLine(lockStatus), h('div', { className: 'settings-actions' }, [lockSave]),
      ]));

      // Sync method
      var method = select('app-sync-method', [['polling', 'Polling (check at intervals)'], ['idle', 'IDLE (server push where supported)']], s.sync_method || 'polling');
      var methodStatus = statusLine();
      method.addEventListener('change', function () {
        saveSetting('sync_method', method.value).then(function (r) { f.setStatus(methodStatus, 'success', r.message); },
          function (e) { f.setStatus(methodStatus, 'error', e.message); });
      });
      c.appendChild(h('div', { className: 'settings-block' }, [h('h3', { text: 'Synchronisation' }), field('Sync method', method), keptLine(methodStatus)]));

      // Image relay: the switch and whether a key is stored, as the back end says.
      var relay = checkbox('app-image-relay', 'Upload signature images to the public image host', s.freeimage_relay_enabled === '1');
      var keyState = h('p', { className: 'form-hint', id: 'app-image-key-state', text: s.has_freeimage_key ? 'An API key is stored (hidden).' : 'No API key is stored.' });
      var key = input('app-image-key', 'password', '', { autocomplete: 'off', placeholder: s.has_freeimage_key ? '•••••••• (stored)' : 'Image host API key' });
      var relayStatus = statusLine();
      relay.box.addEventListener('change', function () {
        saveSetting('freeimage_relay_enabled', relay.box.checked ? '1' : '0').then(function (r) { f.setStatus(relayStatus, 'success', r.message); },
          function (e) { relay.box.checked = !relay.box.checked; f.setStatus(relayStatus, 'error', e.message); });
      });
      var keySave = h('button', { type: 'button', className: 'btn-mini', text: 'Save key' });
      var keyClear = h('button', { type: 'button', className: 'btn-mini danger', text: 'Remove key' });
      var storeKey = function (value, done) {
        saveSetting('freeimage_api_key', value).then(function (r) {
          key.value = '';
          f.setStatus(relayStatus, 'success', r.message);
          return f.api('get_settings');
        }).then(function (r) {
          var has = !!(r && r.data && r.data.has_freeimage_key);
          keyState.textContent = has ? 'An API key is stored (hidden).' : 'No API key is stored.';
          key.placeholder = has ? '•••••••• (stored)' : 'Image host API key';
          if (done) done();
        }, function (e) { f.setStatus(relayStatus, 'error', e.message); });
      };
      keySave.addEventListener('click', function () {
        if (key.value.trim() === '') { f.setStatus(relayStatus, 'error', 'Enter the key to store.'); return; }
        storeKey(key.value);
      });
      keyClear.addEventListener('click', function () {
        confirmRemoval('Remove the image host key?', 'Signature images can no longer be uploaded until a key is stored again.')
          .then(function (yes) { if (yes) storeKey(''); });
      });
      c.appendChild(h('div', { className: 'settings-block' }, [
        h('h3', { text: 'Image hosting' }), relay.row, field('Image host API key', key), keyState,
        h('div', { className: 'settings-actions' }, [keySave, keyClear]), relayStatus,
      ]));
    }, function (e) { failInline(c, e); });
  }

  // ---- Clear Guard ---------------------------------------------------------------------------------

  function renderClearGuard() {
    var c = card('Clear Guard', 'Spam screening of new mail: rules first, then the AI model for what the rules leave open.');
    guarded(f.api('clear_guard_stats')).then(function (r) {
      var s = r.data || {};
      var on = checkbox('cg-enabled', 'Screen new mail with Clear Guard', String(s.enabled) !== '0');
      var strength = select('cg-strength', [['low', 'Low — rules only'], ['medium', 'Medium'], ['high', 'High']], s.strength || 'medium');
      var status = statusLine();
      on.box.addEventListener('change', function () {
        saveSetting('clear_guard_enabled', on.box.checked ? '1' : '0').then(function (x) { f.setStatus(status, 'success', x.message); },
          function (e) { on.box.checked = !on.box.checked; f.setStatus(status, 'error', e.message); });
      });
      strength.addEventListener('change', function () {
        saveSetting('spam_strength', strength.value).then(function (x) { f.setStatus(status, 'success', x.message); },
          function (e) { f.setStatus(status, 'error', e.message); });
      });
      c.appendChild(h('div', { className: 'settings-block' }, [on.row, field('Protection strength', strength,
        s.has_gemini_key ? 'The AI model uses your Gemini key (' + (s.gemini_api_key_masked || 'stored') + ').' : 'Medium and high use the AI model once a Gemini key is added in AI Integration.'), keptLine(status)]));
      var stats = [['Blocked', s.spam_blocked], ['Screened', s.ai_scanned], ['Waiting', s.unscanned], ['Blocked today', s.blocked_today],
        ['Blocked senders', s.blocklist], ['Allowed senders', s.allowlist]];
      c.appendChild(h('div', { className: 'shield-stats' }, stats.map(function (p) {
        return h('div', { className: 'shield-stat' }, [h('strong', { text: String(Number(p[1]) || 0) }), h('span', { text: p[0] })]);
      })));
      [['Blocked senders', s.blocked_senders], ['Allowed senders', s.allowed_senders]].forEach(function (pair) {
        var list = h('div', { className: 'library-list' });
        var rows = pair[1] || [];
        if (!rows.length) list.appendChild(h('p', { className: 'form-hint', text: 'None yet.' }));
        rows.forEach(function (rule) {
          var remove = h('button', { type: 'button', className: 'btn-mini danger', text: 'Remove rule' });
          var row = h('div', { className: 'settings-rule-row' }, [h('span', { text: rule.sender }), h('span', { className: 'library-card-meta', text: rule.created_at || '' }), remove]);
          remove.addEventListener('click', function () {
            f.api('unblock_sender', { body: { id: Number(rule.id) } }).then(function () { row.remove(); }, function (e) { f.toast(e.message, 'error'); });
          });
          list.appendChild(row);
        });
        c.appendChild(h('div', { className: 'settings-block' }, [h('h3', { text: pair[0] }), list]));
      });
    }, function (e) { failInline(c, e); });
  }

  // ---- Categories ----------------------------------------------------------------------------------

  function renderCategories() {
    var c = card('Categories & Tags', 'Messages whose sender or subject holds one of a category\'s terms are tagged with it.');
    var status = statusLine();
    var color = SWATCHES[0];
    var editing = 0;
    var name = input('cat-name', 'text', '', { placeholder: 'Category name' });
    var keywords = input('cat-keywords', 'text', '', { placeholder: 'invoice, receipt, bank' });
    var sw = swatches(color, function (v) { color = v; });
    var save = h('button', { type: 'submit', className: 'btn-pelago-primary', text: 'Add Category' });
    var cancel = h('button', { type: 'button', className: 'btn-mini', text: 'Cancel edit', style: 'display:none' });
    var form = h('form', { className: 'settings-form', novalidate: true }, [
      h('div', { className: 'form-row-2' }, [field('Name', name), field('Keywords (comma-separated)', keywords)]),
      h('div', { className: 'form-group' }, [h('label', { text: 'Colour' }), sw]), keptLine(status), h('div', { className: 'settings-actions' }, [save, cancel]),
    ]);
    var table = h('table', { className: 'category-manager-table' });
    c.appendChild(form);
    c.appendChild(table);
    var resetForm = function () {
      editing = 0;
      name.value = '';
      keywords.value = '';
      save.textContent = 'Add Category';
      cancel.style.display = 'none';
    };
    cancel.addEventListener('click', resetForm);
    var load = function () {
      guarded(f.api('list_categories')).then(function (r) {
        f.clear(table);
        table.appendChild(h('thead', {}, [h('tr', {}, [h('th', { text: 'NAME' }), h('th', { text: 'KEYWORDS' }), h('th', { text: '' })])]));
        var body = h('tbody');
        (r.data || []).forEach(function (cat) {
          var dot = h('span', { className: 'category-indicator-dot' });
          dot.style.background = cat.color || SWATCHES[0];
          var edit = h('button', { type: 'button', className: 'btn-cat-action', text: 'Edit' });
          var del = h('button', { type: 'button', className: 'btn-cat-action btn-cat-delete', text: 'Delete' });
          edit.addEventListener('click', function () {
            editing = Number(cat.id);
            name.value = cat.name || '';
            keywords.value = cat.filter_keywords || '';
            sw.querySelectorAll('.color-swatch').forEach(function (s) { s.classList.toggle('selected', s.dataset.color === String(cat.color || '').toUpperCase()); });
            color = cat.color || SWATCHES[0];
            save.textContent = 'Save Category';
            cancel.style.display = '';
            name.focus();
          });
          del.addEventListener('click', function () {
            confirmRemoval('Delete category?', 'The category "' + cat.name + '" will be deleted.').then(function (yes) {
              if (!yes) return;
              f.api('delete_category', { body: { id: Number(cat.id) } }).then(function (x) { f.setStatus(status, 'success', x.message); load(); },
                function (e) { f.setStatus(status, 'error', e.message); });
            });
          });
          body.appendChild(h('tr', {}, [
            h('td', {}, [h('span', { className: 'category-pill-preview' }, [dot, cat.name])]),
            h('td', { text: cat.filter_keywords || '' }),
            h('td', { className: 'category-actions-cell' }, [edit, del]),
          ]));
        });
        table.appendChild(body);
      }, function (e) { f.setStatus(status, 'error', e.message); });
    };
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var body = { name: name.value.trim(), color: color, filter_keywords: keywords.value.trim() };
      if (editing) body.id = editing;
      f.api('save_category', { body: body }).then(function (r) { f.setStatus(status, 'success', r.message); resetForm(); load(); },
        function (e) { f.setStatus(status, 'error', e.message); });
    });
    load();
  }

  // ---- Groups & Contacts ------------------------------------------------------------------------------

  /** CSV text as rows of fields (quotes, doubled quotes and line breaks inside quotes). */
  function parseCsv(text) {
    var rows = [];
    var row = [];
    var cell = '';
    var quoted = false;
    for (var i = 0; i < text.length; i++) {
      var ch = text[i];
      if (quoted) {
        if (ch === '"' && text[i + 1] === '"') { cell += '"'; i++; } else if (ch === '"') quoted = false; else cell += ch;
      } else if (ch === '"') quoted = true;
      else if (ch === ',' || ch === ';' || ch === '\t') { row.push(cell); cell = ''; }
      else if (ch === '\n' || ch === '\r') {
        if (ch === '\r' && text[i + 1] === '\n') i++;
        row.push(cell); rows.push(row); row = []; cell = '';
      } else cell += ch;
    }
    if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
    return rows.filter(function (r) { return r.some(function (x) { return x.trim() !== ''; }); });
  }

  /** {email, name} records of a CSV file: a header names the columns, else the field with an @ is the address. */
  function csvContacts(text) {
    var rows = parseCsv(text.replace(/^\uFEFF/, ''));
    if (!rows.length) return [];
    var head = rows[0].map(function (x) { return x.trim().toLowerCase(); });
    var emailCol = head.findIndex(function (x) { return /^(e-?mail|email address|e-mail address|address|mail)$/.test(x); });
    var nameCol = head.findIndex(function (x) { return /^(name|full name|display name|contact)$/.test(x); });
    var firstCol = head.indexOf('first name');
    var lastCol = head.indexOf('last name');
    var body = rows;
    if (emailCol >= 0) body = rows.slice(1);
    return body.map(function (r) {
      var ec = emailCol >= 0 ? emailCol : r.findIndex(function (x) { return x.indexOf('@') >= 0; });
      if (ec < 0) return null;
      var name = '';
      if (nameCol >= 0) name = r[nameCol] || '';
      else if (firstCol >= 0 || lastCol >= 0) name = [(r[firstCol] || ''), (r[lastCol] || '')].join(' ');
      else name = r.filter(function (x, i) { return i !== ec; })[0] || '';
      return { email: String(r[ec] || '').trim(), name: name.trim() };
    }).filter(Boolean);
  }

  function renderGroups() {
    var c = card('Groups & Contacts', 'Your address book, and groups to send one message to many people, each getting their own copy.');
    var status = statusLine();
    c.appendChild(keptLine(status));

    // Groups
    var groupName = input('group-name', 'text', '', { placeholder: 'New group name' });
    var groupColor = SWATCHES[0];
    var addGroup = h('button', { type: 'submit', className: 'btn-pelago-primary', text: 'Add Group' });
    var groupForm = h('form', { className: 'settings-inline-form', novalidate: true }, [groupName, addGroup]);
    var groupsList = h('div', { className: 'library-list' });
    var membersBox = h('div', { className: 'settings-members' });
    c.appendChild(h('div', { className: 'settings-block' }, [h('h3', { text: 'Groups' }), groupForm,
      swatches(groupColor, function (v) { groupColor = v; }), groupsList, membersBox]));

    // Contacts
    var cName = input('contact-name', 'text', '', { placeholder: 'Name' });
    var cEmail = input('contact-email', 'email', '', { placeholder: 'name@example.com' });
    var addContact = h('button', { type: 'submit', className: 'btn-pelago-primary', text: 'Add Contact' });
    var contactForm = h('form', { className: 'settings-inline-form', novalidate: true }, [cName, cEmail, addContact]);
    var csv = h('input', { type: 'file', id: 'contacts-csv-input', accept: '.csv,text/csv', hidden: true });
    var importCsv = h('button', { type: 'button', className: 'btn-mini', id: 'btn-import-csv', text: 'Import CSV file…' });
    var importMail = h('button', { type: 'button', className: 'btn-mini', id: 'btn-import-mailboxes', text: 'Collect from my mailboxes' });
    var contactsList = h('div', { className: 'library-list settings-contacts' });
    c.appendChild(h('div', { className: 'settings-block' }, [h('h3', { text: 'Contacts' }), contactForm,
      h('div', { className: 'settings-actions' }, [importCsv, importMail, csv]),
      h('p', { className: 'form-hint', text: 'A CSV file with a header row naming "email" and "name" columns (or "first name" and "last name"); without a header, the field holding an @ is the address.' }),
      contactsList]));

    var contacts = [];
    var openGroup = 0;

    var loadContacts = function () {
      return guarded(f.api('list_contacts')).then(function (r) {
        contacts = r.data || [];
        f.clear(contactsList);
        if (!contacts.length) contactsList.appendChild(h('p', { className: 'form-hint', text: 'No contacts yet.' }));
        contacts.forEach(function (ct) {
          var edit = h('button', { type: 'button', className: 'btn-mini', text: 'Edit' });
          var del = h('button', { type: 'button', className: 'btn-mini danger', text: 'Delete' });
          edit.addEventListener('click', function () {
            f.prompt({ title: 'Edit contact', message: ct.email, defaultValue: ct.name || '', placeholder: 'Name', confirmText: 'Save' }).then(function (v) {
              if (v === null) return;
              f.api('save_contact', { body: { id: Number(ct.id), name: v.trim(), email: ct.email } })
                .then(function (x) { f.setStatus(status, 'success', x.message); loadContacts(); }, function (e) { f.setStatus(status, 'error', e.message); });
            });
          });
          del.addEventListener('click', function () {
            confirmRemoval('Delete contact?', (ct.name ? ct.name + ' <' + ct.email + '>' : ct.email) + ' will be deleted and leaves every group.').then(function (yes) {
              if (!yes) return;
              f.api('delete_contact', { body: { id: Number(ct.id) } }).then(function (x) { f.setStatus(status, 'success', x.message); loadContacts(); loadGroups(); },
                function (e) { f.setStatus(status, 'error', e.message); });
            });
          });
          contactsList.appendChild(h('div', { className: 'settings-rule-row' }, [
            h('span', { className: 'library-card-name', text: ct.name || ct.email }), h('span', { className: 'library-card-meta', text: ct.email }), edit, del,
          ]));
        });
        if (openGroup) showMembers(openGroup);
      }, function (e) { f.setStatus(status, 'error', e.message); });
    };

    var showMembers = function (group) {
      openGroup = group;
      f.clear(membersBox);
      membersBox.appendChild(h('p', { className: 'form-hint', text: 'Loading members…' }));
      guarded(f.api('list_group_members', { query: { group_id: group.id } })).then(function (r) {
        f.clear(membersBox);
        var members = r.data || [];
        var inGroup = {};
        members.forEach(function (m) { inGroup[m.id] = true; });
        var pick = h('select', { className: 'input-text', id: 'group-add-member' }, [f.option('', 'Add a contact to ' + group.name + '…')]);
        contacts.filter(function (ct) { return !inGroup[ct.id]; }).forEach(function (ct) {
          pick.appendChild(f.option(ct.id, ct.name ? ct.name + ' <' + ct.email + '>' : ct.email));
        });
        pick.addEventListener('change', function () {
          if (!pick.value) return;
          f.api('add_group_member', { body: { group_id: Number(group.id), contact_id: Number(pick.value) } })
            .then(function () { showMembers(group); loadGroups(); }, function (e) { f.setStatus(status, 'error', e.message); });
        });
        membersBox.appendChild(h('h4', { text: 'Members of ' + group.name }));
        membersBox.appendChild(pick);
        members.forEach(function (m) {
          var rm = h('button', { type: 'button', className: 'btn-mini danger', text: 'Remove' });
          rm.addEventListener('click', function () {
            f.api('remove_group_member', { body: { group_id: Number(group.id), contact_id: Number(m.id) } })
              .then(function () { showMembers(group); loadGroups(); }, function (e) { f.setStatus(status, 'error', e.message); });
          });
          membersBox.appendChild(h('div', { className: 'settings-rule-row' }, [h('span', { text: m.name || m.email }), h('span', { className: 'library-card-meta', text: m.email }), rm]));
        });
      }, function (e) { f.setStatus(status, 'error', e.message); });
    };

    var loadGroups = function () {
      return guarded(f.api('list_groups')).then(function (r) {
        f.clear(groupsList);
        var groups = r.data || [];
        if (!groups.length) groupsList.appendChild(h('p', { className: 'form-hint', text: 'No groups yet.' }));
        groups.forEach(function (g) {
          var dot = h('span', { className: 'category-indicator-dot' });
          dot.style.background = g.color || SWATCHES[0];
          var open = h('button', { type: 'button', className: 'btn-mini', text: 'Members' });
          var del = h('button', { type: 'button', className: 'btn-mini danger', text: 'Delete' });
          open.addEventListener('click', function () { showMembers(g); });
          del.addEventListener('click', function () {
            confirmRemoval('Delete group?', 'The group "' + g.name + '" will be deleted. Its contacts stay in your address book.').then(function (yes) {
              if (!yes) return;
              f.api('delete_group', { body: { id: Number(g.id) } }).then(function (x) {
                f.setStatus(status, 'success', x.message);
                if (openGroup && Number(openGroup.id) === Number(g.id)) { openGroup = 0; f.clear(membersBox); }
                loadGroups();
              }, function (e) { f.setStatus(status, 'error', e.message); });
            });
          });
          groupsList.appendChild(h('div', { className: 'settings-rule-row' }, [
            h('span', { className: 'category-pill-preview' }, [dot, g.name]), h('span', { className: 'library-card-meta', text: g.member_count + ' member(s)' }), open, del,
          ]));
        });
      }, function (e) { f.setStatus(status, 'error', e.message); });
    };

    groupForm.addEventListener('submit', function (event) {
      event.preventDefault();
      f.api('save_group', { body: { name: groupName.value.trim(), color: groupColor } }).then(function (x) {
        f.setStatus(status, 'success', x.message);
        groupName.value = '';
        loadGroups();
      }, function (e) { f.setStatus(status, 'error', e.message); });
    });
    contactForm.addEventListener('submit', function (event) {
      event.preventDefault();
      f.api('save_contact', { body: { name: cName.value.trim(), email: cEmail.value.trim() } }).then(function (x) {
        f.setStatus(status, 'success', x.message);
        cName.value = '';
        cEmail.value = '';
        loadContacts();
      }, function (e) { f.setStatus(status, 'error', e.message); });
    });
    var runImport = function (body) {
      f.setStatus(status, 'busy', 'Importing contacts…');
      return f.api('import_contacts', { body: body }).then(function (x) {
        f.setStatus(status, 'success', x.message);
        loadContacts();
      }, function (e) { f.setStatus(status, 'error', e.message); });
    };
    importCsv.addEventListener('click', function () { csv.click(); });
    csv.addEventListener('change', function () {
      var file = csv.files && csv.files[0];
      csv.value = '';
      if (!file) return;
      file.text().then(function (text) {
        var rows = csvContacts(text);
        if (!rows.length) { f.setStatus(status, 'error', 'No email addresses were found in "' + file.name + '".'); return null; }
        return runImport({ csv_rows: rows });
      });
    });
    importMail.addEventListener('click', function () { runImport({}); });

    loadContacts().then(loadGroups);
  }

  // ---- Notifications -----------------------------------------------------------------------------------

  function renderNotifications() {
    var c = card('Notifications & Alerts', 'Desktop notifications for new mail and for a finished outbox.');
    var status = statusLine();
    var ask = h('button', { type: 'button', className: 'btn-pelago-primary', text: 'Allow notifications' });
    var test = h('button', { type: 'button', className: 'btn-mini', text: 'Send a test notification' });
    ask.addEventListener('click', function () {
      invokeShell('request_notification_permission').then(function (granted) {
        f.setStatus(status, granted ? 'success' : 'error', granted ? 'Notifications are allowed.' : 'Notifications were not allowed.');
      }, function (e) { f.setStatus(status, 'error', e && e.message ? e.message : String(e)); });
    });
    test.addEventListener('click', function () {
      invokeShell('show_notification', { title: 'Pelago Mail', body: 'Notifications are working.' }).then(function () {
        f.setStatus(status, 'success', 'A test notification was sent.');
      }, function (e) { f.setStatus(status, 'error', e && e.message ? e.message : String(e)); });
    });
    c.appendChild(h('div', { className: 'settings-block' }, [
      h('p', { text: 'Pelago Mail tells you about new mail in your inboxes and when queued messages have been sent.' }),
      h('div', { className: 'settings-actions' }, [ask, test]), status,
    ]));
  }

  // ---- Signatures and templates -------------------------------------------------------------------------

  var SIGNATURES = {
    title: 'My Signatures', lead: 'Signatures you can add to messages in compose. The default one is added to every new message.',
    list: 'list_signatures', save: 'save_signature', remove: 'delete_signature', noun: 'signature', hasDefault: true,
  };
  var TEMPLATES = {
    title: 'My Templates', lead: 'Message templates to start from in compose.',
    list: 'list_templates', save: 'save_template', remove: 'delete_template', noun: 'template', hasDefault: false,
  };

  /**
   * A preview frame: the page's blank preview document (its policy admits the
   * images the user chose), sandboxed without scripts, filled once it loads.
   */
  function previewFrame(html) {
    var frame = h('iframe', { className: 'library-preview-frame', sandbox: 'allow-same-origin', title: 'Preview', referrerpolicy: 'no-referrer' });
    frame.addEventListener('load', function () {
      var doc = frame.contentDocument;
      if (!doc || !doc.body) return;
      window.sealPreviewFrame(doc);
      doc.body.style.cssText = 'margin:12px;font-family:sans-serif;background:#fff;color:#222';
      window.fillPreviewFrame(doc, html); // the user's own HTML; nothing in the frame runs
    });
    frame.src = './preview-frame.html';
    return frame;
  }

  /**
   * The image addresses in a signature's or template's HTML that the image
   * rule refuses (see state.js: our own origin only for our pictures), read
   * in an inert template: src, srcset, background, poster, SVG image links
   * and every address in style attributes and blocks as the engine reads
   * them (escapes, image-set(), @import and all).
   */
  function refusedImages(html) {
    var allowed = typeof window.isImageAddress === 'function' ? window.isImageAddress : function () { return false; };
    var out = [];
    var note = function (address) {
      var a = String(address || '').trim();
      if (a !== '' && !allowed(a) && out.indexOf(a) < 0) out.push(a);
    };
    var cssUrls = function (text) { window.PelagoCss.addresses(text).forEach(note); };
    var box = document.createElement('template');
    box.innerHTML = String(html || '');
    box.content.querySelectorAll('*').forEach(function (n) {
      var attrs = n.localName === 'image' ? ['href', 'xlink:href'] : ['src', 'background', 'poster'];
      attrs.forEach(function (attr) { if (n.hasAttribute(attr)) note(n.getAttribute(attr)); });
      if (n.hasAttribute('srcset')) n.getAttribute('srcset').split(',').forEach(function (c) { note(c.trim().split(/\s+/)[0]); });
      if (n.hasAttribute('style')) cssUrls(n.getAttribute('style'));
      if (n.localName === 'style') cssUrls(n.textContent);
    });
    return out;
  }

  function imagesProblem(html) {
    var refused = refusedImages(html);
    return refused.length ? 'Images come from https:// or http:// addresses, inline pictures or Pelago\'s own pictures; not from '
      + refused.join(', ') : '';
  }

  function libraryEditor(kind, item, onDone) {
    var name = input('lib-name', 'text', item ? item.name : '', { placeholder: kind.noun === 'signature' ? 'Work signature' : 'Monthly newsletter' });
    var html = h('textarea', { id: 'lib-html', className: 'input-text library-html', spellcheck: 'false', placeholder: 'HTML…' });
    html.value = item ? item.html : '';
    var def = checkbox('lib-default', 'Use as the default signature', item ? Number(item.is_default) === 1 : false);
    var status = statusLine();
    var save = h('button', { type: 'submit', className: 'btn-pelago-primary', text: item ? 'Save' : 'Add ' + kind.noun });
    var cancel = h('button', { type: 'button', className: 'btn-mini', text: 'Cancel' });
    var preview = h('div', { className: 'library-card-preview open' }, [previewFrame(html.value)]);
    // An image address that the rule refuses is marked at once and never saved.
    var markImages = function () {
      var problem = imagesProblem(html.value);
      if (problem) html.setAttribute('aria-invalid', 'true'); else html.removeAttribute('aria-invalid');
      f.setStatus(status, problem ? 'error' : '', problem);
      return problem;
    };
    html.addEventListener('input', function () {
      markImages();
      f.clear(preview);
      preview.appendChild(previewFrame(html.value));
    });
    markImages();
    var form = h('form', { className: 'library-card library-editor', novalidate: true }, [
      field('Name', name), field('HTML', html), kind.hasDefault ? def.row : null, preview, keptLine(status), h('div', { className: 'settings-actions' }, [save, cancel]),
    ]);
    cancel.addEventListener('click', function () { form.remove(); });
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      if (markImages()) return;
      var body = { name: name.value.trim(), html: html.value };
      if (item) body.id = Number(item.id);
      if (kind.hasDefault) body.is_default = def.box.checked;
      f.api(kind.save, { body: body }).then(function (r) { f.toast(r.message, 'success'); onDone(); }, function (e) { f.setStatus(status, 'error', e.message); });
    });
    return form;
  }

  function renderLibrary(kind) {
    var c = card(kind.title, kind.lead);
    var add = h('button', { type: 'button', className: 'btn-pelago-primary', text: 'New ' + kind.noun });
    var list = h('div', { className: 'library-list' });
    var slot = h('div');
    c.appendChild(h('div', { className: 'library-header' }, [h('span', { className: 'library-card-meta', text: '' }), add]));
    c.appendChild(slot);
    c.appendChild(list);
    var load = function () {
      f.clear(slot);
      guarded(f.api(kind.list)).then(function (r) {
        f.clear(list);
        var rows = r.data || [];
        if (!rows.length) list.appendChild(h('p', { className: 'form-hint', text: 'No ' + kind.noun + 's yet.' }));
        rows.forEach(function (item) {
          var isDefault = kind.hasDefault && Number(item.is_default) === 1;
          var preview = h('div', { className: 'library-card-preview' });
          var toggle = h('button', { type: 'button', className: 'btn-mini', text: 'Preview' });
          toggle.addEventListener('click', function () {
            var open = !preview.classList.contains('open');
            if (open && !preview.firstChild) preview.appendChild(previewFrame(item.html));
            preview.classList.toggle('open', open);
            toggle.textContent = open ? 'Hide preview' : 'Preview';
          });
          var edit = h('button', { type: 'button', className: 'btn-mini', text: 'Edit' });
          edit.addEventListener('click', function () { f.clear(slot); slot.appendChild(libraryEditor(kind, item, load)); });
          var del = h('button', { type: 'button', className: 'btn-mini danger', text: 'Delete' });
          del.addEventListener('click', function () {
            confirmRemoval('Delete ' + kind.noun + '?', 'The ' + kind.noun + ' "' + item.name + '" will be deleted.').then(function (yes) {
              if (!yes) return;
              f.api(kind.remove, { body: { id: Number(item.id) } }).then(load, function (e) { f.toast(e.message, 'error'); });
            });
          });
          var actions = [toggle, edit];
          if (kind.hasDefault && !isDefault) {
            var makeDefault = h('button', { type: 'button', className: 'btn-mini', text: 'Set as default' });
            makeDefault.addEventListener('click', function () {
              f.api('set_default_signature', { body: { id: Number(item.id) } }).then(load, function (e) { f.toast(e.message, 'error'); });
            });
            actions.push(makeDefault);
          }
          actions.push(del);
          list.appendChild(h('div', { className: 'library-card' + (isDefault ? ' default' : ''), dataset: { libraryId: String(item.id) } }, [
            h('div', { className: 'library-card-head' }, [
              h('div', { className: 'library-card-title' }, [
                h('span', { className: 'library-card-name', text: item.name }),
                h('span', { className: 'library-card-meta', text: (isDefault ? 'Default · ' : '') + 'Created ' + (item.created_at || '') }),
              ]),
              h('div', { className: 'library-card-actions' }, actions),
            ]),
            preview,
          ]));
        });
      }, function (e) { failInline(c, e); });
    };
    add.addEventListener('click', function () { f.clear(slot); slot.appendChild(libraryEditor(kind, null, load)); });
    load();
  }

  // ---- Help ---------------------------------------------------------------------------------------------

  function renderHelp() {
    var c = card('Help & Documentation', 'How Pelago Mail works, in short.');
    var topics = [
      ['Adding an account', 'Use "Add Email Account". Pelago Mail looks up your provider from the address and tests the login before it stores anything. Gmail needs an App Password.'],
      ['Sending later and to groups', 'Tick "Send later" in compose and choose a time, or pick a contact group. Such messages wait in the outbox and leave at the next outbox pass, at most about five minutes after their time.'],
      ['Merge fields', 'In a group message, {{name}}, {{first_name}} and {{email}} are filled in for each recipient.'],
      ['Drafts', 'Compose saves your message as a local draft every 30 seconds while you write, and when you press Save Draft.'],
      ['Clear Guard', 'Screens new mail for spam with rules and, at medium or high strength, with the AI model. Mark messages as spam or not spam in the reader to teach it.'],
      ['Security', 'Your passwords and API keys are stored encrypted under your master password. Certificate checks stay on unless you turn them off for an account.'],
    ];
    topics.forEach(function (t) { c.appendChild(h('div', { className: 'settings-block' }, [h('h3', { text: t[0] }), h('p', { text: t[1] })])); });
  }

  // ---- start-up -----------------------------------------------------------------------------------------

  function wire() {
    el.view = byId('pelago-settings-view');
    el.content = byId('settings-editor-content');
    el.accountList = byId('settings-accounts-nav-list');
    if (!el.view || !el.content) return;
    el.view.querySelectorAll('.settings-nav-item[data-settings-tab]').forEach(function (n) {
      n.addEventListener('click', function () { selectTab(n.getAttribute('data-settings-tab')); });
    });
    var back = byId('btn-back-to-mail');
    if (back) back.addEventListener('click', backToMail);
    var add = byId('btn-settings-add-account');
    if (add) add.addEventListener('click', function () { if (typeof client.openAccountWizard === 'function') client.openAccountWizard(); });
    var gear = byId('btn-open-mail-settings');
    if (gear) gear.addEventListener('click', function () { openSettings(); });
    window.addEventListener('pelago:accounts-changed', function () { if (el.view.style.display !== 'none') loadAccountNav(); });
  }

  client.openSettings = openSettings;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
