"""Shared plumbing for the test-server launchers in this folder.

Every launcher follows one contract, so PHP and node tests drive them alike:
  * it prints exactly one JSON line on stdout when it is ready
    ({"ready": true, ...ports...}) or when it failed ({"ready": false, "error": ...});
  * then it reads JSON commands from stdin, one per line ({"op": "...", ...}),
    and answers each with one JSON line ({"ok": true, "result": ...} or
    {"ok": false, "error": "..."});
  * it stops, and takes everything it started with it, on {"op": "stop"},
    on end of stdin (the test process went away), on SIGTERM/SIGINT/SIGHUP,
    and its child processes get SIGTERM if the launcher itself is killed.
"""
import asyncio
import ctypes
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import traceback

PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn for children: SIGTERM them when the launcher dies, however it dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except Exception:
        pass


def start_xvfb(width, height):
    """Xvfb on a free display number (it picks one and tells it through
    -displayfd). Returns (process, ":N"). Key repeat is off: a loaded machine
    can release a typed key late enough for the server to repeat it."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-r"],
        pass_fds=(write_fd,), preexec_fn=die_with_parent,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_fd)
    return proc, ":" + number.decode().strip()


def ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


def free_port(also_v6=False):
    """A loopback port that is free now (on ::1 too when asked)."""
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if not also_v6:
            return port
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s6.bind(("::1", port))
            s6.close()
            return port
        except OSError:
            continue
    raise RuntimeError("no free loopback port")


def listen_socket(port=0):
    """A listening loopback socket (127.0.0.1)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(128)
    return s


def ca_dir():
    d = os.environ.get("PELAGO_TEST_CA_DIR", "")
    if not d or not os.path.isfile(os.path.join(d, "server.pem")):
        raise RuntimeError("PELAGO_TEST_CA_DIR is not set to a test CA folder (make one with tests/servers/test-ca DIR)")
    return d


def cert_files(untrusted=False):
    d = ca_dir()
    name = "untrusted" if untrusted else "server"
    return os.path.join(d, name + ".pem"), os.path.join(d, name + ".key")


def server_tls_context(untrusted=False):
    cert, key = cert_files(untrusted)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def start_loop():
    """An asyncio loop running in a daemon thread (servers live there, control stays in main)."""
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return loop


def run_in(loop, coro, timeout=30):
    """Run a coroutine on the server loop from the control thread and wait for its result."""
    return asyncio.run_coroutine_threadsafe(coro, loop).result(timeout)


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise Stop()


def serve(ready, dispatch, cleanup):
    """Announce readiness, answer commands until told to stop, always clean up.

    ready:    dict printed as the readiness line (ready=True is added)
    dispatch: fn(op, msg) -> result (raise to answer an error)
    cleanup:  fn() stopping whatever the launcher started
    """
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _raise_stop)
    # A client that drops its connection mid-write (an aborted TLS handshake)
    # must not kill the server: with SIGPIPE ignored the write fails with EPIPE.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        emit(dict(ready, ready=True))
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
                op = msg.get("op", "")
                if op == "stop":
                    emit({"ok": True, "result": None})
                    break
                emit({"ok": True, "result": dispatch(op, msg)})
            except Stop:
                raise
            except Exception as e:  # answer and keep serving
                emit({"ok": False, "error": "%s: %s" % (type(e).__name__, e),
                      "trace": traceback.format_exc(limit=4)})
    except (Stop, BrokenPipeError, KeyboardInterrupt):
        pass
    finally:
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        cleanup()
        # the file our stderr went to, named by the wrapper; after a clean run nobody needs it
        log = os.environ.get("PELAGO_LAUNCHER_LOG")
        if log:
            try:
                os.unlink(log)
            except OSError:
                pass


def fail(error, **extra):
    """Report a failed start on the readiness line and exit."""
    emit(dict(extra, ready=False, error=str(error)))
    sys.exit(1)
