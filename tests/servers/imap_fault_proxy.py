#!/usr/bin/python3
"""A loopback IMAPS proxy that records the commands a client sends and can
refuse or cut chosen ones: for tests of what reached the server (how many
STOREs, which UIDs, how many EXPUNGEs) without trusting the client's own
account of it, of a server that says NO once, or of a link that breaks at one
command.

    /usr/bin/python3 tests/servers/imap_fault_proxy.py --target-port N

Clients connect with implicit TLS (the test CA's server certificate for
localhost); the proxy speaks implicit TLS to the target on 127.0.0.1, checking
its certificate against the test CA. Each client command line is matched
against the faults set, in order: a fault names a command ("SELECT", "LIST",
"UID FETCH", ...), optionally a text its arguments must hold, and how many
commands it takes (null: all), after letting the first "skip" matching ones
pass. "refuse" answers the command itself with
"<tag> NO [UNAVAILABLE]" (or "<tag> <reply>" when a reply is given: an odd
code, a BAD) and never passes it on; "cut" closes both sides of that
connection instead of passing it on; "bye" sends "* BYE" first, as a server
that shuts down. "partial" passes the command on and hands back the first
"keep" untagged lines of the server's answer (1 unless told), drops the rest,
and ends the answer with "<tag> <reply>" (a NO [SERVERBUG] unless told): a
list cut short by a failing server. "alter" passes the command on and adds
"add" to the number after "item" (MESSAGES, UIDVALIDITY, EXISTS, ...) in
each untagged line of its answer: a server that states another count. With
"split", "partial" first breaks a "* SEARCH" line into one line per number,
as a server that answers in several lines; with "omit" it drops each line
that holds that text before counting (the part that never came). Both read the answer response by
response (a line with the literals it announces). Other commands pass
untouched.

Further faults on a command's answer, for a hostile or broken server:
"rewrite" replaces the regular expression "pattern" by "replace" in each
untagged response of the answer (literals included; a response rewritten to
nothing is dropped), and in the tagged completion too with "tagged";
"inject" adds the raw "lines" (CRLF added to each) to the answer, before
its first untagged response ("where": "first") or just before its
completion ("end", the default): an EXPUNGE pushed during a FETCH, a
STATUS for another mailbox; "reverse" hands back the untagged responses in
the reverse order; "cutin" hands back the answer up to "keep" bytes past
the first "marker" text in it (the start of the answer without one), then
cuts the link ("stall": goes silent there instead, the link left open);
"cutafter" passes the command on, hands back its whole answer, completion
included, and then cuts the link: a link that drops right after the server
did what was asked.
"trickle" passes the command on and from then on sends what the server
says one byte every "delay" seconds. "endless" never passes the command
on and answers it with a response that never ends (256 MB, more than
any bound), as fast as the client takes it: a line ("* OK xxxx..."), or with "literal" a FETCH whose literal
announces "size" bytes (10**12 unless told) and sends them. "meanwhile" first runs the IMAP
commands "lines" (untagged; a LOGIN first) on a connection of its own to
the target, each to its completion, then passes the command on: another
client expunging, appending, renaming or recreating a mailbox between two
steps of a sync. The pseudo-command "GREETING" is
matched once per new connection, before anything else: "stall" (TLS done,
then nothing ever comes), "bye" (a BYE for a greeting), "trickle" (the whole
link slow).

Protocol: see control.py.
Readiness: {"ready": true, "host": "localhost", "port": N}
Commands:
  fault    {command: str, action: "refuse"|"cut"|"bye"|"partial"|"alter"|"rewrite"|"inject"|"reverse"|"cutin"|"cutafter"|"stall"|"trickle"|"meanwhile"|"endless",
            times?: int|null, holding?: str, skip?: int, reply?: str, keep?: int, split?: bool, omit?: str,
            item?: str, add?: int, pattern?: str, replace?: str, tagged?: bool, lines?: [str], where?: str,
            marker?: str, delay?: float, literal?: bool, size?: int}   adds a fault
  clear    {}   forgets every fault and every command seen
  commands {} -> every command line seen, without its tag, in order
                 (login and authentication lines without their arguments)
  met      {} -> ["SELECT refuse", ...] the faults that took effect, in order
  answers  {} -> what the server and the proxy sent to clients since the last clear, as text (for a failing test's message)
  stop
"""
import argparse
import asyncio
import os
import re
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402


def recorded(line, verb):
    """The command line as recorded: as sent without its tag, and a login without its arguments."""
    if verb in ("LOGIN", "AUTHENTICATE"):
        return verb + " [hidden]"
    return line.decode("utf-8", "replace").rstrip("\r\n").split(" ", 1)[1]


def verb_of(line):
    """The command of a client line ("UID FETCH" for a UID command), and its arguments; None for a literal's rest."""
    parts = line.decode("utf-8", "replace").rstrip("\r\n").split(" ", 2)
    if len(parts) < 2:
        return None, ""
    verb = parts[1].upper()
    rest = parts[2] if len(parts) > 2 else ""
    if verb == "UID" and rest:
        sub = rest.split(" ", 1)
        verb += " " + sub[0].upper()
        rest = sub[1] if len(sub) > 1 else ""
    return verb, rest


class FaultProxy:
    def __init__(self, port):
        self.port = port
        self.faults = []
        self.seen = []
        self.tasks = set()
        self.sent = b""
        self.client_ctx = ssl.create_default_context(cafile=os.path.join(control.ca_dir(), "ca.pem"))

    def record(self, data):
        """Keeps the last 256 KiB sent to clients, for a failing test to show."""
        self.sent += data
        if len(self.sent) > 262144:
            self.sent = self.sent[-262144:]

    async def another_client(self, commands):
        """Runs the commands on a connection of its own, each to its tagged completion."""
        r, w = await asyncio.open_connection("127.0.0.1", self.port, ssl=self.client_ctx, server_hostname="localhost")
        try:
            await r.readline()
            for n, command in enumerate(commands + ["LOGOUT"]):
                tag = b"m%d" % n
                w.write(tag + b" " + command.encode() + b"\r\n")
                await w.drain()
                while True:
                    line = await r.readline()
                    if not line:
                        return
                    if line.startswith(tag + b" "):
                        if not line.startswith(tag + b" OK") and command != "LOGOUT":
                            raise RuntimeError("meanwhile: %s answered %r" % (command, line))
                        break
        finally:
            w.close()

    def take_fault(self, verb, rest):
        for f in self.faults:
            if f["command"] != verb or f["holding"] not in rest:
                continue
            if f["skip"] > 0:
                f["skip"] -= 1
                continue
            if f["times"] is not None:
                if f["times"] <= 0:
                    continue
                f["times"] -= 1
            return f
        return None

    async def handle(self, client_r, client_w):
        greeting = self.take_fault("GREETING", "")
        if greeting is not None:
            self.seen.append({"command": "GREETING", "line": "GREETING", "fault": greeting["action"]})
            if greeting["action"] == "stall":
                # TLS is done; nothing more ever comes from this side.
                self.tasks.add(asyncio.current_task())
                try:
                    while await client_r.read(65536):
                        pass
                except (OSError, asyncio.CancelledError):
                    pass
                finally:
                    client_w.transport.abort()
                    self.tasks.discard(asyncio.current_task())
                return
            if greeting["action"] == "bye":
                client_w.write(b"* BYE Too many connections (test fault)\r\n")
                await client_w.drain()
                client_w.close()
                return
        try:
            server_r, server_w = await asyncio.open_connection(
                "127.0.0.1", self.port, ssl=self.client_ctx, server_hostname="localhost")
        except OSError:
            client_w.close()
            return
        self.tasks.add(asyncio.current_task())
        cut = asyncio.Event()
        # The answer being rewritten: (tag, fault), set before its command goes on.
        rewriting = []
        # Seconds between bytes once the link is slow (0: at full speed).
        slow = [greeting["delay"] if greeting is not None and greeting["action"] == "trickle" else 0.0]
        stalled = asyncio.Event()

        async def upstream():
            literal = 0
            while True:
                line = await client_r.readline()
                if not line:
                    break
                if literal > 0:
                    literal = max(0, literal - len(line))
                else:
                    verb, rest = verb_of(line)
                    fault = None
                    if verb is not None:
                        fault = self.take_fault(verb, rest)
                        self.seen.append({"command": verb, "line": recorded(line, verb),
                                          "fault": fault["action"] if fault else None})
                    action = fault["action"] if fault else None
                    if action == "bye":
                        client_w.write(b"* BYE Server shutting down (test fault)\r\n")
                        await client_w.drain()
                        cut.set()
                        return
                    if action == "cut":
                        cut.set()
                        return
                    if action == "endless":
                        head = b"* OK [ALERT] "
                        if fault["literal"]:
                            head = b"* 1 FETCH (UID 1 BODY[] {%d}\r\n" % fault["size"]
                        client_w.write(head)
                        block = b"x" * 65536
                        # "Endless" to any client that bounds it: 256 MB, or until the client goes.
                        try:
                            for _ in range(4096):
                                if client_w.is_closing() or client_r.at_eof():
                                    break
                                client_w.write(block)
                                await client_w.drain()
                        except (OSError, asyncio.CancelledError):
                            pass
                        cut.set()
                        return
                    if action == "refuse":
                        tag = line.split(b" ", 1)[0]
                        reply = fault["reply"] or "NO [UNAVAILABLE] Temporarily unavailable (test fault)"
                        client_w.write(tag + b" " + reply.encode() + b"\r\n")
                        await client_w.drain()
                        continue
                    if action == "trickle":
                        slow[0] = fault["delay"]
                    if action == "meanwhile":
                        await self.another_client(fault["lines"])
                    if action in ("partial", "alter", "rewrite", "inject", "reverse", "cutin", "cutafter", "stall"):
                        rewriting.append((line.split(b" ", 1)[0], dict(fault, kept=0, held=[], sent=0, first=True)))
                    stripped = line.rstrip(b"\r\n")
                    if stripped.endswith(b"}") and b"{" in stripped:
                        size = stripped[stripped.rindex(b"{") + 1:-1].rstrip(b"+")
                        literal = int(size) if size.isdigit() else 0
                server_w.write(line)
                await server_w.drain()

        async def send(out):
            self.record(out)
            if slow[0] <= 0:
                client_w.write(out)
                await client_w.drain()
                return
            for i in range(len(out)):
                client_w.write(out[i:i + 1])
                await client_w.drain()
                await asyncio.sleep(slow[0])

        async def downstream():
            pending = b""
            while True:
                data = await server_r.read(65536)
                if not data:
                    break
                if stalled.is_set():
                    continue
                if not rewriting and not pending:
                    await send(data)
                    continue
                pending += data
                out = b""
                while rewriting:
                    tag, fault = rewriting[0]
                    if fault["action"] in ("cutin", "stall"):
                        at = 0
                        if fault["marker"]:
                            at = pending.find(fault["marker"].encode())
                            if at < 0:
                                break
                            at += len(fault["marker"])
                        if len(pending) < at + fault["keep"]:
                            break
                        await send(out + pending[:at + fault["keep"]])
                        if fault["action"] == "stall":
                            stalled.set()
                            await stalled_forever()
                        cut.set()
                        return
                    whole = one_response(pending)
                    if whole is None:
                        break
                    pending = pending[len(whole):]
                    if fault["action"] == "cutafter" and whole.startswith(tag + b" "):
                        await send(out + whole)
                        cut.set()
                        return
                    out += rewritten(whole)
                if not rewriting:
                    out, pending = out + pending, b""
                await send(out)

        async def stalled_forever():
            # Reads what the client still sends so that it never blocks, answers nothing.
            while True:
                await asyncio.sleep(3600)

        def one_response(buf):
            """The first whole response in buf: its line and every literal it announces (None: not all here yet)."""
            pos = 0
            while True:
                end = buf.find(b"\n", pos)
                if end < 0:
                    return None
                literal = re.search(rb"\{(\d+)\+?\}\r?\n$", buf[pos:end + 1])
                if literal is None:
                    return buf[:end + 1]
                pos = end + 1 + int(literal.group(1))

        def rewritten(line):
            """A line of the answer being rewritten, as the client gets it (b"": dropped)."""
            tag, fault = rewriting[0]
            if line.startswith(tag + b" "):
                rewriting.pop(0)
                if fault["action"] == "partial":
                    reply = fault["reply"] or "NO [SERVERBUG] Internal error occurred (test fault)"
                    return tag + b" " + reply.encode() + b"\r\n"
                if fault["action"] == "rewrite" and fault["tagged"]:
                    return re.sub(fault["pattern"].encode(), fault["replace"].encode(), line)
                if fault["action"] == "inject":
                    return (b"" if fault["where"] == "first" and not fault["first"] else injected(fault)) + line
                if fault["action"] == "reverse":
                    return b"".join(reversed(fault["held"])) + line
                return line
            if not line.startswith(b"* "):
                return line
            if fault["action"] == "rewrite":
                return re.sub(fault["pattern"].encode(), fault["replace"].encode(), line)
            if fault["action"] == "inject":
                if fault["where"] == "first" and fault["first"]:
                    fault["first"] = False
                    return injected(fault) + line
                return line
            if fault["action"] == "reverse":
                fault["held"].append(line)
                return b""
            if fault["action"] == "partial":
                lines = [line]
                numbers = re.fullmatch(rb"\* SEARCH((?: \d+)+)\r?\n", line)
                if fault["split"] and numbers:
                    lines = [b"* SEARCH " + n + b"\r\n" for n in numbers.group(1).split()]
                out = b""
                for one in lines:
                    if fault["omit"] and fault["omit"].encode() in one:
                        continue
                    fault["kept"] += 1
                    if fault["kept"] <= fault["keep"]:
                        out += one
                return out
            item = re.escape(fault["item"].encode())
            # "ITEM n" inside a list (STATUS, FETCH), or "* n ITEM" (EXISTS, RECENT)
            return re.sub(rb"(\b" + item + rb" )(\d+)|^(\* )(\d+)( " + item + rb"\b)",
                          lambda m: (m.group(1) + str(int(m.group(2)) + fault["add"]).encode()) if m.group(1)
                          else (m.group(3) + str(int(m.group(4)) + fault["add"]).encode() + m.group(5)), line)

        def injected(fault):
            return b"".join(one.encode() + b"\r\n" for one in fault["lines"])

        tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            for t in tasks:
                t.cancel()
            for w in (client_w, server_w):
                if cut.is_set():
                    w.transport.abort()
                else:
                    w.close()
            self.tasks.discard(asyncio.current_task())

    async def close_all(self):
        tasks = list(self.tasks)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target-port", type=int, required=True)
    args = ap.parse_args()
    try:
        proxy = FaultProxy(args.target_port)
    except Exception as e:
        control.fail(e)
    loop = control.start_loop()
    sock = control.listen_socket()
    server = control.run_in(loop, asyncio.start_server(proxy.handle, sock=sock, ssl=control.server_tls_context()))

    def dispatch(op, m):
        if op == "fault":
            actions = ("refuse", "cut", "bye", "partial", "alter", "rewrite", "inject", "reverse", "cutin", "cutafter", "stall",
                       "trickle", "meanwhile", "endless")
            if m.get("action") not in actions:
                raise ValueError("action is one of " + ", ".join(actions))
            times = m.get("times", 1)
            proxy.faults.append({"command": str(m["command"]).upper(), "action": m["action"],
                                 "times": None if times is None else int(times), "holding": str(m.get("holding", "")),
                                 "skip": int(m.get("skip", 0)), "reply": str(m.get("reply") or ""),
                                 "keep": int(m.get("keep", 1)), "item": str(m.get("item", "")).upper(),
                                 "add": int(m.get("add", 0)), "split": bool(m.get("split", False)),
                                 "omit": str(m.get("omit", "")), "pattern": str(m.get("pattern", "")),
                                 "replace": str(m.get("replace", "")), "tagged": bool(m.get("tagged", False)),
                                 "lines": [str(x) for x in m.get("lines", [])], "where": str(m.get("where", "end")),
                                 "marker": str(m.get("marker", "")), "delay": float(m.get("delay", 0.1)),
                                 "literal": bool(m.get("literal", False)), "size": int(m.get("size", 10 ** 12))})
            return None
        if op == "clear":
            proxy.faults.clear()
            proxy.seen.clear()
            proxy.sent = b""
            return None
        if op == "answers":
            return proxy.sent.decode("utf-8", "replace")
        if op == "commands":
            return [c["line"] for c in proxy.seen]
        if op == "met":
            return [c["command"] + " " + c["fault"] for c in proxy.seen if c["fault"] is not None]
        raise ValueError("unknown op %r" % op)

    def cleanup():
        async def close():
            server.close()
            await proxy.close_all()
        try:
            control.run_in(loop, close(), 5)
        except Exception:
            pass

    control.serve({"host": "localhost", "port": sock.getsockname()[1], "pid": os.getpid()}, dispatch, cleanup)


if __name__ == "__main__":
    main()
