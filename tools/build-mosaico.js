#!/usr/bin/env node
// Builds the newsletter editor's run-time files into dist/mosaico/ from the
// npm packages of the lockfile: the two script bundles and the three style
// sheets in rs/, with the fonts, the TinyMCE skin, images and languages
// beside them, and the templates. The library ships as source only and its
// own Grunt build cannot be installed (a shim transform it names depends on
// a version the registry lacks, and its font step downloads from the
// network), so this script follows its Gruntfile's steps with the plain
// tools: browserify, less, uglify-js and clean-css. Nothing is fetched.
//
// Usage: node tools/build-mosaico.js [OUT_DIR]   (default dist/mosaico)
'use strict';

const fs = require('fs');
const path = require('path');
const { Transform } = require('stream');

const ROOT = path.resolve(__dirname, '..');
const NM = path.join(ROOT, 'node_modules');
const MOSAICO = path.join(NM, 'mosaico');
const OUT = path.resolve(process.argv[2] || path.join(ROOT, 'dist', 'mosaico'));
const RS = path.join(OUT, 'rs');

const browserify = require('browserify');
const less = require('less');
const UglifyJS = require('uglify-js');
const CleanCSS = require('clean-css');

const pkg = JSON.parse(fs.readFileSync(path.join(MOSAICO, 'package.json'), 'utf8'));

// Scripts concatenated into rs/mosaico-libs-and-tinymce.min.js, in the
// Gruntfile's order. The name must contain "tinymce": TinyMCE finds its base
// address (themes, skins) from the address of the script that loaded it.
const LIBS = [
  'jquery/dist/jquery.js',
  // the minified build, because the full one logs migration warnings
  'jquery-migrate/dist/jquery-migrate.min.js',
  'knockout/build/output/knockout-latest.js',
  'jquery-ui-package/jquery-ui.js',
  'jquery-ui-touch-punch/jquery.ui.touch-punch.js',
  'default-passive-events/dist/index.js',
  // these two before the file-upload plugins
  'blueimp-canvas-to-blob/js/canvas-to-blob.js',
  'blueimp-load-image/js/load-image.all.min.js',
  'blueimp-file-upload/js/jquery.fileupload.js',
  'blueimp-file-upload/js/jquery.fileupload-process.js',
  'blueimp-file-upload/js/jquery.fileupload-image.js',
  'blueimp-file-upload/js/jquery.fileupload-validate.js',
  'knockout-jqueryui/dist/knockout-jqueryui.js',
  'tinymce/tinymce.js',
  'tinymce/themes/modern/theme.js',
  'tinymce/plugins/link/plugin.js',
  'tinymce/plugins/hr/plugin.js',
  'tinymce/plugins/paste/plugin.js',
  'tinymce/plugins/lists/plugin.js',
  'tinymce/plugins/textcolor/plugin.js',
  'tinymce/plugins/code/plugin.js',
];

const LIBS_BANNER = `/*!
 * Bundle of: jQuery, jQuery Migrate, Knockout, jQuery UI, jQuery UI Touch Punch,
 * default-passive-events, blueimp canvas-to-blob, load-image and file upload,
 * knockout-jqueryui, TinyMCE ${require(path.join(NM, 'tinymce', 'package.json')).version} with the modern theme and
 * the link, hr, paste, lists, textcolor and code plugins. Each under its own
 * licence, kept in its package.
 */
`;

function mkdirp(dir) { fs.mkdirSync(dir, { recursive: true }); }

function copyTree(from, to, filter) {
  mkdirp(to);
  for (const entry of fs.readdirSync(from, { withFileTypes: true })) {
    const src = path.join(from, entry.name);
    const dst = path.join(to, entry.name);
    if (entry.isDirectory()) copyTree(src, dst, filter);
    else if (!filter || filter(entry.name)) fs.copyFileSync(src, dst);
  }
}

function minifyJs(code, banner) {
  const result = UglifyJS.minify(code, {
    // classic scripts: keep each function's "use strict" and the top-level names
    module: false,
    toplevel: false,
    compress: true,
    mangle: true,
    output: { comments: 'some', preamble: banner },
  });
  if (result.error) throw result.error;
  return result.code;
}

function minifyCss(css) {
  const result = new CleanCSS({ level: 1, rebase: false }).minify(css);
  if (result.errors.length) throw new Error(result.errors.join('\n'));
  return result.styles;
}

// The library's Knockout templates, as one module that registers them when
// the document is ready (the Gruntfile's combineKOTemplates task).
function knockoutTemplatesModule() {
  const dir = path.join(MOSAICO, 'src', 'tmpl');
  const chooser = path.join(MOSAICO, 'src', 'js', 'bindings', 'choose-template.js');
  let out = `var templateSystem = require(${JSON.stringify(chooser)});\n`;
  out += "document.addEventListener('DOMContentLoaded', function(event) {\n";
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.tmpl.html')).sort()) {
    const name = file.replace('.tmpl.html', '');
    const body = fs.readFileSync(path.join(dir, file), 'utf8')
      .replace(/"/g, '\\x22').replace(/(\r\n|\n|\r)/gm, '');
    out += `templateSystem.addTemplate("${name}", "${body}");\n`;
  }
  out += '});\n';
  return out;
}

// The libraries the first bundle already holds are taken from globals, as
// the library's "browserify-shim" table says ("global:jQuery" and so on).
function globalsTransform(table) {
  const names = Object.keys(table);
  const expr = (target) => {
    const parts = target.replace(/^global:/, '').split('.');
    let code = 'window';
    const guards = [];
    for (const part of parts) { code += '[' + JSON.stringify(part) + ']'; guards.push(code); }
    return '(' + guards.join(' && ') + ')';
  };
  const pattern = new RegExp(
    '\\brequire\\(\\s*([\'"])(' + names.map((n) => n.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&')).join('|') + ')\\1\\s*\\)', 'g');
  return function (file) {
    if (!/\.js$/.test(file)) return new Transform({ transform(c, e, cb) { cb(null, c); } });
    const chunks = [];
    return new Transform({
      transform(chunk, enc, cb) { chunks.push(chunk); cb(); },
      flush(cb) {
        const src = Buffer.concat(chunks).toString('utf8');
        cb(null, src.replace(pattern, (m, q, name) => expr(table[name])));
      },
    });
  };
}

function bundleMosaico(buildDir) {
  const templates = path.join(buildDir, 'templates.js');
  fs.writeFileSync(templates, knockoutTemplatesModule());
  const b = browserify({
    // app.js last: the standalone global exports the last entry's module
    entries: [templates, path.join(MOSAICO, 'src', 'js', 'app.js')],
    standalone: 'Mosaico',
    basedir: MOSAICO,
    // the package names this transform, replaced by globalsTransform below
    ignoreTransform: ['browserify-shim'],
  });
  b.transform(globalsTransform(pkg['browserify-shim']), { global: true });
  return new Promise((resolve, reject) => {
    b.bundle((err, buf) => (err ? reject(err) : resolve(buf.toString('utf8'))));
  });
}

async function lessFile(file) {
  const input = fs.readFileSync(file, 'utf8');
  const out = await less.render(input, {
    filename: file,
    // "../../node_modules/x" in the sources resolves from the package's own
    // folder; a search path two levels below the root answers it when npm
    // has hoisted the packages, and the root itself answers "font-awesome/..."
    paths: [MOSAICO, NM],
    relativeUrls: false,
  });
  return out.css;
}

function notoCss() {
  const files = path.join(NM, '@fontsource', 'noto-sans', 'files');
  const base = 'noto-sans-latin-400-normal';
  mkdirp(path.join(RS, 'notoregular'));
  for (const ext of ['woff2', 'woff']) {
    fs.copyFileSync(path.join(files, `${base}.${ext}`), path.join(RS, 'notoregular', `${base}.${ext}`));
  }
  return `@font-face{font-family:'Noto Sans';font-style:normal;font-weight:400;font-display:swap;` +
    `src:url(notoregular/${base}.woff2) format('woff2'),url(notoregular/${base}.woff) format('woff')}`;
}

async function main() {
  const buildDir = path.join(ROOT, 'build', 'mosaico');
  mkdirp(buildDir);
  fs.rmSync(RS, { recursive: true, force: true });
  fs.rmSync(path.join(OUT, 'templates'), { recursive: true, force: true });
  mkdirp(RS);

  // resources: images, languages, the TinyMCE skin
  copyTree(path.join(MOSAICO, 'res'), RS);
  copyTree(path.join(NM, 'font-awesome', 'fonts'), path.join(RS, 'fontawesome'),
    (name) => name.startsWith('fontawesome-webfont.'));
  fs.copyFileSync(path.join(MOSAICO, 'favicon.ico'), path.join(OUT, 'favicon.ico'));

  fs.writeFileSync(path.join(RS, 'mosaico-libs-and-tinymce.min.css'), minifyCss(notoCss()) + '\n');

  const libs = LIBS.map((rel) => fs.readFileSync(path.join(NM, rel), 'utf8')).join(';\n');
  fs.writeFileSync(path.join(RS, 'mosaico-libs-and-tinymce.min.js'), minifyJs(libs, LIBS_BANNER) + '\n');

  const app = await bundleMosaico(buildDir);
  const banner = `/** ${pkg.description} - v${pkg.version} | Licensed under the ${pkg.license} (${pkg.licenseurl}) | ${pkg.author} */`;
  fs.writeFileSync(path.join(RS, 'mosaico.min.js'), minifyJs(app, banner) + '\n');

  const css = path.join(MOSAICO, 'src', 'css');
  fs.writeFileSync(path.join(RS, 'mosaico.min.css'), minifyCss(await lessFile(path.join(css, 'app_standalone.less'))) + '\n');
  fs.writeFileSync(path.join(RS, 'mosaico-material.min.css'),
    minifyCss(await lessFile(path.join(css, 'app_standalone_material.less'))) + '\n');

  copyTree(path.join(MOSAICO, 'templates'), path.join(OUT, 'templates'));
  console.log(`mosaico ${pkg.version}: ${OUT}`);
}

main().catch((err) => {
  console.error('build-mosaico: ' + (err && err.stack ? err.stack : err));
  process.exit(1);
});
