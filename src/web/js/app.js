/* The mail page's frame: switching between the mail view and the full-width
 * views (signature designer, template editor, settings), the template
 * editor's frame and its messages, the compose_template start, the toast,
 * and the signature designer's controller.
 * Publishes window.showToast and window.updateDomFromState. */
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
    var address = './mosaico/editor.html?theme=' + theme + '&v=2' + (editorKey ? '#' + editorKey : '');
    if (el.frame.getAttribute('src') !== address) {
      setCover(true);
      el.frame.setAttribute('src', address);
    } else {
      setCover(false);
    }
  }

  function bindEditorFrame(frame) {
    frame.addEventListener('load', function () {
      setTimeout(function () { setCover(false); }, EDITOR_COVER_DELAY);
    });
  }

  // The edit the editor had open when it was unloaded, opened again on the next visit.
  var editorKey = '';

  // Nothing the user designed goes with the unloaded editor: the library's
  // own local save writes the design under its edit's key first.
  function keepDesign() {
    try {
      var win = el.frame.contentWindow;
      var vm = win && win.mosaicoVM;
      if (!vm || !vm.save || typeof vm.save.execute !== 'function') return;
      vm.save.execute();
      var key = String(win.location.hash || '').replace(/^#/, '');
      if (/^[0-9a-z]{7}$/.test(key)) editorKey = key;
    } catch (e) {
      console.warn('[editor] the design could not be kept:', e);
    }
  }

  // A new empty frame in the old one's place: the editor's document and all
  // it holds go, without a navigation the page's policy would have to admit.
  function unloadEditor() {
    keepDesign();
    var fresh = el.frame.cloneNode(false);
    fresh.removeAttribute('src');
    el.frame.parentNode.replaceChild(fresh, el.frame);
    el.frame = fresh;
    bindEditorFrame(fresh);
    var client = window.webmailClient;
    if (client && typeof client.releaseMemory === 'function') client.releaseMemory();
  }

  function openCompose(html) {
    var client = window.webmailClient;
    if (client && typeof client.openComposeModal === 'function') {
      client.openComposeModal('', COMPOSE_SUBJECT, html, COMPOSE_TITLE);
    }
  }

  // ---- theme ---------------------------------------------------------------------

  function storedTheme() {
    try { return window.localStorage.getItem('pelago_theme') === 'dark' ? 'dark' : 'light'; } catch (e) { return 'light'; }
  }

  function applyTheme(theme) {
    if (theme === 'dark') document.documentElement.setAttribute('data-theme', 'dark');
    else document.documentElement.removeAttribute('data-theme');
  }

  function toggleTheme() {
    var next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    applyTheme(next);
    try { window.localStorage.setItem('pelago_theme', next); } catch (e) { /* the theme lasts this session */ }
    tellShellTheme(next);
  }

  /** The desktop shell draws its window and our starting page in the theme shown here, at the next start too. */
  function tellShellTheme(theme) {
    var client = window.webmailClient;
    if (!window.__PELAGO_BRIDGE__ || !client || typeof client.shell !== 'function') return;
    client.shell('set_theme', { theme: theme }).catch(function (e) {
      console.warn('[Pelago] the shell did not keep the theme:', e.message);
    });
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

  // ---- signature designer ---------------------------------------------------------
  // Every control writes into the designer state; one subscriber redraws the
  // whole view from it. Values the state's load would drop are refused as
  // they are typed, with the reason beside the field.

  var DESIGNER_FIELDS = [
    // element id, profile field (or top-level colour), event
    ['sig-full-name', 'fullName', 'input'],
    ['sig-name-emoji', 'nameEmoji', 'input'],
    ['sig-name-emoji-pos', 'nameEmojiPosition', 'change'],
    ['sig-job-title', 'jobTitle', 'input'],
    ['sig-company', 'company', 'input'],
    ['sig-tagline', 'tagline', 'input'],
    ['sig-email', 'email', 'input'],
    ['sig-phone', 'phone', 'input'],
    ['sig-website', 'website', 'input'],
    ['sig-website-2', 'website2', 'input'],
    ['sig-location', 'location', 'input'],
    ['sig-disclaimer', 'disclaimer', 'input'],
    ['sig-avatar-url', 'avatarUrl', 'input'],
    ['sig-logo-url', 'logoUrl', 'input'],
    ['sig-banner-url', 'bannerUrl', 'input'],
    ['sig-social-display-type', 'socialDisplayType', 'change'],
  ];
  var DESIGNER_SWITCHES = [['sig-show-avatar', 'showAvatar'], ['sig-avatar-border', 'avatarBorder'], ['sig-show-logo', 'showLogo']];
  var DESIGNER_COLOURS = [
    ['sig-color-primary', 'brandColorPrimary', '#0E2356'], ['sig-color-secondary', 'brandColorSecondary', '#C5A059'],
    ['sig-color-text', 'brandColorText', '#332F2A'], ['sig-color-bg', 'brandColorBackground', '#FCFAF6'],
  ];
  var SOCIAL_PLATFORMS = [
    { id: 'facebook', name: 'Facebook', icon: '\uD83C\uDF10', placeholder: 'https://facebook.com/username' },
    { id: 'linkedin', name: 'LinkedIn', icon: '\uD83D\uDCBC', placeholder: 'https://linkedin.com/in/username' },
    { id: 'x', name: 'X / Twitter', icon: '\uD83D\uDC26', placeholder: 'https://x.com/username' },
    { id: 'instagram', name: 'Instagram', icon: '\uD83D\uDCF8', placeholder: 'https://instagram.com/username' },
    { id: 'youtube', name: 'YouTube', icon: '\u25B6\uFE0F', placeholder: 'https://youtube.com/@channel' },
    { id: 'github', name: 'GitHub', icon: '\uD83D\uDC19', placeholder: 'https://github.com/username' },
    { id: 'threads', name: 'Threads', icon: '\uD83E\uDDF5', placeholder: 'https://threads.net/@username' },
    { id: 'whatsapp', name: 'WhatsApp', icon: '\uD83D\uDCAC', placeholder: 'https://wa.me/phonenumber' },
  ];
  var COPY_LABEL = 'Copy Signature';
  var COPIED_DELAY = 2000;
  // The preview's own document: its policy admits the images the user chose (page policy does not).
  var PREVIEW_PAGE = './preview-frame.html';

  var preview = { frame: null, ready: false, html: '' };

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
  }

  function currentState() {
    return window.brandState.get();
  }

  /** Marks a value the next load of the designer would drop; it is used all the same until then. */
  function showProblem(input, problem) {
    var text = problem ? 'Not kept when the designer opens again: ' + problem : '';
    if (problem) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
    input.title = text;
    var note = document.querySelector('.sig-field-problem[data-for="' + input.id + '"]');
    if (note) note.textContent = text;
  }

  /** Writes one typed profile value as typed: the preview follows every key (the renderer makes it safe). */
  function writeProfileField(input, field) {
    var value = input.value;
    var problem = typeof window.profileFieldProblem === 'function' ? window.profileFieldProblem(field, value) : null;
    showProblem(input, problem);
    var partial = {};
    partial[field] = value;
    window.brandState.updateProfile(partial);
  }

  function setValue(input, value) {
    if (!input || input.value === value) return;
    input.value = value;
    showProblem(input, null);
  }

  function renderFontLibraryCards(activeKey) {
    var box = byId('font-library-container');
    if (!box) return;
    box.textContent = '';
    var lib = window.fontLibrary || {};
    Object.keys(lib).forEach(function (key) {
      var f = lib[key];
      var card = document.createElement('div');
      card.className = 'font-card' + (key === activeKey ? ' active' : '');
      card.dataset.key = key;
      var title = document.createElement('div');
      title.className = 'font-card-title';
      var name = document.createElement('span');
      name.textContent = f.name;
      var cat = document.createElement('span');
      cat.className = 'font-card-category';
      cat.textContent = f.category;
      title.appendChild(name);
      title.appendChild(cat);
      var heading = document.createElement('div');
      heading.className = 'font-card-heading';
      heading.style.fontFamily = f.heading;
      heading.style.letterSpacing = f.headingLetterSpacing || 'normal';
      heading.textContent = f.cssSample.heading;
      var body = document.createElement('div');
      body.className = 'font-card-body';
      body.style.fontFamily = f.body;
      body.textContent = f.cssSample.body;
      card.appendChild(title);
      card.appendChild(heading);
      card.appendChild(body);
      card.addEventListener('click', function () { window.brandState.update({ activeFontKey: key }); });
      box.appendChild(card);
    });
  }

  function renderSignatureTemplateCards(activeId, filter) {
    var box = byId('sig-templates-container');
    if (!box) return;
    var category = filter === undefined || filter === null ? 'all' : filter;
    box.textContent = '';
    (window.signatureTemplates || []).forEach(function (t) {
      if (category !== 'all' && t.category !== category) return;
      var card = document.createElement('div');
      card.className = 'sig-template-card' + (t.id === activeId ? ' active' : '');
      card.dataset.id = t.id;
      [['sig-card-category', t.category], ['sig-card-name', t.name], ['sig-card-desc', t.description]].forEach(function (line) {
        var d = document.createElement('div');
        d.className = line[0];
        d.textContent = line[1];
        card.appendChild(d);
      });
      card.addEventListener('click', function () { window.brandState.update({ activeSignatureTemplateId: t.id }); });
      box.appendChild(card);
    });
  }

  function writeLinks(change) {
    var links = currentState().signatureProfile.socialLinks;
    links = Array.isArray(links) ? links : [];
    change(links);
    window.brandState.updateProfile({ socialLinks: links });
  }

  function renderSocialLinksEditor(links, displayType) {
    var select = byId('sig-social-display-type');
    var type = displayType === 'text' ? 'text' : 'icons';
    if (select && select.value !== type) select.value = type;
    var list = byId('social-links-list');
    if (!list) return;
    var focused = document.activeElement;
    if (focused && focused.classList && focused.classList.contains('social-link-url') && list.contains(focused)) return;
    list.textContent = '';
    (Array.isArray(links) ? links : []).forEach(function (link, index) {
      var row = document.createElement('div');
      row.className = 'social-link-row';
      var platform = document.createElement('select');
      platform.className = 'input-text social-link-platform';
      SOCIAL_PLATFORMS.forEach(function (p) {
        var o = document.createElement('option');
        o.value = p.id;
        o.textContent = p.icon + ' ' + p.name;
        platform.appendChild(o);
      });
      var known = SOCIAL_PLATFORMS.filter(function (p) { return p.id === (link && link.platform); })[0];
      platform.value = known ? known.id : SOCIAL_PLATFORMS[0].id;
      var url = document.createElement('input');
      url.type = 'text';
      url.className = 'input-text social-link-url';
      url.maxLength = 2000;
      url.value = link && typeof link.url === 'string' ? link.url : '';
      url.placeholder = known ? known.placeholder : 'https://...';
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'social-link-remove';
      remove.title = 'Remove Link';
      remove.textContent = '\u00D7';
      platform.addEventListener('change', function () {
        writeLinks(function (all) { if (all[index]) all[index].platform = platform.value; });
      });
      url.addEventListener('input', function () {
        var problem = typeof window.profileFieldProblem === 'function' ? window.profileFieldProblem('socialLink', url.value) : null;
        showProblem(url, problem);
        writeLinks(function (all) { if (all[index]) all[index].url = url.value; });
      });
      remove.addEventListener('click', function () {
        writeLinks(function (all) { all.splice(index, 1); });
      });
      row.appendChild(platform);
      row.appendChild(url);
      row.appendChild(remove);
      list.appendChild(row);
    });
  }

  function fitPreview() {
    var frame = preview.frame;
    if (!frame || !preview.ready) return;
    var doc = frame.contentDocument;
    if (!doc || !doc.body) return;
    frame.style.height = '0px';
    frame.style.height = Math.max(40, doc.documentElement.scrollHeight) + 'px';
  }

  function showPreview(html) {
    preview.html = html;
    var frame = preview.frame;
    if (!frame || !preview.ready || !frame.contentDocument || !frame.contentDocument.body) return;
    // Our own rendering, its user texts escaped by the engine; the frame runs no script.
    window.fillPreviewFrame(frame.contentDocument, html);
    fitPreview();
  }

  function updateDomFromState(state) {
    var s = state && typeof state === 'object' ? state : {};
    var p = s.signatureProfile && typeof s.signatureProfile === 'object' ? s.signatureProfile : {};
    DESIGNER_FIELDS.forEach(function (f) {
      var value = p[f[1]];
      if (f[1] === 'nameEmojiPosition') value = value === 'after' ? 'after' : 'before';
      else if (f[1] === 'socialDisplayType') value = value === 'text' ? 'text' : 'icons';
      setValue(byId(f[0]), typeof value === 'string' ? value : '');
    });
    DESIGNER_SWITCHES.forEach(function (f) {
      var box = byId(f[0]);
      if (box) box.checked = p[f[1]] !== false;
    });
    DESIGNER_COLOURS.forEach(function (f) {
      var input = byId(f[0]);
      if (input) input.value = typeof s[f[1]] === 'string' ? s[f[1]] : f[2];
    });
    var filter = typeof s.signatureCategoryFilter === 'string' ? s.signatureCategoryFilter : 'all';
    document.querySelectorAll('#sig-category-filters .filter-pill').forEach(function (pill) {
      pill.classList.toggle('active', pill.dataset.category === filter);
    });
    renderFontLibraryCards(s.activeFontKey);
    renderSignatureTemplateCards(s.activeSignatureTemplateId, filter);
    renderSocialLinksEditor(p.socialLinks, p.socialDisplayType);
    // The preview loads the signature's icons from the icon service: only a
    // shown designer draws it (showing it redraws), so a start of the mail page contacts nobody.
    var view = byId('pelago-signatures-view');
    if (view && view.style.display === 'none') return;
    if (typeof window.renderSignatureHtml === 'function') showPreview(window.renderSignatureHtml(s.activeSignatureTemplateId, s));
  }

  function setPreviewMode(mobile) {
    var desktop = byId('btn-sig-view-desktop');
    var phone = byId('btn-sig-view-mobile');
    var viewport = byId('sig-preview-viewport');
    if (desktop) desktop.classList.toggle('active', !mobile);
    if (phone) phone.classList.toggle('active', mobile);
    if (viewport) {
      viewport.classList.toggle('desktop', !mobile);
      viewport.classList.toggle('mobile', mobile);
    }
    // Height follows the new width once the width has moved.
    setTimeout(fitPreview, 350);
  }

  function copySignature() {
    var s = currentState();
    var label = byId('btn-copy-sig-text');
    return window.ExportPipeline.copySignatureToClipboard(s.activeSignatureTemplateId, s).then(function (ok) {
      if (!ok) {
        toast('Failed to copy signature.', 'error');
        return;
      }
      toast('\u2705 Signature copied to clipboard with rich formatting!', 'success');
      if (label) {
        label.textContent = 'Copied!';
        setTimeout(function () { label.textContent = COPY_LABEL; }, COPIED_DELAY);
      }
    });
  }

  function downloadSignature() {
    var s = currentState();
    return window.ExportPipeline.downloadSignatureFile(s.activeSignatureTemplateId, s).then(function (name) {
      // The file is named after the person; the toast says it as the designer always has.
      if (name) toast('Signature.html downloaded successfully!', 'success');
    }, function (e) {
      toast(e && e.message ? e.message : 'Could not download the signature file.', 'error');
    });
  }

  function saveToLibrary() {
    var s = currentState();
    var html = window.renderSignatureHtml(s.activeSignatureTemplateId, s);
    var fullName = s.signatureProfile && typeof s.signatureProfile.fullName === 'string' ? s.signatureProfile.fullName : '';
    return window.PelagoDialog.prompt({
      title: 'Save to My Signatures',
      message: 'Enter a name for this signature template:',
      defaultValue: fullName !== '' ? fullName : 'My Signature',
      placeholder: 'e.g. Executive Signature',
    }).then(function (name) {
      if (typeof name !== 'string' || name.trim() === '') return undefined;
      return fetch('/api/mail.php?action=save_signature', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: name, html: html }),
      }).then(function (res) { return res.json(); }).then(function (reply) {
        if (reply && reply.success === true) toast('\u2705 Signature saved to My Signatures!', 'success');
        else toast(reply && typeof reply.error === 'string' && reply.error !== '' ? reply.error : 'Could not save signature.', 'error');
      }, function (e) {
        toast('Save failed: ' + (e && e.message ? e.message : String(e)), 'error');
      });
    });
  }

  function bindDesigner() {
    if (!byId('pelago-signatures-view') || !window.brandState) return;
    DESIGNER_FIELDS.forEach(function (f) {
      var input = byId(f[0]);
      if (input) input.addEventListener(f[2], function () { writeProfileField(input, f[1]); });
    });
    DESIGNER_SWITCHES.forEach(function (f) {
      var box = byId(f[0]);
      if (box) {
        box.addEventListener('change', function () {
          var partial = {};
          partial[f[1]] = box.checked;
          window.brandState.updateProfile(partial);
        });
      }
    });
    DESIGNER_COLOURS.forEach(function (f) {
      var input = byId(f[0]);
      if (input) {
        input.addEventListener('input', function () {
          var partial = {};
          partial[f[1]] = input.value;
          window.brandState.update(partial);
        });
      }
    });
    document.querySelectorAll('#sig-category-filters .filter-pill').forEach(function (pill) {
      pill.addEventListener('click', function () {
        document.querySelectorAll('#sig-category-filters .filter-pill').forEach(function (o) { o.classList.toggle('active', o === pill); });
        window.brandState.update({ signatureCategoryFilter: pill.dataset.category });
      });
    });
    on('btn-add-social-link', function () {
      writeLinks(function (all) {
        var used = all.map(function (l) { return l && l.platform; });
        var free = SOCIAL_PLATFORMS.filter(function (p) { return used.indexOf(p.id) < 0; })[0];
        all.push({ platform: (free || SOCIAL_PLATFORMS[0]).id, url: '' });
      });
    });
    on('btn-sig-view-desktop', function () { setPreviewMode(false); });
    on('btn-sig-view-mobile', function () { setPreviewMode(true); });
    on('btn-copy-sig-html', copySignature);
    on('btn-download-sig-html', downloadSignature);
    on('btn-sig-save-config', function () {
      return window.brandState.exportState().then(function (done) {
        if (done) toast('Signature configuration JSON exported!', 'success');
      }, function (e) {
        toast(e && e.message ? e.message : 'Could not save the signature configuration.', 'error');
      });
    });
    var picker = byId('sig-config-upload');
    on('btn-sig-load-config', function () { if (picker) picker.click(); });
    if (picker) {
      picker.addEventListener('change', function () {
        var file = picker.files && picker.files[0];
        if (!file) return;
        window.brandState.importState(file).then(function () {
          toast('Signature configuration loaded successfully!', 'success');
        }, function (e) {
          toast('Error loading configuration: ' + (e && e.message ? e.message : String(e)), 'error');
        }).then(function () { picker.value = ''; });
      });
    }
    on('btn-sig-save-library', saveToLibrary);

    preview.frame = byId('mockup-sig-render');
    if (preview.frame) {
      preview.frame.addEventListener('load', function () {
        if (preview.frame.contentDocument) window.sealPreviewFrame(preview.frame.contentDocument);
        preview.ready = true;
        showPreview(preview.html);
      });
      preview.frame.src = PREVIEW_PAGE;
    }
    window.brandState.subscribe(updateDomFromState);
    updateDomFromState(window.brandState.get());
  }
  window.updateDomFromState = updateDomFromState;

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

    if (el.frame) bindEditorFrame(el.frame);
    if (el.mosaico && el.frame) {
      // However the editor's view is left (the rail, settings, its own Back),
      // its document goes with it: the editor holds tens of megabytes that a
      // hidden view would keep. The next visit loads it again.
      new MutationObserver(function () {
        if (el.mosaico.style.display === 'none' && el.frame.hasAttribute('src')) unloadEditor();
      }).observe(el.mosaico, { attributes: true, attributeFilter: ['style'] });
    }
    on('btn-toggle-theme', toggleTheme);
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
    bindDesigner();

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

  applyTheme(storedTheme());
  tellShellTheme(storedTheme());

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
