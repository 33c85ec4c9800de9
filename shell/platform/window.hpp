// The platform interface of the native window and its web views, free of any
// toolkit type: what the shell window, the window commands and the web-view
// operations of the pages use. The GTK/WebKitGTK implementation is ui.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelago::platform {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // logical pixels
};

struct MonitorInfo {
    std::uint32_t work_width = 0;   // device pixels
    std::uint32_t work_height = 0;
    double scale = 1.0;             // device pixels per logical pixel
};

// One entry of a pop-up menu: a plain item (id, text), a separator, or a
// predefined editing item ("Undo", "Redo", "Cut", "Copy", "Paste",
// "SelectAll") that the web view carries out itself.
struct MenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    std::string predefined;  // empty for a plain item; "Separator" for a line
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    // Closes the window once the page that holds the user's writing (the
    // settings' `asked_at_close` view) agrees: it may keep what was typed
    // first, or ask the user, and then ask for the close again. A page that
    // does not answer in time does not hold the window.
    virtual void close() = 0;
    // The session is ending: the page may keep what it can without asking
    // anybody, within a bounded time; a second call closes at once.
    virtual void close_for_session_end() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    // The state last asked for, until the window manager reports another.
    virtual bool is_maximized() const = 0;
    // Starts a move with the pointer, if the primary button is still down.
    virtual void start_dragging() = 0;

    // The monitor it is on; before it is shown, the one it will open on.
    virtual std::optional<MonitorInfo> current_monitor() = 0;
    virtual bool set_inner_size(double width, double height) = 0;
    virtual bool center() = 0;
    // A window is built hidden, so that it first appears at the size and
    // place it was given before this.
    virtual void show() = 0;

    // Child web views laid over the window's own view. A child of `Shared`
    // runs in the web process of the window's own view (one process, one
    // engine heap for both); an `Own` child gets a process of its own. Access
    // never depends on it: calls are judged per view and per document.
    enum class ChildProcess { Own, Shared };
    virtual std::optional<std::string> create_child(const std::string& label, const std::string& url,
                                                    const Rect& bounds, ChildProcess process) = 0;
    virtual bool set_child_bounds(const std::string& label, const Rect& bounds) = 0;
    // A child made visible also takes the keyboard focus.
    virtual bool set_child_visible(const std::string& label, bool visible) = 0;
    // Hides a child and frees its page (its process too, when it had one of
    // its own); showing it again loads its first address anew.
    virtual bool unload_child(const std::string& label) = 0;

    // Pops a menu up at the pointer over the given web view; `done` gets the
    // chosen entry's id, or none when the menu was dismissed.
    virtual void popup_menu(const std::string& webview_label, const std::vector<MenuEntry>& entries,
                            std::function<void(std::optional<std::string>)> done) = 0;

    // What the given web view shows in `area` (logical pixels of its viewport,
    // cut to what it shows), as a PNG at the display's scale, taken by the
    // engine as it draws the view; `done` gets the PNG's bytes, or none and
    // the reason. Link Protection measures which letters a reader sees in it.
    using CaptureDone = std::function<void(std::optional<std::string> png, const std::string& error)>;
    virtual void capture_view(const std::string& webview_label, const Rect& area, CaptureDone done) = 0;

    // The native save dialog over this window; `done` gets the chosen path,
    // or none when it was cancelled. A relative suggestion starts in `folder`.
    virtual void save_dialog(const std::string& title, const std::string& suggested, const std::string& folder,
                             std::function<void(std::optional<std::string>)> done) = 0;

    // The Cookie header the window's pages would send to `url`, HttpOnly
    // cookies included; `done` gets it ("" when there are none) on the loop.
    virtual void cookie_header(const std::string& /*url*/, std::function<void(std::string)> done) { done(""); }
};

}  // namespace pelago::platform
