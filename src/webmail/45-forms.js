/* Shared pieces of the compose, wizard and settings views: the mail endpoint
 * request, status lines, element building with text only, themed
 * confirmations, the HTML sanitiser and the quoting of received mail.
 * Published as webmailClient.forms. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  if (client.forms) return;

  var API = './api/mail.php';

  function byId(id) { return document.getElementById(id); }

  /** A failed request: caught by the caller and shown, never a page fault. */
  function requestError(message, status, reply) {
    var e = new Error(message);
    e.pelagoRequestFailure = true;
    e.status = status || 0;
    e.reply = reply || null;
    return e;
  }

  /**
   * One mail endpoint action. options: method (GET unless a body is given),
   * query (object), body (sent as JSON). Resolves with the reply when it is a
   * success; rejects with the reply's error text otherwise.
   */
  function api(action, options) {
    var o = options || {};
    var method = o.method || (o.body !== undefined ? 'POST' : 'GET');
    var params = new URLSearchParams({ action: action });
    Object.keys(o.query || {}).forEach(function (k) {
      var v = o.query[k];
      if (v !== undefined && v !== null && v !== '') params.set(k, String(v));
    });
    var init = { method: method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (o.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    }
    return fetch(API + '?' + params.toString(), init).then(function (res) {
      return res.text().then(function (text) {
        var reply = null;
        try { reply = text ? JSON.parse(text) : null; } catch (e) { reply = null; }
        if (res.status === 401) {
          // The session ended: the lock screen takes over and the page keeps its state.
          if (typeof client.handleUnauthorized === 'function') client.handleUnauthorized();
          else window.dispatchEvent(new CustomEvent('pelago:session-ended'));
          throw requestError('Your session has ended. Please unlock Pelago Mail again.', 401, reply);
        }
        if (!reply || typeof reply !== 'object') {
          throw requestError('The server answered with something unexpected (HTTP ' + res.status + ').', res.status, null);
        }
        if (reply.success !== true) {
          throw requestError(String(reply.error || reply.message || 'The request failed.'), res.status, reply);
        }
        return reply;
      });
    }, function () {
      throw requestError('Pelago Mail could not reach its back end.', 0, null);
    });
  }

  /** Shows a status line: kind is success, error, loading or busy; no text hides it. */
  function setStatus(box, kind, text) {
    if (!box) return;
    box.classList.remove('success', 'error', 'loading', 'busy');
    if (!text) {
      box.textContent = '';
      box.style.display = 'none';
      return;
    }
    if (kind === 'busy') box.classList.add('loading', 'busy');
    else if (kind) box.classList.add(kind);
    box.textContent = text;
    box.style.display = '';
  }

  /** Builds an element; text goes in as text, never as markup. */
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) return;
      if (k === 'text') node.textContent = String(v);
      else if (k === 'className') node.className = v;
      else if (k === 'dataset') Object.keys(v).forEach(function (d) { node.dataset[d] = v[d]; });
      else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    });
    (children || []).forEach(function (c) {
      if (c === null || c === undefined) return;
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return node;
  }

  function clear(node) {
    while (node && node.firstChild) node.removeChild(node.firstChild);
  }

  function option(value, label, selected) {
    var o = document.createElement('option');
    o.value = String(value);
    o.textContent = label;
    if (selected) o.selected = true;
    return o;
  }

  /** HTML from mail, templates or signatures, made safe to enter the page. */
  function sanitize(html) {
    var text = html === undefined || html === null ? '' : String(html);
    if (window.DOMPurify && typeof window.DOMPurify.sanitize === 'function') {
      return window.DOMPurify.sanitize(text, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select', 'button'] });
    }
    // Without the sanitiser the HTML enters only as text.
    var div = document.createElement('div');
    div.textContent = text;
    return div.innerHTML;
  }

  // An address held back in the editor (quoted mail, a signature's remote
  // image): kept under this prefix in the editor and in drafts, put back only
  // in the message that is sent.
  var HELD = 'data-pelago-held-';
  var HELD_ATTRS = ['src', 'srcset', 'background', 'poster'];

  /** True for an address the page would load from somewhere else: anything but an inline data: one. */
  function loadsFromElsewhere(value) {
    var v = String(value || '').trim();
    return v !== '' && !/^data:/i.test(v);
  }

  /**
   * Holds back every address under root that would load from elsewhere
   * (src, srcset, background, poster, and any address in a style attribute
   * as the engine reads it), except a src or poster that shown(address)
   * admits. The editor lives in this page, whose policy admits images from
   * our own origin and the icon service only: what it refuses is held and
   * shows as a placeholder, and goes out as it was. A style keeps in the
   * editor only its declarations that load nothing.
   */
  function holdAddresses(root, shown) {
    root.querySelectorAll('*').forEach(function (n) {
      HELD_ATTRS.forEach(function (attr) {
        if (!n.hasAttribute(attr)) return;
        var value = n.getAttribute(attr);
        if (attr !== 'srcset' && (!loadsFromElsewhere(value) || (shown && attr !== 'background' && shown(value)))) return;
        n.setAttribute(HELD + attr, value);
        n.removeAttribute(attr);
      });
      var style = n.getAttribute('style');
      var still = style ? window.PelagoCss.withoutLoads(style, loadsFromElsewhere) : style;
      if (still !== style) {
        // A held background keeps its colour: white letters on a banner's colour stay readable.
        var colour = n.style ? n.style.backgroundColor : '';
        n.setAttribute(HELD + 'style', style);
        n.setAttribute('style', still);
        if (colour && !n.style.backgroundColor) n.style.backgroundColor = colour;
      }
    });
  }

  /**
   * Received HTML made fit to quote in the editor, which lives in this page:
   * no class or id of the sender meets the page's own styles and scripts,
   * and nothing in it loads, "Load Images" or not: the page's policy refuses
   * a sender's address anyway, and one on our own origin was written by the
   * sender. (Backgrounds would carry our origin as Referer too: Chromium
   * sends it with a CSS load from this page's markup despite the page's
   * no-referrer policy.) Parsed inertly; the result still goes through
   * sanitize() on its way in.
   */
  function quotable(html) {
    var doc = new DOMParser().parseFromString(String(html || ''), 'text/html');
    doc.body.querySelectorAll('style, link, meta, base').forEach(function (n) { n.remove(); });
    doc.body.querySelectorAll('*').forEach(function (n) {
      n.removeAttribute('class');
      n.removeAttribute('id');
    });
    holdAddresses(doc.body, null);
    return doc.body.innerHTML;
  }

  /** The editor's HTML as it is sent: what quoting held back goes back in place. */
  function outgoing(html) {
    var text = String(html || '');
    if (text.indexOf(HELD) < 0) return text;
    var box = document.createElement('template'); // inert: nothing in it loads
    box.innerHTML = text;
    HELD_ATTRS.concat(['style']).forEach(function (attr) {
      box.content.querySelectorAll('[' + HELD + attr + ']').forEach(function (n) {
        n.setAttribute(attr, n.getAttribute(HELD + attr));
        n.removeAttribute(HELD + attr);
      });
    });
    return box.innerHTML;
  }

  function confirmBox(options) {
    if (window.PelagoDialog && typeof window.PelagoDialog.confirm === 'function') return window.PelagoDialog.confirm(options);
    return Promise.resolve(false);
  }

  function promptBox(options) {
    if (window.PelagoDialog && typeof window.PelagoDialog.prompt === 'function') return window.PelagoDialog.prompt(options);
    return Promise.resolve(null);
  }

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
  }

  client.forms = {
    api: api, byId: byId, setStatus: setStatus, el: el, clear: clear, option: option,
    sanitize: sanitize, quotable: quotable, holdAddresses: holdAddresses, outgoing: outgoing, confirm: confirmBox, prompt: promptBox, toast: toast,
  };
})();
