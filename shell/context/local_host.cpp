#include "shell/context/local_host.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelago::context {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One part of an IPv4 address as the URL standard reads it: 0x hex, a
// leading 0 octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> ipv4_address(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const auto dot = host.find('.');
        auto n = ipv4_number(host.substr(0, dot));
        if (!n || parts.size() == 4) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    // Every part but the last is one byte; the last fills the rest.
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t last = parts.back();
    if (last >= (1ULL << (8 * (5 - parts.size())))) return std::nullopt;
    return static_cast<std::uint32_t>(address | last);
}

// 127.0.0.0/8 reaches this machine's loopback, 0.0.0.0/8 this machine itself.
bool local_ipv4(std::uint32_t a) { return (a >> 24) == 127 || (a >> 24) == 0; }

bool local_ipv6(const std::array<unsigned char, 16>& a) {
    bool zero_head = true;  // the first ten bytes
    for (int i = 0; i < 10; ++i) zero_head = zero_head && a[i] == 0;
    if (!zero_head) return false;
    const std::uint32_t tail = (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) |
                               (std::uint32_t{a[14]} << 8) | std::uint32_t{a[15]};
    if (a[10] == 0xff && a[11] == 0xff) return local_ipv4(tail);  // IPv4-mapped
    if (a[10] != 0 || a[11] != 0) return false;
    // ::, ::1, and the IPv4-compatible form of a local IPv4 address.
    return tail <= 1 || local_ipv4(tail);
}

// Each form a host on this machine takes in an address the engine has
// written out, as a regular expression of its content rule lists: a
// localhost name; 127.0.0.0/8 and 0.0.0.0/8 in dotted decimal; and the IPv6
// forms is_local_host takes, which begin with ten zero bytes, so their
// zeros are always written as a leading "::": "::", "::1" and the
// IPv4-compatible forms (::0.0.x.y as ::h, ::0.x.y.z as ::h:h with h at
// most ff, ::127.x.y.z as ::7fhh:h), and the IPv4-mapped ones.
constexpr const char* kLocalHostForms[] = {
    R"(([^/:@]*\.)?localhost\.?)",
    R"(127\.[0-9]+\.[0-9]+\.[0-9]+)",
    R"(0\.[0-9]+\.[0-9]+\.[0-9]+)",
    R"(\[::\])",
    R"(\[::[0-9a-f]+\])",
    R"(\[::[0-9a-f][0-9a-f]?:[0-9a-f]+\])",
    R"(\[::7f[0-9a-f][0-9a-f]:[0-9a-f]+\])",
    R"(\[::ffff:[0-9a-f][0-9a-f]?:[0-9a-f]+\])",
    R"(\[::ffff:7f[0-9a-f][0-9a-f]:[0-9a-f]+\])",
};

// Any scheme, any user name and password, then the host, any port, and the
// path that the engine always writes after the host of a network address.
constexpr const char* kBeforeHost = R"(^[a-z][a-z0-9+.-]*://([^/@]*@)?)";
constexpr const char* kAfterHost = R"((:[0-9]+)?/)";

std::string regex_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string rule(std::string_view filter, std::string_view action) {
    return R"({"trigger":{"url-filter":)" + json_string(filter) + R"(},"action":{"type":")" + std::string(action) +
           R"("}})";
}

// `origin` (scheme://host:port) as the start of an address the engine has
// written out: the port left out where it is the scheme's default.
std::string origin_filter(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string_view scheme = origin.substr(0, sep);
    std::string_view host = origin.substr(sep + 3), port;
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    const bool default_port = (port == "80" && (scheme == "http" || scheme == "ws")) ||
                              (port == "443" && (scheme == "https" || scheme == "wss"));
    std::string filter = "^" + regex_escaped(scheme) + R"(://([^/@]*@)?)" + regex_escaped(host);
    if (!port.empty() && !default_port) filter += ":" + regex_escaped(port);
    return filter + "/";
}

}  // namespace

std::string local_rule_list(const std::vector<std::string>& allowed) {
    std::string out = "[";
    for (const char* form : kLocalHostForms) {
        if (out.size() > 1) out += ",";
        out += rule(std::string(kBeforeHost) + form + kAfterHost, "block");
    }
    for (const auto& origin : allowed) {
        const std::string filter = origin_filter(origin);
        if (!filter.empty()) out += "," + rule(filter, "ignore-previous-rules");
    }
    return out + "]";
}

bool refused_local(std::string_view uri, const std::vector<std::string>& allowed) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || uri.substr(colon, 3) != "://") return false;
    const std::string scheme = lower(uri.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
    std::string_view authority = uri.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
        if (close != std::string_view::npos && authority.substr(close + 1).starts_with(":")) port = authority.substr(close + 2);
    } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (!is_local_host(host)) return false;
    if (port.empty()) port = scheme == "http" || scheme == "ws" ? "80" : scheme == "https" || scheme == "wss" ? "443" : "";
    const std::string origin = scheme + "://" + lower(host) + ":" + std::string(port);
    for (const auto& o : allowed)
        if (o == origin) return false;
    return true;
}

bool is_local_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        std::array<unsigned char, 16> bytes{};
        return ::inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1 && local_ipv6(bytes);
    }
    std::string name = lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
    const auto v4 = ipv4_address(name);
    return v4 && local_ipv4(*v4);
}

}  // namespace pelago::context
