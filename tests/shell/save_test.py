"""Saves in the desktop window under Xvfb: a large save keeps the page
answering and drawing, holds no second copy of the file and arrives byte
for byte; a file of our own server goes from it to the disk with the page's
session; a save onto a disk that stops answering fails within its bound,
and the window still closes within 25 s, asking first while a save runs;
the old file stays whatever happens. The stalled disk is a frozen mount
(fsfreeze on a small ext4 image, root only): a write begun on it waits in
the kernel, where no signal reaches it, until the thaw."""
import os
import signal
import subprocess
import time
import unittest

import desktop_support as ds
from window_test import BLUE, GREEN, Session

MB = 1024 * 1024
OLD = b"last month's backup\n"


def pattern(size):
    """What big-save.html and the stand-in server write: byte i is (i * 131 + i / 4096) mod 256."""
    block = bytes((j * 131) & 0xFF for j in range(4096))
    shifted = [bytes((b + k) & 0xFF for b in range(256)) for k in range(256)]
    return b"".join(block.translate(shifted[k & 0xFF]) for k in range(size // 4096))


class FrozenDisk:
    """A folder made the mount point of a small ext4 image, whose writes can
    be held: a write begun while it is frozen waits until it is thawed,
    however fast the machine. A test that dies still thaws and unmounts it:
    a watcher does once the test's end of a pipe closes."""

    def __init__(self, folder, size="160M"):
        self.folder, self.image, self.frozen, self.mounted = folder, folder + ".img", False, False
        subprocess.run(["truncate", "-s", size, self.image], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        subprocess.run(["mount", "-o", "loop", self.image, folder], check=True)
        self.mounted = True
        self.watcher = subprocess.Popen(
            ["sh", "-c", 'cat >/dev/null; fsfreeze -u "$1" 2>/dev/null; umount -l "$1"', "sh", folder],
            stdin=subprocess.PIPE, start_new_session=True)

    def freeze(self):
        subprocess.run(["fsfreeze", "-f", self.folder], check=True)
        self.frozen = True

    def thaw(self):
        if self.frozen:
            subprocess.run(["fsfreeze", "-u", self.folder], check=True)
            self.frozen = False

    def names(self):
        return sorted(n for n in os.listdir(self.folder) if n != "lost+found")

    def close(self):
        self.thaw()
        if self.mounted:
            subprocess.run(["umount", "-l", self.folder], check=False)
            self.mounted = False
        self.watcher.stdin.close()
        self.watcher.wait()
        if os.path.exists(self.image):
            os.remove(self.image)


def writers(home):
    """The save writers at work on files under `home`: the folder each holds
    open (where it writes is in no argument)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
                if b"--save-writer" not in argv:
                    continue
                held = [os.readlink("/proc/%s/fd/%s" % (entry, fd)) for fd in os.listdir("/proc/%s/fd" % entry)]
            except OSError:
                continue
            if any(h == home or h.startswith(home + "/") for h in held):
                found.append(int(entry))
    return found


def web_processes(pid):
    out = []
    for p in ds.descendants(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().startswith("WebKitWeb"):
                    out.append(p)
        except OSError:
            pass
    return out


def shared_kb(pids):
    """Shared memory the processes hold, in kB: what they map (RssShmem), and
    memory files they hold open without mapping them (a memfd written to)."""
    total, seen = 0, set()
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("RssShmem:"):
                        total += int(line.split()[1])
            with open("/proc/%d/maps" % pid) as f:
                mapped = {line.split()[4] for line in f if len(line.split()) > 5}
            for fd in os.listdir("/proc/%d/fd" % pid):
                path = "/proc/%d/fd/%s" % (pid, fd)
                try:
                    if not os.readlink(path).startswith("/memfd:"):
                        continue
                    st = os.stat(path)
                except OSError:
                    continue
                if st.st_ino in seen or str(st.st_ino) in mapped:
                    continue
                seen.add(st.st_ino)
                total += st.st_blocks * 512 // 1024
        except OSError:
            pass
    return total


def choose_and_save(s, key):
    """Presses `key` in the page (a save), then Save in the dialog."""
    s.click(600, 400)
    time.sleep(0.3)
    s.display.xdotool("key", key)
    dialog = ds.eventually(lambda: s.display.xdotool("search", "--onlyvisible", "--name", "^Save File$"), 60)
    if not dialog:
        raise AssertionError("the save dialog did not open")
    time.sleep(0.8)
    return dialog


def answer(s, question, key):
    """Presses `key` in the question window."""
    s.display.xdotool("windowactivate", "--sync", question.split()[0])
    s.display.xdotool("key", key)


def set_size(s, mb):
    with open(os.path.join(s.home, "base", "dist", "save-mb.txt"), "w") as f:
        f.write(str(mb))


@unittest.skipUnless(os.geteuid() == 0, "a frozen mount needs root")
class LargeSaveTest(unittest.TestCase):
    """A 64 MB save through the save dialog and the bridge onto a disk frozen
    until the page has answered twice, so the write is still under way
    whatever the machine's speed: the page keeps answering through the shell
    and the window keeps drawing, no second copy of the file sits in shared
    memory meanwhile, and once thawed the file arrives byte for byte."""

    def test_a_large_save_keeps_the_page_answering_and_holds_no_second_copy(self):
        size_mb = 64
        s = Session(1920, 1080, mail_page="big-save.html")
        disk = None
        try:
            self.assertTrue(s.recorder.wait(where="big-save-page"), s.recorder.all())
            set_size(s, size_mb)
            downloads = os.path.join(s.home, "Downloads")
            disk = FrozenDisk(downloads)
            choose_and_save(s, "b")
            webs = web_processes(s.app.pid)
            before = shared_kb(webs + [s.app.pid])
            disk.freeze()
            s.display.xdotool("key", "Return")
            target = os.path.join(downloads, "big.mbox")
            self.assertEqual(s.recorder.wait(60, where="big-save-started"),
                             [{"where": "big-save-started", "path": target}])
            # The shell answers the page and the window draws its new colour.
            for n, colour in ((1, GREEN), (2, BLUE)):
                s.click(600, 400)
                time.sleep(0.2)
                s.display.xdotool("key", "p")
                self.assertTrue(s.recorder.wait(30, where="answered", n=n), s.recorder.all())
                self.assertTrue(ds.eventually(lambda: s.pixel(600, 400) == colour, 30), s.pixel(600, 400))
            self.assertEqual(s.recorder.find(where="big-saved"), [], "written onto a frozen disk?")
            added = shared_kb(web_processes(s.app.pid) + [s.app.pid]) - before
            self.assertLess(added, size_mb * 1024 // 2, "a second copy of the file sits in shared memory")
            disk.thaw()
            saved = s.recorder.wait(120, where="big-saved")
            self.assertTrue(saved and "error" not in saved[0], saved)
            with open(target, "rb") as f:
                self.assertTrue(f.read() == pattern(size_mb * MB), "the file is not the page's bytes")
            self.assertEqual(disk.names(), ["big.mbox"])
        finally:
            if disk:
                disk.thaw()
            s.close()
            if disk:
                disk.close()


class ServerSaveTest(unittest.TestCase):
    """A file our own server gives is fetched by the shell with the page's
    session (an HttpOnly cookie the page cannot read) and written byte for
    byte; an address of another local site is refused and asks it nothing."""

    def test_a_file_of_our_server_goes_to_the_disk_with_the_page_s_session(self):
        s = Session(1920, 1080, mail_page="big-save.html")
        try:
            self.assertTrue(s.recorder.wait(where="big-save-page"), s.recorder.all())
            set_size(s, 24)
            choose_and_save(s, "u")
            s.display.xdotool("key", "Return")
            saved = s.recorder.wait(120, where="big-saved")
            self.assertTrue(saved and "error" not in saved[0], saved)
            with open(os.path.join(s.home, "Downloads", "big.mbox"), "rb") as f:
                self.assertTrue(f.read() == pattern(24 * MB), "the file is not the server's bytes")
            asked = s.recorder.find(where="bytes-asked")
            self.assertEqual(len(asked), 1, asked)
            self.assertIn("pelago_session=", asked[0]["cookie"])
        finally:
            s.close()


@unittest.skipUnless(os.geteuid() == 0, "a frozen mount needs root")
class StalledSaveTest(unittest.TestCase):
    """A save onto a frozen disk. Each case ends the run its own way; each
    time the process ends within 25 s of the close however stuck the writer
    is, and, once thawed, the folder holds the old file alone."""

    def run_case(self, stall_ms, end):
        s = Session(1920, 1080, mail_page="big-save.html", env_extra={"PELAGO_SAVE_STALL_MS": str(stall_ms)})
        disk = None
        try:
            self.assertTrue(s.recorder.wait(where="big-save-page"), s.recorder.all())
            downloads = os.path.join(s.home, "Downloads")
            disk = FrozenDisk(downloads, "64M")
            target = os.path.join(downloads, "big.mbox")
            with open(target, "wb") as f:
                f.write(OLD)
            choose_and_save(s, "b")
            disk.freeze()
            s.display.xdotool("key", "Return")
            # The dialog asks before replacing the file: Replace.
            if not s.recorder.wait(5, where="big-save-started"):
                s.display.xdotool("key", "alt+r")
            self.assertTrue(s.recorder.wait(60, where="big-save-started"), s.recorder.all())
            # Its writer has started (and stuck), where there is one.
            ds.eventually(lambda: writers(s.home), 10)
            end(s)
            disk.thaw()
            self.assertTrue(ds.eventually(lambda: not writers(s.home), 60), "a writer outlived the thaw")
            with open(target, "rb") as f:
                self.assertEqual(f.read(), OLD)
            self.assertEqual(disk.names(), ["big.mbox"])
        finally:
            if disk:
                disk.thaw()
            s.close()
            if disk:
                disk.close()

    def closed_within(self, s, seconds=25):
        try:
            s.app.wait(seconds)
        except subprocess.TimeoutExpired:
            self.fail("the application did not end within %d s of the close" % seconds)

    def click_close(self, s):
        x, y, w, _ = s.geometry()
        s.display.xdotool("mousemove", x + w - 23, y + 19)
        time.sleep(0.2)
        s.display.xdotool("click", 1)

    def test_a_stalled_save_fails_within_its_bound_and_the_window_still_closes(self):
        def end(s):
            saved = s.recorder.wait(60, where="big-saved")
            self.assertTrue(saved and "stopped answering" in saved[0].get("error", ""), saved)
            self.assertEqual(s.click_close_until_exit(), 0)
        self.run_case(2000, end)

    def test_closing_during_a_save_asks_and_cancel_ends_the_process_at_once(self):
        def end(s):
            self.click_close(s)
            question = ds.eventually(
                lambda: s.display.xdotool("search", "--onlyvisible", "--name", "^Saving Not Finished$"), 30)
            self.assertTrue(question, "closing during a save did not ask")
            self.assertIsNone(s.app.poll())
            time.sleep(0.5)
            answer(s, question, "alt+c")
            self.closed_within(s)
        self.run_case(600000, end)

    def test_closing_during_a_save_and_waiting_keeps_the_window_until_the_save_fails(self):
        def end(s):
            self.click_close(s)
            question = ds.eventually(
                lambda: s.display.xdotool("search", "--onlyvisible", "--name", "^Saving Not Finished$"), 30)
            self.assertTrue(question, "closing during a save did not ask")
            time.sleep(0.5)
            answer(s, question, "alt+w")
            # The save fails at its bound; the window stays to say why, and
            # closes at the next close.
            saved = s.recorder.wait(60, where="big-saved")
            self.assertTrue(saved and "stopped answering" in saved[0].get("error", ""), saved)
            self.assertIsNone(s.app.poll(), "the window went with a failed save")
            self.assertEqual(s.click_close_until_exit(), 0)
        self.run_case(10000, end)

    def test_the_page_s_cancel_stops_the_save_at_once(self):
        def end(s):
            s.click(600, 400)
            time.sleep(0.2)
            s.display.xdotool("key", "c")
            saved = s.recorder.wait(30, where="big-saved")
            self.assertTrue(saved and saved[0].get("cancelled"), saved)
            self.assertEqual(s.click_close_until_exit(), 0)
        self.run_case(600000, end)

    def test_a_shell_killed_during_a_save_puts_nothing_in_the_old_file_s_place(self):
        def end(s):
            os.kill(s.app.pid, signal.SIGKILL)
            s.app.wait(25)
        self.run_case(600000, end)


def held_save(s, test):
    """Starts a save of our server's 4 MB file whose second half the server
    holds back until `let_go()` (so the save is under way, whatever the
    machine's speed); returns its writer's process id and `let_go`."""
    set_size(s, 4)
    gate = os.path.join(s.home, "base", "dist", "bytes-held")
    open(gate, "w").close()

    def let_go():
        if os.path.exists(gate):
            os.remove(gate)
    test.addCleanup(let_go)
    choose_and_save(s, "u")
    s.display.xdotool("key", "Return")
    found = ds.eventually(lambda: writers(s.home), 60)
    test.assertTrue(found, "no writer started")
    return found[0], let_go


class FolderSwappedDuringSaveTest(unittest.TestCase):
    """The folder the user chose, swapped for a link to another folder while
    the save is under way (by whoever may write where the folder is: a
    shared folder's other owner): the save ends in the folder that was
    chosen, or fails, and never replaces a file in the folder the link leads
    to."""

    def test_a_folder_swapped_for_a_link_mid_save_puts_nothing_where_the_link_leads(self):
        s = Session(1920, 1080, mail_page="big-save.html")
        self.addCleanup(s.close)
        self.assertTrue(s.recorder.wait(where="big-save-page"), s.recorder.all())
        downloads = os.path.join(s.home, "Downloads")
        elsewhere = os.path.join(s.home, ".ssh")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "big.mbox"), "wb") as f:
            f.write(OLD)
        writer, let_go = held_save(s, self)

        def temporary_open():
            try:
                return any(os.readlink("/proc/%d/fd/%s" % (writer, fd)).startswith(downloads + "/")
                           for fd in os.listdir("/proc/%d/fd" % writer))
            except OSError:
                return False
        self.assertTrue(ds.eventually(temporary_open, 60), "no temporary file opened in the chosen folder")
        os.rename(downloads, downloads + "-chosen")
        os.symlink(elsewhere, downloads)
        let_go()
        self.assertTrue(s.recorder.wait(60, where="big-saved"), s.recorder.all())
        with open(os.path.join(elsewhere, "big.mbox"), "rb") as f:
            self.assertEqual(f.read(), OLD, "the save replaced a file in the folder the link leads to")
        self.assertEqual(os.listdir(elsewhere), ["big.mbox"])


class QuestionOutlivingItsSaveTest(unittest.TestCase):
    """Closing the window during a save asks whether to wait; a question
    left unanswered while the save ends no longer says a file is being
    saved: it goes, and the close goes on as Wait would have it (the window
    closes; a save that failed keeps it, so its error is seen)."""

    def run_case(self, end_save):
        """Asks the question during a held save, then ends the save with
        `end_save(writer, let_go)`; returns the session and the save's outcome."""
        s = Session(1920, 1080, mail_page="big-save.html")
        self.addCleanup(s.close)
        self.assertTrue(s.recorder.wait(where="big-save-page"), s.recorder.all())
        writer, let_go = held_save(s, self)
        x, y, w, _ = s.geometry()
        s.display.xdotool("mousemove", x + w - 23, y + 19, "click", 1)

        def question():
            return s.display.xdotool("search", "--onlyvisible", "--name", "^Saving Not Finished$")
        self.assertTrue(ds.eventually(question, 30), "closing during a save did not ask")
        end_save(writer, let_go)
        saved = s.recorder.wait(60, where="big-saved")
        self.assertTrue(saved, s.recorder.all())
        self.assertTrue(ds.eventually(lambda: not question(), 15),
                        "the question still says a file is being saved after the save has ended")
        return s, saved[0]

    def test_the_question_goes_once_the_save_it_asks_about_has_ended(self):
        s, saved = self.run_case(lambda writer, let_go: let_go())
        self.assertNotIn("error", saved)
        try:
            self.assertEqual(s.app.wait(25), 0)
        except subprocess.TimeoutExpired:
            self.fail("the window did not close once the save had ended")

    def test_a_save_that_fails_while_asked_keeps_the_window_to_say_why(self):
        s, saved = self.run_case(lambda writer, let_go: os.kill(writer, signal.SIGKILL))
        self.assertIn("error", saved)
        # The page's error is on screen, not closed away with the window.
        self.assertFalse(ds.eventually(lambda: s.app.poll() is not None, 3), "the window went with a failed save")
        self.assertEqual(s.click_close_until_exit(), 0)


# A page that saves 4 MB through the dialog on "x", then at once reuses the
# array it handed over (as a page building files in one buffer does).
REUSED_ARRAY_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script src="probe.js"></script><script>
document.addEventListener('keyup', function (e) {
  var b = window.__PELAGO_BRIDGE__;
  if (!b || e.key !== 'x') return;
  b.dialog.save({ defaultPath: 'reused.bin' }).then(function (path) {
    var data = new Uint8Array(4 << 20);
    for (var i = 0; i < data.length; i++) data[i] = (i * 7 + 3) & 0xff;
    var saved = b.fs.writeFile(path, data);
    data.fill(0);
    return saved.then(function () { return { where: 'reused-saved' }; },
                      function (err) { return { where: 'reused-saved', error: String(err && err.message || err) }; });
  }).then(function (r) { window.reportResult(r); });
});
window.probeBridge('reused-page');
</script></body></html>"""


class BytesHandedTest(unittest.TestCase):
    """What a save writes is what the page handed at the call: a page that
    reuses its array once the call is made gets a file of the bytes it
    handed, or a refusal, never a file of what the array held later."""

    def test_a_page_reusing_its_array_after_the_call_does_not_change_the_saved_file(self):
        s = Session(1920, 1080, {"PELAGO_FIXTURE_INDEX": REUSED_ARRAY_PAGE})
        try:
            self.assertTrue(s.recorder.wait(60, where="reused-page"), s.recorder.all())
            choose_and_save(s, "x")
            s.display.xdotool("key", "Return")
            saved = s.recorder.wait(120, where="reused-saved")
            self.assertTrue(saved, s.recorder.all())
            if "error" not in saved[0]:
                with open(os.path.join(s.home, "Downloads", "reused.bin"), "rb") as f:
                    data = f.read()
                handed = bytes(((i * 7 + 3) & 0xFF) for i in range(4 << 20))
                self.assertTrue(data == handed, "the file holds what the array held after the call (%d zero bytes of %d)"
                                % (data.count(0), len(data)))
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
