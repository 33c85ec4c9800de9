#!/usr/bin/python3
"""Stands in for the PHP interpreter in the window tests, so the API port is
served by a process the application itself started: with "-S host:port -t
root" it serves the fixture pages from root and appends what they POST to
/result to $PELAGO_FIXTURE_RESULTS (one JSON line each); run as the sync
worker it reports progress, as the real one does, until it is stopped. Like
the archive's router, it answers a page request's challenge with this start's
page proof; /whoami says "ours", and /download/NAME gives an attachment
(report.txt breaks off part way). POST /api/login gives an HttpOnly session
cookie, which /api/bytes?size=N asks for before it gives N bytes of the
saves' pattern (and records the cookie it got); while a file "bytes-held" is
in root, it holds back the second half. /redirect/PATH redirects to /PATH, and
/replayed.html gets, at every load after its first, the first load's proof
again (a proof seen once, replayed). $PELAGO_FIXTURE_INDEX, when set, is the
index page in place of the file's."""
import hashlib
import hmac
import json
import http.server
import os
import re
import sys
import time

args = sys.argv[1:]
if "-S" not in args:
    progress = os.path.join(os.environ.get("PELAGO_DATA_DIR", "."), "worker-progress")
    beat = 0
    while True:
        beat += 1
        with open(progress + ".tmp", "w") as f:
            f.write("%d %d 60\n" % (os.getpid(), beat))
        os.replace(progress + ".tmp", progress)
        time.sleep(5)

host, port = args[args.index("-S") + 1].rsplit(":", 1)
root = args[args.index("-t") + 1]
results = os.environ.get("PELAGO_FIXTURE_RESULTS", "/dev/null")
first_proofs = {}


SESSION = "pelago_session=%s" % os.urandom(8).hex()


def pattern(start, size):
    """Bytes start..start+size of the saves' pattern: byte i is (i * 131 + i / 4096) mod 256."""
    return bytes(((i * 131 + (i >> 12)) & 0xFF) for i in range(start, start + size))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/whoami":
            return self.answer(b"ours", "text/plain")
        if path == "/api/bytes":
            cookie = self.headers.get("Cookie", "")
            with open(results, "a") as f:
                f.write(json.dumps({"where": "bytes-asked", "cookie": cookie}) + "\n")
            if SESSION not in cookie.split("; "):
                data = b'{"success":false,"error":"Unauthorized"}'
                self.send_response(401)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            size = int(self.path.split("size=", 1)[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/mbox")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            # The pattern repeats every 4096 * 256 bytes.
            period = 4096 * 256
            block = pattern(0, period)
            held = os.path.join(root, "bytes-held")
            for at in range(0, size, period):
                if at >= size // 2:
                    self.wfile.flush()
                    while os.path.exists(held):
                        time.sleep(0.01)
                self.wfile.write(block[:min(period, size - at)])
            return
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path.startswith("/download/"):
            # An attachment; report.txt breaks off part way.
            name = path.rsplit("/", 1)[1]
            body = b"from the page\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
            self.send_header("Content-Length", str(100000 if name == "report.txt" else len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        key = os.environ.get("PELAGO_PAGE_PROOF_KEY", "")
        challenge = self.headers.get("X-Pelago-Challenge", "")
        page = os.path.join(root, (path.lstrip("/") or "index.html"))
        if key and re.fullmatch("[0-9a-f]{32}", challenge) and page.endswith(".html") and os.path.isfile(page):
            mac = hmac.new(key.encode(), ("pelago-page-proof:" + challenge).encode(), hashlib.sha256).hexdigest()
            proof = "%s.%s" % (challenge, mac)
            if path == "/replayed.html":
                proof = first_proofs.setdefault(path, proof)
            given = os.environ.get("PELAGO_FIXTURE_INDEX")
            if given and path in ("/", "/index.html"):
                data = given.encode()
            else:
                with open(page, "rb") as f:
                    data = f.read()
            return self.answer(data, "text/html; charset=utf-8",
                               {"Server-Timing": 'pelago-proof;desc="%s"' % proof, "Cache-Control": "no-store"})
        return super().do_GET()

    def answer(self, data, content_type, headers=None):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/login":
            self.send_response(204)
            self.send_header("Set-Cookie", SESSION + "; Path=/; HttpOnly; SameSite=Strict")
            self.end_headers()
            return
        with open(results, "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(204)
        self.end_headers()


http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
