#!/usr/bin/python3
"""Runs one script in a page of WebKitGTK (the engine the product ships on)
and prints one JSON line: {"ok", "result" | "error", "clipboard": {"text", "html"}}.

    xvfb-run -a /usr/bin/python3 tests/js/support/webkit_run.py URL SCRIPT_FILE [SECONDS]

SCRIPT_FILE holds the body of an async function run once the page has loaded;
its value must be JSON-able. Afterwards the GTK clipboard is read, so a test
sees what the page copied. Every load that is not for the page's own origin,
data: or blob: is blocked by a content filter, so nothing leaves the machine.
"""
import json
import re
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

# The run's limit in seconds: the third argument (the browser tests' shared step limit), else 60.
DEFAULT_TIMEOUT_SECONDS = 60


def main():
    url, script_file = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else DEFAULT_TIMEOUT_SECONDS
    with open(script_file, encoding="utf-8") as f:
        body = f.read()
    origin = re.match(r"^(https?://[^/]+)", url).group(1)
    out = {"ok": False, "error": "timed out"}

    rules = [
        {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
        {"trigger": {"url-filter": "^" + re.escape(origin) + "/"}, "action": {"type": "ignore-previous-rules"}},
        {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
        {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
        {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}},
    ]
    store_dir = GLib.Dir.make_tmp("pelago-webkit-XXXXXX")
    store = WebKit2.UserContentFilterStore.new(store_dir)
    manager = WebKit2.UserContentManager()
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    window = Gtk.OffscreenWindow()
    window.set_default_size(1300, 900)
    window.add(view)
    window.show_all()

    def finish():
        clip = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        html = clip.wait_for_contents(Gdk.Atom.intern("text/html", False))
        out["clipboard"] = {
            "text": clip.wait_for_text(),
            "html": html.get_data().decode("utf-8", "replace") if html is not None else None,
        }
        print(json.dumps(out), flush=True)
        Gtk.main_quit()

    def ran(webview, result):
        try:
            value = webview.call_async_javascript_function_finish(result)
            out.clear()
            out.update({"ok": True, "result": json.loads(value.to_json(0) or "null")})
        except GLib.Error as e:
            out.clear()
            out.update({"ok": False, "error": e.message})
        finish()

    def loaded(webview, event):
        if event == WebKit2.LoadEvent.FINISHED:
            webview.call_async_javascript_function(body, -1, None, None, None, None, ran)

    def filter_saved(s, result):
        manager.add_filter(s.save_finish(result))
        view.connect("load-changed", loaded)
        view.load_uri(url)

    store.save("pelago-loopback-only", GLib.Bytes.new(json.dumps(rules).encode()), None, filter_saved)

    def timed_out():
        finish()
        return False

    GLib.timeout_add(int(timeout * 1000), timed_out)
    Gtk.main()


if __name__ == "__main__":
    main()
