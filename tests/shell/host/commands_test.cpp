/*
 * Exercises set_master_key, clear_master_key and get_setup_token against a HostState whose cells
 * hold a fake PHP server and worker. The shell's own environment carries a PELAGO_MASTER_KEY that
 * no child may inherit. A valid key is trimmed, persisted and put in memory, reaches the running
 * server without a restart, and replaces only the worker. Bad input, a failed write and poisoned
 * cells each give a specific error and change nothing. TearDown shuts the backend down and
 * requires that no process still carries the data folder.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <stdexcept>
#include <string>

#include "shell/host/commands.hpp"
#include "shell/host/launch.hpp"
#include "shell/host/master_key.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
namespace fs = std::filesystem;

// Sixty-four lowercase hex digits, a key the commands accept.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same length in uppercase; the tests expect it stored with its case unchanged.
const std::string kUpper = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

// Poisons a cell by letting an exception escape while its guard is held.
template <class F>
void poison(Cell<F>& cell) {
    try {
        auto g = cell.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

// The cells as `run` creates them, filled the way a full start fills them
// (without the watchdog threads, so every restart seen here is a command's).
class KeyCommands : public ::testing::Test {
protected:
    // workerCfg is stored before either child starts. Both launches share state->keyText, so one
    // rewrite of that text reaches the server and the worker alike.
    void SetUp() override {
        fs::create_directories(home.data_dir());
        // The shell's own environment holds a key; the children must get the
        // host's key or none, never this one.
        setenv("PELAGO_MASTER_KEY", "from-the-shell-environment", 1);
        port = test::free_port();
        state = test::make_state(layout.base(), port);
        cfg = test::worker_cfg(layout.base(), home.data_dir(), new_setup_token(home.data_dir() / "setup-token.txt"));
        *state->workerCfg.lock() = cfg;
        LaunchInputs in{cfg.php_exe, cfg.php_ini, cfg.ext_dir, cfg.doc_root, cfg.data_dir, cfg.base_dir,
                        cfg.server_log_file, state->keyText};
        *state->serverChild.lock() = spawn_php_server(in, cfg.setup_token, port);
        // The worker reuses the server's inputs with only the log swapped, so each writes its own
        // log.
        in.log_file = cfg.worker_log_file;
        *state->workerChild.lock() = spawn_php_worker(in);
        ASSERT_NE(server_pid(), -1);
        ASSERT_NE(worker_pid(), -1);
    }
    void TearDown() override {
        // Shutting down with RunEvent::Exit must end every child, including workers started by the
        // commands under test.
        shutdown_backend(*state, RunEvent::Exit);
        EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    }

    pid_t server_pid() { return test::stored_pid(state->serverChild); }
    pid_t worker_pid() { return test::stored_pid(state->workerChild); }
    // The value is copied out under the lock, and the guard ends with the statement.
    std::optional<std::string> memory_key() { return *state->masterKey.lock(); }
    // On a missing record the failure is reported and an empty FakeRecord is returned, so the
    // caller's field checks still run.
    test::FakeRecord record(pid_t pid) {
        auto r = test::fake_record(home.data_dir(), pid);
        EXPECT_TRUE(r);
        return r ? *r : test::FakeRecord{};
    }
    // Reads back what was persisted, through a DataProtection built for the same name the host
    // uses.
    std::optional<std::string> key_in_file() {
        platform::DataProtection dp("com.pelago.mail");
        return load_master_key(cfg.master_key_file, dp);
    }

    test::TestHome home;
    test::Layout layout;
    std::uint16_t port = 0;
    std::shared_ptr<HostState> state;
    WorkerCfg cfg;
};

TEST_F(KeyCommands, SetMasterKeyRefusesAnythingButSixtyFourHexDigitsAndChangesNothing) {
    pid_t server = server_pid(), worker = worker_pid();
    // Empty, 63 digits, 65 digits, 63 digits plus a non-hex 'g', 62 digits plus a space and a
    // digit (64 characters, but trimming cannot remove an inner space), and a non-ASCII first
    // byte.
    const std::string cases[] = {"", kKey.substr(1), kKey + "a", kKey.substr(1) + "g", kKey.substr(2) + " a",
                                 "\xff" + kKey.substr(1)};
    for (const auto& bad : cases) {
        EXPECT_EQ(set_master_key(*state, bad).error, std::optional<std::string>("Invalid master key")) << bad;
    }
    // A refused key creates no file, stores nothing in memory and restarts neither child.
    EXPECT_FALSE(fs::exists(cfg.master_key_file));
    EXPECT_EQ(memory_key(), std::nullopt);
    EXPECT_EQ(server_pid(), server);
    EXPECT_EQ(worker_pid(), worker);
}

TEST_F(KeyCommands, SetMasterKeyHandsTheTrimmedKeyToTheRunningServerAndRestartsTheWorker) {
    const pid_t server = server_pid();
    // The first send has spaces, a tab and CRLF around the key and is stored as bare kUpper. The
    // second equals the stored key, yet the worker is still replaced.
    for (const std::string& sent : {" \t" + kUpper + "\r\n", kUpper}) {  // twice: both times it acts
        pid_t old_worker = worker_pid();
        auto r = set_master_key(*state, sent);
        ASSERT_TRUE(r.ok()) << *r.error;
        EXPECT_EQ(r.value, std::optional<std::string>("file")) << "no keyring service here: the plain file";
        EXPECT_EQ(memory_key(), std::optional(kUpper));
        EXPECT_EQ(key_in_file(), std::optional(kUpper));
        // The file holds a prefixed encoded form, not the bare key text.
        EXPECT_TRUE(test::read_file(cfg.master_key_file).starts_with("dpapi1:"));

        // In force for the next request as the command answers.
        EXPECT_EQ(test::fake_server_key(port), std::optional(kUpper));
        EXPECT_EQ(server_pid(), server) << "the server and its port stay";

        EXPECT_NE(worker_pid(), old_worker);
        EXPECT_FALSE(test::process_running(old_worker));
        EXPECT_EQ(platform::live_group_members(old_worker), std::vector<pid_t>{});
        auto wrec = record(worker_pid());
        EXPECT_EQ(wrec.key, kUpper);
        // The new worker gets the key through the handed text; the variable that SetUp put in the
        // shell's environment never reaches it.
        EXPECT_EQ(wrec.env.count("PELAGO_MASTER_KEY"), 0u);
    }
}

TEST_F(KeyCommands, ClearMasterKeyLeavesNoKeyAnywhereEvenWithOneInTheShellsEnvironment) {
    const pid_t server = server_pid();
    ASSERT_TRUE(set_master_key(*state, kKey).ok());
    for (int round = 0; round < 2; ++round) {  // the second time there is no key file
        pid_t old_worker = worker_pid();
        ASSERT_TRUE(clear_master_key(*state).ok());
        EXPECT_EQ(memory_key(), std::nullopt);
        EXPECT_FALSE(fs::exists(cfg.master_key_file));
        // The server still answers, but with an empty key: cleared, not the old one.
        EXPECT_EQ(test::fake_server_key(port), std::optional(std::string()));
        EXPECT_EQ(server_pid(), server);
        EXPECT_NE(worker_pid(), old_worker);
        EXPECT_FALSE(test::process_running(old_worker));
        auto wrec = record(worker_pid());
        EXPECT_EQ(wrec.key, "");
        EXPECT_EQ(wrec.env.count("PELAGO_MASTER_KEY"), 0u);
    }
}

// A program that keeps trying to bind the API port while the key changes
// never gets it: no key command frees it.
TEST_F(KeyCommands, TheKeyCommandsNeverFreeThePort) {
    // The server binds a moment after it is spawned: the taker starts once it holds the port.
    ASSERT_TRUE(test::eventually([&] { return test::fake_server_key(port).has_value(); }));
    // The taker loops until told to stop, recording whether any bind and listen on the API port
    // ever succeeded.
    std::atomic<bool> stop{false}, got{false};
    std::thread taker([&] {
        while (!stop.load()) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0) got = true;
            ::close(s);
        }
    });
    // Three rounds set kUpper, kKey, kUpper in turn (i % 2 picks kKey on odd i), each followed by
    // a clear.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(set_master_key(*state, i % 2 ? kKey : kUpper).ok());
        EXPECT_TRUE(clear_master_key(*state).ok());
    }
    stop = true;
    taker.join();
    EXPECT_FALSE(got.load());
}

TEST_F(KeyCommands, AKeyFileThatCannotBeWrittenIsReportedAndNothingElseChanges) {
    ASSERT_TRUE(set_master_key(*state, kKey).ok());
    pid_t server = server_pid(), worker = worker_pid();
    fs::remove(cfg.master_key_file);
    // With a directory in the file's place, the write fails with the OS's "Is a directory" error,
    // errno 21.
    fs::create_directory(cfg.master_key_file);  // a folder where the file goes
    auto r = set_master_key(*state, kUpper);
    EXPECT_EQ(r.error, std::optional<std::string>("Is a directory (os error 21)"));
    // The earlier key stays in memory and both children keep running untouched.
    EXPECT_EQ(memory_key(), std::optional(kKey));
    EXPECT_EQ(server_pid(), server);
    EXPECT_EQ(worker_pid(), worker);
}

// Leading spaces and CRLF are trimmed. An empty file answers an empty string, not an error. Bytes
// that are not UTF-8, and a missing file, each answer an error text.
TEST_F(KeyCommands, GetSetupTokenAnswersTheFileTrimmedOrItsReadError) {
    auto r = get_setup_token(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, std::optional(cfg.setup_token));

    std::ofstream(cfg.setup_token_file) << "  " << std::string(32, 'b') << "\r\n";
    EXPECT_EQ(get_setup_token(*state).value, std::optional(std::string(32, 'b')));

    // Opening the stream truncates the file, and nothing is written before the flush, so the file
    // is left empty.
    std::ofstream(cfg.setup_token_file).flush();
    EXPECT_EQ(get_setup_token(*state).value, std::optional(std::string()));

    std::ofstream(cfg.setup_token_file) << "\xff\xfe";
    EXPECT_EQ(get_setup_token(*state).error, std::optional<std::string>("the file is not valid UTF-8 text"));

    fs::remove(cfg.setup_token_file);
    EXPECT_EQ(get_setup_token(*state).error, std::optional<std::string>("No such file or directory (os error 2)"));
}

// Each of the three commands fails with the same text. set_master_key fails before it stores
// anything, so the memory keeps kKey.
TEST_F(KeyCommands, APoisonedWorkerCfgAnswersWorkerStateUnavailable) {
    ASSERT_TRUE(set_master_key(*state, kKey).ok());
    poison(state->workerCfg);
    const std::string unavailable = "worker state unavailable";
    EXPECT_EQ(get_setup_token(*state).error, std::optional(unavailable));
    EXPECT_EQ(set_master_key(*state, kUpper).error, std::optional(unavailable));
    EXPECT_EQ(memory_key(), std::optional(kKey)) << "the first taking failed: nothing changed";
    EXPECT_EQ(clear_master_key(*state).error, std::optional(unavailable));
}

// A poisoned masterKey does not block either command: each overwrites the value, and
// current_master_key reads the new one.
TEST_F(KeyCommands, APoisonedMasterKeyNeverLeavesTheOldKeyInForceBehindASuccess) {
    ASSERT_TRUE(set_master_key(*state, kKey).ok());
    poison(state->masterKey);
    ASSERT_TRUE(set_master_key(*state, kUpper).ok());
    EXPECT_EQ(memory_key(), std::optional(kUpper));
    EXPECT_EQ(current_master_key(*state), std::optional(kUpper)) << "the watchdogs read the new key";

    poison(state->masterKey);
    ASSERT_TRUE(clear_master_key(*state).ok());
    EXPECT_EQ(memory_key(), std::nullopt);
}

// The exit handler leaves a process in a poisoned cell alone; the test ends it.
void stop_in(Cell<ChildSlot>& cell) {
    auto g = cell.lock();
    if (*g) {
        (*g)->terminate();
        (*g)->wait();
        g->reset();
    }
    g.clear_poison();
}

// Only the worker cell is needed. Poisoning it makes both key commands fail, while poisoning the
// server cell leaves them working, because the server gets the new key through the shared text.
TEST_F(KeyCommands, APoisonedWorkerCellMakesTheCommandFailAndTheServerCellIsNotNeeded) {
    poison(state->workerChild);
    pid_t worker = worker_pid();
    EXPECT_EQ(set_master_key(*state, kKey).error, std::optional<std::string>("worker state unavailable"));
    EXPECT_EQ(clear_master_key(*state).error, std::optional<std::string>("worker state unavailable"));
    EXPECT_EQ(worker_pid(), worker) << "nothing was stopped or started";
    stop_in(state->workerChild);

    // The server is never replaced by a key command, so its cell is not taken.
    poison(state->serverChild);
    pid_t server = server_pid();
    EXPECT_TRUE(set_master_key(*state, kKey).ok());
    EXPECT_EQ(test::fake_server_key(port), std::optional(kKey));
    EXPECT_EQ(server_pid(), server);
    stop_in(state->serverChild);
}

// A default HostState has no workerCfg and no children. The token then fails, the key commands
// change only memory, and no data folder is made or child started.
TEST(KeyCommandsWithoutBackend, KeepTheKeyInMemoryOnly) {
    test::TestHome home;
    HostState state;
    EXPECT_EQ(get_setup_token(state).error, std::optional<std::string>("worker config unavailable"));
    ASSERT_TRUE(set_master_key(state, kKey).ok());
    EXPECT_EQ(*state.masterKey.lock(), std::optional(kKey));
    ASSERT_TRUE(clear_master_key(state).ok());
    EXPECT_EQ(*state.masterKey.lock(), std::nullopt);
    EXPECT_FALSE(fs::exists(home.data_dir()));
    EXPECT_FALSE(*state.workerChild.lock());
    EXPECT_FALSE(*state.serverChild.lock());
}

}  // namespace
