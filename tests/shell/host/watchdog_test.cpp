#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/host/startup.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Time that moves only when someone sleeps.
class SteppingClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return t_; }
    void sleep_for(milliseconds d) const override {
        t_ += d;
        ++sleeps;
    }
    mutable int sleeps = 0;

private:
    mutable std::chrono::steady_clock::time_point t_{};
};

TEST(WaitForPort, TestsTheTimeOutOnlyBetweenAttempts) {
    test::Listener open;
    struct Case {
        bool listening;
        milliseconds timeout;
        bool result;
        int sleeps;
    } cases[] = {
        {true, 0ms, false, 0},      // zero: no attempt at all
        {true, 10s, true, 0},       // answered on the first attempt
        {false, 300ms, false, 3},   // three failed attempts, 100 ms apart
        {false, 250ms, false, 3},
    };
    for (const auto& c : cases) {
        SteppingClock clock;
        std::uint16_t port = c.listening ? open.port() : test::free_port();
        EXPECT_EQ(wait_for_port(port, c.timeout, clock), c.result) << c.timeout.count();
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.timeout.count();
    }
}

Delays counted_delays() {
    Delays d = test::fast_delays();
    d.server_first = 51ms;
    d.server_tick = 52ms;
    d.worker_first = 61ms;
    d.worker_tick = 62ms;
    return d;
}

class Watchdogs : public ::testing::Test {
protected:
    void SetUp() override {
        port = test::free_port();
        clock = std::make_shared<test::CountingClock>();
        state = test::make_state(layout.base(), port, counted_delays(), clock);
        start_backend(state);
        ASSERT_TRUE(platform::loopback_port_accepts(port));
        token = test::read_file(home.data_dir() / "setup-token.txt");
    }
    void TearDown() override {
        shutdown_backend(*state, RunEvent::Exit);
        EXPECT_TRUE(test::watchdogs_ended(state));
        EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    }
    // Lets `n` more ticks of this length pass.
    void ticks(milliseconds tick, int n) {
        int target = clock->count(tick) + n;
        ASSERT_TRUE(test::eventually([&] { return clock->count(tick) >= target; }));
    }

    test::TestHome home;
    test::Layout layout;
    std::uint16_t port = 0;
    std::shared_ptr<test::CountingClock> clock;
    std::shared_ptr<HostState> state;
    std::string token;
};

TEST_F(Watchdogs, AKilledServerIsReplacedOnceWithTheCurrentKeyAndTheSameToken) {
    *state->masterKey.lock() = kKey;  // a key set after start-up
    pid_t old = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::fake_record(home.data_dir(), old));
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old).size() == 6; }));  // with the sentinel
    // Only the leader dies: its four request workers go on answering on the
    // port with the old key, so the port alone would call the server healthy.
    ::kill(old, SIGKILL);
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->serverChild);
        return now != old && now != -1 && platform::loopback_port_accepts(port);
    }));
    pid_t healed = test::stored_pid(state->serverChild);
    EXPECT_EQ(platform::live_group_members(old), std::vector<pid_t>{}) << "no process of the old server is left";
    auto rec = test::fake_record(home.data_dir(), healed);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env["PELAGO_MASTER_KEY"], kKey);
    EXPECT_EQ(rec->env["PELAGO_SETUP_TOKEN"], token);
    std::string log = test::read_file(home.data_dir() / "php-server.log");
    EXPECT_NE(log.find("fake php " + std::to_string(old) + ": standard error"), std::string::npos);
    EXPECT_NE(log.find("fake php " + std::to_string(healed) + ": standard error"), std::string::npos);

    ticks(counted_delays().server_tick, 5);
    EXPECT_EQ(test::stored_pid(state->serverChild), healed) << "a live server is not restarted again";
}

TEST_F(Watchdogs, AnEndedWorkerIsReplacedOnceWithTheCurrentKey) {
    pid_t old = test::stored_pid(state->workerChild);
    *state->masterKey.lock() = kKey;
    // Children start from the environment the host had when it was made.
    setenv("PELAGO_TEST_LATER", "set while the host runs", 1);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old).size() == 3; }));
    ::kill(old, SIGKILL);  // the leader alone: what it started must go with it
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->workerChild);
        return now != old && now != -1;
    }));
    pid_t healed = test::stored_pid(state->workerChild);
    auto rec = test::fake_record(home.data_dir(), healed);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env["PELAGO_MASTER_KEY"], kKey);
    EXPECT_EQ(rec->env.count("PELAGO_SETUP_TOKEN"), 0u);
    EXPECT_EQ(rec->env.count("PELAGO_TEST_LATER"), 0u);
    unsetenv("PELAGO_TEST_LATER");
    EXPECT_EQ(platform::live_group_members(old), std::vector<pid_t>{});

    ticks(counted_delays().worker_tick, 5);
    EXPECT_EQ(test::stored_pid(state->workerChild), healed) << "a running worker is never touched";
}

TEST_F(Watchdogs, AWorkerThatCannotStartIsTriedAgainAtEveryTick) {
    fs::path php = layout.base() / "php" / "php";
    fs::remove(php);
    fs::create_directory(php);
    ::kill(test::stored_pid(state->workerChild), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return test::stored_pid(state->workerChild) == -1; }));
    EXPECT_TRUE(test::read_file(home.data_dir() / "worker.log").starts_with("PHP worker spawn failed: "));
    ticks(counted_delays().worker_tick, 3);
    EXPECT_EQ(test::stored_pid(state->workerChild), -1);

    fs::remove(php);
    fs::create_symlink(PELAGO_FAKE_PHP, php);
    ASSERT_TRUE(test::eventually([&] { return test::stored_pid(state->workerChild) != -1; }));
}

TEST_F(Watchdogs, EventsOtherThanExitChangeNothing) {
    pid_t server = test::stored_pid(state->serverChild), worker = test::stored_pid(state->workerChild);
    for (RunEvent e : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::WindowEvent}) shutdown_backend(*state, e);
    EXPECT_FALSE(state->shutdownFlag.load());
    EXPECT_EQ(test::stored_pid(state->serverChild), server);
    EXPECT_EQ(test::stored_pid(state->workerChild), worker);
    EXPECT_TRUE(test::process_running(server));
    EXPECT_TRUE(test::process_running(worker));
}

TEST_F(Watchdogs, TheExitHandlerStopsBothAndForgetsTheirRecords) {
    pid_t server = test::stored_pid(state->serverChild), worker = test::stored_pid(state->workerChild);
    EXPECT_TRUE(fs::exists(home.data_dir() / "php-server.pid"));
    shutdown_backend(*state, RunEvent::Exit);
    EXPECT_TRUE(state->shutdownFlag.load());
    EXPECT_FALSE(test::process_running(server));
    EXPECT_FALSE(test::process_running(worker));
    EXPECT_EQ(test::stored_pid(state->serverChild), -1);
    EXPECT_EQ(test::stored_pid(state->workerChild), -1);
    EXPECT_FALSE(fs::exists(home.data_dir() / "php-server.pid"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "php-worker.pid"));
}

TEST(WatchdogRace, NoProcessStartedByAWatchdogOutlivesTheExitHandler) {
    // Every process exits at once, so both watchdogs restart all the time.
    for (int round = 0; round < 5; ++round) {
        test::TestHome home;
        test::Layout layout;
        std::ofstream(layout.base() / "fake-php-exit").flush();
        Delays d = test::fast_delays();
        d.server_first = d.worker_first = d.server_tick = d.worker_tick = 1ms;
        d.server_probe = 5ms;
        d.server_restart_wait = 5ms;
        d.startup_port_wait = 5ms;
        auto state = test::make_state(layout.base(), test::free_port(), d);
        start_backend(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        shutdown_backend(*state, RunEvent::Exit);
        ASSERT_TRUE(test::watchdogs_ended(state));
        for (pid_t p : test::processes_carrying(home.data_dir())) ADD_FAILURE() << "left running: " << p;
        EXPECT_EQ(test::stored_pid(state->serverChild), -1);
        EXPECT_EQ(test::stored_pid(state->workerChild), -1);
    }
}

TEST(ServerWatchdog, AnotherProgramOnThePortKeepsItQuiet) {
    test::TestHome home;
    test::Layout layout;
    test::Listener other;
    auto clock = std::make_shared<test::CountingClock>();
    auto state = test::make_state(layout.base(), other.port(), counted_delays(), clock);
    std::thread watchdog(watch_php_server, state,
                         ServerWatch{layout.base(), home.data_dir().string(), home.data_dir() / "php-server.log",
                                     std::string(32, '0')});
    ASSERT_TRUE(test::eventually([&] { return clock->count(counted_delays().server_tick) >= 5; }));
    EXPECT_EQ(test::stored_pid(state->serverChild), -1);
    state->shutdownFlag = true;
    watchdog.join();
    EXPECT_FALSE(fs::exists(home.data_dir() / "php-server.log"));
}

TEST(ServerWatchdog, APoisonedServerCellEndsTheThreadThroughTheFatalErrorHook) {
    test::TestHome home;
    test::Layout layout;
    HostOptions o;
    o.port = test::free_port();  // nothing answers there
    o.delays = counted_delays();
    o.resource_dir = [&] { return std::optional<fs::path>(layout.base()); };
    auto reported = std::make_shared<std::string>();
    o.fatal_error = [reported](const std::string& text) { *reported = text; };
    auto state = std::make_shared<HostState>(std::move(o));
    try {
        auto g = state->serverChild.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    std::thread watchdog(watch_php_server, state,
                         ServerWatch{layout.base(), home.data_dir().string(), home.data_dir() / "php-server.log",
                                     std::string(32, '0')});
    watchdog.join();  // it ends by itself
    EXPECT_EQ(*reported, "serverChild lock poisoned");
    EXPECT_EQ(test::stored_pid(state->serverChild), -1);
}

}  // namespace
