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
import tempfile
import threading
import time
import unittest
import zlib

import desktop_support as ds
from window_test import SIBLING_TAB, Session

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


class Listener:
    """Takes every TCP connection on the given addresses (one port for all)
    and keeps each one, with the request line it sent if any: a preconnect
    sends nothing. An HTTP request gets the page `routes` holds for its path
    (path -> HTML), else an empty answer any origin may read."""

    def __init__(self, hosts, routes=None):
        self.routes = routes or {}
        port = 0
        self.lock = threading.Lock()
        self.connections = []  # the request line of each, "" while none came
        self.sockets = []
        self.closed = False
        for host in hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((host, port))
            s.listen(64)
            port = s.getsockname()[1]
            self.sockets.append(s)
            threading.Thread(target=self.accept, args=(s,), daemon=True).start()
        self.port = port

    def accept(self, listening):
        while True:
            try:
                conn, _ = listening.accept()
            except OSError:
                return
            with self.lock:
                if self.closed:
                    conn.close()
                    return
                self.connections.append("")
                index = len(self.connections) - 1
                self.sockets.append(conn)
            threading.Thread(target=self.serve, args=(conn, index), daemon=True).start()

    def serve(self, conn, index):
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
                with self.lock:
                    self.connections[index] = head.split(b"\r\n", 1)[0].decode("latin-1")
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            body = self.routes.get(line[1].split("?")[0], "").encode() if len(line) > 2 else b""
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass

    def seen(self):
        with self.lock:
            return list(self.connections)

    def paths(self):
        return {line.split(" ")[1].split("?")[0] for line in self.seen() if line.count(" ") >= 2}

    def close(self):
        with self.lock:
            self.closed = True
            sockets = list(self.sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


# Every other way a page has the engine reach an address: each takes the
# address (http), its WebSocket form (ws) and its origin, and gives markup
# and a script. Those with `None` as their path ask for no path at all: a
# preconnect opens a connection, a DNS prefetch only asks the resolver.
REACH_KINDS = {
    "websocket": ("", "new WebSocket(%(ws)s);"),
    "preconnect": ('<link rel="preconnect" href="%(origin)s">', ""),
    "dns-prefetch": ('<link rel="dns-prefetch" href="%(origin)s">', ""),
    "prefetch": ('<link rel="prefetch" href="%(url)s">', ""),
    "preload": ('<link rel="preload" as="image" href="%(url)s">', ""),
    "beacon": ("", "navigator.sendBeacon(%(url)s, 'x');"),
    "event-source": ("", "new EventSource(%(url)s);"),
    "keepalive-fetch": ("", "fetch(%(url)s, {method: 'POST', body: 'x', keepalive: true, mode: 'no-cors'}).catch(() => {});"),
    "xhr": ("", "(() => { const x = new XMLHttpRequest(); x.open('GET', %(url)s); x.send(); })();"),
    "ping": ('<a class="ping-probe" ping="%(url)s" href="#pinged"></a>', ""),
    "object": ('<object data="%(url)s" type="image/png" width="1" height="1"></object>', ""),
    "embed": ('<embed src="%(url)s" type="image/png" width="1" height="1">', ""),
    "script": ('<script async src="%(url)s"></script>', ""),
    "import": ('<style>@import url("%(url)s");</style>', ""),
    "svg-image": ('<svg width="1" height="1"><image href="%(url)s" width="1" height="1"/></svg>', ""),
    "input-image": ('<input type="image" src="%(url)s">', ""),
    "video": ('<video src="%(url)s" preload="auto" muted></video>', ""),
}
NO_PATH = {"preconnect", "dns-prefetch"}
# Kinds this engine does not make at all (its link prefetch is off): no
# host can be seen to get them, and this machine gets none either.
NOT_MADE = {"prefetch"}


# And the ways the request hook sees, as the test above makes them.
REACH_KINDS.update({form: (None, "") for form in FORMS})
REACH_KINDS["fetch"] = ("", "fetch(%(url)s, {mode: 'no-cors'}).catch(() => {});")


def reach_page(targets):
    """A page that reaches each target, (host:port, tag) in order, in every
    kind; each address's path is /k-KIND-TAG."""
    markup, scripts = [], []
    for where, tag in targets:
        for kind, (html, script) in REACH_KINDS.items():
            url = "http://%s/k-%s-%s" % (where, kind, tag)
            values = {"url": url, "ws": json.dumps("ws://%s/k-%s-%s" % (where, kind, tag)), "origin": "http://" + where}
            markup.append(form_markup(kind, url) if html is None else html % values)
            scripts.append(script % dict(values, url=json.dumps(url)))
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>%s<script>%s\n"
            "document.querySelectorAll('.ping-probe').forEach((a) => a.click());\n"
            "document.querySelectorAll('.probe-form').forEach((f) => f.submit());</script></body></html>"
            % ("".join(markup), "\n".join(scripts)))


def reached(listener, tag):
    """The kinds a listener was asked for under `tag`."""
    prefix = "/k-"
    return {p[len(prefix):-len(tag) - 1] for p in listener.paths() if p.startswith(prefix) and p.endswith("-" + tag)}


@unittest.skipUnless(own_network(), "needs a network namespace of its own (run through support/private_network as root)")
class EveryKindOfLoadInWebKitTest(unittest.TestCase):
    """WebSockets, preconnects, beacons and every other way the engine reaches
    an address that the request hook does not see: the engine itself holds
    them to the rule, with the application's rule list and extension."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        bring_up_network()

    def test_no_kind_reaches_another_local_port_while_our_origin_and_the_remote_host_get_each(self):
        listener = Listener(["0.0.0.0", "::"])
        self.addCleanup(listener.close)
        remote = Listener([REMOTE])
        self.addCleanup(remote.close)
        remote_preconnect = Listener([REMOTE])  # a preconnect there is the only connection it gets
        self.addCleanup(remote_preconnect.close)
        own = Listener(["127.0.0.1"])
        self.addCleanup(own.close)

        local = [("%s:%d" % (host, listener.port), name) for name, host in SPELLINGS.items()]
        # This machine first; the remote host and our own origin, each asked, tell when all were made.
        page = reach_page(local + [("%s:%d" % (REMOTE, remote.port), "remote"), ("127.0.0.1:%d" % own.port, "own")]
                          ).replace('<link rel="preconnect" href="http://%s:%d">' % (REMOTE, remote.port),
                                    '<link rel="preconnect" href="http://%s:%d">' % (REMOTE, remote_preconnect.port))
        own.routes["/page.html"] = page  # the page is at our origin, and asks it too
        origin = "http://127.0.0.1:%d" % own.port

        rules = os.path.join(tempfile.mkdtemp(prefix="pelago-rules-"), "rules.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(rules), ignore_errors=True)
        with open(rules, "w") as f:
            f.write(subprocess.run([os.environ["PELAGO_LOCAL_RULES"], origin], check=True, capture_output=True,
                                   text=True).stdout)
        view = ds.Controlled("webkit_view.py", "--extension", os.path.join(ds.shell_dir(), "web-extensions"),
                             "--api-origin", origin, "--local-rules", rules)
        self.addCleanup(view.stop)
        view.cmd("load", url=origin + "/page.html")

        asked = set(REACH_KINDS) - NO_PATH - NOT_MADE
        self.assertTrue(ds.eventually(lambda: reached(remote, "remote") >= asked, 60),
                        "the remote host was not asked for: %s" % (asked - reached(remote, "remote")))
        # A WebSocket's origin (ws://) is not our pages' (http://): our server has none, and no view asks one.
        ours = asked - {"websocket"}
        self.assertTrue(ds.eventually(lambda: reached(own, "own") >= ours, 60),
                        "our own origin was not asked for: %s" % (ours - reached(own, "own")))
        self.assertTrue(ds.eventually(lambda: remote_preconnect.seen(), 60), "no preconnect was made")
        self.assertEqual(listener.seen(), [])


@unittest.skipUnless(own_network(), "needs a network namespace of its own (run through support/private_network as root)")
class EveryKindOfLoadInTheWindowTest(unittest.TestCase):
    """The real window: our mail page's view (a page at the API origin, served
    by the interpreter the application started) and the sibling's view (a
    remote site whose scripts run) reach no other local port in any kind."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        bring_up_network()

    def test_neither_our_origin_nor_the_sibling_reaches_another_local_port(self):
        listener = Listener(["127.0.0.1", "::1"])
        self.addCleanup(listener.close)
        remote = Listener([REMOTE])
        self.addCleanup(remote.close)
        preconnected = {tag: Listener([REMOTE]) for tag in ("mail", "sibling")}
        for p in preconnected.values():
            self.addCleanup(p.close)
        here = [("127.0.0.1:%d" % listener.port, "other-port"), ("localhost:%d" % listener.port, "localhost"),
                ("[::1]:%d" % listener.port, "v6")]

        def page(tag):
            """Every kind at this machine, then at the remote host, whose
            asks tell when all were made; our page then asks its own origin
            and says what it answered."""
            text = reach_page(here + [("%s:%d" % (REMOTE, remote.port), tag)]).replace(
                'rel="preconnect" href="http://%s:%d"' % (REMOTE, remote.port),
                'rel="preconnect" href="http://%s:%d"' % (REMOTE, preconnected[tag].port))
            return text.replace("</body>", "<script>fetch('/whoami').then((r) => r.text()).then((t) => fetch('/result', "
                                "{method: 'POST', body: JSON.stringify({where: 'own-origin', said: t})}));</script></body>")

        remote.routes["/sibling.html"] = page("sibling")
        s = Session(1920, 1080, {"PELAGO_FIXTURE_INDEX": page("mail"),
                                 "PELAGO_SIBLING_URL": "http://%s:%d/sibling.html" % (REMOTE, remote.port)})
        self.addCleanup(s.close)
        asked = set(REACH_KINDS) - NO_PATH - NOT_MADE
        self.assertTrue(ds.eventually(lambda: reached(remote, "mail") >= asked, 90),
                        "the mail page's view did not ask the remote host for: %s" % (asked - reached(remote, "mail")))
        self.assertTrue(s.recorder.wait(where="own-origin", said="ours", timeout=30), "our own origin did not answer")
        s.click(*SIBLING_TAB)
        self.assertTrue(ds.eventually(lambda: reached(remote, "sibling") >= asked, 90),
                        "the sibling's view did not ask the remote host for: %s" % (asked - reached(remote, "sibling")))
        self.assertTrue(ds.eventually(lambda: all(p.seen() for p in preconnected.values()), 30), "no preconnect was made")
        self.assertEqual(listener.seen(), [])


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
