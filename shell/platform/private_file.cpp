// mkostemp creates the new file 0600 with a name no one else can have taken;
// rename(2) swaps it in atomically within the folder.
#include "shell/platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/platform/syscalls.hpp"

namespace pelago::platform {

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

// What a file system without modes answers a mode change: it cannot hold it.
bool modes_not_kept(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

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

std::error_code replace_private_file(const std::filesystem::path& file, const FileFill& fill, unsigned mode,
                                     ModeRule rule) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // Not named after the file: its name may already be as long as a name can be.
    std::string tmp = (dir / ".pelago-save.XXXXXX").string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);

    // Before the first byte goes in. A file system without modes (the file
    // is the user's own and just made, so nothing else refuses the change)
    // gives every file the modes it was mounted with.
    std::error_code error;
    if (sys::calls().fchmod(fd, static_cast<mode_t>(mode & 0600)) != 0 &&
        !(rule == ModeRule::WhereKept && modes_not_kept(errno)))
        error = os_error(errno);
    if (!error) error = fill(fd);
    if (!error && sys::calls().fsync(fd) != 0) error = os_error(errno);
    if (::close(fd) != 0 && !error) error = os_error(errno);
    if (!error && sys::calls().rename(tmp.c_str(), file.c_str()) != 0) error = os_error(errno);
    if (error) {
        ::unlink(tmp.c_str());
        return error;
    }
    // The rename itself must survive a power cut too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)sys::calls().fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::error_code replace_private_file(const std::filesystem::path& file, std::string_view content, unsigned mode) {
    return replace_private_file(file, [content](int fd) { return write_all(fd, content); }, mode, ModeRule::Required);
}

}  // namespace pelago::platform
