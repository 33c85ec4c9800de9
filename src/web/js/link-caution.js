/* Link Protection, the caution: the mail page's dialog that asks before a
 * link of a message opens, with the caution when its text names another
 * place (the judgement of link-claims.js, loaded before this file, on the
 * data link-data.js loads when the first link is asked about).
 * Publishes on window.PelagoLinkProtection: open, close, isOpen.
 */
(function (root) {
  'use strict';

  var api = root.PelagoLinkProtection = root.PelagoLinkProtection || {};
  var judge = api.judge;

  var dialog = null;
  var pendingLink = null;
  var asking = null;  // the link whose judgement waits for the data; a close or a later link drops it

  // What the caution says, for each reason the judgement gives.
  var WHY = {
    elsewhere: 'The link text appeared as a different address than where this link actually leads.',
    letters: 'The address in the link text is written with letters of other alphabets that look like Latin ones.',
    imitation: 'The address in the link text imitates a well-known name: it differs from it only by marks or look-alike letters.',
    'target-letters': 'The address this link leads to is written with letters of other alphabets that look like Latin ones.',
    'target-imitation': 'The address this link leads to imitates a well-known name: it differs from it only by marks or look-alike letters.',
    unreadable: 'The link text, or part of it, is a picture or a mark that cannot be read as text.',
    hidden: 'Part of the link is drawn over or out of sight, so its text cannot be read in full.',
    unchecked: 'It could not be checked that all of the link\'s text can be seen: the link or its line is drawn in too many pieces, or no picture of it could be taken in time.',
    recipients: 'This mail link also writes to addresses the link text does not show.',
    unloaded: 'Link Protection could not load what it checks links with, so this link was not checked.',
  };

  function byId(id) { return document.getElementById(id); }

  function toast(text, type) {
    if (typeof root.showToast === 'function') root.showToast(text, type);
    else console.warn('[link-protection]', text);
  }

  function elements() {
    if (!dialog && byId('safe-link-modal')) {
      dialog = { modal: byId('safe-link-modal'), domain: byId('safe-link-domain'), url: byId('safe-link-url'),
        warning: byId('safe-link-warning-box'), why: byId('safe-link-warning-text'), cancel: byId('btn-cancel-safe-link') };
    }
    return dialog;
  }

  function isOpen() {
    var d = elements();
    return !!d && d.modal.style.display !== 'none';
  }

  function close() {
    pendingLink = null;
    asking = null;
    var d = elements();
    if (d) d.modal.style.display = 'none';
  }

  /**
   * Asks about a link of a message: where it leads, with the caution when its
   * text names elsewhere. The first link waits for Link Protection's data;
   * where that cannot load, the link is shown cautioned as not checked.
   */
  function open(href, text) {
    var ask = asking = { href: href, text: text };
    var data = typeof api.loadData === 'function' ? api.loadData() : Promise.resolve();
    return data.then(function () {
      if (asking === ask) show(judge(href, text));
    }, function (e) {
      console.warn('[link-protection]', e && e.message ? e.message : e);
      if (asking === ask) show(unchecked(href));
    });
  }

  /** The verdict on a link that could not be judged: cautioned, its address shown as it is. */
  function unchecked(href) {
    var url;
    try { url = new URL(String(href || '').trim()); } catch (e) { return null; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return null;
    return { url: url, host: url.hostname, caution: true, reason: 'unloaded' };
  }

  function show(verdict) {
    asking = null;
    var d = elements();
    if (!verdict) {
      console.warn('[link-protection] link not opened: not an http, https, mailto or tel address');
      return;
    }
    if (!d) return;
    pendingLink = verdict.url.href;
    d.domain.textContent = verdict.host || verdict.url.protocol;
    d.url.textContent = verdict.url.href;
    d.warning.style.display = verdict.caution ? '' : 'none';
    if (d.why) d.why.textContent = WHY[verdict.reason] || '';
    d.modal.style.display = 'flex';
    // Take the keys from the message frame: Escape closes, Enter cancels.
    d.cancel.focus();
  }

  function openPending() {
    var href = pendingLink;
    close();
    if (!href) return;
    var bridge = root.__PELAGO_BRIDGE__;
    var opener = bridge && bridge.opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      toast('Links open with the system browser in the desktop app.', 'info');
      return;
    }
    Promise.resolve().then(function () { return opener.openUrl(href); }).catch(function (e) {
      toast('The link could not be opened: ' + (e && e.message ? e.message : String(e)), 'error');
    });
  }

  function wire() {
    if (!elements()) return;
    [byId('btn-close-safe-link'), dialog.cancel].forEach(function (b) { if (b) b.addEventListener('click', close); });
    var go = byId('btn-open-safe-link');
    if (go) go.addEventListener('click', openPending);
    // A link asked about before the lock is not opened by a click after it.
    root.addEventListener('pelago:locked', close);
  }

  if (root.document && root.document.getElementById) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
    else wire();
  }

  api.open = open;
  api.close = close;
  api.isOpen = isOpen;
})(window);
