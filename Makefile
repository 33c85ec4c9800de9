# Pelago Mail: `make` builds, `make run` opens the desktop window (the back end
# alone when there is no display), `make test` runs every test.
# Both `run` and `test` install what is missing first.

PHP      ?= php
APP      := build/app
PHAR     := dist/api.phar
API_SRC  := $(shell find api -type f 2>/dev/null)
REPORT_STAMP := build/report-setting.sha256
# Node.js 24 (the current long-term release) fetched by tools/install-node where the system's is older.
export PATH := $(CURDIR)/build/node/bin:$(PATH)

.PHONY: all deps npm phar front images app shell run test clean FORCE

all: npm phar front app shell

deps:
	@tools/install-deps
	@tools/install-node

npm:
	@if [ -f package.json ]; then \
	  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then npm ci --no-audit --no-fund; fi; \
	fi

phar: $(PHAR) dist/data/tessaly_proofread.json

# The web root carries the same sibling data file as the archive.
dist/data/tessaly_proofread.json: api/data/tessaly_proofread.json
	@mkdir -p dist/data && cp $< $@

$(PHAR): $(API_SRC) tools/build-phar.php $(REPORT_STAMP)
	$(PHP) -d phar.readonly=0 tools/build-phar.php api $@

# The report receiver and token are one build setting for the archive and the
# shell (PELAGO_BUILD_REPORT_URL, PELAGO_BUILD_REPORT_TOKEN; the shell reads
# them at every configure). The stamp holds their digest, never the token, and
# changes only when they do, so the archive is rebuilt with them.
$(REPORT_STAMP): FORCE
	@mkdir -p $(@D)
	@d=$$(printf '%s\n%s' "$${PELAGO_BUILD_REPORT_URL:-}" "$${PELAGO_BUILD_REPORT_TOKEN:-}" | sha256sum | cut -d' ' -f1); \
	  [ -f $@ ] && [ "$$(cat $@)" = "$$d" ] || echo "$$d" > $@

# HTML Purifier from Debian, with our PHP 8.2 fixes, packed under vendor/ in the archive.
$(PHAR): build/vendor/htmlpurifier/.stamp
build/vendor/htmlpurifier/.stamp: tools/vendor-htmlpurifier $(wildcard /usr/share/php/HTMLPurifier.php)
	tools/vendor-htmlpurifier build/vendor/htmlpurifier

# The web root: page sources from src/, our own drawings rendered from
# src/drawings/, third-party files (fonts, icons, DOMPurify, pdf.js) from node_modules.
front: npm images
	@node tools/build-front.js dist

IMAGES := $(addprefix dist/img/,app-icon.png icon-512.png logo.png stamp.png pelago-og.jpg clear-guard.webp made-by.webp)
images: $(IMAGES)
$(IMAGES) &: tools/build-images $(wildcard src/drawings/*.svg)
	@tools/build-images dist/img

# The newsletter editor's library (dist/mosaico/rs, templates), built from the
# lockfile; its main bundle stands for the whole, so a removed dist/ rebuilds it.
MOSAICO_STAMP := dist/mosaico/rs/mosaico.min.js
$(MOSAICO_STAMP): package-lock.json tools/build-mosaico.js | npm
	node tools/build-mosaico.js dist/mosaico && touch $@

# The Linux run layout: php/php stands for php.exe beside the executable.
app: $(PHAR) front tools/php.ini $(MOSAICO_STAMP)
	@mkdir -p $(APP)/php
	@rm -rf $(APP)/dist.new && mkdir -p $(APP)/dist.new && cp -a dist/. $(APP)/dist.new/ && rm -rf $(APP)/dist && mv $(APP)/dist.new $(APP)/dist
	@ln -sfn "$$(readlink -f "$$(command -v php8.2 || command -v $(PHP))")" $(APP)/php/php
	@# Asked here, not when make reads this file: on a new machine `deps` installs PHP first.
	@ext=$$($(PHP) -r 'echo ini_get("extension_dir");') && test -n "$$ext" && ln -sfn "$$ext" $(APP)/php/ext
	@cp tools/php.ini $(APP)/php/php.ini

# The asset bundle the shell embeds is read from the built web root (and the run layout it joins).
shell: app
	@if [ -f CMakeLists.txt ]; then \
	  cmake -S . -B build/cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && \
	  cmake --build build/cmake -j$$(nproc) && \
	  mkdir -p $(APP)/web-extensions && \
	  cp build/cmake/shell/pelago $(APP)/pelago && \
	  cp build/cmake/shell/pelago-tie $(APP)/pelago-tie && \
	  cp build/cmake/shell/pelago-save $(APP)/pelago-save && \
	  cp build/cmake/shell/web-extensions/libpelago_bridge.so $(APP)/web-extensions/; \
	fi

run: deps npm all
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then $(APP)/pelago; else tools/run-backend $(APP); fi

test: deps npm all
	@tests/run-all

clean:
	rm -rf build dist
