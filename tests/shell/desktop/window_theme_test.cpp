// The theme kept for the next start: read back as kept, owner-only, and read
// only from a file of ours in the data folder; anything else is the light
// default (the mail page's own), never a planted choice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "shell/window_theme.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago {
namespace {

namespace fs = std::filesystem;
using platform::Theme;

// The data folder does not exist at first, and reading gives Light. keep_theme creates the folder,
// and the Dark, Light, Dark sequence checks overwriting in both directions.
TEST(WindowTheme, ReadBackAsKeptInAnOwnerOnlyFile) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    EXPECT_EQ(read_kept_theme(data), Theme::Light) << "nothing kept yet";
    for (Theme t : {Theme::Dark, Theme::Light, Theme::Dark}) {
        // With umask 0, any looser mode would show, so the 0600 file and 0700 folder checked below
        // come from keep_theme itself.
        const mode_t old_mask = ::umask(0);
        EXPECT_EQ(keep_theme(data, t), std::nullopt);
        ::umask(old_mask);
        EXPECT_EQ(read_kept_theme(data), t);
    }
    struct stat st{};
    ASSERT_EQ(::stat((data / "theme").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(WindowTheme, AThemeNotKeptByUsIsTheLightDefault) {
    // Each plant puts "dark" where read_kept_theme could find it, in a way it must refuse: a
    // symlink, a second hard link, a file or folder owned by uid 65534, or content with an extra
    // line.
    const std::pair<const char*, std::function<void(const fs::path& data, const fs::path& elsewhere)>> plants[] = {
        {"a link to a file saying dark",
         [](const fs::path& data, const fs::path& elsewhere) { fs::create_symlink(elsewhere, data / "theme"); }},
        {"a second name of a file saying dark",
         [](const fs::path& data, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, data / "theme"); }},
        {"another user's file saying dark",
         [](const fs::path& data, const fs::path&) {
             std::ofstream(data / "theme") << "dark";
             // Changing the owner needs root, so without it the case fails rather than passing
             // silently.
             if (::chown((data / "theme").c_str(), 65534, 65534) != 0) FAIL() << "chown needs root";
         }},
        {"a data folder another user owns",
         [](const fs::path& data, const fs::path&) {
             std::ofstream(data / "theme") << "dark";
             if (::chown(data.c_str(), 65534, 65534) != 0) FAIL() << "chown needs root";
         }},
        {"a theme of another name", [](const fs::path& data, const fs::path&) { std::ofstream(data / "theme") << "dark\nx"; }},
    };
    for (const auto& [what, plant] : plants) {
        test::TempDir dir;
        const fs::path data = dir / "data";
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        // The file outside the data folder is the target of the link plants.
        std::ofstream(dir / "elsewhere") << "dark";
        plant(data, dir / "elsewhere");
        EXPECT_EQ(read_kept_theme(data), Theme::Light) << what;
    }
}

}  // namespace
}  // namespace pelago
