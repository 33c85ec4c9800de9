/* Link Protection's data, loaded on first use: the public suffix list
 * (tldts), Unicode's confusables and script names, punycode, and the
 * well-known names that link-claims.js judges a link by. Only a click on a
 * link needs them, so the mail page starts without them (they are megabytes
 * of the page's memory once parsed); the first click waits for them, once.
 * Publishes on window.PelagoLinkProtection: loadData (a promise, made once
 * while it succeeds), dataLoaded.
 */
(function (root) {
  'use strict';

  var api = root.PelagoLinkProtection = root.PelagoLinkProtection || {};
  var FILES = ['js/vendor/tldts.min.js', 'js/vendor/confusables.js', 'js/vendor/punycode.js', 'js/well-known-names.js'];
  var loading = null;

  function dataLoaded() {
    return !!(root.tldts && root.PelagoConfusables && root.PelagoScripts && root.PelagoPunycode && root.PelagoWellKnownNames);
  }

  function loadScript(file) {
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = new URL(file, document.baseURI).href;
      s.async = false;
      s.onload = resolve;
      s.onerror = function () { s.remove(); reject(new Error('Link Protection could not load ' + file)); };
      document.head.appendChild(s);
    });
  }

  /** Resolves once every file is in; a failed load is tried afresh at the next call. */
  function loadData() {
    if (dataLoaded()) return Promise.resolve();
    if (!loading) {
      loading = Promise.all(FILES.map(loadScript)).then(function () {
        if (!dataLoaded()) throw new Error('Link Protection\'s data did not load');
      }).catch(function (e) {
        loading = null;
        throw e;
      });
    }
    return loading;
  }

  api.loadData = loadData;
  api.dataLoaded = dataLoaded;
})(window);
