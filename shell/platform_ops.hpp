// The platform operations that pages call as "plugin:<facility>|<operation>"
// once access has admitted them: child web views, the window's drag and
// maximise, opening addresses with the system (URL-open scope) and writing
// files (file-write scope, judged on canonical paths). A file is written
// only where the user confirmed a save in the save dialog, once for each
// confirmation: no page replaces a user's file on its own, and a place the
// write would refuse is refused as the dialog closes, before any byte is
// sent. A file's bytes stream from the web process over a socket of their
// own, or, when they already sit on our own server (an attachment, a
// backup), are fetched from it with the page's session: either way a writer
// process of their own puts them in the file (see platform/file_save.hpp),
// with progress told to the page, which may cancel. Every file written is
// owner-only where the file system keeps modes: what pages write is the
// user's mail. A granted operation that this platform does not offer fails
// with a clear text.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context/capabilities.hpp"
#include "shell/context/file_scope.hpp"
#include "shell/platform/file_save.hpp"
#include "shell/platform/unique_fd.hpp"
#include "shell/platform/window.hpp"
#include "shell/updater.hpp"

namespace pelago {

// The six plugins, in the order the application registers them.
inline constexpr const char* kPlugins[] = {"notification", "updater", "process", "opener", "dialog", "fs"};

struct OpsServices {
    std::function<std::optional<std::string>(const std::string& url)> open_url;
    std::function<std::vector<std::filesystem::path>()> write_folders;
    std::function<std::optional<std::string>(const std::string& title, const std::string& body)> notify;
    UpdaterSettings updater;
    std::filesystem::path base_dir;         // the run layout the updater replaces
    std::function<void()> restart;          // after the loop has ended and the back end stopped
    std::string own_origin;                 // the API server's origin: its pages share the window's web process
    // Runs a function on the loop soon; callable from any thread.
    std::function<void(std::function<void()>)> post;
    // The save writer and its bounds.
    platform::SaveSettings saves;
    // Whether our own server holds the API port now: nothing is fetched from
    // it otherwise.
    std::function<bool()> own_server_up;
};

// What a call hands over besides its JSON arguments: a file's bytes, and
// where to tell the page how far their write has come.
struct CallBytes {
    platform::UniqueFd fd = platform::UniqueFd();  // a stream socket
    std::uint64_t size = 0;                         // the bytes the page announced
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::uint64_t serial = 0;                       // the save's, in the calling view: what a cancel names
};

class PlatformOps {
public:
    explicit PlatformOps(OpsServices services)
        : services_(std::move(services)), saves_(services_.post, services_.saves) {}

    using Reply = std::function<void(bool ok, const nlohmann::json& value)>;
    // `webview` is the calling web view's label. A menu's answer comes once
    // the menu is gone, in a later turn of the loop.
    // A file write answers once its file is written, in a later turn of the loop.
    void handle(const std::string& command, const nlohmann::json& args, platform::Window& window,
                const std::string& webview, const std::vector<context::CapabilityEntry>& entries, const Reply& reply,
                CallBytes bytes = {});

    // At the end of the run: saves still writing get `grace` to end, then
    // are cancelled, leaving no new file behind.
    void finish_saves(std::chrono::milliseconds grace) { saves_.finish(grace); }
    // The page of view `webview` cancels its save `serial`.
    void cancel_save(const std::string& webview, std::uint64_t serial) { saves_.cancel({webview, serial}); }
    // Every running save; the user chose to close the window without them.
    void cancel_saves() { saves_.cancel_all(); }
    platform::SaveJobs::State saves() const { return saves_.state(); }

private:
    OpsServices services_;
    std::map<std::string, platform::Rect> bounds_;
    std::optional<Update> pending_update_;  // found by the last check
    // Canonical paths the user chose in the save dialog, not yet written,
    // each with its folder as opened and judged then.
    std::map<std::filesystem::path, context::OpenedTarget> confirmed_saves_;
    platform::SaveJobs saves_;
};

}  // namespace pelago
