// What the web process does with a save's bytes: a thread sends them through
// a socket, then closes it (or, told to, stops part way and keeps it open).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shell/platform/unique_fd.hpp"

namespace pelago::test {

class ByteFeed {
public:
    // Sends the first `send` bytes of `bytes` (all of them by default); with
    // hold_open, keeps its end open until the feed goes.
    explicit ByteFeed(std::string bytes, std::size_t send = std::string::npos, bool hold_open = false)
        : bytes_(std::move(bytes)) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        shell_end_ = platform::UniqueFd(ends[1]);
        ours_ = ends[0];
        const std::size_t count = send < bytes_.size() ? send : bytes_.size();
        thread_ = std::thread([this, count, hold_open] {
            std::size_t done = 0;
            while (done < count) {
                ssize_t n = ::send(ours_, bytes_.data() + done, count - done, MSG_NOSIGNAL);
                if (n <= 0) break;  // the shell closed its end
                done += static_cast<std::size_t>(n);
            }
            if (!hold_open) ::shutdown(ours_, SHUT_WR);
        });
    }
    ~ByteFeed() {
        if (ours_ >= 0) ::shutdown(ours_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (ours_ >= 0) ::close(ours_);
    }
    ByteFeed(const ByteFeed&) = delete;
    ByteFeed& operator=(const ByteFeed&) = delete;

    // The shell's end, handed over once.
    platform::UniqueFd take() { return std::move(shell_end_); }

private:
    std::string bytes_;
    platform::UniqueFd shell_end_;
    int ours_ = -1;
    std::thread thread_;
};

}  // namespace pelago::test
