"""Fatal errors of the desktop application: each one reported once to the
receiver (a loopback HTTPS stub under the test CA), then handed on; the main
thread ends the process with 101, a side thread ends alone."""
import json
import os
import subprocess
import time
import unittest

import desktop_support as ds

TOKEN = "0123456789abcdef0123456789abcdef01234567"


class FatalPathTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = ds.Stub()

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()

    def setUp(self):
        self.stub.cmd("reset")

    def run_probe(self, args, env=None, executable=None):
        e = dict(os.environ, PELAGO_REPORT_URL=self.stub.url + "/error-report.php", PELAGO_REPORT_TOKEN=TOKEN)
        e.update(env or {})
        start = time.monotonic()
        p = subprocess.run([executable or os.environ["PELAGO_FATAL_PROBE"]] + args, env=e, capture_output=True,
                           text=True, timeout=60)
        return p, time.monotonic() - start

    def test_fatal_path_table(self):
        cases = [
            # mode, receiver hangs, exit status, messages reported
            ("main", False, 101, ["fatal on the main thread"]),
            ("main", True, 101, ["fatal on the main thread"]),
            ("thread", False, 0, ["fatal on a side thread"]),
            ("thread", True, 0, ["fatal on a side thread"]),
            ("thrown", False, 101, ["unexpected exception"]),
        ]
        for mode, hangs, status, messages in cases:
            with self.subTest(mode=mode, hangs=hangs):
                self.stub.cmd("reset")
                if hangs:
                    self.stub.cmd("on", method="POST", path="/error-report.php", status=200, delay=20)
                p, took = self.run_probe([mode])
                self.assertEqual(p.returncode, status, p.stderr)
                reports = self.stub.reports()
                self.assertEqual([json.loads(r["body"])["message"] for r in reports], messages)
                record = json.loads(reports[0]["body"])
                self.assertEqual((record["source"], record["error_type"], record["app_version"]),
                                 ("desktop", "panic", "1.0.0"))
                self.assertTrue(record["file"].endswith("fatal_probe.cpp") or mode == "thrown", record["file"])
                self.assertEqual(reports[0]["headers"].get("X-Pelago-Report-Token"), TOKEN)
                self.assertEqual(reports[0]["headers"].get("Content-Type"), "application/json")
                self.assertIn("panicked at", p.stderr)
                if status == 0:
                    self.assertIn("main thread still running", p.stdout)
                if hangs:
                    # The handler before ours runs only after the post gave up (8 s).
                    self.assertGreater(took, 7.5)
                    self.assertLess(took, 19)
                    self.assertLess(p.stderr.index("[error-report] POST to receiver failed"),
                                    p.stderr.index("panicked at"))

    def test_two_threads_at_once_post_one_report_and_both_are_handed_on(self):
        self.stub.cmd("on", method="POST", path="/error-report.php", status=200, delay=1)
        p, _ = self.run_probe(["two-threads"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len(self.stub.reports()), 1)
        self.assertEqual(p.stderr.count("panicked at"), 2)

    def test_fatal_error_while_a_page_report_is_in_flight_is_not_reported(self):
        self.stub.cmd("on", method="POST", path="/error-report.php", status=200, delay=2)
        p, _ = self.run_probe(["page-then-main"])
        self.assertEqual(p.returncode, 101)
        reports = self.stub.reports()
        self.assertEqual(len(reports), 1)
        self.assertEqual(json.loads(reports[0]["body"])["source"], "frontend")
        self.assertIn("fatal while a page report is in flight", p.stderr)

    def test_refused_report_writes_one_line_with_the_status(self):
        self.stub.cmd("on", method="POST", path="/error-report.php", status=404)
        p, _ = self.run_probe(["main"])
        self.assertEqual(p.returncode, 101)
        self.assertIn("[error-report] POST to receiver failed: HTTP 404\n", p.stderr)

    def test_no_display_ends_the_build_with_101_and_one_report(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        p, _ = self.run_probe([], env=env, executable=os.path.join(ds.shell_dir(), "pelago"))
        self.assertEqual(p.returncode, 101, p.stderr)
        reports = self.stub.reports()
        self.assertEqual(len(reports), 1)
        self.assertTrue(json.loads(reports[0]["body"])["message"].startswith("error while building Pelago Mail: "))


if __name__ == "__main__":
    unittest.main()
