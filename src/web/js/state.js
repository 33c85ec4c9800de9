/* The signature designer's state: the font library, the designer record with
 * its defaults and sanitising rules, and the page-wide state manager that
 * keeps the record in local storage, tells subscribers of every change and
 * exports or imports it as a JSON file.
 * Publishes window.fontLibrary, window.brandState, window.sanitizeState,
 * window.profileFieldProblem (the same rules, asked for one typed value) and
 * window.isImageAddress (the rule for an image address in a signature or
 * template) and window.sealPreviewFrame (the same rule as a preview frame's
 * policy). */
(function () {
  'use strict';

  var STORAGE_KEY = 'pelago_brand_suite_state_v2';
  var EXPORT_FILE = 'pelago-signature-config.json';
  var HEX_COLOR_RE = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
  var ADDRESS_MAX = 2000;
  // A studio result kept inline (a 400 x 400 PNG) is far longer than a typed
  // address; it is kept as long as it is a Base64 raster image of this size.
  var INLINE_IMAGE_MAX = 1200000;
  var INLINE_IMAGE_RE = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

  function pairing(id, name, category, heading, spacing, body, sampleHeading, sampleBody) {
    return { id: id, name: name, category: category, heading: heading, headingLetterSpacing: spacing,
      body: body, cssSample: { heading: sampleHeading, body: sampleBody } };
  }

  var CALIBRI = "'Calibri', 'Candara', 'Segoe UI', Arial, sans-serif";
  var ARIAL = "Arial, 'Helvetica Neue', Helvetica, sans-serif";
  var VERDANA = 'Verdana, Geneva, Tahoma, sans-serif';

  var fontLibrary = {
    georgia_serif: pairing('georgia_serif', 'Georgia Editorial Serif', 'Classical / Editorial',
      "Georgia, 'Palatino Linotype', 'Book Antiqua', Palatino, 'Times New Roman', serif", '0.6px',
      "Georgia, 'Times New Roman', Times, serif",
      'GEORGIA CLASSICAL EDITORIAL', 'Timeless native serif typography with elegant proportions on Windows, Mac, and iOS.'),
    segoe_modern: pairing('segoe_modern', 'Modern System Sans', 'Modern Sans',
      "'Segoe UI', -apple-system, BlinkMacSystemFont, Roboto, Helvetica, Arial, sans-serif", '0.4px',
      "'Segoe UI', -apple-system, BlinkMacSystemFont, Roboto, 'Helvetica Neue', Arial, sans-serif",
      'MODERN CLEAN INTERFACE', 'High-clarity native UI font stack rendered crisply across all modern operating systems.'),
    trebuchet_impact: pairing('trebuchet_impact', 'Trebuchet / Impact Sans', 'High Legibility',
      "'Trebuchet MS', 'Arial Black', Arial, 'Helvetica Neue', sans-serif", '0.8px',
      "'Trebuchet MS', Arial, 'Helvetica Neue', Helvetica, sans-serif",
      'BOLD CRISP GEOMETRIC', 'Distinctive, energetic humanist sans-serif with great legibility in email clients.'),
    calibri_executive: pairing('calibri_executive', 'Calibri Executive', 'Corporate Business', CALIBRI, '0.3px', CALIBRI,
      'EXECUTIVE CORPORATE SUITE', 'Standard Microsoft Office and corporate standard font stack with smooth rounded curves.'),
    palatino_celestial: pairing('palatino_celestial', 'Palatino Celestial', 'Celestial / Literary',
      "'Palatino Linotype', 'Book Antiqua', Palatino, Georgia, serif", '0.5px',
      "'Palatino Linotype', 'Book Antiqua', Georgia, 'Times New Roman', serif",
      'CELESTIAL PALATINO HARMONY', 'Warm Renaissance serif proportions expressing refinement, character, and grace.'),
    consolas_tech: pairing('consolas_tech', 'Tech Monospace', 'Tech / Monospace',
      "'Consolas', 'Courier New', 'Lucida Console', Monaco, monospace", '0.8px',
      "'Segoe UI', Tahoma, Geneva, Verdana, sans-serif",
      'DEV PRECISION CONSOLE', 'Code-inspired monospace headline combined with clean sans-serif body text.'),
    arial_universal: pairing('arial_universal', 'Universal Standard Sans', 'Universal Safe', ARIAL, '0.5px', ARIAL,
      'UNIVERSAL COMPATIBILITY', 'Guaranteed 100% pixel-perfect font rendering on literally every email client and device.'),
    verdana_legible: pairing('verdana_legible', 'Verdana Wide Sans', 'Ultra Legible', VERDANA, '0.4px', VERDANA,
      'ULTRA HIGH LEGIBILITY', 'Wide-proportioned sans designed specifically for low-fatigue digital reading.'),
  };

  var COLOR_DEFAULTS = {
    brandColorBackground: '#FCFAF6',
    brandColorPrimary: '#0E2356',
    brandColorSecondary: '#C5A059',
    brandColorAccent: '#8A151B',
    brandColorText: '#332F2A',
  };

  var DEFAULT_STATE = Object.freeze({
    brandColorBackground: COLOR_DEFAULTS.brandColorBackground,
    brandColorPrimary: COLOR_DEFAULTS.brandColorPrimary,
    brandColorSecondary: COLOR_DEFAULTS.brandColorSecondary,
    brandColorAccent: COLOR_DEFAULTS.brandColorAccent,
    brandColorText: COLOR_DEFAULTS.brandColorText,
    activeFontKey: 'georgia_serif',
    activeSignatureTemplateId: 'sig_tessaly_regal',
    signatureCategoryFilter: 'all',
    signatureProfile: {
      fullName: 'Pelago Brand Ambassador',
      jobTitle: 'Head of Communications',
      company: 'Pelago Mail Suite',
      tagline: 'Lightweight, celestial desktop-class email communication.',
      email: 'ambassador@example.com',
      phone: '+1 (555) 019-2834',
      website: 'https://pelago-mail.example',
      website2: '',
      location: 'Portland, OR',
      avatarUrl: './img/icon-192.png',
      logoUrl: '',
      bannerUrl: '',
      showAvatar: true,
      showLogo: true,
      avatarBorder: true,
      nameEmoji: '\u2728',
      nameEmojiPosition: 'before',
      socialDisplayType: 'icons',
      socialLinks: [
        { platform: 'linkedin', url: 'https://www.linkedin.com/' },
        { platform: 'x', url: 'https://x.com/' },
        { platform: 'github', url: 'https://github.com/' },
      ],
      disclaimer: 'This message and any attachments are confidential and intended solely for the addressee.',
    },
  });

  // Texts of the profile and their limits in UTF-16 code units (String.length).
  var TEXT_LIMITS = {
    fullName: 200, jobTitle: 200, company: 200, tagline: 500, email: 320, phone: 100,
    location: 200, nameEmoji: 20, disclaimer: 1000,
  };
  var LINK_FIELDS = ['website', 'website2'];
  var IMAGE_FIELDS = ['avatarUrl', 'logoUrl', 'bannerUrl'];
  var SWITCHES = ['showAvatar', 'showLogo', 'avatarBorder'];
  var PROFILE_ORDER = Object.keys(DEFAULT_STATE.signatureProfile);
  var SOCIAL_MAX = 20;
  var PLATFORM_MAX = 50;

  function clone(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function schemeOf(text) {
    var colon = text.indexOf(':');
    return colon < 0 ? null : text.slice(0, colon).toLowerCase();
  }

  function isLinkAddress(value) {
    if (typeof value !== 'string' || value === '' || value.length > ADDRESS_MAX) return false;
    var scheme = schemeOf(value);
    return scheme === 'http' || scheme === 'https' || scheme === 'mailto';
  }

  /**
   * An address a signature or template may show an image from: an absolute
   * http(s) address elsewhere, an inline (data:) or studio (blob:) image, or
   * one of our own pictures. Any other address of our own origin, relative
   * ones included, is refused: a preview would ask it with the user's session
   * (the API among them).
   */
  function isImageAddress(value) {
    if (typeof value !== 'string' || value === '') return false;
    if (value.length > ADDRESS_MAX) return value.length <= INLINE_IMAGE_MAX && INLINE_IMAGE_RE.test(value);
    var scheme = schemeOf(value);
    if (scheme === 'data' || scheme === 'blob') return true;
    var url;
    try { url = new URL(value, window.location.href); } catch (e) { return false; }
    if (url.origin === window.location.origin) return isOwnImage(url);
    return (scheme === 'http' || scheme === 'https') && (url.protocol === 'http:' || url.protocol === 'https:');
  }

  // Where our own pictures are served: the page's images and the template editor's.
  var OWN_IMAGE_PATH = /^\/(?:img|mosaico\/templates)\/(?:[\w-][\w.-]*\/)*[\w-][\w.-]*\.(?:png|jpe?g|gif|webp|svg|ico)$/i;

  function isOwnImage(url) {
    return url.search === '' && url.hash === '' && OWN_IMAGE_PATH.test(url.pathname);
  }

  /**
   * Narrows a preview frame's document (preview-frame.html, whose own policy
   * has to name our picture folders at any port) to our picture folders at
   * this page's own origin: a picture of another local server is never
   * asked, nor what it would redirect to. Policies only add up, so this one
   * can only take away; call it before anything is written into the frame.
   */
  function sealPreviewFrame(doc) {
    var own = window.location.origin;
    var policy = doc.createElement('meta');
    policy.httpEquiv = 'Content-Security-Policy';
    policy.content = 'img-src data: blob: https: http://* ' + own + '/img/ ' + own + '/mosaico/templates/; font-src data: ' + own + '/css/fonts/';
    (doc.head || doc.documentElement).appendChild(policy);
  }

  /**
   * Fills a preview frame with the user's HTML, parsed inert first: link,
   * meta and base elements are dropped before it goes in, so no link hint
   * (prefetch, preconnect, preload) or refresh reaches the network whatever
   * the frame's own policy lets through.
   */
  function fillPreviewFrame(doc, html) {
    var box = document.createElement('template');
    box.innerHTML = String(html || '');
    Array.prototype.forEach.call(box.content.querySelectorAll('link, meta, base'), function (n) { n.remove(); });
    doc.body.replaceChildren(doc.importNode(box.content, true));
  }

  function textWithin(value, max, fallback) {
    return typeof value === 'string' && value.length <= max ? value : fallback;
  }

  function sanitizeProfile(input) {
    var p = isRecord(input) ? input : {};
    var out = {};
    PROFILE_ORDER.forEach(function (field) {
      if (Object.prototype.hasOwnProperty.call(TEXT_LIMITS, field)) {
        out[field] = textWithin(p[field], TEXT_LIMITS[field], '');
      } else if (LINK_FIELDS.indexOf(field) >= 0) {
        out[field] = isLinkAddress(p[field]) ? p[field] : '';
      } else if (IMAGE_FIELDS.indexOf(field) >= 0) {
        out[field] = isImageAddress(p[field]) ? p[field] : '';
      } else if (SWITCHES.indexOf(field) >= 0) {
        out[field] = p[field] !== false;
      } else if (field === 'nameEmojiPosition') {
        out[field] = p[field] === 'after' ? 'after' : 'before';
      } else if (field === 'socialDisplayType') {
        out[field] = p[field] === 'text' ? 'text' : 'icons';
      } else if (field === 'socialLinks') {
        out[field] = sanitizeSocialLinks(p[field]);
      }
    });
    return out;
  }

  function sanitizeSocialLinks(value) {
    if (!Array.isArray(value)) return [];
    var out = [];
    value.slice(0, SOCIAL_MAX).forEach(function (entry) {
      if (!isRecord(entry) || typeof entry.url !== 'string') return;
      var url = isLinkAddress(entry.url) ? entry.url : '';
      if (url === '') return;
      out.push({ platform: textWithin(entry.platform, PLATFORM_MAX, 'linkedin'), url: url });
    });
    return out;
  }

  /** Any value in, a complete designer state out (load and import). */
  function sanitizeState(input) {
    var s = isRecord(input) ? input : {};
    var out = {};
    Object.keys(COLOR_DEFAULTS).forEach(function (key) {
      out[key] = typeof s[key] === 'string' && HEX_COLOR_RE.test(s[key]) ? s[key] : COLOR_DEFAULTS[key];
    });
    out.activeFontKey = typeof s.activeFontKey === 'string' && Object.prototype.hasOwnProperty.call(fontLibrary, s.activeFontKey)
      ? s.activeFontKey : 'georgia_serif';
    out.activeSignatureTemplateId = textWithin(s.activeSignatureTemplateId, 100, 'sig_tessaly_regal');
    out.signatureCategoryFilter = textWithin(s.signatureCategoryFilter, 100, 'all');
    out.signatureProfile = sanitizeProfile(s.signatureProfile);
    return out;
  }

  /**
   * What the load would do to one typed profile value: null when it is kept,
   * else a sentence for the user. The designer refuses such a value at once
   * instead of storing it until the next start drops it.
   */
  function profileFieldProblem(field, value) {
    if (Object.prototype.hasOwnProperty.call(TEXT_LIMITS, field)) {
      return typeof value === 'string' && value.length <= TEXT_LIMITS[field] ? null
        : 'At most ' + TEXT_LIMITS[field] + ' characters.';
    }
    if (LINK_FIELDS.indexOf(field) >= 0 || field === 'socialLink') {
      if (value === '') return null;
      if (typeof value === 'string' && value.length > ADDRESS_MAX) return 'At most ' + ADDRESS_MAX + ' characters.';
      return isLinkAddress(value) ? null : 'Begin the address with https://, http:// or mailto:';
    }
    if (IMAGE_FIELDS.indexOf(field) >= 0) {
      if (value === '') return null;
      return isImageAddress(value) ? null : 'Use an https:// or http:// address, one of Pelago\'s own pictures or the studio.';
    }
    return null;
  }

  function BrandStateManager() {
    this.state = clone(DEFAULT_STATE);
    this.listeners = [];
  }

  BrandStateManager.prototype.init = function () {
    var self = this;
    return new Promise(function (resolve) {
      try {
        var raw = window.localStorage.getItem(STORAGE_KEY);
        if (typeof raw === 'string' && raw !== '') {
          self.state = sanitizeState(JSON.parse(raw));
        }
      } catch (e) {
        console.warn('Could not restore saved brand state:', e);
      }
      self.notify();
      resolve();
    });
  };

  BrandStateManager.prototype.get = function () {
    return clone(this.state);
  };

  BrandStateManager.prototype.update = function (partial) {
    var self = this;
    if (isRecord(partial)) {
      Object.keys(partial).forEach(function (key) {
        if (key === 'signatureProfile' && isRecord(partial[key])) {
          var profile = isRecord(self.state.signatureProfile) ? self.state.signatureProfile : {};
          Object.keys(partial[key]).forEach(function (f) { profile[f] = clone(partial[key][f]); });
          self.state.signatureProfile = profile;
        } else {
          self.state[key] = partial[key] === undefined ? undefined : clone(partial[key]);
        }
      });
    }
    this.persist();
    this.notify();
  };

  BrandStateManager.prototype.updateProfile = function (partial) {
    var profile = this.state.signatureProfile;
    if (isRecord(partial)) {
      Object.keys(partial).forEach(function (f) { profile[f] = partial[f] === undefined ? undefined : clone(partial[f]); });
    }
    this.persist();
    this.notify();
  };

  BrandStateManager.prototype.reset = function () {
    this.state = clone(DEFAULT_STATE);
    this.persist();
    this.notify();
  };

  BrandStateManager.prototype.subscribe = function (listener) {
    var self = this;
    if (typeof listener !== 'function') return function () {};
    if (this.listeners.indexOf(listener) < 0) this.listeners.push(listener);
    try {
      listener(this.state);
    } catch (e) {
      console.error('State subscriber error:', e);
    }
    return function () {
      var i = self.listeners.indexOf(listener);
      if (i >= 0) self.listeners.splice(i, 1);
    };
  };

  BrandStateManager.prototype.notify = function () {
    var state = this.state;
    this.listeners.slice().forEach(function (listener) {
      try {
        listener(state);
      } catch (e) {
        console.error('State subscriber error:', e);
      }
    });
  };

  BrandStateManager.prototype.persist = function () {
    try {
      window.localStorage.setItem(STORAGE_KEY, JSON.stringify(this.state));
    } catch (e) {
      console.warn('Failed to persist state to localStorage:', e);
    }
  };

  /** Saves the configuration as a file; resolves true once written or offered, false when cancelled. */
  BrandStateManager.prototype.exportState = function () {
    var bytes = new TextEncoder().encode(JSON.stringify(this.state, null, 2));
    return window.PelagoFiles.save(bytes, {
      name: EXPORT_FILE, title: 'Save Signature Configuration', type: 'application/json',
      filters: [{ name: 'JSON', extensions: ['json'] }],
    }).then(function (done) { return !!done; });
  };

  BrandStateManager.prototype.importState = function (file) {
    var self = this;
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onerror = function () { reject(new Error('Failed to read config file')); };
      reader.onload = function () {
        var parsed;
        try {
          parsed = JSON.parse(String(reader.result));
        } catch (e) {
          reject(e);
          return;
        }
        self.state = sanitizeState(parsed);
        self.persist();
        self.notify();
        window.dispatchEvent(new Event('stateReloaded'));
        resolve(self.state);
      };
      try {
        reader.readAsText(file);
      } catch (e) {
        reject(new Error('Failed to read config file'));
      }
    });
  };

  window.fontLibrary = fontLibrary;
  window.sanitizeState = sanitizeState;
  window.profileFieldProblem = profileFieldProblem;
  window.isImageAddress = isImageAddress;
  window.sealPreviewFrame = sealPreviewFrame;
  window.fillPreviewFrame = fillPreviewFrame;
  window.brandState = new BrandStateManager();
})();
