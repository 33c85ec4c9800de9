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

}  // namespace
}  // namespace pelago::context
