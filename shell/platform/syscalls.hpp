// The few system calls whose failures tests must be able to produce: a short
// read from the kernel's random source, a full disk under a replaced file, a
// mode change that a file system does not keep, a folder that cannot be made,
// a file system that has no unnamed files; and the order of a replaced file's
// flush and rename.
// The platform layer calls them through this table; a test swaps one entry
// and puts it back (see tests/shell/support/syscall_override.hpp). Swap only
// while no other thread of the test can make the call.
#pragma once

#include <sys/types.h>
#include <sys/stat.h>

#include <cstddef>

namespace pelago::platform::sys {

struct Calls {
    ssize_t (*getrandom)(void* buf, std::size_t len, unsigned int flags);
    ssize_t (*write)(int fd, const void* buf, std::size_t len);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkdir)(const char* path, mode_t mode);
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
};

// The table in force; its entries start as the system's own calls.
Calls& calls();

}  // namespace pelago::platform::sys
