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

}  // namespace

std::error_code replace_private_file(const std::filesystem::path& file, std::string_view content, unsigned mode) {
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::string tmp = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return os_error(errno);

    // Before the first byte goes in.
    std::error_code error;
    if (::fchmod(fd, static_cast<mode_t>(mode & 0600)) != 0) error = os_error(errno);
    if (!error) error = write_all(fd, content);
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

}  // namespace pelago::platform
