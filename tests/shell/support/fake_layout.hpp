// Test helpers for the back-end host: a private home for the test process
// (XDG folders, no session bus unless one is started), a base folder in the
// run layout with a chosen interpreter and archive, free loopback ports, the
// records written by the fake interpreter, and polling for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/host/state.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago::test {

using namespace std::chrono_literals;

// Points XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and HOME into a
// temporary folder and removes any session bus address; restores all at the end.
class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;
    const std::filesystem::path& root() const { return dir_.path(); }
    // The data folder the host will use: $XDG_DATA_HOME/<identifier>.
    std::filesystem::path data_dir() const;
    std::filesystem::path config_dir() const;

private:
    TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

enum class Interpreter { Fake, RealPhp, Missing, Folder };
enum class Archive { None, RealPhar, EmptyFile, Folder };

struct LayoutOptions {
    Interpreter interpreter = Interpreter::Fake;
    bool dist = true;
    Archive archive = Archive::EmptyFile;
    // The base folder's own name; blanks by default, as under "Program Files".
    std::string folder_name = "Pelago Mail";
};

// A base folder: php/php, php/php.ini, php/ext, dist/ (with api.phar).
class Layout {
public:
    explicit Layout(LayoutOptions options = {});
    const std::filesystem::path& base() const { return base_; }

private:
    TempDir dir_;
    std::filesystem::path base_;
};

std::filesystem::path repo_root();
std::filesystem::path real_archive();  // <repo>/dist/api.phar
std::uint16_t free_port();

// Delays short enough for tests; the same order of events as in production.
host::Delays fast_delays();
std::shared_ptr<host::HostState> make_state(const std::filesystem::path& base, std::uint16_t port,
                                            host::Delays delays = fast_delays(),
                                            std::shared_ptr<const host::Clock> clock = nullptr,
                                            std::function<void(const std::string&)> backend_failed = {});

struct FakeRecord {
    std::vector<std::string> args;  // argv[0] first
    std::map<std::string, std::string> env;
    std::string cwd;
    std::vector<int> fds;
    std::string key;  // the handed key at its start; "-" when none was named
};
// The body of the fake server's answer on 127.0.0.1:port: the handed key in
// force at that request ("-" when none was named); none when nothing answers.
std::optional<std::string> fake_server_key(std::uint16_t port);
// Waits (up to 20 s) for the fake interpreter with this pid to write its record.
std::optional<FakeRecord> fake_record(const std::filesystem::path& data_dir, pid_t pid);

// Polls until `ready` holds or the deadline passes; returns the last answer.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds deadline = 20s);

// Alive and not a zombie.
bool process_running(pid_t pid);
// Reaps a zombie child of the test process, if it is one.
void reap(pid_t pid);
// Every running process, ours or not, whose environment names this data
// folder (PELAGO_DATA_DIR), whatever started it: orphans and grandchildren too.
std::vector<pid_t> processes_carrying(const std::filesystem::path& data_dir);

// After shutdown: waits until no watchdog thread holds the state any more.
bool watchdogs_ended(std::shared_ptr<host::HostState>& state);

pid_t stored_pid(host::Cell<host::ChildSlot>& cell);
std::string read_file(const std::filesystem::path& file);

}  // namespace pelago::test

namespace pelago::test {

// A listening socket on a free loopback port (another program on the port),
// closed at the end.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

// Status code of a plain HTTP/1.0 GET to 127.0.0.1:port (0 when none came).
int http_status(std::uint16_t port, const std::string& path);

// A WorkerCfg for a base folder and data folder, as start-up builds it.
host::WorkerCfg worker_cfg(const std::filesystem::path& base, const std::filesystem::path& data,
                           const std::string& token);

// Counts the sleeps of each length; sleeps a real 10 ms whatever is asked,
// so watchdog ticks come fast and can be counted.
class CountingClock : public host::Clock {
public:
    void sleep_for(std::chrono::milliseconds d) const override;
    int count(std::chrono::milliseconds d) const;

private:
    mutable std::mutex mutex_;
    mutable std::map<long long, int> counts_;
};

}  // namespace pelago::test
