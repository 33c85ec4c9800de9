/* Message list: the cached headers of a folder, of every account (Unified
 * Inbox) or of a category, newest first, paged on scroll; local search while
 * typing and server search on Enter; stars and important marks that roll
 * back when the back end refuses; ticking cards for a batch delete; Empty
 * Folder; backup to and restore from .mbox files; the category filter. Cards
 * are built from text nodes only. A click opens the message in the reader
 * (client.openMessage). */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var el = client.el;

  var PAGE = 50;
  var SEARCH_DELAY_MS = 300;
  var EMPTYABLE = /^(trash|deleted|bin|spam|junk)$/i;

  var state = {
    view: null,      // {accountId, folder, unified, category, search, server}
    headers: [],
    total: 0,
    unread: 0,
    countsFor: null, // the view whose list answer `unread` came from
    loading: false,
    exhausted: false,
    request: 0,      // answers of a superseded request are dropped
    checked: {},     // card key -> header, ticked for a batch
    selectedKey: null,
    searchTimer: null,
    lightSynced: {}, // "account|folder" -> true once a first light sync ran
  };

  function byId(id) { return document.getElementById(id); }
  function keyOf(h) { return h.account_id + '|' + h.folder + '|' + h.uid; }

  function formatDate(text) {
    var d = new Date(String(text || ''));
    if (isNaN(d.getTime()) || d.getUTCFullYear() <= 2000) return '';
    var now = new Date();
    if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return d.toLocaleDateString([], { day: 'numeric', month: 'short', year: d.getFullYear() === now.getFullYear() ? undefined : 'numeric' });
  }

  function accountColour(id) {
    var a = (client.accounts ? client.accounts() : []).find(function (x) { return Number(x.id) === Number(id); });
    return a && /^#[0-9a-fA-F]{6}$/.test(a.color || '') ? a.color : '#C5A059';
  }

  // ---- requests -------------------------------------------------------------------

  function listQuery(view, offset) {
    var q = { folder: view.folder || 'INBOX', limit: PAGE, offset: offset };
    if (view.unified) q.unified = '1';
    else if (view.accountId) q.account_id = view.accountId;
    if (view.category) q.category = view.category;
    if (view.search) q.search = view.search;
    return q;
  }

  function setLoading(on, text) {
    var overlay = byId('mail-list-loading-overlay');
    if (!overlay) return;
    overlay.style.display = on ? 'flex' : 'none';
    if (text) byId('mail-list-loading-text').textContent = text;
  }

  function emptyLine(text) {
    var list = byId('mail-header-list');
    if (!list) return;
    list.textContent = '';
    list.appendChild(el('div', 'mail-empty-list', text));
  }

  /** No account yet: say so and offer the way to the account wizard. */
  function noAccountLine() {
    emptyLine('No email account yet.');
    var line = byId('mail-header-list') && byId('mail-header-list').firstChild;
    if (!line) return;
    line.appendChild(el('br'));
    var add = el('button', 'btn-pelago-primary mail-empty-add-account', 'Add Email Account');
    add.type = 'button';
    add.addEventListener('click', function () { if (client.openAccountWizard) client.openAccountWizard(); });
    line.appendChild(add);
  }

  /** Loads the first page (or, with `more`, the next one) of the current view. */
  function load(more) {
    var view = state.view;
    if (!view || (more && (state.loading || state.exhausted || view.server))) return Promise.resolve();
    var ticket = ++state.request;
    state.loading = true;
    var offset = more ? state.headers.length : 0;
    if (!more) setLoading(true, view.server ? 'Searching Mail Server' : 'Loading ' + (view.unified ? 'Unified Inbox' : view.category || view.folder));
    var call = view.server
      ? client.api('mail.php', 'search_imap', { query: { account_id: view.accountId || '', folder: view.folder, search: view.search } })
      : client.api('mail.php', 'list_headers', { query: listQuery(view, offset) });
    return call.then(function (reply) {
      if (ticket !== state.request) return;
      var rows = Array.isArray(reply.data) ? reply.data : [];
      state.headers = more ? state.headers.concat(rows) : rows;
      state.total = reply.counts && Number(reply.counts.total) || state.headers.length;
      state.unread = reply.counts && Number(reply.counts.unread) || 0;
      state.countsFor = view;
      state.exhausted = view.server || rows.length < PAGE || state.headers.length >= state.total;
      if (!more) state.checked = {};
      render(reply);
      if (!more) maybeLightSync(view, reply);
    }, function (e) {
      if (ticket !== state.request) return;
      if (!more) emptyLine(e.message);
      // A 401 has put the lock screen up, which says enough.
      if (e.status !== 401) client.toast(e.message, 'error');
    }).then(function () {
      if (ticket !== state.request) return;
      state.loading = false;
      setLoading(false);
    });
  }

  /**
   * Reloads the view when the store's counts for it changed behind the page
   * (the worker's catch-up); resolves with whether it did.
   */
  function checkFresh() {
    var view = state.view;
    if (!view || view.server || state.loading) return Promise.resolve(false);
    var query = Object.assign(listQuery(view, 0), { limit: 10 });
    return client.api('mail.php', 'list_headers', { query: query }).then(function (reply) {
      var counts = reply.counts || {};
      if (state.view !== view || state.loading) return false;
      if (Number(counts.total || 0) === state.total && Number(counts.unread || 0) === state.unread) return false;
      return load(false).then(function () { return true; });
    }, function () { return false; });
  }

  /** Shows a running synchronisation's progress above the list it fills (empty text: done). */
  function showSyncProgress(accountId, folder, text) {
    var line = byId('mail-sync-progress');
    if (!line) return;
    var view = state.view;
    var here = view && (view.unified ? folder === 'INBOX' : Number(view.accountId) === Number(accountId) && view.folder === folder);
    line.textContent = here ? text : '';
    line.style.display = here && text ? 'block' : 'none';
  }

  /** The first open of an empty folder fetches a small batch from the server. */
  function maybeLightSync(view, reply) {
    if (view.unified || view.category || view.search || !view.accountId || view.folder === 'starred' || reply.no_account) return;
    var key = view.accountId + '|' + view.folder;
    if (state.headers.length || state.lightSynced[key] || !client.syncAccount) return;
    state.lightSynced[key] = true;
    client.syncAccount(view.accountId, null, view.folder, true).then(function (result) {
      if (result && state.view === view) load(false);
    });
  }

  // ---- cards ------------------------------------------------------------------------

  function card(h) {
    var c = el('div', 'mail-card');
    var key = keyOf(h);
    c.dataset.key = key;
    if (!Number(h.is_read)) c.classList.add('unread');
    if (state.checked[key]) c.classList.add('checked-for-batch');
    if (state.selectedKey === key) c.classList.add('selected');

    var cell = el('div', 'mail-card-checkbox');
    var wrap = el('span', 'custom-checkbox-wrap');
    var box = el('input');
    box.type = 'checkbox';
    box.checked = !!state.checked[key];
    box.addEventListener('click', function (event) { event.stopPropagation(); });
    box.addEventListener('change', function () {
      if (box.checked) state.checked[key] = h; else delete state.checked[key];
      c.classList.toggle('checked-for-batch', box.checked);
      updateSelection();
    });
    wrap.appendChild(box);
    wrap.appendChild(el('span', 'custom-checkbox-mark'));
    cell.appendChild(wrap);
    c.appendChild(cell);

    var body = el('div', 'mail-card-body');
    var top = el('div', 'mail-card-top');
    var senderWrap = el('div', 'mail-sender-wrap');
    if (state.view && state.view.unified) {
      var dot = el('span', 'unified-acc-dot');
      dot.style.background = accountColour(h.account_id);
      senderWrap.appendChild(dot);
    }
    senderWrap.appendChild(el('span', 'mail-sender', whoOf(h)));
    top.appendChild(senderWrap);
    var marks = el('div', 'mail-card-marks');
    marks.appendChild(el('span', 'mail-date', formatDate(h.date)));
    // An outline that fills when starred: a glyph is drawn filled in every colour.
    var star = el('button', 'mail-star-toggle' + (Number(h.is_flagged) ? ' starred' : ''));
    star.appendChild(client.icon('star'));
    star.type = 'button';
    star.title = 'Star';
    star.addEventListener('click', function (event) { event.stopPropagation(); toggleMark(h, star, 'is_flagged', 'toggle_flag', 'starred'); });
    marks.appendChild(star);
    var important = el('button', 'mail-important-badge' + (Number(h.is_important) ? ' important' : ''), '!');
    important.type = 'button';
    important.title = 'Important';
    important.addEventListener('click', function (event) { event.stopPropagation(); toggleMark(h, important, 'is_important', 'toggle_important', 'important'); });
    marks.appendChild(important);
    var del = el('button', 'btn-card-delete');
    del.type = 'button';
    del.title = 'Delete';
    del.appendChild(client.icon('trash-2'));
    del.addEventListener('click', function (event) { event.stopPropagation(); deleteHeaders([h]); });
    marks.appendChild(del);
    top.appendChild(marks);
    body.appendChild(top);
    body.appendChild(el('div', 'mail-subject', h.subject || '(No Subject)'));
    c.appendChild(body);

    c.addEventListener('click', function () { open(h, c); });
    c.addEventListener('contextmenu', function (event) { openMenu(event, h, c); });
    return c;
  }

  /**
   * The name a card leads with: who wrote it, except in the folders of what
   * we wrote ourselves, where every sender is us and the recipient tells the
   * messages apart (a server search does not say who a message went to).
   */
  function whoOf(h) {
    var view = state.view;
    var ours = view && !view.unified && !view.category && !view.server && /^(sent|drafts)$/i.test(String(view.folder || ''));
    if (ours && String(h.recipient || '').trim() !== '') return 'To: ' + String(h.recipient).trim();
    return h.sender_name || h.sender || '(unknown sender)';
  }

  function render(reply) {
    var list = byId('mail-header-list');
    if (!list) return;
    list.textContent = '';
    // Search, selection and backup act on a mailbox: without an account there is none to offer them for.
    var pane = byId('pelago-list-pane');
    if (pane) pane.classList.toggle('no-account', !!(reply && reply.no_account));
    if (reply && reply.no_account) {
      noAccountLine();
    } else if (!state.headers.length) {
      emptyLine(state.view && state.view.search ? 'No messages match your search.' : 'No messages in this folder.');
    } else {
      state.headers.forEach(function (h) { list.appendChild(card(h)); });
      var footer = el('div', 'mail-list-footer', state.exhausted
        ? state.headers.length + ' of ' + state.total + ' messages'
        : 'Showing ' + state.headers.length + ' of ' + state.total + ' — scroll for more');
      list.appendChild(footer);
    }
    var empty = byId('btn-empty-folder');
    if (empty) empty.style.display = state.view && EMPTYABLE.test(state.view.folder || '') && !state.view.unified ? 'inline-flex' : 'none';
    updateSelection();
    if (client.markCurrentFolder) client.markCurrentFolder();
  }

  function updateSelection() {
    var n = Object.keys(state.checked).length;
    if (!byId('selected-count-label')) return; // a page without the action bar
    byId('selected-count-label').textContent = n ? n + ' selected' : 'Select All';
    byId('btn-batch-delete').style.display = n ? 'inline-flex' : 'none';
    byId('btn-batch-delete-text').textContent = n > 1 ? 'Delete (' + n + ')' : 'Delete';
    var all = byId('chk-select-all-headers');
    all.checked = n > 0 && n === state.headers.length;
  }

  function open(h, c) {
    state.selectedKey = keyOf(h);
    document.querySelectorAll('.mail-card.selected').forEach(function (x) { x.classList.remove('selected'); });
    c.classList.add('selected');
    // Only the look changes here: the reader marks it read on the server when
    // it sees the flag unset, and tells the list (pelago:reader-message-changed).
    c.classList.remove('unread');
    // A copy: the reader's own changes reach this header (and the unread count) through its event.
    if (typeof client.openMessage === 'function') client.openMessage(Object.assign({}, h));
  }

  // ---- actions ------------------------------------------------------------------------

  /** Stars or marks as important at once; rolls back when the back end refuses. */
  function toggleMark(h, button, field, action, cls) {
    var next = Number(h[field]) ? 0 : 1;
    h[field] = next;
    button.classList.toggle(cls, !!next);
    var form = { uid: h.uid, folder: h.folder };
    form[field] = next;
    return client.api('mail.php', action, { form: form, query: { account_id: h.account_id } }).catch(function (e) {
      h[field] = next ? 0 : 1;
      button.classList.toggle(cls, !next);
      client.toast(e.message, 'error');
    });
  }

  /** Deletes after a danger confirmation, one request per account and folder. */
  function deleteHeaders(headers) {
    if (!headers.length || !window.PelagoDialog) return Promise.resolve(false);
    var n = headers.length;
    return window.PelagoDialog.confirm({
      title: n === 1 ? 'Delete message' : 'Delete ' + n + ' messages',
      message: n === 1 ? 'Delete “' + (headers[0].subject || '(No Subject)') + '”?' : 'Delete the ' + n + ' selected messages?',
      confirmText: 'Delete', danger: true,
    }).then(function (yes) {
      if (!yes) return false;
      var groups = {};
      headers.forEach(function (h) {
        var k = h.account_id + '|' + h.folder;
        (groups[k] = groups[k] || { account_id: h.account_id, folder: h.folder, uids: [] }).uids.push(h.uid);
      });
      var messages = [];
      var chain = Promise.resolve();
      Object.keys(groups).forEach(function (k) {
        var g = groups[k];
        chain = chain.then(function () {
          return client.api('mail.php', 'delete', { form: { uids: g.uids.join(','), folder: g.folder, account_id: g.account_id } })
            .then(function (reply) { messages.push(reply.message); });
        });
      });
      return chain.then(function () {
        client.toast(messages.join(' '), 'success');
      }, function (e) {
        client.toast(e.message, 'error');
      }).then(function () {
        if (client.loadAccounts) client.loadAccounts().catch(function () {});
        return load(false).then(function () { return true; });
      });
    });
  }

  function emptyFolder() {
    var view = state.view;
    if (!view || !view.accountId) return Promise.resolve();
    return window.PelagoDialog.confirm({
      title: 'Empty ' + view.folder,
      message: 'Permanently delete every message in ' + view.folder + '?',
      confirmText: 'Empty Folder', danger: true,
    }).then(function (yes) {
      if (!yes) return null;
      return client.busy('Emptying ' + view.folder, function () {
        return client.api('mail.php', 'empty_folder', { form: { folder: view.folder, account_id: view.accountId } });
      }).then(function (reply) {
        if (Number(reply.remaining) > 0) {
          return window.PelagoDialog.confirm({ title: 'Not finished', message: reply.message, confirmText: 'Go on' }).then(function (again) {
            return again ? emptyFolder() : load(false);
          });
        }
        client.toast(reply.message, 'success');
        return load(false);
      }, function (e) {
        client.toast(e.message, 'error');
      });
    });
  }

  /** Backs up the ticked cards, or the whole folder when none is ticked. */
  function exportMbox() {
    var view = state.view;
    if (!view || !view.accountId) {
      client.toast('Choose one account\'s folder to back up.', 'info');
      return Promise.resolve();
    }
    var ticked = Object.keys(state.checked).map(function (k) { return state.checked[k]; });
    var query = { folder: view.folder, account_id: view.accountId };
    if (ticked.length) query.uids = ticked.map(function (h) { return h.uid; }).join(',');
    var name = 'export-' + String(view.folder).replace(/[^A-Za-z0-9]+/g, '-') + '.mbox';
    // The backup goes from the back end to the file as the bytes that came
    // (a message's 8-bit text is no UTF-8 to decode): the page never holds
    // it. The save's progress shows while the back end prepares it.
    var url = './api/mail.php?' + new URLSearchParams(Object.assign({ action: 'export_mbox' }, query)).toString();
    return window.PelagoFiles.save({ url: url }, {
      name: name, title: 'Save Backup', filters: [{ name: 'Mailbox', extensions: ['mbox'] }], type: 'application/mbox',
    })
      .then(function (done) { return !!done; })
      .then(function (saved) { if (saved) client.toast('Backup saved as ' + name + '.', 'success'); })
      .catch(function (e) {
        if (e.status === 401 && client.onUnauthorized) client.onUnauthorized();
        else client.toast(e.message, 'error');
      });
  }

  function importMbox(file) {
    var view = state.view;
    var accountId = view && view.accountId;
    if (!file || !accountId) {
      if (!accountId) client.toast('Choose the account to restore into first.', 'info');
      return Promise.resolve();
    }
    return client.busy('Restoring Backup', function () {
      return file.text().then(function (text) {
        return client.api('mail.php', 'import_mbox', { body: { mbox: text, account_id: accountId } });
      });
    }).then(function (reply) {
      restoreNotice('success', reply.message);
      return load(false);
    }, function (e) {
      // Locked meanwhile: the lock screen is up, and a notice under it would take the keys typed there.
      if (e && e.status === 401) client.toast(e.message, 'error');
      else restoreNotice('error', e.message);
    });
  }

  /**
   * What a restore did, in a notice that stays until it is read: a restore
   * can take long, and the messages it brings back sort by their own dates,
   * often far down the list.
   */
  function restoreNotice(type, message) {
    if (window.PelagoDialog && typeof window.PelagoDialog.alert === 'function') {
      window.PelagoDialog.alert({ title: type === 'error' ? 'Backup not restored' : 'Backup restored', message: message, type: type });
    } else {
      client.toast(message, type);
    }
  }

  // ---- the list's own menu ----------------------------------------------------------------

  function closeMenu() {
    var menu = byId('pelago-email-context-menu');
    if (menu) menu.remove();
  }

  function setRead(h, c, read) {
    var before = Number(h.is_read);
    countRead(before, read);
    h.is_read = read ? 1 : 0;
    c.classList.toggle('unread', !read);
    return client.api('mail.php', 'mark_read', { form: { uid: h.uid, folder: h.folder, is_read: read ? 1 : 0 }, query: { account_id: h.account_id } })
      .then(function () { if (client.loadAccounts) client.loadAccounts().catch(function () {}); }, function (e) {
        countRead(read ? 1 : 0, before);
        h.is_read = before;
        c.classList.toggle('unread', !before);
        client.toast(e.message, 'error');
      });
  }

  /** The user's spam verdict through Clear Guard; the card leaves the list once the server moved it. */
  function markSpam(h, action) {
    var guard = window.PelagoClearGuard;
    if (!guard || typeof guard.markSpam !== 'function') return Promise.resolve();
    var sender = String(h.sender || '').trim();
    var angle = /<([^<>]+)>\s*$/.exec(sender);
    return guard.markSpam({
      uid: String(h.uid), account_id: Number(h.account_id), folder: h.folder,
      sender: (angle ? angle[1] : sender).trim(), action: action,
    }).then(function (reply) {
      client.toast(reply && reply.message ? reply.message : 'Done.', 'success');
      removeHeader(h);
    }, function (e) {
      if (e && e.name === 'LockedError' && client.onUnauthorized) client.onUnauthorized();
      else client.toast(e && e.message ? e.message : String(e), 'error');
    });
  }

  /** Follows a read state change of one listed message in the folder's unread count. */
  function countRead(was, now) {
    if (!!Number(was) === !!Number(now)) return;
    state.unread = Math.max(0, state.unread + (Number(now) ? -1 : 1));
  }

  /** Drops one message from the list without a reload (the reader moved or deleted it). */
  function removeHeader(ref) {
    var key = keyOf(ref);
    var gone = state.headers.find(function (h) { return keyOf(h) === key; });
    if (!gone) return;
    state.headers = state.headers.filter(function (h) { return h !== gone; });
    countRead(gone.is_read, 1);
    delete state.checked[key];
    if (state.selectedKey === key) state.selectedKey = null;
    state.total = Math.max(state.headers.length, state.total - 1);
    render();
    if (client.loadAccounts) client.loadAccounts().catch(function () {});
  }

  /** Follows a read or star change made in the reader. */
  function updateHeader(ref) {
    var key = keyOf(ref);
    var h = state.headers.find(function (x) { return keyOf(x) === key; });
    if (!h) return;
    if (ref.is_read !== undefined) {
      countRead(h.is_read, ref.is_read);
      h.is_read = Number(ref.is_read) ? 1 : 0;
      if (client.loadAccounts) client.loadAccounts().catch(function () {}); // the unread badges
    }
    if (ref.is_flagged !== undefined) h.is_flagged = Number(ref.is_flagged) ? 1 : 0;
    var c = Array.prototype.find.call(document.querySelectorAll('#mail-header-list .mail-card'), function (x) { return x.dataset.key === key; });
    if (!c) return;
    c.classList.toggle('unread', !Number(h.is_read));
    var star = c.querySelector('.mail-star-toggle');
    if (star) star.classList.toggle('starred', !!Number(h.is_flagged));
  }

  function isSpamFolder(h) {
    return Number(h.is_spam) === 1 || /^(inbox[./])?(spam|junk)$/i.test(String(h.folder || ''));
  }

  /** Right-click on a card: Open, read state, star, Spam / Not spam, Delete. */
  function openMenu(event, h, c) {
    event.preventDefault();
    closeMenu();
    var menu = el('div', 'pelago-context-menu');
    menu.id = 'pelago-email-context-menu';
    menu.setAttribute('role', 'menu');
    function item(text, action, danger) {
      var i = el('div', 'pelago-context-item' + (danger ? ' danger' : ''), text);
      i.setAttribute('role', 'menuitem');
      i.addEventListener('click', function () { closeMenu(); action(); });
      menu.appendChild(i);
    }
    item('Open', function () { open(h, c); });
    item(Number(h.is_read) ? 'Mark as Unread' : 'Mark as Read', function () { setRead(h, c, !Number(h.is_read)); });
    item(Number(h.is_flagged) ? 'Unstar' : 'Star', function () {
      toggleMark(h, c.querySelector('.mail-star-toggle'), 'is_flagged', 'toggle_flag', 'starred');
    });
    if (window.PelagoClearGuard) {
      if (isSpamFolder(h)) item('Not spam', function () { markSpam(h, 'not_spam'); });
      else item('Spam', function () { markSpam(h, 'spam'); });
    }
    menu.appendChild(el('div', 'pelago-context-divider'));
    item('Delete', function () { deleteHeaders([h]); }, true);
    document.body.appendChild(menu);
    var box = menu.getBoundingClientRect();
    menu.style.left = Math.max(4, Math.min(event.clientX, window.innerWidth - box.width - 4)) + 'px';
    menu.style.top = Math.max(4, Math.min(event.clientY, window.innerHeight - box.height - 4)) + 'px';
  }

  // ---- view ----------------------------------------------------------------------------

  /** Whether two views show another mailbox (a search within one is the same mailbox). */
  function otherMailbox(a, b) {
    if (!a || !b) return false;
    return a.accountId !== b.accountId || a.folder !== b.folder || a.unified !== b.unified || a.category !== b.category;
  }

  function showList(view) {
    var search = byId('mail-search-input');
    var before = state.view;
    state.view = {
      accountId: view.accountId ? Number(view.accountId) : null,
      folder: view.folder || 'INBOX',
      unified: !!view.unified,
      category: view.category || null,
      search: view.search || '',
      server: !!view.server,
    };
    if (search && !view.search) search.value = '';
    // A message of the mailbox left is not read on under another one, where its buttons would act out of sight.
    if (otherMailbox(before, state.view) && client.closeReader) client.closeReader();
    state.headers = [];
    state.exhausted = false;
    document.querySelectorAll('#rail-categories-flyout .cat-item').forEach(function (i) {
      i.classList.toggle('active', !!state.view.category && i.dataset.category === state.view.category);
    });
    return load(false);
  }

  function start() {
    var search = byId('mail-search-input');
    var server = byId('chk-server-search');
    if (search) {
      search.addEventListener('input', function () {
        clearTimeout(state.searchTimer);
        state.searchTimer = setTimeout(function () {
          if (!state.view) return;
          showList(Object.assign({}, state.view, { search: search.value.trim(), server: false }));
        }, SEARCH_DELAY_MS);
      });
      search.addEventListener('keydown', function (event) {
        if (event.key !== 'Enter' || !state.view) return;
        clearTimeout(state.searchTimer);
        var text = search.value.trim();
        var remote = server && server.checked && text !== '' && !state.view.unified && !!state.view.accountId;
        showList(Object.assign({}, state.view, { search: text, server: remote }));
      });
    }
    byId('chk-select-all-headers').addEventListener('change', function (event) {
      state.checked = {};
      if (event.target.checked) state.headers.forEach(function (h) { state.checked[keyOf(h)] = h; });
      document.querySelectorAll('#mail-header-list .mail-card').forEach(function (c) {
        var on = !!state.checked[c.dataset.key];
        c.classList.toggle('checked-for-batch', on);
        var box = c.querySelector('input[type=checkbox]');
        if (box) box.checked = on;
      });
      updateSelection();
    });
    byId('btn-batch-delete').addEventListener('click', function () {
      deleteHeaders(Object.keys(state.checked).map(function (k) { return state.checked[k]; }));
    });
    byId('btn-empty-folder').addEventListener('click', emptyFolder);
    byId('btn-export-mbox').addEventListener('click', exportMbox);
    var input = byId('input-import-mbox');
    byId('btn-import-mbox').addEventListener('click', function () { input.value = ''; input.click(); });
    input.addEventListener('change', function () { importMbox(input.files && input.files[0]); });
    byId('mail-header-list').addEventListener('scroll', function (event) {
      var l = event.currentTarget;
      if (l.scrollTop + l.clientHeight >= l.scrollHeight - 120) load(true);
    });

    document.addEventListener('click', function (event) {
      if (!event.target.closest || !event.target.closest('#pelago-email-context-menu')) closeMenu();
    }, true);
    document.addEventListener('keydown', function (event) { if (event.key === 'Escape') closeMenu(); });
    byId('mail-header-list').addEventListener('scroll', closeMenu);
    window.addEventListener('pelago:locked', function () {
      closeMenu();
      var open = byId('rail-categories-flyout');
      if (open) open.classList.remove('show');
    });

    window.addEventListener('pelago:reader-message-removed', function (event) { if (event.detail) removeHeader(event.detail); });
    window.addEventListener('pelago:reader-message-changed', function (event) { if (event.detail) updateHeader(event.detail); });
    // Clear Guard moved messages out of an inbox: show the folders as they are now.
    window.addEventListener('pelago:clear-guard-moved', function () {
      if (state.view) load(false);
      if (client.loadAccounts) client.loadAccounts().catch(function () {});
    });

    var flyout = byId('rail-categories-flyout');
    var catButton = byId('rail-btn-categories');
    if (catButton && flyout) {
      catButton.addEventListener('click', function (event) {
        event.stopPropagation();
        flyout.classList.toggle('show');
      });
      flyout.querySelectorAll('.cat-item').forEach(function (item) {
        item.addEventListener('click', function () {
          flyout.classList.remove('show');
          var base = state.view || { folder: 'INBOX', unified: true };
          var category = item.dataset.category === 'ALL' ? null : item.dataset.category;
          showList(Object.assign({}, base, { category: category, search: '', server: false }));
        });
      });
    }
  }

  client.showList = showList;
  client.refreshList = function () { return load(false); };
  client.checkListFresh = checkFresh;
  /** The unread count of the folder in view, as the latest list answer gave it (null for search hits and unified lists). */
  client.listCounts = function () {
    var v = state.view;
    if (!v || v.unified || v.server || !v.accountId || state.countsFor !== v) return null;
    return { accountId: v.accountId, folder: v.folder, unread: state.unread };
  };
  client.showSyncProgress = showSyncProgress;
  client.listView = function () { return state.view ? Object.assign({}, state.view) : null; };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
