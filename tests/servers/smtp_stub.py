#!/usr/bin/python3
"""A scripted raw SMTP stub that plays given replies and records what it got,
for the odd servers a real one never imitates.

    /usr/bin/python3 tests/servers/smtp_stub.py --script FILE.json

The script (JSON) names the reply for each command; anything not named gets
the ordinary answer (DEFAULTS below). Keys:
  greeting        reply sent on connect
  replies         {"EHLO": reply, "MAIL": reply, "DATA_END": reply, ...}
                  keys are command verbs, plus DATA_END (after the message's
                  final dot) and AUTH_CONTINUE (the 334 prompts of AUTH)
  unknown         reply for verbs not in replies nor DEFAULTS
  tls             true: implicit TLS on the port (test CA certificate)
  untrusted       true: use the certificate nobody trusts
A reply is one of
  "250 ok"                              one line (CRLF added)
  ["250-first", "250 last"]             several lines, sent together
  {"lines": ..., "delay": 1.5,          wait first (seconds)
   "close": true,                       close the connection after sending
   "silent": true}                      send nothing and keep the connection open
  {"seq": [reply, reply, ...]}          nth use on a connection takes the nth, the last repeats
A STARTTLS reply starting with 220 upgrades the connection to TLS for real.
After the QUIT reply the stub closes the connection.

Protocol: see control.py.
Readiness: {"ready": true, "host": "localhost", "port": N}
Commands:
  script   {script}  replace the script (for new connections)
  record   {} -> {"commands": [lines], "sessions": [[lines of connection 1], ...],
                  "data": [base64 of each message, dot-stuffing removed]}
  clear    {}
  stop
"""
import argparse
import asyncio
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

DEFAULTS = {
    "GREETING": "220 localhost ESMTP stub",
    "EHLO": ["250-localhost", "250-AUTH LOGIN PLAIN", "250-8BITMIME", "250 SIZE 35882577"],
    "HELO": "250 localhost",
    "STARTTLS": "220 2.0.0 Ready to start TLS",
    "AUTH": "235 2.7.0 Authentication successful",
    "MAIL": "250 2.1.0 OK",
    "RCPT": "250 2.1.5 OK",
    "DATA": "354 End data with <CR><LF>.<CR><LF>",
    "DATA_END": "250 2.0.0 Ok: queued",
    "RSET": "250 2.0.0 OK",
    "NOOP": "250 2.0.0 OK",
    "QUIT": "221 2.0.0 Bye",
    "UNKNOWN": "502 5.5.2 Error: command not recognized",
}


class Closed(Exception):
    pass


class Stub:
    def __init__(self, script):
        self.script = script
        self.sessions = []
        self.data = []
        self.writers = set()
        self.tasks = set()

    def reply_for(self, key, uses):
        sc = self.script
        if key == "GREETING" and "greeting" in sc:
            reply = sc["greeting"]
        elif key in sc.get("replies", {}):
            reply = sc["replies"][key]
        elif key in DEFAULTS:
            reply = DEFAULTS[key]
        else:
            reply = sc.get("unknown", DEFAULTS["UNKNOWN"])
        n = uses.get(key, 0)
        uses[key] = n + 1
        if isinstance(reply, dict) and "seq" in reply:
            seq = reply["seq"]
            reply = seq[min(n, len(seq) - 1)]
        if isinstance(reply, dict):
            return reply
        return {"lines": reply}

    async def play(self, writer, reply):
        """Send a reply; returns the first line sent (or "")."""
        if reply.get("delay"):
            await asyncio.sleep(float(reply["delay"]))
        if reply.get("silent"):
            await asyncio.Event().wait()  # the client gives up, or the stub stops
        lines = reply.get("lines", [])
        if isinstance(lines, str):
            lines = [lines]
        if lines:
            writer.write("".join(l + "\r\n" for l in lines).encode())
            await writer.drain()
        if reply.get("close"):
            raise Closed()
        return lines[0] if lines else ""

    async def handle(self, reader, writer):
        log = []
        self.sessions.append(log)
        self.writers.add(writer)
        self.tasks.add(asyncio.current_task())
        uses = {}
        tls = bool(self.script.get("tls"))

        async def line():
            raw = await reader.readline()
            if not raw:
                raise Closed()
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            return text

        try:
            await self.play(writer, self.reply_for("GREETING", uses))
            while True:
                text = await line()
                log.append(text)
                verb = text.split(" ", 1)[0].upper()
                if verb == "AUTH":
                    args = text.split()[1:]
                    mech = args[0].upper() if args else ""
                    prompts = []
                    if mech == "LOGIN":
                        prompts = ["334 UGFzc3dvcmQ6"] if len(args) > 1 else ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"]
                    elif mech == "PLAIN" and len(args) == 1:
                        prompts = ["334 "]
                    for prompt in prompts:
                        reply = self.reply_for("AUTH_CONTINUE", uses) if "AUTH_CONTINUE" in self.script.get("replies", {}) else {"lines": prompt}
                        await self.play(writer, reply)
                        log.append(await line())
                    await self.play(writer, self.reply_for("AUTH", uses))
                    continue
                first = await self.play(writer, self.reply_for(verb if verb in DEFAULTS or verb in self.script.get("replies", {}) else "UNKNOWN", uses))
                if verb == "STARTTLS" and first.startswith("220") and not tls:
                    await writer.start_tls(control.server_tls_context(bool(self.script.get("untrusted"))))
                    tls = True
                elif verb == "DATA" and first.startswith("3"):
                    body = []
                    while True:
                        raw = await reader.readline()
                        if not raw:
                            raise Closed()
                        if raw in (b".\r\n", b".\n"):
                            break
                        body.append(raw[1:] if raw.startswith(b"..") else raw)
                    self.data.append(base64.b64encode(b"".join(body)).decode())
                    log.append("<message %d bytes>" % sum(len(b) for b in body))
                    await self.play(writer, self.reply_for("DATA_END", uses))
                elif verb == "QUIT":
                    break
        except (Closed, ConnectionError, asyncio.IncompleteReadError):
            pass
        except Exception as e:  # keep a record of stub faults next to the commands
            log.append("<stub error %s: %s>" % (type(e).__name__, e))
        finally:
            self.writers.discard(writer)
            self.tasks.discard(asyncio.current_task())
            writer.close()

    async def close_all(self):
        for w in list(self.writers):
            w.transport.abort()
        tasks = list(self.tasks)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--script", help="JSON script file (default: ordinary replies)")
    args = ap.parse_args()
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    stub = Stub(script)
    loop = control.start_loop()
    sock = control.listen_socket()
    try:
        ssl_ctx = control.server_tls_context(bool(script.get("untrusted"))) if script.get("tls") else None
    except Exception as e:
        control.fail(e)
    server = control.run_in(loop, asyncio.start_server(stub.handle, sock=sock, ssl=ssl_ctx))

    def dispatch(op, m):
        if op == "script":
            stub.script = m.get("script") or {}
            return None
        if op == "record":
            sessions = [list(s) for s in stub.sessions]
            return {"commands": [l for s in sessions for l in s], "sessions": sessions, "data": list(stub.data)}
        if op == "clear":
            stub.sessions.clear()
            stub.data.clear()
            return None
        raise ValueError("unknown op %r" % op)

    def cleanup():
        async def close():
            server.close()
            await stub.close_all()
        try:
            control.run_in(loop, close(), 5)
        except Exception:
            pass

    control.serve({"host": "localhost", "port": sock.getsockname()[1], "pid": os.getpid()}, dispatch, cleanup)


if __name__ == "__main__":
    main()
