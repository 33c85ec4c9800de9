// Loopback TCP check: whether something accepts connections on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace pelago::platform {

// One blocking connection attempt to 127.0.0.1:port. On success the socket is
// closed at once without sending anything.
bool loopback_port_accepts(std::uint16_t port);

// Whether a running member of process group `pgid` holds the socket that
// listens on 127.0.0.1:port (from /proc/net/tcp and the members' descriptors):
// the port answering proves nothing about who answers.
bool group_listens_on(pid_t pgid, std::uint16_t port);

}  // namespace pelago::platform
