// Plain connects and one small HTTP exchange; the caller decides how often to try.
#include "shell/platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/platform/process.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

bool loopback_port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

namespace {

// Waits for `events` on fd until `deadline`; false when it passed first.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool loopback_http_answers(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        if (!wait_for(s.get(), POLLOUT, deadline)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    // The server's own Host, so the host check answers as it would the page.
    const std::string request =
        "HEAD / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(s.get(), POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    // Any status line counts: a refusal is an answer too.
    std::string got;
    char buf[256];
    while (got.size() < 12) {
        if (!wait_for(s.get(), POLLIN, deadline)) return false;
        ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return got.size() >= 12 && got.starts_with("HTTP/1.") && got[8] == ' ';
}

namespace {

// The inode of the IPv4 socket listening on 127.0.0.1 (or any address) at `port`.
std::optional<unsigned long> listening_inode(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        unsigned int addr = 0, lport = 0, state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X %*8X:%*8X %*2X:%*8X %*8X %*u %*d %lu", &addr,
                        &lport, &state, &inode) != 4) {
            continue;
        }
        // The address is printed as the network-order word read in host order.
        bool loopback_or_any = addr == htonl(INADDR_LOOPBACK) || addr == htonl(INADDR_ANY);
        if (state == 0x0A && lport == port && loopback_or_any && inode != 0) return inode;
    }
    return std::nullopt;
}

}  // namespace

bool group_listens_on(pid_t pgid, std::uint16_t port) {
    auto inode = listening_inode(port);
    if (!inode) return false;
    const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
    for (pid_t member : live_group_members(pgid)) {
        // The member may end while we look: every step takes an error code.
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc/" + std::to_string(member) + "/fd", ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(it->path(), link_ec).string() == wanted) return true;
        }
    }
    return false;
}

}  // namespace pelago::platform
