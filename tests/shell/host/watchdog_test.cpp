#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/host/startup.hpp"
#include "shell/host/commands.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/host/worker_progress.hpp"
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
    // The fake worker reports every 100 ms and announces a second of quiet.
    d.worker_quiet_start = 2s;
    d.worker_quiet_grace = 300ms;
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
    publish_master_key(*state, kKey);  // a key set after start-up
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
    EXPECT_EQ(rec->key, kKey);
    EXPECT_EQ(rec->env["PELAGO_SETUP_TOKEN"], token);
    std::string log = test::read_file(home.data_dir() / "php-server.log");
    EXPECT_NE(log.find("fake php " + std::to_string(old) + ": standard error"), std::string::npos);
    EXPECT_NE(log.find("fake php " + std::to_string(healed) + ": standard error"), std::string::npos);

    ticks(counted_delays().server_tick, 5);
    EXPECT_EQ(test::stored_pid(state->serverChild), healed) << "a live server is not restarted again";
}

TEST_F(Watchdogs, AnEndedWorkerIsReplacedOnceWithTheCurrentKey) {
    pid_t old = test::stored_pid(state->workerChild);
    publish_master_key(*state, kKey);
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
    EXPECT_EQ(rec->key, kKey);
    EXPECT_EQ(rec->env.count("PELAGO_SETUP_TOKEN"), 0u);
    EXPECT_EQ(rec->env.count("PELAGO_TEST_LATER"), 0u);
    unsetenv("PELAGO_TEST_LATER");
    EXPECT_EQ(platform::live_group_members(old), std::vector<pid_t>{});

    ticks(counted_delays().worker_tick, 5);
    EXPECT_EQ(test::stored_pid(state->workerChild), healed) << "a running worker is never touched";
}

// The kernel still accepts connections for a stopped server: only an answer
// to a request shows that it works.
TEST_F(Watchdogs, AStoppedServerGroupIsReplacedWithTheCurrentKey) {
    publish_master_key(*state, kKey);  // a key set after start-up
    pid_t old = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old).size() == 6; }));
    ASSERT_EQ(::kill(-old, SIGSTOP), 0);
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->serverChild);
        return now != old && now != -1 && platform::loopback_http_answers(port, 1s);
    }));
    EXPECT_EQ(platform::live_group_members(old), std::vector<pid_t>{}) << "the stopped group is gone";
    auto rec = test::fake_record(home.data_dir(), test::stored_pid(state->serverChild));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->key, kKey);
    EXPECT_EQ(rec->env["PELAGO_SETUP_TOKEN"], token);
}

TEST_F(Watchdogs, AStoppedWorkerIsReplacedWithTheCurrentKey) {
    pid_t old = test::stored_pid(state->workerChild);
    ASSERT_TRUE(test::eventually([&] {
        auto r = read_worker_progress(home.data_dir().string());
        return r && r->pid == old;
    }));
    publish_master_key(*state, kKey);
    ASSERT_EQ(::kill(-old, SIGSTOP), 0);  // the worker and its hang guard
    ASSERT_TRUE(test::eventually([&] {
        pid_t now = test::stored_pid(state->workerChild);
        return now != old && now != -1;
    }));
    pid_t healed = test::stored_pid(state->workerChild);
    EXPECT_EQ(platform::live_group_members(old), std::vector<pid_t>{});
    auto rec = test::fake_record(home.data_dir(), healed);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->key, kKey);

    ticks(counted_delays().worker_tick, 40);  // longer than a second of quiet
    EXPECT_EQ(test::stored_pid(state->workerChild), healed) << "a worker that reports is left alone";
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

TEST(ServerWatchdog, ABusyServerIsKeptUntilItsMissesInARowRunOut) {
    test::TestHome home;
    test::Layout layout;
    Delays d = counted_delays();
    d.server_probe = 100ms;
    d.server_misses = 1000;
    auto clock = std::make_shared<test::CountingClock>();
    const auto port = test::free_port();
    auto state = test::make_state(layout.base(), port, d, clock);
    start_backend(state);
    pid_t server = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }));
    ASSERT_EQ(::kill(-server, SIGSTOP), 0);
    int target = clock->count(d.server_tick) + 8;
    ASSERT_TRUE(test::eventually([&] { return clock->count(d.server_tick) >= target; }));
    EXPECT_EQ(test::stored_pid(state->serverChild), server) << "unanswered probes below the limit replace nothing";
    ASSERT_EQ(::kill(-server, SIGCONT), 0);
    EXPECT_TRUE(platform::loopback_http_answers(port, 2s));
    shutdown_backend(*state, RunEvent::Exit);
    EXPECT_TRUE(test::watchdogs_ended(state));
}

// A flood of idle connections leaves the server no room to answer, and its
// processes keep working at turning them away: replacing it would free the
// port for whoever binds it first.
TEST_F(Watchdogs, AServerThatAnswersNothingButWorksIsKeptAndServesAgain) {
    pid_t server = test::stored_pid(state->serverChild);
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(server).size() == 6; }));
    std::ofstream(layout.base() / "fake-php-busy").flush();
    ticks(counted_delays().server_tick, 3 * counted_delays().server_misses + 2);
    EXPECT_FALSE(platform::loopback_http_answers(port, 100ms)) << "the server was busy all along";
    EXPECT_EQ(test::stored_pid(state->serverChild), server);
    EXPECT_EQ(platform::live_group_members(server).size(), 6u);
    fs::remove(layout.base() / "fake-php-busy");
    EXPECT_TRUE(test::eventually([&] { return platform::loopback_http_answers(port, 1s); }));
    EXPECT_EQ(test::stored_pid(state->serverChild), server);
}

// An interpreter that ends at once would be started for ever while the
// window says "starting": after its tries the host gives up, says why once,
// and starts nothing more until asked again; asked, it starts the server.
TEST(ServerWatchdog, AServerThatEndsAtOnceIsGivenUpAfterItsTriesUntilAskedAgain) {
    test::TestHome home;
    test::Layout layout;
    std::ofstream(layout.base() / "fake-php-exit").flush();
    Delays d = counted_delays();
    d.startup_port_wait = 100ms;
    // Long enough for a busy machine to start the interpreter and see it end:
    // the host stops waiting as soon as it has ended.
    d.server_restart_wait = 30s;
    auto clock = std::make_shared<test::CountingClock>();
    std::mutex told_mutex;
    std::vector<std::string> told;
    const auto port = test::free_port();
    auto state = test::make_state(layout.base(), port, d, clock, [&](const std::string& why) {
        std::lock_guard g(told_mutex);
        told.push_back(why);
    });
    auto told_now = [&] {
        std::lock_guard g(told_mutex);
        return told;
    };
    start_backend(state);
    ASSERT_TRUE(test::eventually([&] { return !told_now().empty(); }, 30s));
    pid_t last = test::stored_pid(state->serverChild);
    int target = clock->count(d.server_tick) + 5;
    int waits = clock->count(d.port_poll) + 20;
    ASSERT_TRUE(test::eventually([&] { return clock->count(d.port_poll) >= waits; }));
    EXPECT_LT(clock->count(d.server_tick), target) << "the watchdog went on ticking";
    EXPECT_EQ(test::stored_pid(state->serverChild), last) << "a server was started after giving up";
    ASSERT_EQ(told_now().size(), 1u);
    EXPECT_EQ(told_now()[0], "Tried 3 times. Its PHP interpreter ended as soon as it started.");

    fs::remove(layout.base() / "fake-php-exit");
    retry_backend(state);
    EXPECT_TRUE(test::eventually([&] { return platform::loopback_http_answers(port, 1s); }, 30s));
    EXPECT_EQ(told_now().size(), 1u);
    shutdown_backend(*state, RunEvent::Exit);
    EXPECT_TRUE(test::watchdogs_ended(state));
}

// Taking the port is not serving: a server that dies at its first request
// counts as a start that failed, or the window says "starting" for ever.
TEST(ServerWatchdog, AServerThatTakesItsPortButDiesAtItsFirstRequestIsGivenUpAfterItsTries) {
    test::TestHome home;
    test::Layout layout;
    std::ofstream(layout.base() / "fake-php-dies-asked").flush();
    std::mutex told_mutex;
    std::vector<std::string> told;
    std::shared_ptr<HostState> state;
    std::vector<PortState> port_when_told;  // the window shows its page only once the port is not ours
    state = test::make_state(layout.base(), test::free_port(), counted_delays(),
                             std::make_shared<test::CountingClock>(), [&](const std::string& why) {
                                 std::lock_guard g(told_mutex);
                                 told.push_back(why);
                                 port_when_told.push_back(port_state(*state));
                             });
    start_backend(state);
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard g(told_mutex);
        return !told.empty();
    }, 60s)) << "the host went on starting it";
    shutdown_backend(*state, RunEvent::Exit);
    EXPECT_TRUE(test::watchdogs_ended(state));
    std::lock_guard g(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Tried 3 times. It took its port but never answered.");
    EXPECT_EQ(port_when_told[0], PortState::Vacant) << "given up while a start still held the port";
}

// A server that answered served: ended again and again over a long run, each
// replacement that answers starts the count anew.
TEST(ServerWatchdog, ServersThatAnsweredAreReplacedForEverWithoutGivingUp) {
    test::TestHome home;
    test::Layout layout;
    std::atomic<int> told{0};
    const auto port = test::free_port();
    auto clock = std::make_shared<test::CountingClock>();
    auto state = test::make_state(layout.base(), port, counted_delays(), clock, [&](const std::string&) { ++told; });
    start_backend(state);
    for (int i = 0; i < 4; ++i) {
        pid_t old = test::stored_pid(state->serverChild);
        ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old).size() == 6; }));
        // Two ticks: the watchdog has asked it, and it answered.
        int target = clock->count(counted_delays().server_tick) + 2;
        ASSERT_TRUE(test::eventually([&] { return clock->count(counted_delays().server_tick) >= target; }));
        ::kill(old, SIGKILL);
        ASSERT_TRUE(test::eventually([&] {
            pid_t now = test::stored_pid(state->serverChild);
            return now != old && now != -1 && platform::loopback_http_answers(port, 1s);
        }, 30s)) << "replacement " << i;
    }
    EXPECT_EQ(told.load(), 0);
    shutdown_backend(*state, RunEvent::Exit);
    EXPECT_TRUE(test::watchdogs_ended(state));
}

// Time that moves by what each sleep asks, whichever thread sleeps, while
// each sleep takes a real 10 ms: minutes of the watchdog's time pass in
// seconds, and a start's allowance is measured on the same clock.
class RunningClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard g(mutex_);
        return t_;
    }
    void sleep_for(milliseconds d) const override {
        {
            std::lock_guard g(mutex_);
            t_ += d;
        }
        std::this_thread::sleep_for(10ms);
    }

private:
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point t_{};
};

// A first start that waits on a stalled disk (a server stopped before it
// takes its port, using no processor time): it is not replaced while its
// allowance lasts, serves once the disk answers, and is kept. One that
// never comes back is given up in the end, after its tries.
TEST(ServerWatchdog, AStartStalledOnItsDiskIsGivenItsTimeThenGivenUpIfItNeverComes) {
    for (bool comes_back : {true, false}) {
        test::TestHome home;
        test::Layout layout;
        std::ofstream(layout.base() / "fake-php-stalled").flush();
        Delays d = counted_delays();
        d.startup_port_wait = 100ms;
        d.server_restart_wait = 300ms;
        d.server_start_allowance = 20s;
        auto clock = std::make_shared<RunningClock>();
        const auto start = clock->now();
        std::mutex told_mutex;
        std::vector<std::chrono::steady_clock::duration> told;  // when, after the start
        const auto port = test::free_port();
        auto state = test::make_state(layout.base(), port, d, clock, [&](const std::string& why) {
            std::lock_guard g(told_mutex);
            told.push_back(clock->now() - start);
            EXPECT_EQ(why, "Tried 3 times. It started but never took its port.");
        });
        auto told_now = [&] {
            std::lock_guard g(told_mutex);
            return told;
        };
        start_backend(state);
        const pid_t first = test::stored_pid(state->serverChild);
        ASSERT_NE(first, -1);
        // Many times what three unanswered probes take, still within its time.
        ASSERT_TRUE(test::eventually([&] { return clock->now() - start >= d.server_start_allowance * 9 / 10; }, 60s));
        EXPECT_EQ(test::stored_pid(state->serverChild), first) << "replaced while it was still starting";
        if (comes_back) {
            fs::remove(layout.base() / "fake-php-stalled");
            ASSERT_EQ(::kill(-first, SIGCONT), 0);
            EXPECT_TRUE(test::eventually([&] { return platform::loopback_http_answers(port, 1s); }));
            const auto later = clock->now();
            ASSERT_TRUE(test::eventually([&] { return clock->now() - later >= d.server_start_allowance * 2; }, 60s));
            EXPECT_EQ(test::stored_pid(state->serverChild), first);
            EXPECT_EQ(told_now().size(), 0u);
        } else {
            ASSERT_TRUE(test::eventually([&] { return !told_now().empty(); }, 60s)) << "never given up";
            EXPECT_EQ(told_now().size(), 1u);
            EXPECT_GE(told_now()[0], d.server_start_allowance);
        }
        shutdown_backend(*state, RunEvent::Exit);
        EXPECT_TRUE(test::watchdogs_ended(state));
        EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    }
}

TEST(ServerWatchdog, AnotherProgramAnsweringOnThePortKeepsItQuiet) {
    test::TestHome home;
    test::Layout layout;
    test::TempDir other_dir;
    const auto port = test::free_port();
    platform::SpawnRequest r;
    r.program = PELAGO_FAKE_PHP;
    r.args = {"-S", "127.0.0.1:" + std::to_string(port)};
    r.set_env = {{"PELAGO_DATA_DIR", other_dir.path().string()}};
    r.own_group = true;
    auto other = platform::spawn_hidden(r);
    ASSERT_TRUE(other.child);
    ASSERT_TRUE(test::eventually([&] { return platform::loopback_http_answers(port, 1s); }));
    auto clock = std::make_shared<test::CountingClock>();
    auto state = test::make_state(layout.base(), port, counted_delays(), clock);
    std::thread watchdog(watch_php_server, state,
                         ServerWatch{layout.base(), home.data_dir().string(), home.data_dir() / "php-server.log",
                                     std::string(32, '0')});
    ASSERT_TRUE(test::eventually([&] { return clock->count(counted_delays().server_tick) >= 5; }));
    EXPECT_EQ(test::stored_pid(state->serverChild), -1);
    state->shutdownFlag = true;
    watchdog.join();
    EXPECT_FALSE(fs::exists(home.data_dir() / "php-server.log"));
    other.child->terminate();
    other.child->wait();
}

TEST(WorkerProgress, ReadsOnlyTheReportsForm) {
    test::TempDir dir;
    struct Case {
        std::string text;
        std::optional<ProgressReport> want;
    } cases[] = {
        {"4242 7 60\n", ProgressReport{4242, 7, 60s}},
        {"4242 7 0", ProgressReport{4242, 7, 0s}},
        {"", std::nullopt},
        {"4242 7\n", std::nullopt},
        {"4242 7 60 1\n", std::nullopt},
        {"4242 seven 60\n", std::nullopt},
        {"-1 7 60\n", std::nullopt},
        {"4242 7 -5\n", std::nullopt},
        {std::string(100, '1'), std::nullopt},
    };
    EXPECT_EQ(read_worker_progress(dir.path().string()), std::nullopt) << "no file";
    for (const auto& c : cases) {
        std::ofstream(worker_progress_file(dir.path().string()), std::ios::trunc) << c.text;
        EXPECT_EQ(read_worker_progress(dir.path().string()), c.want) << c.text;
    }
}

TEST(WorkerProgress, AWorkerIsHungOnceSilentLongerThanItAnnounced) {
    Delays d;
    d.worker_quiet_start = 20s;
    d.worker_quiet_grace = 5s;
    d.worker_quiet_max = 100s;
    const std::chrono::steady_clock::time_point t0{};
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    auto report = [](pid_t pid, std::uint64_t beat, int quiet) {
        return std::optional<ProgressReport>(ProgressReport{pid, beat, std::chrono::seconds(quiet)});
    };
    struct Step {
        pid_t pid;
        std::optional<ProgressReport> report;
        int second;
        bool alive;
    };
    // One worker after another: each row is one look of the watchdog.
    const Step steps[] = {
        {10, std::nullopt, 0, true},       // a new worker: the start allowance
        {10, std::nullopt, 20, true},
        {10, report(9, 5, 60), 21, false},  // an earlier worker's report is no news
        {11, report(11, 1, 60), 30, true},  // the next worker reports
        {11, report(11, 1, 60), 95, true},  // the same report again is no news, but 60 + 5 s are allowed
        {11, report(11, 1, 60), 96, false},
        {11, report(11, 2, 600), 100, true},  // it asked for more than the cap: 100 + 5 s
        {11, report(11, 2, 600), 205, true},
        {11, report(11, 2, 600), 206, false},
        {11, report(11, 3, 0), 207, true},
        {11, report(11, 3, 0), 213, false},
    };
    StallTracker tracker(d);
    for (const auto& s : steps) {
        EXPECT_EQ(tracker.within_allowance(s.pid, s.report, at(s.second)), s.alive) << "at " << s.second;
    }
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
