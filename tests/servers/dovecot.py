#!/usr/bin/python3
"""A private Dovecot IMAP server for tests, with mail verbs to seed it.

    /usr/bin/python3 tests/servers/dovecot.py [--layout dot|slash] [--keep]

Starts `dovecot -F -c <own config>` (never the system service) on free
loopback ports: plain IMAP with STARTTLS offered, and IMAPS (implicit TLS),
with the certificate $PELAGO_TEST_CA_DIR/server.pem. Users live in
passwd-files (plain passwords), mail in maildirs, all under one temp folder.

Layouts:
  dot    personal namespace "INBOX." with separator "." (INBOX.Sent, INBOX.Drafts ...)
  slash  no prefix, separator "/", special-use flags on Sent, Drafts, Junk, Trash, Archive

Protocol: see control.py (readiness line, then JSON commands on stdin).
Readiness: {"ready": true, "host": "localhost", "imap_port": N, "imaps_port": N,
            "layout": "...", "prefix": "...", "separator": "...", "dir": "..."}
Commands (folder names are full server names, UTF-8; messages travel as base64):
  add_user       {user?, password?, folders?} -> user name (default folders made)
  create_folder  {user, folder}
  folders        {user} -> [{"name", "attributes"}]
  append         {user, folder, data, flags?, date?} -> uid
  append_file    {user, folder, path} -> uid   (the message is the file, sent as it is read: any size)
  seed           {user, folder, count?, messages?: [data | {data, flags?, date?}], flags?}
                 -> {"uids": [...], "seconds": s}
  flags          {user, folder, uid} -> [flag, ...]
  set_flags      {user, folder, uid, flags}
  expunge        {user, folder, uids}
  count          {user, folder} -> messages
  uids           {user, folder} -> [uid, ...]
  log            {bytes?} -> Dovecot's log (its last bytes when given)
  stop
"""
import argparse
import base64
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

MAIL_USER = "pelagomail"
LAYOUTS = {
    "dot": {"prefix": "INBOX.", "separator": ".", "storage": "maildir:~/Maildir"},
    "slash": {"prefix": "", "separator": "/", "storage": "maildir:~/Maildir:LAYOUT=fs"},
}
SPECIAL = ["Sent", "Drafts", "Junk", "Trash", "Archive"]
NAME_RE = re.compile(r"^[A-Za-z0-9_@+-][A-Za-z0-9._@+-]{0,63}$")
SEED_CHUNK = 2000
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


# --- modified UTF-7 (RFC 3501 5.1.3) for folder names -------------------

def mutf7_encode(name):
    out, buf = [], []

    def flush():
        if buf:
            b = "".join(buf).encode("utf-16-be")
            out.append("&" + base64.b64encode(b).decode().rstrip("=").replace("/", ",") + "-")
            buf.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            buf.append(ch)
    flush()
    return "".join(out)


def mutf7_decode(name):
    def dec(m):
        s = m.group(1)
        if s == "":
            return "&"
        s = s.replace(",", "/")
        s += "=" * (-len(s) % 4)
        return base64.b64decode(s).decode("utf-16-be")

    return re.sub(r"&([^-]*)-", dec, name)


# --- a tiny IMAP client (LITERAL+, enough for seeding and checking) -----

class ImapError(Exception):
    pass


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def mbox(name):
    return quote(mutf7_encode(name))


def imap_date(value):
    """IMAP internal date from a unix time or a ready string."""
    if value is None:
        return None
    if isinstance(value, (int, float)):
        t = time.gmtime(value)
        return "%02d-%s-%04d %02d:%02d:%02d +0000" % (
            t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)
    return str(value)


def uid_set(uids):
    return ",".join(str(int(u)) for u in uids)


def expand_set(s):
    out = []
    for part in s.split(","):
        if ":" in part:
            a, b = part.split(":")
            a, b = int(a), int(b)
            out.extend(range(min(a, b), max(a, b) + 1))
        else:
            out.append(int(part))
    return out


class Imap:
    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.f = self.sock.makefile("rb")
        self.n = 0
        greeting = self.f.readline()
        if not greeting.startswith(b"* OK"):
            raise ImapError("unexpected greeting: %r" % greeting)
        self.cmd("LOGIN %s %s" % (quote(user), quote(password)))

    def send(self, *parts):
        """Send one command; bytes parts go as LITERAL+ literals. Returns the tag."""
        self.n += 1
        tag = "h%d" % self.n
        chunks = [tag.encode()]
        for p in parts:
            if isinstance(p, bytes):
                chunks.append(b" {%d+}\r\n" % len(p))
                chunks.append(p)
            else:
                chunks.append(b" " + p.encode())
        chunks.append(b"\r\n")
        self.sock.sendall(b"".join(chunks))
        return tag

    def read_line(self):
        """One response line with any literals inlined (as bytes)."""
        line = self.f.readline()
        if not line:
            raise ImapError("connection closed by server")
        while True:
            m = re.search(rb"\{(\d+)\}\r\n$", line)
            if not m:
                return line.rstrip(b"\r\n")
            data = self.f.read(int(m.group(1)))
            line = line[: m.start()] + quote(data.decode("utf-8", "replace")).encode() + self.f.readline()

    def wait(self, tag):
        untagged = []
        while True:
            line = self.read_line()
            if line.startswith(tag.encode() + b" "):
                status = line[len(tag) + 1:].decode("utf-8", "replace")
                if not status.startswith("OK"):
                    raise ImapError(status)
                return untagged, status
            untagged.append(line.decode("utf-8", "replace"))

    def cmd(self, *parts):
        return self.wait(self.send(*parts))

    def close(self):
        try:
            self.cmd("LOGOUT")
        except Exception:
            pass
        self.sock.close()


# --- the server -------------------------------------------------------------

class Server:
    def __init__(self, layout, keep):
        if layout not in LAYOUTS:
            raise ValueError("layout must be one of %s" % ", ".join(LAYOUTS))
        self.layout = layout
        self.keep = keep
        self.proc = None
        self.users = {}
        self.counter = 0
        base = os.environ.get("PELAGO_TEST_TMP") or None
        self.dir = tempfile.mkdtemp(prefix="pelago-dovecot-", dir=base)
        if len(self.dir) > 60:  # unix socket paths under base_dir must stay short
            shutil.rmtree(self.dir)
            self.dir = tempfile.mkdtemp(prefix="pelago-dovecot-", dir="/tmp")
        os.chmod(self.dir, 0o755)  # login processes (dovenull) walk into run/
        self.conf = os.path.join(self.dir, "dovecot.conf")
        self.users_dir = os.path.join(self.dir, "users")
        self.log_file = os.path.join(self.dir, "dovecot.log")
        self.mail_root = os.path.join(self.dir, "mail")

    # accounts -----------------------------------------------------------
    def _identity(self):
        """(mail uid, gid, login user, internal user, extra config)."""
        if os.geteuid() != 0:
            me = pwd.getpwuid(os.geteuid()).pw_name
            group = grp.getgrgid(os.getegid()).gr_name
            return (os.geteuid(), os.getegid(), me, me,
                    "default_internal_group = %s\nservice imap-login {\n  chroot =\n}\n" % group)
        try:
            pw = pwd.getpwnam(MAIL_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", MAIL_USER],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pw = pwd.getpwnam(MAIL_USER)  # raises if another run did not make it either
        for u in ("dovenull", "dovecot"):
            pwd.getpwnam(u)  # Debian's dovecot-core creates both
        return pw.pw_uid, pw.pw_gid, "dovenull", "dovecot", ""

    def write_config(self, imap_port, imaps_port, v6):
        uid, gid, login_user, internal_user, extra = self._identity()
        os.makedirs(self.mail_root, exist_ok=True)
        os.chown(self.mail_root, uid, gid)
        os.chmod(self.mail_root, 0o700)
        os.makedirs(self.users_dir, exist_ok=True)
        cert, key = control.cert_files()
        lay = LAYOUTS[self.layout]
        mailboxes = ""
        if self.layout == "slash":
            mailboxes = "".join('  mailbox %s {\n    special_use = \\%s\n  }\n' % (n, n) for n in SPECIAL)
        listen = "127.0.0.1, ::1" if v6 else "127.0.0.1"
        conf = f"""# generated by tests/servers/dovecot.py
instance_name = pelago-{os.path.basename(self.dir)}
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.log_file}
hostname = localhost
protocols = imap
listen = {listen}
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
default_login_user = {login_user}
default_internal_user = {internal_user}
first_valid_uid = {uid}
last_valid_uid = 0
mail_uid = {uid}
mail_gid = {gid}
mail_location = {lay['storage']}
mail_fsync = never
mail_max_userip_connections = 500
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {self.users_dir}/%u
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={self.mail_root}/%u
}}
namespace inbox {{
  inbox = yes
  prefix = {lay['prefix']}
  separator = {lay['separator']}
{mailboxes}}}
service imap-login {{
  inet_listener imap {{
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = {imaps_port}
    ssl = yes
  }}
}}
{extra}"""
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        v6 = control.ipv6_loopback()
        last_error = "dovecot did not start"
        for _ in range(3):
            self.imap_port = control.free_port(v6)
            self.imaps_port = control.free_port(v6)
            if self.imap_port == self.imaps_port:
                continue
            self.write_config(self.imap_port, self.imaps_port, v6)
            open(self.log_file, "a").close()
            self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=open(self.log_file, "a"), start_new_session=True,
                                         preexec_fn=control.die_with_parent)
            try:
                self._wait_ready(20)
                return
            except Exception as e:
                last_error = "%s; log: %s" % (e, self.log_tail())
                self.stop_dovecot()
                if "in use" not in last_error:
                    break
        raise RuntimeError(last_error)

    def _wait_ready(self, seconds):
        deadline = time.time() + seconds
        # Failed logins would otherwise be answered ever more slowly (auth
        # penalty, up to 15 s) and the whole suite shares one address. The
        # auth process starts on the first connection and, when this socket is
        # missing, runs without the penalty.
        penalty = os.path.join(self.dir, "run", "anvil-auth-penalty")
        while not os.path.exists(penalty):
            self._check_alive(deadline)
            time.sleep(0.01)
        os.unlink(penalty)
        for port in (self.imap_port, self.imaps_port):
            while True:
                self._check_alive(deadline)
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.02)
        # a full round trip proves the login and auth processes answer
        s = socket.create_connection(("127.0.0.1", self.imap_port), timeout=max(1, deadline - time.time()))
        greeting = s.makefile("rb").readline()
        s.close()
        if not greeting.startswith(b"* OK"):
            raise RuntimeError("unexpected greeting %r" % greeting)

    def _check_alive(self, deadline):
        if self.proc.poll() is not None:
            raise RuntimeError("dovecot exited with %s" % self.proc.returncode)
        if time.time() > deadline:
            raise RuntimeError("dovecot not ready in time")

    def log_tail(self, n=4000):
        """The last n bytes of Dovecot's log (all of it for n = 0)."""
        try:
            with open(self.log_file, "rb") as f:
                data = f.read()
                return (data[-n:] if n else data).decode("utf-8", "replace")
        except OSError:
            return ""

    def settle_log(self, quiet=0.15, limit=3.0):
        """Wait until the log stops growing: Dovecot's log process writes lines
        a moment after the event (a login's disconnect line after the client left)."""
        deadline = time.time() + limit
        size, since = -1, time.time()
        while time.time() < deadline:
            now = os.path.getsize(self.log_file)
            if now != size:
                size, since = now, time.time()
            elif time.time() - since >= quiet:
                return
            time.sleep(0.02)

    def stop_dovecot(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        try:  # anything of this instance still alive goes now
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def cleanup(self):
        self.stop_dovecot()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # mail verbs -----------------------------------------------------------
    def default_folders(self):
        lay = LAYOUTS[self.layout]
        return [lay["prefix"] + n for n in SPECIAL]

    def connect(self, user):
        if user not in self.users:
            raise ValueError("unknown user %r (add it with add_user)" % user)
        return Imap(self.imap_port, user, self.users[user])

    def add_user(self, user=None, password="secret", folders=None):
        if user is None:
            self.counter += 1
            user = "user%d-%s" % (self.counter, os.urandom(3).hex())
        if not NAME_RE.match(user):
            raise ValueError("user names are letters, digits and ._@+- only")
        if user in self.users:
            raise ValueError("user %r exists" % user)
        if any(c in password for c in ":\r\n") or password == "":
            raise ValueError("the password may not be empty or hold ':' or line breaks")
        self.users[user] = password
        # one passwd-file per user: Dovecot may miss a change to a shared file
        # made within the same second at the same size, a new file it never misses
        path = os.path.join(self.users_dir, user)
        with open(path + ".tmp", "w") as f:
            f.write("%s:{PLAIN}%s::::::\n" % (user, password))
        os.rename(path + ".tmp", path)
        c = self.connect(user)
        try:
            c.cmd("SELECT INBOX")  # makes the maildir
            for name in (self.default_folders() if folders is None else folders):
                c.cmd("CREATE " + mbox(name))
                c.cmd("SUBSCRIBE " + mbox(name))
        finally:
            c.close()
        return user

    def create_folder(self, user, folder):
        c = self.connect(user)
        try:
            c.cmd("CREATE " + mbox(folder))
            c.cmd("SUBSCRIBE " + mbox(folder))
        finally:
            c.close()

    def delete_folder(self, user, folder):
        c = self.connect(user)
        try:
            c.cmd("UNSUBSCRIBE " + mbox(folder))
            c.cmd("DELETE " + mbox(folder))
        finally:
            c.close()

    def rename_folder(self, user, folder, to):
        c = self.connect(user)
        try:
            c.cmd("UNSUBSCRIBE " + mbox(folder))
            c.cmd("RENAME %s %s" % (mbox(folder), mbox(to)))
            c.cmd("SUBSCRIBE " + mbox(to))
        finally:
            c.close()

    def folders(self, user):
        c = self.connect(user)
        try:
            lines, _ = c.cmd('LIST "" "*"')
        finally:
            c.close()
        out = []
        for line in lines:
            m = re.match(r'^\* LIST \(([^)]*)\) (?:"(?:\\.|[^"])*"|NIL) (.*)$', line)
            if not m:
                continue
            name = m.group(2)
            if name.startswith('"'):
                name = re.sub(r'\\(.)', r'\1', name[1:-1])
            out.append({"name": mutf7_decode(name), "attributes": m.group(1).split()})
        return out

    @staticmethod
    def _append_parts(folder, items):
        """APPEND arguments for one or more messages (MULTIAPPEND)."""
        parts = [mbox(folder)]
        for it in items:
            if it.get("flags"):
                parts.append("(%s)" % " ".join(it["flags"]))
            if it.get("date") is not None:
                parts.append(quote(imap_date(it["date"])))
            parts.append(it["data"])
        return parts

    def append(self, user, folder, data, flags=None, date=None):
        c = self.connect(user)
        try:
            _, status = c.cmd("APPEND", *self._append_parts(folder, [{"data": data, "flags": flags, "date": date}]))
        finally:
            c.close()
        m = re.search(r"\[APPENDUID \d+ (\d+)\]", status)
        if not m:
            raise ImapError("no APPENDUID in %r" % status)
        return int(m.group(1))

    def append_file(self, user, folder, path):
        """APPEND the message a file holds, read and sent a megabyte at a time."""
        c = self.connect(user)
        try:
            size = os.path.getsize(path)
            c.n += 1
            tag = "h%d" % c.n
            c.sock.sendall(("%s APPEND %s {%d+}\r\n" % (tag, mbox(folder), size)).encode())
            with open(path, "rb") as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    c.sock.sendall(block)
            c.sock.sendall(b"\r\n")
            _, status = c.wait(tag)
        finally:
            c.close()
        m = re.search(r"\[APPENDUID \d+ (\d+)\]", status)
        if not m:
            raise ImapError("no APPENDUID in %r" % status)
        return int(m.group(1))

    def seed(self, user, folder, count, messages, flags):
        start = time.time()
        if messages is None:
            messages = [{"data": default_message(i), "flags": flags} for i in range(count)]
        uids = []
        c = self.connect(user)
        try:
            for i in range(0, len(messages), SEED_CHUNK):
                _, status = c.cmd("APPEND", *self._append_parts(folder, messages[i:i + SEED_CHUNK]))
                m = re.search(r"\[APPENDUID \d+ ([0-9:,]+)\]", status)
                if not m:
                    raise ImapError("no APPENDUID in %r" % status)
                uids.extend(expand_set(m.group(1)))
        finally:
            c.close()
        return {"uids": uids, "seconds": round(time.time() - start, 3)}

    def _fetch_flags(self, c, uid):
        lines, _ = c.cmd("UID FETCH %d (FLAGS)" % int(uid))
        for line in lines:
            m = re.search(r"FLAGS \(([^)]*)\)", line)
            if m and re.search(r"\bUID %d\b" % int(uid), line):
                return m.group(1).split()
        raise ValueError("no message with UID %s" % uid)

    def flags(self, user, folder, uid):
        c = self.connect(user)
        try:
            c.cmd("EXAMINE " + mbox(folder))
            return [f for f in self._fetch_flags(c, uid) if f != "\\Recent"]
        finally:
            c.close()

    def set_flags(self, user, folder, uid, flags):
        c = self.connect(user)
        try:
            c.cmd("SELECT " + mbox(folder))
            self._fetch_flags(c, uid)  # fails clearly on an unknown UID
            c.cmd("UID STORE %d FLAGS.SILENT (%s)" % (int(uid), " ".join(flags)))
        finally:
            c.close()

    def expunge(self, user, folder, uids):
        if not uids:
            return
        c = self.connect(user)
        try:
            c.cmd("SELECT " + mbox(folder))
            c.cmd("UID STORE %s +FLAGS.SILENT (\\Deleted)" % uid_set(uids))
            c.cmd("UID EXPUNGE %s" % uid_set(uids))
        finally:
            c.close()

    def count(self, user, folder):
        c = self.connect(user)
        try:
            lines, _ = c.cmd("STATUS %s (MESSAGES)" % mbox(folder))
        finally:
            c.close()
        for line in lines:
            m = re.search(r"\(MESSAGES (\d+)\)", line)
            if m:
                return int(m.group(1))
        raise ImapError("no STATUS answer")

    def uid_validity(self, user, folder):
        c = self.connect(user)
        try:
            lines, _ = c.cmd("STATUS %s (UIDVALIDITY)" % mbox(folder))
        finally:
            c.close()
        for line in lines:
            m = re.search(r"\(UIDVALIDITY (\d+)\)", line)
            if m:
                return int(m.group(1))
        raise ImapError("no STATUS answer")

    def set_uid_validity(self, user, folder, value):
        """Gives a mailbox another UIDVALIDITY, as a server that renumbers (or lies) would."""
        subprocess.run(["doveadm", "-c", self.conf, "mailbox", "update", "-u", user, "--uid-validity", str(int(value)),
                        folder], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def uids(self, user, folder):
        c = self.connect(user)
        try:
            c.cmd("EXAMINE " + mbox(folder))
            lines, _ = c.cmd("UID SEARCH ALL")
        finally:
            c.close()
        out = []
        for line in lines:
            if line.startswith("* SEARCH"):
                out.extend(int(x) for x in line[8:].split())
        return sorted(out)


def default_message(i):
    return ("From: Sender %d <sender%d@example.com>\r\n"
            "To: Receiver <receiver@example.com>\r\n"
            "Subject: Message %d\r\n"
            "Date: Mon, 14 Dec 2026 %02d:%02d:%02d +0000\r\n"
            "Message-ID: <seed-%d@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Body of message %d.\r\n" % (i % 50, i % 50, i, (i // 3600) % 24, (i // 60) % 60, i % 60, i, i)).encode()


def b64(s):
    return base64.b64decode(s)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--layout", default="dot", choices=sorted(LAYOUTS))
    ap.add_argument("--keep", action="store_true", help="keep the temp folder after stopping")
    args = ap.parse_args()
    try:
        server = Server(args.layout, args.keep)
    except Exception as e:
        control.fail(e)
    try:
        server.start()
    except Exception as e:
        server.cleanup()
        control.fail(e)

    def dispatch(op, m):
        if op == "add_user":
            return server.add_user(m.get("user"), m.get("password") or "secret", m.get("folders"))
        if op == "create_folder":
            return server.create_folder(m["user"], m["folder"])
        if op == "delete_folder":
            return server.delete_folder(m["user"], m["folder"])
        if op == "rename_folder":
            return server.rename_folder(m["user"], m["folder"], m["to"])
        if op == "folders":
            return server.folders(m["user"])
        if op == "append":
            return server.append(m["user"], m["folder"], b64(m["data"]), m.get("flags"), m.get("date"))
        if op == "append_file":
            return server.append_file(m["user"], m["folder"], m["path"])
        if op == "seed":
            msgs = m.get("messages")
            if msgs is not None:
                msgs = [dict(x, data=b64(x["data"])) if isinstance(x, dict) else {"data": b64(x)} for x in msgs]
            return server.seed(m["user"], m["folder"], int(m.get("count", 0)), msgs, m.get("flags"))
        if op == "flags":
            return server.flags(m["user"], m["folder"], m["uid"])
        if op == "set_flags":
            return server.set_flags(m["user"], m["folder"], m["uid"], m.get("flags") or [])
        if op == "expunge":
            return server.expunge(m["user"], m["folder"], m.get("uids") or [])
        if op == "count":
            return server.count(m["user"], m["folder"])
        if op == "uid_validity":
            return server.uid_validity(m["user"], m["folder"])
        if op == "set_uid_validity":
            return server.set_uid_validity(m["user"], m["folder"], m["value"])
        if op == "uids":
            return server.uids(m["user"], m["folder"])
        if op == "log":
            server.settle_log()
            return server.log_tail(int(m.get("bytes", 0)))
        raise ValueError("unknown op %r" % op)

    lay = LAYOUTS[args.layout]
    control.serve({"host": "localhost", "imap_port": server.imap_port, "imaps_port": server.imaps_port,
                   "layout": args.layout, "prefix": lay["prefix"], "separator": lay["separator"],
                   "dir": server.dir, "pid": os.getpid()},
                  dispatch, server.cleanup)


if __name__ == "__main__":
    main()
