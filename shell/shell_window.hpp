// The window `main`: frameless, on the shell page, fitted once to the work
// area of the monitor it opens on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/platform/ui.hpp"

namespace pelago {

inline constexpr const char* SHELL_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36 TessalyDesktop/1.0";

struct FitSize {
    double width;
    double height;
};

// Work area W x H in device pixels at scale s: W/s - 16 and H/s - 16, each
// held between its limits (980..1320, 640..840), fractions kept.
FitSize fit_to_work_area(std::uint32_t work_width, std::uint32_t work_height, double scale);

// What the shell page shows in place of the content views.
enum class ShellNotice {
    None,
    // Another program answers on the API port: the page says so and loads
    // nothing from that port.
    PortInUse,
};

// "shell.html#pelago_url=http://127.0.0.1:<port>", with
// "&pelago_notice=port-in-use" for that notice.
std::string shell_page_address(std::uint16_t api_port, ShellNotice notice = ShellNotice::None);

// Builds the window, fits it and only then shows it, so that it appears once,
// at its size and place; the build error's text when it failed. Failures of
// the monitor query, the resize and the centring are dropped.
std::optional<std::string> open_shell_window(platform::Ui& ui, std::uint16_t api_port, ShellNotice notice,
                                             platform::Window*& window);

}  // namespace pelago
