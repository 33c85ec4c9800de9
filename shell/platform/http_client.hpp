// One HTTPS POST with a whole-exchange time-out, made with a new client each
// time; a GET of an answer too large to hold, streamed from our own server. Certificates are checked the ordinary way (the system store, or the
// bundle named by SSL_CERT_FILE); nothing here can switch that off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

struct HttpStreamed {
    long status = 0;     // the answer's status code; 0 when none came
    std::string body;    // an answer other than 200: its first bytes
    std::string error;   // set when the exchange did not complete
};

// GET over plain HTTP from our own server on this machine: no proxy, no
// redirect. A 200 answer's body goes to `put` piece by piece as it comes (a
// false from `put` ends the exchange); `length` hears its announced size,
// if any. `stop` ends the exchange at any time.
HttpStreamed http_get_streamed(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::function<bool(std::string_view)>& put,
                               const std::function<void(std::uint64_t)>& length, const std::atomic<bool>& stop);

HttpOutcome http_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, std::chrono::milliseconds timeout);

}  // namespace pelago::platform
