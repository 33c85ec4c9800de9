"""No request of our web views reaches this machine but at our own server's
origin: cookies are kept apart by host, not port, so whatever listens on
another local port would be handed ours.

Run in a network namespace of its own (support/private_network): only a
loopback interface, brought up here, which also holds a documentation
address, 198.51.100.7, that the rule takes for an ordinary remote host. So
"a remote picture still loads" is proved without leaving the machine: the
remote site listens on that address, which is loopback in reality but not
one of this machine's addresses in the sense of the rule.

- In WebKitGTK with the application's own web-process extension: a table of
  every way a page loads an address (picture, picture set, style sheet,
  CSS background, font, frame, form, a script's fetch, redirects from our
  origin and from a remote one) at every spelling of this machine reaches no
  listener, while our own origin, an origin our views are set to show and
  the remote host are asked and answered.
- In the real window with a real IMAP message: pictures at another loopback
  port, at localhost and at [::1] are never asked once Load Images is
  clicked, and the picture from the remote host is shown.
"""
import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest
import zlib

import desktop_support as ds
from window_test import Session

APP_DIR = os.environ.get("PELAGO_APP_DIR", "")
REMOTE = "198.51.100.7"
PASSWORD = "correct horse battery"


def own_network():
    """Whether this process has a network namespace of its own: one with no
    interface but loopback, which the machine's own never is."""
    try:
        with open("/proc/self/net/dev") as f:
            interfaces = {line.split(":")[0].strip() for line in f.readlines()[2:]}
    except OSError:
        return False
    return interfaces == {"lo"}


def bring_up_network():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "replace", REMOTE + "/32", "dev", "lo"], check=True)


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data
                + zlib.crc32(kind + data).to_bytes(4, "big"))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\x00\x00\x00")
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


GREEN = (0, 170, 0)
RED = (204, 0, 0)


class Site:
    """An HTTP site on the given addresses (one port for all): records every
    path asked, and answers from `routes` (path -> (status, headers, body)),
    else a red picture."""

    def __init__(self, hosts, routes=None, port=0):
        self.paths = []
        self.lock = threading.Lock()
        self.routes = routes or {}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self):
                with site.lock:
                    site.paths.append(self.path)
                status, headers, body = site.routes.get(self.path.split("?")[0], (200, {"Content-Type": "image/png"},
                                                                                   png(4, 4, RED)))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

        self.servers = []
        for host in hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
            if family == socket.AF_INET6:
                server_class.server_bind = lambda s: (s.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1),
                                                      http.server.HTTPServer.server_bind(s))[1]
            server = server_class((host, port), Handler)
            port = server.server_address[1]
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.port = port

    def asked(self):
        with self.lock:
            return list(self.paths)

    def close(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()


# Every spelling of this machine a page may write (the engine reads each as
# the URL standard does); the listener answers on all of them.
SPELLINGS = {
    "dotted": "127.0.0.1", "short": "127.1", "number": "2130706433", "hex": "0x7f.0.0.1", "octal": "0177.0.0.1",
    "other-127": "127.45.6.7", "name": "localhost", "upper-name": "LOCALHOST.", "v6": "[::1]",
    "v4-mapped": "[::ffff:127.0.0.1]", "unspecified": "0.0.0.0",
}


def form_markup(form, address):
    """How a page loads `address` in `form` (an id of its own on each element)."""
    return {
        "img": '<img class="probe" src="%s">' % address,
        "srcset": '<img class="probe" srcset="%s 1x">' % address,
        "background": '<div style="height:4px;background-image:url(\'%s\')"></div>' % address,
        "font": '<style>@font-face{font-family:"F%d";src:url(\'%s\')}</style><span style="font-family:\'F%d\'">x</span>'
                % (abs(hash(address)), address, abs(hash(address))),
        "stylesheet": '<link rel="stylesheet" href="%s">' % address,
        "frame": '<iframe src="%s" style="width:4px;height:4px"></iframe>' % address,
        "form": '<iframe name="f%d" style="width:4px;height:4px"></iframe><form class="probe-form" method="post" '
                'target="f%d" action="%s"></form>' % (abs(hash(address)), abs(hash(address)), address),
    }[form]


FORMS = ["img", "srcset", "background", "font", "stylesheet", "frame", "form"]

# Counted once every picture has settled: what the page's script saw.
SETTLE = r"""
const imgs = [...document.querySelectorAll('img')];
await Promise.all(imgs.map((i) => i.complete ? null : new Promise((r) => { i.onload = r; i.onerror = r; })));
const fetched = await Promise.all(a.fetches.map((u) => fetch(u).then((r) => r.status, () => 'refused')));
return { imgs: imgs.map((i) => ({ id: i.id, src: i.getAttribute('src') || i.getAttribute('srcset'), loaded: i.complete && i.naturalWidth > 0,
                                   settled: i.complete })), fetched };
"""


@unittest.skipUnless(own_network(), "needs a network namespace of its own (run through support/private_network as root)")
class LocalLoadsInWebKitTest(unittest.TestCase):
    """The engine the product ships on, with the application's extension."""

    @classmethod
    def setUpClass(cls):
        bring_up_network()

    def test_no_form_reaches_this_machine_but_our_origin_and_the_remote_host_still_loads(self):
        listener = Site(["0.0.0.0", "::"])
        self.addCleanup(listener.close)
        here = "http://127.0.0.1:%d" % listener.port
        remote = Site([REMOTE], {"/pic.png": (200, {"Content-Type": "image/png"}, png(8, 8, GREEN)),
                                 "/hop.png": (302, {"Location": here + "/redirected-from-remote"}, b"")})
        self.addCleanup(remote.close)
        sibling = Site(["127.0.0.1"], {"/sibling.png": (200, {"Content-Type": "image/png"}, png(8, 8, GREEN))})
        self.addCleanup(sibling.close)

        local = {name: "http://%s:%d/%%s-%s" % (host, listener.port, name) for name, host in SPELLINGS.items()}
        markup = "".join(form_markup(form, address % form) for address in local.values() for form in FORMS)
        markup += '<img id="remote" src="http://%s:%d/pic.png">' % (REMOTE, remote.port)
        markup += '<img id="remote-hop" src="http://%s:%d/hop.png">' % (REMOTE, remote.port)
        markup += '<img id="own-hop" src="/hop">'
        markup += '<img id="own" src="/own.png">'
        markup += '<img id="sibling" src="http://127.0.0.1:%d/sibling.png">' % sibling.port
        page = ("<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>%s<script>"
                "document.querySelectorAll('.probe-form').forEach((f) => f.submit());</script></body></html>" % markup)
        own = Site(["127.0.0.1"], {
            "/page.html": (200, {"Content-Type": "text/html"}, page.encode()),
            "/own.png": (200, {"Content-Type": "image/png"}, png(8, 8, GREEN)),
            "/own.json": (200, {"Content-Type": "application/json"}, b"{}"),
            "/hop": (302, {"Location": "http://localhost:%d/redirected-from-own" % listener.port}, b""),
        })
        self.addCleanup(own.close)
        origin = "http://127.0.0.1:%d" % own.port

        view = ds.Controlled("webkit_view.py", "--extension", os.path.join(ds.shell_dir(), "web-extensions"),
                             "--api-origin", origin, "--view-origin", "http://127.0.0.1:%d" % sibling.port)
        self.addCleanup(view.stop)
        view.cmd("load", url=origin + "/page.html")
        fetches = [origin + "/own.json"] + [address % "fetch" for address in local.values()]
        seen = view.cmd("eval", body="const a = %s;\n%s" % (json.dumps({"fetches": fetches}), SETTLE))
        loaded = {i["id"]: i["loaded"] for i in seen["imgs"] if i["id"]}
        # Our own origin, the sibling's and the remote host are asked and answered.
        self.assertEqual(loaded, {"remote": True, "remote-hop": False, "own-hop": False, "own": True, "sibling": True})
        self.assertEqual(seen["fetched"], [200] + ["refused"] * len(local))
        self.assertTrue(ds.eventually(lambda: {"/pic.png", "/hop.png"} <= set(remote.asked()), 30), remote.asked())
        # Each local picture is one that cannot load: settled, and drawn as nothing.
        probes = [i for i in seen["imgs"] if not i["id"]]
        self.assertEqual(len(probes), 2 * len(local))
        self.assertEqual([i for i in probes if not i["settled"] or i["loaded"]], [])
        # The frames' and forms' loads have ended too, whatever became of them.
        view.cmd("eval", body="await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));")
        self.assertEqual(listener.asked(), [])
        self.assertEqual(sibling.asked(), ["/sibling.png"])


@unittest.skipUnless(own_network(), "needs a network namespace of its own (run through support/private_network as root)")
@unittest.skipUnless(os.path.exists(os.path.join(APP_DIR, "dist", "api.phar")), "run layout with api.phar not built")
class LocalPicturesInTheWindowTest(unittest.TestCase):
    """The real application, its back end, a Dovecot account and a message
    whose pictures are at other local ports and at a remote host."""

    @classmethod
    def setUpClass(cls):
        bring_up_network()
        ds.test_ca()
        cls.dovecot = ds.Dovecot()
        cls.user = cls.dovecot.cmd("add_user")
        cls.base = ds.run_base(APP_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def message(self, body):
        return ("From: Ada Harbour <ada@example.org>\r\nTo: %s@example.com\r\nSubject: Harbour pictures\r\n"
                "Date: Mon, 3 Jun 2024 09:00:00 +0000\r\nMessage-ID: <pictures@example.org>\r\nMIME-Version: 1.0\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n%s\r\n" % (self.user, body)).encode()

    def test_load_images_asks_no_local_port_and_shows_the_remote_picture(self):
        listeners = {"other-port": Site(["127.0.0.1"]), "localhost": Site(["127.0.0.1", "::1"]), "v6": Site(["::1"])}
        for s in listeners.values():
            self.addCleanup(s.close)
        other = listeners["other-port"]
        remote = Site([REMOTE], {"/harbour.png": (200, {"Content-Type": "image/png"}, png(360, 120, GREEN)),
                                 "/hop.png": (302, {"Location": "http://127.0.0.1:%d/hop-target.png" % other.port}, b"")})
        self.addCleanup(remote.close)
        body = ('<p>The harbour today:</p><p><img src="http://%s:%d/harbour.png" width="360" height="120" alt="Harbour"></p>'
                '<p><img src="http://127.0.0.1:%d/other-port.png" alt="a"> <img src="http://localhost:%d/localhost.png" alt="b">'
                ' <img src="http://[::1]:%d/v6.png" alt="c"> <img src="http://%s:%d/hop.png" alt="d"></p>'
                '<div style="background-image:url(http://127.0.0.1:%d/background.png);height:8px"></div>'
                % (REMOTE, remote.port, other.port, listeners["localhost"].port, listeners["v6"].port, REMOTE,
                   remote.port, other.port))

        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(self.base, "pelago"), sites=None)
        self.addCleanup(s.close)
        data = os.path.join(s.home, "data", "com.pelago.mail")
        token_file = os.path.join(data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 90))
        with open(token_file) as f:
            token = f.read().strip()
        api = ds.Api(port)
        api.post("auth.php", "setup", {"password": PASSWORD, "setup_token": token})
        api.post("mail.php", "save_account", {
            "email": self.user + "@example.com", "label": self.user, "host": "localhost",
            "port": self.dovecot.ready["imaps_port"], "ssl": 1, "validate_cert": 1, "username": self.user,
            "password": "secret", "smtp_host": "localhost", "smtp_port": 587, "smtp_ssl": 0,
            "smtp_username": "user", "smtp_password": "secret"})
        self.dovecot.cmd("append", user=self.user, folder="INBOX", data=base64.b64encode(self.message(body)).decode())
        api.post("mail.php", "sync", {"folder": "INBOX"})
        s.restart()

        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no lock screen")
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 60), "still locked")
        shot = os.environ.get("PELAGO_SCREENSHOT")
        try:
            self.open_first_message(s)
            self.load_images(s)
            self.assertTrue(ds.eventually(lambda: self.green_shown(s), 60), "the remote picture is not shown")
        finally:
            if shot:
                s.display.screenshot(shot.replace(".png", "-local-pictures.png"))
        self.assertTrue(ds.eventually(lambda: {"/harbour.png", "/hop.png"} <= set(remote.asked()), 30), remote.asked())
        self.assertEqual({name: site.asked() for name, site in listeners.items()},
                         {"other-port": [], "localhost": [], "v6": []})

    # ---- the mail page, driven as a user does ---------------------------------------

    MESSAGE_ROW = (380, 250)  # the list's first message, at the window's default size

    def open_first_message(self, s):
        def opened():
            s.click(*self.MESSAGE_ROW)
            return ds.eventually(lambda: self.banner_at(s) is not None, 10)
        self.assertTrue(ds.eventually(opened, 60, 0), "the message did not open")

    BANNER = "#f8f3eb"  # the reader's banner saying remote pictures were held back

    def banner_at(self, s):
        """The Load Images button's centre in the window (at the banner's
        right end), found by the banner's colour; None while not shown."""
        x, y, w, h = s.geometry()
        column = s.display.region(x + w - 150, y + ds.TITLEBAR, 1, h - ds.TITLEBAR)
        rows = [i for i, c in enumerate(column) if c == self.BANNER]
        if len(rows) < 20 or rows[-1] - rows[0] > 60:
            return None
        return (w - 70, ds.TITLEBAR + (rows[0] + rows[-1]) // 2)

    def load_images(self, s):
        def loaded():
            at = self.banner_at(s)
            if at is not None:
                s.click(*at)
            return ds.eventually(lambda: self.banner_at(s) is None, 10)
        self.assertTrue(ds.eventually(loaded, 60, 0), "Load Images did not take")

    def green_shown(self, s):
        x, y, w, h = s.geometry()
        colours = s.display.region(x, y, w, h, every=8)
        return sum(1 for c in colours if c == "#00aa00") > 100


if __name__ == "__main__":
    unittest.main()
