/*
 * Builds the test world for the back-end host. TestHome saves the XDG variables, HOME and a few
 * others, points them into a temporary folder, and puts the saved values back when it is
 * destroyed. Layout fills a base folder with an interpreter entry, php.ini, an extension link and
 * an optional dist archive. The remaining helpers build a HostState wired to such a folder, pick
 * loopback ports, read the fake interpreter's per-pid record and its server's answer, and inspect
 * /proc; most waits go through eventually, which polls every 20 ms.
 */
#include "tests/shell/support/fake_layout.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/context/identifier.hpp"
#include "shell/host/launch.hpp"

namespace pelago::test {

namespace fs = std::filesystem;

namespace {

// Puts back a saved value; nullopt means the variable was absent before, so it is removed rather
// than set to an empty string.
void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

// Collects everything the shell command prints on standard output; the result is empty when popen
// fails or nothing is printed.
std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TestHome::TestHome() {
    // This list covers every variable the constructor sets or unsets, so the destructor can
    // restore each one.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PELAGO_MASTER_KEY"}) {
        const char* v = std::getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    fs::create_directories(root() / "data");
    fs::create_directories(root() / "config");
    fs::create_directories(root() / "run");
    // Narrows the runtime folder to owner-only access (0700), the mode expected of
    // XDG_RUNTIME_DIR.
    fs::permissions(root() / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
    ::setenv("HOME", root().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("PELAGO_MASTER_KEY");
}

TestHome::~TestHome() {
    for (const auto& [name, value] : saved_) set_env(name.c_str(), value);
}

fs::path TestHome::data_dir() const { return root() / "data" / context::identifier; }
fs::path TestHome::config_dir() const { return root() / "config" / context::identifier; }

fs::path repo_root() { return PELAGO_REPO_ROOT; }
fs::path real_archive() { return repo_root() / "dist" / "api.phar"; }

// base_ is built from dir_.path(), which works because dir_ is declared before base_ and is
// therefore constructed first.
Layout::Layout(LayoutOptions o) : base_(dir_.path() / o.folder_name) {
    fs::path php = base() / "php";
    fs::create_directories(php);
    switch (o.interpreter) {
        case Interpreter::Fake: fs::create_symlink(PELAGO_FAKE_PHP, php / "php"); break;
        case Interpreter::RealPhp: fs::create_symlink("/usr/bin/php8.2", php / "php"); break;
        case Interpreter::Folder: fs::create_directories(php / "php"); break;
        case Interpreter::Missing: break;
    }
    fs::path ini = repo_root() / "tools" / "php.ini";
    if (fs::exists(ini)) {
        fs::copy_file(ini, php / "php.ini");
    } else {
        std::ofstream(php / "php.ini") << "log_errors = On\ndisplay_errors = Off\nzend.exception_ignore_args = On\n";
    }
    // Asks the installed php8.2 for its extension folder, with errors discarded; when that
    // interpreter is absent the output is empty and no ext link is made.
    std::string ext = command_output("/usr/bin/php8.2 -r 'echo ini_get(\"extension_dir\");' 2>/dev/null");
    if (!ext.empty()) fs::create_directory_symlink(ext, php / "ext");
    // Without dist, no dist folder is made at all and the archive option is ignored.
    if (!o.dist) return;
    fs::create_directories(base() / "dist");
    switch (o.archive) {
        case Archive::RealPhar: fs::copy_file(real_archive(), base() / "dist" / "api.phar"); break;
        case Archive::EmptyFile: std::ofstream(base() / "dist" / "api.phar").flush(); break;
        case Archive::Folder: fs::create_directories(base() / "dist" / "api.phar"); break;
        case Archive::None: break;
    }
}

// Binding to port 0 lets the kernel choose a free port, which is read back with getsockname; the
// socket is closed before returning, so the port is only known to have been free at that moment.
std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

host::Delays fast_delays() {
    host::Delays d;
    d.startup_port_wait = 10s;
    d.server_first = 50ms;
    d.server_tick = 50ms;
    d.server_probe = 400ms;
    d.server_restart_wait = 10s;
    // Off: a stopped server is replaced at once, as tests of hung servers
    // expect; the slow start's own tests give it back.
    d.server_start_allowance = 0ms;
    d.worker_first = 50ms;
    d.worker_tick = 50ms;
    d.port_poll = 20ms;
    d.leftover_grace = 5s;
    return d;
}

std::shared_ptr<host::HostState> make_state(const fs::path& base, std::uint16_t port, host::Delays delays,
                                            std::shared_ptr<const host::Clock> clock,
                                            std::function<void(const std::string&)> backend_failed) {
    host::HostOptions o;
    // Adapts the host's Refusal callback to the plain-text callback the tests pass; when none is
    // given, the option is left unset.
    if (backend_failed) o.backend_failed = [f = std::move(backend_failed)](const platform::Refusal& r) { f(r.text()); };
    o.port = port;
    o.delays = delays;
    if (clock) o.clock = std::move(clock);
    // The resource folder always resolves to the given base, and the executable path is fixed, so
    // no test depends on where the test binary lives.
    o.resource_dir = [base] { return std::optional<fs::path>(base); };
    o.executable_path = [] { return std::optional<fs::path>("/opt/pelago/pelago"); };
    return std::make_shared<host::HostState>(std::move(o));
}

std::optional<FakeRecord> fake_record(const fs::path& data_dir, pid_t pid) {
    fs::path file = data_dir / "fake-php" / (std::to_string(pid) + ".rec");
    // The fake interpreter writes its record to a .tmp file and renames it, so once the file
    // exists it is complete.
    if (!eventually([&] { return fs::exists(file); })) return std::nullopt;
    FakeRecord r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("arg=", 0) == 0) r.args.push_back(line.substr(4));
        else if (line.rfind("env=", 0) == 0) {
            auto kv = line.substr(4);
            auto eq = kv.find('=');
            r.env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        } else if (line.rfind("cwd=", 0) == 0) r.cwd = line.substr(4);
        else if (line.rfind("fd=", 0) == 0) r.fds.push_back(std::stoi(line.substr(3)));
        else if (line.rfind("key=", 0) == 0) r.key = line.substr(4);
    }
    return r;
}

// Sends an HTTP/1.0 request and reads until the server closes. It returns the body after the blank
// line only for a 200 answer, and nullopt when the connection fails or any other answer comes.
std::optional<std::string> fake_server_key(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        // sizeof request counts the terminating NUL, so one byte is subtracted to send only the
        // request text.
        if (::write(fd, request, sizeof request - 1) > 0) {
            char buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    auto body = got.find("\r\n\r\n");
    if (!got.starts_with("HTTP/1.0 200") || body == std::string::npos) return std::nullopt;
    return got.substr(body + 4);
}

// Checks ready once more after the deadline, so a condition that becomes true during the last 20
// ms sleep still counts.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

bool process_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The state letter follows the last ')', because the command name in parentheses may itself
    // contain ')' or spaces: for "12 (a) b) Z 1", rfind lands on the second ')' and finds 'Z',
    // which means a zombie.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// WNOHANG returns at once when the process has not exited yet or is not a child of the test
// process; the exit status is discarded.
void reap(pid_t pid) { ::waitpid(pid, nullptr, WNOHANG); }

// Only numeric /proc entries are processes. environ holds NUL-separated entries, which are
// compared whole, so a data folder that merely starts with the wanted path does not match. A
// process whose environ cannot be read yields no entries and is skipped.
std::vector<pid_t> processes_carrying(const fs::path& data_dir) {
    const std::string wanted = "PELAGO_DATA_DIR=" + data_dir.string();
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (!process_running(pid)) continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0')) {
            if (entry == wanted) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

bool watchdogs_ended(std::shared_ptr<host::HostState>& state) {
    // A use count of 1 means only the caller's pointer remains; it waits up to the default 20 s.
    return eventually([&] { return state.use_count() == 1; });
}

pid_t stored_pid(host::Cell<host::ChildSlot>& cell) {
    auto g = cell.lock();
    // Reads the slot under the cell's lock and gives -1 when the slot holds no child.
    return *g ? (*g)->pid() : -1;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace pelago::test

namespace pelago::test {

// Listens with a backlog of 64 but never accepts, so connections queue and the port looks taken by
// another program; the kernel-chosen port is read back after bind.
Listener::Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() { ::close(fd_); }

// Returns 0 when nothing is listening or the answer does not start with "HTTP/"; otherwise it
// parses the number after the first space, so "HTTP/1.0 404 Not Found" gives 404.
int http_status(std::uint16_t port, const std::string& path) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return 0;
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::write(s, req.data(), req.size());
    std::string resp;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0 && resp.find("\r\n") == std::string::npos) resp.append(buf, n);
    ::close(s);
    if (!resp.starts_with("HTTP/") || resp.find(' ') == std::string::npos) return 0;
    return std::atoi(resp.c_str() + resp.find(' ') + 1);
}

host::WorkerCfg worker_cfg(const fs::path& base, const fs::path& data, const std::string& token) {
    host::RuntimePaths p = host::runtime_paths(base);
    // The binary paths come from runtime_paths of the base folder, the log, key, token and
    // server-log files sit in the data folder, and the order follows WorkerCfg's fields.
    return {p.php_exe,
            p.php_ini,
            p.ext_dir,
            p.doc_root,
            data.string(),
            base,
            data / "worker.log",
            data / ".pelago_master.key",
            data / "setup-token.txt",
            data / "php-server.log",
            token};
}

// Records the requested length, then releases the lock before the real 10 ms sleep, so count() is
// never held up by a sleeping thread.
void CountingClock::sleep_for(std::chrono::milliseconds d) const {
    {
        std::lock_guard lk(mutex_);
        ++counts_[d.count()];
    }
    std::this_thread::sleep_for(10ms);
}

int CountingClock::count(std::chrono::milliseconds d) const {
    std::lock_guard lk(mutex_);
    // A length that was never slept counts as 0.
    auto it = counts_.find(d.count());
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace pelago::test
