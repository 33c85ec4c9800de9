// Hidden process creation for the PHP processes (stands for CreateProcessW with
// CREATE_NO_WINDOW): fork and exec with an argument vector, no shell, only the
// standard streams inherited. The handle is a pidfd, so killing, waiting and
// polling never hit a different process that reused the id.
//
// A child may lead a process group of its own. Its descendants (PHP's server
// workers, the worker's hang guard) share the group and outlive the leader
// unless the group is ended, so every end of such a child ends its group: the
// leader is kept unreaped (a zombie holds its id, which is also the group's)
// until every other member has gone.
//
// Such a group never outlives this process either. Each holds a sentinel (a
// bare copy of this process, named "pelago-tie", started before the program)
// that reads a pipe whose write end only this process holds: when this
// process ends in any way, SIGKILL and _exit included, the kernel closes that
// end and the sentinel kills its whole group. A parent-death signal would not
// do: it reaches only the process we fork, not the workers PHP forks itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
    ChildProcess(pid_t pid, int pidfd, std::vector<std::string> command_line, bool group_leader = false);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // argv as it was passed to the program, argv[0] first.
    const std::vector<std::string>& command_line() const { return command_line_; }

    bool group_leader() const { return group_leader_; }

    // Ends the process at once (SIGKILL, standing for TerminateProcess with
    // exit code 1), and every member of its group when it leads one. A
    // process that has already ended counts as terminated.
    bool terminate();
    // Blocks until the process has ended and reaps it. For a group leader the
    // leader's end is the group's: the rest of the group is killed and waited
    // for (up to a few seconds) before the leader is reaped. False when the
    // group would not go.
    bool wait();
    // Non-blocking: true when the process has ended, false while it runs,
    // none when the query fails. It is not reaped: wait() does that.
    std::optional<bool> has_exited();

private:
    void close_fd() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    bool group_leader_ = false;
    std::vector<std::string> command_line_;
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;  // removed from the inherited environment
    std::filesystem::path working_dir;
    // Standard error goes to this descriptor and standard output to a
    // duplicate of it; -1 sends both to /dev/null.
    int output_fd = -1;
    // The program's standard input; -1 leaves it ours.
    int input_fd = -1;
    // The child leads a new process group (its id is the child's), with a
    // sentinel that ends the group when this process ends.
    bool own_group = false;
    // The environment the child starts from; none means this process's
    // environment at the call (see environment_snapshot).
    std::shared_ptr<const std::vector<std::string>> base_env;
    // Descriptors of ours the program gets, as 3, 4, ... in this order
    // (at most four); every other one stays closed for it.
    std::vector<int> pass_fds;
    // The program's soft limit of open descriptors (RLIMIT_NOFILE), never
    // above the hard limit, which stays; none keeps ours.
    std::optional<unsigned long> open_files_limit;
};

// This process's environment as "NAME=value" entries. Take it once, before
// threads start: reading `environ` while another thread calls setenv races.
std::vector<std::string> environment_snapshot();

struct SpawnOutcome {
    std::optional<ChildProcess> child;
    std::error_code error;  // set when child is none
};

SpawnOutcome spawn_hidden(const SpawnRequest& request);

// The program each group's sentinel runs (pelago-tie, beside the executable),
// set once before the first spawn. Without one, or where it cannot be run,
// the sentinel stays a bare copy of this process: the group is tied all the
// same, at the cost of the pages that copy keeps.
void set_tie_program(const std::filesystem::path& program);

// "No such file or directory (os error 2)": the system message and the code.
std::string describe_os_error(std::error_code error);

// argv of any process of ours, from /proc; none when it cannot be read.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);

// Running members of process group `pgid` (zombies do not count), from /proc.
std::vector<pid_t> live_group_members(pid_t pgid);

// Processor time (user and system) its running members have used so far, in
// the kernel's clock ticks; none when the group has no running member.
std::optional<std::uint64_t> group_cpu_ticks(pid_t pgid);

// Ends process group `pgid` of processes that are not our children (left
// behind by an earlier run) only if a running member's command line is
// exactly `expected`; waits up to `grace` for every member to end. True when
// such a group was found and has gone.
bool stop_group_if(pid_t pgid, const std::vector<std::string>& expected, std::chrono::milliseconds grace);

}  // namespace pelago::platform
