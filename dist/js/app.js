/* The mail page's frame: switching between the mail view and the full-width
 * views (signature designer, template editor, settings), the template
 * editor's frame and its messages, the compose_template start, and the toast.
 * Publishes window.showToast. */
(function () {
  'use strict';

  // ---- toast ----------------------------------------------------------------

  var TOAST_LOOKS = {
    success: { background: 'linear-gradient(135deg, #221F1C 0%, #0E2356 100%)', border: '1px solid #C5A059' },
    error: { background: 'rgba(138, 21, 27, 0.95)', border: '1px solid #ff4444' },
    info: { background: 'linear-gradient(135deg, #1E293B 0%, #0F172A 100%)', border: '1px solid #38BDF8' },
  };

  function showToast(message, type, duration) {
    var kind = type === undefined ? 'success' : type;
    // Any other type gets the info look: white text on no background would vanish on a light page.
    var look = Object.prototype.hasOwnProperty.call(TOAST_LOOKS, kind) ? TOAST_LOOKS[kind] : TOAST_LOOKS.info;
    var time = typeof duration === 'number' && duration >= 0 ? duration : 3200;
    var toast = document.createElement('div');
    toast.className = 'pelago-toast';
    toast.setAttribute('role', 'status');
    toast.textContent = message === undefined || message === null ? '' : String(message);
    var s = toast.style;
    s.position = 'fixed';
    s.bottom = '30px';
    s.right = '30px';
    s.padding = '12px 24px';
    s.borderRadius = '8px';
    s.font = "600 14px 'Inter', -apple-system, sans-serif";
    s.color = '#fff';
    s.backdropFilter = 'blur(10px)';
    s.webkitBackdropFilter = 'blur(10px)';
    s.zIndex = '99999';
    s.boxShadow = '0 10px 30px rgba(0,0,0,0.2)';
    s.opacity = '0';
    s.transform = 'translateY(20px)';
    s.transition = 'all 0.3s ease';
    s.background = look.background;
    s.border = look.border;
    document.body.appendChild(toast);
    requestAnimationFrame(function () {
      s.opacity = '1';
      s.transform = 'translateY(0)';
    });
    setTimeout(function () {
      s.opacity = '0';
      s.transform = 'translateY(20px)';
      setTimeout(function () { if (toast.parentNode) toast.parentNode.removeChild(toast); }, 300);
    }, time);
  }
  window.showToast = showToast;

  // ---- views ------------------------------------------------------------------

  var COMPOSE_SUBJECT = 'Responsive Email Campaign';
  var COMPOSE_TITLE = 'New Responsive Campaign';
  var EDITOR_COVER_DELAY = 400;
  var PENDING_TEMPLATE_DELAY = 500;

  var el = {};

  function byId(id) { return document.getElementById(id); }

  function hideAllSpecialViews() {
    [el.settings, el.signatures, el.mosaico].forEach(function (v) { if (v) v.style.display = 'none'; });
    if (el.grid) el.grid.classList.remove('in-settings-mode');
    var flyout = byId('rail-categories-flyout');
    if (flyout) flyout.classList.remove('show');
    document.querySelectorAll('.pelago-icon-rail .rail-icon-btn').forEach(function (b) { b.classList.remove('active'); });
  }

  function markActive(id) {
    var b = byId(id);
    if (b) b.classList.add('active');
  }

  function setMailPanes(display) {
    [el.sidebar, el.list, el.reader].forEach(function (p) { if (p) p.style.display = display; });
  }

  function showMailView() {
    hideAllSpecialViews();
    markActive('rail-btn-mail');
    setMailPanes(''); // the width rules decide again
  }

  function enterSpecialView(buttonId) {
    hideAllSpecialViews();
    markActive(buttonId);
    setMailPanes('none');
    if (el.grid) el.grid.classList.add('in-settings-mode');
  }

  function showSignaturesView() {
    enterSpecialView('rail-btn-signatures');
    if (el.signatures) el.signatures.style.display = 'grid';
    if (window.brandState && typeof window.brandState.get === 'function' && typeof window.updateDomFromState === 'function') {
      window.updateDomFromState(window.brandState.get());
    }
  }

  function setCover(shown) {
    if (el.cover) el.cover.style.display = shown ? 'flex' : 'none';
  }

  function showMosaicoView() {
    enterSpecialView('rail-btn-mosaico');
    if (el.mosaico) el.mosaico.style.display = 'block';
    if (!el.frame) return;
    var theme = document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
    var address = './mosaico/editor.html?theme=' + theme + '&v=2';
    if (el.frame.getAttribute('src') !== address) {
      setCover(true);
      el.frame.setAttribute('src', address);
    } else {
      setCover(false);
    }
  }

  function openCompose(html) {
    var client = window.webmailClient;
    if (client && typeof client.openComposeModal === 'function') {
      client.openComposeModal('', COMPOSE_SUBJECT, html, COMPOSE_TITLE);
    }
  }

  // ---- cross-frame messages -----------------------------------------------------

  // Only the template editor, in our frame or in a window this page opened,
  // and only from our own origin: a message body or a foreign frame must not
  // put HTML into compose.
  function fromTemplateEditor(event) {
    if (event.origin !== location.origin || !event.source) return false;
    if (el.frame && event.source === el.frame.contentWindow) return true;
    try {
      return event.source !== window && event.source.opener === window;
    } catch (e) {
      return false;
    }
  }

  function onMessage(event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || typeof data.type !== 'string') return;
    if (!fromTemplateEditor(event)) return;
    switch (data.type) {
      case 'PELAGO_INSERT_TEMPLATE':
        showMailView();
        openCompose(typeof data.html === 'string' ? data.html : '');
        break;
      case 'PELAGO_BACK_TO_MAIL':
        showMailView();
        break;
      case 'PELAGO_MOSAICO_READY':
        setCover(false);
        break;
      default:
        break;
    }
  }

  // ---- start-up -------------------------------------------------------------------

  function on(id, handler) {
    var b = byId(id);
    if (b) b.addEventListener('click', handler);
  }

  function readPendingTemplate() {
    try {
      return window.localStorage.getItem('pelago_pending_template_html') || '';
    } catch (e) {
      return '';
    }
  }

  function start() {
    el.grid = document.querySelector('.pelago-app-container');
    el.sidebar = byId('pelago-folders-sidebar');
    el.list = byId('pelago-list-pane');
    el.reader = byId('pelago-reader-pane');
    el.signatures = byId('pelago-signatures-view');
    el.mosaico = byId('pelago-mosaico-view');
    el.settings = byId('pelago-settings-view');
    el.cover = byId('mosaico-loading-overlay');
    el.frame = byId('mosaico-iframe');

    if (el.frame) {
      el.frame.addEventListener('load', function () {
        setTimeout(function () { setCover(false); }, EDITOR_COVER_DELAY);
      });
    }
    on('rail-btn-mail', showMailView);
    on('rail-btn-signatures', showSignaturesView);
    on('rail-btn-mosaico', showMosaicoView);
    on('btn-sig-back-to-mail', showMailView);
    on('btn-compose-open-mosaico', function () {
      var compose = byId('mail-compose-modal');
      if (compose) compose.style.display = 'none';
      showMosaicoView();
    });
    window.addEventListener('message', onMessage);

    var params = new URLSearchParams(location.search);
    if (params.get('action') === 'compose_template') {
      var pending = readPendingTemplate();
      if (pending && window.webmailClient) {
        setTimeout(function () {
          openCompose(pending);
          try { window.localStorage.removeItem('pelago_pending_template_html'); } catch (e) { /* storage gone */ }
        }, PENDING_TEMPLATE_DELAY);
      }
    }
  }

  function whenLoaded() {
    var state = window.brandState;
    var ready = state && typeof state.init === 'function' ? Promise.resolve().then(function () { return state.init(); }) : Promise.resolve();
    ready.catch(function (e) { console.warn('[Pelago] designer state did not start:', e); }).then(start);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', whenLoaded);
  } else {
    whenLoaded();
  }
})();
