// flock(2) locks belong to the open file description, so a second open of
// the same file, even in this process, sees the lock as taken.
#include "shell/platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "shell/platform/app_data.hpp"

namespace pelago::platform {

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file, Outcome& outcome) {
    // A lock file another user planted (or a link to one) is not ours to lock.
    int fd = open_own_private_file(file, O_RDWR | O_CREAT);
    if (fd < 0) {
        outcome = Outcome::Unavailable;
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        outcome = errno == EWOULDBLOCK ? Outcome::Busy : Outcome::Unavailable;
        ::close(fd);
        return std::nullopt;
    }
    outcome = Outcome::Acquired;
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelago::platform
