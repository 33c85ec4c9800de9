// Hidden process creation for the PHP processes (stands for CreateProcessW with
// CREATE_NO_WINDOW): posix_spawn with an argument vector, no shell, only the
// standard streams inherited. The handle is a pidfd, so killing, waiting and
// polling never hit a different process that reused the id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pelago::platform {

// A started child process. Releasing (destroying or replacing) the handle
// closes the pidfd and leaves the process running; ending it is an explicit
// terminate().
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd, std::vector<std::string> command_line);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // argv as it was passed to the program, argv[0] first.
    const std::vector<std::string>& command_line() const { return command_line_; }

    // Ends the process at once (SIGKILL, standing for TerminateProcess with
    // exit code 1). A process that has already ended counts as terminated.
    bool terminate();
    // Blocks until the process has ended and reaps it.
    bool wait();
    // Non-blocking: true when the process has ended (it is reaped then),
    // false while it runs, none when the query fails.
    std::optional<bool> has_exited();

private:
    void close_fd() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::vector<std::string> command_line_;
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;  // removed from the inherited environment
    std::filesystem::path working_dir;
    // Standard error goes to this descriptor and standard output to a
    // duplicate of it; -1 sends both to /dev/null. Standard input stays ours.
    int output_fd = -1;
};

struct SpawnOutcome {
    std::optional<ChildProcess> child;
    std::error_code error;  // set when child is none
};

SpawnOutcome spawn_hidden(const SpawnRequest& request);

// "No such file or directory (os error 2)": the system message and the code.
std::string describe_os_error(std::error_code error);

// argv of any process of ours, from /proc; none when it cannot be read.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);

// Stops a process that is not our child (one left behind by an earlier run)
// only if its command line is exactly `expected`; waits up to `grace` for it
// to end. True when such a process was found and has ended.
bool stop_process_if(pid_t pid, const std::vector<std::string>& expected,
                     std::chrono::milliseconds grace);

}  // namespace pelago::platform
