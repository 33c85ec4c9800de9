// The application context's configuration as the shell reads it: the
// build-time values, with the hosted services' addresses and the API port
// overridable from the environment (tests point them at loopback servers).
#pragma once

#include <cstdint>
#include <string>

namespace pelago::context {

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string update_endpoint;
    std::string update_pubkey;
    std::string report_url;
    std::string report_token;
    std::string sibling_url;
    std::string dev_origin;       // empty unless this is a development build
    std::uint16_t api_port = 8484;
    bool development_build = false;

    // "http://127.0.0.1:<api_port>"
    std::string api_origin() const;
};

// PELAGO_REPORT_URL, PELAGO_REPORT_TOKEN, PELAGO_SIBLING_URL,
// PELAGO_UPDATE_ENDPOINT override their build values; PELAGO_API_PORT the
// port (a test runs its own servers on free ports).
Config load_config();

}  // namespace pelago::context
