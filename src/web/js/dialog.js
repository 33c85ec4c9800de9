/* Themed dialogs: the page's own confirmation, notice and input boxes, drawn
 * with the design tokens. Publishes window.PelagoDialog (confirm, alert,
 * prompt, closeActive); every operation returns a promise of the answer.
 *
 * A message is text: subjects and sender names flow into it. A caller that
 * means HTML passes it as `messageHtml` (sanitised when DOMPurify is loaded,
 * shown as text when it is not). At most one dialog is on screen; one that
 * is replaced while open settles with its cancel result, one replaced while
 * closing with the result it was closing with. */
(function () {
  'use strict';

  var CLOSE_DELAY = 180;
  var ICON_SPRITE = '#icon-';
  var ICONS = { trash: 'trash-2', error: 'x-circle', success: 'check-circle', prompt: 'edit-3' };

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#039;');
  }

  function iconSvg(key) {
    return '<svg viewBox="0 0 24 24" aria-hidden="true"><use href="' + ICON_SPRITE + (ICONS[key] || 'help-circle') + '"/></svg>';
  }

  function opts(input, defaults) {
    var o = typeof input === 'string' ? { message: input } : (input && typeof input === 'object' ? input : {});
    var out = {};
    Object.keys(defaults).forEach(function (k) { out[k] = o[k] === undefined || o[k] === null ? defaults[k] : o[k]; });
    out.messageHtml = typeof o.messageHtml === 'string' ? o.messageHtml : null;
    return out;
  }

  function fillMessage(el, o) {
    if (o.messageHtml !== null) {
      if (window.DOMPurify && typeof window.DOMPurify.sanitize === 'function') {
        el.innerHTML = window.DOMPurify.sanitize(o.messageHtml);
      } else {
        el.textContent = o.messageHtml;
      }
    } else {
      el.textContent = String(o.message);
    }
  }

  function hasMessage(o) {
    return o.messageHtml !== null ? o.messageHtml !== '' : String(o.message) !== '';
  }

  function PelagoDialogManager() {
    this.activeDialog = null;
    this._abort = null; // settles the recorded dialog when it is replaced
  }

  PelagoDialogManager.prototype.closeActive = function () {
    var dialog = this.activeDialog;
    if (!dialog) return;
    var abort = this._abort;
    this.activeDialog = null;
    this._abort = null;
    if (dialog.parentNode) dialog.parentNode.removeChild(dialog);
    if (abort) abort();
  };

  /* shape: {kind, title, iconKey, danger, buttons: [{id, cls, text, result}],
   * cancelResult, focusId, input: {value, placeholder, type}|null, message opts} */
  PelagoDialogManager.prototype._show = function (shape) {
    var self = this;
    this.closeActive();

    var backdrop = document.createElement('div');
    backdrop.className = 'pelago-dialog-backdrop';
    // A question asked while the page is locked is drawn above the lock screen.
    if (shape.overLock) backdrop.classList.add('pelago-dialog-over-lock');
    var html = '<div class="pelago-dialog-card" role="dialog" aria-modal="true" aria-labelledby="pdialog-title">'
      + '<div class="pelago-dialog-header">'
      + '<div class="pelago-dialog-icon ' + (shape.danger ? 'danger' : 'gold') + '">' + iconSvg(shape.iconKey) + '</div>'
      + '<div class="pelago-dialog-header-text"><h3 class="pelago-dialog-title" id="pdialog-title">' + escapeHtml(shape.title) + '</h3></div>'
      + '</div><div class="pelago-dialog-body">'
      + (shape.showMessage ? '<div class="pelago-dialog-message"></div>' : '');
    if (shape.input) {
      html += '<div class="pelago-dialog-input-wrap"><input class="pelago-dialog-input input-text" id="pdialog-input" autocomplete="off"'
        + ' type="' + escapeHtml(shape.input.type) + '" value="' + escapeHtml(shape.input.value) + '"'
        + ' placeholder="' + escapeHtml(shape.input.placeholder) + '"></div>';
    }
    html += '</div><div class="pelago-dialog-actions">';
    shape.buttons.forEach(function (b) {
      html += '<button type="button" class="pelago-dialog-btn ' + b.cls + '" id="' + b.id + '">' + escapeHtml(b.text) + '</button>';
    });
    html += '</div></div>';
    backdrop.innerHTML = html;
    if (shape.showMessage) fillMessage(backdrop.querySelector('.pelago-dialog-message'), shape.message);
    var card = backdrop.firstChild;
    var input = backdrop.querySelector('#pdialog-input');

    return new Promise(function (resolve) {
      var settled = false;
      var closing = false;
      function settle(result) {
        if (settled) return;
        settled = true;
        resolve(result);
      }
      function stopKeys() {
        document.removeEventListener('keydown', onKey, true);
        if (input) input.removeEventListener('keydown', onKey);
      }
      function close(result) {
        if (closing) return;
        closing = true;
        stopKeys();
        backdrop.classList.remove('visible');
        setTimeout(function () {
          if (backdrop.parentNode) backdrop.parentNode.removeChild(backdrop);
          if (self.activeDialog === backdrop) { self.activeDialog = null; self._abort = null; }
          settle(result);
        }, CLOSE_DELAY);
      }
      function onKey(event) {
        if (closing) return;
        if (event.key === 'Escape') {
          event.preventDefault();
          close(shape.cancelResult);
        } else if (event.key === 'Enter' && shape.enterResult) {
          event.preventDefault();
          close(shape.enterResult(input));
        }
      }

      shape.buttons.forEach(function (b) {
        backdrop.querySelector('#' + b.id).addEventListener('click', function () { close(b.result(input)); });
      });
      backdrop.addEventListener('click', function (event) {
        if (!card.contains(event.target)) close(shape.cancelResult);
      });
      document.addEventListener('keydown', onKey, true);
      if (input) input.addEventListener('keydown', onKey);

      document.body.appendChild(backdrop);
      self.activeDialog = backdrop;
      // Replaced while open: the cancel result. Replaced while closing: the
      // timer above still settles it with the result it was closing with.
      self._abort = function () {
        if (!closing) { closing = true; stopKeys(); settle(shape.cancelResult); }
      };
      requestAnimationFrame(function () {
        if (closing) return;
        backdrop.classList.add('visible');
        // Only once shown: a hidden element takes no focus.
        var focus = backdrop.querySelector('#' + shape.focusId);
        if (focus) {
          focus.focus();
          if (focus === input) input.select();
        }
      });
    });
  };

  PelagoDialogManager.prototype.confirm = function (options) {
    var o = opts(options, {
      title: 'Confirm Action', message: 'Are you sure you want to continue?', confirmText: 'Confirm',
      cancelText: 'Cancel', danger: false, icon: null, overLock: false,
    });
    var danger = !!o.danger;
    return this._show({
      title: o.title, danger: danger, iconKey: danger ? 'trash' : (o.icon || 'question'),
      message: o, showMessage: true, input: null,
      buttons: [
        { id: 'pdialog-btn-cancel', cls: 'pelago-dialog-btn-cancel', text: o.cancelText, result: function () { return false; } },
        { id: 'pdialog-btn-confirm', cls: danger ? 'pelago-dialog-btn-danger' : 'pelago-dialog-btn-confirm', text: o.confirmText,
          result: function () { return true; } },
      ],
      cancelResult: false, enterResult: null, focusId: danger ? 'pdialog-btn-cancel' : 'pdialog-btn-confirm', overLock: !!o.overLock,
    });
  };

  PelagoDialogManager.prototype.alert = function (options) {
    var o = opts(options, { title: 'Notice', message: '', okText: 'OK', type: 'info' });
    var type = String(o.type);
    return this._show({
      title: o.title, danger: type === 'error', iconKey: type, message: o, showMessage: true, input: null,
      buttons: [{ id: 'pdialog-btn-ok', cls: 'pelago-dialog-btn-confirm', text: o.okText, result: function () { return undefined; } }],
      cancelResult: undefined, enterResult: function () { return undefined; }, focusId: 'pdialog-btn-ok',
    });
  };

  PelagoDialogManager.prototype.prompt = function (options) {
    var o = opts(options, {
      title: 'Input Required', message: '', defaultValue: '', placeholder: '', inputType: 'text',
      confirmText: 'OK', cancelText: 'Cancel',
    });
    var fieldText = function (input) { return input.value; };
    return this._show({
      title: o.title, danger: false, iconKey: 'prompt', message: o, showMessage: hasMessage(o),
      input: { value: o.defaultValue, placeholder: o.placeholder, type: o.inputType },
      buttons: [
        { id: 'pdialog-btn-cancel', cls: 'pelago-dialog-btn-cancel', text: o.cancelText, result: function () { return null; } },
        { id: 'pdialog-btn-confirm', cls: 'pelago-dialog-btn-confirm', text: o.confirmText, result: fieldText },
      ],
      cancelResult: null, enterResult: fieldText, focusId: 'pdialog-input',
    });
  };

  window.PelagoDialog = new PelagoDialogManager();
})();
