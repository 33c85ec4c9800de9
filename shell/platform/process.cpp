// Divisions: pidfd system calls and helpers, ChildProcess, spawn_hidden,
// then the look at processes that are not our children.
#include "shell/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace pelago::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// posix_spawn file actions, freed on every path.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return ok_ ? &fa_ : nullptr; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

// How long the end of a group leader waits for the rest of its group.
constexpr std::chrono::milliseconds kGroupEndWait{10'000};
constexpr std::chrono::milliseconds kGroupPoll{5};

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

SpawnOutcome spawn_hidden(const SpawnRequest& req) {
    FileActions fa;
    if (fa.get() == nullptr) return {std::nullopt, std::error_code(ENOMEM, std::system_category())};
    if (req.output_fd >= 0) {
        ::posix_spawn_file_actions_adddup2(fa.get(), req.output_fd, STDERR_FILENO);
        ::posix_spawn_file_actions_adddup2(fa.get(), req.output_fd, STDOUT_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(fa.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!req.working_dir.empty()) {
        ::posix_spawn_file_actions_addchdir_np(fa.get(), req.working_dir.c_str());
    }
    // Nothing of ours but the three standard streams reaches PHP: no keyring
    // connection, no lock file, no listening socket of a test.
    ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);

    std::vector<std::string> argv;
    argv.push_back(req.program.string());
    argv.insert(argv.end(), req.args.begin(), req.args.end());
    std::vector<std::string> env = child_environment(req);
    auto argv_p = pointers(argv);
    auto env_p = pointers(env);

    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return {std::nullopt, std::error_code(ENOMEM, std::system_category())};
    if (req.own_group) {
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, req.program.c_str(), fa.get(), &attr, argv_p.data(), env_p.data());
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return {std::nullopt, std::error_code(rc, std::system_category())};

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

std::vector<pid_t> live_group_members(pid_t pgid) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;  // it ended meanwhile
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse
        // from the last parenthesis.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(proc);
    return out;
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
