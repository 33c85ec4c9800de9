// XDG base directories: only absolute values count, as the XDG rules say.
#include "shell/platform/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "shell/platform/random.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

namespace {

// The folder at `dir`, opened without following a link, if it is ours and no one else's.
bool is_own_private_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string random_suffix() {
    unsigned char bytes[6];
    fill_random(std::as_writable_bytes(std::span(bytes)));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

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

std::string make_own_private_subdir(const std::filesystem::path& dir) {
    if (is_own_private_dir(dir)) return {};
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0) {
        auto aside = dir;
        aside += ".not-ours-" + random_suffix();
        if (::rename(dir.c_str(), aside.c_str()) != 0)
            return dir.string() + " is not a folder of this user alone and cannot be moved aside (" +
                   std::strerror(errno) + "): move it away, then start again";
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make the folder " + dir.string() + " (" + std::strerror(errno) + ")";
    if (!is_own_private_dir(dir)) return dir.string() + " cannot be made a folder of this user alone";
    return {};
}

int open_own_private_file(const std::filesystem::path& file, int flags) {
    UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return -1;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)) {
        fd.reset();
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

}  // namespace pelago::platform
