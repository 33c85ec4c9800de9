/* The reader: the open message's header, its body in a sandboxed frame, its
 * attachments and the actions on it (star, reply, forward, the suggested
 * reply, archive, spam, .eml export, raw source, print, delete), plus the
 * quick reply and the Link Protection dialog.
 *
 * The body never runs in the page: the frame is sandboxed with scripts only
 * (an opaque origin: no cookies, storage or page access) and holds a
 * document of our own (reader-frame.html) whose content policy lets only our
 * script run and which blocks every remote load until "Load Images" is
 * pressed for that message. Links reach the page as messages from that
 * script and open only through Link Protection and the shell's opener.
 *
 * Every answer is matched to the message it was asked for: an answer that
 * arrives after the user opened another message is dropped.
 *
 * Publishes on window.webmailClient: openMessage(header), closeReader().
 * Dispatches on window: pelago:reader-message-removed {account_id, folder,
 * uid, reason}, pelago:reader-message-changed {account_id, folder, uid,
 * is_read?, is_flagged?} so the list can follow.
 *
 * Divisions, in order: requests; the frame document; opening and closing;
 * attachments; toolbar actions; suggested and quick reply; dialogs; events.
 */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};

  var MAIL_API = './api/mail.php';
  var SPAM_API = './api/mark_spam.php';
  var ATTACHMENT_API = './api/attachment.php';
  var PREVIEW_SUBTYPES = { PDF: 'pdf', PNG: 'image', JPEG: 'image', JPG: 'image', GIF: 'image', WEBP: 'image' };
  // What the back end may confirm, by the bytes, for an image preview.
  var PREVIEW_IMAGE_TYPES = { 'image/png': true, 'image/jpeg': true, 'image/gif': true, 'image/webp': true };
  var SPAM_FOLDERS = /^(inbox[./])?(spam|junk)$/i;
  // A body not drawn this long after it was asked for shows that it is
  // loading (its fetch, or the frame that draws it); one drawn sooner never
  // flashes the sign.
  var LOADING_SIGN_MS = 300;

  var el = {};
  // The open message: its header record, body record, and a token that
  // changes with every open and close, so late answers can be recognised.
  var current = null;
  var openCount = 0;
  var aiKeyKnown = null;
  var ownAddresses = null;
  var loading = { timer: null, line: null }; // the loading sign, due or shown

  function byId(id) { return document.getElementById(id); }

  function toast(text, type) {
    if (typeof window.showToast === 'function') window.showToast(text, type);
    else console.warn('[reader]', text);
  }

  // ---- requests ------------------------------------------------------------------

  function requestFailure(message, status) {
    var e = new Error(message);
    e.pelagoRequestFailure = true;
    e.status = status || 0;
    return e;
  }

  /** The session ended: the lock screen takes over; the reader keeps its state. */
  function onUnauthorized() {
    if (typeof client.handleUnauthorized === 'function') client.handleUnauthorized();
    else window.dispatchEvent(new CustomEvent('pelago:locked'));
  }

  function send(url, init) {
    var options = Object.assign({ credentials: 'same-origin' }, init || {});
    return fetch(url, options).catch(function (e) {
      throw requestFailure('The connection to Pelago failed: ' + (e && e.message ? e.message : 'network error'));
    }).then(function (res) {
      if (res.status === 401) {
        onUnauthorized();
        throw requestFailure('Unauthorized', 401);
      }
      return res;
    });
  }

  function query(params) {
    var q = new URLSearchParams();
    Object.keys(params).forEach(function (k) {
      if (params[k] !== undefined && params[k] !== null) q.set(k, String(params[k]));
    });
    return q.toString();
  }

  function readJson(res) {
    return res.text().then(function (text) {
      var json = null;
      try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
      if (!json || typeof json !== 'object') throw requestFailure('Unexpected reply (HTTP ' + res.status + ').', res.status);
      if (json.success !== true) throw requestFailure(json.error || 'The request failed (HTTP ' + res.status + ').', res.status);
      return json;
    });
  }

  /** GET action of the mail endpoint; answers the reply's JSON. */
  function apiGet(action, params) {
    return send(MAIL_API + '?' + query(Object.assign({ action: action }, params))).then(readJson);
  }

  /** POST of form fields (the message actions read no JSON body). */
  function apiForm(action, queryParams, fields) {
    return send(MAIL_API + '?' + query(Object.assign({ action: action }, queryParams)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: query(fields),
    }).then(readJson);
  }

  function apiJson(url, body) {
    return send(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then(readJson);
  }

  /** A file answer (export_eml): bytes on success, the JSON error otherwise. */
  function apiFile(action, params) {
    return send(MAIL_API + '?' + query(Object.assign({ action: action }, params))).then(function (res) {
      var type = res.headers.get('Content-Type') || '';
      if (!res.ok || type.indexOf('application/json') === 0) return readJson(res).then(function () { throw requestFailure('Unexpected reply.'); });
      return res.arrayBuffer();
    });
  }

  function ref(m) {
    return { uid: m.header.uid, folder: m.header.folder, account_id: m.header.account_id };
  }

  // ---- the frame document -------------------------------------------------------

  function escapeHtml(value) {
    return String(value === undefined || value === null ? '' : value).replace(/&/g, '&amp;').replace(/</g, '&lt;')
      .replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#039;');
  }

  var FRAME_PAGE = './reader-frame.html';

  /*
   * The body goes to the frame's own document (reader-frame.html, whose
   * policy admits remote images where the page's does not) over the message
   * port the frame offers when it starts: the frame's origin is opaque, so
   * no post can be addressed to it. The frame holds back everything remote
   * unless remoteAllowed.
   */
  function messageFrame(body, remoteAllowed, sandbox, print) {
    var frame = document.createElement('iframe');
    frame.setAttribute('sandbox', sandbox);
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.pelagoBody = {
      html: body.html ? String(body.html) : '<pre class="pelago-plain">' + escapeHtml(body.text || '') + '</pre>',
      remoteAllowed: remoteAllowed === true,
      print: print === true,
      captureLimitMs: window.PelagoLinkProtection.captureLimitMs,
    };
    frame.src = FRAME_PAGE;
    return frame;
  }

  /** A message frame's first post: its port takes the body, once. */
  function onFrameReady(event) {
    var frames = [current && current.frame, byId('reader-print-frame')];
    for (var i = 0; i < frames.length; i++) {
      var frame = frames[i];
      if (!frame || event.source !== frame.contentWindow || !frame.pelagoBody || !event.ports[0]) continue;
      event.ports[0].postMessage(frame.pelagoBody);
      frame.pelagoBody = null;
      return;
    }
  }

  /** True when the body refers to anything remote the policy holds back. */
  function hasRemoteContent(html) {
    if (!html) return false;
    var doc = new DOMParser().parseFromString(String(html), 'text/html'); // inert: loads nothing
    var remote = /^\s*(https?:)?\/\//i;
    var found = false;
    doc.querySelectorAll('img[src], source[src], video[poster], input[src]').forEach(function (n) {
      if (remote.test(n.getAttribute('src') || n.getAttribute('poster') || '')) found = true;
    });
    if (found) return true;
    if (doc.querySelector('[srcset], link[href], [background]')) return true;
    return Array.prototype.some.call(doc.querySelectorAll('[style], style'), function (n) {
      var css = n.tagName === 'STYLE' ? n.textContent : n.getAttribute('style');
      return /@import/i.test(css) || window.PelagoCss.addresses(css).some(function (a) { return remote.test(a); });
    });
  }

  /** Puts the body into a new frame; the loading sign, due or shown, stays until the frame says it drew it. */
  function buildFrame(m) {
    var sign = loading.line;
    removeFrame();
    var frame = messageFrame(m.body, m.remoteAllowed, 'allow-scripts');
    frame.setAttribute('title', 'Message body');
    el.frameBox.appendChild(frame);
    if (sign) el.frameBox.appendChild(sign);
    m.frame = frame;
  }

  function loadingSoon() {
    loadingDone();
    loading.timer = setTimeout(function () {
      loading.timer = null;
      var line = document.createElement('div');
      line.className = 'mail-body-loading busy';
      line.setAttribute('role', 'status');
      line.textContent = 'Loading message…';
      loading.line = el.frameBox.appendChild(line);
    }, LOADING_SIGN_MS);
  }

  function loadingDone() {
    if (loading.timer) clearTimeout(loading.timer);
    if (loading.line) loading.line.remove();
    loading.timer = null;
    loading.line = null;
  }

  function removeFrame() {
    el.frameBox.textContent = '';
    if (current) current.frame = null;
  }

  function frameLine(text, isError) {
    loadingDone();
    removeFrame();
    var line = document.createElement('div');
    line.className = 'mail-body-loading' + (isError ? ' error' : '');
    line.textContent = text;
    el.frameBox.appendChild(line);
  }

  // ---- opening and closing ---------------------------------------------------------

  function addressOf(sender) {
    var s = String(sender || '').trim();
    var m = /<([^<>]+)>\s*$/.exec(s);
    return (m ? m[1] : s).trim();
  }

  function formatDate(value) {
    if (value === undefined || value === null || value === '' || value === 0 || value === '0') return '';
    var d = typeof value === 'number' ? new Date(value * 1000)
      : /^\d+$/.test(String(value)) ? new Date(Number(value) * 1000) : new Date(String(value).replace(' ', 'T'));
    if (isNaN(d.getTime())) return String(value);
    return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  }

  function inSpamView(header) {
    return Number(header.is_spam) === 1 || header.view === 'spam' || SPAM_FOLDERS.test(String(header.folder || ''));
  }

  function showPanes(open) {
    el.placeholder.style.display = open ? 'none' : '';
    el.content.style.display = open ? '' : 'none';
  }

  function resetPanels() {
    el.banner.style.display = 'none';
    el.imagesLeft.style.display = 'none';
    el.attachRow.style.display = 'none';
    el.attachList.textContent = '';
    el.aiPanel.style.display = 'none';
    el.aiPanel.textContent = '';
    el.quickText.value = '';
    setStatus('', null);
    document.querySelectorAll('#mail-reader-content .btn-reader-pill.busy').forEach(function (b) { b.classList.remove('busy'); });
  }

  /** Opens a message of the list: header fields as list_headers gives them. */
  function openMessage(header) {
    if (!header || header.uid === undefined || header.uid === null) return Promise.resolve();
    start();
    var m = {
      token: ++openCount,
      header: Object.assign({}, header),
      body: null,
      frame: null,
      remoteAllowed: false,
    };
    current = m;
    resetPanels();
    showPanes(true);
    var name = String(header.sender_name || '').trim();
    var address = addressOf(header.sender);
    el.subject.textContent = header.subject ? String(header.subject) : '(No Subject)';
    el.subject.title = el.subject.textContent;
    el.senderName.textContent = name || address || 'Unknown sender';
    el.senderEmail.textContent = address ? '<' + address + '>' : '';
    el.date.textContent = formatDate(header.date);
    el.star.classList.toggle('active', Number(header.is_flagged) === 1);
    var spam = inSpamView(header);
    el.spamText.textContent = spam ? 'Not spam' : 'Spam';
    el.spam.title = spam ? 'Not Spam: move back to the Inbox' : 'Mark as Spam';
    el.quickBox.style.display = '';
    removeFrame();
    loadingSoon();
    offerSuggestion(m);

    return apiGet('get_body', ref(m)).then(function (reply) {
      if (current !== m) return; // the user moved on
      m.body = reply.data || { html: '', text: '', attachments: [] };
      buildFrame(m);
      el.banner.style.display = hasRemoteContent(m.body.html) ? '' : 'none';
      showAttachments(m);
      if (Number(header.is_read) !== 1) markRead(m);
    }, function (e) {
      if (current !== m) return;
      if (e.status === 401) { frameLine('Pelago is locked. Unlock it to read this message.'); return; }
      frameLine(e.message, true);
      toast(e.message, 'error');
    });
  }

  function markRead(m) {
    m.header.is_read = 1;
    apiForm('mark_read', { account_id: m.header.account_id }, { uid: m.header.uid, folder: m.header.folder, is_read: 1 })
      .then(function () { changed(m, { is_read: 1 }); })
      .catch(function (e) { console.warn('[reader] mark_read:', e.message); });
  }

  function closeReader() {
    openCount += 1;
    current = null;
    if (!el.content) return;
    loadingDone();
    removeFrame();
    resetPanels();
    showPanes(false);
  }

  function changed(m, fields) {
    window.dispatchEvent(new CustomEvent('pelago:reader-message-changed', { detail: Object.assign(ref(m), fields) }));
  }

  function removed(m, reason) {
    window.dispatchEvent(new CustomEvent('pelago:reader-message-removed', { detail: Object.assign(ref(m), { reason: reason }) }));
    if (current === m) closeReader();
  }

  function loadRemoteImages() {
    var m = current;
    if (!m || !m.body) return;
    m.remoteAllowed = true;
    loadingSoon();
    buildFrame(m);
    el.banner.style.display = 'none';
  }

  // ---- attachments -------------------------------------------------------------------

  function formatSize(bytes) {
    var n = Number(bytes) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function attachmentUrl(m, a, inline) {
    return ATTACHMENT_API + '?' + query({
      account_id: m.header.account_id, uid: m.header.uid, folder: m.header.folder,
      part: a.part, filename: a.filename || 'attachment', inline: inline ? '1' : undefined,
    });
  }

  /** PDF and the four image types preview; everything else, HTML above all, downloads. */
  function previewKind(a) {
    var sub = String(a.subtype || '').toUpperCase();
    return Object.prototype.hasOwnProperty.call(PREVIEW_SUBTYPES, sub) ? PREVIEW_SUBTYPES[sub] : null;
  }

  function showAttachments(m) {
    var list = Array.isArray(m.body.attachments) ? m.body.attachments : [];
    el.attachList.textContent = '';
    el.attachRow.style.display = list.length ? '' : 'none';
    // Pictures the back end could not fit into the text are among the attachments: say so.
    el.imagesLeft.style.display = list.some(function (a) { return a && a.not_inlined === true; }) ? '' : 'none';
    list.forEach(function (a) {
      var chip = document.createElement('span');
      chip.className = 'reader-attachment-chip';
      var main = document.createElement('button');
      main.type = 'button';
      main.className = 'chip-open';
      var kind = previewKind(a);
      main.title = kind ? 'Preview ' + (a.filename || 'attachment') : 'Download ' + (a.filename || 'attachment');
      main.appendChild(client.icon('paperclip'));
      var label = document.createElement('span');
      label.className = 'chip-name';
      label.textContent = a.filename || 'attachment';
      var size = document.createElement('span');
      size.className = 'chip-size';
      size.textContent = formatSize(a.size);
      main.appendChild(label);
      main.appendChild(size);
      main.addEventListener('click', function () {
        if (kind) openPreview(m, a);
        else downloadAttachment(m, a);
      });
      chip.appendChild(main);
      if (kind) {
        var down = document.createElement('button');
        down.type = 'button';
        down.className = 'chip-download';
        down.title = 'Download ' + (a.filename || 'attachment');
        down.appendChild(client.icon('download'));
        down.addEventListener('click', function () { downloadAttachment(m, a); });
        chip.appendChild(down);
      }
      el.attachList.appendChild(chip);
    });
  }

  // The PDF on show in the preview (its renderer), and a token that changes
  // with every open and close so a late download or parse is dropped.
  var pdfView = null;
  var previewUrl = null; // the object address of the image on show
  var previewCount = 0;

  /**
   * Nothing is previewed on the message's word: the part is fetched and the
   * back end, which types it by its bytes, must confirm an image or a PDF
   * and agree to show it inline. An image is then shown from those bytes;
   * a PDF is drawn by our renderer as pixels, since a PDF document of its
   * own would either run with our origin or, sandboxed, stay blank in
   * WebKitGTK. Anything else gets the "cannot be previewed" message and the
   * Download button; no address of the part is ever loaded as a document, so
   * its answer can never turn into a download nobody asked for.
   */
  function openPreview(m, a) {
    releasePreview();
    var kind = previewKind(a);
    el.previewTitle.textContent = a.filename || (kind === 'pdf' ? 'PDF Preview' : 'Image Preview');
    showModal(el.previewModal, true);
    if (kind === 'pdf') openPdfPreview(m, a);
    else openImagePreview(m, a);
  }

  /** The part's bytes and confirmed type, when the back end shows it inline as one of `types`. */
  function confirmedPart(m, a, types) {
    return send(attachmentUrl(m, a, true)).then(function (res) {
      if (!res.ok) return res.text().then(function (t) { throw requestFailure(t || 'Error streaming attachment.', res.status); });
      var type = (res.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase();
      var inline = /^\s*inline\b/i.test(res.headers.get('Content-Disposition') || '');
      if (!inline || !types[type]) throw new Error('not previewable: ' + type);
      return res.arrayBuffer().then(function (bytes) { return { bytes: bytes, type: type }; });
    });
  }

  /** The preview host, busy with a loading line, the frame hidden. */
  function busyPreviewHost(text) {
    var host = previewPages();
    el.previewFrame.style.display = 'none';
    host.setAttribute('aria-busy', 'true');
    var loading = document.createElement('p');
    loading.className = 'pdf-preview-loading';
    loading.textContent = text;
    host.appendChild(loading);
    return host;
  }

  function openImagePreview(m, a) {
    var token = previewCount;
    var host = busyPreviewHost('Opening the image…');
    confirmedPart(m, a, PREVIEW_IMAGE_TYPES).then(function (part) {
      if (token !== previewCount) return;
      previewUrl = URL.createObjectURL(new Blob([part.bytes], { type: part.type }));
      var img = document.createElement('img');
      img.className = 'pdf-preview-image';
      img.alt = a.filename || 'Image';
      img.src = previewUrl;
      host.textContent = '';
      host.appendChild(img);
      host.removeAttribute('aria-busy');
    }).catch(function (e) {
      if (token !== previewCount) return;
      if (e.status === 401) { closePreview(); return; }
      host.removeAttribute('aria-busy');
      showPreviewFailure(host, m, a, e);
    });
  }

  function previewPages() {
    if (!el.previewPages) {
      el.previewPages = document.createElement('div');
      el.previewPages.className = 'pdf-preview-host';
      el.previewFrame.parentNode.appendChild(el.previewPages);
    }
    el.previewPages.style.display = '';
    return el.previewPages;
  }

  function openPdfPreview(m, a) {
    var token = previewCount;
    var host = busyPreviewHost('Opening the PDF…');
    // The back end types the part by its bytes: anything else is no PDF, whatever the message claims.
    confirmedPart(m, a, { 'application/pdf': true }).then(function (part) {
      if (token !== previewCount) return null;
      pdfView = client.renderPdf(host, part.bytes, host.parentNode);
      return pdfView.ready;
    }).then(function () {
      if (token === previewCount) host.removeAttribute('aria-busy');
    }).catch(function (e) {
      if (token !== previewCount) return;
      // The session ended: the lock screen takes over, and the preview goes.
      if (e.status === 401) { closePreview(); return; }
      host.removeAttribute('aria-busy');
      showPreviewFailure(host, m, a, e);
    });
  }

  function showPreviewFailure(host, m, a, e) {
    if (pdfView) { pdfView.close(); pdfView = null; }
    host.textContent = '';
    var box = document.createElement('div');
    box.className = 'pdf-preview-message';
    box.setAttribute('role', 'alert');
    var text = document.createElement('p');
    if (e && e.pelagoRequestFailure) text.textContent = e.message; // the back end's own sentence
    else if (e && e.name === 'PasswordException') text.textContent = 'This PDF is protected by a password and cannot be previewed. Download it to open it in another program.';
    else if (previewKind(a) === 'pdf') text.textContent = 'This PDF cannot be previewed. Download it to open it in another program.';
    else text.textContent = 'This file cannot be previewed. Download it to open it in another program.';
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn-pelago-primary';
    button.textContent = 'Download';
    button.addEventListener('click', function () { downloadAttachment(m, a); });
    box.appendChild(text);
    box.appendChild(button);
    host.appendChild(box);
  }

  /** Drops whatever the preview shows: the image load, or the PDF and its rendering. */
  function releasePreview() {
    previewCount += 1;
    var held = !!(pdfView || previewUrl);
    if (pdfView) { pdfView.close(); pdfView = null; }
    if (previewUrl) { URL.revokeObjectURL(previewUrl); previewUrl = null; }
    if (held) client.releaseMemory();
    if (el.previewPages) {
      el.previewPages.textContent = '';
      el.previewPages.style.display = 'none';
    }
    el.previewFrame.setAttribute('src', '');
  }

  function closePreview() {
    showModal(el.previewModal, false);
    releasePreview();
  }

  /** The part as a download answers it; a refusal carries the back end's sentence. */
  function fetchPart(m, a) {
    return send(attachmentUrl(m, a, false)).then(function (res) {
      if (!res.ok) return res.text().then(function (t) { throw requestFailure(t || 'Error streaming attachment.', res.status); });
      return res;
    });
  }

  /** Our server's bytes go from it to the file: the page never holds them. */
  function downloadAttachment(m, a) {
    var name = window.PelagoFiles.safeName(a.filename, 'attachment');
    var ext = /\.([A-Za-z0-9]{1,8})$/.exec(name);
    return saveFile({ url: attachmentUrl(m, a, false) }, name, 'Save Attachment',
      ext ? [{ name: 'File', extensions: [ext[1].toLowerCase()] }] : []).catch(function (e) {
      if (e.status === 401) onUnauthorized();
      else toast(e.message, 'error');
    });
  }

  /** Saves bytes, or {url} of our server, through the shell's save dialog (a download in a plain browser); says where it went. */
  function saveFile(source, name, title, filters) {
    return window.PelagoFiles.save(source, { name: name, title: title, filters: filters }).then(function (done) {
      if (done && done.path) toast('Saved ' + window.PelagoFiles.safeName(done.path) + '.');
      return !!done;
    });
  }

  // ---- toolbar actions ------------------------------------------------------------------

  /** Runs a toolbar request with the button busy; failures become toasts. */
  function busy(button, work) {
    if (button.classList.contains('busy')) return Promise.resolve();
    button.classList.add('busy');
    return Promise.resolve().then(work).catch(function (e) {
      if (e && e.status !== 401) toast(e && e.message ? e.message : String(e), 'error');
    }).then(function () { button.classList.remove('busy'); });
  }

  function toggleStar() {
    var m = current;
    if (!m) return;
    var on = Number(m.header.is_flagged) === 1 ? 0 : 1;
    m.header.is_flagged = on;
    el.star.classList.toggle('active', on === 1);
    busy(el.star, function () {
      return apiForm('toggle_flag', { account_id: m.header.account_id }, { uid: m.header.uid, folder: m.header.folder, is_flagged: on })
        .then(function () { changed(m, { is_flagged: on }); }, function (e) {
          m.header.is_flagged = on ? 0 : 1;
          if (current === m) el.star.classList.toggle('active', on === 0);
          throw e;
        });
    });
  }

  function archive() {
    var m = current;
    if (!m) return;
    busy(el.archive, function () {
      return apiForm('archive', {}, ref(m)).then(function (reply) {
        toast(reply.message || 'Message archived.');
        removed(m, 'archive');
      });
    });
  }

  function markSpam() {
    var m = current;
    if (!m) return;
    var fields = {
      uid: String(m.header.uid), account_id: Number(m.header.account_id), folder: m.header.folder,
      sender: addressOf(m.header.sender), action: inSpamView(m.header) ? 'not_spam' : 'spam',
    };
    busy(el.spam, function () {
      var guard = window.PelagoClearGuard;
      var call = guard && typeof guard.markSpam === 'function'
        ? guard.markSpam(fields)
        : apiJson(SPAM_API, fields);
      return Promise.resolve(call).then(function (reply) {
        toast(reply && reply.message ? reply.message : 'Done.');
        removed(m, fields.action);
      }, function (e) {
        if (e && e.name === 'LockedError') { onUnauthorized(); e.status = 401; }
        throw e;
      });
    });
  }

  function deleteMessage() {
    var m = current;
    if (!m) return;
    var ask = window.PelagoDialog && typeof window.PelagoDialog.confirm === 'function'
      ? window.PelagoDialog.confirm({
        title: 'Delete Message',
        message: 'Delete "' + (m.header.subject || '(No Subject)') + '"? This cannot be undone.',
        confirmText: 'Delete', danger: true,
      })
      : Promise.resolve(window.confirm('Delete this message?'));
    ask.then(function (yes) {
      if (!yes || current !== m) return;
      busy(el.del, function () {
        return apiForm('delete', {}, ref(m)).then(function (reply) {
          toast(reply.message || 'Message deleted.');
          removed(m, 'delete');
        });
      });
    });
  }

  function rawSource(m) {
    return apiFile('export_eml', ref(m)).then(function (bytes) {
      return new TextDecoder('utf-8').decode(bytes);
    });
  }

  function showRawSource() {
    var m = current;
    if (!m) return;
    el.rawText.textContent = 'Loading…';
    showModal(el.rawModal, true);
    rawSource(m).then(function (text) {
      if (current === m) el.rawText.textContent = text;
    }, function (e) {
      if (current !== m) return;
      el.rawText.textContent = e.message;
      if (e.status !== 401) toast(e.message, 'error');
    });
  }

  function emlName(uid) {
    return 'message-' + String(uid).replace(/[^A-Za-z0-9]+/g, '-') + '.eml';
  }

  function exportEml() {
    var m = current;
    if (!m) return;
    busy(el.eml, function () {
      var url = MAIL_API + '?' + query(Object.assign({ action: 'export_eml' }, ref(m)));
      return saveFile({ url: url }, emlName(m.header.uid), 'Export as .eml', [{ name: 'Email message', extensions: ['eml'] }])
        .catch(function (e) {
          if (e.status === 401) onUnauthorized();
          throw e;
        });
    });
  }

  /** Prints in a throw-away frame: the reader frame may not open dialogs. */
  function printMessage() {
    var m = current;
    if (!m || !m.body) return;
    var old = byId('reader-print-frame');
    if (old) old.remove();
    var frame = messageFrame(m.body, m.remoteAllowed, 'allow-scripts allow-modals', true);
    frame.id = 'reader-print-frame';
    frame.setAttribute('aria-hidden', 'true');
    frame.style.cssText = 'position:fixed;width:0;height:0;border:0;left:-9999px;top:0;';
    document.body.appendChild(frame);
  }

  // ---- reply, forward, suggested and quick reply ----------------------------------------------

  function prefixed(prefix, subject, already) {
    var s = String(subject || '').trim();
    return already.test(s) ? s : prefix + s;
  }

  function replySubject(subject) { return prefixed('Re: ', subject, /^re\s*:/i); }
  function forwardSubject(subject) { return prefixed('Fwd: ', subject, /^(fwd?|fw)\s*:/i); }

  /** The message as quoted into compose: its remote addresses stay held back there. */
  function bodyHtml(m) {
    var body = m.body || {};
    var html = body.html ? String(body.html) : '<pre>' + escapeHtml(body.text || '') + '</pre>';
    if (!window.DOMPurify || typeof window.DOMPurify.sanitize !== 'function') return escapeHtml(body.text || '');
    return client.forms.quotable(window.DOMPurify.sanitize(html));
  }

  function senderLine(m) {
    var name = String(m.header.sender_name || '').trim();
    var address = addressOf(m.header.sender);
    return name && address && name !== address ? name + ' <' + address + '>' : (address || name);
  }

  // What a reply or forward brings along, its heading line included: compose
  // puts the user's text and signature above it.
  var QUOTE_OPEN = '<div data-pelago-quote="1">';

  function quoted(m, selection) {
    var inner = selection ? '<p>' + escapeHtml(selection).replace(/\n/g, '<br>') + '</p>' : bodyHtml(m);
    return '<p><br></p>' + QUOTE_OPEN + '<p>On ' + escapeHtml(formatDate(m.header.date)) + ', ' + escapeHtml(senderLine(m)) + ' wrote:</p>'
      + '<blockquote style="margin:0 0 0 .8ex;border-left:2px solid #C5A059;padding-left:1ex">' + inner + '</blockquote></div>';
  }

  function forwarded(m) {
    var rows = [['From', senderLine(m)], ['Date', formatDate(m.header.date)], ['Subject', m.header.subject || '']];
    // The block keeps a blank line under it wherever paragraphs have no margins (the editor, some readers).
    return '<p><br></p>' + QUOTE_OPEN + '<p style="margin:0 0 1em">---------- Forwarded message ----------<br>'
      + rows.map(function (r) { return escapeHtml(r[0]) + ': ' + escapeHtml(r[1]); }).join('<br>') + '</p>' + bodyHtml(m) + '</div>';
  }

  /**
   * The message's files as compose fetches them. Pictures shown in the text
   * are not among the body's attachments: they travel in the quoted text.
   */
  function forwardedFiles(m) {
    var list = Array.isArray(m.body.attachments) ? m.body.attachments : [];
    return list.filter(function (a) { return a && a.part; }).map(function (a) {
      return {
        name: a.filename || 'attachment', size: Number(a.size) || 0,
        fetch: function () { return fetchPart(m, a).then(function (res) { return res.blob(); }); },
      };
    });
  }

  function compose(to, subject, html, title, files) {
    if (typeof client.openComposeModal === 'function') {
      client.openComposeModal(to, subject, html, title, files);
      return true;
    }
    toast('The compose window is not available.', 'error');
    return false;
  }

  function reply(selection) {
    var m = current;
    if (!m || !m.body) return;
    compose(addressOf(m.header.sender), replySubject(m.header.subject), quoted(m, selection), 'Reply');
  }

  function forward() {
    var m = current;
    if (!m || !m.body) return;
    compose('', forwardSubject(m.header.subject), forwarded(m), 'Forward', forwardedFiles(m));
  }

  /** Addresses of a header field of the raw message (unfolded, quoted names skipped). */
  function headerAddresses(raw, field) {
    var head = raw.split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, ' ');
    var out = [];
    head.split(/\r?\n/).forEach(function (line) {
      var i = line.indexOf(':');
      if (i < 0 || line.slice(0, i).trim().toLowerCase() !== field) return;
      // Quoted names and comments are text, never a recipient.
      var value = line.slice(i + 1).replace(/"(?:[^"\\]|\\.)*"/g, '');
      var before;
      do { before = value; value = value.replace(/\((?:[^()\\]|\\.)*\)/g, ' '); } while (value !== before);
      (value.match(/[^\s<>,;:"()]+@[^\s<>,;:"()]+/g) || []).forEach(function (a) { out.push(a); });
    });
    return out;
  }

  function accountAddresses() {
    if (ownAddresses) return Promise.resolve(ownAddresses);
    return apiGet('list_accounts', {}).then(function (reply) {
      ownAddresses = (Array.isArray(reply.data) ? reply.data : []).map(function (a) { return String(a.email || '').toLowerCase(); });
      return ownAddresses;
    }, function () { return []; });
  }

  /** Reply All reads To and Cc from the raw message; our own addresses stay out. */
  function replyAll() {
    var m = current;
    if (!m || !m.body) return;
    busy(el.replyAll, function () {
      return Promise.all([rawSource(m), accountAddresses()]).then(function (got) {
        if (current !== m) return;
        var raw = got[0];
        var mine = got[1];
        var seen = {};
        var list = [];
        [addressOf(m.header.sender)].concat(headerAddresses(raw, 'to'), headerAddresses(raw, 'cc')).forEach(function (a) {
          var key = a.toLowerCase();
          if (!a || seen[key] || mine.indexOf(key) !== -1) return;
          seen[key] = true;
          list.push(a);
        });
        compose(list.join(', '), replySubject(m.header.subject), quoted(m), 'Reply All');
      });
    });
  }

  function bodyText(m) {
    var body = m.body || {};
    if (body.text) return String(body.text);
    var doc = new DOMParser().parseFromString(String(body.html || ''), 'text/html');
    return doc.body ? doc.body.textContent.replace(/\n{3,}/g, '\n\n').trim() : '';
  }

  /** The suggested-reply button shows once the back end says a model key is stored. */
  function offerSuggestion(m) {
    if (aiKeyKnown === true) { el.suggest.style.display = ''; return; }
    el.suggest.style.display = 'none';
    apiGet('get_gemini_key', {}).then(function (reply) {
      aiKeyKnown = !!(reply.data && reply.data.has_gemini_key);
      if (current === m) el.suggest.style.display = aiKeyKnown ? '' : 'none';
    }, function () { /* no key state: no button */ });
  }

  function suggestReply() {
    var m = current;
    if (!m || !m.body) return;
    busy(el.suggest, function () {
      return apiJson(MAIL_API + '?action=suggest_reply', {
        sender: senderLine(m), subject: m.header.subject || '', body: bodyText(m).slice(0, 20000),
      }).then(function (reply) {
        if (current !== m) return; // late answer for a message the user left
        showSuggestion(m, reply.data || {});
      });
    });
  }

  function aiButton(text, cls, handler) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    b.addEventListener('click', handler);
    return b;
  }

  function showSuggestion(m, data) {
    var panel = el.aiPanel;
    panel.textContent = '';
    var heading = document.createElement('div');
    heading.className = 'reader-ai-heading';
    heading.textContent = 'Suggested reply';
    panel.appendChild(heading);
    if (data.tone_summary) {
      var tone = document.createElement('div');
      tone.className = 'reader-ai-tone';
      tone.textContent = String(data.tone_summary);
      panel.appendChild(tone);
    }
    var text = String(data.suggested_reply || '');
    var body = document.createElement('div');
    body.className = 'reader-ai-reply';
    body.textContent = text;
    panel.appendChild(body);
    if (data.reasoning) {
      var why = document.createElement('div');
      why.className = 'reader-ai-reasoning';
      why.textContent = String(data.reasoning);
      panel.appendChild(why);
    }
    var actions = document.createElement('div');
    actions.className = 'reader-ai-actions';
    actions.appendChild(aiButton('Use in Quick Reply', 'btn-pelago-primary', function () {
      el.quickText.value = text;
      el.quickText.focus();
    }));
    actions.appendChild(aiButton('Open in Compose', 'reader-ai-refine', function () {
      if (current !== m) return;
      compose(addressOf(m.header.sender), replySubject(m.header.subject),
        '<p>' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>' + quoted(m), 'Reply');
    }));
    actions.appendChild(aiButton('Dismiss', 'reader-ai-refine', function () {
      panel.style.display = 'none';
      panel.textContent = '';
    }));
    panel.appendChild(actions);
    panel.style.display = '';
  }

  function setStatus(text, kind) {
    el.quickStatus.className = 'status-msg' + (kind ? ' ' + kind : '');
    el.quickStatus.textContent = text;
    el.quickStatus.style.display = text ? '' : 'none';
  }

  /** The quick reply goes out at once, as plain text and its escaped HTML twin. */
  function sendQuickReply() {
    var m = current;
    var text = el.quickText.value.trim();
    if (!m) return;
    if (!text) { setStatus('Write a reply first.', 'error'); return; }
    var button = el.quickSend;
    if (button.disabled) return;
    button.disabled = true;
    setStatus('Sending…', 'loading');
    apiJson(MAIL_API + '?action=send_mail', {
      account_id: m.header.account_id, to: addressOf(m.header.sender), subject: replySubject(m.header.subject),
      body_text: text, body_html: '<p>' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>',
    }).then(function (reply) {
      if (current !== m) return;
      el.quickText.value = '';
      setStatus(reply.message || 'Sent.', 'success');
    }, function (e) {
      if (current !== m) return;
      setStatus(e.message, 'error');
    }).then(function () { button.disabled = false; });
  }

  // ---- dialogs --------------------------------------------------------------------------------

  function showModal(modal, shown) {
    modal.style.display = shown ? 'flex' : 'none';
  }

  // ---- events ----------------------------------------------------------------------------------

  function onFrameMessage(event) {
    var m = current;
    var data = event.data;
    if (event.origin !== 'null' || !data || typeof data !== 'object') return;
    if (data.type === 'pelago:reader-frame-ready') { onFrameReady(event); return; }
    if (!m || !m.frame || event.source !== m.frame.contentWindow) return;
    if (data.type === 'pelago:reader-frame-shown') { loadingDone(); return; }
    if (data.type === 'pelago:reader-capture') { captureForFrame(m.frame, event); return; }
    if (data.type !== 'pelago:reader-link') return;
    window.PelagoLinkProtection.open(typeof data.href === 'string' ? data.href : '', typeof data.text === 'string' ? data.text : '');
  }

  /**
   * The message frame's request for the view's pixels of a rect of its
   * viewport (Link Protection measures what a link shows in them): taken
   * by the shell where the frame is drawn in the page, cut to what of the
   * frame the page shows, and answered on the port the request brought.
   */
  function captureForFrame(frame, event) {
    var port = event.ports && event.ports[0];
    var r = event.data.rect;
    if (!port) return;
    function answer(message, transfer) {
      try { port.postMessage(message, transfer || []); } catch (e) { /* the frame is gone */ }
      port.close();
    }
    if (!r || ![r.x, r.y, r.width, r.height].every(function (v) { return typeof v === 'number' && isFinite(v); })) {
      answer({ ok: false, error: 'no area asked for' });
      return;
    }
    var box = frame.getBoundingClientRect();
    var dx = box.left + frame.clientLeft;
    var dy = box.top + frame.clientTop;
    var x0 = Math.max(r.x, 0);
    var y0 = Math.max(r.y, 0);
    var x1 = Math.min(r.x + r.width, frame.clientWidth);
    var y1 = Math.min(r.y + r.height, frame.clientHeight);
    window.PelagoLinkProtection.captureView({ x: dx + x0, y: dy + y0, width: x1 - x0, height: y1 - y0 }).then(function (p) {
      var rect = { x: p.rect.x - dx, y: p.rect.y - dy, width: p.rect.width, height: p.rect.height };
      answer({ ok: true, picture: { rect: rect, width: p.width, height: p.height, data: p.data } }, [p.data.buffer]);
    }, function (e) {
      answer({ ok: false, error: String(e && e.message ? e.message : e) });
    });
  }

  function onMenuAction(event) {
    var detail = event && event.detail;
    if (!detail || typeof detail.action !== 'string') return;
    switch (detail.action) {
      case 'reply': reply(); break;
      case 'forward': forward(); break;
      case 'print': printMessage(); break;
      case 'view-raw-source': showRawSource(); break;
      case 'quote-in-reply': reply(typeof detail.text === 'string' ? detail.text : ''); break;
      case 'open-link':
        event.preventDefault(); // handled: a message link goes through Link Protection
        window.PelagoLinkProtection.open(typeof detail.href === 'string' ? detail.href : '', typeof detail.text === 'string' ? detail.text : '');
        break;
      default: break;
    }
  }

  function on(node, handler) {
    if (node) node.addEventListener('click', handler);
  }

  var started = false;

  function start() {
    if (started) return;
    started = true;
    el.placeholder = byId('mail-reader-placeholder');
    el.content = byId('mail-reader-content');
    el.subject = byId('reader-subject');
    el.senderName = byId('reader-sender-name');
    el.senderEmail = byId('reader-sender-email');
    el.date = byId('reader-date');
    el.attachRow = byId('reader-attachments-row');
    el.attachList = byId('reader-attachments-list');
    el.banner = byId('reader-remote-images-banner');
    el.imagesLeft = byId('reader-images-left-note');
    el.frameBox = byId('reader-iframe-container');
    el.aiPanel = byId('reader-ai-panel');
    el.quickBox = byId('reader-quick-reply');
    el.quickText = byId('quick-reply-text');
    el.quickSend = byId('btn-quick-reply-send');
    el.quickStatus = byId('quick-reply-status');
    el.star = byId('btn-reader-star');
    el.replyAll = byId('btn-reader-reply-all');
    el.suggest = byId('btn-reader-suggest-reply');
    el.archive = byId('btn-reader-archive');
    el.spam = byId('btn-reader-spam');
    el.spamText = byId('btn-reader-spam-text');
    el.eml = byId('btn-reader-export-eml');
    el.del = byId('btn-reader-delete');
    el.previewModal = byId('pdf-preview-modal');
    el.previewTitle = byId('pdf-preview-title');
    el.previewFrame = byId('pdf-preview-iframe');
    el.rawModal = byId('raw-source-modal');
    el.rawText = byId('raw-source-text');
    if (!el.content) return;

    on(el.star, toggleStar);
    on(byId('btn-reader-reply'), function () { reply(); });
    on(el.replyAll, replyAll);
    on(byId('btn-reader-forward'), forward);
    on(el.suggest, suggestReply);
    on(el.archive, archive);
    on(el.spam, markSpam);
    on(el.eml, exportEml);
    on(el.del, deleteMessage);
    on(byId('btn-load-remote-images'), loadRemoteImages);
    on(el.quickSend, sendQuickReply);
    // Ctrl+Enter sends, as in compose; Enter alone starts a new line.
    if (el.quickText) {
      el.quickText.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey) || e.isComposing) return;
        e.preventDefault();
        sendQuickReply();
      });
    }
    on(byId('btn-close-pdf-preview'), closePreview);
    on(byId('btn-close-raw-source'), function () { showModal(el.rawModal, false); });
    window.addEventListener('message', onFrameMessage);
    window.addEventListener('pelago:native-context-menu', onMenuAction);
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      if (window.PelagoLinkProtection.isOpen()) window.PelagoLinkProtection.close();
      else if (el.previewModal.style.display !== 'none') closePreview();
      else if (el.rawModal.style.display !== 'none') showModal(el.rawModal, false);
    });
  }

  client.openMessage = openMessage;
  client.closeReader = closeReader;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
