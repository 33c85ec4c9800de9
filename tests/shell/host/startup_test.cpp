/*
 * Tests of start_backend and its neighbours, run against a fake install layout and a temporary
 * home. They check which files and folder modes a start leaves, what goes into the shared
 * HostState cells (worker config, child handles, master key), and which messages reach the window
 * sink. Each test builds state with test::make_state, starts it, and then calls shutdown_backend
 * with RunEvent::Exit; stop also checks that the watchdog threads ended. Cases cover a missing
 * interpreter or base folder, a second instance, processes left by a crashed shell, data folders
 * owned by another user or reached through a link, and the data-folder fallbacks taken from the
 * environment.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/host/commands.hpp"
#include "shell/host/master_key.hpp"
#include "shell/host/startup.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
namespace fs = std::filesystem;

// A valid 64-hex-digit master key, used as the content of planted key files.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    // Keeps the nine permission bits and drops the file type and the setuid, setgid and sticky
    // bits.
    return st.st_mode & 0777;
}

void stop(std::shared_ptr<HostState>& state) {
    shutdown_backend(*state, RunEvent::Exit);
    // After shutting down as at exit, checks that the watchdog threads have ended.
    EXPECT_TRUE(test::watchdogs_ended(state));
}

TEST(StartBackend, WithoutAnInterpreterCreatesNothingAndStartsNothing) {
    test::TestHome home;
    // A layout whose interpreter is absent.
    test::Layout layout({test::Interpreter::Missing});
    auto state = test::make_state(layout.base(), test::free_port());
    start_backend(state);
    // Nothing is created in the data folder, so the interpreter is checked before the folder is
    // made.
    EXPECT_FALSE(fs::exists(home.data_dir()));
    EXPECT_FALSE(*state->workerCfg.lock());
    EXPECT_FALSE(*state->serverChild.lock());
    EXPECT_FALSE(*state->workerChild.lock());
    // Only the test's own pointer to the state remains, which rules out a watchdog thread holding
    // a copy.
    EXPECT_EQ(state.use_count(), 1) << "no watchdog thread";
    EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    // Without a worker config there is no token to hand out.
    EXPECT_EQ(get_setup_token(*state).error, std::optional<std::string>("worker config unavailable"));
    shutdown_backend(*state, RunEvent::Exit);
}

TEST(StartBackend, WithoutABaseFolderStartsNothing) {
    test::TestHome home;
    HostOptions o;
    // Both lookups return empty, so there is no base folder in which to find the interpreter.
    o.resource_dir = [] { return std::optional<fs::path>(); };
    o.executable_path = [] { return std::optional<fs::path>(); };
    auto state = std::make_shared<HostState>(std::move(o));
    start_backend(state);
    EXPECT_FALSE(fs::exists(home.data_dir()));
    EXPECT_FALSE(*state->workerCfg.lock());
}

TEST(StartBackend, AFullStartFillsTheCellsWritesItsFilesAndStartsBothProcesses) {
    test::TestHome home;
    test::Layout layout;
    const auto port = test::free_port();
    auto state = test::make_state(layout.base(), port);
    start_backend(state);
    const fs::path data = home.data_dir();
    const fs::path base = layout.base();

    EXPECT_EQ(mode_of(data), 0700u);
    // boot.log records the executable, the resource folder, and whether the interpreter, the web
    // root and an API entry under it exist.
    EXPECT_EQ(test::read_file(data / "boot.log"),
              "exe: /opt/pelago/pelago\n"
              "resource_dir: " + base.string() + "\n"
              "php exists: true\n"
              "dist exists: true\n"
              "dist/api/mail.php exists: false\n");
    const std::string token = test::read_file(data / "setup-token.txt");
    EXPECT_EQ(token.size(), 32u);
    // The token file is owner-only, and the same token is served to the window.
    EXPECT_EQ(mode_of(data / "setup-token.txt"), 0600u);
    EXPECT_EQ(get_setup_token(*state).value, std::optional(token));

    auto cfg = *state->workerCfg.lock();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->php_exe, base / "php" / "php");
    // The web root is dist under the base folder when dist exists.
    EXPECT_EQ(cfg->doc_root, (base / "dist").string());
    EXPECT_EQ(cfg->data_dir, data.string());
    EXPECT_EQ(cfg->master_key_file, data / ".pelago_master.key");
    // No key file exists yet, so no master key is loaded.
    EXPECT_EQ(*state->masterKey.lock(), std::nullopt);

    // The server answers on the chosen loopback port.
    EXPECT_TRUE(platform::loopback_port_accepts(port));
    auto server = test::fake_record(data, test::stored_pid(state->serverChild));
    auto worker = test::fake_record(data, test::stored_pid(state->workerChild));
    ASSERT_TRUE(server && worker);
    // The server receives the token through its environment, but the master key never appears in
    // any environment.
    EXPECT_EQ(server->env["PELAGO_SETUP_TOKEN"], token);
    EXPECT_EQ(server->env.count("PELAGO_MASTER_KEY"), 0u);
    // The worker is told its role by its last argument.
    EXPECT_EQ(worker->args.back(), "worker");
    // The server log is owner-only.
    EXPECT_EQ(mode_of(data / "php-server.log"), 0600u);

    stop(state);
    // After stop, no process still refers to the data folder.
    EXPECT_EQ(test::processes_carrying(data), std::vector<pid_t>{});

    // A second start rewrites boot.log rather than appending, and makes a new token.
    fs::remove_all(base / "dist");
    // A fresh state on the same port, after dist was removed.
    auto again = test::make_state(base, port);
    start_backend(again);
    std::string boot = test::read_file(data / "boot.log");
    EXPECT_NE(boot.find("dist exists: false\ndist/api/mail.php exists: false\n"), std::string::npos);
    // Five lines, the same count as in the first boot.log, show the file was rewritten rather than
    // appended.
    EXPECT_EQ(std::count(boot.begin(), boot.end(), '\n'), 5);
    EXPECT_NE(test::read_file(data / "setup-token.txt"), token);
    EXPECT_EQ((*again->workerCfg.lock())->doc_root, base.string()) << "without dist the base folder is the web root";
    stop(again);
}

TEST(StartBackend, AFolderInPlaceOfTheInterpreterCountsButNothingStarts) {
    test::TestHome home;
    test::Layout layout({test::Interpreter::Folder});
    auto delays = test::fast_delays();
    // Shortened because a folder cannot run, so waiting the full time for the port would only slow
    // the test.
    delays.startup_port_wait = std::chrono::milliseconds(300);  // nothing will answer
    auto state = test::make_state(layout.base(), test::free_port(), delays);
    start_backend(state);
    const fs::path data = home.data_dir();
    EXPECT_NE(test::read_file(data / "boot.log").find("php exists: true\n"), std::string::npos);
    EXPECT_TRUE(*state->workerCfg.lock());
    EXPECT_FALSE(*state->serverChild.lock());
    EXPECT_FALSE(*state->workerChild.lock());
    // A folder cannot be executed, so each spawn fails with EACCES, and the reason goes to that
    // process's log instead of a process starting.
    EXPECT_EQ(test::read_file(data / "php-server.log"), "PHP spawn failed: Permission denied (os error 13)\n");
    EXPECT_TRUE(test::read_file(data / "worker.log").starts_with("PHP worker spawn failed: Permission denied"));
    stop(state);
}

TEST(StartBackend, LoadsTheProtectedKeyAndHandsItToBothProcesses) {
    test::TestHome home;
    test::Layout layout;
    fs::create_directories(home.data_dir());
    // A plain key with a newline, which the start must load and rewrite in protected form.
    std::ofstream(home.data_dir() / ".pelago_master.key") << kKey << "\n";  // legacy form
    auto state = test::make_state(layout.base(), test::free_port());
    start_backend(state);
    EXPECT_EQ(*state->masterKey.lock(), std::optional(kKey));
    EXPECT_TRUE(test::read_file(home.data_dir() / ".pelago_master.key").starts_with("dpapi1:"));
    // Each fake process records the key it received. The key matches, yet no environment carries
    // it.
    for (auto* cell : {&state->serverChild, &state->workerChild}) {
        auto rec = test::fake_record(home.data_dir(), test::stored_pid(*cell));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->key, kKey);
        EXPECT_EQ(rec->env.count("PELAGO_MASTER_KEY"), 0u);
    }
    // No Secret Service answered here: boot.log says where the wrapping key lives.
    std::string boot = test::read_file(home.data_dir() / "boot.log");
    // With no keyring, the wrapping key lives in a file under the test home's config folder.
    EXPECT_NE(boot.find("\nkey protection: fallback file " + (home.config_dir() / "key-protection.key").string() + "\n"),
              std::string::npos)
        << boot;
    stop(state);
}

TEST(StartBackend, ASecondStartWhileOneRunsLeavesItsTokenAndProcessesAlone) {
    test::TestHome home;
    test::Layout layout;
    const auto port = test::free_port();
    auto first = test::make_state(layout.base(), port);
    start_backend(first);
    const std::string token = test::read_file(home.data_dir() / "setup-token.txt");
    pid_t server = test::stored_pid(first->serverChild);

    // A second state on a different port, started while the first still runs.
    auto second = test::make_state(layout.base(), test::free_port());
    start_backend(second);
    // The running instance's token file is left untouched.
    EXPECT_EQ(test::read_file(home.data_dir() / "setup-token.txt"), token);
    EXPECT_EQ(get_setup_token(*first).value, std::optional(token));
    // The second start stops before making a worker config, so it has no token and starts no
    // server.
    EXPECT_EQ(get_setup_token(*second).error, std::optional<std::string>("worker config unavailable"));
    EXPECT_FALSE(*second->serverChild.lock());
    // The first server is neither replaced nor stopped.
    EXPECT_EQ(test::stored_pid(first->serverChild), server);
    EXPECT_TRUE(test::process_running(server));
    shutdown_backend(*second, RunEvent::Exit);
    stop(first);
}

TEST(StartBackend, StopsProcessesLeftBehindByAShellThatCrashed) {
    test::TestHome home;
    test::Layout layout;
    const auto port = test::free_port();
    auto crashed = test::make_state(layout.base(), port, [] {
        auto d = test::fast_delays();
        // An hour passes before any watchdog acts, so no watchdog of the crashed state restarts
        // what the test kills.
        d.server_first = d.worker_first = std::chrono::hours(1);  // no watchdog acts for the crashed one
        return d;
    }());
    start_backend(crashed);
    pid_t old_server = test::stored_pid(crashed->serverChild);
    pid_t old_worker = test::stored_pid(crashed->workerChild);
    ASSERT_TRUE(test::fake_record(home.data_dir(), old_server));
    // The crash: the handles and the instance lock go, the processes stay.
    crashed->serverChild.lock()->reset();
    crashed->workerChild.lock()->reset();
    {
        std::lock_guard lk(crashed->instance_mutex);
        crashed->instance.reset();
    }
    crashed->shutdownFlag = true;
    // Waits until both process groups are fully up before one member is killed.
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old_server).size() == 6; }));  // and the sentinel
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old_worker).size() == 3; }));
    // The old server's leader has died since; its request workers still hold the port.
    ::kill(old_server, SIGKILL);
    // One fewer live member confirms the leader is gone.
    ASSERT_TRUE(test::eventually([&] { return platform::live_group_members(old_server).size() == 5; }));

    auto state = test::make_state(layout.base(), port);
    start_backend(state);
    // The new start stops every member of both old groups, including the group with no leader.
    EXPECT_EQ(platform::live_group_members(old_server), std::vector<pid_t>{});
    EXPECT_EQ(platform::live_group_members(old_worker), std::vector<pid_t>{});
    // Reaps the old leaders so no zombie is left behind.
    test::reap(old_server);
    test::reap(old_worker);
    pid_t server = test::stored_pid(state->serverChild);
    ASSERT_NE(server, -1);
    // The new server got the port: it is still running and answers.
    EXPECT_TRUE(platform::group_listens_on(server, port));
    stop(state);
    EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
}

// What the host told the window, collected from any thread.
struct Told {
    // Guards lines, because the sink may be called from any thread while the test reads all().
    std::mutex mutex;
    std::vector<std::string> lines;
    // The returned function captures this, so the Told must outlive every caller of the sink.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& why) {
            std::lock_guard g(mutex);
            lines.push_back(why);
        };
    }
    // Returns a copy taken under the lock, so later appends do not change it.
    std::vector<std::string> all() {
        std::lock_guard g(mutex);
        return lines;
    }
};

// Reports any entry whose name carries the marker used for things moved aside.
bool anything_aside(const fs::path& data) {
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().find(".not-ours-") != std::string::npos) return true;
    return false;
}

TEST(StartBackend, MakesTheUsersOwnDataFolderPrivateAndStartsNothingInAnotherUsersOne) {
    for (bool foreign : {false, true}) {
        test::TestHome home;
        test::Layout layout;
        fs::create_directories(home.data_dir() / "sessions");
        // 0775 opens the folder to group and others, giving the start something to tighten.
        fs::permissions(home.data_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                             fs::perms::others_exec);
        // Changing the owner to another user needs root, so the foreign case is skipped otherwise.
        if (foreign && ::chown(home.data_dir().c_str(), 65534, 65534) != 0) {
            GTEST_SKIP() << "giving a folder to another user needs root";
        }
        const auto port = test::free_port();
        Told told;
        auto state = test::make_state(layout.base(), port, test::fast_delays(), nullptr, told.sink());
        start_backend(state);
        if (foreign) {
            EXPECT_EQ(mode_of(home.data_dir()), 0775u) << "another user's folder is left alone";
            EXPECT_FALSE(fs::exists(home.data_dir() / "setup-token.txt"));
            EXPECT_FALSE(*state->workerCfg.lock());
            // No server starts for a foreign folder.
            EXPECT_FALSE(platform::loopback_port_accepts(port));
            // Said once, with what to do; and asked again, nothing is left behind.
            EXPECT_EQ(told.all(), std::vector<std::string>{
                "Pelago Mail's data folder " + home.data_dir().string() + " belongs to another user (nobody), so "
                "Pelago Mail does not use it. If it is not yours, move it away; if it is (copied with sudo, say), "
                "make it yours again: sudo chown -RH root: '" + home.data_dir().string() + "'"});
            // A retry reports the same problem a second time.
            retry_backend(state);
            ASSERT_TRUE(test::eventually([&] { return told.all().size() == 2; }));
            // Refusing the folder renames nothing inside it.
            EXPECT_FALSE(anything_aside(home.data_dir()));
        } else {
            // The user's own folder is tightened to owner-only, and the start goes ahead with
            // nothing told.
            EXPECT_EQ(mode_of(home.data_dir()), 0700u);
            EXPECT_TRUE(platform::loopback_port_accepts(port));
            EXPECT_EQ(told.all(), std::vector<std::string>{});
        }
        stop(state);
        EXPECT_EQ(test::processes_carrying(home.data_dir()), std::vector<pid_t>{});
    }
}

// A data folder moved to another disk, with a link of the user's own in its
// place, is the user's: the back end starts there.
TEST(StartBackend, ADataFolderBehindALinkOfOursStartsTheBackEndThere) {
    test::TestHome home;
    test::Layout layout;
    // The real folder, owner-only, is elsewhere under the home; the data folder path becomes a
    // link to it.
    const fs::path moved = home.root() / "other disk" / "pelago";
    fs::create_directories(moved);
    ::chmod(moved.c_str(), 0700);
    fs::create_directories(home.data_dir().parent_path());
    fs::create_directory_symlink(moved, home.data_dir());
    Told told;
    auto state = test::make_state(layout.base(), test::free_port(), test::fast_delays(), nullptr, told.sink());
    start_backend(state);
    // The port answers, so the link was followed, not refused.
    EXPECT_TRUE(platform::loopback_port_accepts(state->options.port));
    EXPECT_TRUE(fs::is_regular_file(moved / "setup-token.txt"));
    EXPECT_TRUE(fs::is_directory(moved / "sessions"));
    // The link itself stays in place.
    EXPECT_TRUE(fs::is_symlink(home.data_dir()));
    EXPECT_EQ(told.all(), std::vector<std::string>{});
    stop(state);
}

// What the back end keeps in the data folder (its store, its key file) is
// the back end's to judge, whose refusal the window shows: the shell keeps
// no list of those files, starts the back end, and uses none of them that
// the rule refuses (a key file behind a link of ours but open to others,
// another user's key file), leaving each as it was.
TEST(StartBackend, AnEntryTheBackEndKeepsIsLeftToItsJudgementAndToldNothingOf) {
    // Planting files owned by another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    struct Case {
        const char* name;
        const char* file;
        bool link;      // else another user's file
    };
    const Case cases[] = {
        {"a link of ours to a key file of ours open to others", ".pelago_master.key", true},
        {"another user's key file", ".pelago_master.key", false},
        {"another user's store", "mail.sqlite", false},
        {"another user's sign-in lock", "sessions/sign-in.lock", false},
        {"another user's server log", "php-server.log", false},
    };
    for (const auto& c : cases) {
        test::TestHome home;
        test::Layout layout;
        fs::create_directories(home.data_dir());
        fs::create_directories(home.data_dir() / "sessions");
        ::chmod((home.data_dir() / "sessions").c_str(), 0700);
        const fs::path planted = home.data_dir() / c.file;
        // In the link case the real file sits outside the data folder, and the planted name links
        // to it.
        const fs::path kept = c.link ? home.root() / "elsewhere" : planted;
        std::ofstream(kept) << kKey << "\n";
        ::chmod(kept.c_str(), 0644);
        if (c.link) fs::create_symlink(kept, planted);
        else ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
        Told told;
        auto state = test::make_state(layout.base(), test::free_port(), test::fast_delays(), nullptr, told.sink());
        start_backend(state);
        EXPECT_TRUE(platform::loopback_port_accepts(state->options.port)) << c.name;
        // The shell tells the window nothing and still starts the back end.
        EXPECT_EQ(told.all(), std::vector<std::string>{}) << c.name;
        // No key is loaded from a refused key file.
        EXPECT_EQ(*state->masterKey.lock(), std::nullopt) << c.name;
        EXPECT_EQ(test::read_file(kept), kKey + "\n") << c.name;
        // The content and mode stay as planted.
        EXPECT_EQ(mode_of(kept), 0644u) << c.name;
        stop(state);
    }
}

// The back end's session files never go where another user can reach them:
// a sessions folder they made is moved aside before the server starts.
TEST(StartBackend, ASessionsFolderAnotherUserMadeIsReplacedBeforeTheServerStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    test::TestHome home;
    test::Layout layout;
    fs::create_directories(home.data_dir() / "sessions");
    ::chmod((home.data_dir() / "sessions").c_str(), 0777);
    ASSERT_EQ(::chown((home.data_dir() / "sessions").c_str(), 65534, 65534), 0);
    struct stat planted{};
    // Saves the planted folder's inode, to tell later whether the folder was replaced or only
    // changed.
    ASSERT_EQ(::stat((home.data_dir() / "sessions").c_str(), &planted), 0);
    auto state = test::make_state(layout.base(), test::free_port());
    start_backend(state);
    struct stat ours{};
    // Uses lstat, so a link put in the folder's place would not pass as the folder.
    ASSERT_EQ(::lstat((home.data_dir() / "sessions").c_str(), &ours), 0);
    // A new inode owned by this user with mode 0700 shows a fresh folder was made, not the old one
    // changed.
    EXPECT_NE(ours.st_ino, planted.st_ino);
    EXPECT_EQ(ours.st_uid, ::geteuid());
    EXPECT_EQ(ours.st_mode & 07777, 0700u);
    EXPECT_TRUE(platform::loopback_port_accepts(state->options.port));
    stop(state);
}

TEST(StartBackend, ADataFolderThatCannotBeMadeStartsNothingAndSaysWhy) {
    test::TestHome home;
    test::Layout layout;
    std::ofstream(home.root() / "a-file").flush();
    // XDG_DATA_HOME names a regular file, so making the data folder under it fails with ENOTDIR.
    setenv("XDG_DATA_HOME", (home.root() / "a-file").c_str(), 1);  // nothing can be made under it
    const auto port = test::free_port();
    Told told;
    auto state = test::make_state(layout.base(), port, test::fast_delays(), nullptr, told.sink());
    start_backend(state);
    EXPECT_FALSE(platform::loopback_port_accepts(port));
    // No worker was started.
    EXPECT_EQ(test::stored_pid(state->workerChild), -1);
    EXPECT_EQ(told.all(), std::vector<std::string>{"Pelago Mail's data folder " +
                                                   (home.root() / "a-file" / "com.pelago.mail").string() +
                                                   " cannot be opened (Not a directory), so Pelago Mail does not use it."});
    stop(state);
}

TEST(DataFolder, FallsBackToHomeThenToTheCurrentFolder) {
    test::TestHome home;
    // XDG_DATA_HOME comes first, with the app's folder name appended.
    EXPECT_EQ(data_folder(), home.data_dir().string());
    unsetenv("XDG_DATA_HOME");
    // Without it, HOME/.local/share is used with the same folder name.
    EXPECT_EQ(data_folder(), (home.root() / ".local" / "share" / "com.pelago.mail").string());
    setenv("HOME", "relative-home", 1);
    // A relative HOME is not used for the XDG layout; a different folder name directly under it is
    // used instead.
    EXPECT_EQ(data_folder(), "relative-home/PelagoMail");
    unsetenv("HOME");
    // With neither variable set, the current folder is used.
    EXPECT_EQ(data_folder(), ".");
    // Bytes that are not UTF-8 (a Latin-1 name) are the user's folder's own.
    setenv("XDG_DATA_HOME", "/x/donn\xe9" "es", 1);
    // Bytes that are not UTF-8 pass through unchanged in each of the three forms.
    EXPECT_EQ(data_folder(), "/x/donn\xe9" "es/com.pelago.mail");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/jos\xe9", 1);
    EXPECT_EQ(data_folder(), "/home/jos\xe9/.local/share/com.pelago.mail");
    setenv("HOME", "caf\xe9", 1);
    EXPECT_EQ(data_folder(), "caf\xe9/PelagoMail");
}

}  // namespace
