// The fit of window `main` to its monitor's work area, and the page address.
#include <gtest/gtest.h>

#include "shell/shell_window.hpp"

namespace pelago {
namespace {

struct FitCase {
    std::uint32_t w, h;
    double scale;
    double want_w, want_h;
};

TEST(ShellWindowFit, WorkAreaLessMarginHeldBetweenLimits) {
    const FitCase cases[] = {
        {1920, 1040, 1.0, 1320, 840},     // above both maxima: the creation size stays
        {1366, 728, 1.0, 1320, 712},
        {1920, 1032, 1.5, 1264, 672},
        {1024, 728, 1.25, 980, 640},      // below both minima: the window outgrows the work area
        {1336, 856, 1.0, 1320, 840},      // exactly at the maxima
        {996, 656, 1.0, 980, 640},        // exactly at the minima
        {1100, 700, 1.0, 1084, 684},
        {1101, 701, 2.0, 980, 640},
        {2101, 1501, 2.0, 1034.5, 734.5}, // fractions pass unchanged
    };
    for (const auto& c : cases) {
        FitSize f = fit_to_work_area(c.w, c.h, c.scale);
        EXPECT_DOUBLE_EQ(f.width, c.want_w) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_DOUBLE_EQ(f.height, c.want_h) << c.w << "x" << c.h << "@" << c.scale;
    }
}

TEST(ShellWindowFit, PageAddressNamesTheApiServerUnencoded) {
    EXPECT_EQ(shell_page_address(8484), "shell.html#pelago_url=http://127.0.0.1:8484");
    EXPECT_EQ(shell_page_address(8484, ShellNotice::PortInUse),
              "shell.html#pelago_url=http://127.0.0.1:8484&pelago_notice=port-in-use");
}

}  // namespace
}  // namespace pelago
