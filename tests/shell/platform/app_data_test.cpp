#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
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

TEST(AppData, ExecutablePathIsThisProgram) {
    auto exe = pelago::platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_FALSE(pelago::platform::resource_dir());
}

}  // namespace
