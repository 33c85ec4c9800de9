// The window's cookie file in the data folder: kept only where it is ours
// alone. Each planted entry must be refused, and what it points at left as
// it was. Planting another user's entry needs root (the harness runs as root).
// The engine itself is not needed: keep_cookies hands it nothing refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "shell/platform/cookie_store.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

struct Plant {
    const char* name;
    // Plants in the data folder `data` the entry the cookies would go to; `elsewhere` is outside it.
    std::function<void(const fs::path& data, const fs::path& elsewhere)> plant;
};

class CookieStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "planting another user's entry needs root";
    }
};

TEST_F(CookieStore, RefusesEveryEntryThatIsNotOursAlone) {
    const Plant plants[] = {
        {"a link to a file of ours elsewhere",
         [](const fs::path& data, const fs::path& elsewhere) { fs::create_symlink(elsewhere, data / "cookies.sqlite"); }},
        {"another user's file",
         [](const fs::path& data, const fs::path&) {
             write_file(data / "cookies.sqlite", "");
             ASSERT_EQ(::chown((data / "cookies.sqlite").c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"a second name of a file of ours elsewhere",
         [](const fs::path& data, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, data / "cookies.sqlite"); }},
        {"another user's folder",
         [](const fs::path& data, const fs::path&) { ASSERT_EQ(::chown(data.c_str(), kOtherUser, kOtherUser), 0); }},
    };
    for (const auto& p : plants) {
        pelago::test::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path elsewhere = dir / "kept-elsewhere";
        fs::create_directory(data);
        ::chmod(data.c_str(), 0700);
        write_file(elsewhere, "not cookies");
        ::chmod(elsewhere.c_str(), 0644);
        p.plant(data, elsewhere);

        EXPECT_FALSE(pelago::platform::prepare_cookie_file(data / "cookies.sqlite")) << p.name;
        struct stat st{};
        ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0) << p.name;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << p.name << ": the file it points at was changed";
        EXPECT_EQ(content_of(elsewhere), "not cookies") << p.name;
    }
}

// SQLite writes the store's pages into a journal it finds beside the store
// (and rolls one in): one planted while the folder was open to others is gone
// before the engine opens the store, and what it names is left as it was.
TEST_F(CookieStore, RemovesAJournalThatIsNotOursAlone) {
    const Plant plants[] = {
        {"a link to a file of ours elsewhere",
         [](const fs::path& data, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, data / "cookies.sqlite-journal");
         }},
        {"another user's file",
         [](const fs::path& data, const fs::path&) {
             write_file(data / "cookies.sqlite-journal", "not cookies");
             ASSERT_EQ(::chown((data / "cookies.sqlite-journal").c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"a second name of a file of ours that others can read",
         [](const fs::path& data, const fs::path& elsewhere) {
             fs::create_hard_link(elsewhere, data / "cookies.sqlite-journal");
         }},
        {"a second name of another user's file elsewhere",
         [](const fs::path& data, const fs::path& elsewhere) {
             ASSERT_EQ(::chown(elsewhere.c_str(), kOtherUser, kOtherUser), 0);
             fs::create_hard_link(elsewhere, data / "cookies.sqlite-journal");
         }},
    };
    for (const auto& p : plants) {
        pelago::test::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path elsewhere = dir / "kept-elsewhere";
        fs::create_directory(data);
        ::chmod(data.c_str(), 0777);
        write_file(data / "cookies.sqlite", "");
        ::chmod((data / "cookies.sqlite").c_str(), 0600);
        write_file(elsewhere, "not cookies");
        ::chmod(elsewhere.c_str(), 0666);
        p.plant(data, elsewhere);

        EXPECT_TRUE(pelago::platform::prepare_cookie_file(data / "cookies.sqlite")) << p.name;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "cookies.sqlite-journal", ec))) << p.name << ": still beside the store";
        EXPECT_EQ(content_of(elsewhere), "not cookies") << p.name;
    }
}

TEST_F(CookieStore, KeepsAJournalOfOurs) {
    pelago::test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    write_file(data / "cookies.sqlite", "");
    write_file(data / "cookies.sqlite-journal", "ours");
    ::chmod((data / "cookies.sqlite-journal").c_str(), 0600);
    ASSERT_TRUE(pelago::platform::prepare_cookie_file(data / "cookies.sqlite"));
    EXPECT_EQ(content_of(data / "cookies.sqlite-journal"), "ours");
}

TEST_F(CookieStore, KeepsTheFileOwnerOnlyInAFolderOfOurs) {
    pelago::test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    write_file(data / "cookies.sqlite", "");
    ::chmod((data / "cookies.sqlite").c_str(), 0644);
    ASSERT_TRUE(pelago::platform::prepare_cookie_file(data / "cookies.sqlite"));
    struct stat st{};
    ASSERT_EQ(::stat((data / "cookies.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
