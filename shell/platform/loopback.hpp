// Loopback TCP check: whether something accepts connections on 127.0.0.1.
#pragma once

#include <cstdint>

namespace pelago::platform {

// One blocking connection attempt to 127.0.0.1:port. On success the socket is
// closed at once without sending anything.
bool loopback_port_accepts(std::uint16_t port);

}  // namespace pelago::platform
