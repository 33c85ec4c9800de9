#!/usr/bin/python3
"""One WebKitGTK 4.1 web view on its own Xvfb display, for smoke runs of
pages in the engine the product ships on.

    /usr/bin/python3 tests/servers/webkit_view.py [--width W] [--height H] [--proxy URL] [--keyboard LAYOUT[:VARIANT]]
        [--extension DIR --api-origin ORIGIN [--view-origin ORIGIN]...] [--local-rules FILE]

--proxy sends every load through that HTTP proxy (loopback ones too), so a
test sees each request and the answer the server gave it, media included,
which the view's own resource record does not show. --keyboard gives the
view's own display that keyboard layout ("us:intl": a quote key that is a
dead key). --extension loads the application's web-process extension from
DIR (the shell's web-extensions folder) with ORIGIN as the API origin, open
from the start, and the --view-origin origins as those of our other views:
the engine as the application runs it, its native request rules included.
--local-rules gives the view the content rule list in FILE (JSON), as the
application gives each of its views the one for its local-address rule.
Its bridge's one command answered here is capture_view, as the window
answers it: the engine's snapshot of the view's visible region, cut to the
area asked for, as a PNG ({"png": Base64}); any other command fails.

Protocol: see control.py.
Readiness: {"ready": true, "display": ":N", "call_limit_ms": N}
Every command may carry "limit_ms"; without it, call_limit_ms bounds it.
A command still unanswered at its limit is answered with an error that
names it ("`...` did not answer within N s", after the op) and left behind (an
eval's late value is dropped, a load is stopped, xdotool ended), and the
view takes the next command.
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
import base64
import io
import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

# The step limit of the browser tests (tests/js/support/env.js).
SNAPSHOT_LIMIT_SECONDS = 120
# A command's default limit: past the step limit, so a test's own wait in an
# eval (bounded by the step limit) reports first, with what it waited for.
CALL_LIMIT_SECONDS = 180


def describe(cmd):
    """What a command asked, as a failure names it after its op."""
    op = cmd.get("op")
    if op == "eval":
        body = " ".join(str(cmd.get("body", "")).split())
        return f"`{body[:160]}{'…' if len(body) > 160 else ''}`"
    if op == "click":
        return f"at ({cmd.get('x')}, {cmd.get('y')})"
    if op == "type":
        text = str(cmd.get("text", ""))
        return json.dumps(text[:60] + ("…" if len(text) > 60 else ""), ensure_ascii=False)
    if op == "key":
        return " ".join(cmd.get("keys", []))
    return str(cmd.get("url") or cmd.get("path") or "")


def compiled_rules(path, GLib, WebKit2):
    """The content rule list in `path`, compiled in a folder of its own that
    goes once the engine has read it."""
    with open(path, "rb") as f:
        source = GLib.Bytes.new(f.read())
    with tempfile.TemporaryDirectory(prefix="webkit-view-rules-") as folder:
        store = WebKit2.UserContentFilterStore.new(folder)
        loop, outcome = GLib.MainLoop(), {}

        def saved(source_object, result):
            try:
                outcome["filter"] = source_object.save_finish(result)
            except GLib.Error as e:
                outcome["error"] = e.message
            loop.quit()

        store.save("local-addresses", source, None, saved)
        loop.run()
    if "error" in outcome:
        raise RuntimeError("content rule list not compiled: " + outcome["error"])
    return outcome["filter"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=1200)
    ap.add_argument("--height", type=int, default=800)
    ap.add_argument("--proxy")
    ap.add_argument("--keyboard")
    ap.add_argument("--extension")
    ap.add_argument("--api-origin", default="")
    ap.add_argument("--view-origin", action="append", default=[])
    ap.add_argument("--local-rules")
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
        from gi.repository import Gio, GLib, Gtk, WebKit2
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
    if args.local_rules:
        try:
            view.get_user_content_manager().add_filter(compiled_rules(args.local_rules, GLib, WebKit2))
        except Exception as e:  # noqa: BLE001
            print(json.dumps({"ready": False, "error": str(e)}), flush=True)
            return 1
    window.add(view)
    window.show_all()

    queue = []
    # The command in hand: its number (an answer for any other is a late one, dropped), its timer, its xdotool.
    state = {"busy": False, "seq": 0, "timer": None, "proc": None, "cancel": None}
    xdotool_env = dict(os.environ, DISPLAY=display)

    def answer(seq, ok, value):
        if seq != state["seq"] or not state["busy"]:
            return
        if state["timer"]:
            GLib.source_remove(state["timer"])
        state.update(busy=False, timer=None, proc=None, cancel=None)
        line = {"ok": True, "result": value} if ok else {"ok": False, "error": value}
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        GLib.idle_add(next_command)

    def give_up(seq, op, what, limit_ms):
        state["timer"] = None
        if seq != state["seq"] or not state["busy"]:
            return False
        if state["proc"] and state["proc"].poll() is None:
            state["proc"].kill()
            state["proc"].wait()
        if state["cancel"]:
            state["cancel"].cancel()
        if op == "load":
            view.stop_loading()
        answer(seq, False, f"{what} did not answer within {limit_ms / 1000:g} s")
        return False

    def on_load(_view, event):
        done = state.get("load_done")
        if event == WebKit2.LoadEvent.FINISHED and done:
            state["load_done"] = None
            done()

    view.connect("load-changed", on_load)

    def on_bridge_call(_view, message):
        # The bridge of --extension: what the window answers for a page's call, for capture_view.
        if message.get_name() != "pelago:invoke":
            return False
        command, args_json = message.get_parameters().unpack()[:2]

        def reply(ok, value):
            message.send_reply(WebKit2.UserMessage.new("pelago:reply", GLib.Variant("(bs)", (ok, json.dumps(value)))))

        if command != "capture_view":
            reply(False, command + " is not available in the test view")
            return True
        area = json.loads(args_json)
        width, height = view.get_allocated_width(), view.get_allocated_height()

        def shot(_view, result):
            try:
                import cairo
                picture = view.get_snapshot_finish(result)
                sw, sh = picture.get_width(), picture.get_height()
                sx, sy = sw / max(width, 1), sh / max(height, 1)
                x0 = min(max(math.floor(area["x"] * sx), 0), sw)
                y0 = min(max(math.floor(area["y"] * sy), 0), sh)
                x1 = min(max(math.ceil((area["x"] + area["width"]) * sx), 0), sw)
                y1 = min(max(math.ceil((area["y"] + area["height"]) * sy), 0), sh)
                if x1 <= x0 or y1 <= y0:
                    reply(False, "nothing of the area is in view")
                    return
                cut = cairo.ImageSurface(cairo.FORMAT_RGB24, x1 - x0, y1 - y0)
                ctx = cairo.Context(cut)
                picture.set_device_scale(1, 1)
                ctx.set_source_surface(picture, -x0, -y0)
                ctx.set_operator(cairo.OPERATOR_SOURCE)
                ctx.paint()
                out = io.BytesIO()
                cut.write_to_png(out)
                reply(True, {"png": base64.b64encode(out.getvalue()).decode()})
            except Exception as e:  # noqa: BLE001
                reply(False, "the view could not be captured: %s" % e)

        view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, shot)
        return True

    view.connect("user-message-received", on_bridge_call)

    def run_xdotool(seq, args):
        # Run beside the main loop, so GTK takes each event as it arrives
        # (xdotool maps some characters to a spare key code only briefly).
        proc = subprocess.Popen(["xdotool", *args], env=xdotool_env, preexec_fn=control.die_with_parent,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        state["proc"] = proc

        def done():
            answer(seq, True, None)
            return False

        def poll():
            if seq != state["seq"]:
                return False
            if proc.poll() is None:
                return True
            if proc.returncode != 0:
                answer(seq, False, "xdotool: " + proc.stderr.read().decode(errors="replace").strip())
            else:
                GLib.timeout_add(150, done)  # the view takes the last events first
            return False

        GLib.timeout_add(10, poll)

    def next_command():
        if state["busy"] or not queue:
            return False
        cmd = queue.pop(0)
        state["seq"] += 1
        seq = state["seq"]
        state["busy"] = True
        state["load_done"] = None
        op = cmd.get("op")
        limit_ms = int(cmd.get("limit_ms") or CALL_LIMIT_SECONDS * 1000)
        state["timer"] = GLib.timeout_add(limit_ms, give_up, seq, op, describe(cmd), limit_ms)
        try:
            if op == "load":
                state["load_done"] = lambda: answer(seq, True, None)
                view.load_uri(cmd["url"])
            elif op == "eval":
                cancel = state["cancel"] = Gio.Cancellable()

                def finish_eval(_view, result):
                    try:
                        value = view.call_async_javascript_function_finish(result)
                        text = value.to_json(0) if value is not None and not value.is_undefined() else "null"
                        answer(seq, True, json.loads(text) if text else None)
                    except Exception as e:  # noqa: BLE001
                        answer(seq, False, str(e))

                view.call_async_javascript_function(cmd["body"], -1, None, None, None, cancel, finish_eval)
            elif op == "snapshot":
                # The whole display through ImageMagick: the view's own snapshot
                # needs the cairo bindings, which this machine lacks. The view
                # does not draw meanwhile, so a photograph is never half drawn.
                # A loaded machine may take ImageMagick tens of seconds to start:
                # bounded only against a hang, as the tests' steps are.
                subprocess.run(["import", "-display", display, "-window", "root", cmd["path"]], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=SNAPSHOT_LIMIT_SECONDS)
                answer(seq, True, cmd["path"])
            elif op == "frame-script":
                view.get_user_content_manager().add_script(WebKit2.UserScript.new_for_world(
                    cmd["source"], WebKit2.UserContentInjectedFrames.ALL_FRAMES, WebKit2.UserScriptInjectionTime.END,
                    "pelago-test", None, None))
                answer(seq, True, None)
            elif op == "click":
                _ok, ox, oy = view.get_window().get_origin()
                x, y = ox + round(cmd["x"]), oy + round(cmd["y"])
                run_xdotool(seq, ["mousemove", str(x), str(y), "click", "1"])
            elif op == "type":
                run_xdotool(seq, ["type", "--delay", "15", cmd["text"]])
            elif op == "key":
                run_xdotool(seq, ["key", "--delay", "30", *cmd["keys"]])
            elif op == "stop":
                answer(seq, True, None)
                Gtk.main_quit()
            else:
                answer(seq, False, f"unknown op {op}")
        except Exception as e:  # noqa: BLE001
            answer(seq, False, str(e))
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
    print(json.dumps({"ready": True, "display": display, "call_limit_ms": CALL_LIMIT_SECONDS * 1000}), flush=True)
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
