#!/usr/bin/python3
"""One WebKitGTK 4.1 web view on its own Xvfb display, for smoke runs of
pages in the engine the product ships on.

    /usr/bin/python3 tests/servers/webkit_view.py [--width W] [--height H] [--proxy URL] [--keyboard LAYOUT[:VARIANT]]
        [--extension DIR --api-origin ORIGIN [--view-origin ORIGIN]...]

--proxy sends every load through that HTTP proxy (loopback ones too), so a
test sees each request and the answer the server gave it, media included,
which the view's own resource record does not show. --keyboard gives the
view's own display that keyboard layout ("us:intl": a quote key that is a
dead key). --extension loads the application's web-process extension from
DIR (the shell's web-extensions folder) with ORIGIN as the API origin, open
from the start, and the --view-origin origins as those of our other views:
the engine as the application runs it, its native request rules included.

Protocol: see control.py.
Readiness: {"ready": true, "display": ":N"}
Commands:
  load      {url}            -> null once the page finished loading
  eval      {body}           -> the JSON value of an async function body run
                                in the page (awaits a returned promise)
  snapshot  {path}           -> path; a PNG of the display
  frame-script {source}      -> null; runs source at the end of the load of
                                every frame (sandboxed ones too) of every page
                                loaded after, in a script world of its own
                                ("pelago-test"), which no policy of the page
                                stops: a test's reach into frames that the
                                page's own scripts cannot touch
  click     {x, y}           -> null; a real left click (X events through
                                xdotool) at a point of the view, in CSS pixels
  type      {text}           -> null; real key presses typing the text
  key       {keys: [...]}    -> null; real key chords, xdotool names
                                ("ctrl+v", "shift+ctrl+Left", "Return")
  stop
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

# The step limit of the browser tests (tests/js/support/env.js).
SNAPSHOT_LIMIT_SECONDS = 120


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1200)
    ap.add_argument("--height", type=int, default=800)
    ap.add_argument("--proxy")
    ap.add_argument("--keyboard")
    ap.add_argument("--extension")
    ap.add_argument("--api-origin", default="")
    ap.add_argument("--view-origin", action="append", default=[])
    args = ap.parse_args()
    try:
        xvfb, display = control.start_xvfb(args.width, args.height)
        os.environ["DISPLAY"] = display
        if args.keyboard:
            layout, _, variant = args.keyboard.partition(":")
            subprocess.run(["setxkbmap", "-display", display, "-layout", layout] + (["-variant", variant] if variant else []),
                           check=True, capture_output=True, timeout=30)
        os.environ.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import GLib, Gtk, WebKit2
    except Exception as e:  # noqa: BLE001
        print(json.dumps({"ready": False, "error": str(e)}), flush=True)
        return 1

    window = Gtk.Window()
    window.set_default_size(args.width, args.height)
    context = WebKit2.WebContext.new_ephemeral()
    if args.extension:
        context.set_web_extensions_directory(args.extension)
        context.set_web_extensions_initialization_user_data(GLib.Variant(
            "(asssssbas)", ([args.api_origin], "{}", "{}", args.api_origin, "", True, args.view_origin)))
    if args.proxy:
        context.get_website_data_manager().set_network_proxy_settings(
            WebKit2.NetworkProxyMode.CUSTOM, WebKit2.NetworkProxySettings.new(args.proxy, None))
    view = WebKit2.WebView.new_with_context(context)
    window.add(view)
    window.show_all()

    queue = []
    state = {"busy": False, "load_done": None}
    xdotool_env = dict(os.environ, DISPLAY=display)

    def answer(ok, value):
        line = {"ok": True, "result": value} if ok else {"ok": False, "error": value}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        state["busy"] = False
        GLib.idle_add(next_command)

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED and state["load_done"]:
            done, state["load_done"] = state["load_done"], None
            done()

    view.connect("load-changed", on_load)

    def finish_eval(_view, result):
        try:
            value = view.call_async_javascript_function_finish(result)
            text = value.to_json(0) if value is not None and not value.is_undefined() else "null"
            answer(True, json.loads(text) if text else None)
        except Exception as e:  # noqa: BLE001
            answer(False, str(e))

    def run_xdotool(args):
        # Run beside the main loop, so GTK takes each event as it arrives
        # (xdotool maps some characters to a spare key code only briefly).
        proc = subprocess.Popen(["xdotool", *args], env=xdotool_env, preexec_fn=control.die_with_parent,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def done():
            answer(True, None)
            return False

        def poll():
            if proc.poll() is None:
                return True
            if proc.returncode != 0:
                answer(False, "xdotool: " + proc.stderr.read().decode(errors="replace").strip())
            else:
                GLib.timeout_add(150, done)  # the view takes the last events first
            return False

        GLib.timeout_add(10, poll)

    def next_command():
        if state["busy"] or not queue:
            return False
        cmd = queue.pop(0)
        state["busy"] = True
        op = cmd.get("op")
        try:
            if op == "load":
                state["load_done"] = lambda: answer(True, None)
                view.load_uri(cmd["url"])
            elif op == "eval":
                view.call_async_javascript_function(cmd["body"], -1, None, None, None, None, finish_eval)
            elif op == "snapshot":
                # The whole display through ImageMagick: the view's own snapshot
                # needs the cairo bindings, which this machine lacks. The view
                # does not draw meanwhile, so a photograph is never half drawn.
                # A loaded machine may take ImageMagick tens of seconds to start:
                # bounded only against a hang, as the tests' steps are.
                subprocess.run(["import", "-display", display, "-window", "root", cmd["path"]], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=SNAPSHOT_LIMIT_SECONDS)
                answer(True, cmd["path"])
            elif op == "frame-script":
                view.get_user_content_manager().add_script(WebKit2.UserScript.new_for_world(
                    cmd["source"], WebKit2.UserContentInjectedFrames.ALL_FRAMES, WebKit2.UserScriptInjectionTime.END,
                    "pelago-test", None, None))
                answer(True, None)
            elif op == "click":
                _ok, ox, oy = view.get_window().get_origin()
                x, y = ox + round(cmd["x"]), oy + round(cmd["y"])
                run_xdotool(["mousemove", str(x), str(y), "click", "1"])
            elif op == "type":
                run_xdotool(["type", "--delay", "15", cmd["text"]])
            elif op == "key":
                run_xdotool(["key", "--delay", "30", *cmd["keys"]])
            elif op == "stop":
                answer(True, None)
                Gtk.main_quit()
            else:
                answer(False, f"unknown op {op}")
        except Exception as e:  # noqa: BLE001
            answer(False, str(e))
        return False

    def on_stdin(channel, _condition):
        line = channel.readline()
        if not line:  # end of stdin: finish what was asked, then stop
            queue.append({"op": "stop"})
            next_command()
            return False
        line = line.strip()
        if line:
            try:
                queue.append(json.loads(line))
            except ValueError as e:
                sys.stdout.write(json.dumps({"ok": False, "error": str(e)}) + "\n")
                sys.stdout.flush()
            next_command()
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
    print(json.dumps({"ready": True, "display": display}), flush=True)
    try:
        Gtk.main()
    finally:
        window.destroy()
        xvfb.terminate()
        try:
            xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            xvfb.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
