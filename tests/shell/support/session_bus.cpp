#include "tests/shell/support/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

extern char** environ;

namespace pelago::test {

namespace {

// Runs under dbus-run-session: the Secret Service in the foreground (so the
// script knows its pid), either gnome-keyring unlocking a fresh login keyring
// with a throw-away password or the stand-in named by PELAGO_SECRETS_STAND_IN;
// the address is printed once the service owns its name (a call before that
// would make the bus start a second daemon); when stdin closes, the service is
// stopped and waited for before the bus goes.
constexpr const char* kScript =
    "if [ -n \"$PELAGO_SECRETS_STAND_IN\" ]; then /usr/bin/python3 \"$PELAGO_SECRETS_STAND_IN\" >/dev/null 2>&1 & "
    "else printf 'test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & fi; "
    "gk=$!; i=0; "
    "until dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply "
    "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
    "| grep -q 'boolean true'; do "
    "i=$((i+1)); if [ $i -gt 200 ] || ! kill -0 $gk 2>/dev/null; then kill $gk 2>/dev/null; exit 1; fi; sleep 0.05; "
    "done; "
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"; cat >/dev/null; kill $gk; wait $gk";

// Processes whose environment points at this bus's runtime folder: only
// ones this helper started can carry it.
std::vector<pid_t> processes_using(const std::string& runtime_dir) {
    std::vector<pid_t> out;
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_dir;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0')) {
            if (entry == marker) {
                out.push_back(std::stoi(name));
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::start(const std::filesystem::path& home, std::string& why, Secrets secrets) {
    const char* service =
        secrets == Secrets::Keyring ? "/usr/bin/gnome-keyring-daemon" : "/usr/bin/python3";
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0 || ::access(service, X_OK) != 0) {
        why = std::string("dbus-run-session or ") + service + " is not installed";
        return nullptr;
    }
    // GLib keeps a process's first session bus connection (libsecret holds
    // it) even after that bus is gone, so a second bus in one process would
    // only be reached through a closed connection. ctest runs each test in a
    // process of its own; a run of the whole binary skips the later ones.
    static bool started_before = false;
    if (std::exchange(started_before, true)) {
        why = "this process has already used another private session bus; run the test on its own";
        return nullptr;
    }
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    ::posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=",
                                 "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "PELAGO_SECRETS_STAND_IN="}) {
            if (kv.rfind(drop, 0) == 0) kv.clear();
        }
        if (!kv.empty()) env_s.push_back(kv);
    }
    env_s.push_back("HOME=" + home.string());
    env_s.push_back("XDG_DATA_HOME=" + (home / "share").string());
    env_s.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_s.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    if (secrets == Secrets::RefusesToStore) {
        env_s.push_back("PELAGO_SECRETS_STAND_IN=" PELAGO_REPO_ROOT "/tests/shell/support/refusing_secret_service.py");
    }
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", kScript, nullptr};

    pid_t pid;
    int rc = ::posix_spawn(&pid, "/usr/bin/dbus-run-session", &fa, nullptr, const_cast<char**>(argv), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        why = "dbus-run-session could not be started";
        return nullptr;
    }
    std::unique_ptr<SessionBus> bus(new SessionBus);
    bus->pid_ = pid;
    bus->runtime_dir_ = (home / "run").string();
    bus->stdin_fd_ = in_pipe[1];

    std::string line;
    pollfd p{out_pipe[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
        char buf[256];
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos || nl == 0) {
        why = std::string(service) + " did not bring the Secret Service up on a private session bus";
        return nullptr;  // the destructor stops what was started
    }
    bus->address_ = line.substr(0, nl);
    return bus;
}

SessionBus::~SessionBus() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // cat ends, so does the session
    if (pid_ > 0) {
        bool ended = false;
        for (int i = 0; i < 250 && !ended; ++i) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) ::usleep(20000);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Safety net: nothing started for this bus may outlive it.
    for (pid_t p : processes_using(runtime_dir_)) ::kill(p, SIGKILL);
}

}  // namespace pelago::test
