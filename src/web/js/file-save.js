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
 * One save for every file: bytes the page made, or {url}, a file our own
 * server gives (an attachment, a backup), which the shell fetches with this
 * page's session and writes, so the page never holds it. The shell writes
 * off its own loop: the page keeps answering, and a save that takes long
 * shows how far it has come, with a Cancel, until it ends. A place the shell
 * refuses is refused as the dialog closes, before any byte goes. The shell
 * takes the bytes as they are at the call: the page may reuse its array.
 *
 * Publishes window.PelagoFiles: safeName(name, fallback), save(source,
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

  // What the shell's refusal means to the user; a refusal of our server keeps its status.
  function notSaved(e) {
    var reason = String(e && e.message ? e.message : e);
    console.warn(TAG, 'the shell refused the file write:', reason);
    var error = new Error(/^forbidden path/.test(reason)
      ? 'The file was not saved: Pelago Mail saves only into your Downloads, Documents, Desktop or Pictures folder.'
      : 'The file was not saved: ' + reason);
    if (e && e.status) error.status = e.status;
    return error;
  }

  /**
   * How far a long save has come, shown until it ends, with its Cancel; the
   * shell tells nothing of a quick one. A total of 0 is not known yet.
   */
  function progressShown(name, cancel) {
    var box = null;
    var bar = null;
    var label = null;
    return {
      update: function (done, total) {
        if (!box) {
          box = document.createElement('div');
          box.className = 'pelago-save-progress';
          box.setAttribute('role', 'status');
          label = document.createElement('span');
          bar = document.createElement('progress');
          box.appendChild(label);
          box.appendChild(bar);
          if (cancel) {
            var stop = document.createElement('button');
            stop.type = 'button';
            stop.className = 'pelago-save-cancel';
            stop.textContent = 'Cancel';
            stop.addEventListener('click', function () {
              stop.disabled = true;
              cancel();
            });
            box.appendChild(stop);
          }
          document.body.appendChild(box);
        }
        if (total > 0) {
          var share = Math.max(0, Math.min(1, done / total));
          bar.max = 1;
          bar.value = share;
          label.textContent = 'Saving ' + name + '… ' + Math.floor(share * 100) + '%';
        } else {
          bar.removeAttribute('value');
          label.textContent = 'Saving ' + name + '…';
        }
      },
      end: function () {
        if (box) box.remove();
        box = null;
      },
    };
  }

  /** A view of the bytes of an ArrayBuffer or a typed array; null for anything else. */
  function byteView(bytes) {
    if (bytes instanceof Uint8Array) return bytes;
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
    return null;
  }

  /** Our server's file as bytes, for a plain browser's download; a refusal carries its text and status. */
  function fetchOwn(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (res) {
      if (res.ok) return res.arrayBuffer();
      return res.text().then(function (text) {
        var reply = null;
        try { reply = JSON.parse(text); } catch (e) { /* plain text */ }
        var error = new Error(reply && reply.error ? reply.error : 'The file could not be fetched (HTTP ' + res.status + ').');
        error.status = res.status;
        throw error;
      });
    });
  }

  /**
   * Saves a file under a name the user confirms in the shell's save dialog.
   * `source`: the bytes (an ArrayBuffer or a typed array), or {url: address}
   * of a file our own server gives. Resolves {path} when written there,
   * {download: true} when offered as a download (no shell: a plain browser),
   * null when the user cancelled the dialog or the save; rejects when the
   * dialog fails, the shell refuses the write or the server the file (with
   * its status).
   */
  function save(source, options) {
    var o = options || {};
    var name = safeName(o.name, o.fallback);
    var own = source && !ArrayBuffer.isView(source) && !(source instanceof ArrayBuffer) && typeof source.url === 'string';
    var data = own ? { url: new URL(source.url, location.href).href } : byteView(source);
    if (!data) return Promise.reject(new Error('The file was not saved: it holds no bytes.'));
    if (own && new URL(data.url).origin !== location.origin) return Promise.reject(new Error('The file was not saved: it is not ours.'));
    var bridge = window.__PELAGO_BRIDGE__;
    var dialog = bridge && bridge.dialog;
    var fs = bridge && bridge.fs;
    if (!dialog || typeof dialog.save !== 'function' || !fs || typeof fs.writeFile !== 'function') {
      return Promise.resolve(own ? fetchOwn(data.url) : data).then(function (bytes) {
        downloadBytes(bytes, name, o.type);
        return { download: true };
      });
    }
    // No download instead of a refused save: the desktop window refuses a
    // download that no dialog asked for, so the page would only claim a save
    // that never happened.
    return Promise.resolve().then(function () {
      return dialog.save({ title: o.title || 'Save As…', defaultPath: name, filters: o.filters || [] });
    }).then(function (path) {
      if (!path) return null;
      var abort = typeof AbortController === 'function' ? new AbortController() : null;
      var shown = progressShown(safeName(path, name), abort ? function () { abort.abort(); } : null);
      return Promise.resolve().then(function () {
        return fs.writeFile(path, data, { onProgress: shown.update, signal: abort ? abort.signal : undefined });
      }).then(function () {
        shown.end();
        return { path: String(path) };
      }, function (e) {
        shown.end();
        if (e && e.cancelled) return null;
        throw notSaved(e);
      });
    }, function (e) {
      throw notSaved(e);
    });
  }

  window.PelagoFiles = { safeName: safeName, save: save, downloadLink: downloadLink };
})();
