/* Compose: the dialog that writes, schedules and sends a message, keeps it
 * as a local draft, and lists the drafts and the outbox. Publishes
 * webmailClient.openComposeModal(to, subject, html, title, files); `files`
 * (a forward's) are {name, size, fetch} with fetch answering a Blob.
 *
 * Everything that enters the editor as HTML (reply quotes, templates,
 * signatures, reopened drafts, pastes) passes the sanitiser first: the editor
 * lives in this page. Addresses the page's policy would refuse are held back
 * there (a placeholder shows) and go out with the message as they were. A full HTML document (a designed template) is kept in the
 * source field instead, unrendered, so its styles reach the recipient intact. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var f = client.forms;
  var byId = f.byId;

  var AUTOSAVE_MS = 30000;
  var CLOSE_AFTER_SEND_MS = 1200;
  // Requests carry each file as Base64 (4 bytes per 3) inside JSON; keep room for the rest.
  var REQUEST_OVERHEAD = 64 * 1024;
  var SIGNATURE_ATTR = 'data-pelago-signature';
  // A designed signature's style block travels with the message under this
  // mark; in the page it would restyle the application, so the editor never holds it.
  var SIGNATURE_STYLE_ATTR = 'data-pelago-signature-style';
  var FALLBACK_TITLE = 'New Message';
  var FETCHING_TEXT = 'Attaching the forwarded files…';
  // A send time goes up to the end of the year this many years on. Without
  // bounds the field's arrow keys wrap the year through all it allows (up to
  // 275760) and its year takes six digits. A time already past is sent at
  // the next outbox pass.
  var SCHEDULE_YEARS = 10;

  var el = {};
  var state = freshState();
  var settings = { has_gemini_key: false, max_request_bytes: 0 };

  function freshState() {
    return {
      draftId: 0, // one draft per compose: a second save updates it
      attachments: [], // {name, type, content, size}
      sourceMode: false,
      dirty: false, // changed since the last draft save
      touched: false, // the user wrote something in this dialog
      autosaveTimer: null,
      saving: null, // the draft save in flight
      sending: false,
      accountsLoaded: false, // the From list came from the back end
      signatures: [],
      signatureCss: '', // the chosen signature's style rules, sent with the message
      templates: [],
    };
  }

  // ---- HTML in and out --------------------------------------------------------

  function looksLikeDocument(html) {
    return /^\s*(<!doctype\s+html|<html[\s>])/i.test(html) || /<head[\s>]/i.test(html);
  }

  /** The text of the style blocks in `html` (all, or only those carrying `attr`), read in an inert document. */
  function styleText(html, attr) {
    if (!html || !/<style/i.test(html)) return '';
    var doc = new DOMParser().parseFromString(String(html), 'text/html');
    return Array.prototype.map.call(doc.querySelectorAll(attr ? 'style[' + attr + ']' : 'style'), function (n) { return n.textContent; })
      .join('\n').trim();
  }

  /** The editor's message as it is sent: the signature's style block first, then the body. */
  function editorHtml() {
    var css = state.signatureCss && signatureBox() ? state.signatureCss : '';
    // "</" cannot end the block early; in CSS "<\/" reads the same.
    var block = css ? '<style ' + SIGNATURE_STYLE_ATTR + '>' + css.replace(/<\//g, '<\\/') + '</style>' : '';
    return block + el.body.innerHTML;
  }

  /** An image address this page may load: the signature designer's icon service. */
  function pageShows(address) {
    var host = typeof window.signatureIconHost === 'function' ? window.signatureIconHost() : '';
    return host !== '' && String(address).trim().indexOf(host + '/') === 0;
  }

  /** HTML as it enters the editor: sanitised, then what the page would refuse held back, inertly. */
  function editorHtmlOf(html) {
    var box = document.createElement('template');
    box.innerHTML = f.sanitize(html);
    f.holdAddresses(box.content, pageShows);
    return box.innerHTML;
  }

  function currentHtml() {
    return state.sourceMode ? el.source.value : editorHtml();
  }

  function setSourceMode(on) {
    state.sourceMode = on;
    el.source.style.display = on ? '' : 'none';
    el.body.style.display = on ? 'none' : '';
    el.htmlBtn.classList.toggle('active', on);
  }

  /** Puts HTML into the message: a whole document into the source field, anything else sanitised into the editor. */
  function setHtml(html) {
    var text = html === undefined || html === null ? '' : String(html);
    if (looksLikeDocument(text)) {
      el.source.value = text;
      el.body.innerHTML = '';
      setSourceMode(true);
    } else {
      // A reopened draft brings its signature's style block back aside.
      state.signatureCss = styleText(text, SIGNATURE_STYLE_ATTR);
      el.body.innerHTML = editorHtmlOf(text);
      el.source.value = '';
      setSourceMode(false);
    }
  }

  function toggleSource() {
    if (state.sourceMode) {
      state.signatureCss = styleText(el.source.value, SIGNATURE_STYLE_ATTR);
      el.body.innerHTML = editorHtmlOf(el.source.value);
      setSourceMode(false);
      el.body.focus();
    } else {
      el.source.value = editorHtml();
      setSourceMode(true);
      el.source.focus();
    }
  }

  function plainText() {
    if (!state.sourceMode) return quotedText(el.body);
    var doc = new DOMParser().parseFromString(f.sanitize(el.source.value), 'text/html');
    return doc.body ? doc.body.textContent || '' : '';
  }

  // Draws of a line mark before the reading gives up (the first is absent but for odds of 1 in 10^30).
  var MARK_TRIES = 4;
  /** Thirty random digits: no styling turns another letter into a digit, and no message can be written to hold them. */
  function randomMark() {
    var words = new Uint32Array(3);
    crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return ('000000000' + w).slice(-10); }).join('');
  }

  /** A line of a quotation `depth` levels down, marked as the plain part carries it: "> " once, then ">" per level more. */
  function markedLine(depth, line) {
    if (!depth) return line;
    var own = line.charAt(0) === '>' ? '>' + line : line === '' ? '>' : '> ' + line;
    return depth > 1 ? new Array(depth).join('>') + own : own;
  }

  /**
   * The laid-out text with each quotation's lines marked, where each
   * quotation starts with a line `mark`+"+" and a line `mark`+"-N" ends the
   * N innermost ones. A quotation's blank lines at its start and end go, and
   * one with no line left stands as a bare mark. One pass over the lines.
   */
  function markQuotations(text, mark) {
    var open = mark + '+';
    var close = mark + '-';
    var out = [];
    var frames = []; // per open quotation: {begun, blanks}
    var begin = function (f, depth) {
      for (; f.blanks; f.blanks--) out.push(markedLine(depth, ''));
      f.begun = true;
    };
    text.split('\n').forEach(function (line) {
      var depth = frames.length;
      var top = frames[depth - 1];
      if (line === open) {
        if (top) begin(top, depth);
        frames.push({ begun: false, blanks: 0 });
      } else if (line.indexOf(close) === 0) {
        for (var n = Number(line.slice(close.length)); n > 0 && frames.length; n--) {
          var f = frames.pop();
          if (!f.begun) out.push(markedLine(frames.length + 1, ''));
        }
      } else if (!top) {
        out.push(line);
      } else if (line === '') {
        if (top.begun) top.blanks++;
      } else {
        begin(top, depth);
        out.push(markedLine(depth, line));
      }
    });
    return out.join('\n');
  }

  /** A node that draws nothing: a comment, or white space the engine folds away. */
  function drawsNothing(n) {
    if (n.nodeType === Node.COMMENT_NODE) return true;
    if (n.nodeType !== Node.TEXT_NODE || /[^ \t\n\r\f]/.test(n.data)) return false;
    return n.data === '' || /^(normal|nowrap)$/.test(getComputedStyle(n.parentNode).whiteSpace);
  }

  /** Whether nothing is drawn after `node` to the end of `quote`, which holds it. */
  function endsQuote(node, quote) {
    for (var n = node; n !== quote; n = n.parentNode) {
      for (var next = n.nextSibling; next; next = next.nextSibling) if (!drawsNothing(next)) return false;
    }
    return true;
  }

  /**
   * The text of a shown element as the plain part carries it: a quotation's
   * lines start with "> " (one more for each level), so the reader of the
   * plain part tells the quoted message from the new text. The engine reads
   * a laid-out copy once, in which each quotation starts and ends with a
   * line of a mark the text does not hold: one reading however deep the
   * quotations go, and no mark is taken from the text, where a header a
   * sender wrote could hold one. A quotation that ends its own quotation
   * (a reply's usual shape, each level's message above the one it quotes)
   * ends with it, on one line: each line costs the engine a box.
   */
  function quotedText(node) {
    if (!node.querySelector('blockquote')) return node.innerText || '';
    var copy = node.cloneNode(true);
    copy.removeAttribute('id');
    copy.removeAttribute('contenteditable');
    var written = copy.textContent;
    var mark = '';
    for (var tries = 0; !mark || written.indexOf(mark) >= 0; tries++) {
      if (tries === MARK_TRIES) throw new Error('the quoted text could not be read');
      mark = randomMark();
    }
    // innerText reads only what is laid out: the copy is shown out of sight for the reading.
    var host = document.createElement('div');
    // Its style (style.css) shows every quotation and its marks whatever their own style says.
    host.className = 'pelago-quote-reading';
    host.style.width = Math.max(node.clientWidth, 600) + 'px';
    host.appendChild(copy);
    document.body.appendChild(host);
    try {
      var quotes = copy.querySelectorAll('blockquote');
      var at = new Map();
      var ends = [];
      Array.prototype.forEach.call(quotes, function (q, i) { at.set(q, i); ends.push(1); });
      // Innermost first, so a quotation's count holds those that end with it before it is passed on.
      for (var i = quotes.length - 1; i >= 0; i--) {
        var q = quotes[i];
        var up = q.parentNode.closest('blockquote');
        if (up && at.has(up) && endsQuote(q, up)) {
          ends[at.get(up)] += ends[i];
          ends[i] = 0;
        }
      }
      Array.prototype.forEach.call(quotes, function (q, i) {
        var lines = [[q.firstChild, '+']];
        if (ends[i]) lines.push([null, '-' + ends[i]]);
        lines.forEach(function (l) {
          var line = document.createElement('div');
          line.className = 'pelago-quote-mark';
          line.textContent = mark + l[1];
          q.insertBefore(line, l[0]);
        });
      });
      return markQuotations(copy.innerText || '', mark);
    } finally {
      host.remove();
    }
  }

  /** The written part of the body: the text without the signature. */
  function bodyIsEmpty() {
    if (state.sourceMode) return el.source.value.trim() === '';
    var copy = el.body.cloneNode(true);
    copy.querySelectorAll('[' + SIGNATURE_ATTR + ']').forEach(function (n) { n.remove(); });
    return (copy.textContent || '').trim() === '' && !copy.querySelector('img,table,hr');
  }

  // ---- signature and template ---------------------------------------------------

  function signatureBox() { return el.body.querySelector('[' + SIGNATURE_ATTR + ']'); }

  /**
   * What comes right before the signature: the line the text is written on.
   * With nothing there, an empty line is made, so writing never has to start
   * inside the signature.
   */
  function lineAboveSignature(box) {
    var before = box.previousSibling;
    while (before && before.nodeType === Node.TEXT_NODE && before.textContent.trim() === '') before = before.previousSibling;
    if (before) return before;
    var line = document.createElement('div');
    line.appendChild(document.createElement('br'));
    return el.body.insertBefore(line, box);
  }

  /**
   * Where a signature goes: above the message a reply or forward brings
   * along, heading line and all; else at the end. A draft written before the
   * quote was marked has its quote's "… wrote:" line right above a blockquote.
   */
  function quoteStart() {
    for (var n = el.body.firstElementChild; n; n = n.nextElementSibling) {
      if (n.hasAttribute('data-pelago-quote')) return n;
      if (n.tagName === 'BLOCKQUOTE') {
        var heading = n.previousElementSibling;
        return heading && heading.tagName === 'P' && /wrote:\s*$/.test(heading.textContent) ? heading : n;
      }
    }
    return null;
  }

  /** The signature goes below the text and above a quoted message; one at a time. */
  function placeSignature(html) {
    if (state.sourceMode) return;
    var old = signatureBox();
    if (old) old.remove();
    state.signatureCss = styleText(html);
    if (!html) return;
    var box = document.createElement('div');
    box.setAttribute(SIGNATURE_ATTR, '1');
    box.className = 'pelago-signature';
    box.innerHTML = '<br>' + editorHtmlOf(html);
    el.body.insertBefore(box, quoteStart());
    lineAboveSignature(box);
  }

  /**
   * A click that leaves the caret in the signature while nothing is written,
   * or one below the text, puts it on the line above the signature instead:
   * what is typed next would otherwise become part of the signature. A click
   * on the signature of a written message still edits it.
   */
  function onEditorClick(e) {
    var box = signatureBox();
    var sel = window.getSelection();
    if (!box || !sel.rangeCount || !sel.isCollapsed || !box.contains(sel.anchorNode)) return;
    if (e.target !== el.body && !bodyIsEmpty()) return;
    var line = lineAboveSignature(box);
    var at = document.createRange();
    if (line.nodeType === Node.ELEMENT_NODE && line.textContent === '' && !line.querySelector('img,table,hr')) at.setStart(line, 0);
    else if (line.nodeType === Node.ELEMENT_NODE && /^(DIV|P|LI|H[1-6])$/.test(line.tagName)) { at.selectNodeContents(line); at.collapse(false); }
    else at.setStartAfter(line);
    at.collapse(true);
    sel.removeAllRanges();
    sel.addRange(at);
  }

  function selectedSignatureHtml() {
    var id = el.signature.value;
    var sig = state.signatures.filter(function (s) { return String(s.id) === id; })[0];
    return sig ? sig.html : '';
  }

  function onSignatureChange() {
    if (state.sourceMode) {
      f.setStatus(el.status, 'error', 'Switch off the HTML source view to add a signature.');
      return;
    }
    placeSignature(selectedSignatureHtml());
    markChanged();
  }

  function onTemplateChange() {
    var id = el.template.value;
    var tpl = state.templates.filter(function (t) { return String(t.id) === id; })[0];
    if (!tpl) return;
    var apply = function () {
      setHtml(tpl.html);
      placeSignature(selectedSignatureHtml());
      markChanged();
    };
    if (bodyIsEmpty()) {
      apply();
      return;
    }
    f.confirm({
      title: 'Replace your message?', message: 'The template "' + tpl.name + '" replaces the text you have written.',
      confirmText: 'Replace', cancelText: 'Keep my text',
    }).then(function (yes) {
      if (yes) apply();
      else el.template.value = '';
    });
  }

  // ---- recipients -------------------------------------------------------------------

  /** To text as {email, name} pieces: "Name <a@b>" keeps its name; commas and semicolons separate. */
  function parseRecipients(text) {
    var pieces = [];
    var buf = '';
    var quoted = false;
    var angle = false;
    for (var i = 0; i < text.length; i++) {
      var ch = text[i];
      if (ch === '"' && !angle) quoted = !quoted;
      else if (ch === '<' && !quoted) angle = true;
      else if (ch === '>' && !quoted) angle = false;
      else if ((ch === ',' || ch === ';') && !quoted && !angle) { pieces.push(buf); buf = ''; continue; }
      buf += ch;
    }
    pieces.push(buf);
    var out = [];
    pieces.forEach(function (p) {
      p = p.trim();
      if (!p) return;
      var m = /^(.*)<([^<>]*)>\s*$/.exec(p);
      if (m) {
        out.push({ email: m[2].trim(), name: m[1].trim().replace(/^"|"$/g, '').trim() });
      } else {
        p.split(/\s+/).forEach(function (w) { if (w) out.push({ email: w, name: '' }); });
      }
    });
    return out;
  }

  function validAddress(a) {
    return /^[^\s@<>(),;:"\\]+@[^\s@<>(),;:"\\]+\.[^\s@<>(),;:"\\]+$/.test(a);
  }

  /** The To text as it goes out: a separator left after the last address is no recipient. */
  function typedTo() {
    return el.to.value.trim().replace(/[\s,;]+$/, '');
  }

  /**
   * Enter at the end of To confirms the address just typed: a separator
   * follows it, so the next one is typed after it. A piece that is not an
   * address yet stays as it is.
   */
  function confirmTypedAddress() {
    var v = el.to.value;
    if (el.to.selectionStart !== v.length || el.to.selectionEnd !== v.length || /[,;]\s*$/.test(v)) return;
    var typed = parseRecipients(v);
    var last = typed[typed.length - 1];
    if (!last || !validAddress(last.email)) return;
    el.to.value = v.replace(/\s+$/, '') + ', ';
    markChanged();
  }

  /** Typed recipients plus the chosen group's members, each address once. */
  function gatherRecipients() {
    var typed = parseRecipients(el.to.value);
    var groupId = el.group.value;
    var members = groupId ? f.api('list_group_members', { query: { group_id: groupId } }).then(function (r) {
      return (r.data || []).map(function (m) { return { email: String(m.email || ''), name: String(m.name || '') }; });
    }) : Promise.resolve([]);
    return members.then(function (list) {
      var seen = {};
      return typed.concat(list).filter(function (r) {
        var key = r.email.toLowerCase();
        if (!validAddress(r.email) || seen[key]) return false;
        seen[key] = true;
        return true;
      });
    });
  }

  // ---- time -------------------------------------------------------------------------------

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  /** A date as the field writes it: YYYY-MM-DDTHH:MM in local time. */
  function fieldText(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function scheduleRange(now) {
    return {
      from: new Date(now.getFullYear(), now.getMonth(), now.getDate(), 0, 0, 0, 0),
      to: new Date(now.getFullYear() + SCHEDULE_YEARS, 11, 31, 23, 59, 0, 0),
    };
  }

  /** Bounds the field from today on, so its keys and calendar stay in years that make sense. */
  function boundSchedule() {
    var range = scheduleRange(new Date());
    el.scheduleAt.min = fieldText(range.from);
    el.scheduleAt.max = fieldText(range.to);
  }

  function showSchedule(on) {
    if (on) boundSchedule();
    el.scheduleAt.style.display = on ? '' : 'none';
    el.schedulePick.style.display = on ? '' : 'none';
  }

  /** Why the field's time cannot be used, or '' when it can. */
  function scheduleProblem(value) {
    var m = /^(\d{4,6})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(value || '');
    if (!m) return 'Choose the date and time to send the message.';
    var d = new Date(2000, Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0, 0);
    d.setFullYear(Number(m[1]));
    if (isNaN(d.getTime())) return 'Choose the date and time to send the message.';
    var last = scheduleRange(new Date()).to;
    if (d <= last) return '';
    return 'The time chosen to send the message (' + d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' })
      + ') is too far ahead: choose one up to the end of ' + last.getFullYear() + '.';
  }

  /** The local date and time of the picker as the store's UTC text, seconds 00; '' when unusable. */
  function scheduledUtc(local) {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(local || '');
    if (!m) return '';
    var d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0, 0);
    if (isNaN(d.getTime())) return '';
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' '
      + pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':00';
  }

  /** A stored UTC time shown in local time. */
  function localFromUtc(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(text || '');
    if (!m) return text || '';
    var d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])));
    return d.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
  }

  // ---- attachments ------------------------------------------------------------------------

  function requestBytes(extra) {
    var total = REQUEST_OVERHEAD + currentHtml().length * 2 + (extra || 0);
    state.attachments.forEach(function (a) { total += a.content.length; });
    return total;
  }

  function formatSize(n) {
    if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
    if (n >= 1024) return Math.round(n / 1024) + ' KB';
    return n + ' B';
  }

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result || '');
        var comma = url.indexOf(',');
        resolve({ name: file.name, type: file.type || 'application/octet-stream', content: comma >= 0 ? url.slice(comma + 1) : '', size: file.size });
      };
      reader.onerror = function () { reject(new Error('Could not read ' + file.name + '.')); };
      reader.readAsDataURL(file);
    });
  }

  /** Why a file of `size` bytes cannot join the message, or '' when it can. */
  function sizeProblem(name, size) {
    var limit = Number(settings.max_request_bytes) || 0;
    if (limit > 0 && requestBytes(Math.ceil(size / 3) * 4) > limit) {
      return '"' + name + '" (' + formatSize(size) + ') was not attached: the message would pass the '
        + formatSize(limit) + ' the server accepts in one request.';
    }
    return '';
  }

  function addFiles(files) {
    var list = Array.prototype.slice.call(files || []);
    list.reduce(function (chain, file) {
      return chain.then(function () {
        var problem = sizeProblem(file.name, file.size);
        if (problem) {
          f.setStatus(el.status, 'error', problem);
          return null;
        }
        return readFile(file).then(function (rec) {
          state.attachments.push(rec);
          renderAttachments();
          markChanged();
        });
      });
    }, Promise.resolve()).catch(function (e) { f.setStatus(el.status, 'error', e.message); });
  }

  /**
   * One forwarded file; a fetch refused because the session ended (the lock
   * came on meanwhile) is made again once the page is unlocked. Null when
   * compose was opened anew before then.
   */
  function fetchForwarded(file, current) {
    return file.fetch().catch(function (e) {
      if (!e || e.status !== 401) throw e;
      return new Promise(function (resolve) { window.addEventListener('pelago:unlocked', resolve, { once: true }); })
        .then(function () { return current() ? fetchForwarded(file, current) : null; });
    });
  }

  /**
   * A forward's files come in one after another once the size limit is
   * known, each counted against it before its fetch and again by its bytes.
   * Those that cannot come are named in one status line; the rest stay.
   * Send is held back until they are in: a message sent meanwhile would go
   * without them.
   */
  function addForwarded(files, ready) {
    if (!files || !files.length) return;
    var opened = state.openCount;
    var problems = [];
    el.send.disabled = true;
    f.setStatus(el.status, 'busy', FETCHING_TEXT);
    var current = function () { return opened === state.openCount; };
    files.reduce(function (chain, file) {
      return chain.then(function () {
        if (!current()) return null;
        var problem = sizeProblem(file.name, file.size);
        if (problem) { problems.push(problem); return null; }
        return fetchForwarded(file, current).then(function (blob) {
          if (!blob) return null;
          problem = sizeProblem(file.name, blob.size);
          if (problem) { problems.push(problem); return null; }
          return readFile(new File([blob], file.name, { type: blob.type })).then(function (rec) {
            if (!current()) return;
            state.attachments.push(rec);
            renderAttachments();
          });
        }).catch(function (e) {
          problems.push('"' + file.name + '" was not attached: it could not be fetched from the original message ('
            + String(e && e.message || 'no answer').replace(/\.$/, '') + ').');
        });
      });
    }, ready.catch(function () {})).then(function () {
      if (!current()) return;
      el.send.disabled = state.sending;
      if (problems.length) f.setStatus(el.status, 'error', problems.join(' '));
      else if (el.status.textContent === FETCHING_TEXT) f.setStatus(el.status, '', '');
    });
  }

  function renderAttachments() {
    f.clear(el.attachList);
    state.attachments.forEach(function (a, i) {
      el.attachList.appendChild(f.el('span', { className: 'compose-attach-chip' }, [
        f.el('span', { className: 'compose-attach-name', text: a.name }),
        f.el('span', { className: 'compose-attach-size', text: formatSize(a.size) }),
        f.el('button', { type: 'button', className: 'compose-attach-remove', title: 'Remove', 'aria-label': 'Remove ' + a.name, text: '×',
          onclick: function () { state.attachments.splice(i, 1); renderAttachments(); markChanged(); } }),
      ]));
    });
  }

  function attachmentRecords() {
    return state.attachments.map(function (a) { return { name: a.name, type: a.type, content: a.content }; });
  }

  // ---- drafts --------------------------------------------------------------------------------

  function markChanged() {
    state.touched = true;
    state.dirty = true;
    if (!state.autosaveTimer) state.autosaveTimer = setTimeout(autosave, AUTOSAVE_MS);
  }

  function stopAutosave() {
    if (state.autosaveTimer) clearTimeout(state.autosaveTimer);
    state.autosaveTimer = null;
  }

  function autosave() {
    state.autosaveTimer = null;
    if (!isOpen() || !state.dirty || state.sending) return;
    saveDraft(true);
  }

  function hasContent() {
    return typedTo() !== '' || el.subject.value.trim() !== '' || !bodyIsEmpty();
  }

  /**
   * Saves the open message as its one draft; saves are serialised so the
   * second carries the first's id. A save that fails in any way, the page's
   * own reading of the editor included, leaves the text in the editor and
   * the message unsaved, says so, and never rejects: the autosave and the
   * window's close wait on it.
   */
  function saveDraft(quiet) {
    var run = function () {
      if (!hasContent()) {
        if (!quiet) f.setStatus(el.status, 'error', 'There is nothing to save yet.');
        return null;
      }
      var opened = state.openCount;
      return Promise.resolve().then(function () {
        var body = {
          account_id: Number(el.from.value) || undefined, to: typedTo(), subject: el.subject.value,
          body_html: currentHtml(), body_text: plainText(),
        };
        if (state.draftId) body.id = state.draftId;
        // What is changed from here on is not in this save.
        state.dirty = false;
        return f.api('save_draft', { body: body });
      }).then(function (r) {
        if (opened !== state.openCount) return;
        state.draftId = Number(r.id) || state.draftId;
        // A draft keeps the text only: the user hears that the files stay out.
        if (state.attachments.length) f.setStatus(el.status, 'success', 'Draft saved without its attachments.');
        else f.setStatus(el.status, 'success', (quiet ? 'Draft saved automatically.' : r.message || 'Draft saved.'));
      }).catch(function (e) {
        if (opened !== state.openCount) return;
        state.dirty = true;
        f.setStatus(el.status, 'error', e && e.pelagoRequestFailure ? e.message
          : 'The draft could not be saved (' + String(e && e.message || e).replace(/\.$/, '') + '). What you wrote stays here.');
      });
    };
    var previous = state.saving || Promise.resolve();
    var next = previous.then(run, run);
    state.saving = next;
    // A save under way is not kept yet: a close of the window waits for it.
    var owner = state;
    owner.savesPending = (owner.savesPending || 0) + 1;
    next.then(function () { owner.savesPending -= 1; });
    return next;
  }

  // ---- sending -----------------------------------------------------------------------------------

  function setSending(on) {
    state.sending = on;
    el.send.disabled = on;
    el.saveDraft.disabled = on;
  }

  /**
   * Sends only when asked: the Send button or Ctrl+Enter. Compose is a form,
   * and the engine submits a form at Enter in any of its text fields (a
   * recipient confirmed with Enter once sent a forward with nothing written):
   * a submission itself sends nothing.
   */
  function onKey(e) {
    if (e.key !== 'Enter' || e.isComposing || e.altKey) return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      send();
    } else if (e.target === el.to && !e.shiftKey) {
      confirmTypedAddress();
    }
  }

  function send() {
    if (state.sending) return;
    var later = el.scheduleToggle.checked;
    var group = el.group.value !== '';
    var common;
    try {
      // The plain part from the engine's own reading of the editor: lines stay
      // lines and no character reference is left in the text.
      common = {
        account_id: Number(el.from.value) || undefined, subject: el.subject.value, body_html: f.outgoing(currentHtml()), body_text: plainText(),
        attachments: attachmentRecords(),
      };
    } catch (e) {
      f.setStatus(el.status, 'error', 'The message could not be prepared for sending (' + String(e && e.message || e).replace(/\.$/, '') + '). What you wrote stays here.');
      return;
    }
    if (state.accountsLoaded && !el.from.value) {
      // Only when the list said so: a list that failed to load says nothing about accounts.
      f.setStatus(el.status, 'error', 'No email account configured. Please add your email account.');
      return;
    }
    var when = '';
    if (later) {
      var problem = scheduleProblem(el.scheduleAt.value);
      when = problem ? '' : scheduledUtc(el.scheduleAt.value);
      if (!when) {
        f.setStatus(el.status, 'error', problem || 'Choose the date and time to send the message.');
        return;
      }
    }
    if (!later && !group && typedTo() === '') {
      f.setStatus(el.status, 'error', "Recipient 'To' address is required.");
      return;
    }
    setSending(true);
    stopAutosave();
    f.setStatus(el.status, 'busy', later || group ? 'Queuing…' : 'Sending…');
    var sent;
    if (!later && !group) {
      sent = f.api('send_mail', { body: Object.assign({ to: typedTo() }, common) }).then(function (r) {
        return r.message || 'Email sent.';
      });
    } else {
      sent = gatherRecipients().then(function (recipients) {
        if (!recipients.length) throw new Error('No valid recipient email address provided.');
        var body = Object.assign({ recipients: recipients }, common);
        if (when) body.scheduled_at = when;
        return f.api('queue_mail', { body: body });
      }).then(function (r) {
        // A queue that took nobody sent nothing: that is a failure, not a success.
        if (!(Number(r.queued) > 0)) throw new Error('Nothing was queued: no recipient has a valid email address.');
        return r.message;
      });
    }
    var opened = state.openCount;
    sent.then(function (message) {
      if (opened !== state.openCount) return;
      f.setStatus(el.status, 'success', message);
      var draftId = state.draftId;
      state.dirty = false;
      state.touched = false;
      if (draftId) {
        // The message left: its draft goes.
        (state.saving || Promise.resolve()).then(function () {
          return f.api('delete_draft', { body: { id: draftId, account_id: Number(el.from.value) || undefined } });
        }).catch(function () { /* the draft stays listed; nothing is lost */ });
      }
      f.toast(message, 'success');
      setTimeout(function () { if (opened === state.openCount) hide(); }, CLOSE_AFTER_SEND_MS);
    }, function (e) {
      if (opened !== state.openCount) return;
      f.setStatus(el.status, 'error', e.message);
    }).then(function () { setSending(false); });
  }

  // ---- proofreading --------------------------------------------------------------------------------

  function proofread() {
    var panel = el.proofPanel;
    f.clear(panel);
    panel.style.display = '';
    panel.appendChild(f.el('div', { className: 'proofread-loading', text: 'Pelago is reading your draft…' }));
    var opened = state.openCount;
    f.api('proofread', { body: { subject: el.subject.value, body: plainText() } }).then(function (r) {
      if (opened !== state.openCount) return;
      f.clear(panel);
      var ok = !!r.is_virtuous;
      var box = f.el('div', { className: 'proofread-result ' + (ok ? 'proofread-approved' : 'proofread-review') }, [
        f.el('div', { className: 'proofread-head' }, [
          f.el('span', { className: 'proofread-avatar proofread-avatar--pelago', text: 'P' }),
          f.el('strong', { text: ok ? 'Looks good to send' : 'Worth another look' }),
          f.el('button', { type: 'button', className: 'proofread-close', 'aria-label': 'Close', text: '×', onclick: closeProofread }),
        ]),
        f.el('p', { className: 'proofread-reasoning', text: String(r.reasoning || '') }),
      ]);
      var suggestion = String(r.suggested_edit || '');
      if (suggestion.trim() !== '') {
        box.appendChild(f.el('div', { className: 'proofread-suggestion' }, [
          f.el('div', { className: 'proofread-suggestion-label', text: 'Suggested version' }),
          f.el('div', { className: 'proofread-suggestion-text', text: suggestion }),
          f.el('button', { type: 'button', className: 'btn-mini proofread-use-btn', text: 'Use this version', onclick: function () {
            var sig = signatureBox();
            setSourceMode(false);
            f.clear(el.body);
            suggestion.split(/\n/).forEach(function (line) {
              el.body.appendChild(f.el('div', {}, [line === '' ? f.el('br') : line]));
            });
            if (sig) el.body.appendChild(sig);
            markChanged();
            closeProofread();
          } }),
        ]));
      }
      panel.appendChild(box);
    }, function (e) {
      if (opened !== state.openCount) return;
      f.clear(panel);
      panel.appendChild(f.el('div', { className: 'proofread-result' }, [
        f.el('div', { className: 'proofread-head' }, [
          f.el('strong', { text: 'Proofreading' }),
          f.el('button', { type: 'button', className: 'proofread-close', 'aria-label': 'Close', text: '×', onclick: closeProofread }),
        ]),
        f.el('div', { className: 'proofread-error', text: e.message }),
      ]));
    });
  }

  function closeProofread() {
    el.proofPanel.style.display = 'none';
    f.clear(el.proofPanel);
  }

  // ---- drafts and outbox lists -------------------------------------------------------------------------

  function showSide(title) {
    el.sideTitle.textContent = title;
    f.clear(el.sideList);
    el.sideList.appendChild(f.el('div', { className: 'compose-side-empty', text: 'Loading…' }));
    el.side.style.display = '';
  }

  function closeSide() { el.side.style.display = 'none'; }

  function listDrafts() {
    showSide('Drafts');
    f.api('get_drafts', { query: { account_id: el.from.value } }).then(function (r) {
      f.clear(el.sideList);
      var rows = r.data || [];
      if (!rows.length) el.sideList.appendChild(f.el('div', { className: 'compose-side-empty', text: 'No saved drafts.' }));
      rows.forEach(function (d) {
        el.sideList.appendChild(f.el('div', { className: 'compose-side-row' }, [
          f.el('button', { type: 'button', className: 'compose-side-open', onclick: function () { reopenDraft(d); } }, [
            f.el('strong', { text: d.subject || '(No Subject)' }),
            f.el('span', { text: (d.to_email || 'No recipient') + ' · ' + localFromUtc(d.updated_at) }),
          ]),
          f.el('button', { type: 'button', className: 'btn-mini danger', text: 'Delete', onclick: function () {
            f.confirm({ title: 'Delete draft?', message: 'The draft "' + (d.subject || '(No Subject)') + '" will be deleted.', confirmText: 'Delete', danger: true })
              .then(function (yes) {
                if (!yes) return null;
                return f.api('delete_draft', { body: { id: Number(d.id), account_id: Number(el.from.value) || undefined } }).then(function () {
                  if (Number(d.id) === state.draftId) state.draftId = 0;
                  listDrafts();
                });
              }).catch(function (e) { f.toast(e.message, 'error'); });
          } }),
        ]));
      });
    }, function (e) {
      f.clear(el.sideList);
      el.sideList.appendChild(f.el('div', { className: 'proofread-error', text: e.message }));
    });
  }

  function reopenDraft(d) {
    var go = function () {
      el.to.value = d.to_email || '';
      el.subject.value = d.subject || '';
      setHtml(d.body_html || '');
      state.draftId = Number(d.id) || 0;
      state.dirty = false;
      state.touched = false;
      closeSide();
      f.setStatus(el.status, '', '');
    };
    if (state.touched && hasContent() && state.draftId !== Number(d.id)) {
      f.confirm({ title: 'Open draft?', message: 'The message you are writing will be replaced by the draft.', confirmText: 'Open draft' })
        .then(function (yes) { if (yes) go(); });
    } else {
      go();
    }
  }

  var STATUS_LABELS = { pending: 'Pending', sending: 'Sending', failed: 'Failed' };

  function listOutbox() {
    showSide('Outbox');
    f.api('list_outbox').then(function (r) {
      f.clear(el.sideList);
      var rows = r.data || [];
      if (!rows.length) el.sideList.appendChild(f.el('div', { className: 'compose-side-empty', text: 'The outbox is empty.' }));
      rows.forEach(function (o) {
        var who = o.to_name ? o.to_name + ' <' + o.to_email + '>' : o.to_email;
        var info = [f.el('strong', { text: o.subject || '(No Subject)' }), f.el('span', { text: who })];
        info.push(f.el('span', { text: o.scheduled_at ? 'Scheduled for ' + localFromUtc(o.scheduled_at) : 'Next outbox pass' }));
        if (o.error) info.push(f.el('span', { className: 'proofread-error', text: o.error }));
        el.sideList.appendChild(f.el('div', { className: 'compose-side-row', dataset: { outboxId: String(o.id) } }, [
          f.el('div', { className: 'compose-side-info' }, info),
          f.el('span', { className: 'outbox-status outbox-status-' + o.status, text: STATUS_LABELS[o.status] || String(o.status) }),
          o.status === 'pending' ? f.el('button', { type: 'button', className: 'btn-mini danger', text: 'Cancel', onclick: function () {
            f.api('delete_outbox', { body: { id: Number(o.id) } }).then(listOutbox, function (e) { f.toast(e.message, 'error'); });
          } }) : null,
        ]));
      });
    }, function (e) {
      f.clear(el.sideList);
      el.sideList.appendChild(f.el('div', { className: 'proofread-error', text: e.message }));
    });
  }

  // ---- opening and closing ------------------------------------------------------------------------------

  function isOpen() { return el.modal && el.modal.style.display !== 'none'; }

  function hide() {
    stopAutosave();
    el.modal.style.display = 'none';
    closeProofread();
    closeSide();
  }

  /** What the user would lose: the fields and text as they stand (formatting and the signature aside). */
  function contentMark() {
    var text = el.source.value;
    if (!state.sourceMode) {
      var copy = el.body.cloneNode(true);
      var sig = copy.querySelector('[' + SIGNATURE_ATTR + ']');
      if (sig) sig.remove();
      text = copy.textContent;
    }
    return JSON.stringify([typedTo(), el.subject.value.trim(), text, state.attachments.length, el.group.value]);
  }

  /** An input event alone (an engine may send one on focus) is no change: the content is compared. */
  function untouched() {
    return !state.touched || state.openedMark === contentMark();
  }

  function attachmentsNote() {
    var n = state.attachments.length;
    return n === 1 ? 'The attached file is not kept with the draft.' : 'The ' + n + ' attached files are not kept with the draft.';
  }

  function requestClose() {
    if (untouched() || !hasContent() || state.sending) { hide(); return; }
    var saved = state.draftId && !state.dirty;
    var lost = state.attachments.length ? ' ' + attachmentsNote() : '';
    f.confirm(saved ? {
      title: 'Close and keep the draft?',
      message: 'Your draft stays saved on this computer; open it again from the Drafts button of the compose window.' + lost,
      confirmText: 'Close, keep draft', cancelText: 'Keep writing', danger: !!lost,
    } : {
      title: 'Discard this message?',
      message: 'What you have written will be lost.',
      confirmText: 'Discard', cancelText: 'Keep writing', danger: true,
    }).then(function (yes) { if (yes) hide(); });
  }

  // ---- the window closing ----------------------------------------------------------------------------

  // The shell asks this page before the window goes, with a cancelable
  // window event: pelago:window-closing (the window manager's close, the
  // caption button) or pelago:session-ending (an exit signal). Holding a
  // message not yet kept, the page cancels it, keeps the message as its
  // draft and asks for the close again; a draft that cannot be saved (the
  // back end locked or gone) is the user's to discard, as with Cancel, unless
  // the session is ending, when nobody is there to answer and the window goes
  // without it.
  var CLOSE_SAVE_LIMIT_MS = 10000;
  var keepingForClose = null; // the message being kept for a close

  /**
   * What the window's close would lose: an open message changed since its
   * last kept draft, still going out, or with files a draft does not keep
   * (a forward nobody changed loses none: they stay in the message it forwards).
   */
  function unkeptForClose() {
    if (!isOpen()) return false;
    return state.sending || (state.attachments.length > 0 && !untouched()) || (hasContent() && !untouched() && (state.dirty || state.savesPending > 0));
  }

  function textUnkept() {
    return hasContent() && !untouched() && (state.dirty || state.savesPending > 0);
  }

  function unlocked() { return !client.isUnlocked || client.isUnlocked(); }

  function within(ms, promise) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { resolve(false); }, ms);
      promise.then(function () { clearTimeout(timer); resolve(true); });
    });
  }

  function sendSettled() {
    return new Promise(function (resolve) {
      (function wait() { if (!state.sending) resolve(); else setTimeout(wait, 100); })();
    });
  }

  /** Resolves true once the window may go. */
  function keepForClose(why) {
    var opened = state.openCount;
    // Locked, the back end has no key to save with: the text is held in the
    // page until the unlock, and the user is asked above the lock screen.
    var kept = sendSettled().then(function () {
      if (opened !== state.openCount || !textUnkept() || !unlocked()) return;
      return saveDraft(true);
    }).then(function () { return state.saving; });
    return within(CLOSE_SAVE_LIMIT_MS, kept).then(function (inTime) {
      if (opened !== state.openCount || !unkeptForClose()) return true;
      var sending = state.sending;
      var locked = !unlocked();
      var textLost = textUnkept();
      // A save still under way at the limit may yet succeed: its result is not known, so nothing is said to have failed.
      var saveRunning = textLost && state.savesPending > 0;
      if (!inTime && !sending && !locked) f.setStatus(el.status, saveRunning ? 'busy' : 'error', saveRunning ? 'The draft is still being saved.' : 'The draft could not be saved in time.');
      if (why === 'session') return true;
      var question = { confirmText: 'Discard', cancelText: 'Keep writing', danger: true, overLock: true };
      if (sending) {
        question.title = 'Discard this message?';
        question.message = 'It is still being sent: if Pelago closes now, it may not go out, and what you have written will be lost.';
      } else if (textLost && locked) {
        question.title = 'Discard the message you are writing?';
        question.message = saveRunning
          ? 'Pelago is locked, and the draft may not have been saved. Keep it and unlock to save it, or discard it and close Pelago.'
          : 'Pelago is locked, so it cannot be saved as a draft. Keep it and unlock to save it, or discard it and close Pelago.';
        question.cancelText = 'Keep it and unlock';
      } else if (saveRunning) {
        question.title = 'Discard this message?';
        question.message = 'The draft is still being saved and may not have been saved: if Pelago closes now, what you have written may be lost.';
      } else if (textLost) {
        question.title = 'Discard this message?';
        question.message = 'The draft could not be saved, so what you have written will be lost if Pelago closes now.';
      } else {
        // The text is kept; only the files would go.
        question.title = 'Close without the attachments?';
        question.message = 'Your text is saved as a draft. ' + attachmentsNote();
        question.confirmText = 'Close without them';
      }
      return f.confirm(question).then(function (yes) {
        if (!yes && !unlocked() && client.focusLockField) client.focusLockField();
        if (yes) hide();
        return yes;
      });
    });
  }

  function onWindowClosing(event) {
    if (!keepingForClose && !unkeptForClose()) return;
    event.preventDefault();
    if (keepingForClose) return;
    var why = event.type === 'pelago:session-ending' ? 'session' : 'user';
    keepingForClose = keepForClose(why).then(function (go) {
      keepingForClose = null;
      if (go) return client.shell('close_window');
    }).catch(function () { keepingForClose = null; });
  }

  function fillSelect(select, rows, first, label, pick) {
    f.clear(select);
    if (first) select.appendChild(f.option('', first));
    rows.forEach(function (r) { select.appendChild(f.option(r.id, label(r), pick(r))); });
  }

  /** Loads the pickers; a failed list leaves its picker empty and says so. */
  function loadLists(keepSignature) {
    var fail = function (e) { f.setStatus(el.status, 'error', e.message); return { data: [] }; };
    var accounts = f.api('list_accounts').then(function (r) {
      state.accountsLoaded = true;
      return r;
    }).catch(fail).then(function (r) {
      var rows = r.data || [];
      var active = rows.filter(function (a) { return Number(a.is_active) === 1; })[0] || rows[0];
      fillSelect(el.from, rows, null, function (a) { return a.label && a.label !== a.email ? a.label + ' <' + a.email + '>' : a.email; },
        function (a) { return a === active; });
    });
    var contacts = f.api('list_contacts').catch(fail).then(function (r) {
      f.clear(el.datalist);
      (r.data || []).forEach(function (c) {
        var o = document.createElement('option');
        o.value = c.name ? c.name + ' <' + c.email + '>' : c.email;
        el.datalist.appendChild(o);
      });
    });
    var groups = f.api('list_groups').catch(fail).then(function (r) {
      fillSelect(el.group, r.data || [], 'Send to a contact group…', function (g) { return g.name + ' (' + g.member_count + ')'; }, function () { return false; });
    });
    var signatures = f.api('list_signatures').catch(fail).then(function (r) {
      state.signatures = r.data || [];
      fillSelect(el.signature, state.signatures, 'No signature', function (s) { return s.name + (Number(s.is_default) === 1 ? ' (default)' : ''); },
        function (s) { return Number(s.is_default) === 1; });
      if (!keepSignature) placeSignature(selectedSignatureHtml());
    });
    var templates = f.api('list_templates').catch(fail).then(function (r) {
      state.templates = r.data || [];
      fillSelect(el.template, state.templates, 'No template', function (t) { return t.name; }, function () { return false; });
    });
    var prefs = f.api('get_settings').catch(function () { return { data: {} }; }).then(function (r) {
      settings = Object.assign({ has_gemini_key: false, max_request_bytes: 0 }, r.data || {});
      el.proofBtn.style.display = settings.has_gemini_key ? '' : 'none';
    });
    return Promise.all([accounts, contacts, groups, signatures, templates, prefs]);
  }

  /** Opens compose with the To field, subject, body HTML, title and a forward's files given (each may be empty). */
  function openComposeModal(to, subject, html, title, files) {
    if (!el.modal) return Promise.resolve();
    stopAutosave();
    var openCount = (state.openCount || 0) + 1;
    state = freshState();
    state.openCount = openCount;
    el.title.textContent = title || FALLBACK_TITLE;
    el.to.value = to || '';
    el.subject.value = subject || '';
    el.group.value = '';
    el.scheduleToggle.checked = false;
    el.scheduleAt.value = '';
    showSchedule(false);
    setHtml(html || '');
    renderAttachments();
    f.setStatus(el.status, '', '');
    closeProofread();
    closeSide();
    setSending(false);
    el.modal.style.display = 'flex';
    var ready = loadLists(state.sourceMode);
    state.openedMark = contentMark(); // the prefilled message is the untouched state
    (el.to.value ? el.body : el.to).focus();
    addForwarded(files, ready);
    return ready;
  }

  /**
   * A link in the editor is text being written: a click never follows it.
   * Ctrl, Shift or a middle click asks to open it, through Link Protection
   * like any link from mail (quoted links came from a sender).
   */
  function onEditorLink(e) {
    var a = window.PelagoLinkProtection.linkAt(e.target, e.clientX, e.clientY);
    if (!a || !el.body.contains(a)) return;
    e.preventDefault();
    var asked = e.type === 'auxclick' ? e.button === 1 : e.ctrlKey || e.metaKey || e.shiftKey;
    if (!asked) return;
    var lp = window.PelagoLinkProtection;
    var href = a.getAttribute('href') || '';
    lp.shownText(a, e.clientX, e.clientY, lp.captureView, lp.captureLimitMs).then(function (text) {
      window.dispatchEvent(new CustomEvent('pelago:native-context-menu', {
        detail: { action: 'open-link', href: href, text: text }, cancelable: true,
      }));
    });
  }

  // ---- start-up -----------------------------------------------------------------------------------------

  function wire() {
    el.modal = byId('mail-compose-modal');
    if (!el.modal) return;
    el.title = byId('compose-modal-title');
    el.form = byId('form-compose-mail');
    el.from = byId('compose-from-select');
    el.to = byId('compose-to');
    el.datalist = byId('contacts-list');
    el.group = byId('compose-group-select');
    el.subject = byId('compose-subject');
    el.body = byId('compose-body');
    el.source = byId('compose-html-source');
    el.htmlBtn = byId('btn-compose-html');
    el.attachInput = byId('compose-attachment-input');
    el.dropzone = byId('compose-attachment-dropzone');
    el.attachList = byId('compose-attachment-list');
    el.signature = byId('compose-signature-select');
    el.template = byId('compose-template-select');
    el.scheduleToggle = byId('compose-schedule-toggle');
    el.scheduleAt = byId('compose-schedule-at');
    el.schedulePick = byId('btn-compose-schedule-pick');
    el.status = byId('compose-status');
    el.proofBtn = byId('btn-proofread-compose');
    el.saveDraft = byId('btn-save-draft');
    el.send = byId('btn-send-compose');
    el.proofPanel = byId('compose-proofread-panel');
    el.side = byId('compose-side-panel');
    el.sideTitle = byId('compose-side-title');
    el.sideList = byId('compose-side-list');

    document.querySelectorAll('#compose-toolbar [data-cmd]').forEach(function (b) {
      b.addEventListener('mousedown', function (e) { e.preventDefault(); }); // keep the editor's selection
      b.addEventListener('click', function () {
        if (state.sourceMode) return;
        var cmd = b.getAttribute('data-cmd');
        if (cmd === 'createLink') {
          var range = window.getSelection().rangeCount ? window.getSelection().getRangeAt(0).cloneRange() : null;
          f.prompt({ title: 'Insert link', message: 'Link address (https://, http:// or mailto:)', placeholder: 'https://', confirmText: 'Insert' }).then(function (url) {
            var u = (url || '').trim();
            if (!u) return;
            if (!/^(https?:\/\/|mailto:)/i.test(u)) {
              f.setStatus(el.status, 'error', 'A link must start with https://, http:// or mailto:.');
              return;
            }
            el.body.focus();
            if (range) { var sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range); }
            document.execCommand('createLink', false, u);
            markChanged();
          });
          return;
        }
        el.body.focus();
        document.execCommand(cmd, false, b.getAttribute('data-value') || null);
        markChanged();
      });
    });
    el.htmlBtn.addEventListener('click', toggleSource);
    el.body.addEventListener('click', onEditorLink, true);
    el.body.addEventListener('click', onEditorClick);
    el.body.addEventListener('auxclick', onEditorLink, true);
    [el.to, el.subject, el.body, el.source].forEach(function (n) { n.addEventListener('input', markChanged); });
    el.body.addEventListener('paste', function (e) {
      // Pasted HTML enters sanitised, like every other HTML.
      var data = e.clipboardData;
      if (!data) return;
      var html = data.getData('text/html');
      if (!html) return;
      e.preventDefault();
      document.execCommand('insertHTML', false, editorHtmlOf(html));
    });
    el.group.addEventListener('change', markChanged);
    el.signature.addEventListener('change', onSignatureChange);
    el.template.addEventListener('change', onTemplateChange);
    el.scheduleToggle.addEventListener('change', function () { showSchedule(el.scheduleToggle.checked); });
    // A click in the field is for typing: WebKitGTK would open its calendar,
    // which then takes every key typed. The calendar has its own button.
    el.scheduleAt.addEventListener('DOMActivate', function (e) { e.preventDefault(); });
    el.schedulePick.addEventListener('click', function () {
      try {
        el.scheduleAt.showPicker();
      } catch (e) {
        el.scheduleAt.focus(); // no picker here: the field takes typing all the same
      }
    });
    el.attachInput.addEventListener('change', function () { addFiles(el.attachInput.files); el.attachInput.value = ''; });
    el.dropzone.addEventListener('dragover', function (e) { e.preventDefault(); el.dropzone.classList.add('dragging'); });
    el.dropzone.addEventListener('dragleave', function () { el.dropzone.classList.remove('dragging'); });
    el.dropzone.addEventListener('drop', function (e) {
      e.preventDefault();
      el.dropzone.classList.remove('dragging');
      if (e.dataTransfer) addFiles(e.dataTransfer.files);
    });
    el.form.addEventListener('submit', function (e) { e.preventDefault(); });
    el.form.addEventListener('keydown', onKey);
    el.send.addEventListener('click', send);
    el.saveDraft.addEventListener('click', function () { saveDraft(false); });
    byId('btn-cancel-compose').addEventListener('click', requestClose);
    byId('btn-close-compose').addEventListener('click', requestClose);
    el.proofBtn.addEventListener('click', proofread);
    byId('btn-compose-show-drafts').addEventListener('click', listDrafts);
    byId('btn-compose-show-outbox').addEventListener('click', listOutbox);
    byId('btn-compose-side-close').addEventListener('click', closeSide);
    var rail = byId('btn-compose-rail');
    if (rail) rail.addEventListener('click', function () { openComposeModal('', '', '', ''); });
    window.addEventListener('pelago:window-closing', onWindowClosing);
    window.addEventListener('pelago:session-ending', onWindowClosing);
    // A log-out saves the message while the key is still there; text left
    // unsaved at a lock (a 401) stays in the page and is saved at the unlock.
    if (client.beforeLock) client.beforeLock(keepBeforeLock);
    window.addEventListener('pelago:unlocked', function () { if (isOpen() && textUnkept() && !state.sending) saveDraft(true); });
  }

  function keepBeforeLock() {
    if (!isOpen() || state.sending || !textUnkept()) return state.saving;
    return saveDraft(true);
  }

  client.openComposeModal = openComposeModal;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
