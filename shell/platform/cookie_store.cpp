#include "shell/platform/cookie_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "shell/platform/app_data.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

namespace {

// The engine opens the file with the process's umask; SQLite gives its
// journal the file's own mode. So the file is made, owner-only, before the
// engine sees it. Not a link: another user cannot have placed one in our
// owner-only folder, but a stray one would send the cookies elsewhere.
bool own_private_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 0777) == 0600 || ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace

bool keep_cookies(WebKitWebContext* ctx, const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    if (file.empty() || !create_private_dirs(dir) || make_own_dir_private(dir) != DirOwnership::Private) return false;
    if (!own_private_file(file)) return false;
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(ctx));
    webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return true;
}

}  // namespace pelago::platform
