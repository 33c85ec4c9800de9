// Loopback checks: whether something accepts connections on 127.0.0.1, and
// whether it answers an HTTP request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace pelago::platform {

// One blocking connection attempt to 127.0.0.1:port. On success the socket is
// closed at once without sending anything.
bool loopback_port_accepts(std::uint16_t port);

// Sends "HEAD / HTTP/1.0" to 127.0.0.1:port and waits up to `limit` in all
// for the status line. The kernel accepts connections for a process that is
// stopped or hung, so only an answer shows that the server works.
bool loopback_http_answers(std::uint16_t port, std::chrono::milliseconds limit);

// Whether a running member of process group `pgid` holds the socket that
// listens on 127.0.0.1:port (from /proc/net/tcp and the members' descriptors):
// the port answering proves nothing about who answers.
bool group_listens_on(pid_t pgid, std::uint16_t port);

}  // namespace pelago::platform
