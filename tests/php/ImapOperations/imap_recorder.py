#!/usr/bin/python3
"""A loopback IMAPS proxy that records the commands a client sends, so a test
can check what reached the server (how many STOREs, which UIDs, how many
EXPUNGEs) without trusting the client's own account of it.

    /usr/bin/python3 imap_recorder.py --target-port N

Clients connect with implicit TLS (the test CA's server certificate for
localhost); the proxy speaks implicit TLS to the target on 127.0.0.1, checking
its certificate against the test CA. Login lines are recorded without their
arguments.

Protocol: see tests/servers/control.py.
Readiness: {"ready": true, "host": "localhost", "port": N}
Commands:
  commands {} -> every command line received so far, without its tag, in order
  clear    {}    forget them
  stop
"""
import argparse
import asyncio
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "servers"))
import control  # noqa: E402


class Recorder:
    def __init__(self, port):
        self.port = port
        self.lines = []
        ca = os.path.join(control.ca_dir(), "ca.pem")
        self.client_ctx = ssl.create_default_context(cafile=ca)

    def record(self, raw):
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        parts = line.split(" ", 2)
        if len(parts) < 2:
            return  # a literal's continuation or an empty line
        command = " ".join(parts[1:])
        if parts[1].upper() in ("LOGIN", "AUTHENTICATE"):
            command = parts[1].upper() + " [hidden]"
        self.lines.append(command)

    async def handle(self, client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection(
                "127.0.0.1", self.port, ssl=self.client_ctx, server_hostname="localhost")
        except OSError:
            client_w.close()
            return

        async def upstream():
            literal = 0
            while True:
                line = await client_r.readline()
                if not line:
                    break
                if literal > 0:
                    # inside a literal (APPEND data): pass it through unrecorded
                    literal = max(0, literal - len(line))
                else:
                    self.record(line)
                    stripped = line.rstrip(b"\r\n")
                    if stripped.endswith(b"}") and b"{" in stripped:
                        size = stripped[stripped.rindex(b"{") + 1:-1].rstrip(b"+")
                        literal = int(size) if size.isdigit() else 0
                server_w.write(line)
                await server_w.drain()

        async def downstream():
            while True:
                data = await server_r.read(65536)
                if not data:
                    break
                client_w.write(data)
                await client_w.drain()

        tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            for t in tasks:
                t.cancel()
            for w in (client_w, server_w):
                w.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target-port", type=int, required=True)
    args = ap.parse_args()
    try:
        rec = Recorder(args.target_port)
    except Exception as e:
        control.fail(e)
    loop = control.start_loop()
    sock = control.listen_socket()
    control.run_in(loop, asyncio.start_server(rec.handle, sock=sock, ssl=control.server_tls_context()))

    def dispatch(op, m):
        if op == "commands":
            return list(rec.lines)
        if op == "clear":
            rec.lines.clear()
            return None
        raise ValueError("unknown op %r" % op)

    control.serve({"host": "localhost", "port": sock.getsockname()[1]}, dispatch, lambda: None)


if __name__ == "__main__":
    main()
