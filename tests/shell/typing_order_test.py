"""Keys typed into our pages' fields reach the field they were typed into,
in the real application under Xvfb with openbox, with real key and pointer
events, however far behind the page's web process is: it is held back
(stopped) while the keys are typed and the next field clicked, as a loaded
machine holds it back during a sync, so the tests depend on no machine's
speed. A page of our own origin with two fields shows the order, and that no
key but the user's reaches the page's listeners. In the mail page, while a
sync of 200 messages runs, the account wizard's password and App Settings'
current and new master passwords each get every key typed at 5 keys a
second and followed at once by a click: proved with the real back end (the
wizard's account is saved only when its server takes the password, and the
master password changes only when the current one arrived whole, to the one
typed). With IBus running (GNOME's input method, which answers keys later):
keys typed while Pelago starts still unlock; the two fields' order is a
known fault there (a click goes ahead of keys the input method still has)."""
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import unittest
from contextlib import contextmanager

import desktop_support as ds
from window_test import (APP_BUILT, TITLEBAR, HeldFile, Session, StderrLines, api_post, refused_login,
                         returning_user, set_up_at_first_start)

# 20 characters each, on the display's US keyboard.
MASTER = "Tidal-Lantern-7Quay2"
NEW_MASTER = "Harbour-Gulls-88Kelp"
NEWCOMER = "bea@example.com"
NEWCOMER_PASSWORD = "Ferry-Tide-9Anchor3x"
KEYS_A_SECOND = 5

# Points of the window at its default size (1320 x 840), from its top-left corner.
ADD_ACCOUNT = (27, 328)       # the icon rail's "+"
SETTINGS = (27, 807)          # the icon rail's gear
SYNC_ACCOUNT = (237, 81)      # the first account's sync button in the sidebar
WIZARD_ICON = (440, 100)      # gold once the account wizard shows
WIZARD_PASSWORD = (657, 261)
IMAP_HOST = (535, 465)        # shown with the server fields
IMAP_PORT = (760, 465)
CONNECT = (715, 768)          # "Connect Email Account" with the server fields shown
CURRENT_MASTER = (675, 258)   # App Settings, Lock screen
NEW_MASTER_FIELD = (675, 322)
APPLY_LOCK = (345, 431)       # "Apply Lock Setting", drawn once App Settings has its data


def gold(colour):
    """The page's gold (buttons, the wizard's icon), not the dimmed or white page."""
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return r >= 0xb0 and r - b >= 0x40 and b <= g <= r


def web_processes(pid):
    """The web processes of the application `pid` (the mail page's among them)."""
    found = []
    for p in ds.descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(p)
        except OSError:
            pass
    return found


@contextmanager
def page_held_back(test, s):
    """The page's web processes stopped meanwhile: what reaches the window
    waits for them, as on a loaded machine."""
    held = web_processes(s.app.pid)
    test.assertTrue(held, "no web process")
    for p in held:
        os.kill(p, signal.SIGSTOP)
    try:
        yield
    finally:
        for p in held:
            os.kill(p, signal.SIGCONT)


class Ibus:
    """An IBus daemon of the test's own (no panel, no settings service) on a
    socket of its own, its engine the plain US keyboard; `env` points an
    application at it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelago-ibus-")
        address = "unix:path=" + os.path.join(self.dir, "bus")
        env = dict(os.environ, HOME=self.dir, IBUS_ADDRESS=address)
        self.proc = subprocess.Popen(["ibus-daemon", "--single", "--emoji-extension=disable", "--address=" + address],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

        def engine():
            # Without a display IBus leaves the keyboard's layout alone, and says it could not set it.
            subprocess.run(["ibus", "engine", "xkb:us::eng"], env=env, capture_output=True)
            asked = subprocess.run(["ibus", "engine"], env=env, capture_output=True, text=True)
            return asked.stdout.strip() == "xkb:us::eng"
        if not ds.eventually(engine, 30, 0.2):
            self.stop()
            raise AssertionError("IBus did not start")
        self.env = {"GTK_IM_MODULE": "ibus", "IBUS_ADDRESS": address}

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def accounts(data_dir):
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, "mail.sqlite"), uri=True, timeout=10)
    except sqlite3.Error:
        return []
    try:
        return [r[0] for r in db.execute("SELECT username FROM mail_accounts ORDER BY id")]
    except sqlite3.Error:
        return []
    finally:
        db.close()


class TwoFieldsTest(unittest.TestCase):
    """fields.html as the mail page, served by a stand-in at our API origin."""

    # Its two password fields, from the window's top-left corner.
    FIRST, SECOND = (250, TITLEBAR + 115), (250, TITLEBAR + 215)

    def keys_seen(self, s, ends):
        """The keys the page saw, in order, once it has seen End `ends` times;
        and the last record."""
        def done():
            seen = sorted((r for r in s.recorder.all() if "key" in r), key=lambda r: r["n"])
            return seen if [r["key"] for r in seen].count("End") >= ends else None
        seen = ds.eventually(done, 60)
        self.assertTrue(seen, "the page never saw the End key")
        return [r["key"] for r in seen], seen[-1]

    # What the application gets besides the display's own (an input method).
    ENV = {}
    # A key the page does not use, which the engine hands back to the window
    # while the click after it waits: typed once, not again.
    UNUSED = ["Escape"]

    def test_keys_before_and_after_a_click_reach_their_fields_and_only_they_reach_the_page(self):
        s = Session(1920, 1080, self.ENV, mail_page="fields.html")
        self.addCleanup(s.close)
        self.assertTrue(s.recorder.wait(60, ready=True), "the page did not load")
        with page_held_back(self, s):
            s.click(*self.FIRST)
            s.display.xdotool("type", "--delay", 1000 // KEYS_A_SECOND, "tidal lantern")
            for key in self.UNUSED:
                s.display.xdotool("key", key)
            s.click(*self.SECOND)
            s.display.xdotool("type", "--delay", 1000 // KEYS_A_SECOND, "quay")
        # An End once the page has caught up: what the window had before it came is in.
        s.display.xdotool("key", "End")
        self.keys_seen(s, 1)
        s.display.xdotool("key", "End")
        keys, last = self.keys_seen(s, 2)
        self.assertEqual(keys, list("tidal lantern") + self.UNUSED + list("quay") + ["End", "End"])
        self.assertEqual((last["first"], last["second"]), ("tidal lantern", "quay"))


@unittest.skipUnless(shutil.which("ibus-daemon"), "IBus is not installed")
class TwoFieldsWithIbusTest(TwoFieldsTest):
    """The same with IBus running: it hands some keys back to the window later.
    (A key that makes no text, Escape, then reaches the page twice whatever
    Pelago does: once as taken by the input method, once handed back.)"""

    UNUSED = []

    @unittest.skip("known fault: with IBus a key reaches the window only once the input method has answered, "
                   "and a click made meanwhile goes ahead of it; on a loaded machine keys then land in the next field")
    def test_keys_before_and_after_a_click_reach_their_fields_and_only_they_reach_the_page(self):
        super().test_keys_before_and_after_a_click_reach_their_fields_and_only_they_reach_the_page()

    @classmethod
    def setUpClass(cls):
        cls.ibus = Ibus()
        cls.ENV = cls.ibus.env

    @classmethod
    def tearDownClass(cls):
        cls.ibus.stop()

    @unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
    def test_keys_typed_while_pelago_starts_unlock_it(self):
        # The lock icon is held back: the keys come before the mail page has loaded.
        held = HeldFile(os.environ["PELAGO_APP_DIR"], "img/icon-192.png")
        self.addCleanup(held.close)
        env = dict(self.ENV, PELAGO_STARTUP_TRACE="1")
        s, data = returning_user(self, MASTER, held.base, env)
        stderr = StderrLines(s.app.stderr)
        self.assertTrue(ds.eventually(lambda: s.display.xdotool("getwindowfocus") == s.wid, 10))
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, MASTER)
        s.display.xdotool("key", "Return")
        held.release()
        self.assertTrue(ds.eventually(lambda: stderr.has("held-keys-handed"), 60), "the page never finished loading")
        self.assertFalse(stderr.has("held-keys-handed-not-kept"), "the keys typed while starting were not kept")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 60), "nobody signed in")


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class TypingWhileSyncingTest(unittest.TestCase):

    def setUp(self):
        ds.test_ca()
        self.dovecot = ds.Dovecot()
        self.addCleanup(self.dovecot.stop)
        self.reader = self.dovecot.cmd("add_user")
        self.dovecot.cmd("add_user", user=NEWCOMER, password=NEWCOMER_PASSWORD)
        # No name has an MX record: the wizard asks for the server at once.
        dns = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        dns.write("{}")
        dns.close()
        self.addCleanup(os.unlink, dns.name)
        self.s, self.port, self.data, owner = set_up_at_first_start(self, MASTER, {"PELAGO_DNS_OVERRIDE": dns.name})
        owner.post("mail.php", "save_account", {
            "email": self.reader + "@example.com", "label": self.reader, "host": "localhost",
            "port": self.dovecot.ready["imaps_port"], "ssl": 1, "validate_cert": 1, "username": self.reader,
            "password": "secret", "smtp_host": "localhost", "smtp_port": 465, "smtp_ssl": 1,
            "smtp_username": self.reader, "smtp_password": "secret", "sync_interval": 30})
        self.s.restart()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(self.s.display, self.s.wid), 90), "no lock screen")
        before = ds.signed_in_sessions(self.data)
        self.type(MASTER, 25)
        self.s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(self.data) - before, 60), "not signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(self.s.display, self.s.wid), 60), "still locked")

    def type(self, text, keys_a_second=KEYS_A_SECOND):
        self.s.display.xdotool("type", "--delay", 1000 // keys_a_second, text)

    def wait_gold(self, point, what):
        self.assertTrue(ds.eventually(lambda: gold(self.s.pixel(*point)), 60, 0.2), what)

    def sync_runs(self):
        """200 new messages on the server, and the sidebar's sync of the account."""
        self.dovecot.cmd("seed", user=self.reader, folder="INBOX", count=200)
        self.s.click(*SYNC_ACCOUNT)

    def test_keys_typed_then_a_click_at_once_all_reach_each_password_field(self):
        # The account wizard: the address, the server, then the password and Connect.
        self.sync_runs()
        self.s.click(*ADD_ACCOUNT)
        self.wait_gold(WIZARD_ICON, "the account wizard did not open")
        self.type(NEWCOMER, 25)
        self.s.display.xdotool("key", "Tab")
        self.wait_gold(CONNECT, "the wizard did not ask for the server")
        self.s.click(*IMAP_HOST)
        self.type("localhost", 25)
        self.s.click(*IMAP_PORT)
        self.s.display.xdotool("key", "ctrl+a")
        self.type(str(self.dovecot.ready["imaps_port"]), 25)
        with page_held_back(self, self.s):
            self.s.click(*WIZARD_PASSWORD)
            self.type(NEWCOMER_PASSWORD)
            self.s.click(*CONNECT)
        self.assertTrue(ds.eventually(lambda: NEWCOMER in accounts(self.data), 120, 0.5),
                        "the wizard's account was not saved: its password did not arrive whole")

        # App Settings, Lock screen: the current password, the new one, Apply.
        self.sync_runs()
        self.s.click(*SETTINGS)
        self.wait_gold(APPLY_LOCK, "App Settings did not show")
        with page_held_back(self, self.s):
            self.s.click(*CURRENT_MASTER)
            self.type(MASTER)
            self.s.click(*NEW_MASTER_FIELD)
        with page_held_back(self, self.s):
            self.type(NEW_MASTER)
            self.s.click(*APPLY_LOCK)
        self.assertTrue(ds.eventually(lambda: refused_login(self.port, MASTER), 120, 0.5),
                        "the master password did not change: the current one did not arrive whole")
        api_post(self.port, "auth.php", "login", {"password": NEW_MASTER})
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            self.s.display.screenshot(shot.replace(".png", "-typed-while-syncing.png"))


if __name__ == "__main__":
    unittest.main()
