"""Another local user's attack on the API port, run under that user's uid:
it opens many connections that each carry half a request and then wait,
and all along loops bind() on the port; should it ever get the port, it
listens there and keeps every request it receives.

    port_flood.py PORT CONNECTIONS

It prints {"opened": n} once the connections are open, runs until its
standard input closes, then closes them all and prints one more line:
{"bound": whether it ever held the port, "requests": what reached it}.
"""
import json
import resource
import socket
import sys
import threading
import time

HALF_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"


def flood(port, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    conns = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass  # the kernel completes it
        conns.append(s)
    # Each one that is through by now gets its half request; the rest wait
    # in the port's queues.
    time.sleep(1)
    for s in conns:
        try:
            s.send(HALF_REQUEST)
        except OSError:
            pass
    return conns


class Binder:
    """Loops bind() on the port; once it holds it, keeps what arrives."""

    def __init__(self, port):
        self.port, self.bound, self.requests = port, False, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
                s.listen(64)
            except OSError:
                s.close()
                time.sleep(0.001)
                continue
            self.bound = True
            s.settimeout(0.2)
            while not self.stopping.is_set():
                try:
                    c, _ = s.accept()
                except OSError:
                    continue
                c.settimeout(2)
                try:
                    self.requests.append(c.recv(4096).decode("latin-1"))
                except OSError:
                    self.requests.append("")
                c.close()
            s.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    binder = Binder(port)
    conns = flood(port, count)
    print(json.dumps({"opened": len(conns)}), flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()
    binder.stop()
    print(json.dumps({"bound": binder.bound, "requests": binder.requests}), flush=True)


if __name__ == "__main__":
    main()
