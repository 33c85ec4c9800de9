// Starts the editor on a fresh copy of versafix-1 and wires the top bar.
// The library opens the edit whose key is the address's fragment, and reads
// its stored record only for a key of exactly seven characters (any other
// fragment it takes for a template address), so every key here has seven.
(function () {
  'use strict';

  var KEY_LENGTH = 7;
  var RETRY_KEY = 'pelago_mosaico_boot_retry';
  var PENDING_KEY = 'pelago_pending_template_html';
  var MAX_RETRIES = 2;
  var RECORD_NAME = 'Pelago Responsive Template';
  // The gallery (index.html) names one of the shipped templates; any other
  // value, or none, starts versafix-1.
  var TEMPLATES = {
    'versafix-1': 'templates/versafix-1/template-versafix-1.html',
    'tedc15': 'templates/tedc15/template-tedc15.html',
    'tutorial': 'templates/tutorial/template-tutorial.html'
  };
  var TEMPLATE = (function () {
    var name = new URLSearchParams(window.location.search).get('template');
    return name !== null && Object.prototype.hasOwnProperty.call(TEMPLATES, name) ? TEMPLATES[name] : TEMPLATES['versafix-1'];
  })();
  // Messages go to our own origin only: the mail page shares it.
  var OWN_ORIGIN = window.location.origin;

  function framed() {
    try { return window.parent && window.parent !== window; } catch (e) { return false; }
  }

  // Notices and questions go to the mail page's own dialogs (titled with the
  // application's name) when the page frames this one; alone, the engine's.
  var DIALOG_TITLE = 'Pelago Mail';

  function appDialogs() {
    try {
      if (framed() && window.parent.location.origin === OWN_ORIGIN && window.parent.PelagoDialog) return window.parent.PelagoDialog;
    } catch (e) { /* another origin: none of its dialogs */ }
    return null;
  }

  /** Shows a notice; resolves when it is closed, and never rejects. */
  function notify(message) {
    var dialogs = appDialogs();
    if (!dialogs) { window.alert(message); return Promise.resolve(); }
    return Promise.resolve().then(function () { return dialogs.alert({ title: DIALOG_TITLE, message: String(message) }); })
      .catch(function () { /* a notice that could not show changes nothing */ });
  }

  /** Asks for a line of text; resolves with it, or null when cancelled. */
  function ask(message, value) {
    var dialogs = appDialogs();
    if (!dialogs) return Promise.resolve(window.prompt(message, value));
    return Promise.resolve().then(function () {
      return dialogs.prompt({ title: DIALOG_TITLE, message: message, defaultValue: value });
    }).catch(function () { return null; });
  }

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  function storageRemove(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* nothing to clear */ }
  }

  function newKey() {
    var digits = '0123456789abcdefghijklmnopqrstuvwxyz';
    var bytes = new Uint8Array(16);
    var key = '';
    while (key.length < KEY_LENGTH) {
      window.crypto.getRandomValues(bytes);
      for (var i = 0; i < bytes.length && key.length < KEY_LENGTH; i++) {
        // 252 = 7 * 36: dropping the rest keeps every digit equally likely
        if (bytes[i] < 252) key += digits.charAt(bytes[i] % 36);
      }
    }
    return key;
  }

  function writeRecord(key) {
    var record = { created: Date.now(), key: key, name: RECORD_NAME, template: TEMPLATE };
    window.localStorage.setItem('metadata-' + key, JSON.stringify(record));
    return record;
  }

  // A record the library could not parse would stop its start without a
  // failure this page sees, so an unreadable one counts as missing.
  function readRecord(key) {
    var raw = storageGet('metadata-' + key);
    if (raw === null) return null;
    try {
      var record = JSON.parse(raw);
      return record !== null && typeof record === 'object' ? record : null;
    } catch (e) { return null; }
  }

  function seedRecord() {
    var key = window.location.hash.replace(/^#/, '');
    var record = key.length === KEY_LENGTH ? readRecord(key) : null;
    if (record === null) {
      if (key.length !== KEY_LENGTH) key = newKey();
      record = writeRecord(key);
      if (window.location.hash !== '#' + key) window.history.replaceState(null, '', '#' + key);
    }
    // Saved designs are the user's: none is ever deleted here (another
    // editor may have one open).
    return key;
  }

  function editorBase() {
    var base = window.location.href;
    var cut = function (ch) { var at = base.lastIndexOf(ch); if (at > 0) base = base.substr(0, at); };
    cut('#'); cut('?'); cut('/');
    return base;
  }

  // The library asks an image service under its folder (base + "/img/")
  // for placeholders; this application has none, so they are drawn here
  // with the library's own striped picture.
  function placeholderUrl(width, height) {
    var binding = window.ko && window.ko.bindingHandlers && window.ko.bindingHandlers.wysiwygSrc;
    var svg = (binding && typeof binding.svg === 'string') ? binding.svg
      : '<svg xmlns="http://www.w3.org/2000/svg" width="__WIDTH__" height="__HEIGHT__"><rect width="100%" height="100%" fill="#707070"/></svg>';
    svg = svg.replace('__WIDTH__', String(width)).replace('__HEIGHT__', String(height));
    return 'data:image/svg+xml;base64,' + window.btoa(svg);
  }

  // The library's Download posts a form to a service under its folder
  // (base + "/dl/") that this application does not have, which would take
  // the page away with the design: the file is made in the page instead and
  // saved through the mail page's save dialog (the desktop window refuses a
  // download no dialog asked for); alone in a browser, it is downloaded.
  function downloadDesign(vm) {
    var html = vm.exportHTML();
    var files = null;
    try {
      if (framed() && window.parent.location.origin === OWN_ORIGIN) files = window.parent.PelagoFiles || null;
    } catch (e) { /* another origin: no save dialog of its own */ }
    if (files) {
      Promise.resolve().then(function () {
        return files.save(new TextEncoder().encode(html), {
          name: 'email.html', title: 'Save Template', type: 'text/html',
          filters: [{ name: 'HTML', extensions: ['html'] }],
        });
      }).catch(function (e) {
        console.warn('Saving the design failed:', e);
        notify(e && e.message ? e.message : 'The design could not be saved.');
      });
      return;
    }
    var url = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
    var link = document.createElement('a');
    link.href = url;
    link.download = 'email.html';
    document.body.appendChild(link);
    link.click();
    link.remove();
    window.setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  function readyPlugin(vm) {
    if (window.ko && window.ko.bindingHandlers && window.ko.bindingHandlers.wysiwygSrc) {
      window.ko.bindingHandlers.wysiwygSrc.placeholderUrl = placeholderUrl;
    }
    // the library adds its commands after this plugin has run
    var download = vm.download;
    Object.defineProperty(vm, 'download', {
      configurable: true, enumerable: true,
      get: function () { return download; },
      set: function (command) {
        download = command;
        if (command) command.execute = function () { downloadDesign(vm); };
      }
    });
    window.mosaicoVM = vm;
    if (framed()) {
      try { window.parent.postMessage({ type: 'PELAGO_MOSAICO_READY' }, OWN_ORIGIN); } catch (e) { /* the mail page keeps its cover timer */ }
    }
  }

  function showErrorCard() {
    document.body.textContent = '';
    var card = document.createElement('div');
    card.setAttribute('style', 'max-width:520px;margin:80px auto 0;padding:28px;background:#FCFAF6;border:1px solid #E6DFD2;' +
      'border-radius:12px;color:#221F1C;text-align:center;font-family:Segoe UI,Roboto,sans-serif;');
    var heading = document.createElement('h2');
    heading.setAttribute('style', 'font-family:Georgia,serif;color:#A68037;margin:0 0 12px;');
    heading.textContent = 'Template Editor Could Not Start';
    var text = document.createElement('p');
    text.setAttribute('style', 'color:#635C52;font-size:0.95rem;line-height:1.5;margin:0 0 18px;');
    text.textContent = 'The editor could not initialise its template data. Please close and reopen the Template Builder, or restart Pelago Mail.';
    var retry = document.createElement('button');
    retry.type = 'button';
    retry.id = 'pelago-mosaico-retry';
    retry.setAttribute('style', 'padding:8px 18px;border-radius:6px;border:none;color:#FFFFFF;font-weight:bold;cursor:pointer;' +
      'background:linear-gradient(135deg,#E6C885,#C5A059);');
    retry.textContent = 'Retry';
    retry.addEventListener('click', function () { window.location.reload(); });
    card.appendChild(heading);
    card.appendChild(text);
    card.appendChild(retry);
    document.body.appendChild(card);
  }

  function startFailed() {
    console.warn('Missing or uncompiled initialization hash, bootstrapping versafix-1 template directly');
    var count = parseInt(storageGet(RETRY_KEY) || '0', 10);
    if (!(count >= 0)) count = 0;
    if (count < MAX_RETRIES) {
      try {
        window.localStorage.setItem(RETRY_KEY, String(count + 1));
        var key = newKey();
        writeRecord(key);
        window.history.replaceState(null, '', 'editor.html' + window.location.search + '#' + key);
        window.location.reload();
        return;
      } catch (e) { /* storage refused: fall through to the card */ }
    }
    storageRemove(RETRY_KEY);
    showErrorCard();
  }

  function exportHtml() {
    var vm = window.mosaicoVM;
    if (!vm || typeof vm.exportHTML !== 'function') return null;
    return vm.exportHTML();
  }

  function useInCompose(event) {
    event.preventDefault();
    var html = exportHtml();
    if (html === null) {
      notify('Template ready! Use the Download button on top right to export HTML or click Save.');
      return;
    }
    var stored = true;
    try { window.localStorage.setItem(PENDING_KEY, html); } catch (e) { stored = false; }

    var target = null;
    var toOpener = false;
    if (window.opener && !window.opener.closed) { target = window.opener; toOpener = true; }
    else if (framed()) { target = window.parent; }

    if (target) {
      try {
        target.postMessage({ type: 'PELAGO_INSERT_TEMPLATE', html: html }, OWN_ORIGIN);
        if (toOpener) window.close();
        return;
      } catch (e) {
        console.warn('Could not postMessage to parent/opener:', e);
      }
    }
    // The mail page takes the design from storage after the navigation;
    // without it there the design would be lost on the way.
    if (!stored) {
      notify('Could not hand the template to compose: the browser storage is full. Save it to My Templates or use the Download button instead.');
      return;
    }
    window.location.href = '../index.html?action=compose_template';
  }

  function backToMail(event) {
    event.preventDefault();
    if (framed()) {
      try {
        window.parent.postMessage({ type: 'PELAGO_BACK_TO_MAIL' }, OWN_ORIGIN);
        return;
      } catch (e) { /* navigate instead */ }
    }
    window.location.href = '../index.html';
  }

  function saveToLibrary(event) {
    event.preventDefault();
    var html = exportHtml();
    if (html === null) {
      notify('Template is not ready yet. Please wait a moment and try again.');
      return;
    }
    ask('Name this template:', 'My Email Template').then(function (name) {
      if (name === null || name === undefined || name === '') return null;
      return fetch('/api/mail.php?action=save_template', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: name, html: html })
      }).then(function (response) {
        return response.json();
      }).then(function (answer) {
        if (answer && answer.success === true) {
          return notify('✅ Template saved to My Templates!');
        }
        return notify('Could not save template: ' + ((answer && answer.error) || 'Unknown error'));
      }, function (err) {
        return notify('Save failed: ' + (err && err.message ? err.message : String(err)));
      });
    });
  }

  function wire(id, handler) {
    var element = document.getElementById(id);
    if (element) element.addEventListener('click', handler);
  }

  function start() {
    // The library's own notices take the application's dialogs too.
    if (appDialogs()) window.alert = function (message) { notify(message); };
    if (window.Mosaico && !window.Mosaico.isCompatible()) {
      notify('Please use a modern standards-compliant browser.');
      return;
    }
    var base = editorBase();
    var ok = false;
    try {
      // a library that did not load counts as a failed start
      if (!window.Mosaico) throw new Error('the editor library did not load');
      seedRecord();
      ok = window.Mosaico.init({
        imgProcessorBackend: base + '/img/',
        emailProcessorBackend: base + '/dl/',
        titleToken: 'Pelago — Responsive Template Designer',
        fileuploadConfig: { url: base + '/upload/' }
      }, [readyPlugin]) === true;
    } catch (e) {
      console.error(e);
      ok = false;
    }
    if (ok) {
      // failures of separate starts must not add up
      storageRemove(RETRY_KEY);
    } else {
      startFailed();
      if (!document.getElementById('btn-export-to-compose')) return;
    }
    wire('btn-export-to-compose', useInCompose);
    wire('btn-back-to-mail', backToMail);
    wire('btn-save-to-library', saveToLibrary);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
