// The system's own calls, behind the table.
#include "shell/platform/syscalls.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace pelago::platform::sys {

namespace {

// Each wrapper passes its arguments straight on, giving a function whose type matches its field in
// Calls exactly.
ssize_t real_getrandom(void* buf, std::size_t len, unsigned int flags) { return ::getrandom(buf, len, flags); }
ssize_t real_write(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
int real_fsync(int fd) { return ::fsync(fd); }
// Goes through the C library's rename rather than a direct system call.
int real_rename(const char* from, const char* to) { return std::rename(from, to); }
int real_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int real_mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int real_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
int real_openat(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }

}  // namespace

Calls& calls() {
    // Made once, on the first call, and the same object is returned after that. A test's swap
    // writes into it. The initializers follow the field order of Calls: getrandom, write, fsync,
    // rename, renameat, fchmod, mkdir, openat.
    static Calls table{real_getrandom, real_write, real_fsync, real_rename, real_renameat, real_fchmod, real_mkdir,
                        real_openat};
    return table;
}

}  // namespace pelago::platform::sys
