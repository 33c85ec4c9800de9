"""Link Protection in the real window under Xvfb: the mail page asks the
shell for its view's own pixels (capture_view: the engine's snapshot of the
view, cut to the link's area, as a PNG), and a link whose start is hidden by
a cover drawn from outside it (a float under its letters in their colour, a
later float over them, a white picture or white blank spaces pulled up over
them) is cautioned for the other site its visible part names; the same link
drawn whole is not. The page is a fixture the API origin serves with the
built Link Protection scripts."""
import os
import unittest

import desktop_support as ds
from window_test import Session

SCRIPTS = ["js/vendor/tldts.min.js", "js/vendor/confusables.js", "js/vendor/punycode.js", "js/well-known-names.js", "js/link-seen.js", "js/link-claims.js"]


@unittest.skipUnless(os.path.exists(os.path.join(ds.REPO, "dist", "js", "link-seen.js")), "web root not built")
class LinkPixelsTest(unittest.TestCase):

    def test_covers_drawn_from_outside_a_link_caution_in_the_window(self):
        s = Session(1320, 900, mail_page="links.html", built=SCRIPTS)
        self.addCleanup(s.close)
        self.assertTrue(s.recorder.wait(timeout=120, where="links"), s.recorder.all())
        rows = {r["row"]: r for r in s.recorder.find(where="links")[0]["rows"]}
        for name in ("float under", "float over", "picture", "spaces"):
            self.assertEqual((rows[name].get("caution"), rows[name].get("reason")), (True, "elsewhere"), rows[name])
            # The letters under the cover are not seen; what is seen names the other site.
            self.assertIn("paypal.com/login", rows[name]["text"])
            self.assertNotIn("pay-secure", rows[name]["text"])
        self.assertEqual((rows["whole"].get("caution"), rows["whole"].get("text")), (False, "pay-secure.io/-www.paypal.com/login"))


if __name__ == "__main__":
    unittest.main()
