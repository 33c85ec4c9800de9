// The shell's error reporter: one JSON report record per failure, posted to
// the report receiver. At most one report is in flight in the whole process
// (fatal errors and pages' reports alike); one that finds another in flight
// is dropped without a trace. Nothing is retried, queued or shown to the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pelago::report {

// Where reports go; set once at start, before any thread of ours runs.
struct Receiver {
    std::string url;    // https://<report host>/error-report.php
    std::string token;  // sent as X-Pelago-Report-Token
};
void set_receiver(Receiver receiver);

// Posts one encoded record and waits (8 s at most). True for a 2xx answer.
bool send_error_report(const std::string& body);

// Records, compact JSON with sorted keys; `now` in whole seconds since 1970.
std::string panic_record(const std::optional<std::string>& message, const std::string& file, std::uint32_t line,
                         const std::string& stack, std::int64_t now);
std::string frontend_record(const nlohmann::json& payload, std::int64_t now);

// A fatal error of the shell: builds the record and posts it on the calling
// thread; returns after the post ended, failed, timed out or was dropped.
void report_panic(const std::optional<std::string>& message, const std::string& file, std::uint32_t line);

// A page's payload: builds the record at once and posts it from a thread of
// its own (never joined); records over 8000 bytes are dropped.
void log_frontend_error(const nlohmann::json& payload);

// Waits until no report thread is running (or the time is up); true when none
// is. For an orderly end of a process that returns from main, such as a test.
bool wait_for_report_threads(std::chrono::milliseconds timeout);

}  // namespace pelago::report
