"""The desktop application as the benchmarks drive it under Xvfb: a private
Dovecot, the application started from a base folder of the build with a
throw-away home, a small client of its API server, the first start's set-up,
and the proofs a step reads from the window and the data folder."""
import os
import signal
import subprocess
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "shell"))
import desktop_support as ds  # noqa: E402

APP = os.path.join(REPO, "build", "app")
SHELL = os.path.join(REPO, "build", "cmake", "shell")
IDENTIFIER = "com.pelago.mail"
PASSWORD = "correct horse battery"

# Places in the window, from its top-left corner (the window opens at its
# default size, 1320 x 840, so the page lays out the same each run).
LIST_ROWS = (280, 225, 290, 110)  # the list's first two rows
PARKED = (900, 19)                # the title bar's empty middle
STEP_TIMEOUT = 90                 # seconds a step may take on a loaded machine


def built():
    return os.path.exists(os.path.join(APP, "dist", "api.phar")) and os.path.exists(os.path.join(SHELL, "pelago"))


descendants = ds.descendants
Api, Dovecot = ds.Api, ds.Dovecot


# ---- the application -----------------------------------------------------------

class App:
    def __init__(self, display, home, port, sibling_url, log=None):
        self.display, self.home, self.port = display, home, port
        self.base = os.path.join(home, "base")
        if not os.path.isdir(self.base):
            ds.run_base(APP, self.base)
        env = dict(display.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), PELAGO_API_PORT=str(port),
                   PELAGO_REPORT_URL="https://127.0.0.1:9/error-report.php", PELAGO_SIBLING_URL=sibling_url)
        out = open(log, "a") if log else subprocess.DEVNULL
        self.launched = time.monotonic_ns()
        self.proc = subprocess.Popen([os.path.join(self.base, "pelago")], env=env, stdout=out, stderr=out,
                                     start_new_session=True)
        if log:
            out.close()
        if not ds.eventually(lambda: ds.port_answers(port), 30, 0.005):
            raise RuntimeError("the API server did not answer")
        self.answering = time.monotonic_ns()
        self.wid = display.window_id()
        if not self.wid:
            raise RuntimeError("the window did not appear")

    def data_dir(self):
        return os.path.join(self.home, "data", IDENTIFIER)

    def click(self, at, settle=1.0):
        x, y, _, _ = self.display.geometry(self.wid)
        self.display.xdotool("mousemove", x + at[0], y + at[1])
        time.sleep(0.2)
        self.display.xdotool("click", 1)
        time.sleep(settle)

    def keys(self, *keys):
        self.display.xdotool("key", *keys)

    def region(self, box, every=1):
        """The colours of a box of the window, row by row, with the pointer
        parked on the title bar (no hover colours the page)."""
        x, y, _, _ = self.display.geometry(self.wid)
        self.display.xdotool("mousemove", x + PARKED[0], y + PARKED[1])
        return self.display.region(x + box[0], y + box[1], box[2], box[3], every)

    def type(self, text):
        self.display.xdotool("type", "--delay", 30, text)

    def close(self):
        php = descendants(self.proc.pid)
        if self.proc.poll() is None:
            x, y, w, _ = self.display.geometry(self.wid)
            self.display.xdotool("mousemove", x + w - 23, y + 19)
            time.sleep(0.2)
            self.display.xdotool("click", 1)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for pid in php:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class StepFailed(RuntimeError):
    """A step of the run did not happen: the figures would not be what they say."""


def has_text(colours):
    """Whether a region holds text: some dark pixels on the light page."""
    return sum(1 for c in colours if ds.brightness(c) < 120) >= 20


def rows_listed(app):
    """Whether the list shows its first two rows: text in each row's band
    (a one-line notice such as "Connecting…" sits between them)."""
    x, y, w, h = LIST_ROWS
    return has_text(app.region((x, y, w, 32))) and has_text(app.region((x, y + h - 32, w, 32)))


def set_up(display, home, port, dovecot, user, sibling_url):
    """First start: the master password and the account, through the
    application's own API server with its set-up token; then closed."""
    app = App(display, home, port, sibling_url)
    try:
        token_file = os.path.join(app.data_dir(), "setup-token.txt")
        ds.eventually(lambda: os.path.exists(token_file), 20)
        with open(token_file) as f:
            token = f.read().strip()
        api = Api(port)
        api.post("auth.php", "setup", {"password": PASSWORD, "setup_token": token})
        api.post("mail.php", "save_account", {
            "email": user + "@example.com", "label": user, "host": "localhost", "port": dovecot.ready["imaps_port"],
            "ssl": 1, "validate_cert": 1, "username": user, "password": "secret", "smtp_host": "localhost"})
    finally:
        app.close()
