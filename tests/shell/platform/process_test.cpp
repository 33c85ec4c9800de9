#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using pelago::platform::SpawnRequest;
using namespace std::chrono_literals;

SpawnRequest fake_request(const test::TempDir& dir) {
    SpawnRequest r;
    r.program = PELAGO_FAKE_PHP;
    r.set_env = {{"PELAGO_DATA_DIR", dir.path().string()}};
    r.working_dir = dir.path();
    // The fake worker forks a child: ending the group ends it too.
    r.own_group = true;
    return r;
}

TEST(Process, PassesArgumentsEnvironmentFolderAndOnlyTheStandardStreams) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "work dir");
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    setenv("PELAGO_TEST_INHERITED", "yes", 1);
    setenv("PELAGO_TEST_DROPPED", "no", 1);
    int log = ::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    SpawnRequest r = fake_request(dir);
    r.args = {"a b", "", "quote\"d", "--flag=x y"};
    r.set_env.emplace_back("EXTRA", "value with spaces");
    r.unset_env = {"PELAGO_TEST_DROPPED"};
    r.working_dir = dir / "work dir";
    r.output_fd = log;
    auto out = platform::spawn_hidden(r);
    ::close(leaked);
    ::close(log);
    ASSERT_TRUE(out.child) << out.error.message();

    auto rec = test::fake_record(dir.path(), out.child->pid());
    ASSERT_TRUE(rec);
    std::vector<std::string> want = {PELAGO_FAKE_PHP, "a b", "", "quote\"d", "--flag=x y"};
    EXPECT_EQ(rec->args, want);
    EXPECT_EQ(out.child->command_line(), want);
    EXPECT_EQ(rec->env["EXTRA"], "value with spaces");
    EXPECT_EQ(rec->env["PELAGO_TEST_INHERITED"], "yes");
    EXPECT_EQ(rec->env.count("PELAGO_TEST_DROPPED"), 0u);
    EXPECT_EQ(rec->cwd, (dir / "work dir").string());
    std::sort(rec->fds.begin(), rec->fds.end());
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));

    EXPECT_EQ(out.child->has_exited(), std::optional<bool>(false));
    EXPECT_TRUE(out.child->terminate());
    EXPECT_TRUE(out.child->wait());
    EXPECT_EQ(out.child->has_exited(), std::optional<bool>(true));
    EXPECT_TRUE(out.child->terminate()) << "an ended process counts as terminated";

    std::string logged = test::read_file(dir / "out.log");
    EXPECT_NE(logged.find("standard output"), std::string::npos);
    EXPECT_NE(logged.find("standard error"), std::string::npos);
    unsetenv("PELAGO_TEST_INHERITED");
    unsetenv("PELAGO_TEST_DROPPED");
}

TEST(Process, ReportsAProcessThatEndedByItself) {
    test::TempDir dir;
    std::ofstream(dir / "fake-php-exit").flush();
    auto out = platform::spawn_hidden(fake_request(dir));
    ASSERT_TRUE(out.child);
    EXPECT_TRUE(test::eventually([&] { return out.child->has_exited() == std::optional<bool>(true); }));
}

TEST(Process, FailsWithTheSystemErrorWhenTheProgramCannotStart) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "a-folder");
    struct Case {
        std::filesystem::path program;
        std::filesystem::path cwd;
        int error;
    } cases[] = {
        {dir / "missing", dir.path(), ENOENT},
        {dir / "a-folder", dir.path(), EACCES},
        {PELAGO_FAKE_PHP, dir / "no-such-folder", ENOENT},
    };
    for (const auto& c : cases) {
        SpawnRequest r = fake_request(dir);
        r.program = c.program;
        r.working_dir = c.cwd;
        auto out = platform::spawn_hidden(r);
        EXPECT_FALSE(out.child) << c.program;
        EXPECT_EQ(out.error.value(), c.error) << c.program;
        EXPECT_NE(platform::describe_os_error(out.error).find("(os error " + std::to_string(c.error) + ")"),
                  std::string::npos);
    }
}

// A server that leads its own group and forks request workers, as PHP's
// built-in server does with PHP_CLI_SERVER_WORKERS. Its group holds the
// leader, the workers and the group's sentinel.
SpawnRequest group_server(const test::TempDir& dir, std::uint16_t port) {
    SpawnRequest r = fake_request(dir);
    r.args = {"-S", "127.0.0.1:" + std::to_string(port)};
    r.set_env.emplace_back("PHP_CLI_SERVER_WORKERS", "3");
    return r;
}

TEST(ProcessGroup, TheEndOfAGroupLeaderEndsEveryProcessOfItsGroup) {
    for (bool leader_dies_first : {false, true}) {
        test::TempDir dir;
        const auto port = test::free_port();
        auto out = platform::spawn_hidden(group_server(dir, port));
        ASSERT_TRUE(out.child);
        pid_t leader = out.child->pid();
        ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(leader).size() == 5; }));
        if (leader_dies_first) {
            // The workers outlive a killed leader and keep the port.
            ::kill(leader, SIGKILL);
            ASSERT_TRUE(test::eventually([&] { return out.child->has_exited() == std::optional<bool>(true); }));
            EXPECT_EQ(platform::live_group_members(leader).size(), 4u);
            EXPECT_TRUE(platform::loopback_port_accepts(port));
        } else {
            EXPECT_TRUE(out.child->terminate());
        }
        EXPECT_TRUE(out.child->wait());
        EXPECT_EQ(platform::live_group_members(leader), std::vector<pid_t>{}) << "gone when wait() returns";
        EXPECT_FALSE(platform::loopback_port_accepts(port));
    }
}

TEST(ProcessGroup, StopsALeftGroupOnlyWhenAMembersCommandLineMatches) {
    test::TempDir dir;
    const auto port = test::free_port();
    auto out = platform::spawn_hidden(group_server(dir, port));
    ASSERT_TRUE(out.child);
    pid_t leader = out.child->pid();
    std::vector<std::string> cmd = out.child->command_line();
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(leader).size() == 5; }));
    { auto released = std::move(out.child); }  // as a crashed shell would leave it
    ::kill(leader, SIGKILL);                     // and the leader died since: its workers still serve
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(leader).size() == 4; }));

    EXPECT_FALSE(platform::stop_group_if(leader, {PELAGO_FAKE_PHP, "other"}, std::chrono::seconds(5)));
    EXPECT_EQ(platform::live_group_members(leader).size(), 4u);
    EXPECT_TRUE(platform::stop_group_if(leader, cmd, std::chrono::seconds(5)));
    EXPECT_EQ(platform::live_group_members(leader), std::vector<pid_t>{});
    EXPECT_FALSE(platform::loopback_port_accepts(port));
    test::reap(leader);
}

// However the process that started a group ends, the group ends with it, the
// workers its leader forked included: the kernel closes the lifeline and the
// group's sentinel kills the group. The sentinel runs the tie program, or,
// where that cannot be run, stays a copy of its starter and does it itself.
TEST(ProcessGroup, NoGroupOutlivesTheProcessThatStartedIt) {
    struct Case {
        const char* mode;
        bool killed;      // SIGKILL from outside, else the probe ends itself
        const char* tie;  // the sentinel's program
    } cases[] = {{"wait", true, PELAGO_TIE_PROGRAM},
                 {"exit", false, PELAGO_TIE_PROGRAM},
                 {"thread-ended", true, PELAGO_TIE_PROGRAM},
                 {"wait", true, "/nonexistent/pelago-tie"},
                 {"exit", false, "/nonexistent/pelago-tie"}};
    for (const auto& c : cases) {
        const std::string label = std::string(c.mode) + " with " + c.tie;
        test::TempDir dir;
        const auto port = test::free_port();
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        SpawnRequest r;
        r.program = PELAGO_TIE_PROBE;
        r.args = {std::to_string(port), dir.path().string(), c.mode, c.tie};
        r.output_fd = out[1];
        auto probe = platform::spawn_hidden(r);
        ::close(out[1]);
        ASSERT_TRUE(probe.child) << label;
        // A failed assertion must not leave the probe (and with it the group) running.
        struct EndProbe {
            platform::ChildProcess& p;
            ~EndProbe() {
                p.terminate();
                p.wait();
            }
        } end_probe{*probe.child};
        char line[32] = {};
        ASSERT_GT(::read(out[0], line, sizeof line - 1), 0) << label;
        ::close(out[0]);
        const pid_t leader = std::atoi(line);
        ASSERT_GT(leader, 1) << label;
        // The leader and its three workers (and the sentinel).
        ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(leader).size() >= 4; })) << label;
        if (c.killed) {
            // Alive while its starter lives, even when the thread that forked it has ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_GE(platform::live_group_members(leader).size(), 4u) << label;
            probe.child->terminate();
        }
        EXPECT_TRUE(probe.child->wait()) << label;
        EXPECT_TRUE(test::eventually([&] { return platform::live_group_members(leader).empty(); }, 5s)) << label;
        EXPECT_FALSE(platform::loopback_port_accepts(port)) << label;
    }
}

// The sentinel is the tie program, not a copy of the starter, and holds
// nothing but the lifeline: a copy would keep every page the starter wrote
// after the fork.
TEST(ProcessGroup, TheSentinelRunsTheTieProgramHoldingOnlyTheLifeline) {
    platform::set_tie_program(PELAGO_TIE_PROGRAM);
    struct Unset {
        ~Unset() { platform::set_tie_program({}); }
    } unset;
    test::TempDir dir;
    auto out = platform::spawn_hidden(group_server(dir, test::free_port()));
    ASSERT_TRUE(out.child);
    const pid_t leader = out.child->pid();
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(leader).size() == 5; }));
    const auto tie = std::filesystem::canonical(PELAGO_TIE_PROGRAM);
    std::vector<pid_t> sentinels;
    for (pid_t pid : platform::live_group_members(leader)) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == tie) sentinels.push_back(pid);
    }
    ASSERT_EQ(sentinels.size(), 1u) << "one member of the group runs " << tie;
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(sentinels[0]) + "/fd"))
        fds.push_back(e.path().filename().string());
    EXPECT_EQ(fds, std::vector<std::string>{"0"});
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(sentinels[0]) + "/fd/0", ec).string().rfind("pipe:", 0),
              0u);
    EXPECT_TRUE(out.child->terminate());
    EXPECT_TRUE(out.child->wait());
}

TEST(Process, StartsFromTheGivenEnvironmentNotTheCurrentOne) {
    test::TempDir dir;
    auto snapshot = std::make_shared<const std::vector<std::string>>(platform::environment_snapshot());
    setenv("PELAGO_TEST_LATER", "set after the snapshot", 1);
    SpawnRequest r = fake_request(dir);
    r.base_env = snapshot;
    auto out = platform::spawn_hidden(r);
    unsetenv("PELAGO_TEST_LATER");
    ASSERT_TRUE(out.child);
    auto rec = test::fake_record(dir.path(), out.child->pid());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env.count("PELAGO_TEST_LATER"), 0u);
    EXPECT_EQ(rec->env["PELAGO_DATA_DIR"], dir.path().string());
    EXPECT_EQ(rec->env["HOME"], std::getenv("HOME"));
    out.child->terminate();
    out.child->wait();
}

}  // namespace
