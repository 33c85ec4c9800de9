// File writes stay below the four user folders, whatever ".." or links say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/context/file_scope.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago::context {
namespace {

namespace fs = std::filesystem;

TEST(FileWriteScope, CanonicalPathMustLieBelowAUserFolder) {
    test::TempDir t;
    const fs::path home = t.path();
    for (const char* d : {"Downloads", "Documents", "Desktop", "Pictures", "data", "Downloads/sub", "DownloadsX"})
        fs::create_directories(home / d);
    std::ofstream(home / "data" / "secret.txt") << "x";
    fs::create_symlink(home / "data", home / "Downloads" / "escape");
    fs::create_symlink(home / "data" / "secret.txt", home / "Pictures" / "link.txt");
    fs::create_symlink(home / "Documents" / "real.txt", home / "Desktop" / "inside-link.txt");
    std::ofstream(home / "Documents" / "real.txt") << "y";
    fs::create_symlink(home / "data" / "missing.txt", home / "Desktop" / "dangling.txt");
    const std::vector<fs::path> roots = {home / "Downloads", home / "Documents", home / "Desktop", home / "Pictures"};

    const std::pair<fs::path, bool> cases[] = {
        {home / "Downloads" / "a.png", true},
        {home / "Downloads" / "sub" / "b.mbox", true},
        {home / "Downloads" / "sub" / ".." / "c.txt", true},
        {home / "Desktop" / "inside-link.txt", true},
        {home / "Downloads" / ".." / "data" / "x.txt", false},
        {home / "Downloads" / "escape" / "x.txt", false},
        {home / "Pictures" / "link.txt", false},
        {home / "Desktop" / "dangling.txt", false},
        {home / "data" / "x.txt", false},
        {home / "Downloads", false},
        {home / "Downloads" / "missing-dir" / "x.txt", false},
        {"Downloads/relative.txt", false},
        {home / "DownloadsX" / "x.txt", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(file_write_target(path, roots).has_value(), ok) << path;
    auto resolved = file_write_target(home / "Desktop" / "inside-link.txt", roots);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, fs::canonical(home / "Documents" / "real.txt"));
}

TEST(FileWriteScope, AFolderJudgedThenSwappedForALinkIsNotOpened) {
    // Judged, then one of its folders (the last, or one above it) replaced by
    // a link to another folder before it is opened: what would open is not
    // the folder judged.
    test::TempDir t;
    const fs::path home = t.path();
    fs::create_directories(home / "Downloads" / "sub");
    fs::create_directories(home / "elsewhere" / "sub");
    const std::vector<fs::path> roots = {home / "Downloads"};
    for (const fs::path swapped : {home / "Downloads" / "sub", home / "Downloads"}) {
        SCOPED_TRACE(swapped);
        auto judged = file_write_target(home / "Downloads" / "sub" / "a.txt", roots);
        ASSERT_TRUE(judged);
        EXPECT_TRUE(open_judged_folder(judged->parent_path()));
        fs::rename(swapped, home / "moved");
        fs::create_directory_symlink(swapped == home / "Downloads" ? home / "elsewhere" : home / "elsewhere" / "sub", swapped);
        EXPECT_FALSE(open_judged_folder(judged->parent_path()));
        fs::remove(swapped);
        fs::rename(home / "moved", swapped);
    }
    auto opened = open_write_target(home / "Downloads" / "sub" / "a.txt", roots);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->name, "a.txt");
    EXPECT_EQ(opened->path, fs::canonical(home / "Downloads" / "sub") / "a.txt");
}

}  // namespace
}  // namespace pelago::context
