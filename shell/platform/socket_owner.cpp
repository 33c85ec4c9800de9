/*
 * Tells whether a process holds a TCP socket listening on a port. It reads the kernel's IPv4 TCP
 * table to gather the inodes of listening sockets on that port whose local address is either of
 * two fixed values. Then it looks through the process's descriptor links for one naming a socket
 * with one of those inodes.
 */
#include "shell/platform/socket_owner.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace pelago::platform {

namespace {

// Inodes of sockets listening on 127.0.0.1:port or 0.0.0.0:port.
std::set<std::string> listener_inodes(std::uint16_t port) {
    std::set<std::string> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char want_port[8];
    // The table writes ports as four uppercase hex digits: port 8080 gives "1F90".
    std::snprintf(want_port, sizeof want_port, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != want_port) continue;
        std::string addr = local.substr(0, colon);
        if (addr == "0100007F" || addr == "00000000") out.insert(inode);
    }
    return out;
}

}  // namespace

bool process_holds_listener(pid_t pid, std::uint16_t port) {
    if (pid <= 0) return false;
    const std::set<std::string> inodes = listener_inodes(port);
    // With no matching listener, the process's descriptors are never read.
    if (inodes.empty()) return false;
    std::error_code ec;
    // With the error_code overload, a folder that cannot be read (the process has ended, or no
    // permission) yields no entries, so the answer is false.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
        if (lec || target.rfind("socket:[", 0) != 0) continue;
        // Drops "socket:[" (8 characters) and the closing ']': "socket:[12345]" gives "12345".
        if (inodes.count(target.substr(8, target.size() - 9)) != 0) return true;
    }
    return false;
}

}  // namespace pelago::platform
