// Pick the skin before the first paint: the address's theme, else its
// pelago_theme, else the mail page's stored theme.
(function () {
  'use strict';
  try {
    var params = new URLSearchParams(window.location.search);
    var theme = params.get('theme') || params.get('pelago_theme') || '';
    if (!theme) {
      try { theme = window.localStorage.getItem('pelago_theme') || ''; } catch (e) { theme = ''; }
    }
    if (theme === 'dark') document.documentElement.classList.add('pelago-dark');
  } catch (e) { /* the light skin stays */ }
})();
