#!/usr/bin/python3
"""A small real SMTP server for tests, on aiosmtpd (Debian's python3-aiosmtpd,
importable by /usr/bin/python3 only).

    /usr/bin/python3 tests/servers/smtp_server.py [--dir DIR] [--user U] [--password P]
        [--no-auth] [--allow-plain] [--untrusted] [--reject-rcpt ADDR ...]

Two free loopback ports:
  starttls_port  plain start, STARTTLS offered (and required before MAIL unless --allow-plain)
  tls_port       implicit TLS
Certificate: $PELAGO_TEST_CA_DIR/server.pem (untrusted.pem with --untrusted).
AUTH LOGIN and PLAIN against --user/--password (default "user"/"secret"),
offered only under TLS; required before MAIL unless --no-auth.
Recipients given with --reject-rcpt are refused with 550.

Each accepted message is written to DIR as NNNNNN.json
  {"n", "port": "starttls"|"tls", "tls": bool, "mail_from", "rcpt_tos",
   "auth_user", "helo", "data_b64", "received_at"}
with the raw message beside it as NNNNNN.eml (both complete before they appear).

Protocol: see control.py.
Readiness: {"ready": true, "host": "localhost", "starttls_port": N, "tls_port": N, "dir": DIR}
Commands:
  messages {} -> [the JSON records above, in order]
  clear    {}   forget received messages (deletes the files)
  stop
"""
import argparse
import asyncio
import base64
import glob
import json
import logging
import os
import shutil
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402


class Store:
    """Received messages as files in one folder."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.n = 0

    def save(self, record, raw):
        with self.lock:
            self.n += 1
            n = self.n
        record = dict(record, n=n, data_b64=base64.b64encode(raw).decode(), received_at=time.time())
        base = os.path.join(self.folder, "%06d" % n)
        for ext, content in ((".eml", raw), (".json", json.dumps(record).encode())):
            tmp = base + ext + ".part"
            with open(tmp, "wb") as f:
                f.write(content)
            os.rename(tmp, base + ext)

    def load(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.folder, "*.json"))):
            with open(path) as f:
                out.append(json.load(f))
        return out

    def clear(self):
        for path in glob.glob(os.path.join(self.folder, "[0-9]*.*")):
            os.unlink(path)


class Handler:
    def __init__(self, kind, store, reject):
        self.kind = kind
        self.store = store
        self.reject = reject

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.reject:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        user = session.auth_data if session.authenticated else None
        self.store.save({
            "port": self.kind,
            "tls": self.kind == "tls" or session.ssl is not None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "auth_user": user,
            "helo": session.host_name,
        }, envelope.original_content or b"")
        return "250 2.0.0 Message accepted for delivery"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", help="where to write received messages (default: a new temp folder)")
    ap.add_argument("--user", default="user")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--no-auth", action="store_true", help="accept mail without AUTH")
    ap.add_argument("--allow-plain", action="store_true", help="accept MAIL without STARTTLS")
    ap.add_argument("--untrusted", action="store_true", help="present the certificate nobody trusts")
    ap.add_argument("--reject-rcpt", action="append", default=[])
    args = ap.parse_args()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    # AUTH on the implicit-TLS port is under TLS even though aiosmtpd cannot tell
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")

    own_folder = not args.dir
    folder = args.dir or tempfile.mkdtemp(prefix="pelago-smtp-", dir=os.environ.get("PELAGO_TEST_TMP") or None)
    os.makedirs(folder, exist_ok=True)
    try:
        ctx = control.server_tls_context(args.untrusted)
    except Exception as e:
        control.fail(e)
    store = Store(folder)
    reject = {a.lower() for a in args.reject_rcpt}

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
            if login == args.user and password == args.password:
                return AuthResult(success=True, auth_data=login)
        return AuthResult(success=False, handled=False)

    loop = control.start_loop()

    def factory(kind):
        def make():
            return SMTP(Handler(kind, store, reject), hostname="localhost", ident="Pelago test SMTP",
                        decode_data=False, loop=loop, authenticator=authenticator,
                        auth_required=not args.no_auth,
                        # the implicit-TLS port is encrypted from the first byte
                        auth_require_tls=(kind == "starttls"),
                        tls_context=ctx if kind == "starttls" else None,
                        require_starttls=(kind == "starttls" and not args.allow_plain))
        return make

    plain_sock = control.listen_socket()
    tls_sock = control.listen_socket()
    servers = [
        control.run_in(loop, loop.create_server(factory("starttls"), sock=plain_sock)),
        control.run_in(loop, loop.create_server(factory("tls"), sock=tls_sock, ssl=ctx)),
    ]

    def dispatch(op, m):
        if op == "messages":
            return store.load()
        if op == "clear":
            return store.clear()
        raise ValueError("unknown op %r" % op)

    def cleanup():
        async def close():
            for s in servers:
                s.close()
        try:
            control.run_in(loop, close(), 5)
        except Exception:
            pass
        if own_folder:
            shutil.rmtree(folder, ignore_errors=True)

    control.serve({"host": "localhost", "starttls_port": plain_sock.getsockname()[1],
                   "tls_port": tls_sock.getsockname()[1], "dir": folder, "pid": os.getpid()},
                  dispatch, cleanup)


if __name__ == "__main__":
    main()
