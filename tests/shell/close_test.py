"""What the shell asks a page before the page or the window goes, under Xvfb
with openbox: a tab left is unloaded only once its page agrees (a page that
says stay is kept, hidden, with its input, and nothing is shown for it),
a view loaded again takes the keys, and the window's close (the window
manager's, the caption button's, an exit signal's) waits for the mail page,
which keeps what was typed, but never for ever. The asking is proven with
fixture pages; what the mail page keeps, with the real application, its PHP
back end and a Dovecot account."""
import os
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest

import desktop_support as ds
from window_test import BLUE, RED, Session, processes_running

APP_DIR = os.environ.get("PELAGO_APP_DIR", "")
PELAGO_TAB, AI_TAB = (202, 19), (405, 19)


def window_manager_close(s):
    """The window manager's close (WM_DELETE_WINDOW), as its title bar's X sends it."""
    subprocess.run(["wmctrl", "-i", "-c", s.wid], env=s.display.env, check=True)


def caption_close(s):
    """The shell page's own close button."""
    x, y, w, _ = s.geometry()
    s.display.xdotool("mousemove", x + w - 23, y + 19)
    time.sleep(0.2)
    s.display.xdotool("click", 1)


def still_running(app, seconds):
    """Whether the application is still running after `seconds`."""
    try:
        app.wait(seconds)
        return False
    except subprocess.TimeoutExpired:
        return True


def kill_tree(pid):
    for p in [pid] + list(ds.descendants(pid)):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


class AskedBeforeGoingTest(unittest.TestCase):
    """Fixture pages (held.html) for both the mail page and the AI page."""

    def setUp(self):
        self.s = Session(1920, 1080, mail_page="held.html", ai_page="held.html")
        self.addCleanup(self.s.close)
        self.r = self.s.recorder
        self.assertTrue(self.r.wait(where="loaded", page="mail"), self.r.all())
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 15))

    def key(self, key, page):
        """Presses `key` without clicking anywhere first: it must reach `page`."""
        count = len(self.r.find(where="key", key=key, page=page))
        self.s.display.xdotool("key", key)
        self.assertTrue(ds.eventually(lambda: len(self.r.find(where="key", key=key, page=page)) > count, 15),
                        (key, page, self.r.all()))

    def show(self, tab, colour):
        self.s.click(*tab)
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == colour, 15), (tab, self.s.pixel(600, 400)))

    def ai_loads(self):
        return len(self.r.find(where="loaded", page="ai"))

    def test_a_tab_left_is_unloaded_only_once_its_page_agrees_and_a_view_loaded_again_takes_the_keys(self):
        self.show(AI_TAB, BLUE)
        self.assertTrue(ds.eventually(lambda: self.ai_loads() == 1, 15), self.r.all())
        self.key("h", "ai")  # the page's first showing takes the keys; it now holds input
        # Left: the page is asked and says stay, so it stays loaded, hidden.
        self.show(PELAGO_TAB, RED)
        self.assertTrue(self.r.wait(where="asked", page="ai", holding=True), self.r.all())
        # Shown again: the same page with its input, and no dialog over it.
        self.show(AI_TAB, BLUE)
        time.sleep(1)
        self.assertEqual(self.s.pixel(600, 400), BLUE)
        self.assertEqual(self.ai_loads(), 1, self.r.all())
        self.key("u", "ai")
        # Left with nothing held: it agrees and goes; shown again it loads anew and takes the keys.
        self.show(PELAGO_TAB, RED)
        self.assertTrue(self.r.wait(where="asked", page="ai", holding=False), self.r.all())
        self.show(AI_TAB, BLUE)
        self.assertTrue(ds.eventually(lambda: self.ai_loads() == 2, 15), self.r.all())
        self.key("z", "ai")

    def test_a_close_the_mail_page_holds_waits_until_it_asks_for_the_close_itself(self):
        self.key("h", "mail")
        self.show(AI_TAB, BLUE)
        window_manager_close(self.s)
        self.assertEqual(self.r.wait(where="asked", page="mail"),
                         [{"where": "asked", "why": "pelago:window-closing", "holding": True, "page": "mail"}])
        # The window stays, with the mail page brought up to say why.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(600, 400) == RED, 15), self.s.pixel(600, 400))
        self.assertTrue(still_running(self.s.app, 3))
        # Its own close_window, once it let go, closes the window.
        self.s.display.xdotool("key", "c")
        self.assertEqual(self.s.app.wait(60), 0)

    def test_a_close_waits_for_no_page_that_agrees_or_never_answers(self):
        """Each way the user closes the window, with the mail page agreeing
        at once, then with its answer hanging."""
        for name, close in (("window manager", window_manager_close), ("caption button", caption_close)):
            with self.subTest(name):
                if self.s.app.poll() is not None:
                    self.setUp()
                close(self.s)
                self.assertEqual(self.s.app.wait(60), 0, name)
        self.setUp()
        self.key("w", "mail")
        window_manager_close(self.s)
        self.assertTrue(self.r.wait(where="asked", page="mail"), self.r.all())
        # The page's answer never comes: the window goes after the shell's limit.
        self.assertEqual(self.s.app.wait(60), 0)

    def test_a_restart_whose_close_the_mail_page_held_is_not_done_at_a_later_quit(self):
        exe = os.path.realpath(os.path.join(self.s.home, "base", "pelago"))
        started = []
        self.addCleanup(lambda: [kill_tree(p) for p in started])
        self.key("h", "mail")
        self.key("r", "mail")  # a restart, whose close the page holds ("Keep writing")
        self.assertTrue(self.r.wait(where="asked", page="mail", why="pelago:window-closing"), self.r.all())
        self.assertTrue(still_running(self.s.app, 2))
        # Later the user quits in the ordinary way: the application ends, and stays ended.
        self.s.display.xdotool("key", "c")
        self.assertEqual(self.s.app.wait(60), 0)
        started += ds.eventually(lambda: [p for p in processes_running(exe) if p != self.s.app.pid], 10) or []
        self.assertEqual(started, [], "the held restart was carried out at the later quit")

    def test_at_the_session_end_the_mail_page_is_told_and_a_held_close_still_ends(self):
        self.key("h", "mail")
        os.kill(self.s.app.pid, signal.SIGTERM)
        self.assertEqual(self.r.wait(where="asked", page="mail"),
                         [{"where": "asked", "why": "pelago:session-ending", "holding": True, "page": "mail"}])
        # Held, and never asked for again: the session's end does not wait for ever.
        self.assertEqual(self.s.app.wait(60), 0)


# ---- the real application -------------------------------------------------------

PASSWORD = "correct horse battery"
# At the window's default size (1320 x 840): the icon rail's compose button, the
# compose dialog's Subject field, its editor, and its Save Draft button.
COMPOSE, SUBJECT, BODY, SAVE_DRAFT = (27, 70), (369, 269), (623, 480), (771, 770)
# A plain point of the icon rail, below its buttons, outside compose.
RAIL = (27, 700)


def drafts(data_dir):
    """(subject, text with its white space made single) of every stored
    draft, read from the store itself."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, "mail.sqlite"), uri=True)
    try:
        rows = db.execute("SELECT subject, body_text FROM drafts ORDER BY id").fetchall()
    finally:
        db.close()
    return [(subject, " ".join(text.split())) for subject, text in rows]


@unittest.skipUnless(os.path.exists(os.path.join(APP_DIR, "dist", "api.phar")), "run layout with api.phar not built")
class TypedTextKeptTest(unittest.TestCase):
    """Set up with an account on a real Dovecot; each case writes a message in
    compose, closes the window one way, and reads the store."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = ds.Dovecot()
        cls.user = cls.dovecot.cmd("add_user")
        cls.base = ds.run_base(APP_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def start(self):
        """A new home, set up with the account; the window shows the mail
        page unlocked. The caller closes it."""
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(self.base, "pelago"),
                    sites=None)
        try:
            self.set_up(s, port)
        except BaseException:
            s.close()
            raise
        return s

    def set_up(self, s, port):
        s.data = os.path.join(s.home, "data", "com.pelago.mail")
        token_file = os.path.join(s.data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60))
        with open(token_file) as f:
            token = f.read().strip()
        api = ds.Api(port)
        api.post("auth.php", "setup", {"password": PASSWORD, "setup_token": token})
        api.post("mail.php", "save_account", {
            "email": self.user + "@example.com", "label": self.user, "host": "localhost",
            "port": self.dovecot.ready["imaps_port"], "ssl": 1, "validate_cert": 1, "username": self.user,
            "password": "secret", "smtp_host": "localhost"})
        s.restart()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no lock screen")
        before = ds.signed_in_sessions(s.data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(s.data) - before, 60), "not signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 60), "still locked")

    def write(self, s, subject, body, save_first):
        """Opens compose and writes; with save_first, Save Draft is clicked
        and " PS: bring the map." added after it."""
        def type_text(text):
            # Keys and the clicks after them reach the page in the order sent.
            s.display.xdotool("type", "--delay", 30, text)
        # Compose is open (its Subject field drawn where the list was) before
        # the keys for its To field, which has the focus, are sent.
        under = s.pixel(*SUBJECT)
        s.click(*COMPOSE)
        self.assertTrue(ds.eventually(lambda: s.pixel(*SUBJECT) != under, 30), "compose did not open")
        type_text("friend@example.com")
        s.click(*SUBJECT)
        type_text(subject)
        s.click(*BODY)
        type_text(body)
        if save_first:
            s.click(*SAVE_DRAFT)
            self.assertTrue(ds.eventually(lambda: drafts(s.data) == [(subject, body)], 30), drafts(s.data))
            s.click(*BODY)
            s.display.xdotool("key", "ctrl+End")
            type_text(" PS: bring the map.")

    def screenshot(self, s, name):
        shot = os.environ.get("PELAGO_SCREENSHOT")
        if shot:
            s.display.screenshot(shot.replace(".png", "-%s.png" % name))

    def test_typed_text_survives_every_close_of_the_window(self):
        cases = [
            ("window manager", window_manager_close, True),
            ("caption button", caption_close, True),
            ("session end", lambda s: os.kill(s.app.pid, signal.SIGTERM), False),
        ]
        for name, close, save_first in cases:
            with self.subTest(name):
                s = self.start()
                try:
                    self.write(s, "Map", "Meet at the harbour.", save_first)
                    self.screenshot(s, "before-close-" + name.replace(" ", "-"))
                    close(s)
                    self.assertEqual(s.app.wait(60), 0, name)
                    body = "Meet at the harbour." + (" PS: bring the map." if save_first else "")
                    # One draft: the saved one, updated.
                    self.assertEqual(drafts(s.data), [("Map", body)], name)
                finally:
                    s.close()

    def test_a_draft_the_back_end_refuses_is_the_users_to_discard(self):
        s = self.start()
        self.addCleanup(s.close)
        self.write(s, "Lost", "Written to a store that refuses it.", False)
        # The store refuses every new draft (as a full disk would).
        db = sqlite3.connect(os.path.join(s.data, "mail.sqlite"))
        db.execute("CREATE TRIGGER refuse_drafts BEFORE INSERT ON drafts BEGIN SELECT RAISE(ABORT, 'disk full'); END")
        db.commit()
        db.close()
        # The question's backdrop dims the icon rail: its keys go to it once drawn.
        rail = s.pixel(*RAIL)
        window_manager_close(s)
        self.assertTrue(ds.eventually(lambda: s.pixel(*RAIL) != rail, 30), "no question drawn")
        self.assertTrue(still_running(s.app, 8), "closed without asking")
        self.screenshot(s, "close-asked")
        # Escape: "Keep writing". The window stays with the message.
        s.display.xdotool("key", "Escape")
        self.assertTrue(ds.eventually(lambda: s.pixel(*RAIL) == rail, 30), "the question stayed")
        self.assertTrue(still_running(s.app, 3))
        # Asked again, the other button: "Discard".
        window_manager_close(s)
        self.assertTrue(ds.eventually(lambda: s.pixel(*RAIL) != rail, 30), "not asked again")
        s.display.xdotool("key", "Tab")
        s.display.xdotool("key", "Return")
        self.assertEqual(s.app.wait(60), 0)
        self.assertEqual(drafts(s.data), [])


if __name__ == "__main__":
    unittest.main()
