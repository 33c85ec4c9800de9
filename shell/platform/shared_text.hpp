// A small text that this process rewrites and the processes it starts read
// whenever they need it: an anonymous memory file (memfd) that exists only as
// open descriptors, handed to each child at spawn. No path names it, so only
// our own processes hold it. A reader opens /proc/self/fd/N afresh for each
// read (its own offset) and takes a shared lock; a rewrite holds the
// exclusive lock, so no read sees half of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

class SharedText {
public:
    // None when the system gives no memory file.
    static std::optional<SharedText> create(const char* name);

    // Replaces the whole text; false when it could not be written (the old
    // text may then be gone too, never half of the new one readable).
    bool write(std::string_view text);
    std::optional<std::string> read() const;
    // The descriptor a child is given (see SpawnRequest::pass_fds).
    int fd() const { return fd_.get(); }

private:
    explicit SharedText(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace pelago::platform
