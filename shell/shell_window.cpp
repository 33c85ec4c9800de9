/*
 * Opens the main shell window. Its settings name the shell page with the API port in the fragment,
 * a frameless window and the size limits. Before the window is shown it is resized to fit its
 * monitor's work area and centred.
 */
#include "shell/shell_window.hpp"

#include <algorithm>

namespace pelago {

namespace {
constexpr double kMargin = 16;
constexpr double kMaxWidth = 1320, kMinWidth = 980;
constexpr double kMaxHeight = 840, kMinHeight = 640;
}  // namespace

// Example: a 2560 x 1440 work area at scale 2 gives 1264 x 704. At scale 1, 1920 x 1080 gives 1904
// x 1064, which is held to 1320 x 840.
FitSize fit_to_work_area(std::uint32_t work_width, std::uint32_t work_height, double scale) {
    double w = static_cast<double>(work_width) / scale - kMargin;
    double h = static_cast<double>(work_height) / scale - kMargin;
    w = std::max(std::min(w, kMaxWidth), kMinWidth);
    h = std::max(std::min(h, kMaxHeight), kMinHeight);
    return {w, h};
}

std::string shell_page_address(std::uint16_t api_port, ShellNotice notice) {
    std::string address = "shell.html#pelago_url=http://127.0.0.1:" + std::to_string(api_port);
    if (notice == ShellNotice::PortInUse) address += "&pelago_notice=port-in-use";
    return address;
}

std::optional<std::string> open_shell_window(platform::Ui& ui, std::uint16_t api_port, ShellNotice notice,
                                             platform::Window*& window) {
    platform::WindowSettings s;
    s.label = "main";
    s.page = shell_page_address(api_port, notice);
    s.title = "Pelago Mail";
    // Starts at the largest size, which the window keeps when no monitor is reported.
    s.width = kMaxWidth;
    s.height = kMaxHeight;
    s.min_width = kMinWidth;
    s.min_height = kMinHeight;
    s.decorated = false;
    s.user_agent = SHELL_USER_AGENT;
    s.icon = "/img/icon-192.png";
    // The mail page may hold a message being written.
    s.asked_at_close = "pelago-content";
    // Its lock screen takes a password typed as the window appears.
    s.keys_for = "pelago-content";
    std::string error;
    window = ui.build_window(s, error);
    // On failure `window` stays null and the build's error text is returned.
    if (window == nullptr) return error;
    if (auto monitor = window->current_monitor()) {
        FitSize fit = fit_to_work_area(monitor->work_width, monitor->work_height, monitor->scale);
        (void)window->set_inner_size(fit.width, fit.height);
        (void)window->center();
    }
    window->show();
    return std::nullopt;
}

}  // namespace pelago
