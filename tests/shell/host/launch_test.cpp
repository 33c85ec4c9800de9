/*
 * Tests spawn_php_server and spawn_php_worker with a fake interpreter that writes a record of its
 * arguments, environment, working folder, open descriptors and handed key, read back through
 * test::fake_record. The tests check exact command lines across dist and archive layouts. The
 * shell's PELAGO_MASTER_KEY never passes, while a handed key comes in as standard input, and each
 * child leads its own process group. The server's `ended` pipe reaches end of file only once the
 * whole group is gone. Other tests cover logs (append, owner-only mode, failure lines, the 8 MiB
 * cap, the null device), the open-file limit and paths that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>

#include "shell/host/launch.hpp"
#include "shell/platform/loopback.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
using test::Archive;
namespace fs = std::filesystem;

// Sixty-four lowercase hex digits.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Paths come from runtime_paths(base), and the data folder is created. Only when a key is given is
// a SharedText made and written with it; otherwise key_text stays null and no key is handed.
LaunchInputs inputs(const fs::path& base, const fs::path& data, const char* log,
                    std::optional<std::string> key = std::nullopt) {
    RuntimePaths p = runtime_paths(base);
    fs::create_directories(data);
    std::shared_ptr<platform::SharedText> text;
    if (key) {
        text = std::make_shared<platform::SharedText>(*platform::SharedText::create("test-key"));
        EXPECT_TRUE(text->write(*key));
    }
    return {p.php_exe, p.php_ini, p.ext_dir, p.doc_root, data.string(), base, data / log, text};
}

// The archive kind, whether the layout has a dist folder, and whether a key is handed.
struct CommandCase {
    Archive archive;
    bool dist;
    bool with_key;
};

class LaunchCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(LaunchCommandLine, ServerAndWorkerGetTheExactArgumentsEnvironmentAndFolder) {
    const CommandCase c = GetParam();
    test::TestHome home;
    // The variable the shell holds must never reach a child, and with no PELAGO_SETUP_TOKEN set,
    // the token seen by the server can only come from the spawn argument.
    setenv("PELAGO_MASTER_KEY", "from-the-shell-environment", 1);
    unsetenv("PELAGO_SETUP_TOKEN");
    test::Layout layout({test::Interpreter::Fake, c.dist, c.archive});
    const fs::path base = layout.base();
    const fs::path data = home.data_dir();
    auto key = c.with_key ? std::optional<std::string>(kKey) : std::nullopt;
    // The document root is base/dist when dist exists, otherwise base itself.
    const std::string root = c.dist ? (base / "dist").string() : base.string();
    const std::string php = (base / "php" / "php").string();
    const std::vector<std::string> common = {php, "-c", (base / "php" / "php.ini").string(), "-d",
                                             "extension_dir=" + (base / "php" / "ext").string()};
    // Without dist the archive kind is ignored; EmptyFile and Folder both count as an archive.
    const bool archive = c.dist && c.archive != Archive::None;

    const std::uint16_t port = test::free_port();
    // The token is "00ff" followed by 28 'a', 32 characters in all.
    auto server = spawn_php_server(inputs(base, data, "php-server.log", key), "00ff" + std::string(28, 'a'), port);
    ASSERT_TRUE(server);
    auto srec = test::fake_record(data, server->pid());
    ASSERT_TRUE(srec);
    std::vector<std::string> want = common;
    want.insert(want.end(), {"-S", "127.0.0.1:" + std::to_string(port), "-t", root});
    if (archive) want.push_back(root + "/api.phar");
    EXPECT_EQ(srec->args, want);
    EXPECT_EQ(srec->env["PELAGO_DATA_DIR"], data.string());
    EXPECT_EQ(srec->env["PELAGO_SETUP_TOKEN"], "00ff" + std::string(28, 'a'));
    // Only the server is given PHP_CLI_SERVER_WORKERS; the worker record checks below require its
    // absence.
    EXPECT_EQ(srec->env["PHP_CLI_SERVER_WORKERS"], "4");
    EXPECT_EQ(srec->cwd, base.string());

    auto worker = spawn_php_worker(inputs(base, data, "worker.log", key));
    ASSERT_TRUE(worker);
    auto wrec = test::fake_record(data, worker->pid());
    ASSERT_TRUE(wrec);
    want = common;
    // With an archive the worker runs the phar with the word "worker"; otherwise it runs
    // api/worker.php.
    if (archive) want.insert(want.end(), {root + "/api.phar", "worker"});
    else want.push_back(root + "/api/worker.php");
    EXPECT_EQ(wrec->args, want);
    EXPECT_EQ(wrec->env["PELAGO_DATA_DIR"], data.string());
    EXPECT_EQ(wrec->env.count("PELAGO_SETUP_TOKEN"), 0u);
    EXPECT_EQ(wrec->env.count("PHP_CLI_SERVER_WORKERS"), 0u);
    EXPECT_EQ(wrec->cwd, base.string());

    for (auto* rec : {&*srec, &*wrec}) {
        EXPECT_EQ(rec->env.count("PELAGO_MASTER_KEY"), 0u) << "the shell's own variable must not pass";
        // Sorted, because descriptor order in the record is not fixed.
        std::sort(rec->fds.begin(), rec->fds.end());
        if (c.with_key) {
            // The key file comes along as standard input, and nothing else.
            EXPECT_EQ(rec->env["PELAGO_MASTER_KEY_FD"], "0");
            EXPECT_EQ(rec->key, kKey);
            EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
        } else {
            // Without a key there is no FD variable and the recorded key is "-", yet the child
            // still has exactly descriptors 0, 1 and 2.
            EXPECT_EQ(rec->env.count("PELAGO_MASTER_KEY_FD"), 0u);
            EXPECT_EQ(rec->key, "-");
            EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
        }
    }
    for (auto* child : {&*server, &*worker}) {
        // Each leads its own group, so what it forks ends with it.
        EXPECT_TRUE(child->group_leader());
        // getpgid confirms the group from outside, not only through group_leader().
        EXPECT_EQ(::getpgid(child->pid()), child->pid());
        child->terminate();
        child->wait();
    }
    // After both have been waited for, no process may still carry the data folder.
    EXPECT_EQ(test::processes_carrying(data), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchCommandLine,
                         ::testing::Values(CommandCase{Archive::EmptyFile, true, true},
                                           CommandCase{Archive::EmptyFile, true, false},
                                           CommandCase{Archive::Folder, true, false},  // a folder counts
                                           CommandCase{Archive::None, true, true},
                                           CommandCase{Archive::None, false, false}),
                         [](const auto& info) {
                             const CommandCase& c = info.param;
                             // A missing dist wins over the archive kind: {EmptyFile, true, true}
                             // is named "ArchiveWithKey" and {None, false, false}
                             // "NoDistWithoutKey".
                             std::string name = !c.dist ? "NoDist"
                                                : c.archive == Archive::None ? "NoArchive"
                                                : c.archive == Archive::Folder ? "ArchiveFolder"
                                                                               : "Archive";
                             return name + (c.with_key ? "WithKey" : "WithoutKey");
                         });

TEST(Launch, TheServerSeesEachRewriteOfTheKeyFileAndItsGroupEndIsSeenAtOnce) {
    test::TestHome home;
    test::Layout layout;
    auto in = inputs(layout.base(), home.data_dir(), "php-server.log", kKey);
    const std::uint16_t port = test::free_port();
    platform::UniqueFd ended;
    auto server = spawn_php_server(in, std::nullopt, port, &ended);
    ASSERT_TRUE(server);
    // Passing &ended asks the spawn for the read end of the group's pipe.
    ASSERT_GE(ended.get(), 0);
    ASSERT_TRUE(test::eventually([&] { return test::fake_server_key(port) == std::optional(kKey); }));
    // The running server, not a new one, reads each key as it is written.
    const std::string upper = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";
    // Rewrites to uppercase, empty, then kKey again, each checked on the very next request with no
    // waiting.
    for (const std::string& key : {upper, std::string(), kKey}) {
        ASSERT_TRUE(in.key_text->write(key));
        EXPECT_EQ(test::fake_server_key(port), std::optional(key));
    }
    auto rec = test::fake_record(home.data_dir(), server->pid());
    ASSERT_TRUE(rec);
    std::sort(rec->fds.begin(), rec->fds.end());
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2, 3})) << "the key file at 0, the group's end at 3";

    // The pipe stays quiet while any process of the group lives (the leader
    // alone ending is not enough: its request workers hold the port).
    pollfd p{ended.get(), POLLIN, 0};
    // A zero timeout makes poll check at once without blocking.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::kill(server->pid(), SIGKILL);
    // SIGKILL ends only the leader; its request workers live on.
    ASSERT_TRUE(test::eventually([&] { return server->has_exited() == std::optional(true); }));
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // The port still accepts because the group's request workers hold it, so the pipe must stay
    // quiet.
    EXPECT_TRUE(platform::loopback_port_accepts(port));
    server->terminate();
    server->wait();
    // Once the rest of the group is gone, the pipe becomes readable within 5 s.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::read(ended.get(), &byte, 1), 0) << "end of file";
}

// With Interpreter::Missing each spawn fails and replaces the log with one failure line, so
// "earlier output" is lost. After the fake is linked in, the next spawn appends both streams after
// that line, and the file has mode 0600.
TEST(Launch, BothStreamsAppendToAnOwnerOnlyLogAndAFailureReplacesIt) {
    test::TestHome home;
    test::Layout layout({test::Interpreter::Missing});
    const fs::path data = home.data_dir();
    auto in = inputs(layout.base(), data, "php-server.log");
    std::ofstream(in.log_file) << "earlier output\n";

    EXPECT_FALSE(spawn_php_server(in, std::string(32, '0'), 8484));
    EXPECT_EQ(test::read_file(in.log_file), "PHP spawn failed: No such file or directory (os error 2)\n");
    auto win = inputs(layout.base(), data, "worker.log");
    EXPECT_FALSE(spawn_php_worker(win));
    EXPECT_EQ(test::read_file(win.log_file), "PHP worker spawn failed: No such file or directory (os error 2)\n");

    fs::create_symlink(PELAGO_FAKE_PHP, layout.base() / "php" / "php");
    auto server = spawn_php_server(in, std::string(32, '0'), 8484);
    ASSERT_TRUE(server);
    std::string pid = std::to_string(server->pid());
    ASSERT_TRUE(test::eventually([&] {
        std::string log = test::read_file(in.log_file);
        return log.find("standard output") != std::string::npos && log.find("standard error") != std::string::npos;
    }));
    EXPECT_TRUE(test::read_file(in.log_file).starts_with("PHP spawn failed: "));
    struct stat st{};
    stat(in.log_file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    server->terminate();
    server->wait();
}

TEST(Launch, AFullLogIsMovedAsideWithOneOlderCopyKept) {
    test::TestHome home;
    test::Layout layout;
    auto in = inputs(layout.base(), home.data_dir(), "worker.log");
    const fs::path older = fs::path(in.log_file) += ".1";
    std::ofstream(older) << "oldest\n";
    // One byte over 8 MiB, so the next spawn moves the log to .1, replacing "oldest".
    std::ofstream(in.log_file) << std::string((8u << 20) + 1, 'x');
    auto worker = spawn_php_worker(in);
    ASSERT_TRUE(worker);
    EXPECT_EQ(fs::file_size(older), (8u << 20) + 1);
    EXPECT_LT(fs::file_size(in.log_file), 4096u);
    worker->terminate();
    worker->wait();

    // Below the cap the log is appended to as before.
    std::ofstream(in.log_file, std::ios::trunc) << "kept\n";
    auto again = spawn_php_worker(in);
    ASSERT_TRUE(again);
    EXPECT_TRUE(test::read_file(in.log_file).starts_with("kept\n"));
    EXPECT_EQ(fs::file_size(older), (8u << 20) + 1);
    again->terminate();
    again->wait();
}

// The soft limit of open files a running process has, from /proc.
std::optional<rlimit> open_files_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        unsigned long long soft = 0, hard = 0;
        if (std::sscanf(line.c_str() + 14, "%llu %llu", &soft, &hard) != 2) return std::nullopt;
        return rlimit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    }
    return std::nullopt;
}

// The built-in server watches its connections with select(): a descriptor
// past FD_SETSIZE would stop it for good.
TEST(Launch, TheServerMayOpenOnlyAsManyFilesAsSelectWatchesTheWorkerAsManyAsWe) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // If the hard limit is at most FD_SETSIZE, a clamped server could not be told apart from one
    // that was not clamped.
    if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max <= FD_SETSIZE)
        GTEST_SKIP() << "this process may not open more than " << ours.rlim_max << " files";
    rlimit raised = ours;
    // The soft limit is raised to the hard limit, or to 4 * FD_SETSIZE when the hard limit is
    // infinite. The server must drop back to FD_SETSIZE while the worker keeps the raised value.
    raised.rlim_cur = ours.rlim_max == RLIM_INFINITY ? 4 * FD_SETSIZE : ours.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    test::TestHome home;
    test::Layout layout;
    auto server = spawn_php_server(inputs(layout.base(), home.data_dir(), "php-server.log"), std::nullopt,
                                   test::free_port());
    auto worker = spawn_php_worker(inputs(layout.base(), home.data_dir(), "worker.log"));
    ::setrlimit(RLIMIT_NOFILE, &ours);
    ASSERT_TRUE(server);
    ASSERT_TRUE(worker);
    auto s = open_files_limit(server->pid()), w = open_files_limit(worker->pid());
    ASSERT_TRUE(s && w);
    EXPECT_EQ(s->rlim_cur, static_cast<rlim_t>(FD_SETSIZE));
    EXPECT_EQ(s->rlim_max, raised.rlim_max) << "the hard limit stays";
    EXPECT_EQ(w->rlim_cur, raised.rlim_cur);
    for (auto* child : {&server, &worker}) {
        (*child)->terminate();
        (*child)->wait();
    }
}

// The server appends to the log it was started with for as long as it runs.
TEST(Launch, ARunningProcesssFullLogIsCopiedAsideAndEmptiedInPlace) {
    test::TestHome home;
    const fs::path log = home.data_dir() / "php-server.log", older = fs::path(log) += ".1";
    fs::create_directories(home.data_dir());
    const std::string full((8u << 20) + 1, 'x');
    std::ofstream(log) << full;
    // An O_APPEND writer stands in for the running server, open across the cap.
    int appender = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appender, 0);
    cap_running_log(log);
    ASSERT_EQ(::write(appender, "next line\n", 10), 10);
    ::close(appender);
    // The file was copied and emptied in place, not renamed, so the open descriptor now writes at
    // the start of the same file.
    EXPECT_EQ(test::read_file(log), "next line\n");
    EXPECT_EQ(test::read_file(older), full);

    // Below the cap nothing moves.
    cap_running_log(log);
    EXPECT_EQ(test::read_file(log), "next line\n");
    EXPECT_EQ(fs::file_size(older), full.size());
}

TEST(Launch, WithoutALogOutputGoesToTheNullDeviceAndTheProcessStillStarts) {
    test::TestHome home;
    test::Layout layout;
    auto in = inputs(layout.base(), home.data_dir(), "worker.log");
    // The log's folder does not exist, yet the worker starts and writes its record, and no log
    // file is created.
    in.log_file = home.root() / "missing-folder" / "worker.log";
    auto worker = spawn_php_worker(in);
    ASSERT_TRUE(worker);
    ASSERT_TRUE(test::fake_record(home.data_dir(), worker->pid()));
    EXPECT_FALSE(fs::exists(in.log_file));
    worker->terminate();
    worker->wait();
}

// Bytes that are not UTF-8 name the user's folder; text made of them (U+FFFD
// for each) would name another one, or none.
TEST(Launch, PathsThatAreNotUtf8ReachTheInterpreterAsTheirBytes) {
    test::TestHome home;
    test::Layout layout({.folder_name = "caf\xe9 \xff"});
    auto in = inputs(layout.base(), home.data_dir(), "worker.log");
    // The split literal stops the \xe9 escape before "es", whose 'e' would otherwise be read as
    // one more hex digit.
    in.data_dir = (home.root() / "donn\xe9" "es").native();
    fs::create_directories(in.data_dir);
    auto worker = spawn_php_worker(in);
    ASSERT_TRUE(worker);
    // Written where the interpreter was told its data folder is.
    auto rec = test::fake_record(in.data_dir, worker->pid());
    ASSERT_TRUE(rec);
    ASSERT_GE(rec->args.size(), 5u);
    // Arguments 2, 4 and 5 are the ini path, the extension_dir setting and the script path,
    // compared as raw native bytes.
    EXPECT_EQ(rec->args[2], (layout.base() / "php" / "php.ini").native());
    EXPECT_EQ(rec->args[4], "extension_dir=" + (layout.base() / "php" / "ext").native());
    EXPECT_NE(rec->args[5].find("caf\xe9 \xff"), std::string::npos) << rec->args[5];
    EXPECT_EQ(rec->env["PELAGO_DATA_DIR"], in.data_dir);
    worker->terminate();
    worker->wait();
}

}  // namespace
