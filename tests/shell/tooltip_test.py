"""Tooltips of the real application under Xvfb with openbox: a button's
tooltip shows when the pointer rests on it, and a quick click that opens
compose over the button leaves no tooltip drawn over compose (the engine
hit-tests the pointer a little after it arrives, so the button's tooltip
would come after the click). The real `pelago` with its PHP back end and a
Dovecot account."""
import os
import shutil
import subprocess
import time
import unittest

import desktop_support as ds
from window_test import Session

APP_DIR = os.environ.get("PELAGO_APP_DIR", "")
PASSWORD = "correct horse battery"
# At the window's default size (1320 x 840): the icon rail's compose button
# (titled "Compose New Message"), an empty place of the rail below its
# buttons, and compose's Bold button once compose is open.
COMPOSE_BUTTON = (28, 71)
RAIL_GAP = (28, 560)
BOLD_BUTTON = (282, 311)


def tooltips_shown(display):
    """How many tooltip windows are mapped on the display."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=display.env, capture_output=True, text=True).stdout
    shown = 0
    for line in out.splitlines():
        wid = line.strip().split(" ")[0]
        if not wid.startswith("0x"):
            continue
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], env=display.env,
                              capture_output=True, text=True).stdout
        if "_NET_WM_WINDOW_TYPE_TOOLTIP" not in kind:
            continue
        state = subprocess.run(["xwininfo", "-id", wid], env=display.env, capture_output=True, text=True).stdout
        shown += "IsViewable" in state
    return shown


@unittest.skipUnless(os.path.exists(os.path.join(APP_DIR, "dist", "api.phar")), "run layout with api.phar not built")
class TooltipTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        ds.test_ca()
        cls.dovecot = ds.Dovecot()
        cls.user = cls.dovecot.cmd("add_user")
        cls.base = ds.run_base(APP_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        port = ds.free_port()
        self.s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(self.base, "pelago"), sites=None)
        self.addCleanup(self.s.close)
        data = os.path.join(self.s.home, "data", "com.pelago.mail")
        token_file = os.path.join(data, "setup-token.txt")
        self.assertTrue(ds.eventually(lambda: os.path.exists(token_file) and ds.port_answers(port), 60))
        with open(token_file) as f:
            token = f.read().strip()
        api = ds.Api(port)
        api.post("auth.php", "setup", {"password": PASSWORD, "setup_token": token})
        api.post("mail.php", "save_account", {
            "email": self.user + "@example.com", "label": self.user, "host": "localhost",
            "port": self.dovecot.ready["imaps_port"], "ssl": 1, "validate_cert": 1, "username": self.user,
            "password": "secret", "smtp_host": "localhost", "smtp_port": 25, "smtp_ssl": 0})
        # The page may have asked before the set-up above and show the set-up screen, which looks alike: start again.
        self.s.restart()
        self.assertTrue(ds.eventually(lambda: ds.lock_screen_shown(self.s.display, self.s.wid), 90), "no lock screen")
        before = ds.signed_in_sessions(data)
        self.s.display.xdotool("type", "--delay", 40, PASSWORD)
        self.s.display.xdotool("key", "Return")
        self.assertTrue(ds.eventually(lambda: ds.signed_in_sessions(data) - before, 60), "not signed in")
        self.assertTrue(ds.eventually(lambda: not ds.lock_screen_shown(self.s.display, self.s.wid), 60), "still locked")

    def rest_on(self, spot, click=False):
        """Moves the pointer away, then onto `spot` (clicking at once when asked)."""
        self.s.display.xdotool("mousemove", *self.s.at(*RAIL_GAP))
        self.assertTrue(ds.eventually(lambda: tooltips_shown(self.s.display) == 0, 30), "a tooltip stays")
        x, y = self.s.at(*spot)
        self.s.display.xdotool("mousemove", x, y, *(["click", 1] if click else []))

    def test_a_quick_click_that_opens_compose_leaves_no_tooltip_over_it(self):
        # A rest on the button shows its tooltip: how long that takes here bounds the wait below.
        rail = self.s.pixel(*RAIL_GAP)
        self.rest_on(COMPOSE_BUTTON)
        started = time.monotonic()
        self.assertTrue(ds.eventually(lambda: tooltips_shown(self.s.display) == 1, 60), "no tooltip on a rest")
        delay = time.monotonic() - started

        self.rest_on(COMPOSE_BUTTON, click=True)
        # Compose is open when its backdrop dims the rail.
        self.assertTrue(ds.eventually(lambda: self.s.pixel(*RAIL_GAP) != rail, 60), "compose did not open")
        self.assertFalse(ds.eventually(lambda: tooltips_shown(self.s.display) > 0, max(3 * delay, 3.0)),
                         "a tooltip shows over compose")
        self.s.display.screenshot(os.path.join(ds.REPO, "build", "test-screenshots", "tooltip-after-quick-click.png"))

        # Moved on, the pointer gets tooltips again: compose's Bold button.
        self.rest_on(BOLD_BUTTON)
        self.assertTrue(ds.eventually(lambda: tooltips_shown(self.s.display) == 1, 60), "no tooltip in compose")


if __name__ == "__main__":
    unittest.main()
