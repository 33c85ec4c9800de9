/* Native context menus: a right-click in the mail page, or in the sandboxed
 * reader frame (which reports it by a cross-frame message), pops up the
 * system's own menu through the shell's script bridge, chosen by what was
 * clicked. Actions act directly (clipboard, saving an image, opening a link)
 * or go to the mail client as the window event pelago:native-context-menu.
 * Without a bridge that can build menus the script installs nothing and the
 * web view keeps its own menu. Publishes window.__handleNativeContextMenu. */
(function () {
  'use strict';

  var TAG = '[native-context-menu]';
  var MENU_CLICK_EVENT = 'menu-click';
  var PREDEFINED_TO_EXEC = { Undo: 'undo', Redo: 'redo', Cut: 'cut', Copy: 'copy', Paste: 'paste', SelectAll: 'selectAll' };
  var EDITING = ['Undo', 'Redo', 'Separator', 'Cut', 'Copy', 'Paste', 'Separator', 'SelectAll'];
  var IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|svg|avif)$/i;
  var REMOTE_IMAGE_TEXT = 'Image from another site: cannot be saved';
  var LIST_SELECTOR = '.mail-card, #mail-header-list, #pelago-email-context-menu, .pelago-context-menu';

  var bridge = window.__PELAGO_BRIDGE__;
  var menuApi = bridge && bridge.menu;
  if (!menuApi || !menuApi.Menu || !menuApi.MenuItem || !menuApi.PredefinedMenuItem) {
    console.warn(TAG, 'no native menus in this window; the web view keeps its own menu');
    return;
  }

  var popupToken = 0;
  // The system menu cannot be closed from here: a choice made in a menu
  // shown before the page locked is dropped instead.
  var locks = 0;
  window.addEventListener('pelago:locked', function () { locks += 1; popupToken += 1; });

  function execEditing(kind) {
    try {
      document.execCommand(PREDEFINED_TO_EXEC[kind]);
    } catch (e) {
      console.warn(TAG, 'editing command failed:', kind, e);
    }
  }

  function onShellMenuEvent(event) {
    var payload = event && event.payload !== undefined && event.payload !== null ? event.payload : event;
    var id = payload && payload.id;
    if (typeof id === 'string' && Object.prototype.hasOwnProperty.call(PREDEFINED_TO_EXEC, id)) execEditing(id);
  }

  if (bridge.event && typeof bridge.event.listen === 'function') {
    [MENU_CLICK_EVENT, 'menu-event'].forEach(function (name) {
      try {
        Promise.resolve(bridge.event.listen(name, onShellMenuEvent)).catch(function () {});
      } catch (e) { /* no shell events: predefined items act by themselves */ }
    });
  }

  // ---- analysis -----------------------------------------------------------

  function selectedText(given) {
    if (given) return given;
    var sel = window.getSelection ? window.getSelection() : null;
    return sel ? String(sel).trim() : '';
  }

  function analyse(event, synthetic, selection) {
    var el = synthetic || (event && event.target);
    if (el && el.nodeType === 3) el = el.parentElement;
    if (!el || typeof el.closest !== 'function') return { kind: 'reader' };
    if (el.closest(LIST_SELECTOR)) return null;
    var tag = String(el.tagName || '').toUpperCase();
    if (tag === 'INPUT' || tag === 'TEXTAREA' || el.isContentEditable) return { kind: 'editable' };
    var text = selectedText(selection);
    if (text) return { kind: 'selection', text: text };
    var link = el.closest('a[href]');
    var href = link ? (link.href || (link.getAttribute && link.getAttribute('href')) || '') : '';
    if (href) return { kind: 'link', href: String(href), text: String(link.text || ''), fromMessage: !!synthetic };
    var img = el.closest('img');
    var src = img ? String(img.src || '') : '';
    if (src) return { kind: 'image', src: src, fromMessage: !!synthetic };
    if (synthetic || el.closest('#pelago-reader-pane')) return { kind: 'reader' };
    return null;
  }

  // ---- actions --------------------------------------------------------------

  function dispatch(detail) {
    var ev = new CustomEvent('pelago:native-context-menu', { detail: detail, cancelable: true });
    window.dispatchEvent(ev);
    return ev.defaultPrevented;
  }

  function copyText(text) {
    function fallback() {
      try {
        var area = document.createElement('textarea');
        area.value = text;
        area.style.position = 'fixed';
        area.style.left = '-9999px';
        area.style.top = '-9999px';
        document.body.appendChild(area);
        area.select();
        document.execCommand('copy');
        document.body.removeChild(area);
      } catch (e) {
        console.warn(TAG, 'copy failed:', e);
      }
    }
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).catch(fallback);
    } else {
      fallback();
    }
  }

  function openLink(href, text, fromMessage) {
    // A link from a message is shown in Link Protection first, by the reader,
    // with the text it shows; unhandled, it stays closed rather than opening unchecked.
    if (fromMessage) {
      if (!dispatch({ action: 'open-link', href: href, text: text })) console.warn(TAG, 'no Link Protection to open a message link');
      return;
    }
    var opener = bridge.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      console.warn(TAG, 'no opener to open', href);
      return;
    }
    try {
      Promise.resolve(opener.openUrl(href)).catch(function (e) { console.warn(TAG, 'open failed:', e); });
    } catch (e) {
      console.warn(TAG, 'open failed:', e);
    }
  }

  /** Proposed file name and filter extension for an image address. */
  function guessImageName(src) {
    var name = 'image.png';
    try {
      var segment = new URL(src, location.href).pathname.split('/').pop().split('?')[0];
      var decoded = window.PelagoFiles.safeName(decodeURIComponent(segment), '');
      if (IMAGE_EXT.test(decoded)) name = decoded;
    } catch (e) { /* unparsable or undecodable: the default name */ }
    var dot = name.lastIndexOf('.');
    return { name: name, ext: dot > 0 ? name.slice(dot + 1).toLowerCase() : 'png' };
  }

  /*
   * Only images the page holds itself are saved or copied: inline data: and
   * blob: images and those of our own origin. Any other address belongs to
   * whoever sent the message; the page never loads it on its own, and a
   * download link to it would only navigate the page there. A message's
   * image counts as ours only when it is inline: an address of our own
   * origin in mail was written by its sender.
   */
  function ownImage(src, fromMessage) {
    try {
      var url = new URL(src, location.href);
      if (url.protocol === 'data:') return true;
      return !fromMessage && (url.protocol === 'blob:' || url.origin === location.origin);
    } catch (e) {
      return false;
    }
  }

  /** The image's bytes: data: addresses are decoded here (the page's policy refuses fetching them). */
  function imageBlob(src, fromMessage) {
    if (!ownImage(src, fromMessage)) return Promise.reject(new Error('not an image of this page'));
    if (/^data:/i.test(src)) {
      return new Promise(function (resolve) {
        var m = /^data:([^,;]*)((?:;[^,;]*)*),(.*)$/is.exec(src);
        if (!m) throw new Error('bad data address');
        var type = m[1] || 'text/plain';
        var raw = /;base64/i.test(m[2]) ? atob(decodeURIComponent(m[3])) : decodeURIComponent(m[3]);
        var bytes = new Uint8Array(raw.length);
        for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i) & 0xff;
        resolve(new Blob([bytes], { type: type }));
      });
    }
    return fetch(src, { credentials: 'omit', referrerPolicy: 'no-referrer' }).then(function (res) {
      if (res.status < 200 || res.status > 299) throw new Error('HTTP ' + res.status);
      return res.blob();
    });
  }

  function saveImageAs(src, fromMessage) {
    var guess = guessImageName(src);
    return imageBlob(src, fromMessage).then(function (blob) {
      return blob.arrayBuffer();
    }).then(function (buf) {
      return window.PelagoFiles.save(buf, {
        name: guess.name, fallback: 'image.png', title: 'Save Image As…', filters: [{ name: 'Image', extensions: [guess.ext] }],
      }).catch(function (e) {
        // Said in the window: the shell refuses a download no dialog asked for.
        console.warn(TAG, 'saving through the shell failed:', e);
        if (typeof window.showToast === 'function') window.showToast(e.message, 'error');
      });
    }, function (e) {
      // Our own address may still come as a file of its own; anything else never leaves the menu.
      console.warn(TAG, 'image not fetched:', e);
      if (ownImage(src, fromMessage)) window.PelagoFiles.downloadLink(src, guess.name);
    });
  }

  function copyImage(src, fromMessage) {
    return imageBlob(src, fromMessage).then(function (blob) {
      if (!navigator.clipboard || typeof navigator.clipboard.write !== 'function' || typeof ClipboardItem !== 'function') {
        throw new Error('the clipboard takes no images here');
      }
      var item = {};
      item[blob.type || 'image/png'] = blob;
      return navigator.clipboard.write([new ClipboardItem(item)]);
    }).catch(function (e) {
      console.warn(TAG, 'copy image failed:', e);
    });
  }

  // ---- building -------------------------------------------------------------

  function plain(text, action) {
    var shownAt = locks;
    return menuApi.MenuItem.new({ text: text, action: function () { if (shownAt === locks) action(); } });
  }

  function buildEditable() {
    var made = EDITING.map(function (kind) {
      return Promise.resolve().then(function () {
        return menuApi.PredefinedMenuItem.new({ item: kind });
      }).catch(function (e) {
        if (kind === 'Separator') throw e;
        return plain(kind, function () { execEditing(kind); });
      }).catch(function (e) {
        console.warn(TAG, 'menu entry left out:', kind, e);
        return null;
      });
    });
    return Promise.all(made).then(function (items) {
      return items.filter(function (i) { return i; });
    });
  }

  function buildItems(found) {
    switch (found.kind) {
      case 'editable':
        return buildEditable();
      case 'selection':
        return Promise.all([
          plain('Copy', function () { copyText(found.text); }),
          plain('Quote in Reply', function () { dispatch({ action: 'quote-in-reply', text: found.text }); }),
        ]);
      case 'link':
        return Promise.all([
          plain('Open Link in Browser', function () { openLink(found.href, found.text, found.fromMessage); }),
          plain('Copy Link Address', function () { copyText(found.href); }),
        ]);
      case 'image':
        if (!ownImage(found.src, found.fromMessage)) {
          return Promise.all([
            menuApi.MenuItem.new({ text: REMOTE_IMAGE_TEXT, enabled: false, action: function () {} }),
            plain('Copy Image Address', function () { copyText(found.src); }),
          ]);
        }
        return Promise.all([
          plain('Save Image As…', function () { saveImageAs(found.src, found.fromMessage); }),
          plain('Copy Image', function () { copyImage(found.src, found.fromMessage); }),
        ]);
      default:
        return Promise.all([
          plain('Reply', function () { dispatch({ action: 'reply' }); }),
          plain('Forward', function () { dispatch({ action: 'forward' }); }),
          menuApi.PredefinedMenuItem.new({ item: 'Separator' }),
          plain('Print', function () { dispatch({ action: 'print' }); }),
          plain('View Raw Source', function () { dispatch({ action: 'view-raw-source' }); }),
        ]);
    }
  }

  function handle(event, synthetic, selection) {
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    var found = analyse(event, synthetic, selection);
    if (!found) return;
    popupToken += 1;
    var token = popupToken;
    Promise.resolve().then(function () {
      return buildItems(found);
    }).then(function (items) {
      return menuApi.Menu.new({ items: items });
    }).then(function (menu) {
      if (token !== popupToken || !menu) return;
      return menu.popup();
    }).catch(function (e) {
      console.warn(TAG, 'menu not shown:', e);
    });
  }

  // ---- reader frame requests ------------------------------------------------

  function fromReaderFrame(source) {
    if (!source) return false;
    var frames = document.querySelectorAll('#pelago-reader-pane iframe');
    for (var i = 0; i < frames.length; i++) if (frames[i].contentWindow === source) return true;
    return false;
  }

  function syntheticTarget(data) {
    var href = typeof data.href === 'string' ? data.href : '';
    var text = typeof data.linkText === 'string' ? data.linkText : '';
    var src = typeof data.src === 'string' ? data.src : '';
    return {
      tagName: typeof data.tagName === 'string' ? data.tagName.toUpperCase() : '',
      isContentEditable: data.isContentEditable === true,
      href: href,
      src: src,
      id: typeof data.id === 'string' ? data.id : '',
      closest: function (selector) {
        if (selector === 'a[href]' && href) return { href: href, text: text };
        if (selector === 'img' && src) return { src: src };
        return null;
      },
    };
  }

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || data.type !== 'pelago:iframe-contextmenu') return;
    if (!fromReaderFrame(event.source)) return;
    handle(null, syntheticTarget(data), typeof data.selection === 'string' ? data.selection : '');
  });

  document.addEventListener('contextmenu', function (event) { handle(event); });

  window.__handleNativeContextMenu = handle;
})();
