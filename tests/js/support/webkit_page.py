#!/usr/bin/python3
"""Loads one page in WebKitGTK 4.1 (the engine the product ships on) and
evaluates a script in it until the script returns a non-empty string.

Usage (under Xvfb): webkit_page.py URL SCRIPT TIMEOUT_SECONDS

Prints one JSON object: {"result": the script's text or null on time-out,
"requests": every address the view loaded, "dialogs": the messages of the
page's alert/confirm/prompt dialogs (each accepted)}. Run it with Debian's
python3, the one that has the GObject bindings.
"""
import json
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def main() -> int:
    url, script, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    requests: list[str] = []
    dialogs: list[str] = []
    outcome: dict = {'result': None}

    view = WebKit2.WebView()
    view.connect('resource-load-started', lambda _v, resource, _r: requests.append(resource.get_uri()))

    def on_dialog(_view, dialog):
        dialogs.append(dialog.get_message())
        if dialog.get_dialog_type() == WebKit2.ScriptDialogType.CONFIRM:
            dialog.confirm_set_confirmed(True)
        return True  # handled: the page goes on

    view.connect('script-dialog', on_dialog)
    window = Gtk.Window()
    window.set_default_size(1280, 800)
    window.add(view)
    window.show_all()

    def evaluated(webview, result):
        try:
            value = webview.evaluate_javascript_finish(result)
            text = value.to_string() if value.is_string() else ''
        except GLib.Error:
            text = ''
        if text:
            outcome['result'] = text
            Gtk.main_quit()

    def poll():
        view.evaluate_javascript(script, -1, None, None, None, evaluated)
        return True

    def give_up():
        Gtk.main_quit()
        return False

    view.load_uri(url)
    GLib.timeout_add(250, poll)
    GLib.timeout_add(int(timeout * 1000), give_up)
    Gtk.main()
    print(json.dumps({'result': outcome['result'], 'requests': requests, 'dialogs': dialogs}))
    return 0


if __name__ == '__main__':
    sys.exit(main())
