/* AI Integration page: the Gemini key cards, the model waterfall and the
   Tessaly link. Every state comes from the back end; every change goes
   through a back-end action. Keys are never written into the document: the
   stored key is only ever shown masked, and a typed key leaves the input as
   soon as it is saved. Texts from the back end, Google and the sibling are
   set as text, never as markup. */
(function () {
  'use strict';

  var AI_STUDIO_KEY_PAGE = 'https://aistudio.google.com/app/apikey';
  // The Guardians' gifts, shown as tags under the chosen portrait.
  var GUARDIAN_GIFTS = {
    aurelio: ['Courage', 'Patience', 'Honest speech'],
    brigid: ['Kindness', 'Wit', 'Perseverance'],
    chidi: ['Justice', 'Respect', 'Reconciliation'],
    dagny: ['Steadiness', 'Honesty', 'Resilience'],
    esperanza: ['Hope', 'Encouragement', 'Gentleness'],
    farid: ['Courtesy', 'Care', 'Thoughtfulness'],
    hana: ['Attentiveness', 'Humility', 'Serenity'],
    ilya: ['Honesty', 'Loyalty', 'Patience'],
    kavya: ['Harmony', 'Empathy', 'Joy'],
    lucien: ['Generosity', 'Diligence', 'Gratitude'],
    mei: ['Wisdom', 'Composure', 'Prudence'],
    tomasz: ['Fairness', 'Strength', 'Humility']
  };
  var UNKNOWN_PORTRAIT = 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="80" height="80" viewBox="0 0 80 80">' +
    '<circle cx="40" cy="40" r="40" fill="#C5A059"/>' +
    '<text x="40" y="40" font-size="32" fill="#FFFFFF" text-anchor="middle" dominant-baseline="central" font-family="sans-serif">?</text></svg>');

  var state = {
    hasGeminiKey: false,
    guardians: [],
    current: 0,
    tessalyOrigin: '',
    link: null
  };

  function $(id) { return document.getElementById(id); }

  function show(el, on) { el.hidden = !on; }

  function setStatus(el, kind, text) {
    el.classList.remove('ai-status-info', 'ai-status-success', 'ai-status-error');
    if (!text) {
      el.textContent = '';
      el.hidden = true;
      return;
    }
    el.classList.add('ai-status-' + kind);
    el.textContent = text;
    el.hidden = false;
  }

  /* One back-end call; resolves with the reply, rejects with an Error whose
     message is the sentence to show. */
  function api(action, body) {
    var init = { credentials: 'same-origin', headers: { 'Accept': 'application/json' } };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch('api/mail.php?action=' + encodeURIComponent(action), init).then(function (res) {
      if (res.status === 401) {
        throw new Error('Pelago Mail is locked. Unlock it in the Mail tab, then come back here.');
      }
      return res.json().catch(function () { return null; }).then(function (json) {
        if (!json || json.success !== true) {
          throw new Error(json && typeof json.error === 'string' && json.error ? json.error : 'The request failed (' + res.status + ').');
        }
        return json;
      });
    }, function () {
      throw new Error('Pelago Mail’s back end is not answering. Please try again.');
    });
  }

  function confirmAction(message) {
    if (window.PelagoDialog && typeof window.PelagoDialog.confirm === 'function') {
      return Promise.resolve(window.PelagoDialog.confirm(message));
    }
    return Promise.resolve(window.confirm(message));
  }

  /* Opens an address in the system browser through the shell's opener; a
     plain browser (no shell bridge) opens a new tab instead. */
  function openExternal(url) {
    var bridge = window.__PELAGO_BRIDGE__;
    if (bridge && bridge.opener && typeof bridge.opener.openUrl === 'function') {
      Promise.resolve(bridge.opener.openUrl(url)).catch(function () {});
      return;
    }
    window.open(url, '_blank', 'noopener');
  }

  function applyTheme() {
    var dark = false;
    try { dark = window.localStorage.getItem('pelago_theme') === 'dark'; } catch (e) { dark = false; }
    if (dark) {
      document.documentElement.setAttribute('data-theme', 'dark');
    } else {
      document.documentElement.removeAttribute('data-theme');
    }
  }

  // ---- Gemini key ----------------------------------------------------------

  function renderKey(data) {
    state.hasGeminiKey = !!data.has_gemini_key;
    $('masked-key').textContent = state.hasGeminiKey ? String(data.gemini_api_key_masked || '') : '';
    show($('connected-card'), state.hasGeminiKey);
    show($('setup-card'), !state.hasGeminiKey);
  }

  function loadKey() {
    return api('get_gemini_key').then(function (r) { renderKey(r.data || {}); });
  }

  function saveKey() {
    var input = $('key-input');
    var status = $('status');
    var key = input.value.trim();
    if (!key) {
      setStatus(status, 'error', 'Please paste your Gemini API key first.');
      return;
    }
    var button = $('btn-save');
    button.disabled = true;
    setStatus(status, 'info', 'Checking your key with Google…');
    api('validate_gemini_key', { key: key }).then(function (r) {
      return api('save_setting', { key: 'gemini_api_key', value: key }).then(function () { return r; });
    }).then(function (r) {
      input.value = '';
      setStatus(status, 'success', 'Key verified with ' + String(r.model || 'Gemini') + ' and saved.');
      // Fresh model discovery with the new key; its outcome shows in the waterfall later.
      fetch('api/fetch_models.php', { method: 'POST', credentials: 'same-origin' }).catch(function () {});
      return loadKey().then(loadTessaly);
    }).catch(function (err) {
      setStatus(status, 'error', err.message);
    }).then(function () {
      button.disabled = false;
    });
  }

  function removeKey() {
    confirmAction('Remove your Gemini API key? Pelago the Scholar, Clear Guard’s AI checks and Tessaly will stop using it.').then(function (yes) {
      if (!yes) { return; }
      api('save_setting', { key: 'gemini_api_key', value: '' }).then(function () {
        setStatus($('remove-status'), '', '');
        setStatus($('status'), 'info', 'The key was removed.');
        return loadKey().then(loadTessaly);
      }).catch(function (err) {
        setStatus($('remove-status'), 'error', err.message);
      });
    });
  }

  function pasteKey() {
    if (!navigator.clipboard || typeof navigator.clipboard.readText !== 'function') {
      setStatus($('status'), 'error', 'The clipboard is not available here; paste with Ctrl+V instead.');
      return;
    }
    navigator.clipboard.readText().then(function (text) {
      $('key-input').value = String(text || '').trim();
    }, function () {
      setStatus($('status'), 'error', 'The clipboard could not be read; paste with Ctrl+V instead.');
    });
  }

  // ---- model waterfall -----------------------------------------------------

  function renderModels(ids) {
    var list = $('waterfall-list');
    list.textContent = '';
    ids.forEach(function (id, i) {
      var li = document.createElement('li');
      li.className = 'ai-wf-item' + (i === 0 ? ' ai-wf-active' : '');
      var name = document.createElement('span');
      name.className = 'ai-wf-model';
      name.textContent = String(id);
      var badge = document.createElement('span');
      badge.className = 'ai-wf-badge';
      if (i === 0) {
        var dot = document.createElement('span');
        dot.className = 'ai-wf-dot';
        badge.appendChild(dot);
        badge.appendChild(document.createTextNode('Primary'));
      } else {
        badge.textContent = 'Backup ' + i;
      }
      li.appendChild(name);
      li.appendChild(badge);
      list.appendChild(li);
    });
  }

  function loadModels() {
    return api('list_models').then(function (r) {
      renderModels(Array.isArray(r.data) ? r.data : []);
    }).catch(function () {
      renderModels([]);
    });
  }

  // ---- Tessaly ---------------------------------------------------------------

  function portraitUrl(id) {
    return state.tessalyOrigin ? state.tessalyOrigin + '/imgs/guardians/' + encodeURIComponent(id) + '.webp' : UNKNOWN_PORTRAIT;
  }

  function setPortrait(img, id, onError) {
    img.onerror = onError;
    img.src = portraitUrl(id);
  }

  function showMode(mode) {
    state.mode = mode;
    show($('tsy-not-linked'), mode === 'A');
    show($('tsy-restore-form'), mode === 'B1');
    show($('tsy-new-form'), mode === 'B2');
    show($('tsy-linked'), mode === 'C');
  }

  function showStep(step) {
    show($('tsy-step-1'), step === 1);
    show($('tsy-step-2'), step === 2);
    if (step === 2) { renderPicker(); }
  }

  function renderLinked(link) {
    state.link = link;
    $('tsy-connected-name').textContent = link.guardian_name || 'Your Guardian';
    $('tsy-connected-user').textContent = link.tessaly_user_name ? 'Linked for ' + link.tessaly_user_name : 'Your Tessaly account is linked.';
    var portrait = $('tsy-connected-portrait');
    portrait.hidden = false;
    setPortrait(portrait, link.guardian_id || '', function () { portrait.hidden = true; });
    showMode('C');
  }

  function loadTessaly() {
    return api('get_tessaly_guardian').then(function (r) {
      var d = r.data || {};
      state.hasGeminiKey = !!d.has_gemini_key;
      state.guardians = Array.isArray(d.guardians) ? d.guardians : [];
      state.tessalyOrigin = typeof d.tessaly_origin === 'string' ? d.tessaly_origin : '';
      var logo = document.querySelector('.tsy-logo');
      if (state.tessalyOrigin && !logo.getAttribute('src')) {
        logo.onerror = function () { logo.hidden = true; };
        logo.onload = function () { logo.hidden = false; };
        logo.src = state.tessalyOrigin + '/imgs/logo.webp';
      }
      if (d.has_tessaly_key) {
        renderLinked(d);
      } else {
        state.link = null;
        // A form the user opened while this answer was on its way stays open.
        if (state.mode !== 'B1' && state.mode !== 'B2') { showMode('A'); }
      }
    });
  }

  function renderPicker() {
    var track = $('tsy-picker-track');
    track.textContent = '';
    state.guardians.forEach(function (g, i) {
      var card = document.createElement('button');
      card.type = 'button';
      card.className = 'tsy-picker-card' + (i === state.current ? ' active' : '');
      var img = document.createElement('img');
      img.className = 'tsy-picker-portrait';
      img.alt = '';
      setPortrait(img, String(g.id), function () { img.onerror = null; img.src = UNKNOWN_PORTRAIT; });
      var label = document.createElement('span');
      label.className = 'tsy-picker-label';
      label.textContent = String(g.name);
      card.appendChild(img);
      card.appendChild(label);
      card.addEventListener('click', function () { select(i); });
      track.appendChild(card);
    });
    renderGuardianInfo();
  }

  function renderGuardianInfo() {
    var g = state.guardians[state.current];
    var cards = $('tsy-picker-track').children;
    for (var i = 0; i < cards.length; i++) {
      cards[i].classList.toggle('active', i === state.current);
    }
    $('tsy-choose-btn').disabled = !g;
    if (!g) { return; }
    $('tsy-guardian-name-text').textContent = String(g.name);
    $('tsy-choose-name').textContent = String(g.name);
    var portrait = $('tsy-portrait');
    setPortrait(portrait, String(g.id), function () { portrait.onerror = null; portrait.src = UNKNOWN_PORTRAIT; });
    var tags = $('tsy-virtue-tags');
    tags.textContent = '';
    (GUARDIAN_GIFTS[g.id] || []).forEach(function (v) {
      var tag = document.createElement('span');
      tag.className = 'tsy-virtue-tag';
      tag.textContent = v;
      tags.appendChild(tag);
    });
    var card = cards[state.current];
    if (card && typeof card.scrollIntoView === 'function') {
      card.scrollIntoView({ block: 'nearest', inline: 'center' });
    }
  }

  function select(i) {
    var n = state.guardians.length;
    if (!n) { return; }
    state.current = ((i % n) + n) % n;
    renderGuardianInfo();
  }

  function linkKey() {
    var input = $('tessaly-key-input');
    var status = $('tessaly-status');
    var button = $('btn-link-tessaly');
    button.disabled = true;
    setStatus(status, 'info', 'Linking your Tessaly account…');
    api('link_tessaly_key', { tessaly_key: input.value.trim() }).then(function () {
      input.value = '';
      setStatus(status, '', '');
      return loadTessaly();
    }).catch(function (err) {
      setStatus(status, 'error', err.message);
    }).then(function () { button.disabled = false; });
  }

  function chooseGuardian() {
    var g = state.guardians[state.current];
    var status = $('tsy-new-status');
    if (!g) { return; }
    if (!state.hasGeminiKey) {
      setStatus(status, 'error', 'A Gemini API key is required to connect to Tessaly. Add your key above first.');
      return;
    }
    var request = api('save_tessaly_new', {
      user_name: $('tsy-name-input').value.trim(),
      guardian_id: String(g.id),
      guardian_name: String(g.name),
      language: $('tsy-lang-select').value
    });
    var button = $('tsy-choose-btn');
    button.disabled = true;
    setStatus(status, 'info', 'Creating your Tessaly account…');
    request.then(function () {
      setStatus(status, '', '');
      return loadTessaly();
    }).catch(function (err) {
      setStatus(status, 'error', err.message);
    }).then(function () { button.disabled = false; });
  }

  function openTessaly() {
    var status = $('tsy-open-status');
    setStatus(status, 'info', 'Opening Tessaly…');
    api('open_tessaly', {}).then(function (r) {
      var url = null;
      try { url = new URL(String(r.url)); } catch (e) { url = null; }
      // Only the sibling's own web app is opened, whatever the reply names.
      if (!url || !state.tessalyOrigin || url.origin !== state.tessalyOrigin) {
        throw new Error('Tessaly answered with an address that is not Tessaly’s own; it was not opened.');
      }
      openExternal(url.href);
      setStatus(status, 'success', 'Tessaly opened in your browser.');
    }).catch(function (err) {
      setStatus(status, 'error', err.message);
    });
  }

  /** "Change Guardian": the link goes, and the paths to link or create one show again. */
  function changeGuardian() {
    confirmAction('Change your Guardian? Pelago Mail forgets this Tessaly link; then link with your key or create a new Guardian. Your Tessaly account itself stays as it is.').then(function (yes) {
      if (!yes) { return; }
      api('unlink_tessaly', {}).then(loadTessaly).catch(function (err) {
        setStatus($('tsy-open-status'), 'error', err.message);
      });
    });
  }

  // ---- unsent input ----------------------------------------------------------

  /* What the user typed here and has not sent: a key in either field, or a
     new-Guardian form begun. */
  function holdsUnsentInput() {
    if ($('key-input').value.trim() !== '' || $('tessaly-key-input').value.trim() !== '') { return true; }
    return state.mode === 'B2' &&
      ($('tsy-name-input').value.trim() !== '' || $('tsy-lang-select').value !== 'en' || !$('tsy-step-2').hidden);
  }

  /* The shell unloads this page whenever its tab is left, but first asks it
     with the cancelable event pelago:unloading, as a browser asks before
     leaving a page (beforeunload, which the engine heeds only after a click
     in the page). While unsent input is here the page says no, so it stays
     loaded (hidden) with the input in place: a typed key is never copied
     anywhere to be put back later. */
  function onBeforeUnload(e) {
    if (!holdsUnsentInput()) { return; }
    e.preventDefault();
    e.returnValue = '';
  }

  function bind() {
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('pelago:unloading', onBeforeUnload);
    $('btn-save').addEventListener('click', saveKey);
    $('key-input').addEventListener('keydown', function (e) { if (e.key === 'Enter') { saveKey(); } });
    $('btn-remove').addEventListener('click', removeKey);
    $('btn-paste').addEventListener('click', pasteKey);
    $('btn-get-key').addEventListener('click', function () { openExternal(AI_STUDIO_KEY_PAGE); });

    Array.prototype.forEach.call(document.querySelectorAll('[data-path]'), function (b) {
      b.addEventListener('click', function () {
        if (b.getAttribute('data-path') === 'restore') {
          showMode('B1');
          $('tessaly-key-input').focus();
        } else {
          showMode('B2');
          showStep(1);
        }
      });
    });
    $('tsy-back-restore').addEventListener('click', function () { showMode('A'); });
    $('tsy-back-new').addEventListener('click', function () { showMode('A'); });
    $('tsy-name-input').addEventListener('input', function () {
      $('tsy-step1-next').disabled = $('tsy-name-input').value.trim() === '';
    });
    $('tsy-step1-next').addEventListener('click', function () { showStep(2); });
    $('tsy-step2-back').addEventListener('click', function () { showStep(1); });
    $('tsy-prev').addEventListener('click', function () { select(state.current - 1); });
    $('tsy-next').addEventListener('click', function () { select(state.current + 1); });
    $('tsy-choose-btn').addEventListener('click', chooseGuardian);
    $('btn-link-tessaly').addEventListener('click', linkKey);
    $('btn-open-tessaly').addEventListener('click', openTessaly);
    $('btn-unlink-tessaly').addEventListener('click', changeGuardian);
    window.addEventListener('storage', function (e) { if (e.key === 'pelago_theme') { applyTheme(); } });
  }

  function init() {
    applyTheme();
    bind();
    showMode('A');
    loadKey().catch(function (err) {
      show($('setup-card'), true);
      setStatus($('status'), 'error', err.message);
    });
    loadModels();
    loadTessaly().catch(function (err) {
      showMode('A');
      setStatus($('tsy-load-status'), 'error', err.message);
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
