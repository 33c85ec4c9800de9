#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "shell/platform/app_data.hpp"
#include "tests/shell/support/fake_layout.hpp"
#include "tests/shell/support/syscall_override.hpp"

namespace {

using pelago::platform::app_config_dir;
using pelago::platform::app_data_dir;

struct EnvCase {
    const char* xdg;   // XDG_DATA_HOME and XDG_CACHE_HOME; nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<std::string> data, cache;
};

TEST(AppData, ResolvesXdgDataHomeThenHomeThenNothing) {
    // The data folder and the web engine's data and cache folders alike.
    pelago::test::TestHome home;
    const EnvCase cases[] = {
        {"/x/data", "/h", "/x/data/com.example.app", "/x/data"},
        {nullptr, "/h", "/h/.local/share/com.example.app", "/h/.cache"},
        {"relative/data", "/h", "/h/.local/share/com.example.app", "/h/.cache"},  // XDG wants absolute paths
        {"", "/h", "/h/.local/share/com.example.app", "/h/.cache"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
        {nullptr, "relative-home", std::nullopt, std::nullopt},
    };
    auto text = [](const std::optional<std::filesystem::path>& p) {
        return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    for (const auto& c : cases) {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            if (c.xdg) setenv(name, c.xdg, 1); else unsetenv(name);
        }
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        SCOPED_TRACE(std::string("XDG_*_HOME=") + (c.xdg ? c.xdg : "(unset)") + " HOME=" + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(text(app_data_dir("com.example.app")), c.data);
        EXPECT_EQ(text(pelago::platform::user_data_home()),
                  c.data ? std::optional<std::string>(std::filesystem::path(*c.data).parent_path().string()) : std::nullopt);
        EXPECT_EQ(text(pelago::platform::user_cache_home()), c.cache);
    }
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/h", 1);
    EXPECT_EQ(app_config_dir("com.example.app")->string(), "/h/.config/com.example.app");
}

TEST(AppData, CreatesTheLastFolderOwnerOnlyWithItsParents) {
    pelago::test::TempDir dir;
    auto target = dir / "a" / "b" / "com.example.app";
    ASSERT_TRUE(pelago::platform::create_private_dirs(target));
    struct stat st{};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(pelago::platform::create_private_dirs(target));  // already there
}

// A folder of the data folder that another user made, or could reach, is
// replaced: ours is a new owner-only folder, and what was there is kept
// aside untouched, with nothing of ours in it.
TEST(AppData, AFolderNotOursAloneIsMovedAsideAndMadeAnew) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& entry, const fs::path& elsewhere)> plant;
        bool kept;  // the entry is ours alone and stays
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"nothing there", [](const fs::path&, const fs::path&) {}, false},
        {"our private folder", [](const fs::path& e, const fs::path&) { fs::create_directory(e); ::chmod(e.c_str(), 0700); }, true},
        {"our folder open to others", [](const fs::path& e, const fs::path&) { fs::create_directory(e); ::chmod(e.c_str(), 0777); }, false},
        {"a link of ours to a private folder of ours", [](const fs::path& e, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, e); }, true},
        {"another user's link to a private folder of ours",
         [root](const fs::path& e, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, e);
             if (root) ASSERT_EQ(::lchown(e.c_str(), 65534, 65534), 0);
         },
         !root},
        {"a file", [](const fs::path& e, const fs::path&) { std::ofstream(e) << "x"; }, false},
        {"another user's private folder",
         [root](const fs::path& e, const fs::path&) {
             fs::create_directory(e);
             ::chmod(e.c_str(), 0700);
             if (root) ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0);
         },
         !root},
    };
    for (const auto& c : cases) {
        pelago::test::TempDir dir;
        const fs::path entry = dir / "sessions";
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directory(elsewhere);
        ::chmod(elsewhere.c_str(), 0700);
        c.plant(entry, elsewhere);
        struct stat before{};
        const bool existed = ::lstat(entry.c_str(), &before) == 0;

        EXPECT_EQ(pelago::platform::make_own_private_subdir(entry), "") << c.name;
        struct stat st{};
        ASSERT_EQ(::stat(entry.c_str(), &st), 0) << c.name;  // where a link of ours kept leads
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        struct stat named{};
        ASSERT_EQ(::lstat(entry.c_str(), &named), 0) << c.name;
        EXPECT_EQ(named.st_ino == before.st_ino, existed && c.kept) << c.name;
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().rfind("sessions.not-ours-", 0) != 0) continue;
            struct stat a{};
            ASSERT_EQ(::lstat(e.path().c_str(), &a), 0);
            EXPECT_EQ(a.st_ino, before.st_ino) << c.name << ": what was there is kept aside as it was";
            ++aside;
        }
        EXPECT_EQ(aside, existed && !c.kept ? 1u : 0u) << c.name;
    }
}

// Where no folder of ours alone can be made, what is there stays: a start
// that fails there leaves nothing aside, however often it runs.
TEST(AppData, AFolderThatCannotBeMadeAnewLeavesWhatIsThereInPlace) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    pelago::test::TempDir dir;
    const fs::path entry = dir / "sessions";
    fs::create_directory(entry);
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    struct stat before{};
    ASSERT_EQ(::lstat(entry.c_str(), &before), 0);
    pelago::test::SyscallOverride no_mkdir(&pelago::platform::sys::Calls::mkdir, +[](const char*, mode_t) {
        errno = EROFS;
        return -1;
    });
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(pelago::platform::make_own_private_subdir(entry),
                  "The folder " + entry.string() + " cannot be made (Read-only file system).");
    }
    struct stat after{};
    ASSERT_EQ(::lstat(entry.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "something left aside";
}

using pelago::platform::EntryKind;
using Why = pelago::platform::EntryVerdict::Why;

// The data folder's one rule, on each kind of entry it meets: the user's own
// and private is used wherever a link of the user's leads and whatever names
// it has; another user's, or one open to others that is not ours to close,
// is refused and left as it was.
TEST(AppData, TheRuleUsesWhatIsOursAloneWhereverOurLinksLeadAndRefusesTheRest) {
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        EntryKind kind;
        // Makes the entry at `e`; `away` is a folder of ours elsewhere.
        std::function<void(const fs::path& e, const fs::path& away)> plant;
        Why why;
        mode_t mode;  // of what the entry leads to, afterwards
        bool needs_root = false;
    };
    auto file = [](const fs::path& p, mode_t mode) {
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
    };
    auto folder = [](const fs::path& p, mode_t mode) {
        fs::create_directory(p);
        ::chmod(p.c_str(), mode);
    };
    const Case cases[] = {
        {"our private file", EntryKind::File, [&](auto& e, auto&) { file(e, 0600); }, Why::None, 0600},
        {"our file open to others, its only name", EntryKind::File, [&](auto& e, auto&) { file(e, 0644); }, Why::None, 0600},
        {"our private file with a second name elsewhere", EntryKind::File,
         [&](auto& e, auto& away) { file(away / "f", 0600); fs::create_hard_link(away / "f", e); }, Why::None, 0600},
        {"our file open to others with a second name", EntryKind::File,
         [&](auto& e, auto& away) { file(away / "f", 0644); fs::create_hard_link(away / "f", e); }, Why::OpenToOthers, 0644},
        {"our link to our private file", EntryKind::File,
         [&](auto& e, auto& away) { file(away / "f", 0600); fs::create_symlink(away / "f", e); }, Why::None, 0600},
        {"our link to our link to our private file", EntryKind::File,
         [&](auto& e, auto& away) {
             file(away / "f", 0600);
             fs::create_symlink("f", away / "l");
             fs::create_symlink(away / "l", e);
         },
         Why::None, 0600},
        {"our link to our file open to others", EntryKind::File,
         [&](auto& e, auto& away) { file(away / "f", 0644); fs::create_symlink(away / "f", e); }, Why::OpenToOthers, 0644},
        {"our link to nothing", EntryKind::File, [&](auto& e, auto& away) { fs::create_symlink(away / "gone", e); },
         Why::LinkToNothing, 0},
        {"a folder in a file's place", EntryKind::File, [&](auto& e, auto&) { folder(e, 0700); }, Why::WrongKind, 0700},
        {"another user's file", EntryKind::File,
         [&](auto& e, auto&) { file(e, 0600); ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0); }, Why::AnotherUsers, 0600, true},
        {"another user's link to our private file", EntryKind::File,
         [&](auto& e, auto& away) {
             file(away / "f", 0600);
             fs::create_symlink(away / "f", e);
             ASSERT_EQ(::lchown(e.c_str(), 65534, 65534), 0);
         },
         Why::ForeignLink, 0600, true},
        {"our link to another user's link to our private file", EntryKind::File,
         [&](auto& e, auto& away) {
             file(away / "f", 0600);
             fs::create_symlink(away / "f", away / "l");
             ASSERT_EQ(::lchown((away / "l").c_str(), 65534, 65534), 0);
             fs::create_symlink(away / "l", e);
         },
         Why::ForeignLink, 0600, true},
        {"our private folder", EntryKind::Folder, [&](auto& e, auto&) { folder(e, 0700); }, Why::None, 0700},
        {"our folder open to others", EntryKind::Folder, [&](auto& e, auto&) { folder(e, 0755); }, Why::None, 0700},
        {"our link to our private folder", EntryKind::Folder,
         [&](auto& e, auto& away) { folder(away / "d", 0700); fs::create_directory_symlink(away / "d", e); }, Why::None, 0700},
        {"our link to our folder open to others", EntryKind::Folder,
         [&](auto& e, auto& away) { folder(away / "d", 0755); fs::create_directory_symlink(away / "d", e); },
         Why::OpenToOthers, 0755},
        {"another user's folder", EntryKind::Folder,
         [&](auto& e, auto&) { folder(e, 0755); ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0); }, Why::AnotherUsers, 0755, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        pelago::test::TempDir dir;
        const fs::path away = dir / "away";
        fs::create_directory(away);
        const fs::path entry = dir / "entry";
        c.plant(entry, away);
        const auto verdict = pelago::platform::judge_entry(entry, c.kind);
        EXPECT_EQ(verdict.why, c.why) << c.name;
        struct stat st{};
        if (c.mode != 0) {
            ASSERT_EQ(::stat(entry.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        }
        if (c.why == Why::None) {
            pelago::platform::UniqueFd fd(pelago::platform::open_own_private_file(entry, O_RDONLY));
            EXPECT_EQ(fd.get() >= 0, c.kind == EntryKind::File) << c.name;
        }
    }
}

// What the user reads: which entry, why, and the command that mends it.
TEST(AppData, ARefusalSaysWhichEntryWhyAndWhatToDo) {
    namespace fs = std::filesystem;
    pelago::test::TempDir dir;
    const fs::path data = dir / "it's data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    std::ofstream(data / "f") << "x";
    ::chmod((data / "f").c_str(), 0644);
    fs::create_hard_link(data / "f", dir / "copy");
    const std::string quoted = "'" + dir.path().string() + "/it'\\''s data/f'";
    auto v = pelago::platform::judge_entry(data / "f", EntryKind::File);
    EXPECT_EQ(pelago::platform::entry_refusal("The file", data / "f", EntryKind::File, v),
              (pelago::platform::Refusal{"The file " + (data / "f").string() + " is open to other users and has "
                                         "another name, so Pelago Mail does not use it. Make it yours alone:",
                                         "chmod 600 " + quoted}));
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    v = pelago::platform::judge_entry(data, EntryKind::Folder);
    EXPECT_EQ(pelago::platform::refusal_text("Pelago Mail's data folder", data, EntryKind::Folder, v),
              "Pelago Mail's data folder " + data.string() + " belongs to another user (nobody), so Pelago Mail does "
              "not use it. If it is not yours, move it away; if it is (copied with sudo, say), make it yours again: "
              "sudo chown -RH root: '" + dir.path().string() + "/it'\\''s data'");
}

// A folder named to reorder the sentence after it (a right-to-left override
// in its name) reorders nothing: the sentence shows the control spelled out
// and the path set apart, and the command names it in ASCII escapes.
TEST(AppData, ARefusalShowsAPathHoldingABidiControlSetApartAndSpelledOut) {
    namespace fs = std::filesystem;
    pelago::test::TempDir dir;
    const fs::path data = dir / "\u202Eevil\u2069x";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    auto v = pelago::platform::judge_entry(data, EntryKind::Folder, false);
    const auto got = pelago::platform::entry_refusal("The folder", data, EntryKind::Folder, v);
    EXPECT_EQ(got, (pelago::platform::Refusal{"The folder \u2068" + dir.path().string() + "/<U+202E>evil<U+2069>x\u2069 is "
                                         "open to other users, so Pelago Mail does not use it. Make it yours alone:",
                                         "chmod 700 $'" + dir.path().string() + "/\\xe2\\x80\\xaeevil\\xe2\\x81\\xa9x'"}))
        << got.reason << "\n" << got.command;
}

// A path whose bytes are not UTF-8 is drawn on a page with U+FFFD, which
// names another path: its command says its bytes in the shell's escapes, as
// ASCII, and run by the user's shell it mends that very entry.
TEST(AppData, TheCommandForAPathThatIsNotUtf8NamesItsBytesAsTextAPageShows) {
    namespace fs = std::filesystem;
    pelago::test::TempDir dir;
    const fs::path data = dir / "caf\xe9 it's\\\n\xff";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    std::ofstream(data / "f") << "x";
    ::chmod((data / "f").c_str(), 0644);
    fs::create_hard_link(data / "f", dir / "copy");
    auto v = pelago::platform::judge_entry(data / "f", EntryKind::File);
    const auto refusal = pelago::platform::entry_refusal("The file", data / "f", EntryKind::File, v);
    EXPECT_EQ(refusal.command, "chmod 600 $'" + dir.path().string() + "/caf\\xe9 it\\'s\\\\\\x0a\\xff/f'");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/bash", "bash", "-c", refusal.command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    struct stat st{};
    ASSERT_EQ(::stat((data / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An account of this system in the range it gives people, other than ours; none where there is none.
std::optional<struct passwd> another_person() {
    std::optional<struct passwd> found;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        if (pw->pw_uid >= 1000 && pw->pw_uid <= 60000 && pw->pw_uid != ::geteuid()) {
            found = *pw;
            found->pw_name = ::strdup(pw->pw_name);
            break;
        }
    }
    ::endpwent();
    return found;
}

// Only what may be the user's own copy (root's, a system account's, a number
// this system knows no account for) is offered back with a command; another
// person's is said to be theirs, and no command takes it from them.
TEST(AppData, AnotherPersonsEntryIsSaidToBeTheirsAndNotOfferedToTake) {
    namespace fs = std::filesystem;
    using pelago::platform::EntryVerdict;
    const fs::path data = "/home/me/.local/share/com.pelago.mail";
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    const auto verdict = [](uid_t owner) {
        EntryVerdict v;
        v.why = EntryVerdict::Why::AnotherUsers;
        v.owner = owner;
        return v;
    };
    const auto offered = [&](const std::string& owner) {
        return pelago::platform::Refusal{
            "Pelago Mail's data folder " + data.string() + " belongs to another user (" + owner + "), so Pelago Mail "
            "does not use it. If it is not yours, move it away; if it is (copied with sudo, say), make it yours again:",
            "sudo chown -RH " + me + ": '" + data.string() + "'"};
    };
    // A number in the people's range that no account has: a copy from another computer.
    uid_t unknown = 59999;
    while (::getpwuid(unknown) != nullptr) --unknown;
    const struct { uid_t owner; std::string name; } offered_back[] = {
        {0, "root"}, {1, ::getpwuid(1) ? ::getpwuid(1)->pw_name : "1"}, {65534, "nobody"},
        {unknown, std::to_string(unknown)}};
    for (const auto& c : offered_back)
        EXPECT_EQ(pelago::platform::entry_refusal("Pelago Mail's data folder", data, EntryKind::Folder, verdict(c.owner)),
                  offered(c.name)) << c.owner;
    const auto person = another_person();
    if (!person) GTEST_SKIP() << "this system has no other person's account to give an entry to";
    const std::string name = person->pw_name;
    for (EntryKind kind : {EntryKind::Folder, EntryKind::File}) {
        EXPECT_EQ(pelago::platform::entry_refusal("The entry", data, kind, verdict(person->pw_uid)),
                  (pelago::platform::Refusal{"The entry " + data.string() + " belongs to " + name + ", another person "
                                             "who uses this computer, so Pelago Mail does not use it, nor offers to "
                                             "take it from them. Move it away, or ask " + name + " for what in it is "
                                             "yours.", ""}));
    }
}

// A file system that shows every file with the mount's owner and mode (a
// FAT or NTFS disk) cannot keep a file private: the refusal names it.
TEST(AppData, AModeThatDoesNotStickNamesTheFileSystem) {
    namespace fs = std::filesystem;
    pelago::test::TempDir dir;
    std::ofstream(dir / "f") << "x";
    ::chmod((dir / "f").c_str(), 0644);
    pelago::test::SyscallOverride ignored(&pelago::platform::sys::Calls::fchmod, +[](int, mode_t) { return 0; });
    const auto v = pelago::platform::judge_entry(dir / "f", EntryKind::File);
    EXPECT_EQ(v.why, Why::CannotKeepModes);
    // As the system's own tool names the file system the file is on.
    std::string listed;
    if (FILE* p = ::popen(("findmnt -n -o FSTYPE --target '" + dir.path().string() + "' | tail -n 1").c_str(), "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p)) listed += buf;
        ::pclose(p);
    }
    EXPECT_EQ(v.fs_type + "\n", listed);
    EXPECT_EQ(pelago::platform::refusal_text("The file", dir / "f", EntryKind::File, v),
              "The file " + (dir / "f").string() + " is on a file system that cannot keep owners or modes (" + v.fs_type +
                  "), so Pelago Mail cannot keep your mail private there. Keep the data folder on a Linux file system "
                  "(ext4, say), or mount this one with the options uid=" + std::to_string(::geteuid()) + ",umask=077.");
}

TEST(AppData, ExecutablePathIsThisProgram) {
    auto exe = pelago::platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_FALSE(pelago::platform::resource_dir());
}

}  // namespace
