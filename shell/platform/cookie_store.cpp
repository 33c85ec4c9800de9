#include "shell/platform/cookie_store.hpp"

#include <fcntl.h>
#include <webkit2/webkit2.h>

#include "shell/platform/app_data.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

// The engine opens the file with the process's umask; SQLite gives its
// journal the file's own mode. So the file is made, owner-only, before the
// engine sees it, and checked as opened: not a link, ours, no other name.
bool prepare_cookie_file(const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    if (file.empty() || !create_private_dirs(dir) || make_own_dir_private(dir) != DirOwnership::Private) return false;
    UniqueFd fd(open_own_private_file(file, O_RDWR | O_CREAT));
    return fd.get() >= 0;
}

bool keep_cookies(WebKitWebContext* ctx, const std::filesystem::path& file) {
    if (!prepare_cookie_file(file)) return false;
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(ctx));
    webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return true;
}

}  // namespace pelago::platform
