// Whether an address's host is this machine: a loopback or unspecified
// address in any spelling, or a localhost name. Cookies are kept apart by
// host, not by port, so any local port is our site to the engine: a request
// of our views to such a host, other than our own server's origin, would
// hand our cookies (or our users' requests) to whatever listens there.
// Plain string work, for the web-process extension and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelago::context {

// `host` as an address's authority names it: a name, an IPv4 address in any
// form the URL standard reads (127.1, 0x7f.0.0.1, 2130706433, 0177.0.0.1),
// or an IPv6 address in brackets. True for localhost, *.localhost (either
// with a final dot), 127.0.0.0/8, 0.0.0.0/8, ::1, ::, and the IPv4-mapped
// and IPv4-compatible forms of those IPv4 addresses. Case does not matter.
bool is_local_host(std::string_view host);

// Whether a request for `uri` would go to this machine at an origin not in
// `allowed` (each as scheme://host:port, the port written out, the host in
// lower case). An address without a host (about:, data:, blob:) goes
// nowhere: false. One rule for the web process, which cancels such a
// request before it leaves, and the window, which refuses such a navigation.
bool refused_local(std::string_view uri, const std::vector<std::string>& allowed);

// The same rule as the engine's own content rule list (JSON), for every
// load a view makes, WebSockets, preconnects, beacons and prefetches
// included, which the web process's request hook never sees. The engine
// matches it against an address as its URL parser writes it out (IPv4 in
// dotted decimal, IPv6 compressed in lower case, a default port left out),
// with a regular expression that has no alternation: so one block rule per
// form a local host takes there, then one rule per origin in `allowed` that
// lifts them for that exact origin.
std::string local_rule_list(const std::vector<std::string>& allowed);

}  // namespace pelago::context
