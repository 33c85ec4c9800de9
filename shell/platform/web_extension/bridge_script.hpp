// The page side of the shell's script bridge, installed into admitted frames
// before any page script runs. `post` is the native sender; it is handed the
// function that settles the call's promise when the shell answers (returned
// too, to show the bridge was installed).
//
// Globals: window.__PELAGO_BRIDGE__ (public: core.invoke, config, event, menu,
// window, webview, dialog, fs, notification, opener, process, updater, and
// memory.release(), which a page calls when it has left a view: the web
// process collects garbage and gives free memory back) and
// window.__PELAGO_INTERNALS__ (invoke). Elements marked with the attribute
// data-pelago-drag-region move the window when pressed directly with the
// primary button, and maximise or restore it on a double click.
//
// Links that would open a new window (target "_blank", or Ctrl or Shift held)
// to an http, https, mailto or tel address go to the system's handler for
// the scheme; every other click is left to the page. `alert`, `confirm` and
// `prompt` stay the engine's own dialogs, which also work inside frames.
//
// fs.writeFile(path, data, {onProgress(done, total), signal}) saves `data`:
// bytes (an ArrayBuffer or a typed array), copied at the call, so what is
// saved is what the page held then whatever it does with its array after,
// and sent a slice at a time as the shell takes them; or {url}, an address of
// our own server whose answer the shell fetches with the page's session and
// writes, so those bytes never pass through the page. The shell writes off
// its loop and tells the progress of a long write (`total` 0 while unknown);
// an AbortSignal's abort cancels the save, whose promise then rejects with
// {cancelled: true}.
// `Notification` shows through the shell; its permission reads "denied"
// until a page asks for it.
#pragma once

namespace pelago {

inline constexpr const char* bridge_script = R"JS((function (post, configText, releaseMemory, cancelCall) {
  'use strict';
  var pending = new Map();
  var nextId = 1;
  // `bytes` (a Uint8Array) go with the call as they are, never encoded. A
  // save (`track`, or any call with bytes) tells `progress` how far the shell
  // has come, and `signal`'s abort cancels it.
  function send(command, args, bytes, progress, signal, track) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject, progress: progress });
      post(id, String(command), text === undefined ? 'null' : text, settle, bytes, !!track);
      if (signal && typeof signal.addEventListener === 'function') {
        if (signal.aborted) cancelCall(id);
        else signal.addEventListener('abort', function () { if (pending.has(id)) cancelCall(id); }, { once: true });
      }
    });
  }
  function invoke(command, args) { return send(command, args); }
  function settle(id, ok, text, partial) {
    var p = pending.get(id);
    if (!p) return;
    var value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    if (partial) {
      if (p.progress) { try { p.progress(value.done, value.total); } catch (e) { ignore(e); } }
      return;
    }
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  }
  // A copy of the bytes of an ArrayBuffer or any typed array as they are at
  // the call, as every web interface that takes bytes makes one: a page may
  // reuse its array at once, and what is saved is still what it handed.
  // (Large files go by {url}, never through the page.)
  var U8 = Uint8Array;
  var isView = ArrayBuffer.isView;
  function handedBytes(data) {
    if (data instanceof ArrayBuffer) return new U8(new U8(data));
    if (isView(data)) return new U8(new U8(data.buffer, data.byteOffset, data.byteLength));
    return null;
  }
  var config = {};
  try { config = JSON.parse(configText); } catch (e) { config = {}; }
  function ignore() {}

  // Events raised inside the page (the menu's clicks among them).
  var listeners = {};
  function listen(name, handler) {
    (listeners[name] = listeners[name] || []).push(handler);
    return Promise.resolve(function () {
      var list = listeners[name] || [];
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }
  function emitLocal(name, payload) {
    (listeners[name] || []).slice().forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { ignore(e); }
    });
  }

  // Native pop-up menus: plain items call their action and raise "menu-event";
  // predefined editing items are carried out by the web view itself.
  var KINDS = ['Undo', 'Redo', 'Cut', 'Copy', 'Paste', 'SelectAll', 'Separator'];
  var itemSeq = 1;
  function MenuItem(o) {
    o = o || {};
    this.id = o.id !== undefined && o.id !== null ? String(o.id) : 'item-' + (itemSeq++);
    this.text = String(o.text === undefined || o.text === null ? '' : o.text);
    this.enabled = o.enabled !== false;
    this.action = o.action;
  }
  MenuItem.new = function (o) { return Promise.resolve(new MenuItem(o)); };
  function PredefinedMenuItem(o) {
    var kind = o && o.item;
    if (KINDS.indexOf(kind) < 0) throw new Error('unknown predefined menu item ' + kind);
    this.item = kind;
  }
  PredefinedMenuItem.new = function (o) {
    try { return Promise.resolve(new PredefinedMenuItem(o)); } catch (e) { return Promise.reject(e.message); }
  };
  function Menu(items) { this.items = items.slice(); }
  Menu.new = function (o) { return Promise.resolve(new Menu((o && o.items) || [])); };
  Menu.prototype.append = function (item) { this.items.push(item); return Promise.resolve(); };
  Menu.prototype.popup = function () {
    var items = this.items;
    var chosenItems = items.map(function (it) {
      return it instanceof PredefinedMenuItem ? { predefined: it.item } : { id: it.id, text: it.text, enabled: it.enabled };
    });
    return invoke('plugin:menu|popup', { items: chosenItems }).then(function (chosen) {
      if (chosen === null || chosen === undefined) return;
      var plain = items.filter(function (it) { return it instanceof MenuItem && it.id === chosen; });
      if (!plain.length) return;
      plain.forEach(function (it) {
        if (typeof it.action === 'function') { try { it.action(chosen); } catch (e) { ignore(e); } }
      });
      emitLocal('menu-event', { id: chosen });
    });
  };

  function call(command) {
    return function (args) { return invoke(command, args || {}); };
  }
  var bridge = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    config: Object.freeze(config),
    event: Object.freeze({ listen: listen, emit: function (name, payload) { emitLocal(name, payload); return Promise.resolve(); } }),
    menu: Object.freeze({ Menu: Menu, MenuItem: MenuItem, PredefinedMenuItem: PredefinedMenuItem }),
    window: Object.freeze({
      minimize: call('plugin:window|minimize'), toggleMaximize: call('plugin:window|toggle_maximize'),
      isMaximized: call('plugin:window|is_maximized'), close: call('plugin:window|close'),
      startDragging: call('plugin:window|start_dragging')
    }),
    webview: Object.freeze({
      create: call('plugin:webview|create_webview'), setPosition: call('plugin:webview|set_webview_position'),
      setSize: call('plugin:webview|set_webview_size'), show: call('plugin:webview|webview_show'),
      hide: call('plugin:webview|webview_hide')
    }),
    dialog: Object.freeze({ save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); } }),
    fs: Object.freeze({
      writeFile: function (path, data, options) {
        var progress = options && typeof options.onProgress === 'function' ? options.onProgress : undefined;
        var signal = options ? options.signal : undefined;
        if (data && typeof data === 'object' && typeof data.url === 'string') {
          var url;
          try { url = new URL(data.url, location.href).href; } catch (e) { return Promise.reject('not an address: ' + data.url); }
          return send('plugin:fs|write_file', { path: String(path), url: url }, undefined, progress, signal, true);
        }
        var bytes;
        try { bytes = handedBytes(data); } catch (e) { return Promise.reject(String(e && e.message || e)); }
        if (!bytes) return Promise.reject('the file\'s bytes must be an ArrayBuffer or a typed array');
        return send('plugin:fs|write_file', { path: String(path) }, bytes, progress, signal, true);
      }
    }),
    notification: Object.freeze({
      sendNotification: function (o) {
        var options = typeof o === 'string' ? { title: o } : (o || {});
        return invoke('plugin:notification|notify', { options: options });
      },
      requestPermission: call('plugin:notification|request_permission'),
      isPermissionGranted: call('plugin:notification|is_permission_granted')
    }),
    opener: Object.freeze({ openUrl: function (url) { return invoke('plugin:opener|open_url', { url: String(url) }); } }),
    process: Object.freeze({ relaunch: call('plugin:process|restart') }),
    updater: Object.freeze({ check: call('plugin:updater|check'), downloadAndInstall: call('plugin:updater|download_and_install') }),
    memory: Object.freeze({ release: function () { releaseMemory(); } })
  });
  Object.defineProperty(window, '__PELAGO_BRIDGE__', { value: bridge, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__PELAGO_INTERNALS__', {
    value: Object.freeze({ invoke: invoke }), enumerable: false, configurable: false, writable: false
  });
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || !t.hasAttribute || !t.hasAttribute('data-pelago-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(function () {});
    else invoke('plugin:window|start_dragging', {}).catch(function () {});
  }, true);
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName && String(path[i].nodeName).toUpperCase() === 'A') { link = path[i]; break; }
    }
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(link.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
  var permission = 'default';
  function PelagoNotification(title, options) {
    var o = Object.assign({}, options || {});
    o.title = title;
    Object.freeze(o);
    invoke('plugin:notification|notify', { options: o }).catch(function () {});
  }
  Object.defineProperty(PelagoNotification, 'permission', {
    get: function () { return permission; },
    set: function () { throw new Error('Readonly property'); },
    enumerable: true
  });
  PelagoNotification.requestPermission = function () {
    return invoke('plugin:notification|request_permission', {}).then(function (answer) {
      permission = (answer === 'prompt' || answer === 'prompt-with-rationale') ? 'default' : answer;
      return answer;
    });
  };
  window.Notification = PelagoNotification;
  permission = 'denied';
  return settle;
}))JS";

}  // namespace pelago
