// The page side of the shell's script bridge, installed into admitted frames
// before any page script runs. `post` is the native sender; the returned
// function settles a call's promise when the shell answers.
//
// Globals: window.__PELAGO__ (public: core.invoke, config) and
// window.__PELAGO_INTERNALS__ (invoke). Elements marked with the attribute
// data-pelago-drag-region move the window when pressed directly with the
// primary button, and maximise or restore it on a double click.
//
// Links that would open a new window (target "_blank", or Ctrl or Shift held)
// to an http, https, mailto or tel address go to the system's handler for
// the scheme; every other click is left to the page. `alert`, `confirm` and
// `prompt` stay the engine's own dialogs, which also work inside frames.
// `Notification` shows through the shell; its permission reads "denied"
// until a page asks for it.
#pragma once

namespace pelago {

inline constexpr const char* bridge_script = R"JS((function (post, configText) {
  'use strict';
  var pending = new Map();
  var nextId = 1;
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(id, String(command), text === undefined ? 'null' : text);
    });
  }
  function settle(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(text); } catch (e) { value = text; }
    if (ok) p.resolve(value); else p.reject(value);
  }
  var config = {};
  try { config = JSON.parse(configText); } catch (e) { config = {}; }
  var bridge = Object.freeze({ core: Object.freeze({ invoke: invoke }), config: Object.freeze(config) });
  Object.defineProperty(window, '__PELAGO__', { value: bridge, enumerable: false, configurable: false, writable: false });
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
