// Divisions: pidfd system calls, the forked child and its group's sentinel,
// ChildProcess, spawn_hidden, then the look at processes that are not our
// children.
#include "shell/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "shell/platform/unique_fd.hpp"

extern char** environ;

namespace pelago::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moves a descriptor above the standard streams (which a child rewires), keeping close-on-exec.
int above_stdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The lifeline of the process groups we start: a pipe whose write end only
// this process holds (close-on-exec, and closed in every child before it
// runs anything else). The kernel closes it when this process ends, however
// it ends, SIGKILL included; each group's sentinel then reads end of file.
int lifeline_read_end() {
    static int ends[2] = {-1, -1};
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ends[0] = above_stdio(fds[0]);
        ends[1] = above_stdio(fds[1]);
    });
    return ends[1] >= 0 ? ends[0] : -1;
}

// What a forked child runs, all of it prepared before the fork.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // none: stay
    int output_fd = -1;
    int input_fd = -1;  // none: stays
    bool own_group = false;
    int lifeline = -1;   // read end, for the sentinel
    const char* tie_program = nullptr;  // what the sentinel runs; none: it stays a copy of us
    int report_fd = -1;  // where a failure's errno goes
    int pass[4] = {-1, -1, -1, -1};  // become 3, 4, ... in the program
    int pass_count = 0;
    bool limit_open_files = false;
    rlim_t open_files = 0;  // the soft limit, when limit_open_files
};

// Closes every descriptor but `keep` (which must be above stderr when
// `from` is above stderr).
void close_all_but(unsigned from, int keep) {
    if (keep >= static_cast<int>(from)) {
        if (static_cast<unsigned>(keep) > from) ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    } else {
        ::close_range(from, ~0U, 0);
    }
}

void default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP refuse: fine
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The sentinel of a process group: it holds nothing but the lifeline (as its
// standard input) and ends its whole group when the lifeline reaches end of
// file. The built-in server forks its request workers itself, where a
// parent-death signal set by us would not follow them (the fork clears it),
// and they outlive their leader; the sentinel ties every member, whoever
// forked it. It runs the tie program (tie.c), which does just that; where
// that cannot run, this copy of ours does it itself. System calls only.
[[noreturn]] void run_sentinel(int lifeline, const char* tie_program) {
    ::prctl(PR_SET_NAME, "pelago-tie", 0, 0, 0);
    if (lifeline != STDIN_FILENO && ::dup2(lifeline, STDIN_FILENO) < 0) ::kill(0, SIGKILL);  // untied: none may run
    ::close_range(STDIN_FILENO + 1, ~0U, 0);
    default_signals();
    if (tie_program != nullptr) {
        char name[] = "pelago-tie";
        char* const argv[] = {name, nullptr};
        char* const envp[] = {nullptr};
        ::execve(tie_program, argv, envp);
    }
    char byte;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
}

// The forked child: its own group with its sentinel, standard streams, working
// folder, then the program. A failure before the exec sends errno to the
// parent. System calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
    pid_t sentinel = -1;
    auto fail = [&](int err) {
        if (sentinel > 0) ::kill(sentinel, SIGKILL);
        (void)!::write(plan.report_fd, &err, sizeof err);
        ::_exit(127);
    };
    if (plan.own_group) {
        if (::setpgid(0, 0) != 0) fail(errno);
        // Before the program runs, so no member of the group is ever untied.
        sentinel = ::_Fork();
        if (sentinel < 0) fail(errno);
        if (sentinel == 0) run_sentinel(plan.lifeline, plan.tie_program);
    }
    int out = plan.output_fd;
    if (out < 0) {
        out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0) fail(errno);
    }
    if (::dup2(out, STDERR_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) fail(errno);
    if (plan.input_fd >= 0 && ::dup2(plan.input_fd, STDIN_FILENO) < 0) fail(errno);  // the copy is not close-on-exec
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail(errno);
    if (plan.limit_open_files) {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) fail(errno);
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || plan.open_files < lim.rlim_max ? plan.open_files : lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) fail(errno);
    }
    // Nothing of ours but the three standard streams and the descriptors
    // handed over reaches the program: no keyring connection, no lock file,
    // no listening socket of a test, no end of the lifeline. The report pipe
    // closes at the exec.
    const int first = STDERR_FILENO + 1;
    const int past = first + plan.pass_count;
    int report = plan.report_fd;
    auto fail_to = [&](int err) {
        if (sentinel > 0) ::kill(sentinel, SIGKILL);
        (void)!::write(report, &err, sizeof err);
        ::_exit(127);
    };
    // Everything kept moves above the numbers handed over first, so no dup2
    // below replaces a descriptor that is still to be copied.
    if (report < past) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, past);
        if (report < 0) fail(errno);
    }
    int pass[4];
    for (int i = 0; i < plan.pass_count; ++i) {
        pass[i] = plan.pass[i] >= past ? plan.pass[i] : ::fcntl(plan.pass[i], F_DUPFD_CLOEXEC, past);
        if (pass[i] < 0) fail_to(errno);
    }
    for (int i = 0; i < plan.pass_count; ++i) {
        if (::dup2(pass[i], first + i) < 0) fail_to(errno);  // the copy is not close-on-exec
    }
    close_all_but(static_cast<unsigned>(past), report);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_to(errno);
}

// How long the end of a group leader waits for the rest of its group.
constexpr std::chrono::milliseconds kGroupEndWait{10'000};
constexpr std::chrono::milliseconds kGroupPoll{5};

std::mutex tie_mutex;
std::string tie_program;  // empty: none

std::vector<std::string> child_environment(const SpawnRequest& req) {
    std::set<std::string> drop(req.unset_env.begin(), req.unset_env.end());
    for (const auto& [k, v] : req.set_env) drop.insert(k);
    std::vector<std::string> env;
    const std::vector<std::string> now = req.base_env ? std::vector<std::string>{} : environment_snapshot();
    for (const std::string& entry : req.base_env ? *req.base_env : now) {
        auto eq = entry.find('=');
        if (drop.count(entry.substr(0, eq)) != 0) continue;
        env.push_back(entry);
    }
    for (const auto& [k, v] : req.set_env) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls until group `pgid` has no running member; false when `limit` ran out.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (live_group_members(pgid).empty()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kGroupPoll);
    }
}

}  // namespace

std::vector<std::string> environment_snapshot() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, std::vector<std::string> command_line, bool group_leader)
    : pid_(pid), pidfd_(pidfd), group_leader_(group_leader), command_line_(std::move(command_line)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      group_leader_(std::exchange(other.group_leader_, false)),
      command_line_(std::move(other.command_line_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_fd();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        group_leader_ = std::exchange(other.group_leader_, false);
        command_line_ = std::move(other.command_line_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_fd(); }

void ChildProcess::close_fd() noexcept {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

bool ChildProcess::terminate() {
    if (reaped_) return true;
    if (pidfd_ < 0) return false;
    // Unreaped, the leader's id cannot name another group yet.
    if (group_leader_) ::kill(-pid_, SIGKILL);
    if (pidfd_send_signal(pidfd_, SIGKILL) == 0) return true;
    return errno == ESRCH;
}

bool ChildProcess::wait() {
    if (reaped_) return true;
    if (pidfd_ < 0) return false;
    siginfo_t info{};
    int rc;
    // WNOWAIT: the leader stays a zombie, keeping its group id ours, until
    // the rest of its group has gone.
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ECHILD) return false;
    bool group_gone = true;
    if (group_leader_ && rc == 0) {
        ::kill(-pid_, SIGKILL);
        group_gone = wait_group_gone(pid_, kGroupEndWait);
    }
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == ECHILD) reaped_ = true;
    return reaped_ && group_gone;
}

std::optional<bool> ChildProcess::has_exited() {
    if (reaped_) return true;
    if (pidfd_ < 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) {
            reaped_ = true;
            return true;
        }
        return std::nullopt;
    }
    return info.si_pid != 0;
}

void set_tie_program(const std::filesystem::path& program) {
    std::lock_guard<std::mutex> lock(tie_mutex);
    tie_program = program.native();
}

SpawnOutcome spawn_hidden(const SpawnRequest& req) {
    // Everything the child needs is made here: after the fork it may only
    // make system calls (other threads may hold the allocator's locks).
    std::vector<std::string> argv;
    argv.push_back(req.program.string());
    argv.insert(argv.end(), req.args.begin(), req.args.end());
    std::vector<std::string> env = child_environment(req);
    auto argv_p = pointers(argv);
    auto env_p = pointers(env);

    ChildPlan plan;
    plan.program = req.program.c_str();
    plan.argv = argv_p.data();
    plan.envp = env_p.data();
    plan.working_dir = req.working_dir.empty() ? nullptr : req.working_dir.c_str();
    plan.output_fd = req.output_fd;
    plan.input_fd = req.input_fd;
    plan.own_group = req.own_group;
    if (req.pass_fds.size() > std::size(plan.pass)) return {std::nullopt, std::error_code(EINVAL, std::system_category())};
    for (int fd : req.pass_fds) plan.pass[plan.pass_count++] = fd;
    if (req.open_files_limit) {
        plan.limit_open_files = true;
        plan.open_files = static_cast<rlim_t>(*req.open_files_limit);
    }
    std::string tie;
    if (req.own_group) {
        plan.lifeline = lifeline_read_end();
        if (plan.lifeline < 0) return {std::nullopt, std::error_code(EMFILE, std::system_category())};
        std::lock_guard<std::mutex> lock(tie_mutex);
        tie = tie_program;
    }
    if (!tie.empty()) plan.tie_program = tie.c_str();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {std::nullopt, std::error_code(errno, std::system_category())};
    UniqueFd report_read(above_stdio(report[0])), report_write(above_stdio(report[1]));
    if (report_read.get() < 0 || report_write.get() < 0)
        return {std::nullopt, std::error_code(EMFILE, std::system_category())};
    plan.report_fd = report_write.get();

    pid_t pid = ::_Fork();
    if (pid < 0) return {std::nullopt, std::error_code(errno, std::system_category())};
    if (pid == 0) run_child(plan);
    report_write.reset();

    // The report pipe closes at the exec; an errno arrives when it failed.
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        ::waitpid(pid, nullptr, 0);
        return {std::nullopt, std::error_code(child_error, std::system_category())};
    }

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a pidfd we cannot control it safely: stop it now.
        int err = errno;
        ::kill(req.own_group ? -pid : pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return {std::nullopt, std::error_code(err, std::system_category())};
    }
    return {ChildProcess(pid, pidfd, std::move(argv), req.own_group), {}};
}

std::string describe_os_error(std::error_code error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::optional<std::vector<std::string>> process_command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.empty()) return std::nullopt;
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

namespace {

struct Member {
    pid_t pid;
    std::uint64_t cpu_ticks;  // utime + stime
};

// Running members of group `pgid` with their processor time, from /proc.
std::vector<Member> group_members(pid_t pgid) {
    std::vector<Member> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // it ended meanwhile
        // "pid (comm) state ppid pgrp ... utime stime ...": comm may hold
        // anything, so parse from the last parenthesis.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state,
                        &ppid, &pgrp, &utime, &stime) != 5) {
            continue;
        }
        if (pgrp == pgid && state != 'Z' && state != 'X')
            out.push_back({static_cast<pid_t>(std::atol(e->d_name)), static_cast<std::uint64_t>(utime + stime)});
    }
    ::closedir(proc);
    return out;
}

}  // namespace

std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (const Member& m : group_members(pgid)) out.push_back(m.pid);
    return out;
}

std::optional<std::uint64_t> group_cpu_ticks(pid_t pgid) {
    auto members = group_members(pgid);
    if (members.empty()) return std::nullopt;
    std::uint64_t total = 0;
    for (const Member& m : members) total += m.cpu_ticks;
    return total;
}

bool stop_group_if(pid_t pgid, const std::vector<std::string>& expected, std::chrono::milliseconds grace) {
    if (pgid <= 1 || expected.empty()) return false;
    for (pid_t member : live_group_members(pgid)) {
        int fd = pidfd_open(member);
        if (fd < 0) continue;
        // The pidfd pins the member; its command line read while it is still
        // alive is its own, and a live member keeps the group's id in use.
        auto actual = process_command_line(member);
        bool ours = actual && *actual == expected && pidfd_send_signal(fd, 0) == 0;
        if (ours) ::kill(-pgid, SIGKILL);
        ::close(fd);
        if (ours) return wait_group_gone(pgid, grace);
    }
    return false;
}

}  // namespace pelago::platform
