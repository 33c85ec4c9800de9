"""Helpers for the desktop application's process tests and benchmarks: the
test CA, the HTTPS stub as report receiver, a private Dovecot, a client of the
application's API server, a private X display with a window manager, a watch
on the window manager's frames, loopback fixture sites with a result recorder,
and launching `pelago`.

Run by ctest with the build tree's paths in the environment:
PELAGO_BUILD_SHELL (folder of `pelago`, `pelago-tie` and web-extensions/),
PELAGO_FATAL_PROBE (the probe executable), PELAGO_REPO_ROOT.
"""
import http.server
import json
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

REPO = os.environ.get("PELAGO_REPO_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SERVERS = os.path.join(REPO, "tests", "servers")
sys.path.insert(0, SERVERS)
import control  # noqa: E402


def test_ca():
    """The per-run test CA (made here when the runner did not make one)."""
    d = os.environ.get("PELAGO_TEST_CA_DIR")
    if not d or not os.path.isfile(os.path.join(d, "server.pem")):
        d = tempfile.mkdtemp(prefix="pelago-ca-")
        subprocess.run([os.path.join(SERVERS, "test-ca"), d], check=True, stdout=subprocess.DEVNULL)
        os.environ["PELAGO_TEST_CA_DIR"] = d
    os.environ["SSL_CERT_FILE"] = os.path.join(d, "ca.pem")
    return d


def eventually(check, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = check()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


class Controlled:
    """A server of tests/servers/ driven by one JSON line per command on its
    standard input, answered on its standard output after a "ready" line."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SERVERS, script)] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.proc.stdout.readline())
        if not self.ready.get("ready"):
            raise RuntimeError("%s did not start: %s" % (script, self.ready))

    def cmd(self, op, **kw):
        self.proc.stdin.write(json.dumps(dict(kw, op=op)) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(answer)
        return answer.get("result")

    def stop(self):
        try:
            self.cmd("stop")
        except Exception:
            pass
        self.proc.wait(10)


class Stub(Controlled):
    """tests/servers/https_stub.py as the report receiver."""

    def __init__(self):
        test_ca()
        super().__init__("https_stub.py")
        self.url = self.ready["url"]

    def reports(self):
        return [r for r in self.cmd("requests") if r["path"] == "/error-report.php"]


class Dovecot(Controlled):
    """tests/servers/dovecot.py on free loopback ports: cmd("add_user"), cmd("seed", ...)."""

    def __init__(self):
        super().__init__("dovecot.py")


class Api:
    """A small client of the application's own API server with a cookie jar."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.cookies = {}

    def post(self, endpoint, action, body):
        req = urllib.request.Request("%s/api/%s?action=%s" % (self.base, endpoint, action),
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        if self.cookies:
            req.add_header("Cookie", "; ".join("%s=%s" % kv for kv in self.cookies.items()))
        with urllib.request.urlopen(req, timeout=120) as res:
            for line in res.headers.get_all("Set-Cookie") or []:
                name, _, value = line.split(";")[0].partition("=")
                self.cookies[name.strip()] = value.strip()
            reply = json.loads(res.read())
        if not reply.get("success"):
            raise RuntimeError("%s %s: %s" % (endpoint, action, reply))
        return reply


class Display:
    """Xvfb on a free display number with openbox, for one screen size."""

    def __init__(self, width, height):
        self.xvfb, self.name = control.start_xvfb(width, height)
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        eventually(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                          capture_output=True, text=True).stdout.find("window id") >= 0, 10)

    def keyboard(self, layout, variant=""):
        """Gives this display (its own X server, never the machine's) the
        keyboard layout `layout` with `variant`."""
        args = ["setxkbmap", "-display", self.name, "-layout", layout] + (["-variant", variant] if variant else [])
        subprocess.run(args, env=self.env, check=True, capture_output=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                              capture_output=True, text=True).stdout.strip()

    def window_id(self, timeout=20):
        def find():
            out = self.xdotool("search", "--onlyvisible", "--name", "^Pelago Mail$")
            return out.split()[0] if out else None
        return eventually(find, timeout)

    def geometry(self, wid):
        """(x, y, width, height) of the window on the screen."""
        out = subprocess.run(["xwininfo", "-id", wid], env=self.env, capture_output=True, text=True).stdout
        val = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    val[key] = int(line.split(":")[1])
        return (val["Absolute upper-left X"], val["Absolute upper-left Y"], val["Width"], val["Height"])

    def wm_state(self, wid):
        return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=self.env,
                              capture_output=True, text=True).stdout

    def pixel(self, x, y):
        """The colour at a screen point as "#rrggbb"."""
        out = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             env=self.env, capture_output=True, text=True).stdout
        for tok in out.split():
            if tok.startswith("#") and len(tok) >= 7:
                return tok[:7].lower()
        return None

    def row(self, x, y, width):
        """The colours of `width` screen points from (x, y) rightwards, as "#rrggbb"."""
        return self.region(x, y, width, 1)

    def region(self, x, y, width, height, every=1):
        """The colours of a box of the screen, row by row, as "#rrggbb";
        with `every` > 1, of every so many points across and down only."""
        shot = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "miff:-"],
                              env=self.env, capture_output=True).stdout
        sample = ["+repage", "-sample", "%g%%" % (100.0 / every)] if every > 1 else []
        out = subprocess.run(["convert", "miff:-"] + sample + ["-depth", "8", "txt:-"], input=shot,
                             capture_output=True).stdout.decode()
        colours = []
        for line in out.splitlines()[1:]:
            tokens = [t for t in line.split() if t.startswith("#") and len(t) >= 7]
            if tokens:
                colours.append(tokens[0][:7].lower())
        return colours

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class MapWatch:
    """The window manager's frames as the X server reports them, from before
    the application starts: xev on the root window's substructure."""

    EVENT = re.compile(r"^(\w+) event, ")
    GEOMETRY = re.compile(r"window (0x[0-9a-f]+), \((-?\d+),(-?\d+)\), width (\d+), height (\d+)")
    WINDOW = re.compile(r"window (0x[0-9a-f]+)")

    def __init__(self, display):
        self.display = display
        self.events = []  # (kind, window, (x, y, width, height) or None)
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(["xev", "-root", "-event", "substructure"], env=display.env,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        kind = None
        for line in self.proc.stdout:
            m = self.EVENT.match(line)
            if m:
                kind = m.group(1)
                continue
            if not line.startswith("    event ") or kind not in ("ConfigureNotify", "MapNotify"):
                continue
            g = self.GEOMETRY.search(line)
            w = self.WINDOW.search(line)
            with self.lock:
                self.events.append((kind, w.group(1) if w else None,
                                    tuple(int(v) for v in g.groups()[1:]) if g else None))

    def frame_of(self, wid):
        """The root's child that holds window `wid` (its frame)."""
        window = hex(int(wid))
        while True:
            out = subprocess.run(["xwininfo", "-tree", "-id", window], env=self.display.env,
                                 capture_output=True, text=True).stdout
            root = re.search(r"Root window id: (0x[0-9a-f]+)", out)
            parent = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
            if not root or not parent or parent.group(1) == root.group(1):
                return window
            window = parent.group(1)

    def shown_geometries(self, wid):
        """Every geometry window `wid`'s frame has had on the screen: the one
        it was mapped at, then each change since, in order."""
        frame = self.frame_of(wid)
        with self.lock:
            events = [(k, g) for k, w, g in self.events if w == frame]
        shown, last, mapped = [], None, False
        for kind, geometry in events:
            if kind == "ConfigureNotify":
                last = geometry
                if mapped and geometry != shown[-1]:
                    shown.append(geometry)
            elif kind == "MapNotify" and not mapped:
                mapped = True
                shown.append(last)
        return shown

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


class Recorder:
    """What fixture pages report, by POSTing JSON to /result on any site."""

    def __init__(self, results_file=None):
        self.lock = threading.Lock()
        self.items = []
        self.results_file = results_file

    def add(self, item):
        with self.lock:
            self.items.append(item)

    def all(self):
        with self.lock:
            items = list(self.items)
        if self.results_file and os.path.exists(self.results_file):
            with open(self.results_file) as f:
                items += [json.loads(line) for line in f if line.strip()]
        return items

    def find(self, **match):
        return [i for i in self.all() if all(i.get(k) == v for k, v in match.items())]

    def wait(self, timeout=20, **match):
        return eventually(lambda: self.find(**match), timeout)


class Site:
    """A loopback HTTP site serving a folder of fixture pages."""

    def __init__(self, folder, recorder, port=0, replacements=None):
        recorder_ = recorder
        subst = dict(replacements or {})
        self.paths = []  # every path asked for, in order
        paths = self.paths

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def log_message(self, *a):
                pass

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                paths.append(path)
                if path == "/":
                    path = "/index.html"
                if subst and path.endswith(".html"):
                    try:
                        with open(os.path.join(folder, path.lstrip("/")), encoding="utf-8") as f:
                            text = f.read()
                    except OSError:
                        return super().do_GET()
                    for k, v in subst.items():
                        text = text.replace(k, v)
                    data = text.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html; charset=utf-8")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                return super().do_GET()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    recorder_.add(json.loads(body))
                except ValueError:
                    pass
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def shell_dir():
    """The folder of the built `pelago`, `pelago-tie` and web-extensions/:
    ctest names it; a benchmark run by hand takes the build tree's."""
    return os.environ.get("PELAGO_BUILD_SHELL") or os.path.join(REPO, "build", "cmake", "shell")


def launch(display, env_extra, executable=None):
    env = dict(display.env if display else os.environ)
    env.update(env_extra)
    exe = executable or os.path.join(shell_dir(), "pelago")
    # What it says may name a path that is not UTF-8.
    return subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                            start_new_session=True)


def free_port():
    return control.free_port()


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---- the real application's pages, seen from outside -------------------------

TITLEBAR = 38
LOCK_MODAL_HALF_WIDTH = 200  # the lock screen's dialog: 400 px wide, with 40 px of padding each side


def lock_screen_shown(display, wid):
    """Whether the mail page shows its lock screen, told by the window's
    pixels: the dialog's white padding at both sides of the content area's
    centre, with the darkened page just outside it. The dialog grows in height
    only, so this holds whatever it says."""
    x, y, w, h = display.geometry(wid)
    cx, cy = x + w // 2, y + TITLEBAR + (h - TITLEBAR) // 2
    left = cx - LOCK_MODAL_HALF_WIDTH - 30
    colours = display.row(left, cy, 2 * (LOCK_MODAL_HALF_WIDTH + 30))
    if len(colours) != 2 * (LOCK_MODAL_HALF_WIDTH + 30):
        return False
    inside = [colours[40], colours[60], colours[-41], colours[-61]]  # 10 and 30 px within the padding
    outside = [colours[0], colours[10], colours[-1], colours[-11]]
    return all(c == "#ffffff" for c in inside) and all(brightness(c) < 200 for c in outside)


LOCK_NOTE = "#fbf1d9"  # a note's box on the lock screen's dialog (.lock-note), 12 px of padding at its left


def lock_notes(display, wid):
    """How many notes the lock screen's dialog shows, counted as separate
    boxes down a column of the window through their left padding."""
    x, y, w, h = display.geometry(wid)
    column = display.region(x + w // 2 - LOCK_MODAL_HALF_WIDTH + 40 + 6, y + TITLEBAR, 1, h - TITLEBAR)
    return sum(1 for i, c in enumerate(column) if c == LOCK_NOTE and (i == 0 or column[i - 1] != LOCK_NOTE))


# Run by Debian's python3, which has GTK's bindings: the clipboard's text.
READ_CLIPBOARD = """
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
sys.stdout.write(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "")
"""


def page_text(display):
    """The text of the page the focused view shows, as the user copies it:
    select all, copy, and the clipboard's text ("" when nothing was copied)."""
    display.xdotool("key", "ctrl+a")
    display.xdotool("key", "ctrl+c")
    out = subprocess.run(["/usr/bin/python3", "-c", READ_CLIPBOARD], env=display.env, capture_output=True, text=True,
                         timeout=60)
    return out.stdout


def brightness(colour):
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return (r + g + b) // 3


def signed_in_sessions(data_dir):
    """Names of the application's session files that hold a signed-in user:
    a page that unlocked has one that was not there before."""
    folder = os.path.join(data_dir, "sessions")
    found = set()
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                if b"app_user_id|" in f.read():
                    found.add(name)
        except OSError:
            pass
    return found


class RequestLog:
    """The files the application's API server served itself (styles, scripts,
    images), from its log in the data folder (php-server.log); the API's
    answers and the pages (served with their proof) are not in it."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, "php-server.log")
        self.start = self.size()

    def size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def mark(self):
        """From now on: only requests after this call count."""
        self.start = self.size()

    def answered(self, method, prefix):
        """(status, request line) of the first request since the mark whose
        method is `method` and whose path starts with `prefix`; else None."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.start)
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return None
        for line in text.splitlines():
            m = re.search(r"\[(\d{3})\]: (\S+) (\S+)", line)
            if m and m.group(2) == method and m.group(3).startswith(prefix):
                return int(m.group(1)), m.group(0)
        return None

    def wait(self, method, prefix, timeout=60):
        return eventually(lambda: self.answered(method, prefix), timeout, 0.2)


def read_shared_text(path):
    """The text of the shell's self-checking record in `path` ("sha256:",
    16 hex digits of the text's SHA-256, a line break, the text); None when
    it does not check."""
    with open(path, "rb") as f:
        record = f.read()
    head, _, text = record.partition(b"\n")
    if head != b"sha256:" + hashlib.sha256(text).hexdigest()[:16].encode():
        return None
    return text.decode()


def descendants(pid):
    """Every process below pid (by parent id), read from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    found, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, pp in parents.items() if pp in frontier} - found
        found |= frontier
    return found


def copy_executables(base):
    """Our executable, its helper programs (the sentinel of its process
    groups, the writer of saves) and the web-process extension, into a base
    folder, as the run layout holds them."""
    for name in ("pelago", "pelago-tie", "pelago-save"):
        shutil.copy2(os.path.join(shell_dir(), name), base)
    shutil.copytree(os.path.join(shell_dir(), "web-extensions"), os.path.join(base, "web-extensions"))


def run_base(app_dir, base=None):
    """A base folder of the built application: our executable beside the
    run layout's interpreter and web root; made at `base` when given (which
    must not exist yet), else in a new temporary folder."""
    if base:
        os.makedirs(base)
    else:
        base = tempfile.mkdtemp(prefix="pelago base ")
    copy_executables(base)
    os.symlink(os.path.join(app_dir, "php"), os.path.join(base, "php"))
    os.symlink(os.path.join(app_dir, "dist"), os.path.join(base, "dist"))
    return base
