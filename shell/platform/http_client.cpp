/*
 * Runs three blocking HTTP exchanges through libcurl, each on a new easy handle held by Easy,
 * which frees the handle and its header list on every return path. init_once makes sure curl's
 * global setup has run before any handle is made. https_get gathers a capped body through collect
 * and Sink. http_get_streamed passes a 200 body to the caller piece by piece through stream_piece
 * and checks a stop flag through stream_stopped. http_post sends a body and drops the answer
 * through discard; error gets curl's buffer text when filled, else the description of its code.
 */
#include "shell/platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace pelago::platform {

namespace {

// Accepts and drops every byte, so an answer's body is not written to standard output, curl's
// default.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

struct Easy {
    // curl_easy_init can give null; every caller checks h before setting any option.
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
    // Set when collect refused a piece, so the failure reads as a size limit rather than curl's
    // write error.
    bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* p) {
    auto* sink = static_cast<Sink*>(p);
    // Example: body holds 1000 bytes, max is 1024, a 100-byte piece comes: 1100 > 1024, nothing is
    // appended and returning 0 makes curl end the transfer with a write error.
    if (sink->body->size() + size * n > sink->max) {
        sink->overflow = true;
        return 0;
    }
    sink->body->append(data, size * n);
    return size * n;
}

void init_once() {
    static std::once_flag once;
    // curl_global_init must not run concurrently; call_once runs it once even when several threads
    // make their first request together.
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
    // Keeps curl from using signals for its time-outs, which a multi-threaded process cannot share
    // safely.
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
    // The same scheme is then required of every redirect below, so no hop can fall back to plain
    // HTTP.
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && ca[0] != '\0')
        curl_easy_setopt(e.h, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) {
        // Overflow is checked first: after a refused piece curl's own text only names a write
        // failure.
        out.error = sink.overflow ? "answer too large" : (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        return out;
    }
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

namespace {

// What a refusal's body is kept of: its error text, never a file's bytes.
constexpr std::size_t kRefusalBytes = 64 * 1024;

struct Streamed {
    CURL* h;
    const std::function<bool(std::string_view)>* put;
    const std::function<void(std::uint64_t)>* length;
    const std::atomic<bool>* stop;
    HttpStreamed* out;
    // Turns true at the first body piece, so the status and announced length are read once.
    bool started = false;
};

std::size_t stream_piece(char* data, std::size_t size, std::size_t n, void* p) {
    auto* s = static_cast<Streamed*>(p);
    if (!s->started) {
        s->started = true;
        // Headers are complete once body bytes arrive, so the status is known here.
        curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->out->status);
        curl_off_t announced = -1;
        if (s->out->status == 200 && curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced >= 0 && *s->length)
            (*s->length)(static_cast<std::uint64_t>(announced));
    }
    if (s->out->status != 200) {
        // Keeps only the first kRefusalBytes yet reports the whole piece taken so curl goes on:
        // with 65000 bytes kept and a 1000-byte piece, 536 are appended.
        if (s->out->body.size() < kRefusalBytes) s->out->body.append(data, std::min(size * n, kRefusalBytes - s->out->body.size()));
        return size * n;
    }
    // A false from put returns 0, which ends the transfer with a write error.
    return (*s->put)(std::string_view(data, size * n)) ? size * n : 0;
}

int stream_stopped(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any non-zero return ends the transfer; curl calls this periodically because NOPROGRESS is
    // set to 0 below.
    return static_cast<Streamed*>(p)->stop->load() ? 1 : 0;
}

}  // namespace

HttpStreamed http_get_streamed(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::function<bool(std::string_view)>& put,
                               const std::function<void(std::uint64_t)>& length, const std::atomic<bool>& stop) {
    init_once();
    HttpStreamed out;
    Easy e;
    if (e.h == nullptr) {
        out.error = "could not create the HTTP client";
        return out;
    }
    for (const auto& [name, value] : headers) e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
    Streamed s{e.h, &put, &length, &stop, &out};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    // An empty proxy string turns off any proxy, including one named by environment variables.
    curl_easy_setopt(e.h, CURLOPT_PROXY, "");
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, stream_piece);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, stream_stopped);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &s);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(e.h);
    // With no body piece (an empty answer or a failure) the status was never read; it stays 0 when
    // no answer came.
    if (!s.started) curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
    if (rc != CURLE_OK) out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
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
    // curl does not copy this data, so body must stay unchanged until curl_easy_perform returns.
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
