/* Shared pieces of the compose, wizard and settings views: the mail endpoint
 * request, status lines, element building with text only, themed
 * confirmations and the HTML sanitiser. Published as webmailClient.forms. */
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
    sanitize: sanitize, confirm: confirmBox, prompt: promptBox, toast: toast,
  };
})();
