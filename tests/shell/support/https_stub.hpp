// tests/servers/https_stub.py driven from a C++ test: started on a free
// loopback port with the per-run test CA (made here when the runner made
// none), which curl trusts through SSL_CERT_FILE; stopped at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelago::test {

class HttpsStub {
public:
    // None, with the reason in `why`, when the stub cannot be started.
    static std::unique_ptr<HttpsStub> start(std::string& why);
    ~HttpsStub();
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    const std::string& url() const { return url_; }  // https://localhost:N
    // Sends one command and returns its result (throws on an error answer).
    nlohmann::json command(const nlohmann::json& msg);

private:
    HttpsStub() = default;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    std::string url_;
};

// Runs a program with arguments and waits; its exit status (-1 when it could not run).
int run_program(const std::vector<std::string>& argv);

}  // namespace pelago::test
