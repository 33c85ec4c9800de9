/* Accounts and folders sidebar: one collapsible group per account with its
 * folders and unread badges, the Unified Inbox, synchronising an account,
 * reordering by drag, and new-mail events from the worker turned into desktop
 * notifications (polled every 15 s while unlocked, one poll at a time; an
 * answer that reaches a page locked meanwhile names no mail). The same poll
 * says which accounts the worker cannot check and why: a mark on the group
 * and a notice above the list of such an account. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var el = client.el;

  var POLL_MS = 15000;
  var FOLDERS = [
    { folder: 'INBOX', label: 'Inbox', icon: 'inbox' },
    { folder: 'starred', label: 'Starred', icon: 'star' },
    { folder: 'Sent', label: 'Sent', icon: 'send' },
    { folder: 'Drafts', label: 'Drafts', icon: 'file-text' },
    { folder: 'Spam', label: 'Spam', icon: 'alert-octagon' },
    { folder: 'Trash', label: 'Trash', icon: 'trash-2' },
    { folder: 'Archive', label: 'Archive', icon: 'archive' },
  ];
  var HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;

  var state = {
    accounts: [],
    open: {},       // account id -> true while its group is open
    syncing: false, // one synchronisation at a time
    remoteUnread: {}, // "account|folder" -> the server's unread count while a sync is still fetching
    syncingAccount: null, // whose sync button spins
    status: {},       // account id -> the status line's text since the last sync
    polling: null,   // the running poll
    pollTimer: null,
    problems: {},    // account id -> {message, since} while the worker cannot check it
  };

  function byId(id) { return document.getElementById(id); }

  function accountName(a) { return a.label || a.email || 'Account ' + a.id; }

  /**
   * A folder's unread count: the server's while a sync still fetches, the
   * list's own count for the folder in view, the cached INBOX count otherwise.
   */
  function unreadOf(account, folder) {
    var remote = state.remoteUnread[account.id + '|' + folder];
    if (remote !== undefined) return remote;
    var shown = client.listCounts ? client.listCounts() : null;
    if (shown && Number(shown.accountId) === Number(account.id) && shown.folder === folder) return shown.unread;
    return folder === 'INBOX' ? Number(account.unread_inbox || 0) : 0;
  }

  function setBadge(badge, unread) {
    badge.textContent = String(unread);
    badge.style.display = unread ? '' : 'none';
  }

  function folderItem(account, f) {
    var item = el('div', 'acc-folder-item');
    item.dataset.accountId = String(account.id);
    item.dataset.folder = f.folder;
    var left = el('span', 'f-left');
    left.appendChild(client.icon(f.icon, 'f-icon-svg'));
    left.appendChild(el('span', 'f-name', f.label));
    item.appendChild(left);
    var badge = el('span', 'folder-badge');
    item.appendChild(badge);
    setBadge(badge, unreadOf(account, f.folder));
    item.addEventListener('click', function (event) {
      event.stopPropagation();
      showFolder(account.id, f.folder);
    });
    return item;
  }

  function group(account) {
    var g = el('div', 'account-accordion-group');
    g.dataset.accountId = String(account.id);
    if (state.open[account.id]) g.classList.add('open');
    if (HEX_COLOUR.test(account.color || '')) g.style.background = account.color;

    var header = el('div', 'account-accordion-header');
    var left = el('div', 'acc-header-left');
    left.appendChild(client.icon('chevron-right', 'acc-chevron-svg'));
    var text = el('div', 'acc-header-text');
    text.appendChild(el('span', 'acc-header-name', accountName(account)));
    text.appendChild(el('span', 'acc-sync-label', state.status[account.id] || account.email || ''));
    left.appendChild(text);
    header.appendChild(left);
    var right = el('div', 'acc-header-right');
    var handle = el('span', 'acc-drag-handle');
    handle.title = 'Drag to reorder';
    handle.appendChild(client.icon('more-vertical', 'acc-drag-grip'));
    handle.addEventListener('pointerdown', function (event) { startDrag(event, g); });
    right.appendChild(handle);
    var problem = state.problems[account.id];
    if (problem) {
      var mark = el('span', 'acc-sync-problem');
      mark.title = PROBLEM_LEAD + problem.message;
      mark.setAttribute('role', 'img');
      mark.setAttribute('aria-label', mark.title);
      mark.appendChild(client.icon('alert-triangle'));
      right.insertBefore(mark, handle);
    }
    var sync = el('button', 'acc-sync-btn' + (Number(state.syncingAccount) === Number(account.id) ? ' spinning' : ''));
    sync.type = 'button';
    sync.title = 'Synchronise this account';
    sync.appendChild(client.icon('refresh-cw'));
    sync.addEventListener('click', function (event) {
      event.stopPropagation();
      syncAccount(account.id, sync);
    });
    right.appendChild(sync);
    header.appendChild(right);
    header.addEventListener('click', function () {
      state.open[account.id] = !g.classList.contains('open');
      g.classList.toggle('open', state.open[account.id]);
    });
    g.appendChild(header);

    var folders = el('div', 'account-accordion-folders');
    FOLDERS.forEach(function (f) { folders.appendChild(folderItem(account, f)); });
    g.appendChild(folders);
    return g;
  }

  // ---- the worker's sync problems ----------------------------------------------

  var PROBLEM_LEAD = 'New mail is not being checked in the background: ';

  /** When a problem began: the time today, else the date and time. */
  function sinceText(iso) {
    var d = new Date(String(iso || ''));
    if (isNaN(d.getTime())) return '';
    var today = d.toDateString() === new Date().toDateString();
    return 'Since ' + (today ? d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })
      : d.toLocaleString([], { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }));
  }

  /** The notice above the list: the account in view, or every account of the Unified Inbox. */
  function showProblems(view) {
    var box = byId('mail-sync-problem');
    if (!box) return;
    box.textContent = '';
    var shown = !view ? [] : state.accounts.filter(function (a) {
      return state.problems[a.id] && (view.unified || Number(view.accountId) === Number(a.id));
    });
    shown.forEach(function (a) {
      var problem = state.problems[a.id];
      var line = el('div', 'mail-sync-problem-line');
      line.dataset.accountId = String(a.id);
      line.appendChild(client.icon('alert-triangle'));
      var text = el('span', 'mail-sync-problem-text', (view.unified ? accountName(a) + ' — ' : '') + PROBLEM_LEAD + problem.message);
      line.appendChild(text);
      var since = sinceText(problem.since);
      if (since) line.appendChild(el('span', 'mail-sync-problem-since', since));
      box.appendChild(line);
    });
    box.style.display = shown.length ? '' : 'none';
  }

  // The worker's record that it had no key to check an account with. Once
  // the page is unlocked the back end holds the key, and the worker, started
  // again with it, forgets the record only when it begins: until then the
  // notice would ask for the unlock that just happened.
  var NO_KEY_CAUSE = 'locked';

  /** Takes the problems a reply names (a list, or the account rows' own); redraws when they changed. */
  function takeProblems(entries) {
    var next = {};
    entries.forEach(function (e) {
      if (!e || !e.problem || typeof e.problem.message !== 'string') return;
      if (e.problem.cause === NO_KEY_CAUSE && unlocked()) return;
      next[e.id] = { message: e.problem.message, since: e.problem.since };
    });
    var changed = JSON.stringify(next) !== JSON.stringify(state.problems);
    state.problems = next;
    return changed;
  }

  /** Marks the group and folder (or the unified button) that the list shows. */
  function markCurrent() {
    var view = client.listView ? client.listView() : null;
    document.querySelectorAll('.account-accordion-group').forEach(function (g) {
      g.classList.toggle('active', !!view && !view.unified && g.dataset.accountId === String(view.accountId));
    });
    document.querySelectorAll('.acc-folder-item').forEach(function (i) {
      i.classList.toggle('active', !!view && !view.unified && !view.category && i.dataset.accountId === String(view.accountId)
        && i.dataset.folder === view.folder);
    });
    var unified = byId('btn-unified-inbox');
    if (unified) unified.classList.toggle('active', !!view && view.unified);
    showProblems(view);
    // The list's latest answer counts the folder in view.
    document.querySelectorAll('.acc-folder-item').forEach(function (i) {
      var account = state.accounts.find(function (a) { return String(a.id) === i.dataset.accountId; });
      var badge = i.querySelector('.folder-badge');
      if (account && badge) setBadge(badge, unreadOf(account, i.dataset.folder));
    });
  }

  function render() {
    var tree = byId('pelago-accounts-tree');
    if (!tree) return;
    tree.textContent = '';
    state.accounts.forEach(function (a) { tree.appendChild(group(a)); });
    var unified = byId('btn-unified-inbox');
    if (unified) unified.style.display = state.accounts.length > 1 ? 'flex' : 'none';
    markCurrent();
  }

  /** A failed request as a toast; a 401 has already put the lock screen up and says enough. */
  function report(e) {
    if (e && e.status !== 401) client.toast(e.message, 'error');
  }

  /** Reloads the accounts; resolves with them. */
  function loadAccounts() {
    return client.api('mail.php', 'list_accounts').then(function (reply) {
      state.accounts = Array.isArray(reply.data) ? reply.data : [];
      // Link Protection reads the reader's own addresses in link text as naming the reader.
      if (window.PelagoLinkProtection) window.PelagoLinkProtection.setOwnAddresses(state.accounts.map(function (a) { return a.email; }));
      takeProblems(state.accounts.map(function (a) { return { id: a.id, problem: a.sync_problem }; }));
      if (state.accounts.length && !Object.keys(state.open).length) state.open[state.accounts[0].id] = true;
      render();
      return state.accounts;
    });
  }

  function showFolder(accountId, folder) {
    state.open[accountId] = true;
    client.api('mail.php', 'switch_account', { form: { account_id: accountId } }).catch(function () { /* the list names its account */ });
    if (client.showList) client.showList({ accountId: accountId, folder: folder });
    render();
  }

  function statusLine(accountId, text) {
    state.status[accountId] = text;
    var g = document.querySelector('.account-accordion-group[data-account-id="' + String(accountId) + '"] .acc-sync-label');
    if (g) g.textContent = text;
  }

  /** Shows how far a running synchronisation got, in the group's status line and above the list. */
  function showProgress(accountId, folder, cached, total) {
    var text = 'Synchronising… ' + cached + ' of ' + total + ' messages';
    statusLine(accountId, text);
    if (client.showSyncProgress) client.showSyncProgress(accountId, folder, text);
  }

  /**
   * Synchronises one folder of an account (`light`: a first small batch).
   * One call fetches a bounded batch; while the server holds more, further
   * calls follow, and after each the list and badges show what arrived, so a
   * large first sync never looks finished before it is.
   */
  function syncAccount(accountId, button, folder, light) {
    if (state.syncing) return Promise.resolve(null);
    var view = client.listView ? client.listView() : null;
    var target = folder || (view && !view.unified && view.accountId === accountId && view.folder !== 'starred' ? view.folder : 'INBOX');
    var spinner = button || document.querySelector('.account-accordion-group[data-account-id="' + String(accountId) + '"] .acc-sync-btn');
    state.syncingAccount = accountId;
    var fresh = 0;
    var brought = 0;
    state.syncing = true;
    if (spinner) spinner.classList.add('spinning');

    function step(small) {
      var form = { account_id: accountId, folder: target };
      if (small) form.light = '1';
      return client.api('mail.php', 'sync', { form: form }).then(function (reply) {
        var stats = reply.stats || {};
        var got = Number(stats.synced_new) || 0;
        var left = Math.max(0, (Number(stats.total_new) || 0) - got);
        var total = Number(stats.total_remote) || 0;
        fresh += Array.isArray(reply.new_messages) ? reply.new_messages.length : 0;
        brought += got;
        // The server's unread count holds even before every header is cached.
        var key = accountId + '|' + target;
        if (left > 0) state.remoteUnread[key] = Number(stats.remote_unread) || 0; else delete state.remoteUnread[key];
        var more = left > 0 && got > 0;
        if (more) showProgress(accountId, target, total - left, total);
        // The session may end while the sync runs: the badges then wait for the next unlock.
        return loadAccounts().then(function () {
          if (got && client.refreshList) return client.refreshList();
          return null;
        }, report).then(function () { return more ? step(false) : reply; });
      });
    }

    return step(light).then(function (reply) {
      statusLine(accountId, fresh ? fresh + ' new' : brought ? brought + ' fetched' : 'Up to date');
      return reply;
    }, function (e) {
      statusLine(accountId, 'Sync failed');
      report(e);
      return null;
    }).then(function (result) {
      state.syncing = false;
      state.syncingAccount = null;
      delete state.remoteUnread[accountId + '|' + target];
      if (client.showSyncProgress) client.showSyncProgress(accountId, target, '');
      var again = document.querySelector('.account-accordion-group[data-account-id="' + String(accountId) + '"] .acc-sync-btn');
      [spinner, again].forEach(function (b) { if (b) b.classList.remove('spinning'); });
      return result;
    });
  }

  // ---- reordering --------------------------------------------------------------

  function startDrag(event, dragged) {
    event.preventDefault();
    event.stopPropagation();
    var tree = byId('pelago-accounts-tree');
    var target = null;
    var after = false;
    dragged.classList.add('dragging');
    document.body.classList.add('pelago-reordering');
    function clearMarks() {
      tree.querySelectorAll('.drop-before, .drop-after').forEach(function (g) { g.classList.remove('drop-before', 'drop-after'); });
    }
    function move(e) {
      clearMarks();
      var under = document.elementFromPoint(e.clientX, e.clientY);
      var g = under && under.closest('.account-accordion-group');
      target = g && g !== dragged && tree.contains(g) ? g : null;
      if (!target) return;
      var box = target.getBoundingClientRect();
      after = e.clientY > box.top + box.height / 2;
      target.classList.add(after ? 'drop-after' : 'drop-before');
    }
    function drop() {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', drop);
      clearMarks();
      dragged.classList.remove('dragging');
      document.body.classList.remove('pelago-reordering');
      if (!target) return;
      tree.insertBefore(dragged, after ? target.nextSibling : target);
      var order = Array.prototype.map.call(tree.querySelectorAll('.account-accordion-group'), function (g) { return Number(g.dataset.accountId); });
      client.api('mail.php', 'reorder_accounts', { body: { order: order } }).then(loadAccounts, function (e) {
        report(e);
        return loadAccounts();
      }).catch(report);
    }
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', drop);
  }

  // ---- new-mail events -------------------------------------------------------------

  function isOutbox(event) { return String(event.uid || '').indexOf('outbox_complete_') === 0; }

  function showNotification(title, body) {
    return client.shell('show_notification', { title: title, body: body }).catch(function () {
      /* delivered all the same */
    });
  }

  function notify(event) {
    if (isOutbox(event)) return showNotification('Pelago Mail Outbox', 'All queued emails have been sent successfully.');
    return showNotification(String(event.sender || 'New mail'),
      String(event.subject || '(No Subject)') + (event.account_label ? ' — ' + event.account_label : ''));
  }

  /**
   * The events of a poll answered after the page locked. They are marked
   * delivered already, so they are not dropped: one notice says that mail
   * came, naming no sender, subject or account.
   */
  function notifyLocked(events) {
    var mail = events.filter(function (e) { return !isOutbox(e); });
    var shown = events.filter(isOutbox).map(notify);
    if (mail.length) shown.push(showNotification('New mail', 'Unlock Pelago Mail to read it.'));
    return Promise.all(shown);
  }

  function unlocked() { return !!client.isUnlocked && client.isUnlocked(); }

  /**
   * One poll: each event becomes one notification; badges follow. Never two
   * at once: a call while one runs gets the running one.
   */
  function poll() {
    if (state.polling) return state.polling;
    if (!unlocked()) return Promise.resolve();
    state.polling = client.api('mail.php', 'poll_events', { method: 'POST' }).then(function (reply) {
      var events = Array.isArray(reply.events) ? reply.events : [];
      // The lock may have come while the answer was on its way.
      if (!unlocked()) return notifyLocked(events);
      if (Array.isArray(reply.sync_problems) && takeProblems(reply.sync_problems.map(function (p) {
        return { id: p.account_id, problem: p };
      }))) render();
      return Promise.all(events.map(notify)).then(function () {
        if (events.length) return loadAccounts().then(function () { if (client.refreshList) client.refreshList(); });
        // A large catch-up by the worker writes no events: the list's counts tell.
        if (!client.checkListFresh || state.syncing) return null;
        return client.checkListFresh().then(function (changed) { return changed ? loadAccounts() : null; });
      });
    }).catch(function () { /* the next poll tries again; a 401 went to the lock screen */ })
      .then(function () { state.polling = null; });
    return state.polling;
  }

  /** An account was added, changed or removed: reload, and leave a view whose account is gone. */
  function accountsChanged() {
    if (!client.isUnlocked || !client.isUnlocked()) return;
    loadAccounts().then(function (accounts) {
      var view = client.listView ? client.listView() : null;
      var gone = !view || (!view.unified && !accounts.some(function (a) { return Number(a.id) === Number(view.accountId); }));
      if (gone && client.showList) client.showList(accounts.length ? { accountId: accounts[0].id, folder: 'INBOX' } : { folder: 'INBOX' });
    }, function (e) { client.toast(e.message, 'error'); });
  }

  function start() {
    window.addEventListener('pelago:accounts-changed', accountsChanged);
    var unified = byId('btn-unified-inbox');
    if (unified) {
      unified.addEventListener('click', function () {
        if (client.showList) client.showList({ unified: true, folder: 'INBOX' });
        markCurrent();
      });
    }
    client.onUnlock(function () {
      loadAccounts().then(function (accounts) {
        var view = client.listView ? client.listView() : null;
        // With no account the list asks all the same: its answer says so and offers the wizard.
        if (!view && client.showList) client.showList(accounts.length ? { accountId: accounts[0].id, folder: 'INBOX' } : { folder: 'INBOX' });
        else if (client.refreshList) client.refreshList();
        markCurrent();
      }, function (e) { client.toast(e.message, 'error'); });
      if (!state.pollTimer) state.pollTimer = setInterval(poll, POLL_MS);
    });
  }

  client.loadAccounts = loadAccounts;
  client.accounts = function () { return state.accounts.slice(); };
  client.syncAccount = syncAccount;
  client.pollEvents = poll;
  client.markCurrentFolder = markCurrent;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
