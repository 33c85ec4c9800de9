// A report from another process (an earlier worker's) is no news of this one.
#include "shell/host/worker_progress.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "shell/host/text.hpp"

namespace pelago::host {

namespace {

// One field of decimal digits ending at a space or at the end; advances p.
template <class T>
bool field(const char*& p, const char* end, T& out) {
    auto [next, ec] = std::from_chars(p, end, out);
    if (ec != std::errc() || next == p) return false;
    p = next;
    if (p < end && *p == ' ') ++p;
    return true;
}

}  // namespace

std::filesystem::path worker_progress_file(const std::string& data_dir) {
    return std::filesystem::path(data_dir) / "worker-progress";
}

std::optional<ProgressReport> read_worker_progress(const std::string& data_dir) {
    auto read = read_own_file(worker_progress_file(data_dir));
    if (!read.text) return std::nullopt;
    std::string text = std::move(*read.text);
    if (text.size() > 64) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const char* p = text.data();
    const char* end = p + text.size();
    ProgressReport r;
    long long quiet = 0;
    if (!field(p, end, r.pid) || !field(p, end, r.beat) || !field(p, end, quiet) || p != end) return std::nullopt;
    if (r.pid <= 0 || quiet < 0) return std::nullopt;
    r.quiet = std::chrono::seconds(quiet);
    return r;
}

bool StallTracker::within_allowance(pid_t pid, const std::optional<ProgressReport>& report,
                                    std::chrono::steady_clock::time_point now) {
    if (pid != pid_) {
        pid_ = pid;
        last_.reset();
        since_ = now;
        allowed_ = delays_.worker_quiet_start;
    }
    if (report && report->pid == pid && report != last_) {
        last_ = report;
        since_ = now;
        // Never more than the cap, however long the worker asks for.
        allowed_ = std::min<milliseconds>(report->quiet, delays_.worker_quiet_max) + delays_.worker_quiet_grace;
    }
    return now - since_ <= allowed_;
}

}  // namespace pelago::host
