/*
 * Builds error report records and posts them to the configured receiver. Both record builders put
 * fixed fields and length-cut texts into a JSON object and encode it compactly. report_panic posts
 * on the caller's thread. log_frontend_error hands its record to a detached thread counted in
 * report_threads, which wait_for_report_threads polls. One process-wide flag lets only one post
 * run at a time, and each post copies the receiver under its mutex.
 */
#include "shell/report/reporter.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/platform/http_client.hpp"
#include "shell/platform/stack_trace.hpp"

namespace pelago::report {

using nlohmann::json;

namespace {

// Set by the post that starts and cleared when it ends, whether it succeeded or not; a post that
// finds it already set returns false without sending.
std::atomic<bool> report_in_flight{false};
// Raised before a page's thread is created and lowered when that thread ends or could not be
// created, so zero means no page's post is still running.
std::atomic<int> report_threads{0};
std::mutex receiver_mutex;
Receiver receiver_value;

// Measured on the encoded record's bytes, not on any one field.
constexpr std::size_t kMaxPageRecord = 8000;

// The first n Unicode scalar values of valid UTF-8 text.
std::string cut(const std::string& s, std::size_t n) {
    // Counts only lead bytes (those not of the form 10xxxxxx), so no character is split: for
    // "héllo" and n = 2 the cut falls at byte 3, giving "hé". Text of n characters or fewer comes
    // back whole.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string encode(const json& record) {
    // nlohmann's object keeps its keys sorted; invalid UTF-8 in a panic
    // message becomes U+FFFD instead of failing the report.
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : s.count();
}

// Null unless the payload is an object that holds `key` with exactly this JSON type, so callers
// fall back to a default instead of throwing on a wrong type.
const json* member(const json& payload, const char* key, json::value_t type) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    if (it == payload.end() || it->type() != type) return nullptr;
    return &*it;
}

std::string string_member(const json& payload, const char* key, const char* fallback) {
    const json* v = member(payload, key, json::value_t::string);
    return v != nullptr ? v->get<std::string>() : std::string(fallback);
}

}  // namespace

void set_receiver(Receiver receiver) {
    std::lock_guard lk(receiver_mutex);
    receiver_value = std::move(receiver);
}

bool send_error_report(const std::string& body) {
    if (report_in_flight.exchange(true)) return false;
    Receiver to;
    {
        std::lock_guard lk(receiver_mutex);
        // Copied under the lock so that a concurrent set_receiver cannot change it during the
        // post.
        to = receiver_value;
    }
    platform::HttpOutcome out = platform::http_post(
        to.url, {{"Content-Type", "application/json"}, {"X-Pelago-Report-Token", to.token}}, body,
        std::chrono::seconds(8));
    // Success needs both no transport error and a 2xx status; a 302, for example, fails and is
    // logged as "HTTP 302".
    if (out.error.empty() && out.status >= 200 && out.status <= 299) {
        report_in_flight.store(false);
        return true;
    }
    std::string reason = out.error.empty() ? "HTTP " + std::to_string(out.status) : out.error;
    report_in_flight.store(false);
    std::fprintf(stderr, "[error-report] POST to receiver failed: %s\n", reason.c_str());
    return false;
}

std::string panic_record(const std::optional<std::string>& message, const std::string& file, std::uint32_t line,
                         const std::string& stack, std::int64_t now) {
    json r = json::object();
    r["app_version"] = "1.0.0";
    r["error_type"] = "panic";
    r["file"] = cut(file, 500);
    r["line"] = line;
    r["message"] = cut(message.value_or("Non-string panic payload"), 2000);
    r["source"] = "desktop";
    r["stack"] = cut(stack, 4000);
    r["timestamp"] = now < 0 ? 0 : now;
    return encode(r);
}

std::string frontend_record(const json& payload, std::int64_t now) {
    json r = json::object();
    r["app_version"] = "1.0.0";
    r["error_type"] = string_member(payload, "error_type", "js");
    r["file"] = cut(string_member(payload, "file", ""), 500);
    std::uint64_t line = 0;
    if (payload.is_object()) {
        auto it = payload.find("line");
        // Whole numbers from 0 up only: negatives, fractions and texts give 0.
        if (it != payload.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
            line = it->get<std::uint64_t>();
    }
    // Example: 42 gives 42, while -3, 2.5 and the text "12" all give 0.
    r["line"] = line;
    r["message"] = cut(string_member(payload, "message", "Unknown frontend error"), 2000);
    r["source"] = "frontend";
    r["stack"] = cut(string_member(payload, "stack", ""), 4000);
    r["timestamp"] = now < 0 ? 0 : now;
    return encode(r);
}

void report_panic(const std::optional<std::string>& message, const std::string& file, std::uint32_t line) {
    (void)send_error_report(panic_record(message, file, line, platform::capture_stack_trace(), now_seconds()));
}

void log_frontend_error(const json& payload) {
    std::string record = frontend_record(payload, now_seconds());
    // Checked after encoding, so an oversize record is dropped before any thread is spent on it.
    if (record.size() > kMaxPageRecord) return;
    report_threads.fetch_add(1);
    try {
        std::thread([record = std::move(record)] {
            (void)send_error_report(record);
            report_threads.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // A thread the system refuses costs this report only, never the application.
        report_threads.fetch_sub(1);
    }
}

bool wait_for_report_threads(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Polls every 5 ms; returns false once the deadline passes with threads still counted.
    while (report_threads.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace pelago::report
