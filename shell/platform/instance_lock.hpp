// One running back end per data folder: an exclusive advisory lock on a file.
// The descriptor is close-on-exec, so PHP children never hold the lock and a
// crashed shell releases it with its last descriptor.
#pragma once

#include <filesystem>
#include <optional>

namespace pelago::platform {

class InstanceLock {
public:
    enum class Outcome { Acquired, Busy, Unavailable };
    // The lock on `file` (created owner-only). None with Busy when another
    // open description holds it, with Unavailable when the file cannot be
    // opened or locked at all.
    static std::optional<InstanceLock> try_acquire(const std::filesystem::path& file, Outcome& outcome);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pelago::platform
