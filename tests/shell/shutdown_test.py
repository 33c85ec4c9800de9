"""No PHP process outlives the shell, however the shell ends: a closed
window, SIGTERM, SIGINT or SIGHUP and a lost display stop the back end in
order (its process records are removed); SIGKILL and a fatal error's _exit
run no code of ours, and the kernel's close of the shell's lifeline makes each
process group's sentinel end its group. The real `pelago` with the real PHP
back end under Xvfb; the fatal path through the probe with the shell's own
entry and back-end host."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import desktop_support as ds
from window_test import Session

APP_DIR = os.environ.get("PELAGO_APP_DIR", "")


def processes_of(data_dir):
    """Every running process whose environment names this data folder, with
    its process group: the PHP processes the shell started, orphans included."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and b"PELAGO_DATA_DIR=" + data_dir.encode() in env:
            found[int(entry)] = int(fields[2])
    return found


def group_members(pgids):
    """Running processes in any of these groups (sentinels included)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] != "Z" and int(fields[2]) in pgids:
                found.append(int(entry))
    return found


def kill_left(data_dir, pgids=()):
    """What a failed case left running, by pid."""
    for pid in list(processes_of(data_dir)) + group_members(set(pgids)):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@unittest.skipUnless(os.path.exists(os.path.join(APP_DIR, "dist", "api.phar")), "run layout with api.phar not built")
class ShellEndTest(unittest.TestCase):
    def back_end_up(self, data_dir, port):
        """The server with its four request workers, and the sync worker."""
        self.assertTrue(ds.eventually(lambda: ds.port_answers(port), 20))
        self.assertTrue(ds.eventually(lambda: len(processes_of(data_dir)) >= 6, 20), processes_of(data_dir))
        return processes_of(data_dir)

    def assert_all_gone(self, php, data_dir, port):
        groups = set(php.values())
        gone = ds.eventually(lambda: not processes_of(data_dir) and not group_members(groups), 5)
        self.assertTrue(gone, (processes_of(data_dir), group_members(groups)))
        self.assertFalse(ds.port_answers(port))

    def test_every_way_the_shell_ends_ends_every_php_process(self):
        def close_window(s):
            s.click_close_until_exit()

        cases = [
            # name, how, exit status, orderly (records removed)
            ("window closed", close_window, 0, True),
            ("SIGTERM", lambda s: os.kill(s.app.pid, signal.SIGTERM), 0, True),
            ("SIGINT", lambda s: os.kill(s.app.pid, signal.SIGINT), 0, True),
            ("SIGHUP", lambda s: os.kill(s.app.pid, signal.SIGHUP), 0, True),
            ("display lost", lambda s: s.display.xvfb.kill(), 1, True),
            ("SIGKILL", lambda s: os.kill(s.app.pid, signal.SIGKILL), -signal.SIGKILL, False),
        ]
        for name, end, status, orderly in cases:
            with self.subTest(name):
                base = ds.run_base(APP_DIR)
                port = ds.free_port()
                s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"),
                            sites=None)
                data_dir = os.path.join(s.home, "data", "com.pelago.mail")
                php = {}
                try:
                    php = self.back_end_up(data_dir, port)
                    time.sleep(0.5)
                    end(s)
                    self.assertEqual(s.app.wait(20), status)
                    self.assert_all_gone(php, data_dir, port)
                    records = [f for f in ("php-server.pid", "php-worker.pid")
                               if os.path.exists(os.path.join(data_dir, f))]
                    self.assertEqual(records, [] if orderly else ["php-server.pid", "php-worker.pid"])
                finally:
                    kill_left(data_dir, php.values())
                    s.close()
                    shutil.rmtree(base, ignore_errors=True)

    def test_a_stopped_server_group_is_replaced_while_the_window_runs(self):
        """SIGSTOP of the API server's group: the kernel still accepts its
        connections, so only a probe that waits for an answer finds it hung."""
        def http_answers(port):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                    c.settimeout(2)
                    c.sendall(b"HEAD / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                    got = b""
                    while len(got) < 5:  # a read may hand over less than asked
                        chunk = c.recv(5 - len(got))
                        if not chunk:
                            break
                        got += chunk
                    return got == b"HTTP/"
            except OSError:
                return False

        def server_groups(data_dir):
            groups = set()
            for pid, pgid in processes_of(data_dir).items():
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        if b"\0-S\0" in f.read():
                            groups.add(pgid)
                except OSError:
                    pass
            return groups

        base = ds.run_base(APP_DIR)
        port = ds.free_port()
        s = Session(1920, 1080, {"PELAGO_API_PORT": str(port)}, executable=os.path.join(base, "pelago"), sites=None)
        data_dir = os.path.join(s.home, "data", "com.pelago.mail")
        php = {}
        try:
            php = self.back_end_up(data_dir, port)
            [stopped] = server_groups(data_dir)
            # Once it has answered the watchdog's probe (its first after 15 s):
            # a start that has not is given the time a slow disk needs.
            probes = ds.RequestLog(data_dir)
            probes.start = 0
            self.assertTrue(probes.wait("HEAD", "/", 60), "the watchdog never found the server answering")
            os.killpg(stopped, signal.SIGSTOP)
            self.assertFalse(http_answers(port))
            # Three misses 5 s apart, each waiting 2 s.
            replaced = ds.eventually(lambda: http_answers(port) and server_groups(data_dir) - {stopped}, 90, 0.5)
            self.assertTrue(replaced, server_groups(data_dir))
            self.assertTrue(ds.eventually(lambda: not group_members({stopped}), 10), group_members({stopped}))
            self.assertIsNone(s.app.poll(), "the window stays")
        finally:
            kill_left(data_dir, php.values())
            s.close()
            shutil.rmtree(base, ignore_errors=True)

    def test_a_fatal_error_with_the_back_end_running_leaves_no_php_process(self):
        home = tempfile.mkdtemp(prefix="pelago-fatal-")
        base = ds.run_base(APP_DIR)
        port = ds.free_port()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   PELAGO_REPORT_URL="https://127.0.0.1:9/error-report.php")
        data_dir = os.path.join(home, "data", "com.pelago.mail")
        php = {}
        probe = subprocess.Popen([os.environ["PELAGO_FATAL_PROBE"], "backend", base, str(port)], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # A probe that hangs before it says so fails the test, not holds it.
            ready, _, _ = select.select([probe.stdout], [], [], 60)
            self.assertTrue(ready, "the probe never said it started")
            self.assertEqual(probe.stdout.readline().strip(), "back end started")
            php = self.back_end_up(data_dir, port)
            probe.stdin.write("fail\n")
            probe.stdin.flush()
            self.assertEqual(probe.wait(30), 101)
            self.assertIn("fatal with the back end running", probe.stderr.read())
            self.assert_all_gone(php, data_dir, port)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait()
            kill_left(data_dir, php.values())
            shutil.rmtree(base, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
