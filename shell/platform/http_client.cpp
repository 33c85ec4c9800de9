#include "shell/platform/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace pelago::platform {

namespace {

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

struct Sink {
    std::string* body;
    std::size_t max;
    bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* p) {
    auto* sink = static_cast<Sink*>(p);
    if (sink->body->size() + size * n > sink->max) {
        sink->overflow = true;
        return 0;
    }
    sink->body->append(data, size * n);
    return size * n;
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpBody https_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_bytes) {
    init_once();
    HttpBody out;
    Easy e;
    if (e.h == nullptr) {
        out.error = "could not create the HTTP client";
        return out;
    }
    Sink sink{&out.body, max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0')
        curl_easy_setopt(e.h, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) {
        out.error = sink.overflow ? "answer too large" : (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        return out;
    }
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

HttpOutcome http_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, std::chrono::milliseconds timeout) {
    init_once();
    HttpOutcome out;
    Easy e;
    if (e.h == nullptr) {
        out.error = "could not create the HTTP client";
        return out;
    }
    for (const auto& [name, value] : headers) e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0')
        curl_easy_setopt(e.h, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) {
        out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return out;
    }
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

}  // namespace pelago::platform
