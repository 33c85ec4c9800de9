/* Files the pages hand to the user: one place that names them, asks the
 * shell's save dialog for a path and writes the bytes, or, without the shell
 * (a plain browser), offers them as a download.
 *
 * A name comes from mail (an attachment's name, an image's address), so it
 * is only ever a suggestion of a bare file name: its last component, without
 * separators or control characters. A download link is only ever made for
 * bytes the page holds (blob:) or for our own origin; clicking a link to any
 * other address would navigate the page there instead of downloading.
 *
 * The shell writes the bytes off its own loop: the page keeps answering, and
 * a write that takes long shows how far it has come until it ends. A place
 * the shell refuses is refused as the dialog closes, before any byte goes.
 *
 * Publishes window.PelagoFiles: safeName(name, fallback), save(bytes,
 * {name, fallback, title, filters, type}) -> Promise<{path}|{download}|null>, downloadLink(href, name)
 * -> boolean. */
(function () {
  'use strict';

  var TAG = '[files]';
  // C0 and C1 controls, and the bidirectional overrides that disguise an extension.
  var CONTROL = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

  /** The bare file name to propose: the last component, cleaned; `fallback` when nothing is left. */
  function safeName(name, fallback) {
    var text = String(name === undefined || name === null ? '' : name).replace(CONTROL, '');
    var last = text.split(/[\/\\]/).pop().trim();
    // No hidden file, and no name that is only dots or ends in a dot or blank.
    last = last.replace(/^[.\s]+/, '').replace(/[.\s]+$/, '');
    return last || (fallback === undefined ? 'download' : String(fallback));
  }

  function ownAddress(href) {
    try {
      var url = new URL(String(href), location.href);
      return url.protocol === 'blob:' || url.protocol === 'data:' || url.origin === location.origin;
    } catch (e) {
      return false;
    }
  }

  /** Clicks a temporary download link; refuses (false) any address that is not the page's own. */
  function downloadLink(href, name) {
    if (!ownAddress(href)) {
      console.warn(TAG, 'no download link to another site:', String(href).slice(0, 200));
      return false;
    }
    var a = document.createElement('a');
    a.href = href;
    a.download = safeName(name);
    a.rel = 'noopener noreferrer';
    a.style.display = 'none';
    document.body.appendChild(a);
    try {
      a.click();
    } finally {
      a.remove();
    }
    return true;
  }

  function downloadBytes(bytes, name, type) {
    var url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
    downloadLink(url, name);
    setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  }

  // What the shell's refusal means to the user.
  function notSaved(e) {
    var reason = String(e && e.message ? e.message : e);
    console.warn(TAG, 'the shell refused the file write:', reason);
    return new Error(/^forbidden path/.test(reason)
      ? 'The file was not saved: Pelago Mail saves only into your Downloads, Documents, Desktop or Pictures folder.'
      : 'The file was not saved: ' + reason);
  }

  /** How far a long write has come, shown until it ends; the shell tells nothing of a quick one. */
  function progressShown(name) {
    var box = null;
    var bar = null;
    var label = null;
    return {
      update: function (done, total) {
        if (!(total > 0)) return;
        if (!box) {
          box = document.createElement('div');
          box.className = 'pelago-save-progress';
          box.setAttribute('role', 'status');
          label = document.createElement('span');
          bar = document.createElement('progress');
          box.appendChild(label);
          box.appendChild(bar);
          document.body.appendChild(box);
        }
        var share = Math.max(0, Math.min(1, done / total));
        bar.max = 1;
        bar.value = share;
        label.textContent = 'Saving ' + name + '… ' + Math.floor(share * 100) + '%';
      },
      end: function () {
        if (box) box.remove();
        box = null;
      },
    };
  }

  /**
   * Saves bytes under a name the user confirms in the shell's save dialog.
   * Resolves {path} when written there, {download: true} when offered as a
   * download (no shell: a plain browser), null when the user cancelled;
   * rejects when the dialog fails or the shell refuses the write.
   */
  function save(bytes, options) {
    var o = options || {};
    var name = safeName(o.name, o.fallback);
    var data = bytes instanceof Uint8Array ? bytes
      : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(bytes);
    var bridge = window.__PELAGO_BRIDGE__;
    var dialog = bridge && bridge.dialog;
    var fs = bridge && bridge.fs;
    if (!dialog || typeof dialog.save !== 'function' || !fs || typeof fs.writeFile !== 'function') {
      downloadBytes(data, name, o.type);
      return Promise.resolve({ download: true });
    }
    // No download instead of a refused save: the desktop window refuses a
    // download that no dialog asked for, so the page would only claim a save
    // that never happened.
    return Promise.resolve().then(function () {
      return dialog.save({ title: o.title || 'Save As…', defaultPath: name, filters: o.filters || [] });
    }).then(function (path) {
      if (!path) return null;
      var shown = progressShown(safeName(path, name));
      return Promise.resolve().then(function () {
        return fs.writeFile(path, data, { onProgress: shown.update });
      }).then(function () {
        shown.end();
        return { path: String(path) };
      }, function (e) {
        shown.end();
        throw notSaved(e);
      });
    }, function (e) {
      throw notSaved(e);
    });
  }

  window.PelagoFiles = { safeName: safeName, save: save, downloadLink: downloadLink };
})();
