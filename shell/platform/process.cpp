// Divisions: pidfd system calls and helpers, ChildProcess, spawn_hidden,
// then the look at processes that are not our children.
#include "shell/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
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

std::vector<std::string> child_environment(const SpawnRequest& req) {
    std::set<std::string> drop(req.unset_env.begin(), req.unset_env.end());
    for (const auto& [k, v] : req.set_env) drop.insert(k);
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (drop.count(entry.substr(0, eq)) != 0) continue;
        env.push_back(std::move(entry));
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

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, std::vector<std::string> command_line)
    : pid_(pid), pidfd_(pidfd), command_line_(std::move(command_line)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      command_line_(std::move(other.command_line_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_fd();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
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
    if (pidfd_send_signal(pidfd_, SIGKILL) == 0) return true;
    return errno == ESRCH;
}

bool ChildProcess::wait() {
    if (reaped_) return true;
    if (pidfd_ < 0) return false;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == ECHILD) reaped_ = true;
    return reaped_;
}

std::optional<bool> ChildProcess::has_exited() {
    if (reaped_) return true;
    if (pidfd_ < 0) return std::nullopt;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG) != 0) {
        if (errno == ECHILD) {
            reaped_ = true;
            return true;
        }
        return std::nullopt;
    }
    if (info.si_pid == 0) return false;
    reaped_ = true;
    return true;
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

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, req.program.c_str(), fa.get(), nullptr, argv_p.data(), env_p.data());
    if (rc != 0) return {std::nullopt, std::error_code(rc, std::system_category())};

    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a pidfd we cannot control it safely: stop it now.
        int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return {std::nullopt, std::error_code(err, std::system_category())};
    }
    return {ChildProcess(pid, pidfd, std::move(argv)), {}};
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

bool stop_process_if(pid_t pid, const std::vector<std::string>& expected,
                     std::chrono::milliseconds grace) {
    if (pid <= 1 || expected.empty()) return false;
    int fd = pidfd_open(pid);
    if (fd < 0) return false;
    // The pidfd pins the process; a command line read now, while the pidfd's
    // process is still alive, is that process's own.
    auto actual = process_command_line(pid);
    bool ours = actual && *actual == expected && pidfd_send_signal(fd, 0) == 0;
    bool stopped = false;
    if (ours && pidfd_send_signal(fd, SIGKILL) == 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(grace.count()));
        } while (rc < 0 && errno == EINTR);
        stopped = rc > 0;
    }
    ::close(fd);
    return stopped;
}

}  // namespace pelago::platform
