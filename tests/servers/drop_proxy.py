#!/usr/bin/python3
"""A loopback TCP proxy that can cut a connection part-way, for "the link
dropped mid-fetch" tests.

    /usr/bin/python3 tests/servers/drop_proxy.py --target-port N [--target-host 127.0.0.1]
        [--drop-after BYTES] [--mode close|stall] [--skip K]

Each accepted connection is forwarded to the target. When --drop-after is
given, the proxy passes exactly that many bytes from the server to the client
on each connection (counted per connection, after the first K connections,
which pass untouched) and then either closes both sides (close) or stops
forwarding in both directions while keeping the sockets open (stall).

Protocol: see control.py.
Readiness: {"ready": true, "host": "localhost", "port": N}
Commands:
  set      {drop_after?: int|null, mode?: "close"|"stall", skip?: int}   (for new connections)
  drop_all {}   cut every open connection now
  stats    {} -> {"connections": n, "dropped": n, "open": n, "server_bytes": [per connection]}
  stop
"""
import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402


class Proxy:
    def __init__(self, host, port, drop_after, mode, skip):
        self.target = (host, port)
        self.drop_after = drop_after
        self.mode = mode
        self.skip = skip
        self.connections = 0
        self.dropped = 0
        self.server_bytes = []
        self.open = set()
        self.tasks = set()

    async def handle(self, client_r, client_w):
        idx = self.connections
        self.connections += 1
        self.server_bytes.append(0)
        limit = self.drop_after if idx >= self.skip else None
        mode = self.mode
        try:
            server_r, server_w = await asyncio.open_connection(*self.target)
        except OSError:
            client_w.close()
            return
        pair = (client_w, server_w)
        self.open.add(pair)
        self.tasks.add(asyncio.current_task())
        cut = asyncio.Event()

        async def upstream():
            while not cut.is_set():
                data = await client_r.read(65536)
                if not data or cut.is_set():
                    break
                server_w.write(data)
                await server_w.drain()

        async def downstream():
            sent = 0
            while True:
                data = await server_r.read(65536)
                if not data:
                    break
                if limit is not None and sent + len(data) >= limit:
                    client_w.write(data[: limit - sent])
                    await client_w.drain()
                    self.server_bytes[idx] = limit
                    self.dropped += 1
                    cut.set()
                    if mode == "stall":
                        await asyncio.Event().wait()  # until stop or drop_all
                    break
                client_w.write(data)
                await client_w.drain()
                sent += len(data)
                self.server_bytes[idx] = sent

        tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
        try:
            if mode == "stall" and limit is not None:
                await tasks[1]
            else:
                await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            for t in tasks:
                t.cancel()
            for w in pair:
                w.close()
            self.open.discard(pair)
            self.tasks.discard(asyncio.current_task())

    async def drop_all(self):
        for pair in list(self.open):
            for w in pair:
                w.transport.abort()
        tasks = list(self.tasks)  # stalled ones wait for nothing else
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target-host", default="127.0.0.1")
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--drop-after", type=int, default=None)
    ap.add_argument("--mode", choices=["close", "stall"], default="close")
    ap.add_argument("--skip", type=int, default=0)
    args = ap.parse_args()
    if args.target_host not in ("127.0.0.1", "localhost", "::1"):
        control.fail("the proxy forwards to loopback only")
    proxy = Proxy(args.target_host, args.target_port, args.drop_after, args.mode, args.skip)
    loop = control.start_loop()
    sock = control.listen_socket()
    server = control.run_in(loop, asyncio.start_server(proxy.handle, sock=sock))

    def dispatch(op, m):
        if op == "set":
            if "drop_after" in m:
                proxy.drop_after = None if m["drop_after"] is None else int(m["drop_after"])
            if "mode" in m:
                if m["mode"] not in ("close", "stall"):
                    raise ValueError("mode is close or stall")
                proxy.mode = m["mode"]
            if "skip" in m:
                proxy.skip = int(m["skip"])
            return None
        if op == "drop_all":
            return control.run_in(loop, proxy.drop_all())
        if op == "stats":
            return {"connections": proxy.connections, "dropped": proxy.dropped,
                    "open": len(proxy.open), "server_bytes": list(proxy.server_bytes)}
        raise ValueError("unknown op %r" % op)

    def cleanup():
        async def close():
            server.close()
            await proxy.drop_all()
        try:
            control.run_in(loop, close(), 5)
        except Exception:
            pass

    control.serve({"host": "localhost", "port": sock.getsockname()[1], "pid": os.getpid()}, dispatch, cleanup)


if __name__ == "__main__":
    main()
