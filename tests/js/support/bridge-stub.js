'use strict';
// A stand-in for the desktop shell's script bridge, injected before any page
// script runs. It offers what the shell injects into our own origins:
//
//   window.__PELAGO_BRIDGE__            public entry
//     .core.invoke(cmd, args)            -> Promise of the answer
//     .config                            what the shell tells the page (keyProtection;
//                                           captureLimitMs, the step limit unless a test says)
//     .event.listen(name, handler)       -> Promise of an unlisten function;
//                                           handler gets {event, id, payload}
//     .menu.Menu.new({items})            -> Promise of a menu with popup()
//     .menu.MenuItem.new({text, action}) -> Promise of an item
//     .menu.PredefinedMenuItem.new({item}) -> Promise of an item (item: 'Copy', 'Separator', ...)
//     .dialog.save({title, defaultPath, filters}) -> Promise of a path or null
//     .fs.writeFile(path, data, {onProgress, signal}) -> Promise (data: an
//                                           ArrayBuffer or a typed array, as the shell
//                                           takes them, or {url} of our own origin,
//                                           which the stub fetches with the page's
//                                           session as the shell does and records as
//                                           the bytes, with the url; an aborted signal
//                                           rejects {cancelled: true})
//     .opener.openUrl(url)               -> Promise
//     .core.invoke('capture_view', {x, y, width, height}) -> Promise of {png}: a
//                                           screenshot of that area of the viewport
//                                           (base64), as the shell answers with the view's pixels
//     .memory.release()                  (a view was left; recorded as "memory.release")
//   window.__PELAGO_INTERNALS__.invoke(cmd, args)  internal entry
//
// Like the shell, it binds only into frames of the admitted origin. Every
// call is recorded in the page (window.__bridgeStub.calls); each can be told
// to answer a value, fail (reject with a text), hang (never settle) or throw
// at once. Rules are keyed by operation ("invoke:log_frontend_error",
// "menu.popup", "menu.PredefinedMenuItem:Copy", "dialog.save",
// "fs.writeFile", "opener.openUrl", ...); a key without a rule answers the
// operation's usual value. A rule for "fs.writeFile" may also name the
// progress the shell tells before it answers: {progress: [[done, total], ...]}.

const { STEP_LIMIT_MS } = require('./env');

/* Runs in the page; must not close over anything. */
function bridgeStubInPage(cfg) {
  if (location.origin !== cfg.origin) return;
  const calls = [];
  const rules = Object.assign({}, cfg.rules || {});
  const listeners = [];
  const menus = [];
  const stub = {
    calls,
    menus,
    clear() { calls.length = 0; },
    setRule(key, rule) { if (rule) rules[key] = rule; else delete rules[key]; },
    /** Delivers a shell event to the page's listeners. */
    emit(name, payload) {
      for (const l of listeners) if (l.name === name && l.live) l.handler({ event: name, id: 0, payload });
    },
    /** Clicks the item with this text in the menu popped up last; false when it has none or it is disabled. */
    click(text) {
      const menu = menus[menus.length - 1];
      const item = menu && menu.items.find((it) => it.text === text);
      if (!item || item.enabled === false) return false;
      if (item.action) item.action(item.id);
      return true;
    },
  };
  Object.defineProperty(window, '__bridgeStub', { value: stub });

  const copy = (v) => {
    if (v instanceof Uint8Array || v instanceof ArrayBuffer) {
      const b = new Uint8Array(v);
      return { bytes: b.length, head: Array.from(b.slice(0, 8)), all: Array.from(b) };
    }
    try { return JSON.parse(JSON.stringify(v === undefined ? null : v)); } catch { return String(v); }
  };
  function call(key, detail, usual) {
    const entry = { op: key };
    for (const k of Object.keys(detail)) entry[k] = copy(detail[k]);
    calls.push(entry);
    const rule = rules[key];
    if (rule && 'throw' in rule) throw new Error(rule.throw);
    if (rule && rule.hang) return new Promise(() => {});
    if (rule && 'fail' in rule) return Promise.reject(rule.fail);
    if (rule && 'answer' in rule) return Promise.resolve(rule.answer);
    return Promise.resolve(typeof usual === 'function' ? usual() : usual);
  }

  let nextId = 1;
  // capture_view answers as the shell does, with the view's own pixels: the harness's screenshot of the area.
  // (The browser's clip is in document pixels; the page asks in its viewport's.) The browser's
  // screenshot is of the last frame it drew, where the window's snapshot draws the page as it is
  // now: taken once a frame has been drawn since the call.
  const drawn = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const pixels = (args) => () => drawn().then(() => window.__pelagoViewPixels({ x: args.x + window.scrollX, y: args.y + window.scrollY,
    width: args.width, height: args.height })).then((png) => ({ png }));
  const invoke = (cmd, args) => call('invoke:' + cmd, { cmd, args: args === undefined ? null : args },
    cmd === 'capture_view' && typeof window.__pelagoViewPixels === 'function' ? pixels(args) : null);
  const item = (kind, fields) => {
    const it = Object.assign({ id: 'item-' + nextId++, kind }, fields);
    return it;
  };
  const bridge = {
    core: { invoke },
    config: Object.freeze(Object.assign({}, cfg.config || {})),
    event: {
      listen(name, handler) {
        const entry = { name, handler, live: true };
        return call('event.listen', { name }, () => { listeners.push(entry); return () => { entry.live = false; }; });
      },
    },
    menu: {
      Menu: {
        new(opts) {
          const items = (opts && opts.items) || [];
          return call('menu.new', { items: items.map((i) => ({ kind: i.kind, text: i.text })) }, () => {
            const m = { id: 'menu-' + nextId++, items };
            m.popup = () => call('menu.popup', { menu: m.id, items: items.map((i) => i.text) }, () => { menus.push(m); });
            return m;
          });
        },
      },
      MenuItem: {
        new(opts) {
          return call('menu.MenuItem:' + opts.text, { text: opts.text },
            () => item('plain', { text: opts.text, action: opts.action, enabled: opts.enabled !== false }));
        },
      },
      PredefinedMenuItem: {
        new(opts) {
          const kind = typeof opts.item === 'string' ? opts.item : JSON.stringify(opts.item);
          return call('menu.PredefinedMenuItem:' + kind, { item: kind }, () => item('predefined', { text: kind }));
        },
      },
    },
    dialog: { save: (options) => call('dialog.save', { options }, null) },
    fs: {
      writeFile: (p, data, options) => {
        const told = (rules['fs.writeFile'] && rules['fs.writeFile'].progress) || [];
        const onProgress = options && typeof options.onProgress === 'function' ? options.onProgress : null;
        const signal = options && options.signal;
        const cancellable = (answer) => (!signal ? answer : new Promise((resolve, reject) => {
          signal.addEventListener('abort', () => reject({ message: 'The save was cancelled.', cancelled: true }), { once: true });
          answer.then(resolve, reject);
        }));
        if (data && typeof data === 'object' && typeof data.url === 'string') {
          const url = new URL(data.url, location.href);
          if (url.origin !== location.origin) return Promise.reject('not saved: only files of Pelago Mail\'s own service are fetched');
          return cancellable(fetch(url.href, { credentials: 'same-origin' }).then(async (res) => {
            const bytes = new Uint8Array(await res.arrayBuffer());
            if (!res.ok) {
              let reply = null;
              try { reply = JSON.parse(new TextDecoder().decode(bytes)); } catch { /* plain text */ }
              calls.push({ op: 'fs.writeFile', path: p, url: url.href, status: res.status });
              throw { message: reply && reply.error ? reply.error : 'HTTP ' + res.status, status: res.status };
            }
            const answer = call('fs.writeFile', { path: p, url: url.href, data: bytes }, null);
            if (onProgress) for (const [done, total] of told) onProgress(done, total);
            return answer;
          }));
        }
        if (!(data instanceof ArrayBuffer) && !ArrayBuffer.isView(data)) {
          return Promise.reject('the file\'s bytes must be an ArrayBuffer or a typed array');
        }
        const bytes = data instanceof ArrayBuffer ? data : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
        const answer = call('fs.writeFile', { path: p, data: bytes }, null);
        if (onProgress) for (const [done, total] of told) onProgress(done, total);
        return cancellable(answer);
      },
    },
    opener: { openUrl: (url) => call('opener.openUrl', { url }, null) },
    memory: { release: () => { call('memory.release', {}, null); } },
  };
  for (const gone of cfg.omit || []) {
    const [a, b] = gone.split('.');
    if (b) delete bridge[a][b]; else delete bridge[a];
  }
  if (cfg.publicEntry !== false) Object.defineProperty(window, '__PELAGO_BRIDGE__', { value: bridge });
  if (cfg.internalEntry !== false) Object.defineProperty(window, '__PELAGO_INTERNALS__', { value: { invoke } });
}

/**
 * Injects the stub into every later document of the context or page.
 * options: origin (required: the admitted origin), rules, config (the
 * bridge's `config`), omit (members to
 * leave out, e.g. ['menu'] or ['menu.PredefinedMenuItem']), publicEntry,
 * internalEntry (false leaves that entry out), absent (no bridge at all).
 */
async function installBridgeStub(target, options) {
  if (options.absent) return;
  await exposeViewPixels(target);
  await target.addInitScript(bridgeStubInPage, {
    origin: options.origin, rules: options.rules || {}, omit: options.omit || [],
    // Link Protection's pictures wait for a busy machine: no link is unchecked for want of time.
    config: Object.assign({ captureLimitMs: STEP_LIMIT_MS }, options.config || {}),
    publicEntry: options.publicEntry, internalEntry: options.internalEntry,
  });
}

/**
 * Gives the pages of target (a context or a page) the shell's capture_view as
 * window.__pelagoViewPixels({x, y, width, height}) in document pixels: the
 * browser's own screenshot of that area, a PNG in Base64.
 */
async function exposeViewPixels(target) {
  const sessions = new WeakMap();
  await target.exposeBinding('__pelagoViewPixels', async ({ page }, rect) => {
    if (!sessions.has(page)) sessions.set(page, page.context().newCDPSession(page));
    const cdp = await sessions.get(page);
    const shot = await cdp.send('Page.captureScreenshot', { format: 'png', optimizeForSpeed: true,
      clip: { x: rect.x, y: rect.y, width: rect.width, height: rect.height, scale: 1 } });
    return shot.data;
  });
}

/** Node-side handle on the stub of one page (its top frame unless given another). */
function bridgeOf(page, frame = page.mainFrame()) {
  return {
    calls: (op) => frame.evaluate((o) => window.__bridgeStub.calls.filter((c) => !o || c.op === o || c.op.startsWith(o + ':')), op || null),
    clear: () => frame.evaluate(() => window.__bridgeStub.clear()),
    setRule: (key, rule) => frame.evaluate(([k, r]) => window.__bridgeStub.setRule(k, r), [key, rule || null]),
    emit: (name, payload) => frame.evaluate(([n, p]) => window.__bridgeStub.emit(n, p), [name, payload]),
    click: (text) => frame.evaluate((t) => window.__bridgeStub.click(t), text),
  };
}

module.exports = { installBridgeStub, bridgeOf, bridgeStubInPage, exposeViewPixels };
