/*
 * Builds the shell's Config from compiled-in build values, letting the update endpoint, report
 * address and token, sibling address and API port be replaced by environment variables. An unset
 * or empty variable keeps the build value, and the port falls back to 8484.
 */
#include "shell/context/config.hpp"

#include <cstdlib>
#include <string_view>

#include "shell/context/build_config.hpp"

namespace pelago::context {

namespace {

std::string setting(const char* env, std::string_view fallback) {
    const char* v = std::getenv(env);
    if (v != nullptr && v[0] != '\0') return v;
    return std::string(fallback);
}

std::uint16_t port_setting(const char* env, std::uint16_t fallback) {
    const char* v = std::getenv(env);
    if (v == nullptr || v[0] == '\0') return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Trailing text or an out-of-range number keeps the fallback: "8080x", "0" and "70000" fall
    // back, while "443" gives 443. Text that is not a number leaves end at its first character, so
    // it falls back too.
    if (*end != '\0' || n < 1 || n > 65535) return fallback;
    return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string Config::api_origin() const { return "http://127.0.0.1:" + std::to_string(api_port); }

Config load_config() {
    Config c;
    c.product_name = build::product_name;
    c.version = build::version;
    c.identifier = build::identifier;
    c.update_endpoint = setting("PELAGO_UPDATE_ENDPOINT", build::update_endpoint);
    c.update_pubkey = build::update_pubkey;
    c.report_url = setting("PELAGO_REPORT_URL", build::report_url);
    c.report_token = setting("PELAGO_REPORT_TOKEN", build::report_token);
    c.sibling_url = setting("PELAGO_SIBLING_URL", build::sibling_url);
    c.development_build = build::development_build;
    c.dev_origin = build::development_build ? std::string(build::dev_origin) : std::string();
    c.api_port = port_setting("PELAGO_API_PORT", 8484);
    return c;
}

}  // namespace pelago::context
