#include "shell/platform/shared_text.hpp"

#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace pelago::platform {

namespace {

// The lock is per open file description: the readers' fresh opens and this
// descriptor exclude each other.
class FileLock {
public:
    FileLock(int fd, int how) : fd_(fd) {
        while (::flock(fd_, how) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::optional<SharedText> SharedText::create(const char* name) {
    // Close-on-exec: a child gets it only where a spawn hands it over.
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return SharedText(UniqueFd(fd));
}

bool SharedText::write(std::string_view text) {
    FileLock lock(fd_.get(), LOCK_EX);
    if (::ftruncate(fd_.get(), 0) != 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            (void)::ftruncate(fd_.get(), 0);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> SharedText::read() const {
    FileLock lock(fd_.get(), LOCK_SH);
    std::string out;
    char buf[256];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace pelago::platform
