/* The signature's ways out: the standalone document, that document as a
 * downloaded file, and a rich copy (HTML and plain text) to the clipboard.
 * Publishes window.ExportPipeline. */
(function () {
  'use strict';


  /**
   * The text a reader sees in the signature: no style rules, no comments, no
   * tags, character references decoded, white space collapsed. The markup is
   * parsed into an inert document, so nothing in it loads or runs.
   */
  function plainTextOf(html) {
    var doc = new DOMParser().parseFromString('<!DOCTYPE html><html><body>' + html + '</body></html>', 'text/html');
    var parts = [];
    (function walk(node) {
      for (var child = node.firstChild; child; child = child.nextSibling) {
        if (child.nodeType === 3) {
          parts.push(child.nodeValue);
        } else if (child.nodeType === 1) {
          var tag = child.tagName;
          if (tag === 'STYLE' || tag === 'SCRIPT' || tag === 'TEMPLATE') continue;
          if (tag === 'IMG') {
            parts.push(' ');
            continue;
          }
          walk(child);
          if (tag === 'TD' || tag === 'TR' || tag === 'TABLE' || tag === 'BR' || tag === 'DIV') parts.push(' ');
        }
      }
    })(doc.body);
    return parts.join('').replace(/\u00A0/g, ' ').replace(/\s+/g, ' ').trim();
  }

  function cleanedName(state) {
    var p = state && state.signatureProfile && typeof state.signatureProfile === 'object' ? state.signatureProfile : {};
    var name = typeof p.fullName === 'string' && p.fullName !== '' ? p.fullName : 'Signature';
    return name.replace(/[^A-Za-z0-9_-]/g, '_');
  }

  function copyByCommand(html) {
    var holder = document.createElement('div');
    holder.style.position = 'fixed';
    holder.style.left = '-9999px';
    holder.style.top = '0';
    var ok = false;
    try {
      // The signature is our own rendering, its user texts escaped by the engine.
      holder.innerHTML = html;
      document.body.appendChild(holder);
      var range = document.createRange();
      range.selectNodeContents(holder);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      ok = document.execCommand('copy') === true;
    } catch (e) {
      console.error('Clipboard fallback failed:', e);
      ok = false;
    } finally {
      try { window.getSelection().removeAllRanges(); } catch (e) { /* no selection */ }
      if (holder.parentNode) holder.parentNode.removeChild(holder);
    }
    return ok;
  }

  var ExportPipeline = {
    generateSignatureHtml: function (templateId, state) {
      return window.buildStandaloneSignatureFile(templateId, state);
    },

    /**
     * Offers the standalone document as a file through the save dialog (a
     * download in a plain browser). Resolves with its name once written or
     * offered, null when the user cancelled; rejects when it could not be saved.
     */
    downloadSignatureFile: function (templateId, state) {
      var fileName = 'Pelago_Signature_' + cleanedName(state) + '.html';
      return Promise.resolve().then(function () {
        var html = ExportPipeline.generateSignatureHtml(templateId, state);
        return window.PelagoFiles.save(new TextEncoder().encode(html), {
          name: fileName, title: 'Save Signature', type: 'text/html;charset=utf-8',
          filters: [{ name: 'HTML', extensions: ['html'] }],
        });
      }).then(function (done) {
        return done ? fileName : null;
      }, function (e) {
        console.error('Signature download failed:', e);
        throw e;
      });
    },

    copySignatureToClipboard: function (templateId, state) {
      var html = window.renderSignatureHtml(templateId, state);
      var clip = navigator.clipboard;
      var Item = window.ClipboardItem;
      if (!clip || typeof clip.write !== 'function' || typeof Item !== 'function') {
        return Promise.resolve(copyByCommand(html));
      }
      return Promise.resolve().then(function () {
        var item = new Item({
          'text/html': new Blob([html], { type: 'text/html' }),
          'text/plain': new Blob([plainTextOf(html)], { type: 'text/plain' }),
        });
        return clip.write([item]);
      }).then(function () {
        return true;
      }, function (e) {
        console.error('Clipboard API copy failed, using fallback:', e);
        return copyByCommand(html);
      });
    },

    plainTextOf: plainTextOf,
  };

  window.ExportPipeline = ExportPipeline;
})();
