// Whether a given process holds the socket listening on a loopback TCP port,
// read from /proc: the proof that the API server a page came from is the one
// this application started, not some other program on the same port.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace pelago::platform {

bool process_holds_listener(pid_t pid, std::uint16_t port);

}  // namespace pelago::platform
