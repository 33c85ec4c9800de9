// The new file is opened without a name (O_TMPFILE) and linked under a short
// random one only once its content is flushed; where a file system has no
// unnamed files, it is made under a random name no one else has taken
// (O_EXCL). renameat(2) then swaps it in atomically within the folder. Every
// step names the folder by a descriptor opened once, never by its path again.
#include "shell/platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/platform/random.hpp"
#include "shell/platform/syscalls.hpp"

namespace pelago::platform {

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

// What a file system without modes answers a mode change: it cannot hold it.
bool modes_not_kept(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

// What an open for an unnamed file answers where the file system has none
// (FAT, some network shares; EISDIR from kernels that predate them).
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR; }

// The new file's name until the rename: short and fixed in length, not
// named after the file, whose name may already be as long as a name can be.
std::string new_name() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::byte bytes[6];
    fill_random(bytes);
    std::string suffix;
    for (std::byte b : bytes) suffix += letters[std::to_integer<unsigned>(b) % (sizeof letters - 1)];
    return ".pelago-save." + suffix;
}

constexpr int kNameTries = 100;

// Links the unnamed file `fd` into `dir` under a new name, set in `name`.
std::error_code give_name(int fd, int dir, std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string candidate = new_name();
        if (::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name = std::move(candidate);
            return {};
        }
        if (errno != EEXIST) return os_error(errno);
    }
    return os_error(EEXIST);
}

// Where a file system has no unnamed files: a new file under a new name.
int named_file(int dir, std::string& name) {
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string candidate = new_name();
        int fd = sys::calls().openat(dir, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            name = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::error_code write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = sys::calls().write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return os_error(EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

int open_folder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

std::error_code replace_private_file(const std::filesystem::path& file, const FileFill& fill, unsigned mode,
                                     ModeRule rule, const BeforeRename& before_rename) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const int dfd = open_folder(dir);
    if (dfd < 0) return os_error(errno);
    auto error = replace_private_file_at(dfd, file.filename().string(), fill, mode, rule, before_rename);
    ::close(dfd);
    return error;
}

std::error_code replace_private_file_at(int dir, const std::string& name, const FileFill& fill, unsigned mode,
                                        ModeRule rule, const BeforeRename& before_rename) {
    std::string tmp;  // the new file's name, once it has one
    int fd = sys::calls().openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (!no_unnamed_files(errno)) return os_error(errno);
        fd = named_file(dir, tmp);
        if (fd < 0) return os_error(errno);
    }

    // Before the first byte goes in. A file system without modes (the file
    // is the user's own and just made, so nothing else refuses the change)
    // gives every file the modes it was mounted with.
    std::error_code error;
    if (sys::calls().fchmod(fd, static_cast<mode_t>(mode & 0600)) != 0 &&
        !(rule == ModeRule::WhereKept && modes_not_kept(errno)))
        error = os_error(errno);
    if (!error) error = fill(fd);
    // The content is on the disk before any name leads to it: a power cut
    // after the rename must not leave an empty or partial file in the old
    // one's place.
    if (!error && sys::calls().fsync(fd) != 0) error = os_error(errno);
    if (!error && before_rename) error = before_rename();
    if (!error && tmp.empty()) error = give_name(fd, dir, tmp);
    if (::close(fd) != 0 && !error) error = os_error(errno);
    if (!error && sys::calls().renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) error = os_error(errno);
    if (error) {
        if (!tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
        return error;
    }
    // The rename itself must survive a power cut too (a bare handle of a
    // folder that cannot be read cannot be flushed: it is left to the system).
    (void)sys::calls().fsync(dir);
    return {};
}

std::error_code replace_private_file(const std::filesystem::path& file, std::string_view content, unsigned mode) {
    return replace_private_file(file, [content](int fd) { return write_all(fd, content); }, mode, ModeRule::Required);
}

}  // namespace pelago::platform
