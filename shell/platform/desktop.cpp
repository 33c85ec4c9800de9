#include "shell/platform/desktop.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <mutex>

namespace pelago::platform {

std::vector<std::filesystem::path> user_write_folders() {
    struct Folder {
        GUserDirectory which;
        const char* fallback;
    };
    const Folder folders[] = {{G_USER_DIRECTORY_DOWNLOAD, "Downloads"},
                              {G_USER_DIRECTORY_DOCUMENTS, "Documents"},
                              {G_USER_DIRECTORY_DESKTOP, "Desktop"},
                              {G_USER_DIRECTORY_PICTURES, "Pictures"}};
    std::vector<std::filesystem::path> out;
    const char* home = g_get_home_dir();
    for (const auto& f : folders) {
        const char* dir = g_get_user_special_dir(f.which);
        if (dir != nullptr && dir[0] == '/') out.emplace_back(dir);
        else if (home != nullptr && home[0] == '/') out.emplace_back(std::filesystem::path(home) / f.fallback);
    }
    return out;
}

std::optional<std::string> open_with_system(const std::string& url) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
    std::string text = err != nullptr ? err->message : "no handler for this address";
    if (err != nullptr) g_error_free(err);
    return text;
}

std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
    if (!ready) return std::string("notification service unavailable");
    // The body may carry markup for the notification server; texts from mail must not.
    gchar* safe_body = g_markup_escape_text(body.c_str(), -1);
    NotifyNotification* n = notify_notification_new(title.c_str(), safe_body, nullptr);
    g_free(safe_body);
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    std::optional<std::string> result;
    if (!ok) result = err != nullptr ? err->message : "notification failed";
    if (err != nullptr) g_error_free(err);
    g_object_unref(n);
    return result;
}

}  // namespace pelago::platform
