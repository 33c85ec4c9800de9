"""Background sync of the real application under Xvfb with openbox: with no
click, mail another client put in the INBOX reaches the store and the mail
page (which tells of it by a desktop notification) after the lock screen is
unlocked, after a log-out and log-in, and after the watchdog replaced a killed
API server; a message sent later leaves for the SMTP server at its time, not
before. The real `pelago` with its PHP back end (API server and sync worker,
no stand-in), a Dovecot account and the SMTP test server."""
import base64
import email
import email.header
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import desktop_support as ds
from window_test import Session

HERE = os.path.dirname(os.path.abspath(__file__))
APP_DIR = os.environ.get("PELAGO_APP_DIR", "")
PASSWORD = "correct horse battery"
SENDER = "Ada Harbour"
# At the window's default size (1320 x 840): the icon rail's lock button (log out).
LOCK_BUTTON = (27, 704)
# The worker's INBOX interval for the account, in seconds: one job every cycle.
SYNC_INTERVAL = 3
# Generous: a loaded 2-core machine, the page's poll every 15 s, and the
# worker's outbox pass, which runs at its start and then every five minutes.
ARRIVAL_S = 120
OUTBOX_S = 420


def message(subject):
    return ("From: %s <ada@example.org>\r\nTo: reader@example.com\r\nSubject: %s\r\n"
            "Date: Mon, 3 Jun 2024 09:00:00 +0000\r\nMessage-ID: <%s@example.org>\r\n\r\n"
            "Written by another client.\r\n" % (SENDER, subject, subject.replace(" ", "."))).encode()


def b64(data):
    return base64.b64encode(data).decode()


def store_rows(data_dir, sql, args=()):
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, "mail.sqlite"), uri=True, timeout=10)
    except sqlite3.Error:
        return []
    try:
        return db.execute(sql, args).fetchall()
    except sqlite3.Error:  # not made yet, or busy past the time-out: asked again
        return []
    finally:
        db.close()


def log_tail(path, size=3000):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


@unittest.skipUnless(os.path.exists(os.path.join(APP_DIR, "dist", "api.phar")), "run layout with api.phar not built")
class BackgroundSyncTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        ds.test_ca()
        cls.notices = tempfile.mktemp(prefix="pelago-notices-")
        cls.service = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "support", "notification_service.py"),
                                        cls.notices], stdout=subprocess.PIPE, text=True)
        assert cls.service.stdout.readline().strip() == "ready"
        cls.dovecot = ds.Dovecot()
        cls.user = cls.dovecot.cmd("add_user")
        cls.smtp = ds.Controlled("smtp_server.py")
        cls.base = ds.run_base(APP_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.smtp.stop()
        cls.dovecot.stop()
        cls.service.terminate()
        cls.service.wait()
        if os.path.exists(cls.notices):
            os.unlink(cls.notices)
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.port = ds.free_port()
        self.s = Session(1920, 1080, {"PELAGO_API_PORT": str(self.port)},
                         executable=os.path.join(self.base, "pelago"), sites=None)
        self.addCleanup(self.s.close)
        self.data = os.path.join(self.s.home, "data", "com.pelago.mail")

    # ---- steps a user takes ------------------------------------------------------

    def set_up(self):
        """The first start's set-up through the API with its token: the
        master password and the account, whose INBOX is cached once so the
        page has no first sync of its own to do. Then a new start."""
        token_file = os.path.join(self.data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(self.port), 60))
        with open(token_file) as f:
            token = f.read().strip()
        self.api = ds.Api(self.port)
        self.api.post("auth.php", "setup", {"password": PASSWORD, "setup_token": token})
        self.api.post("mail.php", "save_account", {
            "email": self.user + "@example.com", "label": self.user, "host": "localhost",
            "port": self.dovecot.ready["imaps_port"], "ssl": 1, "validate_cert": 1, "username": self.user,
            "password": "secret", "smtp_host": "localhost", "smtp_port": self.smtp.ready["starttls_port"],
            "smtp_ssl": 0, "smtp_username": "user", "smtp_password": "secret", "sync_interval": SYNC_INTERVAL})
        self.dovecot.cmd("append", user=self.user, folder="INBOX", data=b64(message("Welcome aboard")))
        self.api.post("mail.php", "sync", {"folder": "INBOX"})
        self.assertTrue(self.cached("Welcome aboard"))
        self.s.restart()

    def unlock(self):
        """Types the master password into the lock screen, with no click."""
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(self.s.display, self.s.wid), 90), "no lock screen")
        before = ds.signed_in_sessions(self.data)
        self.s.display.xdotool("type", "--delay", 40, PASSWORD)
        self.s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(self.data) - before, 60), "not signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(self.s.display, self.s.wid), 60),
                        "still locked")

    def log_out(self):
        """The rail's lock button; a loaded machine may still be drawing the
        page when the first click comes, so it is clicked until the lock
        screen is up."""
        def clicked():
            self.s.click(*LOCK_BUTTON)
            return ds.eventually(lambda: ds.lock_screen_shown(self.s.display, self.s.wid), 10)
        self.assertTrue(ds.eventually(clicked, 60, 0), "the lock button did not lock")

    def replace_server(self):
        """SIGKILL to the API server's group leader; the watchdog starts a new one."""
        killed = self.server_pid()
        os.kill(killed, signal.SIGKILL)
        self.assertTrue(ds.eventually(lambda: self.server_pid() not in (None, killed) and ds.port_answers(self.port),
                                      120), "no new server")

    # ---- what is seen --------------------------------------------------------------

    def server_pid(self):
        try:
            with open(os.path.join(self.data, "php-server.pid"), "rb") as f:
                return int(f.read().split(b"\n", 1)[0])
        except (OSError, ValueError):
            return None

    def cached(self, subject):
        return store_rows(self.data, "SELECT uid FROM cached_headers WHERE folder = 'INBOX' AND subject = ?", (subject,))

    def worker_events(self, subject):
        """The sync worker's new-mail events (the page's own sync writes none)."""
        return store_rows(self.data, "SELECT uid FROM mail_sync_events WHERE subject = ?", (subject,))

    def notified(self, subject):
        try:
            with open(self.notices) as f:
                shown = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [n for n in shown if n["summary"] == SENDER and n["body"] == "%s — %s" % (subject, self.user)]

    def arrives(self, subject):
        """Another client puts a message in the INBOX; without a click it
        reaches the cache through the worker, and the mail page shows it."""
        uid = self.dovecot.cmd("append", user=self.user, folder="INBOX", data=b64(message(subject)))
        why = lambda: "%s\nworker.log:\n%s" % (subject, log_tail(os.path.join(self.data, "worker.log")))  # noqa: E731
        self.assertTrue(ds.eventually(lambda: self.worker_events(subject), ARRIVAL_S, 0.5), why())
        self.assertEqual(self.cached(subject), [(str(uid),)], subject)
        self.assertTrue(ds.eventually(lambda: self.notified(subject), ARRIVAL_S, 0.5), why())

    def received(self):
        """(recipients, subject, when received) of what the SMTP server got."""
        out = []
        for m in self.smtp.cmd("messages"):
            raw = email.message_from_bytes(base64.b64decode(m["data_b64"]))
            subject = str(email.header.make_header(email.header.decode_header(raw["Subject"] or "")))
            out.append((m["rcpt_tos"], subject, m["received_at"]))
        return out

    def test_new_mail_arrives_and_mail_sent_later_leaves_without_a_click(self):
        self.set_up()
        self.unlock()
        # A session belongs to one start: this client signs in again at the new one.
        self.api.post("auth.php", "login", {"password": PASSWORD})
        at = int(time.time()) + 20
        self.api.post("mail.php", "queue_mail", {
            "to": "friend@example.net", "subject": "Harbour at noon", "body_text": "See you there.",
            "body_html": "<p>See you there.</p>",
            "scheduled_at": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at))})
        self.arrives("Tide tables")
        # The worker sends at its start and then every five minutes: the log-in
        # after the message's time starts a new one.
        ds.eventually(lambda: time.time() > at + 1, 30, 0.5)
        self.log_out()
        self.unlock()
        self.arrives("Ferry times")
        self.replace_server()
        self.arrives("Lighthouse hours")
        # The message sent later: gone, and not before its time.
        self.assertTrue(ds.eventually(self.received, OUTBOX_S, 1), log_tail(os.path.join(self.data, "worker.log")))
        [(to, subject, when)] = self.received()
        self.assertEqual((to, subject), (["friend@example.net"], "Harbour at noon"))
        self.assertGreaterEqual(when, at)


if __name__ == "__main__":
    unittest.main()
