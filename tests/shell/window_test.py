"""The desktop window under Xvfb with openbox: the fit at two screen sizes,
tabs, caption buttons, drag and double-click, the resize edges, the window
icon, the access rule proven end to end with fixture pages that call
commands through the bridge, where the keys go at a start with the lock
on, a site that does not answer, and a flood of the API port by another user."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import desktop_support as ds

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
# A local program that loops bind() on a port from a thread and keeps every
# request that reaches it, should it ever get the port.
from port_flood import Binder as PortHolder  # noqa: E402
FIXTURES = os.path.join(HERE, "fixtures")
TITLEBAR = 38
RED, BLUE, GREEN, WHITE = "#cc0000", "#0000cc", "#00aa00", "#ffffff"
# The shell page's tabs, and the row of the chosen one's underline.
MAIL_TAB, SIBLING_TAB, TAB_UNDERLINE = (202, 19), (296, 19), 36
ACL = "Command %s not allowed by ACL"


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Session:
    """One display, the fixture sites and one running application."""

    def __init__(self, width, height, env_extra=None, executable=None, sites="ours", sibling_page="sibling.html",
                 mail_page="index.html", home=None, api_port=None, watch_maps=False, ai_page=None, window_wait=20,
                 keyboard=None, built=()):
        """sites: "ours" serves the API origin's fixtures from a stand-in
        interpreter the application starts itself; "foreign" from a server
        the application did not start; "squatted" as "ours", with such a
        server on the port before the start; None serves nothing. mail_page: the
        fixture the API origin serves as its index; ai_page: as the AI
        page, in place of its own fixture. home, api_port: a home folder and
        API port an earlier run left (with "ours"). watch_maps: record the
        window's frames from before the start (self.maps). window_wait: how
        long the window may take to appear. keyboard: (layout, variant) of
        the display's keyboard. built: files of the built web root
        (dist/) the fixtures' web root gets too, with "ours"."""
        self.display = ds.Display(width, height)
        if keyboard:
            self.display.keyboard(*keyboard)
        self.maps = ds.MapWatch(self.display) if watch_maps else None
        self.own_home = home is None  # a home given is left to its owner
        self.home = home or tempfile.mkdtemp(prefix="pelago-window-")
        self.recorder = ds.Recorder(os.path.join(self.home, "results.jsonl"))
        self.sites = []
        env = {"PELAGO_REPORT_URL": "https://127.0.0.1:9/error-report.php"}
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        env["PELAGO_FIXTURE_RESULTS"] = self.recorder.results_file
        self.opened_file = self.url_handler(env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"])
        os.makedirs(os.path.join(self.home, "Downloads"), exist_ok=True)
        if sites:
            away = ds.Site(os.path.join(FIXTURES, "away"), self.recorder)
            self.sites = [away]
            env["PELAGO_SIBLING_URL"] = "http://127.0.0.1:%d/%s" % (away.port, sibling_page)
            if sites in ("ours", "squatted"):
                executable = self.fixture_base(away.port, mail_page, ai_page, built)
                self.api_port = api_port or ds.free_port()
                if sites == "squatted":
                    squatter = ds.Site(os.path.join(FIXTURES, "home"), self.recorder,
                                       replacements={"AWAY_PORT": str(away.port)})
                    self.sites.append(squatter)
                    self.api_port = squatter.port
            else:
                home = ds.Site(os.path.join(FIXTURES, "home"), self.recorder,
                               replacements={"AWAY_PORT": str(away.port)})
                self.sites.append(home)
                self.api_port = home.port
            env["PELAGO_API_PORT"] = str(self.api_port)
        env.update(env_extra or {})
        self.env, self.executable, self.window_wait = env, executable, window_wait
        self.app = ds.launch(self.display, env, executable)
        self.wid = self.display.window_id(window_wait)
        if not self.wid:
            self.close()
            raise AssertionError("the window did not appear")

    def restart(self):
        """Ends the application (SIGTERM: an orderly shutdown) and starts it
        again in the same home."""
        php = ds.descendants(self.app.pid)
        self.app.terminate()
        self.app.wait(30)
        if not ds.eventually(lambda: not [p for p in php if alive(p)], 10):
            raise AssertionError("the back end outlived the window")
        self.app = ds.launch(self.display, self.env, self.executable)
        self.wid = self.display.window_id(self.window_wait)
        if not self.wid:
            raise AssertionError("the window did not appear")

    def url_handler(self, data_home, config_home):
        """A desktop entry that handles http, https, mailto and tel by writing
        the address to a file: the system handler the opener hands links to."""
        opened = os.path.join(self.home, "opened.txt")
        script = os.path.join(self.home, "record-url")
        with open(script, "wb") as f:  # a home's path is bytes, which need not be UTF-8
            f.write(b"#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % os.fsencode(opened))
        os.chmod(script, 0o755)
        apps = os.path.join(data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        schemes = ["x-scheme-handler/" + s for s in ("http", "https", "mailto", "tel", "file")]
        with open(os.path.join(apps, "pelago-url-recorder.desktop"), "wb") as f:
            f.write(b"[Desktop Entry]\nType=Application\nName=URL recorder\nExec=%s %%u\nMimeType=%s;\n"
                    % (os.fsencode(script), ";".join(schemes).encode()))
        os.makedirs(config_home, exist_ok=True)
        with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join("%s=pelago-url-recorder.desktop\n" % m for m in schemes))
        return opened

    def fixture_base(self, away_port, mail_page, ai_page=None, built=()):
        """A base folder whose interpreter serves the fixture pages (and
        the files `built` of the built web root)."""
        base = os.path.join(self.home, "base")
        os.makedirs(os.path.join(base, "php"))
        ds.copy_executables(base)
        os.symlink(os.path.join(HERE, "support", "fixture_php.py"), os.path.join(base, "php", "php"))
        shutil.copytree(os.path.join(FIXTURES, "home"), os.path.join(base, "dist"))
        shutil.copy2(os.path.join(FIXTURES, "home", mail_page), os.path.join(base, "dist", "index.html"))
        if ai_page:
            shutil.copy2(os.path.join(FIXTURES, "home", ai_page), os.path.join(base, "dist", "ai-integration.html"))
        for name in built:
            os.makedirs(os.path.dirname(os.path.join(base, "dist", name)), exist_ok=True)
            shutil.copy2(os.path.join(ds.REPO, "dist", name), os.path.join(base, "dist", name))
        for name in os.listdir(os.path.join(base, "dist")):
            if name.endswith(".html"):
                path = os.path.join(base, "dist", name)
                with open(path) as f:
                    text = f.read().replace("AWAY_PORT", str(away_port))
                with open(path, "w") as f:
                    f.write(text)
        return os.path.join(base, "pelago")

    def geometry(self):
        return self.display.geometry(self.wid)

    def at(self, dx, dy):
        x, y, _, _ = self.geometry()
        return x + dx, y + dy

    def click(self, dx, dy, repeat=1):
        x, y = self.at(dx, dy)
        self.display.xdotool("mousemove", x, y)
        time.sleep(0.15)
        if repeat > 1:
            self.display.xdotool("click", "--repeat", repeat, "--delay", 120, 1)
        else:
            self.display.xdotool("click", 1)

    def pixel(self, dx, dy):
        x, y = self.at(dx, dy)
        return self.display.pixel(x, y)

    def click_close_until_exit(self, tries=12):
        """Clicks the title bar's close button until the shell ends; answers its
        exit status, or None. The button is drawn by the shell page, which a
        loaded machine may still be loading, so one early click can miss."""
        for _ in range(tries):
            x, y, w, _ = self.geometry()
            self.display.xdotool("mousemove", x + w - 23, y + 19)
            time.sleep(0.2)
            self.display.xdotool("click", 1)
            try:
                return self.app.wait(5)
            except subprocess.TimeoutExpired:
                continue
        return None

    def close(self):
        if self.maps:
            self.maps.close()
        if self.app.poll() is None:
            php = ds.descendants(self.app.pid)
            os.killpg(self.app.pid, signal.SIGKILL)
            self.app.wait()
            for pid in php:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for s in self.sites:
            s.close()
        self.display.close()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


class LargeScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.notices = tempfile.mktemp(prefix="pelago-notices-")
        cls.service = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "support", "notification_service.py"),
                                        cls.notices], stdout=subprocess.PIPE, text=True)
        assert cls.service.stdout.readline().strip() == "ready"
        cls.s = Session(1920, 1080)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.service.terminate()
        cls.service.wait()
        if os.path.exists(cls.notices):
            os.unlink(cls.notices)

    def caption(self, which):
        _, _, w, _ = self.s.geometry()
        return {"minimize": w - 115, "maximize": w - 69, "close": w - 23}[which]

    def test_1_window_is_frameless_fitted_and_centred(self):
        self.assertTrue(ds.eventually(lambda: self.s.geometry() == (300, 120, 1320, 840), 10), self.s.geometry())
        # Title bar gradient on top, the mail page below it.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED))
        self.assertNotEqual(self.s.pixel(900, 5), RED)
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            self.s.display.screenshot(shot)
            print("screenshot:", shot)

    def test_1b_window_icon_comes_in_the_icon_set_sizes(self):
        out = subprocess.run(["xprop", "-id", self.s.wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                             env=self.s.display.env, capture_output=True, text=True).stdout
        self.assertIn("=", out, out)
        data = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        sizes, gold = [], (0xff, 197, 160, 89)  # the application icon's square, opaque
        while data:
            w, h = data[0], data[1]
            pixels, data = data[2:2 + w * h], data[2 + w * h:]
            sizes.append((w, h))

            def argb(x, y):
                v = pixels[y * w + x]
                return (v >> 24 & 0xff, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff)
            inside = argb(w * 3 // 32, h // 2)
            self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(inside, gold)), (w, inside))
            self.assertLess(argb(0, 0)[0], 64, (w, "the rounded corner is clear"))
        self.assertEqual(sizes, [(32, 32), (128, 128), (256, 256)])

    def test_2_tabs_switch_views(self):
        steps = [(405, BLUE), (405, BLUE), (296, GREEN), (202, RED)]  # AI, AI again, Tessaly, Pelago
        for x, colour in steps:
            self.s.click(x, 19)
            self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == colour, 15), (x, colour))
            self.assertEqual(self.s.pixel(x, 36), "#ffffff")  # the active tab's bottom border

    def test_3_access_from_each_page(self):
        r = self.s.recorder
        own = r.wait(where="pelago-content")
        self.assertTrue(own, r.all())
        self.assertEqual(own[0]["is_window_maximized"], {"ok": True, "value": False})
        # Admitted: this start's set-up token.
        token = own[0]["get_setup_token"]
        self.assertTrue(token["ok"], token)
        self.assertRegex(token["value"], "^[0-9a-f]{32}$")
        ai = r.wait(where="ai-content")
        self.assertTrue(ai, r.all())
        self.assertEqual(ai[0]["is_window_maximized"], {"ok": True, "value": False})
        self.assertEqual(ai[0]["get_setup_token"], {"ok": False, "value": ACL % "get_setup_token"})
        for where in ("foreign-iframe", "sandboxed-own", "other-port", "sibling"):
            got = r.wait(where=where)
            self.assertTrue(got, (where, r.all()))
            self.assertEqual({g["bridge"] for g in got}, {False}, where)
        # Frames at our address whose documents are not the server's own page.
        for where in ("sandboxed-frame", "sandboxed-srcdoc", "srcdoc-rewritten"):
            got = r.wait(where=where)
            self.assertTrue(got, (where, r.all()))
            for g in got:
                self.assertFalse(g["bridge"] and (g["is_window_maximized"]["ok"] or g["get_setup_token"]["ok"]), g)
        # The mail page tried to leave for another origin and stayed.
        self.assertTrue(r.wait(where="stayed"), r.all())
        self.assertEqual(r.find(where="escaped"), [])
        # The app origin's files are not served to another view.
        self.assertEqual(r.wait(where="app-image"), [{"where": "app-image", "loaded": False}])
        stale = r.wait(where="stale")
        self.assertEqual(stale, [{"where": "stale", "ok": False, "value": ACL % "is_window_maximized"}])
        # A frame of ours, bridge and all, is collected once the page removed it.
        self.assertEqual(r.wait(where="collected"), [{"where": "collected", "bound": True, "collected": True}])
        back = r.wait(where="back-home")
        self.assertTrue(back and back[0]["bridge"], r.all())
        self.assertEqual(back[0]["is_window_maximized"]["ok"], True)
        # Our server's port under another name is not our origin: its frame is never asked.
        self.assertEqual(r.find(where="localhost"), [])

    def test_3b_notifications_are_escaped_and_a_hung_service_is_answered(self):
        got = self.s.recorder.wait(where="notify")
        self.assertTrue(got, self.s.recorder.all())
        self.assertEqual(got[0]["first"], {"ok": True, "value": None})
        self.assertEqual(got[0]["second"], {"ok": False, "value": "notification service did not answer"})
        with open(self.notices) as f:
            shown = [json.loads(line) for line in f]
        self.assertEqual(shown[0]["summary"], "New <b>mail</b> & more")
        self.assertEqual(shown[0]["body"], "&lt;img src=x onerror=1&gt; Tom &amp; &quot;Jerry&quot;")
        self.assertEqual(shown[0]["app"], "Pelago Mail")

    def test_3c_links_for_a_new_window_go_to_the_system_handler(self):
        self.assertTrue(self.s.recorder.wait(where="opener-clicked"), self.s.recorder.all())
        self.assertEqual(self.s.recorder.find(where="opener-clicked")[0]["permission"], "denied")

        def opened():
            if not os.path.exists(self.s.opened_file):
                return []
            with open(self.s.opened_file) as f:
                return sorted(line.strip() for line in f if line.strip())
        want = ["https://example.com/blank", "mailto:someone@example.com", "tel:+441234567"]
        self.assertTrue(ds.eventually(lambda: opened() == want, 15), opened())
        time.sleep(1)  # nothing else arrives late
        self.assertEqual(opened(), want)

    def test_4_caption_buttons_and_double_click_maximise_and_restore(self):
        # Clicks are spaced past the double-click time, so each pair counts anew.
        self.s.click(self.caption("maximize"), 19)
        self.assertTrue(ds.eventually(lambda: self.s.geometry() == (0, 0, 1920, 1080), 10), self.s.geometry())
        # The child view follows the window and never covers the title bar.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(1900, 1070) == RED, 10))
        self.assertNotEqual(self.s.pixel(900, TITLEBAR - 3), RED)
        self.s.click(self.caption("maximize"), 19)
        self.assertTrue(ds.eventually(lambda: self.s.geometry()[2:] == (1320, 840), 10), self.s.geometry())
        time.sleep(0.8)
        self.s.click(700, 19, repeat=2)
        self.assertTrue(ds.eventually(lambda: self.s.geometry() == (0, 0, 1920, 1080), 10), self.s.geometry())
        time.sleep(0.8)
        self.s.click(700, 19, repeat=2)
        self.assertTrue(ds.eventually(lambda: self.s.geometry()[2:] == (1320, 840), 10), self.s.geometry())
        self.assertTrue(ds.eventually(lambda: self.s.pixel(1310, 830) == RED, 10))

    def test_5_drag_region_moves_the_window_and_tabs_do_not(self):
        x0, y0, _, _ = self.s.geometry()
        for dx, moves in ((700, True), (202, False)):
            x, y, _, _ = self.s.geometry()
            self.s.display.xdotool("mousemove", x + dx, y + 19)
            time.sleep(0.2)
            self.s.display.xdotool("mousedown", 1)
            time.sleep(0.3)
            for i in range(1, 11):  # the window manager follows motion after the move began
                self.s.display.xdotool("mousemove", x + dx + 10 * i, y + 19 + 6 * i)
                time.sleep(0.05)
            time.sleep(0.3)
            self.s.display.xdotool("mouseup", 1)
            want = (x + 100, y + 60) if moves else (x, y)
            self.assertTrue(ds.eventually(lambda: self.s.geometry()[:2] == want, 5), (dx, self.s.geometry(), want))
        self.assertNotEqual(self.s.geometry()[:2], (x0, y0))

    def test_5b_a_toggle_followed_by_a_query_answers_the_new_state(self):
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        self.s.click(600, 400)
        time.sleep(0.3)
        self.s.display.xdotool("key", "m")
        got = self.s.recorder.wait(where="toggle-query")
        self.assertTrue(got, self.s.recorder.all())
        self.assertEqual(got[0]["answers"], [True, False])
        self.assertTrue(ds.eventually(lambda: self.s.geometry()[2:] == (1320, 840), 10), self.s.geometry())

    def test_5c_context_menu_item_runs_its_action_and_raises_menu_event(self):
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        x, y = self.s.at(600, 400)
        self.s.display.xdotool("mousemove", x, y)
        time.sleep(0.2)

        def visible_windows():
            return set(self.s.display.xdotool("search", "--onlyvisible", "--classname", "pelago").split())
        shown = visible_windows()
        self.s.display.xdotool("click", 3)
        # Keys go to the menu only once it is on the screen.
        self.assertTrue(ds.eventually(lambda: visible_windows() - shown, 10))
        time.sleep(0.3)
        self.s.display.xdotool("key", "Down")
        time.sleep(0.2)
        self.s.display.xdotool("key", "Return")
        self.assertTrue(self.s.recorder.wait(where="menu-closed"), self.s.recorder.all())
        # Each report is a request of its own: they may arrive in any order.
        self.assertEqual(self.s.recorder.wait(where="menu-action"), [{"where": "menu-action", "id": "alpha"}])
        self.assertEqual(self.s.recorder.wait(where="menu-event"), [{"where": "menu-event", "id": "alpha"}])

    def test_5d_save_dialog_then_scoped_write(self):
        self.s.click(600, 400)
        time.sleep(0.3)
        self.s.display.xdotool("key", "s")
        dialog = ds.eventually(lambda: self.s.display.xdotool("search", "--onlyvisible", "--name", "^Save File$"), 10)
        self.assertTrue(dialog)
        time.sleep(0.8)
        self.s.display.xdotool("key", "Return")
        saved = self.s.recorder.wait(where="saved")
        target = os.path.join(self.s.home, "Downloads", "export.mbox")
        self.assertEqual(saved, [{"where": "saved", "path": target}])
        with open(target) as f:
            self.assertEqual(f.read(), "From a@example.com\n")

    def test_5f_script_dialog_raised_in_a_frame_is_shown(self):
        self.s.click(600, 400)
        time.sleep(0.3)
        self.s.display.xdotool("key", "a")
        # The engine draws the dialog over a dimmed page and holds the frame's script.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) not in (RED, None), 10))
        time.sleep(0.5)
        self.assertFalse(self.s.recorder.find(where="alert-returned"))
        self.s.display.xdotool("key", "Return")
        self.assertTrue(self.s.recorder.wait(where="alert-returned"))
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 10))

    def php_processes(self):
        """(pid, argv, environment) of the stand-in interpreter's processes."""
        out = []
        for pid in ds.descendants(self.s.app.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().decode().split("\0")
                with open("/proc/%d/environ" % pid, "rb") as f:
                    env = dict(kv.split("=", 1) for kv in f.read().decode().split("\0") if "=" in kv)
            except OSError:
                continue
            if any(a.endswith("/php/php") for a in argv) and alive(pid):
                out.append((pid, argv, env))
        return out

    def test_5e_master_key_reaches_the_running_server_and_a_new_worker(self):
        key = "a" * 64
        before = {pid for pid, argv, _ in self.php_processes() if "-S" in argv}
        self.assertTrue(before)
        self.s.click(600, 400)
        time.sleep(0.3)
        self.s.display.xdotool("key", "k")
        got = self.s.recorder.wait(where="master-key")
        # The answer says where the key was stored.
        self.assertEqual(len(got), 1, got)
        self.assertTrue(got[0]["ok"], got)
        self.assertIn(got[0]["value"], ("file", "keyring"))
        key_file = os.path.join(self.s.home, "data", "com.pelago.mail", ".pelago_master.key")
        with open(key_file) as f:
            self.assertNotIn(key, f.read())

        def handed(pid, env):
            try:
                return ds.read_shared_text("/proc/%d/fd/%s" % (pid, env["PELAGO_MASTER_KEY_FD"]))
            except (OSError, KeyError):
                return None

        def in_force():
            procs = self.php_processes()
            servers = [p for p in procs if "-S" in p[1]]
            workers = [p for p in procs if "-S" not in p[1]]
            return (servers and workers and {p[0] for p in servers} <= before
                    and all(handed(p[0], p[2]) == key and "PELAGO_MASTER_KEY" not in p[2] for p in servers + workers))
        self.assertTrue(ds.eventually(in_force, 10), self.php_processes())
        # The server, and so the port, stayed.
        self.assertTrue([pid for pid in before if alive(pid)])

    def test_6_minimise_then_close_exits_0(self):
        self.s.click(self.caption("minimize"), 19)
        self.assertTrue(ds.eventually(lambda: "_NET_WM_STATE_HIDDEN" in self.s.display.wm_state(self.s.wid), 10))
        self.s.display.xdotool("windowactivate", self.s.wid)
        self.assertTrue(ds.eventually(lambda: "_NET_WM_STATE_HIDDEN" not in self.s.display.wm_state(self.s.wid), 10))
        time.sleep(0.3)
        self.s.click(self.caption("close"), 19)
        self.assertEqual(self.s.app.wait(15), 0)


class ResizeTest(unittest.TestCase):
    """The frameless window's own resize edges, above the page."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session(1920, 1080)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def drag(self, dx, dy, by_x, by_y):
        """Press at a point of the window, move by (by_x, by_y) in steps, release."""
        x, y = self.s.at(dx, dy)
        self.s.display.xdotool("mousemove", x, y)
        time.sleep(0.2)
        self.s.display.xdotool("mousedown", 1)
        time.sleep(0.3)
        for i in range(1, 11):
            self.s.display.xdotool("mousemove", x + by_x * i // 10, y + by_y * i // 10)
            time.sleep(0.05)
        time.sleep(0.3)
        self.s.display.xdotool("mouseup", 1)

    def settles_at(self, want):
        """The window reaches want, give or take a pixel for the last motion."""
        near = lambda: all(abs(a - b) <= 1 for a, b in zip(self.s.geometry(), want))
        return ds.eventually(near, 5)

    def presses(self):
        return self.s.recorder.find(where="press")

    def test_1_edges_and_corners_resize_down_to_the_minimum(self):
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        self.assertTrue(ds.eventually(lambda: self.s.geometry() == (300, 120, 1320, 840), 10), self.s.geometry())
        # (where to press from the window's size, drag, the geometry after it from the one before)
        cases = [
            ("bottom-right corner", lambda w, h: (w - 3, h - 3), (100, 80), lambda x, y, w, h: (x, y, w + 100, h + 80)),
            ("left edge", lambda w, h: (2, h // 2), (60, 0), lambda x, y, w, h: (x + 60, y, w - 60, h)),
            # Above the page's caption bar, which would move the window.
            ("top edge", lambda w, h: (w // 2, 2), (0, -50), lambda x, y, w, h: (x, y - 50, w, h + 50)),
            ("top-left corner", lambda w, h: (5, 5), (-30, 20), lambda x, y, w, h: (x - 30, y + 20, w + 30, h - 20)),
            ("past the minimum", lambda w, h: (w - 3, h - 3), (-1000, -1000), lambda x, y, w, h: (x, y, 980, 640)),
        ]
        for name, start, by, after in cases:
            before = self.s.geometry()
            self.drag(*start(*before[2:]), *by)
            self.assertTrue(self.settles_at(after(*before)), (name, before, self.s.geometry()))
            time.sleep(0.3)
        self.assertFalse(self.presses(), "a press on a band reached the page")

    def test_2_a_press_just_inside_the_bands_reaches_the_page(self):
        _, _, w, h = self.s.geometry()
        # The bands draw nothing: the page shows through them.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(w - 9, h - 9) == RED, 5))
        self.assertEqual([self.s.pixel(w - 2, h // 2), self.s.pixel(w - 2, h - 2)], [RED, RED])
        for dx, dy, reaches in ((w - 3, h // 2, False), (w - 9, h // 2, True), (w // 2, h - 8, True)):
            count = len(self.presses())
            self.s.click(dx, dy)
            if reaches:
                self.assertTrue(ds.eventually(lambda: len(self.presses()) > count, 5), (dx, dy))
                got = self.presses()[-1]
                self.assertLessEqual(abs(got["x"] - (got["width"] - (w - dx))), 1, got)
                self.assertLessEqual(abs(got["y"] - (got["height"] - (h - dy))), 1, got)
            else:
                time.sleep(1)
                self.assertEqual(len(self.presses()), count, (dx, dy))
            self.assertEqual(self.s.geometry()[2:], (w, h))
            time.sleep(0.6)  # past the double-click time

    def test_3_no_bands_while_maximised_and_back_on_restore(self):
        restored = self.s.geometry()
        self.s.click(restored[2] - 69, 19)
        self.assertTrue(ds.eventually(lambda: self.s.geometry() == (0, 0, 1920, 1080), 10), self.s.geometry())
        time.sleep(0.5)
        count = len(self.presses())
        self.drag(1917, 540, -200, 0)
        time.sleep(0.5)
        self.assertEqual(self.s.geometry(), (0, 0, 1920, 1080))
        self.assertTrue(ds.eventually(lambda: len(self.presses()) > count, 5))
        self.assertEqual(self.presses()[-1]["x"], self.presses()[-1]["width"] - 3)
        time.sleep(0.6)
        self.s.click(1920 - 69, 19)
        self.assertTrue(self.settles_at(restored), self.s.geometry())
        time.sleep(0.5)
        x, y, w, h = restored
        self.drag(w - 3, h - 3, 50, 40)
        self.assertTrue(self.settles_at((x, y, w + 50, h + 40)), self.s.geometry())


def is_php(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return any(a.endswith(b"/php/php") for a in f.read().split(b"\0"))
    except OSError:
        return False


def processes_running(executable):
    """Pids whose executable is the given file."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == executable and alive(int(entry)):
                    found.append(int(entry))
            except OSError:
                pass
    return found


class RestartTest(unittest.TestCase):
    def test_restart_starts_anew_after_the_back_end_stopped(self):
        s = Session(1920, 1080)
        new = []
        try:
            self.assertTrue(s.recorder.wait(where="back-home"), s.recorder.all())
            exe = os.path.realpath(os.path.join(s.home, "base", "pelago"))
            php = [p for p in ds.descendants(s.app.pid) if is_php(p)]
            self.assertTrue(php)
            s.click(600, 400)
            time.sleep(0.3)
            s.display.xdotool("key", "r")
            self.assertEqual(s.app.wait(20), 0)
            self.assertFalse([p for p in php if alive(p)])
            new = ds.eventually(lambda: [p for p in processes_running(exe) if p != s.app.pid], 10)
            self.assertTrue(new)
            # The new instance opens its own window and back end on the same port.
            self.assertTrue(ds.eventually(lambda: ds.port_answers(s.api_port), 20))
        finally:
            for pid in new or []:
                more = ds.descendants(pid)
                for p in [pid] + list(more):
                    try:
                        os.kill(p, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            s.close()


class SmallScreenForeignServerTest(unittest.TestCase):
    def test_fit_and_a_program_on_the_api_port_at_start_is_named_not_shown(self):
        s = Session(1366, 768, sites="foreign", watch_maps=True)
        try:
            # 1366 - 16 is above the width limit; 768 - 16 = 752 is within the height limits.
            self.assertTrue(ds.eventually(lambda: s.geometry() == (23, 8, 1320, 752), 10), s.geometry())
            # It appeared there: neither at its creation size first nor moved after.
            self.assertEqual(s.maps.shown_geometries(s.wid), [(23, 8, 1320, 752)])
            # The shell page says the port is taken, in place of that program's page.
            notice = "#332d27"
            self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == notice, 15), s.pixel(660, 150))
            shot = os.environ.get("PELAGO_SCREENSHOT")
            if shot:
                s.display.screenshot(shot.replace(".png", "-port-in-use.png"))
            time.sleep(2)
            squatter = s.sites[1]
            self.assertEqual(squatter.paths, [])
            self.assertEqual(s.recorder.all(), [])
        finally:
            s.close()


class UnreachableSiteTest(unittest.TestCase):
    """The sibling's site does not answer: its tab shows our page saying so,
    at the site's own address, and trying again there loads the site once
    it answers."""

    NOTICE = "#332d27"  # the page's box, under its heading

    def test_a_tab_whose_site_does_not_answer_shows_our_page_and_tries_again(self):
        port = ds.free_port()  # nothing listens there yet
        s = Session(1920, 1080, {"PELAGO_SIBLING_URL": "http://127.0.0.1:%d/sibling.html" % port})
        site = None
        try:
            self.assertTrue(s.recorder.wait(where="back-home"), s.recorder.all())
            # The mail fixture's frames, its frame sent away and its own try to leave
            # for the other local site (neither ours nor the sibling's here) asked it nothing.
            self.assertEqual(s.sites[0].paths, [])
            s.click(296, 19)
            self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == self.NOTICE, 15), s.pixel(660, 150))
            shot = os.environ.get("PELAGO_SCREENSHOT")
            if shot:
                s.display.screenshot(shot.replace(".png", "-unreachable.png"))
            site = ds.Site(os.path.join(FIXTURES, "away"), s.recorder, port=port)
            s.display.xdotool("key", "Return")  # the page's one button has the focus
            self.assertTrue(ds.eventually(lambda: s.pixel(600, 400) == GREEN, 15), s.pixel(600, 400))
            self.assertIn("/sibling.html", site.paths)
        finally:
            if site:
                site.close()
            s.close()


class ViewPlacesTest(unittest.TestCase):
    """Views stay where the shell put them: a framed shell page, a dropped
    link and the engine's downloads change nothing."""

    @classmethod
    def setUpClass(cls):
        # The mail page is the one driven by keys, which never leaves by itself.
        # No session bus: no Secret Service answers.
        cls.s = Session(1920, 1080, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
                        sibling_page="framed-shell.html", mail_page="hop.html")
        cls.away = cls.s.sites[0]

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        # Each test starts on the mail page, whatever the one before left.
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        self.s.click(202, 19)
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 15), self.s.pixel(600, 400))
        time.sleep(0.5)

    def away_paths(self, prefix):
        return [p for p in self.away.paths if p.startswith(prefix)]

    def test_1_a_framed_shell_page_is_not_served(self):
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        self.s.click(296, 19)  # the sibling's tab: its page frames the shell page
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == GREEN, 15))
        self.assertTrue(ds.eventually(lambda: "/framed-shell.html" in self.away.paths, 10))
        time.sleep(1)
        # Where the framed shell page's AI tab would be.
        self.s.click(405, TITLEBAR + 19)
        time.sleep(3)
        self.assertEqual(self.away_paths("/framed/"), [], self.away.paths)
        self.s.click(202, 19)
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 15))

    def drag(self, from_xy, to_xy):
        x0, y0 = self.s.at(*from_xy)
        x1, y1 = self.s.at(*to_xy)
        d = self.s.display
        d.xdotool("mousemove", x0, y0)
        time.sleep(0.3)
        d.xdotool("mousedown", 1)
        time.sleep(0.3)
        for i in range(1, 21):
            d.xdotool("mousemove", x0 + (x1 - x0) * i // 20, y0 + (y1 - y0) * i // 20)
            time.sleep(0.05)
        time.sleep(0.5)
        d.xdotool("mouseup", 1)
        time.sleep(0.5)

    def test_2_a_dropped_link_navigates_no_view(self):
        self.assertTrue(self.s.recorder.wait(where="back-home"), self.s.recorder.all())
        link = (140, TITLEBAR + 120)
        for target in ((700, 19), (900, 500)):  # the shell page's title bar, the mail page itself
            self.drag(link, target)
            time.sleep(2)
            self.assertEqual(self.away_paths("/dropped"), [], target)
            self.assertEqual(self.s.pixel(900, 500), RED, target)
            self.assertNotEqual(self.s.pixel(700, 19), RED, target)
        # The shell page still works.
        self.s.click(405, 19)
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == BLUE, 15))
        self.s.click(202, 19)
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 15))

    def test_3_downloads_a_page_starts_are_refused_and_touch_no_file(self):
        # Without a folder configured for downloads the engine saves to the home folder.
        folders = [self.s.home, os.path.join(self.s.home, "Downloads")]
        mine = [os.path.join(folder, "report.txt") for folder in folders]
        for path in mine:
            with open(path, "w") as f:
                f.write("the user's own report\n")
        before = {folder: sorted(os.listdir(folder)) for folder in folders}
        self.s.click(600, 400)
        time.sleep(0.3)
        self.s.display.xdotool("key", "d")
        self.assertTrue(self.s.recorder.wait(where="downloads-asked"), self.s.recorder.all())
        time.sleep(4)
        self.assertEqual({folder: sorted(os.listdir(folder)) for folder in folders}, before)
        for path in mine:
            with open(path) as f:
                self.assertEqual(f.read(), "the user's own report\n", path)


    def test_4_the_mail_page_is_told_the_key_has_only_file_permissions(self):
        got = self.s.recorder.wait(where="back-home")
        self.assertTrue(got, self.s.recorder.all())
        self.assertEqual(got[0]["config"], {"keyProtection": "file"})


class PortHeldAtStartTest(unittest.TestCase):
    def test_a_program_on_the_port_at_start_then_our_server_still_gets_no_page_in(self):
        s = Session(1920, 1080, sites="squatted")
        try:
            squatter = s.sites[1]
            notice = "#332d27"
            self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == notice, 15), s.pixel(660, 150))
            squatter.close()
            s.sites.remove(squatter)
            # The watchdog puts the application's own server on the port.
            self.assertTrue(ds.eventually(lambda: whoami(s.api_port) == "ours", 60))
            time.sleep(3)
            self.assertEqual(squatter.paths, [])
            self.assertEqual(s.recorder.all(), [])
            self.assertEqual(s.pixel(660, 150), notice)
        finally:
            s.close()


def whoami(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/whoami" % port, timeout=2) as r:
            return r.read().decode()
    except OSError:
        return None


class PortTakenTest(unittest.TestCase):
    """Our server's whole group ends and another program takes the API port
    while the application runs: from the kill on nothing of our views reaches
    that program; the API origin's views are unloaded and the shell page names
    the port, for the rest of the run, as at a start with the port taken."""

    def test_after_our_server_group_ends_no_request_reaches_the_program_on_the_port(self):
        s = Session(1920, 1080, mail_page="hop.html")
        squatter = None
        try:
            self.assertTrue(s.recorder.wait(where="back-home"), s.recorder.all())
            servers = [pid for pid in ds.descendants(s.app.pid) if is_php(pid) and is_server(pid)]
            self.assertTrue(servers)
            for pid in servers:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

            def take_port():
                try:
                    return ds.Site(os.path.join(FIXTURES, "home"), s.recorder, port=s.api_port,
                                   replacements={"AWAY_PORT": str(s.sites[0].port)})
                except OSError:
                    return None
            squatter = ds.eventually(take_port, 5, 0.01)
            self.assertTrue(squatter, "the port did not come free")
            # The mail page, still shown, goes to an address of its own origin.
            s.click(600, 400)
            time.sleep(0.3)
            s.display.xdotool("key", "q")
            notice = "#332d27"
            self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == notice, 60), s.pixel(660, 150))
            shot = os.environ.get("PELAGO_SCREENSHOT")
            if shot:
                s.display.screenshot(shot.replace(".png", "-port-taken.png"))
            # The tabs cannot bring a view of that origin back.
            s.click(202, 19)
            s.click(405, 19)
            time.sleep(2)
            self.assertEqual(squatter.paths, [])
            squatter.close()
            squatter = None
            # Our own server is back on the port; still nothing is loaded from it.
            self.assertTrue(ds.eventually(lambda: whoami(s.api_port) == "ours", 60))
            s.click(202, 19)
            time.sleep(3)
            self.assertEqual(s.pixel(660, 150), notice)
            self.assertEqual([r for r in s.recorder.all() if str(r.get("where", "")).startswith("squatted")], [])
        finally:
            if squatter:
                squatter.close()
            s.close()


class ServiceWorkerTest(unittest.TestCase):
    """A document that once ran at the API origin (here a program's page on
    the port, opened in the application's own website data) registered a
    service worker that adds its script to our pages: at the next start no
    worker runs, the mail page runs only its own scripts, and the worker's
    registration is gone."""

    def plant(self, home, port):
        """Opens worker.html from a program on the API port with the
        application's website data; what the page reported."""
        recorder = ds.Recorder()
        site = ds.Site(os.path.join(FIXTURES, "home"), recorder, port=port)
        display = ds.Display(800, 600)
        try:
            env = dict(display.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
            planter = subprocess.run([os.environ["PELAGO_WEB_DATA_PLANTER"],
                                      "http://127.0.0.1:%d/worker.html" % port] + web_data_dirs(home),
                                     env=env, timeout=90, capture_output=True, text=True)
            self.assertEqual(planter.returncode, 0, planter.stderr)
        finally:
            display.close()
            site.close()
        return {item["where"]: item for item in recorder.all()}

    def test_a_worker_left_at_our_origin_never_runs(self):
        home = tempfile.mkdtemp(prefix="pelago-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        port = ds.free_port()
        planted = self.plant(home, port)
        self.assertTrue(planted["worker-registered"]["ok"], planted)

        s = Session(1920, 1080, home=home, api_port=port, mail_page="worker.html")
        try:
            page = s.recorder.wait(where="worker-page")
            self.assertTrue(page, s.recorder.all())
            self.assertEqual(page[0], {"where": "worker-page", "payload": False, "available": False,
                                       "controlled": False})
            registered = s.recorder.wait(where="worker-registered")
            self.assertTrue(registered, s.recorder.all())
            self.assertFalse(registered[0]["ok"], registered)
            self.assertEqual(s.recorder.find(where="payload"), [])
        finally:
            s.close()
        # The start removed the registration: the same page opened again as
        # before is not the worker's.
        again = self.plant(home, port)
        self.assertEqual((again["worker-page"]["controlled"], again["worker-page"]["payload"]),
                         (False, False), again)


class PageProofTest(unittest.TestCase):
    """The web process's own use of the page challenge: a document takes the
    challenge of its own request when its window is made, so the page asking
    its address again later changes nothing; a proof seen once is no use to a
    later load."""

    def test_a_document_is_ours_by_its_own_request_s_challenge_once(self):
        s = Session(1920, 1080, mail_page="proofs.html")
        try:
            r = s.recorder

            def token(where):
                got = r.wait(where=where)
                self.assertTrue(got, (where, r.all()))
                self.assertTrue(got[0]["bridge"], got)
                return got[0]["get_setup_token"]
            self.assertTrue(token("after-own-address-asked-again")["ok"], r.all())
            self.assertTrue(token("redirected")["ok"], r.all())
            self.assertTrue(token("replayed-load-1")["ok"], r.all())
            self.assertEqual(token("replayed-load-2"), {
                "ok": False, "value": ACL % "get_setup_token" +
                ": this page was not served by the API server Pelago Mail started; reload it"})
        finally:
            s.close()


def web_data_dirs(home):
    """Where the application keeps its website data under this home."""
    return [os.path.join(home, "data", "pelago"), os.path.join(home, ".cache", "pelago")]


def is_server(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"-S" in f.read().split(b"\0")
    except OSError:
        return False


def api_post(port, endpoint, action, body):
    req = urllib.request.Request("http://127.0.0.1:%d/api/%s?action=%s" % (port, endpoint, action),
                                 data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as res:
        reply = json.loads(res.read())
    assert reply.get("success"), reply
    return reply


def set_up_at_first_start(test, password, env_extra=None, keyboard=None):
    """A first start of the application, set up with `password` through its
    API: (session, port, data folder, the signed-in API client). env_extra,
    keyboard: as Session takes them."""
    base = ds.run_base(os.environ["PELAGO_APP_DIR"])
    test.addCleanup(shutil.rmtree, base, ignore_errors=True)
    port = ds.free_port()
    # No session bus: no keyring, so the lock screen also carries its notice.
    env = {"PELAGO_API_PORT": str(port), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
    env.update(env_extra or {})
    s = Session(1920, 1080, env, executable=os.path.join(base, "pelago"), sites=None, window_wait=90,
                keyboard=keyboard)
    test.addCleanup(s.close)
    data = os.path.join(s.home, "data", "com.pelago.mail")
    token_file = os.path.join(data, "setup-token.txt")
    test.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60),
                    "the back end did not start")
    owner = ds.Api(port)
    with open(token_file) as f:
        owner.post("auth.php", "setup", {"password": password, "setup_token": f.read().strip()})
    return s, port, data, owner


def returning_user(test, password, restart_base=None, env_extra=None, keyboard=None):
    """The application started again after a set-up with `password`:
    (session, data folder). restart_base: the base folder the second start
    runs from; env_extra, keyboard: as Session takes them."""
    s, _, data, _ = set_up_at_first_start(test, password, env_extra, keyboard)
    if restart_base:
        s.executable = os.path.join(restart_base, "pelago")
    s.restart()
    return s, data


APP_BUILT = os.path.exists(os.path.join(os.environ.get("PELAGO_APP_DIR", ""), "dist", "api.phar"))


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class LockAtStartTest(unittest.TestCase):
    """A returning user's start with the lock on, in the real application."""

    PASSWORD = "correct horse battery"

    def returning_user(self, restart_base=None):
        return returning_user(self, self.PASSWORD, restart_base)

    def type_password_and_enter(self, s):
        # Straight from the keyboard: no click lands in the page first.
        s.display.xdotool("type", "--delay", 40, self.PASSWORD)
        s.display.xdotool("key", "Return")

    def assert_unlocked(self, s, data, before, shot_name):
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30),
                        "the password never reached the page: nobody signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30),
                        "the lock screen stayed")
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", shot_name))

    def test_keys_typed_as_soon_as_the_lock_screen_shows_unlock_the_application(self):
        s, data = self.returning_user()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60),
                        "the lock screen did not show")
        before = ds.signed_in_sessions(data)
        self.type_password_and_enter(s)
        self.assert_unlocked(s, data, before, "-unlocked-by-keys.png")

    def test_keys_typed_as_soon_as_the_window_shows_unlock_the_application(self):
        # The lock icon is held back, so the mail page has not finished loading
        # while the keys are typed, however fast the machine draws its screen.
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "img/icon-192.png")
        self.addCleanup(held.close)
        s, data = self.returning_user(held.base)
        # The keys go to our window once it is shown with the focus, before any page is ready.
        self.assertTrue(ds.eventually(lambda: s.display.xdotool("getwindowfocus") == s.wid, 10))
        before = ds.signed_in_sessions(data)
        self.type_password_and_enter(s)
        held.release()
        self.assert_unlocked(s, data, before, "-unlocked-by-early-keys.png")


def late_base(app_dir, gate):
    """A base folder of the built application whose interpreter starts only
    once the file `gate` exists: our server binds as late as the test says."""
    base = tempfile.mkdtemp(prefix="pelago base ")
    ds.copy_executables(base)
    os.symlink(os.path.join(app_dir, "dist"), os.path.join(base, "dist"))
    php = os.path.join(base, "php")
    os.makedirs(php)
    for name in ("php.ini", "ext"):
        os.symlink(os.path.join(app_dir, "php", name), os.path.join(php, name))
    with open(os.path.join(php, "php"), "w") as f:
        f.write('#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.1; done\nexec "%s" "$@"\n'
                % (gate, os.path.realpath(os.path.join(app_dir, "php", "php"))))
    os.chmod(os.path.join(php, "php"), 0o755)
    return base


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class LateServerTest(unittest.TestCase):
    """Our server binds its port only after the window has opened (the shell
    waits 10 s for it, then opens the window): the mail tab says the service
    is starting, and shows the mail page once the server is up, with no restart."""

    STARTING = "#fcfaf6"  # our page's box, under its heading
    PASSWORD = "correct horse battery"

    def start(self, env_extra=None):
        gate = tempfile.mktemp(prefix="pelago-gate-")
        self.addCleanup(lambda: os.path.exists(gate) and os.unlink(gate))
        base = late_base(os.environ["PELAGO_APP_DIR"], gate)
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        port = ds.free_port()
        env = {"PELAGO_API_PORT": str(port)}
        env.update(env_extra or {})
        # The shell waits 10 s for the port before it opens the window.
        s = Session(1920, 1080, env, executable=os.path.join(base, "pelago"), sites=None, window_wait=90)
        self.addCleanup(s.close)
        return s, gate, port

    def test_a_server_that_binds_late_still_brings_the_mail_page(self):
        s, gate, port = self.start()
        self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == self.STARTING, 30),
                        "no page saying the service is starting: %s" % s.pixel(660, 150))
        self.assertFalse(ds.port_answers(port))
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", "-starting.png"))
        # Held back a while, the page says it is still starting: its box grows by that line.
        first = self.box_bottom(s)
        self.assertTrue(ds.eventually(lambda: (self.box_bottom(s) or 0) > first + 20, 90),
                        "the page never said it was still starting")
        if shot:
            s.display.screenshot(shot.replace(".png", "-still-starting.png"))
        open(gate, "w").close()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60),
                        "the mail page never showed once the server was up")
        self.assertIsNone(s.app.poll())

    def box_bottom(self, s):
        """The window row where our starting page's box ends, down its middle."""
        top = 100
        column = s.display.region(*s.at(660, top), 1, 400)
        rows = [i for i, c in enumerate(column) if c == self.STARTING]
        return top + rows[-1] if rows else None

    def test_keys_held_for_the_mail_page_never_reach_the_sibling_shown_meanwhile(self):
        recorder = ds.Recorder()
        sibling = ds.Site(os.path.join(FIXTURES, "away"), recorder)
        self.addCleanup(sibling.close)
        s, gate, port = self.start({"PELAGO_SIBLING_URL": "http://127.0.0.1:%d/keys.html" % sibling.port})
        data = os.path.join(s.home, "data", "com.pelago.mail")
        # A returning user: set up once, then started again with our server held back.
        open(gate, "w").close()
        token_file = os.path.join(data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60))
        with open(token_file) as f:
            api_post(port, "auth.php", "setup", {"password": self.PASSWORD, "setup_token": f.read().strip()})
        os.unlink(gate)
        s.restart()
        # Typed as the window shows, while the mail page cannot load yet.
        self.assertTrue(ds.eventually(lambda: s.display.xdotool("getwindowfocus") == s.wid, 10))
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, self.PASSWORD)
        s.display.xdotool("key", "Return")
        self.show_tab(s, SIBLING_TAB)
        self.assertTrue(recorder.wait(where="sibling-loaded", timeout=30), "the sibling's page did not load")
        self.assertFalse(ds.port_answers(port))
        open(gate, "w").close()
        self.assertTrue(ds.eventually(lambda: ds.port_answers(port), 30))
        # A key typed now is the sibling's: the user sees its page. It comes
        # after any held key the shell might still hand on.
        s.display.xdotool("key", "z")
        self.assertTrue(recorder.wait(where="sibling-key", key="z", timeout=15), recorder.all())
        self.assertEqual([r["key"] for r in recorder.find(where="sibling-key")], ["z"], recorder.all())
        self.assertEqual(recorder.find(where="sibling-submit"), [])
        # Nor did they reach our page later: it still asks for the password,
        # and takes it when typed there.
        self.show_tab(s, MAIL_TAB)
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no lock screen")
        self.assertEqual(ds.signed_in_sessions(data) - before, set(), "the held keys signed in")
        s.display.xdotool("type", "--delay", 40, self.PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30),
                        "the password typed at the lock screen did not sign in")

    def show_tab(self, s, tab):
        """Clicks a tab once the shell page draws the title bar, until the
        shell page marks it chosen (its white underline)."""
        x, y = tab
        drawn = lambda: WHITE in [s.pixel(t[0], TAB_UNDERLINE) for t in (MAIL_TAB, SIBLING_TAB)]
        self.assertTrue(ds.eventually(drawn, 30), "no tab bar drawn")
        for _ in range(5):
            s.click(x, y)
            if ds.eventually(lambda: s.pixel(x, TAB_UNDERLINE) == WHITE, 5):
                return
        self.fail("the tab at %d did not become the chosen one" % x)


class HeldFile:
    """A base folder of the built application whose web root serves one file
    (`rel`, under dist/) from a pipe: a request for it waits until the test
    lets it go with release(), and then ends empty; later ones get the file."""

    def __init__(self, app_dir, rel):
        self.base = ds.run_base(app_dir)
        os.unlink(os.path.join(self.base, "dist"))
        dist = os.path.join(app_dir, "dist")
        for root, dirs, files in os.walk(dist):
            here = os.path.join(self.base, "dist", os.path.relpath(root, dist))
            os.makedirs(here, exist_ok=True)
            for name in files:
                # Pages are proven only from inside the web root: copied, the rest linked.
                (shutil.copy2 if name.endswith(".html") else os.symlink)(os.path.join(root, name),
                                                                          os.path.join(here, name))
        self.path = os.path.join(self.base, "dist", rel)
        self.real = os.path.realpath(os.path.join(dist, rel))
        os.unlink(self.path)
        os.mkfifo(self.path)

    def asked(self, pid):
        """Whether a process below `pid` (the server) waits to open a pipe:
        nothing else the application runs does."""
        for p in ds.descendants(pid):
            try:
                with open("/proc/%d/wchan" % p) as f:
                    if f.read().strip() == "wait_for_partner":
                        return True
            except OSError:
                pass
        return False

    def release(self):
        if os.path.islink(self.path):
            return
        # Read-write: opens at once, and lets the blocked readers' opens through.
        fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        try:
            os.symlink(self.real, self.path + ".real")
            os.replace(self.path + ".real", self.path)
        finally:
            os.close(fd)

    def close(self):
        self.release()
        shutil.rmtree(self.base, ignore_errors=True)


class StderrLines:
    """The application's standard error, read as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for line in stream:
            self.lines.append(line)

    def has(self, text):
        return any(text in line for line in list(self.lines))


# A keyboard whose quote key is a dead key: "'" then "e" makes "é".
US_INTERNATIONAL = ("us", "intl")


def type_cafe_noir(display):
    """Types "café noir 42" on the US-international keyboard: the é as its
    dead acute key, then e."""
    display.xdotool("type", "--delay", 40, "caf")
    display.xdotool("key", "--delay", 40, "dead_acute", "e")
    display.xdotool("type", "--delay", 40, " noir 42")
    display.xdotool("key", "Return")


def refused_login(port, password):
    try:
        api_post(port, "auth.php", "login", {"password": password})
    except (AssertionError, urllib.error.HTTPError):
        return True
    return False


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class HeldKeysAtFirstStartTest(unittest.TestCase):
    """A first start where the set-up screen shows before the mail page has
    finished loading (on a loaded machine its images come late), on a
    keyboard with dead keys: the keys the shell held meanwhile set nothing up
    and are not put in the field; the master password is what the user typed
    on the screen they saw."""

    PASSWORD = "café noir 42"

    def test_held_keys_never_set_the_master_password(self):
        # The lock icon: the page draws and shows its screen before it comes.
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "img/icon-192.png")
        self.addCleanup(held.close)
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port), "PELAGO_STARTUP_TRACE": "1"},
                    executable=os.path.join(held.base, "pelago"), sites=None, keyboard=US_INTERNATIONAL)
        self.addCleanup(s.close)
        stderr = StderrLines(s.app.stderr)
        data = os.path.join(s.home, "data", "com.pelago.mail")
        key_file = os.path.join(data, ".pelago_master.key")
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90),
                        "the set-up screen did not show")
        self.assertFalse(stderr.has("held-keys-handed"), "the page finished loading with its image held")
        notes = ds.lock_notes(s.display, s.wid)
        # Held raw, the dead key is lost and "cafe noir 42" is what they name.
        type_cafe_noir(s.display)
        held.release()
        set_up = lambda: os.path.exists(key_file) or ds.signed_in_sessions(data)
        self.assertTrue(ds.eventually(lambda: set_up() or stderr.has("held-keys-handed"), 60),
                        "the page never finished loading")
        self.assertFalse(set_up(), "the held Enter set the master password up unseen")
        self.assertTrue(ds.lock_screen_shown(s.display, s.wid), "the set-up screen went")
        self.assertTrue(ds.eventually(lambda: ds.lock_notes(s.display, s.wid) == notes + 1, 30),
                        "the set-up screen does not say the keys were not kept")
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", "-set-up-takes-no-held-keys.png"))
        # The user's own Enter on an empty field sets nothing up; what the
        # user types on the screen, the dead key composed there, does.
        s.display.xdotool("key", "Return")
        type_cafe_noir(s.display)
        self.assertTrue(ds.eventually(lambda: os.path.exists(key_file), 60), "set-up never happened")
        self.assertTrue(refused_login(port, "cafe noir 42"), "the password is what the held keys named")
        api_post(port, "auth.php", "login", {"password": self.PASSWORD})


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class HeldKeysComposedTest(unittest.TestCase):
    """A returning user types the password as the window shows, before the
    mail page has loaded: keys that are their own text unlock as ever, on a
    keyboard with dead keys too; a run in which a dead key or an input method
    would have made other text is not kept (the lock screen says so), and the
    password typed on the lock screen unlocks."""

    def start(self, password, keyboard=None, env_extra=None):
        """A returning user's start whose mail page waits for its lock icon:
        (session, data folder, held icon, the start's standard error)."""
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "img/icon-192.png")
        self.addCleanup(held.close)
        env = {"PELAGO_STARTUP_TRACE": "1"}
        env.update(env_extra or {})
        s, data = returning_user(self, password, held.base, env, keyboard)
        stderr = StderrLines(s.app.stderr)
        self.assertTrue(ds.eventually(lambda: s.display.xdotool("getwindowfocus") == s.wid, 10))
        return s, data, held, stderr

    def handed(self, s, held, stderr, kept):
        """Lets the mail page finish loading once its lock screen shows: the
        held keys are handed, kept or not; a run not kept brings a note
        saying so onto the lock screen."""
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no lock screen")
        notes = ds.lock_notes(s.display, s.wid)
        held.release()
        line = "held-keys-handed " if kept else "held-keys-handed-not-kept"
        self.assertTrue(ds.eventually(lambda: stderr.has("held-keys-handed"), 60), "the page never finished loading")
        self.assertTrue(stderr.has(line), "".join(stderr.lines))
        if not kept:
            self.assertTrue(ds.eventually(lambda: ds.lock_notes(s.display, s.wid) == notes + 1, 30),
                            "the lock screen does not say the keys were not kept")

    def assert_unlocked(self, s, data, before, shot_name):
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30), "nobody signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30),
                        "the lock screen stayed")
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", shot_name))

    def test_plain_held_keys_unlock_on_a_keyboard_with_dead_keys(self):
        password = "correct horse battery"
        s, data, held, stderr = self.start(password, US_INTERNATIONAL)
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, password)
        s.display.xdotool("key", "Return")
        self.handed(s, held, stderr, kept=True)
        self.assert_unlocked(s, data, before, "-unlocked-by-held-keys-intl.png")

    def test_a_held_dead_key_keeps_none_and_the_password_typed_on_the_lock_screen_unlocks(self):
        s, data, held, stderr = self.start("café noir 42", US_INTERNATIONAL)
        before = ds.signed_in_sessions(data)
        type_cafe_noir(s.display)
        self.handed(s, held, stderr, kept=False)
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", "-held-dead-key-not-kept.png"))
        # Had "cafe noir 42" gone to the field, what is typed now would follow it.
        type_cafe_noir(s.display)
        self.assert_unlocked(s, data, before, "-unlocked-after-dead-key.png")

    def test_held_keys_an_input_method_changes_keep_none(self):
        # The toolkit's Cyrillic transliteration: "privet" types "привет".
        s, data, held, stderr = self.start("привет мир", env_extra={"GTK_IM_MODULE": "cyrillic_translit"})
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, "privet mir")
        s.display.xdotool("key", "Return")
        self.handed(s, held, stderr, kept=False)
        s.display.xdotool("type", "--delay", 40, "privet mir")
        s.display.xdotool("key", "Return")
        self.assert_unlocked(s, data, before, "-unlocked-through-input-method.png")


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class StartingLookTest(unittest.TestCase):
    """From the window's first frame until the mail page knows whether the
    lock is on, the mail tab shows our starting page in the theme the user
    chose: never the other one, never white, never the mail view. The page's
    last script is held back, so the page is parsed and drawn but cannot ask
    the back end yet, for as long as the test samples."""

    LIGHT = "#e8e2d5"  # the mail page's background, and our starting page's, in each theme
    DARK = "#0b1530"
    SAMPLES_WHILE_HELD = 20

    def drawn_until_held(self, s, held, shot_name):
        """Every colour a row across the content area showed, from the first
        frame until the page has waited for its script a while."""
        # Below the starting page's box.
        row = lambda: set(s.display.region(*s.at(10, 400), s.geometry()[2] - 20, 1, every=40))
        samples, while_held = [], 0
        deadline = time.time() + 90
        while while_held < self.SAMPLES_WHILE_HELD and time.time() < deadline:
            samples.append(row())
            if held.asked(s.app.pid):
                while_held += 1
        self.assertEqual(while_held, self.SAMPLES_WHILE_HELD, "the page never asked for its last script")
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", shot_name))
        return set().union(*samples)

    def test_the_mail_tab_shows_our_starting_page_until_the_lock_state_is_known(self):
        # Nothing chosen yet: the light theme, the mail page's own default.
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "js/app.js")
        self.addCleanup(held.close)
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(ds.free_port())},
                    executable=os.path.join(held.base, "pelago"), sites=None)
        self.addCleanup(s.close)
        drawn = self.drawn_until_held(s, held, "-starting-look.png")
        self.assertEqual(drawn, {self.LIGHT}, "the mail tab drew something else while starting")
        held.release()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60),
                        "the set-up screen did not follow")

    def test_a_start_after_the_dark_theme_was_chosen_is_dark_from_its_first_frame(self):
        home = tempfile.mkdtemp(prefix="pelago-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        port = ds.free_port()
        plant_dark_theme(self, home, port)
        # The mail page shows its theme and tells the shell, which keeps it.
        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"),
                    sites=None, home=home, window_wait=90)
        self.addCleanup(s.close)
        kept = os.path.join(home, "data", "com.pelago.mail", "theme")

        def kept_theme():
            try:
                with open(kept) as f:
                    return f.read()
            except OSError:
                return None
        self.assertTrue(ds.eventually(lambda: kept_theme() == "dark", 60), "the shell never kept the page's theme")
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
        # The next start draws in it before any page of ours could say so.
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "js/app.js")
        self.addCleanup(held.close)
        s.executable = os.path.join(held.base, "pelago")
        s.restart()
        drawn = self.drawn_until_held(s, held, "-starting-look-dark.png")
        self.assertEqual(drawn, {self.DARK}, "the mail tab drew something else while starting")
        held.release()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60),
                        "the set-up screen did not follow")


def plant_dark_theme(test, home, port):
    """The dark theme chosen in an earlier run: kept by the mail page in the
    application's website data at the API origin on `port`."""
    site = ds.Site(os.path.join(FIXTURES, "home"), ds.Recorder(), port=port)
    display = ds.Display(800, 600)
    try:
        env = dict(display.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        planter = subprocess.run([os.environ["PELAGO_WEB_DATA_PLANTER"],
                                  "http://127.0.0.1:%d/theme-dark.html" % port] + web_data_dirs(home),
                                 env=env, timeout=90, capture_output=True, text=True)
        test.assertEqual(planter.returncode, 0, planter.stderr)
    finally:
        display.close()
        site.close()


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class BackEndNeverUpTest(unittest.TestCase):
    """A back end that never comes up: once the host gives up, the mail tab
    says the mail service could not start, and its Try Again starts it anew."""

    NOT_STARTED = "#f5e1dc"  # our page's box, under its heading
    BUTTON = ("#e6c885", "#f0d79c")  # as drawn, and with the focus

    def base_with(self, interpreter):
        """A base folder of the built application whose php/php is
        `interpreter` (script text), or missing (None)."""
        app_dir = os.environ["PELAGO_APP_DIR"]
        base = tempfile.mkdtemp(prefix="pelago base ")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        ds.copy_executables(base)
        os.symlink(os.path.join(app_dir, "dist"), os.path.join(base, "dist"))
        os.makedirs(os.path.join(base, "php"))
        for name in ("php.ini", "ext"):
            os.symlink(os.path.join(app_dir, "php", name), os.path.join(base, "php", name))
        if interpreter is not None:
            with open(os.path.join(base, "php", "php"), "w") as f:
                f.write(interpreter)
            os.chmod(os.path.join(base, "php", "php"), 0o755)
        return base

    def retry_button(self, s):
        """The window point of the page's Try Again: the first row of its
        left part with a long run of the button's colour (text has none)."""
        _, _, w, _ = s.geometry()
        box_w = min(560, w - 48)
        left, top, width, height = (w - box_w) // 2, TITLEBAR + 96, 200, 320
        colours = s.display.region(*s.at(left, top), width, height)
        for y in range(height):
            row = "".join("1" if c in self.BUTTON else "0" for c in colours[y * width:(y + 1) * width])
            if "1" * 40 in row:
                return left + row.index("1" * 40) + 20, top + y + 6
        return None

    def mend(self, base):
        """The next start from `base` finds the real interpreter."""
        php = os.path.join(base, "php", "php")
        if os.path.lexists(php):
            os.unlink(php)
        os.symlink(os.path.realpath(os.path.join(os.environ["PELAGO_APP_DIR"], "php", "php")), php)

    def test_the_mail_tab_says_the_service_could_not_start_and_try_again_starts_it(self):
        # Takes the port as a server does, and dies at its first request.
        dies_asked = ("#!/bin/sh\ncase \"$*\" in *-S*) exec /usr/bin/python3 -c '\n"
                      "import socket, sys\n"
                      "port = int([a for a in sys.argv if a.startswith(\"127.0.0.1:\")][0].rpartition(\":\")[2])\n"
                      "server = socket.create_server((\"127.0.0.1\", port))\n"
                      "while not server.accept()[0].recv(1):\n"
                      "    pass\n"
                      "' \"$@\";;\nesac\nexit 1\n")
        cases = [("an interpreter that exits at once", "#!/bin/sh\nexit 1\n"), ("no interpreter", None),
                 ("a server that dies at its first request", dies_asked)]
        for name, interpreter in cases:
            with self.subTest(name):
                base = self.base_with(interpreter)
                s = Session(1920, 1080, {"PELAGO_API_PORT": str(ds.free_port())},
                            executable=os.path.join(base, "pelago"), sites=None, window_wait=90)
                try:
                    # The host tries a few times first, a tick apart.
                    self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == self.NOT_STARTED, 180),
                                    "no page saying the service could not start: %s" % s.pixel(660, 150))
                    shot = os.environ.get("PELAGO_SCREENSHOT")
                    if shot:
                        s.display.screenshot(shot.replace(".png", "-not-started-%d.png" % cases.index((name, interpreter))))
                    button = self.retry_button(s)
                    self.assertIsNotNone(button, "no Try Again drawn")
                    self.mend(base)
                    s.click(*button)
                    self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90),
                                    "Try Again did not start the mail service")
                finally:
                    s.close()

    def test_keys_typed_at_the_page_saying_it_could_not_start_are_that_page_s(self):
        # A returning user with the lock on, started again on an interpreter
        # that ends at once, typing at the page the user sees: its Try Again
        # (focused) takes the Enter, and the lock screen that follows takes
        # none of what was typed.
        password = LockAtStartTest.PASSWORD
        broken = self.base_with("#!/bin/sh\nexit 1\n")
        s, data = returning_user(self, password, broken)
        self.assertTrue(ds.eventually(lambda: s.pixel(660, 150) == self.NOT_STARTED, 180),
                        "no page saying the service could not start: %s" % s.pixel(660, 150))
        self.mend(broken)
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, password)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90),
                        "Enter at Try Again did not start the mail service")
        # Its field is empty: what the user types there now is the whole password.
        self.assertEqual(ds.signed_in_sessions(data) - before, set(), "keys typed at our page signed in")
        s.display.xdotool("type", "--delay", 40, password)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30),
                        "the password typed at the lock screen did not sign in")


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class BackEndTest(unittest.TestCase):
    def test_closing_the_window_exits_0_and_leaves_no_php_process(self):
        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        try:
            port = ds.free_port()
            s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"),
                        sites=None)
            try:
                self.assertTrue(ds.eventually(lambda: ds.port_answers(port), 20))
                php = ds.descendants(s.app.pid)
                self.assertGreaterEqual(len(php), 2)  # the API server (with its workers) and the sync worker
                self.assertEqual(s.click_close_until_exit(), 0)
                # Killed processes take a moment to vanish from the process table.
                self.assertTrue(ds.eventually(lambda: not [p for p in php if alive(p)], 5),
                                [(p, open("/proc/%d/cmdline" % p).read()) for p in php if alive(p)])
                self.assertFalse(ds.port_answers(port))
            finally:
                s.close()
        finally:
            shutil.rmtree(base, ignore_errors=True)


@unittest.skipUnless(os.path.exists(os.path.join(os.environ.get("PELAGO_APP_DIR", ""), "dist", "api.phar")),
                     "run layout with api.phar not built")
class PortKeptThroughKeyChangesTest(unittest.TestCase):
    PASSWORD = "correct horse battery"
    # At the window's default size: the icon rail's lock button.
    LOCK_BUTTON = (27, 704)

    def test_a_program_binding_the_port_all_along_never_gets_it_nor_a_request(self):
        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        try:
            port = ds.free_port()
            s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"),
                        sites=None)
            holder = None
            try:
                self.assertTrue(ds.eventually(lambda: ds.port_answers(port), 30))
                holder = PortHolder(port)
                key_file = os.path.join(s.home, "data", "com.pelago.mail", ".pelago_master.key")

                def unlock():
                    # Straight from the keyboard: the lock screen (set-up's
                    # too) gives its field the focus, and the mail page has the keys.
                    if not ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60):
                        return False
                    s.display.xdotool("type", "--delay", 30, self.PASSWORD)
                    s.display.xdotool("key", "Return")
                    return ds.eventually(lambda: os.path.exists(key_file), 30)

                def lock():
                    s.click(*self.LOCK_BUTTON)
                    return ds.eventually(lambda: not os.path.exists(key_file), 30)

                ok = unlock()
                if not ok and os.environ.get("PELAGO_SCREENSHOT"):
                    s.display.screenshot(os.environ["PELAGO_SCREENSHOT"])
                self.assertTrue(ok, "set-up")  # the master password is set up
                self.assertTrue(lock(), "log out")
                self.assertTrue(unlock(), "log in")
                self.assertTrue(lock(), "log out again")
                self.assertTrue(unlock(), "log in again")
                self.assertTrue(ds.port_answers(port))
                holder.stop()
                self.assertFalse(holder.bound, holder.requests)
                self.assertEqual(holder.requests, [])
            finally:
                if holder:
                    holder.stop()
                s.close()
        finally:
            shutil.rmtree(base, ignore_errors=True)


class OtherUserFlood:
    """support/port_flood.py run as another local user (nobody): thousands of
    idle connections with half a request each to the port, while it loops
    bind() on it."""

    def __init__(self, port, connections):
        # A copy that user can read wherever the checkout lies.
        self.folder = tempfile.mkdtemp(prefix="pelago-flood-")
        os.chmod(self.folder, 0o755)
        script = shutil.copy(os.path.join(HERE, "support", "port_flood.py"), self.folder)
        os.chmod(script, 0o644)
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", script,
             str(port), str(connections)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.opened = json.loads(self.proc.stdout.readline() or "{}").get("opened", 0)

    def stop(self):
        """Ends the flood; whether it held the port and what reached it."""
        self.proc.stdin.close()
        outcome = json.loads(self.proc.stdout.readline() or "{}")
        self.proc.wait(30)
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        return outcome

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if not f.closed:
                f.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
@unittest.skipUnless(os.geteuid() == 0, "the flood runs as another user")
class FloodedPortTest(unittest.TestCase):
    """Another local user floods the API port with idle connections while it
    loops bind() on the port, for longer than the watchdog takes to judge a
    server (its first look after 15 s, then three probes 5 s apart): our
    server is not replaced, the port never becomes theirs, and once the
    flood has gone the mail page works again on our own server."""

    PASSWORD = "correct horse battery"
    CONNECTIONS = 8000  # past what the server's five processes can hold
    FLOOD_SECONDS = 45

    def test_a_flood_from_another_user_neither_ends_the_session_nor_gives_up_the_port(self):
        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"), sites=None)
        flood = None
        try:
            self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no set-up screen")
            leaders = {p for p in ds.descendants(s.app.pid) if is_php(p) and is_server(p) and os.getpgid(p) == p}
            self.assertEqual(len(leaders), 1, leaders)
            flood = OtherUserFlood(port, self.CONNECTIONS)
            self.assertEqual(flood.opened, self.CONNECTIONS)
            self.assertTrue(ds.eventually(lambda: flood_fills(port), 30), "the flood did not fill the server")
            time.sleep(self.FLOOD_SECONDS)
            outcome = flood.stop()
            flood = None
            self.assertEqual(outcome, {"bound": False, "requests": []})
            self.assertEqual({p for p in leaders if alive(p)}, leaders, "our server was killed")
            # The page sets up the master password through our server.
            key_file = os.path.join(s.home, "data", "com.pelago.mail", ".pelago_master.key")
            # Once our server answers again, straight from the keyboard: the
            # set-up screen's field has held the focus since it showed.
            self.assertTrue(ds.eventually(lambda: ds.port_answers(port), 60), "our server never answered again")
            self.assertTrue(ds.lock_screen_shown(s.display, s.wid), "the set-up screen went")
            s.display.xdotool("type", "--delay", 30, self.PASSWORD)
            s.display.xdotool("key", "Return")
            ok = ds.eventually(lambda: os.path.exists(key_file), 60)
            if not ok and os.environ.get("PELAGO_SCREENSHOT"):
                s.display.screenshot(os.environ["PELAGO_SCREENSHOT"].replace(".png", "-after-flood.png"))
            self.assertTrue(ok, "the page did not set up after the flood")
            self.assertEqual({p for p in leaders if alive(p)}, leaders)
        finally:
            if flood:
                flood.kill()
            s.close()


def flood_fills(port):
    """Whether a request to the port goes unanswered for two seconds."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"HEAD / HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            return not c.recv(16)
    except OSError:
        return True


if __name__ == "__main__":
    unittest.main()
