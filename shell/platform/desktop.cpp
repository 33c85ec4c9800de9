/*
 * Reaches the desktop through GLib, GIO and libnotify: it finds the folders a user may save into,
 * hands an address to its default handler, shows notifications and starts other programs.
 * show_notification runs each notification on a detached thread that calls show_now. It waits at
 * most kNotificationWait for the outcome. The shared Outcome outlives that wait, so a thread that
 * answers late still writes to live memory.
 */
#include "shell/platform/desktop.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

// The calling process's environment, which the spawned program inherits unchanged.
extern char** environ;

namespace pelago::platform {

// Each folder is kept only as an absolute path: the configured one, else the home folder joined
// with the fallback name, else it is left out. For example, with no Pictures setting and home
// /home/a, /home/a/Pictures is listed.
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
    // GIO picks the handler by the address's scheme; a true result means it started.
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
    std::string text = err != nullptr ? err->message : "no handler for this address";
    if (err != nullptr) g_error_free(err);
    return text;
}

namespace {

std::optional<std::string> show_now(const std::string& app_name, const std::string& title, const std::string& body) {
    static std::once_flag once;
    static bool ready = false;
    // notify_init runs once per process, so the first caller's app_name names every later
    // notification, and a failed init is never retried.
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

}  // namespace

std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body) {
    // The call runs on a thread of its own and is waited for briefly: a
    // notification service that never answers must not freeze the window.
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::string> error;
    };
    // Shared with the thread so the result slot stays alive if the wait below gives up first.
    auto out = std::make_shared<Outcome>();
    try {
        std::thread([out, app_name, title, body] {
            auto r = show_now(app_name, title, body);
            std::lock_guard lk(out->m);
            out->error = std::move(r);
            out->done = true;
            out->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return std::string("notification failed: ") + e.what();
    }
    std::unique_lock lk(out->m);
    // The predicate covers spurious wakeups and a result already set before the wait began.
    if (!out->cv.wait_for(lk, kNotificationWait, [&] { return out->done; }))
        return std::string("notification service did not answer");
    return out->error;
}

bool start_detached(const std::filesystem::path& program) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID puts the child in a new session, apart from this process's terminal and
    // process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn takes the path as given, without searching PATH; argv[0] is that same path.
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

}  // namespace pelago::platform
