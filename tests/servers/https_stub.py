#!/usr/bin/python3
"""A loopback HTTPS stub for the hosted services: records every request and
plays scripted answers.

    /usr/bin/python3 tests/servers/https_stub.py [--untrusted]

Certificate: $PELAGO_TEST_CA_DIR/server.pem (untrusted.pem with --untrusted),
valid for localhost, 127.0.0.1 and ::1.
An answer is chosen by method and path: first the exact path with its query,
then the path without the query, each for the method and then for "*";
without one the answer is 200 with body "{}" (application/json).

Protocol: see control.py.
Readiness: {"ready": true, "host": "localhost", "port": N, "url": "https://localhost:N"}
Commands:
  on       {method, path, status?, body?, body_b64?, headers?: {name: value}, delay?: seconds}
  requests {} -> [{"method", "path" (with query), "headers": {name: value}, "body", "body_b64"}]
  clear    {}   forget recorded requests
  reset    {}   forget recorded requests and answers
  stop
"""
import argparse
import base64
import http.server
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.requests = []

    def answer(self, method, full_path):
        path = urllib.parse.urlsplit(full_path).path
        with self.lock:
            for key in ((method, full_path), (method, path), ("*", full_path), ("*", path)):
                if key in self.routes:
                    return self.routes[key]
        return {"status": 200, "headers": {"Content-Type": "application/json"}, "body": b"{}", "delay": 0}


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelagoStub/1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        body = self.read_body()
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode(),
            })
        a = STATE.answer(self.command, self.path)
        if a.get("delay"):
            time.sleep(float(a["delay"]))
        self.send_response(int(a["status"]))
        headers = dict(a.get("headers") or {})
        names = {k.lower() for k in headers}
        for k, v in headers.items():
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(a["body"])))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(a["body"])

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate is an expected event here


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--untrusted", action="store_true", help="present the certificate nobody trusts")
    args = ap.parse_args()
    try:
        ctx = control.server_tls_context(args.untrusted)
    except Exception as e:
        control.fail(e)
    httpd = Server(("127.0.0.1", 0), Handler, bind_and_activate=True)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def dispatch(op, m):
        if op == "on":
            if "body_b64" in m:
                body = base64.b64decode(m["body_b64"])
            else:
                body = str(m.get("body", "{}")).encode()
            headers = m.get("headers") or {}
            if not any(k.lower() == "content-type" for k in headers):
                headers = dict(headers, **{"Content-Type": "application/json"})
            with STATE.lock:
                STATE.routes[(m.get("method", "*").upper(), m["path"])] = {
                    "status": int(m.get("status", 200)), "headers": headers,
                    "body": body, "delay": float(m.get("delay", 0))}
            return None
        if op == "requests":
            with STATE.lock:
                return list(STATE.requests)
        if op == "clear":
            with STATE.lock:
                STATE.requests.clear()
            return None
        if op == "reset":
            with STATE.lock:
                STATE.requests.clear()
                STATE.routes.clear()
            return None
        raise ValueError("unknown op %r" % op)

    def cleanup():
        httpd.shutdown()
        httpd.server_close()

    control.serve({"host": "localhost", "port": port, "url": "https://localhost:%d" % port, "pid": os.getpid()},
                  dispatch, cleanup)


if __name__ == "__main__":
    main()
