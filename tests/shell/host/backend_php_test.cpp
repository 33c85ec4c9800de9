// The host against Debian's real PHP 8.2 and the real built dist/api.phar, in
// a temporary base folder laid out like the run layout, on a free port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "shell/host/commands.hpp"
#include "shell/host/startup.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/host/worker_progress.hpp"
#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "shell/platform/shared_text.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each timer gets its own distinct duration, so the CountingClock can count one timer's sleeps
// apart from the others by their length.
Delays counted_delays() {
    Delays d = test::fast_delays();
    d.server_first = 51ms;
    d.server_tick = 52ms;
    d.worker_first = 61ms;
    d.worker_tick = 62ms;
    return d;
}

// Runs the host against the real interpreter and archive. A missing dependency is an assertion
// failure in SetUp, not a skip.
class RealPhp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/bin/php8.2")) << "Debian's php8.2-cli is needed (tools/install-deps)";
        ASSERT_TRUE(fs::exists(test::real_archive())) << "build the archive first: make phar";
        layout.emplace(test::LayoutOptions{test::Interpreter::RealPhp, true, test::Archive::RealPhar});
        port = test::free_port();
        clock = std::make_shared<test::CountingClock>();
        // The state is made last because it needs the layout's base, the port, the delays and the
        // clock.
        state = test::make_state(layout->base(), port, counted_delays(), clock);
    }
    void TearDown() override {
        if (!state) return;  // SetUp stopped early: nothing was started
        // After shutdown, no watchdog may run, no process may carry the data folder, and nothing
        // may listen on the port.
        shutdown_backend(*state, RunEvent::Exit);
        EXPECT_TRUE(test::watchdogs_ended(state));
        EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{}) << "shutdown_backend left a process";
        EXPECT_FALSE(platform::loopback_port_accepts(port)) << "nothing is left listening";
    }
    void ticks(milliseconds tick, int n) {
        // The target counts from the current value, so sleeps taken before the call do not count
        // toward n.
        int target = clock->count(tick) + n;
        ASSERT_TRUE(test::eventually([&] { return clock->count(tick) >= target; }));
    }

    test::TestHome home;
    std::optional<test::Layout> layout;
    std::uint16_t port = 0;
    std::shared_ptr<test::CountingClock> clock;
    std::shared_ptr<HostState> state;
};

TEST_F(RealPhp, StartBackendBringsThePortUpWithFourRequestWorkersAndTheLoginGuardAnswers401) {
    start_backend(state);
    EXPECT_TRUE(platform::loopback_port_accepts(port));
    pid_t server = test::stored_pid(state->serverChild);
    EXPECT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }))
        << "the server, its four request workers and the group's sentinel";
    // The whole group is checked, not just the leader, because the request workers also hold the
    // listening socket.
    EXPECT_TRUE(platform::group_listens_on(server, port));
    // A broken archive answers something else: that is a failure, not a skip.
    EXPECT_EQ(test::http_status(port, "/api/mail.php"), 401);
}

TEST_F(RealPhp, TheWorkerReportsItsProgressAndTheServerAnswersTheProbe) {
    start_backend(state);
    pid_t worker = test::stored_pid(state->workerChild);
    // Waits until the progress file names the current worker's pid, so an older report does not
    // pass the check.
    ASSERT_TRUE(test::eventually([&] {
        auto r = read_worker_progress(home.data_dir().string());
        return r && r->pid == worker;
    }));
    EXPECT_EQ(read_worker_progress(home.data_dir().string())->quiet, 60s);
    EXPECT_TRUE(platform::loopback_http_answers(port, 2s));
}

// The exe line is a fixed path while resource_dir is the temporary base, so the log is compared
// byte for byte.
TEST_F(RealPhp, BootLogHasExactlyTheFiveLines) {
    start_backend(state);
    const fs::path base = layout->base();
    EXPECT_EQ(test::read_file(home.data_dir() / "boot.log"),
              "exe: /opt/pelago/pelago\n"
              "resource_dir: " + base.string() + "\n"
              "php exists: true\n"
              "dist exists: true\n"
              "dist/api/mail.php exists: false\n");
}

TEST_F(RealPhp, AKilledServerAndThenAKilledWorkerAreEachHealedOnce) {
    start_backend(state);
    ASSERT_TRUE(platform::loopback_port_accepts(port));

    pid_t server = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }));
    ::kill(server, SIGKILL);  // the leader alone: its request workers go on answering
    // The replacement must differ from the old pid, must not be -1, and must have the port
    // accepting again.
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->serverChild);
        return now != server && now != -1 && platform::loopback_port_accepts(port);
    }, 30s));
    pid_t healed_server = test::stored_pid(state->serverChild);
    // Even the orphaned request workers of the killed leader are gone.
    EXPECT_EQ(platform::live_group_members(server), std::vector<pid_t>{}) << "no process of the old server is left";
    EXPECT_TRUE(platform::group_listens_on(healed_server, port));
    EXPECT_EQ(test::http_status(port, "/api/mail.php"), 401) << "the new server answers";

    pid_t worker = test::stored_pid(state->workerChild);
    // Three worker ticks first show that the worker stays up on its own, so the kill below is the
    // only cause of a replacement.
    ticks(counted_delays().worker_tick, 3);
    // A worker that ends by itself (a crash loop) is a failure, not a skip.
    ASSERT_EQ(test::stored_pid(state->workerChild), worker)
        << "the worker ended by itself; worker.log:\n" << test::read_file(home.data_dir() / "worker.log");
    ::kill(worker, SIGKILL);
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->workerChild);
        return now != worker && now != -1;
    }, 30s));
    pid_t healed_worker = test::stored_pid(state->workerChild);

    // Five more ticks of each watchdog pass with no further replacement: each death is healed
    // exactly once.
    ticks(counted_delays().server_tick, 5);
    ticks(counted_delays().worker_tick, 5);
    EXPECT_EQ(test::stored_pid(state->serverChild), healed_server) << "healed once, not again";
    EXPECT_EQ(test::stored_pid(state->workerChild), healed_worker) << "healed once, not again";
    EXPECT_TRUE(test::process_running(healed_server));
    EXPECT_TRUE(test::process_running(healed_worker));
}

// The value of one variable in a running process's environment.
std::string environment_value(pid_t pid, const std::string& name) {
    // /proc/<pid>/environ holds NUL-separated entries. The first entry with the name wins, and an
    // absent variable reads the same as an empty one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return {};
}

// The key a running PHP process reads now: the file behind the descriptor
// its environment names; "-" when it names none.
std::string handed_key(pid_t pid) {
    const std::string fd = environment_value(pid, "PELAGO_MASTER_KEY_FD");
    if (fd.empty()) return "-";
    // "?" marks a descriptor whose content does not decode.
    return platform::SharedText::decode(test::read_file("/proc/" + std::to_string(pid) + "/fd/" + fd)).value_or("?");
}

TEST_F(RealPhp, AStoppedServerGroupAndAStoppedWorkerAreEachReplacedWithTheCurrentKey) {
    Delays d = counted_delays();
    // Short watchdog limits let a stopped server or worker be noticed within the 60-second waits
    // below.
    d.server_probe = 1s;
    // The real worker reports once a cycle (every 5 s); its 60 s of announced
    // quiet are cut to 1 s here, so a stop shows within seconds.
    d.worker_quiet_max = 1s;
    d.worker_quiet_grace = 7s;
    state = test::make_state(layout->base(), port, d, clock);
    start_backend(state);
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // The key is published after start-up, so replacements must receive the current key, not the
    // one in force at spawn.
    ASSERT_TRUE(publish_master_key(*state, key));  // set after start-up

    pid_t server = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }));
    // A negative pid stops the whole group. The kernel still completes connections, so only the
    // HTTP probe shows the hang.
    ASSERT_EQ(::kill(-server, SIGSTOP), 0);
    EXPECT_TRUE(platform::loopback_port_accepts(port)) << "the kernel still accepts for it";
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->serverChild);
        return now != server && now != -1 && platform::loopback_http_answers(port, 1s);
    }, 60s));
    EXPECT_EQ(platform::live_group_members(server), std::vector<pid_t>{}) << "no process of the stopped server is left";
    EXPECT_EQ(test::http_status(port, "/api/mail.php"), 401) << "the new server answers";
    EXPECT_EQ(handed_key(test::stored_pid(state->serverChild)), key);

    pid_t worker = test::stored_pid(state->workerChild);
    ASSERT_TRUE(test::eventually([&] {
        auto r = read_worker_progress(home.data_dir().string());
        return r && r->pid == worker;
    }));
    // A stopped worker does not die; only its progress going quiet past the limit and grace can
    // reveal it.
    ASSERT_EQ(::kill(-worker, SIGSTOP), 0);
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->workerChild);
        return now != worker && now != -1;
    }, 60s));
    EXPECT_EQ(platform::live_group_members(worker), std::vector<pid_t>{});
    EXPECT_EQ(handed_key(test::stored_pid(state->workerChild)), key);
}

// Round 0 sets a key and round 1 clears it. The server keeps its pid and port each time, while the
// worker is replaced each time.
TEST_F(RealPhp, TheKeyCommandsKeepTheServerOnItsPortAndRestartTheWorker) {
    // The host takes the environment when it is made.
    setenv("PELAGO_MASTER_KEY", "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", 1);
    // PELAGO_MASTER_KEY is present only while the state is made, and it must never appear in a
    // child's environment.
    state = test::make_state(layout->base(), port, counted_delays(), clock);
    unsetenv("PELAGO_MASTER_KEY");
    start_backend(state);
    const pid_t server = test::stored_pid(state->serverChild);
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    for (int round = 0; round < 2; ++round) {
        pid_t worker = test::stored_pid(state->workerChild);
        auto r = round == 0 ? set_master_key(*state, key) : clear_master_key(*state);
        ASSERT_TRUE(r.ok()) << *r.error;
        EXPECT_EQ(test::stored_pid(state->serverChild), server);
        EXPECT_TRUE(platform::group_listens_on(server, port));
        EXPECT_EQ(test::http_status(port, "/api/mail.php"), 401);
        // Each process of the server reads the key in force; the shell's own
        // variable never reaches either process.
        for (pid_t member : platform::live_group_members(server)) {
            if (environment_value(member, "PELAGO_MASTER_KEY_FD").empty()) continue;  // the sentinel
            // After the key is cleared, the descriptor still exists but decodes to an empty key.
            EXPECT_EQ(handed_key(member), round == 0 ? key : "") << member;
            EXPECT_EQ(environment_value(member, "PELAGO_MASTER_KEY"), "");
        }
        pid_t new_worker = test::stored_pid(state->workerChild);
        EXPECT_NE(new_worker, worker);
        EXPECT_EQ(platform::live_group_members(worker), std::vector<pid_t>{});
        EXPECT_EQ(handed_key(new_worker), round == 0 ? key : "");
        EXPECT_EQ(environment_value(new_worker, "PELAGO_MASTER_KEY"), "");
    }
}

// Connections to the port that each carry half a request and then wait, as a
// local program flooding the server holds them; closed when it goes.
class IdleFlood {
public:
    // Non-blocking connects return at once and complete in the background on loopback. The loop
    // stops at the first socket failure, so size() can come out below count.
    IdleFlood(std::uint16_t port, int count) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) break;
            (void)::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);  // completes by itself
            fds_.push_back(s);
        }
        const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // The request line and headers are sent without the closing blank line, so the server
        // waits for the rest. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        for (int s : fds_) (void)::send(s, half.data(), half.size(), MSG_NOSIGNAL);
    }
    ~IdleFlood() {
        // Closing every descriptor ends the flood when the object leaves scope.
        for (int s : fds_) ::close(s);
    }
    IdleFlood(const IdleFlood&) = delete;
    IdleFlood& operator=(const IdleFlood&) = delete;
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// More connections than the server's five processes can hold: it cannot
// answer until they go, and it must neither stop for good nor be replaced
// (which would free the port for whoever binds it first).
TEST_F(RealPhp, AFloodOfIdleConnectionsNeitherStopsNorReplacesTheServer) {
    constexpr int kConnections = 6000;
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // The flood needs a descriptor per connection plus headroom of 100, so a hard limit below that
    // skips the test instead of failing.
    if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max < kConnections + 100)
        GTEST_SKIP() << "this process may open only " << ours.rlim_max << " descriptors";
    rlimit raised = ours;
    raised.rlim_cur = raised.rlim_max;
    // The soft limit is raised to the hard one, and the original limits are restored at the end.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    start_backend(state);
    const pid_t server = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }));
    {
        IdleFlood flood(port, kConnections);
        ASSERT_EQ(flood.size(), static_cast<std::size_t>(kConnections));
        // A failed probe confirms that the flood has actually filled the server before the
        // watchdog is judged.
        ASSERT_TRUE(test::eventually([&] { return !platform::loopback_http_answers(port, 500ms); }))
            << "the flood did not fill the server";
        // The server stays unanswering for three times server_misses plus two server ticks, yet
        // its pid must not change.
        ticks(counted_delays().server_tick, 3 * counted_delays().server_misses + 2);
        EXPECT_EQ(test::stored_pid(state->serverChild), server) << "a flooded server is not replaced";
    }
    // The flood's scope has closed, so the sockets are gone and the same server must answer again.
    EXPECT_TRUE(test::eventually([&] { return platform::loopback_http_answers(port, 1s); }, 60s))
        << "the server answers again once the flood has gone";
    EXPECT_EQ(test::http_status(port, "/api/mail.php"), 401);
    EXPECT_EQ(test::stored_pid(state->serverChild), server);
    EXPECT_EQ(platform::live_group_members(server).size(), 6u);
    ::setrlimit(RLIMIT_NOFILE, &ours);
}

// With the interpreter missing, start_backend creates no data folder, starts no process and opens
// no port. A use count of 1 shows that nothing else kept a share of the state.
TEST(RealPhpLayout, ABaseFolderWithoutTheInterpreterCreatesAndSpawnsNothing) {
    test::TestHome home;
    test::Layout layout({test::Interpreter::Missing, true, test::Archive::EmptyFile});
    const auto port = test::free_port();
    auto state = test::make_state(layout.base(), port);
    start_backend(state);
    EXPECT_FALSE(fs::exists(home.data_dir()));
    EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    EXPECT_FALSE(platform::loopback_port_accepts(port));
    EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
