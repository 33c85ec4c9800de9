"""The lock screen's setting across restarts of the real application: with
the lock off, the window's kept cookies sign the mail page in at the next
start; with it on, nothing the window kept opens mail, and a local program
without the window's credential gets 401 either way."""
import json
import os
import shutil
import sqlite3
import stat
import unittest
import urllib.error
import urllib.request

import desktop_support as ds
from window_test import APP_BUILT, Session, alive, set_up_at_first_start

PASSWORD = "correct horse battery"


def status(port, cookies=None):
    """The API's answer to a mail request sent with these cookies alone."""
    req = urllib.request.Request("http://127.0.0.1:%d/api/mail.php?action=list_accounts" % port)
    if cookies:
        req.add_header("Cookie", "; ".join("%s=%s" % kv for kv in cookies.items()))
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.status
    except urllib.error.HTTPError as e:
        return e.code


def switch_lock_off(port, cookies):
    """The lock switch asked by a plain client with these cookies: status and error."""
    req = urllib.request.Request("http://127.0.0.1:%d/api/auth.php?action=toggle_login_requirement" % port,
                                 data=json.dumps({"require_login": False}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    if cookies:
        req.add_header("Cookie", "; ".join("%s=%s" % kv for kv in cookies.items()))
    try:
        with urllib.request.urlopen(req, timeout=60) as res:
            return res.status, json.loads(res.read()).get("error")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read()).get("error")


def kept_cookies(path, port):
    """The cookies the window keeps for our server, read from its store."""
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        rows = db.execute("SELECT name, value FROM moz_cookies WHERE host IN ('127.0.0.1', 'localhost')").fetchall()
    return dict(rows)


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class LockAcrossRestartsTest(unittest.TestCase):

    def stop(self, s):
        php = ds.descendants(s.app.pid)
        s.app.terminate()
        s.app.wait(30)
        self.assertTrue(ds.eventually(lambda: not [p for p in php if alive(p)], 10), "the back end outlived the window")

    def start(self, s):
        s.app = ds.launch(s.display, s.env, s.executable)
        s.wid = s.display.window_id()
        self.assertTrue(s.wid, "the window did not appear")

    def shot(self, s, name):
        path = os.environ.get("PELAGO_SCREENSHOT")
        if path:
            s.display.screenshot(path.replace(".png", name))

    def test_the_switched_off_lock_stays_off_and_with_the_lock_on_nothing_kept_opens_mail(self):
        s, port, data, owner = set_up_at_first_start(self, PASSWORD)
        store = os.path.join(data, "cookies.sqlite")
        owner.post("auth.php", "toggle_login_requirement", {"require_login": False})
        self.stop(s)
        self.start(s)

        # The lock is off, but this window was never signed in: it asks once.
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no lock screen")
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30), "the login did not sign in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30), "the lock screen stayed")

        # Lock off, restart: the kept cookie signs the page in and no lock screen shows.
        self.stop(s)
        before = ds.signed_in_sessions(data)
        self.start(s)
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 60),
                        "nothing kept signed the page in after the restart")
        shown = ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 5)
        self.shot(s, "-lock-off-restarted.png")
        self.assertFalse(shown, "the lock screen came back with the lock off")
        self.assertEqual(stat.S_IMODE(os.stat(store).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)
        self.assertIn("pelago_remember", kept_cookies(store, port))
        self.assertEqual(status(port), 401, "a local program without the credential")

        # The lock switched on in the store, the window's cookies left as they
        # are: at the next start they open nothing.
        self.stop(s)
        with sqlite3.connect(os.path.join(data, "mail.sqlite")) as db:
            db.execute("UPDATE app_users SET require_login = 1")
        before = ds.signed_in_sessions(data)
        self.start(s)
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no lock screen with the lock on")
        self.shot(s, "-lock-on-restarted.png")
        self.assertEqual(ds.signed_in_sessions(data) - before, set(), "a kept cookie signed the page in")
        kept = kept_cookies(store, port)
        self.assertIn("pelago_remember", kept)
        # Sessions and what unwraps their key live for one run only: the
        # data folder alone never gives the key while the lock is on.
        self.assertNotIn("PHPSESSID", kept)
        self.assertNotIn("pelago_sk", kept)
        self.assertEqual(status(port, kept), 401, "the window's kept cookies")
        self.assertEqual(status(port), 401, "a local program without the credential")

        # Signed in with the lock on, the application running: every cookie
        # the window keeps on disk (a copy of the data folder has them too),
        # replayed by a plain client, opens nothing and switches nothing.
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30), "the login did not sign in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30), "the lock screen stayed")
        self.shot(s, "-lock-on-signed-in.png")
        kept = kept_cookies(store, port)
        self.assertEqual(status(port, kept), 401, "the cookies kept on disk, lock on and signed in: %s" % sorted(kept))
        self.assertEqual(switch_lock_off(port, kept), (400, "Unauthorized."), "the lock switch with the kept cookies")
        with sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "mail.sqlite"), uri=True) as db:
            self.assertEqual(db.execute("SELECT require_login FROM app_users").fetchone(), (1,))


if __name__ == "__main__":
    unittest.main()
