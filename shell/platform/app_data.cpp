// XDG base directories: only absolute values count, as the XDG rules say.
#include "shell/platform/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace pelago::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> resource_dir() { return std::nullopt; }

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    if (auto x = absolute_env("XDG_DATA_HOME")) return *x / identifier;
    if (auto h = absolute_env("HOME")) return *h / ".local" / "share" / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
    if (auto x = absolute_env("XDG_CONFIG_HOME")) return *x / identifier;
    if (auto h = absolute_env("HOME")) return *h / ".config" / identifier;
    return std::nullopt;
}

bool create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(dir, ec);
}

DirOwnership make_own_dir_private(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DirOwnership::Missing;
    struct stat st{};
    DirOwnership result = DirOwnership::Foreign;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
        result = DirOwnership::Private;
    }
    ::close(fd);
    return result;
}

}  // namespace pelago::platform
