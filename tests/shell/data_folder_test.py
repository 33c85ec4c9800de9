"""The data folder is ours all the way down, in the real application: a
folder another user planted in a data folder once open to all gets none of
our files, even while that user holds it open; a data folder the application
refuses, or an entry in it that the back end refuses, says why in the window
with the command that mends it, shown and copied exactly; and one behind a
link of the user's own is used."""
import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import desktop_support as ds
from window_test import APP_BUILT, Session, StderrLines, alive, is_php, returning_user, set_up_at_first_start

PASSWORD = "correct horse battery"

OTHER_USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]

# Run as the other user: opens the folder, says so, and at each line read
# answers what it lists through its own handle.
HOLDER = """
import json, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
for _ in sys.stdin:
    print(json.dumps(os.listdir(fd)), flush=True)
"""


@unittest.skipUnless(APP_BUILT and os.geteuid() == 0, "run layout not built, or no other user to plant as (needs root)")
class PlantedDataFolderTest(unittest.TestCase):

    def test_no_session_file_of_ours_goes_into_a_sessions_folder_another_user_planted(self):
        home = tempfile.mkdtemp(prefix="pelago-planted-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        data = os.path.join(home, "data", "com.pelago.mail")
        os.makedirs(data)
        for folder, mode in ((home, 0o755), (os.path.dirname(data), 0o755), (data, 0o777)):
            os.chmod(folder, mode)
        planted = os.path.join(data, "sessions")
        subprocess.run(OTHER_USER + ["mkdir", "-m", "0777", planted], check=True)
        holder = subprocess.Popen(OTHER_USER + ["/usr/bin/python3", "-c", HOLDER, planted],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "ready")
        planted_inode = os.stat(planted).st_ino

        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
                    executable=os.path.join(base, "pelago"), sites=None, home=home)
        self.addCleanup(s.close)
        token_file = os.path.join(data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60),
                        "the back end did not start")
        owner = ds.Api(port)
        with open(token_file) as f:
            owner.post("auth.php", "setup", {"password": "correct horse battery", "setup_token": f.read().strip()})
        self.assertTrue(ds.signed_in_sessions(data), "the set-up signed in no session of ours")

        holder.stdin.write("list\n")
        holder.stdin.flush()
        seen = json.loads(holder.stdout.readline())
        self.assertEqual([n for n in seen if n.startswith("sess_")], [], "the other user lists our session files")
        ours = os.lstat(planted)
        self.assertNotEqual(ours.st_ino, planted_inode, "the planted folder is still the session folder")
        self.assertEqual((stat.S_ISDIR(ours.st_mode), ours.st_uid, stat.S_IMODE(ours.st_mode)), (True, os.geteuid(), 0o700))
        aside = [n for n in os.listdir(data) if os.lstat(os.path.join(data, n)).st_ino == planted_inode]
        self.assertEqual(len(aside), 1, "the planted folder is kept aside")
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)

    def test_a_journal_another_user_planted_beside_the_cookie_store_gets_none_of_our_cookies(self):
        s, port, data, owner = set_up_at_first_start(self, PASSWORD)
        store = os.path.join(data, "cookies.sqlite")
        owner.post("auth.php", "toggle_login_requirement", {"require_login": False})
        self.assertTrue(ds.eventually(lambda: os.path.getsize(store) > 0, 30), "the engine made no cookie store")
        stop(s)

        # The data folder open to others once: another user gives the store's
        # journal a second name of a file of theirs, which they can read.
        for folder in (s.home, os.path.dirname(data), data):
            os.chmod(folder, 0o777)
        theirs_dir = tempfile.mkdtemp(prefix="pelago-theirs-")
        self.addCleanup(shutil.rmtree, theirs_dir, ignore_errors=True)
        os.chmod(theirs_dir, 0o777)
        theirs = os.path.join(theirs_dir, "journal")
        subprocess.run(OTHER_USER + ["sh", "-c", 'umask 0 && : > "$1" && ln "$1" "$2"', "-", theirs, store + "-journal"],
                       check=True)

        # The lock is off but this window never signed in: its sign-in keeps
        # the remember cookie in the store.
        s.app = ds.launch(s.display, s.env, s.executable)
        s.wid = s.display.window_id()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 60), "no lock screen")
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30), "the login did not sign in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30), "the lock screen stayed")
        self.assertEqual(os.path.getsize(theirs), 0, "the other user's file received pages of the cookie store")


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class DataFolderNotUtf8Test(unittest.TestCase):
    """A data folder whose path holds bytes that are not UTF-8 (a Latin-1
    folder name) is the user's: its store is opened, its cookies kept; and
    so is the application's own folder, installed under such a name."""

    def test_a_latin1_data_folder_opens_its_store_and_keeps_the_window_signed_in_there(self):
        home = tempfile.mkdtemp(prefix="pelago-latin1-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        data_home = os.path.join(home, os.fsdecode(b"donn\xe9es"))
        data = os.path.join(data_home, "com.pelago.mail")
        base = ds.run_base(os.environ["PELAGO_APP_DIR"], os.path.join(home, os.fsdecode(b"programmes \xe0 moi"), "pelago"))
        port = ds.free_port()
        # The engine's data folder named as the engine would make it, relative: in the folder the application runs in.
        stray = os.path.join(os.getcwd(), "pelago")
        stray_before = os.path.exists(stray)
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
                                 "XDG_DATA_HOME": data_home},
                    executable=os.path.join(base, "pelago"), sites=None, home=home, window_wait=90)
        self.addCleanup(s.close)

        # The store is made in that folder, and its password is set there.
        token_file = os.path.join(data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60),
                        "no back end in the data folder: %s" % os.listdir(home))
        owner = ds.Api(port)
        with open(token_file) as f:
            owner.post("auth.php", "setup", {"password": PASSWORD, "setup_token": f.read().strip()})
        owner.post("auth.php", "toggle_login_requirement", {"require_login": False})

        # Started again: the store in that folder asks for its password, which signs in.
        s.restart()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no lock screen")
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 30), "the store's password did not sign in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30), "the lock screen stayed")

        # The lock is off: the cookies the window kept in that folder sign it in at the next start.
        s.restart()
        before = ds.signed_in_sessions(data)
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 60),
                        "nothing kept in the data folder signed the page in")
        self.assertFalse(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 5), "the lock screen came back")
        self.assertGreater(os.path.getsize(os.path.join(data, "cookies.sqlite")), 0)
        # No folder of another name was made in its place; the pages' own data is beside it, not elsewhere.
        made = [os.path.join(root, n) for root, dirs, files in os.walk(home) for n in dirs + files if "\ufffd" in n]
        self.assertEqual(made, [])
        self.assertTrue(os.path.isdir(os.path.join(data_home, "pelago", "localstorage")))
        self.assertEqual(os.path.exists(stray), stray_before)


@unittest.skipUnless(APP_BUILT, "run layout with api.phar not built")
class RelativeDataHomeTest(unittest.TestCase):
    """An XDG_DATA_HOME that is not an absolute path is not a place to keep
    data (the rule of the XDG base folders says to ignore it): the data
    folder and the pages' own website data both go to the default place,
    none of it into whatever folder the application was started from."""

    def test_a_relative_data_home_puts_nothing_in_the_folder_the_application_started_in(self):
        home = tempfile.mkdtemp(prefix="pelago-relative-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        started_in = os.path.join(home, "started here")
        os.makedirs(started_in)
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(started_in)
        base = ds.run_base(os.environ["PELAGO_APP_DIR"])
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
                                 "XDG_DATA_HOME": "mail data"},
                    executable=os.path.join(base, "pelago"), sites=None, home=home, window_wait=90)
        self.addCleanup(s.close)
        share = os.path.join(home, ".local", "share")
        self.assertTrue(ds.eventually(lambda: os.path.exists(os.path.join(share, "com.pelago.mail", "setup-token.txt"))
                                      and ds.port_answers(port), 90), "no data folder at the default place")
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no set-up screen")
        self.assertTrue(ds.eventually(lambda: os.path.isdir(os.path.join(share, "pelago", "localstorage")), 30),
                        "the pages' website data is not beside the data folder: %s" % os.listdir(started_in))
        self.assertEqual(os.listdir(started_in), [])


NOBODY = 65534


def first_start_in(test, home):
    """The built application started with `home` as its home folder."""
    base = ds.run_base(os.environ["PELAGO_APP_DIR"])
    test.addCleanup(shutil.rmtree, base, ignore_errors=True)
    s = Session(1920, 1080, {"PELAGO_API_PORT": str(ds.free_port()), "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
                executable=os.path.join(base, "pelago"), sites=None, home=home, window_wait=90)
    test.addCleanup(s.close)
    return s


def new_home(test, name=""):
    """A home folder whose data folder is there, the user's own and private:
    (home, data folder); with `name`, the home is a folder of that name."""
    home = tempfile.mkdtemp(prefix="pelago-data-folder-")
    test.addCleanup(shutil.rmtree, home, ignore_errors=True)
    if name:
        home = os.path.join(home, name)
    data = os.path.join(home, "data", "com.pelago.mail")
    os.makedirs(data)
    os.chmod(data, 0o700)
    return home, data


@unittest.skipUnless(APP_BUILT and os.geteuid() == 0, "run layout not built, or no other user to give files to (needs root)")
class RefusedDataFolderTest(unittest.TestCase):
    """What the application refuses in its data folder, or the back end
    refuses in it, is said in the window, with what to do about it, never
    "starting" for ever; Try Again after the user mended it starts the
    application."""

    NOT_STARTED = "#f5e1dc"  # the box of our page saying the service could not start (light: a refused folder keeps no theme we read)

    def test_a_refused_data_folder_shows_why_and_try_again_starts_once_mended(self):
        def store(data):
            return os.path.join(data, "mail.sqlite")

        def plant_behind_link(data):
            real = data + ".restored"
            os.rename(data, real)
            os.symlink(real, data)
            os.chown(real, NOBODY, NOBODY)

        def run_shown_chown(data):
            # As the user would: the command the page showed, run as it reads (this test runs as root).
            subprocess.run(["sh", "-c", "chown -RH root: '%s'" % data], check=True)

        def plant_store(data):
            open(store(data), "w").close()
            os.chown(store(data), NOBODY, NOBODY)

        def lock(data):
            return os.path.join(data, "sessions", "sign-in.lock")

        def plant_lock(data):
            # As a copy made with `cp -al` and then made readable, or another user's.
            os.makedirs(os.path.dirname(lock(data)), mode=0o700)
            open(lock(data), "w").close()
            os.chown(lock(data), NOBODY, NOBODY)

        def run_copied(data):
            # The command as the page's Copy button put it on the clipboard,
            # run as it is by the user's shell (this test runs as root).
            s.display.xdotool("key", "shift+Tab")
            s.display.xdotool("key", "Return")
            copied = ds.eventually(lambda: read_clipboard(s.display).startswith("sudo "), 30)
            self.assertTrue(copied, "the Copy button copied nothing")
            subprocess.run(["bash", "-c", read_clipboard(s.display)[len("sudo "):]], check=True)
            s.display.xdotool("key", "Tab")

        def as_drawn(path):
            """A path as a page draws it: a byte that is not UTF-8 as U+FFFD."""
            return os.fsencode(path).decode("utf-8", "replace")

        latin1 = os.fsdecode(b"\xe9")

        # (name, home folder's name, plant, why, command, mend, refused by the back end)
        cases = [
            ("a data folder restored by another user", "", lambda data: os.chown(data, NOBODY, NOBODY),
             lambda data: "Pelago Mail's data folder %s belongs to another user (nobody)" % data,
             lambda data: "sudo chown -RH root: '%s'" % data, run_shown_chown, False),
            # The command shown mends the folder the link leads to, not the link.
            ("a data folder of another user behind a link of ours", "", plant_behind_link,
             lambda data: "Pelago Mail's data folder %s belongs to another user (nobody)" % data,
             lambda data: "sudo chown -RH root: '%s'" % data, run_shown_chown, False),
            # A path is shown and copied as it is: runs of spaces and a line break kept.
            ("a data folder of another user whose path has runs of spaces and a line break", "two  spaces\n  and a line",
             lambda data: os.chown(data, NOBODY, NOBODY),
             lambda data: "Pelago Mail's data folder %s belongs to another user (nobody)" % data,
             lambda data: "sudo chown -RH root: '%s'" % data, run_copied, False),
            # A path that is not UTF-8 is drawn with U+FFFD, and its command names its bytes, escaped.
            ("a data folder of another user whose path is not UTF-8", "donn" + latin1 + "es",
             lambda data: os.chown(data, NOBODY, NOBODY),
             lambda data: "Pelago Mail's data folder %s belongs to another user (nobody)" % as_drawn(data),
             lambda data: "sudo chown -RH root: $'%s'" % data.replace(latin1, "\\xe9"), run_copied, False),
            # The back end answers every request with its refusal, which the window shows.
            ("a store of another user", "", plant_store,
             lambda data: "The file %s belongs to another user (nobody)" % store(data),
             lambda data: "sudo chown root: '%s'" % store(data), lambda data: os.unlink(store(data)), True),
            ("a store of another user in a data folder whose path is not UTF-8", "donn" + latin1 + "es", plant_store,
             lambda data: "The file %s belongs to another user (nobody)" % as_drawn(store(data)),
             lambda data: "sudo chown root: $'%s'" % store(data).replace(latin1, "\\xe9"),
             lambda data: os.unlink(store(data)), True),
            ("a sign-in lock of another user", "", plant_lock,
             lambda data: "The file %s belongs to another user (nobody)" % lock(data),
             lambda data: "sudo chown root: '%s'" % lock(data), lambda data: os.unlink(lock(data)), True),
        ]
        for name, home_name, plant, why, command, mend, by_back_end in cases:
            with self.subTest(name):
                home, data = new_home(self, home_name)
                plant(data)
                s = first_start_in(self, home)
                stderr = StderrLines(s.app.stderr)
                shown = ds.eventually(lambda: s.pixel(660, 150) == self.NOT_STARTED, 90)
                shot = os.environ.get("PELAGO_SCREENSHOT")
                if not shown and shot:
                    s.display.screenshot(shot.replace(".png", "-refused-not-shown.png"))
                self.assertTrue(shown, "no page saying why: %s; the shell said: %s" % (s.pixel(660, 150), stderr.lines))
                if shot:
                    s.display.screenshot(shot.replace(".png", "-refused-%d.png" % [c[0] for c in cases].index(name)))
                text = ds.eventually(lambda: (lambda t: t if why(data) in t else None)(ds.page_text(s.display)), 30)
                self.assertTrue(text, "the page does not say why: %r" % ds.page_text(s.display))
                self.assertIn(command(data), text)
                if not by_back_end:
                    self.assertEqual([p for p in ds.descendants(s.app.pid) if is_php(p)], [], "a back end was started")
                mend(data)
                s.display.xdotool("key", "Return")
                self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90),
                                "Try Again did not start the application")
                self.assertEqual([n for n in os.listdir(data) if ".not-ours-" in n], [])
                s.close()

    def test_a_data_folder_behind_a_link_of_the_user_s_own_starts_to_the_set_up_screen(self):
        home = tempfile.mkdtemp(prefix="pelago-data-folder-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        moved = os.path.join(home, "other disk", "pelago")
        os.makedirs(moved)
        os.chmod(moved, 0o700)
        os.makedirs(os.path.join(home, "data"))
        data = os.path.join(home, "data", "com.pelago.mail")
        os.symlink(moved, data)
        s = first_start_in(self, home)
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no set-up screen")
        self.assertTrue(os.path.isfile(os.path.join(moved, "setup-token.txt")))
        self.assertTrue(os.path.islink(data))


@unittest.skipUnless(APP_BUILT and os.geteuid() == 0, "run layout not built, or no other user to give files to (needs root)")
class RefusalAfterWorkTest(unittest.TestCase):
    NOT_STARTED = RefusedDataFolderTest.NOT_STARTED

    def test_a_refusal_after_the_page_has_worked_leaves_the_page_and_what_was_typed(self):
        s, data = returning_user(self, PASSWORD)
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(s.display, s.wid), 90), "no lock screen")
        # The lock screen has had its answers; now another user's sign-in lock takes the place of ours.
        lock = os.path.join(data, "sessions", "sign-in.lock")
        if os.path.exists(lock):
            os.unlink(lock)
        open(lock, "w").close()
        os.chown(lock, NOBODY, NOBODY)
        log = ds.RequestLog(data)
        before = ds.signed_in_sessions(data)
        s.display.xdotool("type", "--delay", 40, PASSWORD)
        s.display.xdotool("key", "Return")
        refused = "The file %s belongs to another user" % lock
        shown = []

        def log_says_refused():
            shown.append(s.pixel(660, 150) == self.NOT_STARTED)
            with open(log.path, "rb") as f:
                return refused.encode() in f.read()
        self.assertTrue(ds.eventually(log_says_refused, 60), "the back end refused nothing")
        # Mended; the password typed is still in its field: Enter signs in.
        os.unlink(lock)
        s.display.xdotool("key", "Return")
        signed_in = ds.eventually(lambda: shown.append(s.pixel(660, 150) == self.NOT_STARTED)
                                  or ds.signed_in_sessions(data) - before, 60)
        self.assertTrue(signed_in, "what was typed was lost")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(s.display, s.wid), 30), "still locked")
        self.assertNotIn(True, shown, "the page was taken away")


def read_clipboard(display):
    out = subprocess.run(["/usr/bin/python3", "-c", ds.READ_CLIPBOARD], env=display.env, capture_output=True, text=True,
                         timeout=60)
    return out.stdout


def stop(s):
    php = ds.descendants(s.app.pid)
    s.app.terminate()
    s.app.wait(30)
    ds.eventually(lambda: not [p for p in php if alive(p)], 10)


if __name__ == "__main__":
    unittest.main()
