// How the worker watchdog tells a working sync worker from a hung one. The
// worker reports progress in "worker-progress" in the data folder: one line
// "<pid> <beat> <quiet>", its process id, a count that grows with every
// report, and how many seconds it may now stay silent (a folder job may run
// up to its time limit without a word). A worker counts as hung once it has
// said nothing new for longer than it announced, plus a grace; a stopped
// process (SIGSTOP) is the plain case. A worker that has not reported yet has
// the start allowance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/host/state.hpp"

namespace pelago::host {

struct ProgressReport {
    pid_t pid = -1;
    std::uint64_t beat = 0;
    std::chrono::seconds quiet{0};
    bool operator==(const ProgressReport&) const = default;
};

std::filesystem::path worker_progress_file(const std::string& data_dir);

// The last report; none when there is none or it is not in the form above.
std::optional<ProgressReport> read_worker_progress(const std::string& data_dir);

// Follows one worker after another by process id; time comes from the caller.
class StallTracker {
public:
    explicit StallTracker(const Delays& delays) : delays_(delays) {}

    // Whether the worker `pid` is still within the silence it may keep, given
    // the report read now. A new pid starts with the start allowance.
    bool within_allowance(pid_t pid, const std::optional<ProgressReport>& report,
                          std::chrono::steady_clock::time_point now);

private:
    Delays delays_;
    pid_t pid_ = -1;
    std::optional<ProgressReport> last_;
    std::chrono::steady_clock::time_point since_{};
    milliseconds allowed_{0};
};

}  // namespace pelago::host
