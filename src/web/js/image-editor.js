/* The image studio: a modal canvas editor for the signature's photo and logo.
 * A picture from a file, a drop or an address is placed in a fixed 400 x 400
 * frame (drag, zoom, quarter turns, brightness and contrast, twenty steps of
 * undo) and written back into the designer state inline as a PNG data URL
 * or as the public address the upload relay answers.
 * Publishes window.profileImageStudio once the document has loaded. */
(function () {
  'use strict';

  var FRAME = 400;
  var MAX_FILE_BYTES = 5 * 1024 * 1024;
  var CLOSE_DELAY = 250;
  var WHEEL_STEP = 0.05;
  var WHEEL_MIN = 0.2;
  var WHEEL_MAX = 3;
  var UPLOAD_LABEL = 'Upload to Free CDN';
  var TITLES = { avatarUrl: 'Profile Avatar Studio & Stylizer', logoUrl: 'Company Logo Studio & Editor' };

  function byId(id) { return document.getElementById(id); }

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
  }

  function ProfileImageStudio() {
    this.targetField = 'avatarUrl';
    this.originalImage = null;
    this.zoom = 1;
    this.rotation = 0;
    this.panX = 0;
    this.panY = 0;
    this.filters = { brightness: 100, contrast: 100 };
    this.history = [];
    this.historyIndex = -1;
    this.maxHistory = 20;
    this.loadGeneration = 0;
    this.isDragging = false;
    this.dragStartX = 0;
    this.dragStartY = 0;
    // Each opening is a session; an upload's late answer applies only within
    // the session (and to the field) that started it.
    this.session = 0;
    this.closeTimer = 0;
    this.modal = byId('avatar-editor-modal');
    this.canvas = byId('editor-canvas');
    this.ctx = this.canvas ? this.canvas.getContext('2d', { willReadFrequently: true }) : null;
    // WebKitGTK's 2D context has no `filter`: there the filters are applied to the pixels.
    this.nativeFilter = !!this.ctx && 'filter' in this.ctx;
    if (this.modal) this.bind();
  }

  ProfileImageStudio.prototype.bind = function () {
    var self = this;
    function on(id, type, handler) {
      var el = byId(id);
      if (el) el.addEventListener(type, handler);
      return el;
    }
    function profile() {
      var s = window.brandState ? window.brandState.get() : {};
      return s.signatureProfile && typeof s.signatureProfile === 'object' ? s.signatureProfile : {};
    }
    function quick(buttonId, inputId, field) {
      var input = byId(inputId);
      on(buttonId, 'click', function () { if (input) input.click(); });
      if (!input) return;
      input.addEventListener('change', function () {
        var file = input.files && input.files[0];
        if (file && field) {
          self.open(field, '');
          self.loadFile(file);
        }
        input.value = '';
      });
    }

    on('btn-open-avatar-studio', 'click', function () { self.open('avatarUrl', String(profile().avatarUrl || '')); });
    on('btn-open-logo-studio', 'click', function () { self.open('logoUrl', String(profile().logoUrl || '')); });
    quick('btn-quick-upload-avatar', 'input-file-avatar-quick', 'avatarUrl');
    quick('btn-quick-upload-logo', 'input-file-logo-quick', 'logoUrl');
    quick('btn-quick-upload-banner', 'input-file-banner-quick', null);

    var fileInput = byId('editor-file-input');
    on('btn-editor-upload-trigger', 'click', function () { if (fileInput) fileInput.click(); });
    if (fileInput) {
      fileInput.addEventListener('change', function () {
        if (fileInput.files && fileInput.files[0]) self.loadFile(fileInput.files[0]);
      });
    }
    on('btn-close-editor-modal', 'click', function () { self.close(); });
    on('btn-editor-cancel', 'click', function () { self.close(); });
    on('btn-editor-rotate-left', 'click', function () { self.rotate(-90, 'Rotate Left'); });
    on('btn-editor-rotate-right', 'click', function () { self.rotate(90, 'Rotate Right'); });
    on('btn-editor-reset', 'click', function () { self.resetTransforms(); });
    var zoom = on('slider-editor-zoom', 'input', function () { self.setZoom(parseFloat(zoom.value)); });
    on('slider-editor-zoom', 'change', function () { self.pushState('Zoom Slider'); });
    ['brightness', 'contrast'].forEach(function (name) {
      var slider = on('slider-editor-' + name, 'input', function () {
        self.filters[name] = parseFloat(slider.value);
        self.syncControls();
        self.renderCanvas();
      });
      on('slider-editor-' + name, 'change', function () { self.pushState('Adjust ' + name); });
    });
    on('btn-editor-apply-local', 'click', function () {
      var address = self.getExportDataUrl();
      self.applyResultToState(address);
      self.close();
      toast('Profile image updated locally.', 'success');
    });
    on('btn-editor-upload-cdn', 'click', function () { self.uploadToFreeCdn(); });

    var area = byId('editor-canvas-container');
    if (area) {
      area.addEventListener('dragover', function (e) { e.preventDefault(); });
      area.addEventListener('drop', function (e) {
        e.preventDefault();
        var files = e.dataTransfer && e.dataTransfer.files;
        if (files && files[0]) self.loadFile(files[0]);
      });
    }
    if (this.canvas) {
      this.canvas.addEventListener('wheel', function (e) {
        e.preventDefault();
        var next = self.zoom + (e.deltaY > 0 ? -WHEEL_STEP : WHEEL_STEP);
        self.setZoom(Math.min(WHEEL_MAX, Math.max(WHEEL_MIN, next)));
        self.pushState('Zoom');
      }, { passive: false });
      this.canvas.addEventListener('mousedown', function (e) {
        self.isDragging = true;
        self.dragStartX = e.clientX - self.panX;
        self.dragStartY = e.clientY - self.panY;
        self.canvas.style.cursor = 'grabbing';
      });
    }
    window.addEventListener('mousemove', function (e) {
      if (!self.isDragging) return;
      self.panX = e.clientX - self.dragStartX;
      self.panY = e.clientY - self.dragStartY;
      self.renderCanvas();
    });
    window.addEventListener('mouseup', function () {
      if (!self.isDragging) return;
      self.isDragging = false;
      if (self.canvas) self.canvas.style.cursor = 'grab';
      self.pushState('Pan / Move');
    });
    // The lock closes the studio at once, as it closes dialogs: its
    // window-wide Ctrl+Z would otherwise undo a hidden edit from the lock field.
    window.addEventListener('pelago:locked', function () {
      if (!self.isShown()) return;
      self.close();
      clearTimeout(self.closeTimer);
      self.modal.style.display = 'none';
    });
    window.addEventListener('keydown', function (e) {
      if (!self.isShown() || !(e.ctrlKey || e.metaKey)) return;
      var key = String(e.key || '').toLowerCase();
      if (key === 'z') {
        e.preventDefault();
        if (e.shiftKey) self.redo(); else self.undo();
      } else if (key === 'y') {
        e.preventDefault();
        self.redo();
      }
    });
  };

  ProfileImageStudio.prototype.isShown = function () {
    return !!this.modal && this.modal.style.display !== '' && this.modal.style.display !== 'none';
  };

  ProfileImageStudio.prototype.open = function (targetField, initialUrl) {
    if (!this.modal) return;
    this.targetField = targetField === 'logoUrl' ? 'logoUrl' : 'avatarUrl';
    this.session += 1;
    var title = byId('avatar-editor-title');
    if (title) title.textContent = TITLES[this.targetField];
    var modal = this.modal;
    clearTimeout(this.closeTimer);
    modal.style.opacity = '0';
    modal.style.display = 'flex';
    requestAnimationFrame(function () { modal.style.opacity = '1'; });
    this.history = [];
    this.historyIndex = -1;
    this.resetTransforms();
    var address = typeof initialUrl === 'string' ? initialUrl : '';
    if (/^(http|data:|blob:)/.test(address)) this.loadImageFromUrl(address);
    else this.loadSampleOrBlank();
  };

  ProfileImageStudio.prototype.close = function () {
    if (!this.modal) return;
    var modal = this.modal;
    this.session += 1; // an upload still under way applies nothing now
    modal.style.opacity = '0';
    clearTimeout(this.closeTimer);
    this.closeTimer = setTimeout(function () { modal.style.display = 'none'; }, CLOSE_DELAY);
  };

  /** Decodes an address; `done` runs with the picture only when this load is still the newest. */
  ProfileImageStudio.prototype.decode = function (address, crossOrigin, done, failed, generation) {
    var self = this;
    if (generation === undefined) generation = ++this.loadGeneration;
    var img = new Image();
    if (crossOrigin) img.crossOrigin = 'anonymous';
    img.onload = function () { if (generation === self.loadGeneration) done(img); };
    img.onerror = function () { if (generation === self.loadGeneration && failed) failed(); };
    img.src = address;
  };

  ProfileImageStudio.prototype.takePicture = function (img, label, emptyHistory) {
    this.originalImage = img;
    if (emptyHistory) {
      this.history = [];
      this.historyIndex = -1;
    }
    this.resetTransforms();
    this.fitImageToCanvas();
    this.pushState(label);
  };

  ProfileImageStudio.prototype.loadFile = function (file) {
    var self = this;
    if (!file || typeof file.type !== 'string' || file.type.indexOf('image/') !== 0) return;
    if (file.size > MAX_FILE_BYTES) {
      toast('Image is too large (max 5 MB).', 'error');
      return;
    }
    var generation = ++this.loadGeneration;
    var reader = new FileReader();
    reader.onload = function () {
      if (generation !== self.loadGeneration) return;
      self.decode(String(reader.result), false, function (img) {
        self.takePicture(img, 'Loaded Image', true);
        var input = byId('editor-file-input');
        if (input) input.value = '';
        toast('Loaded ' + file.name, 'success');
      }, null, generation);
    };
    reader.readAsDataURL(file);
  };

  ProfileImageStudio.prototype.loadImageFromUrl = function (address) {
    var self = this;
    this.decode(address, true, function (img) {
      self.takePicture(img, 'Loaded Profile Image', true);
    }, function () {
      self.loadSampleOrBlank();
    });
  };

  ProfileImageStudio.prototype.loadSampleOrBlank = function () {
    var self = this;
    var sample = document.createElement('canvas');
    sample.width = FRAME;
    sample.height = FRAME;
    var c = sample.getContext('2d');
    var gradient = c.createLinearGradient(0, 0, FRAME, FRAME);
    gradient.addColorStop(0, '#0F204C');
    gradient.addColorStop(1, '#1E3A8A');
    c.fillStyle = gradient;
    c.fillRect(0, 0, FRAME, FRAME);
    c.fillStyle = '#D4AF37';
    c.font = 'bold 120px serif';
    c.textAlign = 'center';
    c.textBaseline = 'middle';
    c.fillText('JD', FRAME / 2, FRAME / 2);
    this.decode(sample.toDataURL('image/png'), false, function (img) {
      self.takePicture(img, 'Initial Workspace', false);
    });
  };

  ProfileImageStudio.prototype.fitImageToCanvas = function () {
    var img = this.originalImage;
    if (!img) return;
    var w = img.naturalWidth || img.width;
    var h = img.naturalHeight || img.height;
    if (!w || !h) return;
    var scale = Math.max(FRAME / w, FRAME / h);
    this.zoom = scale;
    this.panX = (FRAME - w * scale) / 2;
    this.panY = (FRAME - h * scale) / 2;
    this.syncControls();
    this.renderCanvas();
  };

  ProfileImageStudio.prototype.setZoom = function (value) {
    if (!isFinite(value)) return;
    this.zoom = value;
    this.syncControls();
    this.renderCanvas();
  };

  ProfileImageStudio.prototype.rotate = function (degrees, label) {
    this.rotation = ((this.rotation + degrees) % 360 + 360) % 360;
    this.renderCanvas();
    this.pushState(label);
  };

  ProfileImageStudio.prototype.resetTransforms = function () {
    this.zoom = 1;
    this.rotation = 0;
    this.panX = 0;
    this.panY = 0;
    this.filters = { brightness: 100, contrast: 100 };
    this.syncControls();
    this.renderCanvas();
  };

  /** Sliders and their labels follow the settings. */
  ProfileImageStudio.prototype.syncControls = function () {
    var self = this;
    var zoom = byId('slider-editor-zoom');
    if (zoom) zoom.value = String(this.zoom);
    var zoomLabel = byId('val-editor-zoom');
    if (zoomLabel) zoomLabel.textContent = Math.round(this.zoom * 100) + '%';
    ['brightness', 'contrast'].forEach(function (name) {
      var slider = byId('slider-editor-' + name);
      if (slider) slider.value = String(self.filters[name]);
      var label = byId('val-editor-' + name);
      if (label) label.textContent = self.filters[name] + '%';
    });
  };

  ProfileImageStudio.prototype.renderCanvas = function () {
    var c = this.ctx;
    if (!c || !this.originalImage) return;
    c.save();
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, FRAME, FRAME);
    c.translate(FRAME / 2, FRAME / 2);
    c.rotate(this.rotation * Math.PI / 180);
    c.translate(-FRAME / 2, -FRAME / 2);
    c.translate(this.panX, this.panY);
    c.scale(this.zoom, this.zoom);
    if (this.nativeFilter) c.filter = 'brightness(' + this.filters.brightness / 100 + ') contrast(' + this.filters.contrast / 100 + ')';
    c.drawImage(this.originalImage, 0, 0);
    c.restore();
    if (!this.nativeFilter) this.filterPixels();
  };

  /** brightness() then contrast() as the CSS filter functions define them, on every drawn pixel. */
  ProfileImageStudio.prototype.filterPixels = function () {
    var b = this.filters.brightness / 100;
    var k = this.filters.contrast / 100;
    if (b === 1 && k === 1) return;
    var image = this.ctx.getImageData(0, 0, FRAME, FRAME);
    var d = image.data;
    for (var i = 0; i < d.length; i += 4) {
      if (d[i + 3] === 0) continue;
      for (var j = i; j < i + 3; j++) d[j] = (Math.min(255, d[j] * b) - 127.5) * k + 127.5; // each step clamped, as the engines do
    }
    this.ctx.putImageData(image, 0, 0);
  };

  ProfileImageStudio.prototype.pushState = function (label) {
    if (!this.ctx) return;
    var entry = {
      action: label,
      imageData: this.ctx.getImageData(0, 0, FRAME, FRAME),
      zoom: this.zoom, rotation: this.rotation, panX: this.panX, panY: this.panY,
      filters: { brightness: this.filters.brightness, contrast: this.filters.contrast },
    };
    this.history = this.history.slice(0, this.historyIndex + 1);
    this.history.push(entry);
    while (this.history.length > this.maxHistory) this.history.shift();
    this.historyIndex = this.history.length - 1;
  };

  ProfileImageStudio.prototype.undo = function () {
    if (this.historyIndex <= 0) return;
    var left = this.history[this.historyIndex];
    this.historyIndex -= 1;
    this.restoreState(this.history[this.historyIndex]);
    toast('Undone: ' + left.action, 'info');
  };

  ProfileImageStudio.prototype.redo = function () {
    if (this.historyIndex >= this.history.length - 1) return;
    this.historyIndex += 1;
    var reached = this.history[this.historyIndex];
    this.restoreState(reached);
    toast('Redone: ' + reached.action, 'info');
  };

  ProfileImageStudio.prototype.restoreState = function (entry) {
    if (!entry) return;
    this.zoom = entry.zoom;
    this.rotation = entry.rotation;
    this.panX = entry.panX;
    this.panY = entry.panY;
    this.filters = { brightness: entry.filters.brightness, contrast: entry.filters.contrast };
    this.syncControls();
    if (this.ctx) this.ctx.putImageData(entry.imageData, 0, 0);
  };

  ProfileImageStudio.prototype.getExportDataUrl = function () {
    return this.canvas.toDataURL('image/png');
  };

  ProfileImageStudio.prototype.applyResultToState = function (address, field) {
    if (!window.brandState) return;
    var target = field || this.targetField;
    if (target === 'logoUrl') window.brandState.updateProfile({ logoUrl: address, showLogo: true });
    else window.brandState.updateProfile({ avatarUrl: address, showAvatar: true });
  };

  /** Asks the relay for a public address; a refusal keeps the picture inline and says why. */
  ProfileImageStudio.prototype.uploadToFreeCdn = function () {
    var self = this;
    var button = byId('btn-editor-upload-cdn');
    function restore() {
      if (button) {
        button.disabled = false;
        button.textContent = UPLOAD_LABEL;
      }
    }
    if (button) {
      button.disabled = true;
      button.textContent = 'Uploading to CDN...';
    }
    var address;
    try {
      address = this.getExportDataUrl();
    } catch (e) {
      console.error(e);
      restore();
      return Promise.resolve();
    }
    var session = this.session;
    var field = this.targetField;
    function settle(result, message, type) {
      restore();
      if (session !== self.session) return; // closed or reopened meanwhile
      self.applyResultToState(result, field);
      self.close();
      toast(message, type);
    }
    return fetch('/api/upload.php', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ imageBase64: address, name: field }),
    }).then(function (res) {
      return res.text().then(function (text) {
        var reply = null;
        try { reply = JSON.parse(text); } catch (e) { reply = null; }
        if (res.ok && reply && typeof reply.url === 'string' && reply.url !== '') {
          settle(reply.url, 'Uploaded & applied CDN image URL!', 'success');
          return;
        }
        var reason = reply && typeof reply.error === 'string' && reply.error !== '' ? reply.error : 'The upload failed (' + res.status + ').';
        settle(address, (/[.!?]$/.test(reason) ? reason : reason + '.') + ' Saved the image locally instead.', 'info');
      });
    }, function () {
      settle(address, 'The upload service could not be reached. Saved the image locally instead.', 'info');
    });
  };

  function start() {
    window.profileImageStudio = new ProfileImageStudio();
  }
  window.ProfileImageStudio = ProfileImageStudio;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
