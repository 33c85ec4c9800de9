#!/usr/bin/python3
"""Stands in for the PHP interpreter in the window tests, so the API port is
served by a process the application itself started: with "-S host:port -t
root" it serves the fixture pages from root and appends what they POST to
/result to $PELAGO_FIXTURE_RESULTS (one JSON line each); run as the sync
worker it reports progress, as the real one does, until it is stopped."""
import http.server
import os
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


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(results, "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(204)
        self.end_headers()


http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
