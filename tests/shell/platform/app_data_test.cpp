#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "shell/platform/app_data.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using pelago::platform::app_config_dir;
using pelago::platform::app_data_dir;

struct EnvCase {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::optional<std::string> data;
};

TEST(AppData, ResolvesXdgDataHomeThenHomeThenNothing) {
    pelago::test::TestHome home;
    const EnvCase cases[] = {
        {"/x/data", "/h", "/x/data/com.example.app"},
        {nullptr, "/h", "/h/.local/share/com.example.app"},
        {"relative/data", "/h", "/h/.local/share/com.example.app"},  // XDG wants absolute paths
        {"", "/h", "/h/.local/share/com.example.app"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "relative-home", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1); else unsetenv("XDG_DATA_HOME");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        auto got = app_data_dir("com.example.app");
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.data)
            << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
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
        {"a link to a private folder of ours", [](const fs::path& e, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, e); }, false},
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
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        EXPECT_EQ(st.st_ino == before.st_ino, existed && c.kept) << c.name;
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

TEST(AppData, ExecutablePathIsThisProgram) {
    auto exe = pelago::platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_FALSE(pelago::platform::resource_dir());
}

}  // namespace
