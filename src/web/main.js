// The shell page's script: lays one child web view per tab over the content
// area, shows the active tab's view, keeps the views fitted to the window and
// sends the caption buttons' commands through the shell's bridge. When the
// shell found another program on the API port, at the start or later (the
// event "pelago:port-in-use"; the shell has unloaded those views by then), the
// page says so and loads nothing from that port. When the mail page holds the
// window's close (the event "pelago:close-held") its tab is brought up.
(function () {
  'use strict';

  var TITLEBAR_HEIGHT = 38;
  var bridge = window.__PELAGO_BRIDGE__;
  if (!bridge) return;
  var invoke = bridge.core.invoke;

  function fragmentParam(name) {
    var params = new URLSearchParams(window.location.hash.replace(/^#/, ''));
    return params.get(name);
  }

  var apiBase = fragmentParam('pelago_url') || 'http://127.0.0.1:8484';
  var siblingUrl = (bridge.config && bridge.config.siblingUrl) || '';

  var tabs = {
    pelago: { label: 'pelago-content', url: apiBase + '/', created: false },
    tessaly: { label: 'tessaly-content', url: siblingUrl, created: false },
    // A page that keeps no state of its own is unloaded when its tab is left,
    // in a web process of its own that ends with it.
    ai: { label: 'ai-content', url: apiBase + '/ai-integration.html', created: false, unloadHidden: true }
  };
  var active = 'pelago';

  function contentRect() {
    return {
      x: 0,
      y: TITLEBAR_HEIGHT,
      width: window.innerWidth,
      height: Math.max(0, window.innerHeight - TITLEBAR_HEIGHT)
    };
  }

  function ignore() {}

  function ensureView(key) {
    var tab = tabs[key];
    if (tab.created || !tab.url) return Promise.resolve();
    tab.created = true;
    var r = contentRect();
    return invoke('plugin:webview|create_webview', {
      label: tab.label, url: tab.url, x: r.x, y: r.y, width: r.width, height: r.height, transient: !!tab.unloadHidden
    }).catch(function () { tab.created = false; });
  }

  // `left`: the tab shown before. Once its page is unloaded, this process
  // (the shell and mail pages') also lets go of what the switch used.
  function showOnly(key, left) {
    Object.keys(tabs).forEach(function (k) {
      if (!tabs[k].created) return;
      var args = { label: tabs[k].label };
      if (k !== key && tabs[k].unloadHidden) args.unload = true;
      var done = invoke(k === key ? 'plugin:webview|webview_show' : 'plugin:webview|webview_hide', args);
      if (k === left && args.unload && bridge.memory) done = done.then(function () { bridge.memory.release(); });
      done.catch(ignore);
    });
  }

  function selectTab(key) {
    if (key === active || !tabs[key]) return;
    var left = active;
    active = key;
    document.querySelectorAll('.shell-tab').forEach(function (b) {
      b.classList.toggle('active', b.getAttribute('data-tab') === key);
    });
    ensureView(key).then(function () { showOnly(key, left); });
  }

  function relayout() {
    var r = contentRect();
    Object.keys(tabs).forEach(function (k) {
      var tab = tabs[k];
      if (!tab.created) return;
      invoke('plugin:webview|set_webview_position', { label: tab.label, x: r.x, y: r.y }).catch(ignore);
      invoke('plugin:webview|set_webview_size', { label: tab.label, width: r.width, height: r.height }).catch(ignore);
    });
  }

  document.querySelectorAll('.shell-tab').forEach(function (b) {
    b.addEventListener('click', function () { selectTab(b.getAttribute('data-tab')); });
  });
  document.getElementById('shell-minimize').addEventListener('click', function () {
    invoke('minimize_window').catch(ignore);
  });
  document.getElementById('shell-maximize').addEventListener('click', function () {
    invoke('toggle_maximize_window').catch(ignore);
  });
  document.getElementById('shell-close').addEventListener('click', function () {
    invoke('close_window').catch(ignore);
  });
  window.addEventListener('resize', relayout);

  function showPortInUse() {
    if (document.getElementById('shell-notice')) return;
    var port = '';
    try { port = new URL(apiBase).port; } catch (e) { port = ''; }
    var box = document.createElement('div');
    box.id = 'shell-notice';
    box.className = 'shell-notice';
    box.setAttribute('role', 'alert');
    var title = document.createElement('p');
    title.className = 'shell-notice-title';
    title.textContent = 'Port ' + port + ' is in use by another program.';
    var body = document.createElement('p');
    body.textContent = 'Pelago Mail shows its pages only from its own server. Close the program that uses port ' +
      port + ', then start Pelago Mail again.';
    box.appendChild(title);
    box.appendChild(body);
    document.getElementById('webview-container').appendChild(box);
    tabs.pelago.url = '';
    tabs.ai.url = '';
  }

  window.addEventListener('pelago:port-in-use', showPortInUse);
  // The mail page held the window's close to keep a message being written:
  // it is shown, so a question it asks is seen.
  window.addEventListener('pelago:close-held', function () { selectTab('pelago'); });
  if (fragmentParam('pelago_notice') === 'port-in-use') showPortInUse();
  else ensureView('pelago').then(function () { showOnly('pelago'); });
})();
