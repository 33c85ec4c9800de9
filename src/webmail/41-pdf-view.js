/* The PDF preview's renderer: draws the pages of a PDF as canvases in a host
 * element of the page, with pdf.js from our own web root (loaded on first use).
 *
 * A PDF is never shown as a document of its own: the engines' built-in
 * viewers either run with the application's origin or draw nothing under
 * attachment.php's sandbox. pdf.js parses the bytes in its worker and paints
 * pixels; nothing of the file runs: no document scripts (pdf.js's scripting
 * sandbox is not even shipped), no XFA forms, no annotation layer, so a link
 * in the PDF is just drawn. Fonts, CMaps and decoders come from our origin;
 * the page's own policy refuses every other address anyway.
 *
 * Memory stays bounded by what is on screen: a page gets its canvas when it
 * comes within a screen of the visible area and loses it when it leaves that
 * band; at most MAX_PAGES pages are laid out. close() cancels the drawing,
 * frees the canvases and ends the document and its worker.
 *
 * Publishes on window.webmailClient: renderPdf(host, bytes, scroller) ->
 * {ready: Promise<{pages, shown}>, close()}; ready rejects when pdf.js cannot
 * open the file (its error's name says why, such as "PasswordException").
 */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};

  var LIBRARY_DIR = 'js/vendor/pdfjs/';
  var MAX_PAGES = 500;
  // No canvas above this many device pixels (16 M is WebKit's own ceiling).
  var MAX_CANVAS_PIXELS = 16777216;
  // A small page is enlarged at most this much to fill the width.
  var MAX_FIT_SCALE = 2;
  var PAGE_GAP = 12;

  var library = null;

  function loadLibrary() {
    if (!library) {
      var base = new URL(LIBRARY_DIR, document.baseURI).href;
      library = import(base + 'pdf.min.mjs').then(function (lib) {
        lib.GlobalWorkerOptions.workerSrc = base + 'pdf.worker.min.mjs';
        return { lib: lib, base: base };
      });
      // A failed load (the server went away) may be tried again on the next preview.
      library.catch(function () { library = null; });
    }
    return library;
  }

  function openDocument(loaded, bytes) {
    var base = loaded.base;
    return loaded.lib.getDocument({
      data: new Uint8Array(bytes),
      // Current pdf.js has no eval path at all; the switch keeps an older build from compiling fonts to code.
      isEvalSupported: false,
      enableXfa: false,
      cMapUrl: base + 'cmaps/',
      cMapPacked: true,
      standardFontDataUrl: base + 'standard_fonts/',
      wasmUrl: base + 'wasm/',
      iccUrl: base + 'iccs/',
      verbosity: 0,
    });
  }

  function renderPdf(host, bytes, scroller) {
    var closed = false;
    var task = null;
    var observer = null;
    var slots = [];

    function release(slot) {
      if (slot.render) { slot.render.cancel(); slot.render = null; }
      if (slot.canvas) {
        // A zero-sized canvas gives its pixel memory back at once, ahead of garbage collection.
        slot.canvas.width = 0;
        slot.canvas.height = 0;
        slot.canvas.remove();
        slot.canvas = null;
      }
      slot.box.classList.remove('is-drawn');
    }

    function fitWidth() {
      return Math.max(200, (scroller || host).clientWidth - 2 * PAGE_GAP - 16);
    }

    function layout(slot, size, scale) {
      slot.box.style.width = Math.floor(size.width * scale) + 'px';
      slot.box.style.height = Math.floor(size.height * scale) + 'px';
    }

    function draw(doc, slot) {
      if (slot.canvas || slot.render || closed) return;
      doc.getPage(slot.number).then(function (page) {
        if (closed || !slot.visible || slot.canvas) return;
        var base = page.getViewport({ scale: 1 });
        var scale = Math.min(MAX_FIT_SCALE, fitWidth() / base.width);
        layout(slot, base, scale);
        var ratio = window.devicePixelRatio || 1;
        var pixels = base.width * base.height * scale * scale * ratio * ratio;
        if (pixels > MAX_CANVAS_PIXELS) ratio *= Math.sqrt(MAX_CANVAS_PIXELS / pixels);
        var viewport = page.getViewport({ scale: scale * ratio });
        var canvas = document.createElement('canvas');
        canvas.width = Math.floor(viewport.width);
        canvas.height = Math.floor(viewport.height);
        canvas.setAttribute('aria-label', 'Page ' + slot.number);
        slot.canvas = canvas;
        slot.box.appendChild(canvas);
        // The default annotation mode draws form fields as their appearance: nothing to edit or run.
        slot.render = page.render({ canvas: canvas, canvasContext: canvas.getContext('2d'), viewport: viewport });
        return slot.render.promise.then(function () {
          slot.render = null;
          slot.box.classList.add('is-drawn');
        });
      }).catch(function (e) {
        slot.render = null;
        if (e && e.name === 'RenderingCancelledException') return;
        if (!closed) {
          console.warn('[pdf] page ' + slot.number + ' could not be drawn:', e && e.message ? e.message : e);
        }
      });
    }

    var ready = loadLibrary().then(function (loaded) {
      if (closed) throw new Error('closed');
      task = openDocument(loaded, bytes);
      return task.promise;
    }).then(function (doc) {
      if (closed) throw new Error('closed');
      return doc.getPage(1).then(function (first) {
        if (closed) throw new Error('closed');
        var size = first.getViewport({ scale: 1 });
        var scale = Math.min(MAX_FIT_SCALE, fitWidth() / size.width);
        var shown = Math.min(doc.numPages, MAX_PAGES);
        var list = document.createElement('div');
        list.className = 'pdf-preview-pages';
        for (var n = 1; n <= shown; n += 1) {
          var box = document.createElement('div');
          box.className = 'pdf-preview-page';
          box.dataset.page = String(n);
          var slot = { number: n, box: box, canvas: null, render: null, visible: false };
          layout(slot, size, scale);
          slots.push(slot);
          list.appendChild(box);
        }
        if (shown < doc.numPages) {
          var note = document.createElement('p');
          note.className = 'pdf-preview-note';
          note.textContent = 'Showing the first ' + shown + ' of ' + doc.numPages + ' pages. Download the file to see them all.';
          list.appendChild(note);
        }
        host.textContent = '';
        host.appendChild(list);
        observer = new IntersectionObserver(function (entries) {
          entries.forEach(function (entry) {
            var slot = slots[Number(entry.target.dataset.page) - 1];
            slot.visible = entry.isIntersecting;
            if (slot.visible) draw(doc, slot);
            else release(slot);
          });
        }, { root: scroller || null, rootMargin: '100% 0px' });
        slots.forEach(function (s) { observer.observe(s.box); });
        return { pages: doc.numPages, shown: shown };
      });
    });

    function close() {
      if (closed) return;
      closed = true;
      if (observer) observer.disconnect();
      slots.forEach(release);
      slots = [];
      host.textContent = '';
      if (task) task.destroy();
    }

    return { ready: ready, close: close };
  }

  client.renderPdf = renderPdf;
})();
