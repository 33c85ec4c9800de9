// One HTTPS POST with a whole-exchange time-out, made with a new client each
// time. Certificates are checked the ordinary way (the system store, or the
// bundle named by SSL_CERT_FILE); nothing here can switch that off.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pelago::platform {

struct HttpOutcome {
    long status = 0;     // the answer's status code; 0 when none came
    std::string error;   // the client's error text when no answer came
};

struct HttpBody {
    long status = 0;
    std::string body;
    std::string error;  // set when no complete answer came
};

// GET over HTTPS only (redirects included), at most max_bytes of body.
HttpBody https_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes);

HttpOutcome http_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, std::chrono::milliseconds timeout);

}  // namespace pelago::platform
