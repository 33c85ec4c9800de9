// The platform operations that pages call as "plugin:<facility>|<operation>"
// once access has admitted them: child web views, the window's drag and
// maximise, opening addresses with the system (URL-open scope) and writing
// files (file-write scope, judged on canonical paths). A file is written
// only where the user confirmed a save in the save dialog, once for each
// confirmation: no page replaces a user's file on its own. Every file
// written is owner-only: what pages write is the user's mail. A granted
// operation that this platform does not offer fails with a clear text.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context/capabilities.hpp"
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
};

class PlatformOps {
public:
    explicit PlatformOps(OpsServices services) : services_(std::move(services)) {}

    using Reply = std::function<void(bool ok, const nlohmann::json& value)>;
    // `webview` is the calling web view's label. A menu's answer comes once
    // the menu is gone, in a later turn of the loop.
    void handle(const std::string& command, const nlohmann::json& args, platform::Window& window,
                const std::string& webview, const std::vector<context::CapabilityEntry>& entries, const Reply& reply);

private:
    OpsServices services_;
    std::map<std::string, platform::Rect> bounds_;
    std::optional<Update> pending_update_;  // found by the last check
    // Canonical paths the user chose in the save dialog, not yet written.
    std::set<std::filesystem::path> confirmed_saves_;
};

}  // namespace pelago
