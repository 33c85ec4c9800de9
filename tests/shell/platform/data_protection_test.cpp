/*
 * Tests that DataProtection seals a secret so that only the same user and application identifier
 * can open it. Without a Secret Service it keeps its wrapping key in an owner-only file under the
 * configuration folder and leaves the data folder alone. With a private Secret Service on a test
 * bus it keeps the key there and makes no file. The tests check that sealing twice gives different
 * blobs and that altered or cut blobs are refused. They also check that a key file others can
 * read, another configuration folder or another identifier cannot open a blob.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "shell/platform/data_protection.hpp"
#include "tests/shell/support/fake_layout.hpp"
#include "tests/shell/support/session_bus.hpp"

namespace {

using namespace pelago;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// If stat fails, the zeroed struct gives 0, which fails every mode check that uses this.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The sealed blob is searched for this text, to show the secret is not stored as plain bytes.
const std::string kSecret = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

TEST(DataProtection, WithoutSecretServiceUsesAnOwnerOnlyFileOutsideTheDataFolder) {
    test::TestHome home;
    platform::DataProtection dp("com.pelago.mail");
    EXPECT_FALSE(dp.keyring_answers());  // the page tells the user so
    auto blob = dp.protect(bytes(kSecret));
    ASSERT_TRUE(blob);
    auto file = home.config_dir() / "key-protection.key";
    ASSERT_EQ(dp.fallback_file_used(), std::optional<std::filesystem::path>(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find(kSecret), std::string::npos);

    platform::DataProtection reader("com.pelago.mail");
    auto plain = reader.unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), kSecret);
    EXPECT_EQ(reader.fallback_file_used(), std::optional<std::filesystem::path>(file));

    // The same key file seals the next secret too; two seals differ (fresh nonce).
    auto again = dp.protect(bytes(kSecret));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *blob);
}

TEST(DataProtection, RefusesDamagedBlobsForeignKeysAndAnExposedKeyFile) {
    test::TestHome home;
    platform::DataProtection dp("com.pelago.mail");
    auto blob = dp.protect(bytes(kSecret));
    ASSERT_TRUE(blob);

    // Flips the low bit at the first, sixth, middle and last byte, so the start, middle and end of
    // the blob are all covered; a 100-byte blob tries 0, 5, 50 and 99.
    for (std::size_t i : {std::size_t(0), std::size_t(5), blob->size() / 2, blob->size() - 1}) {
        auto bad = *blob;
        bad[i] ^= 0x01;
        EXPECT_FALSE(dp.unprotect(bad)) << "byte " << i;
    }
    EXPECT_FALSE(dp.unprotect(std::vector<std::uint8_t>(blob->begin(), blob->begin() + 20)));
    EXPECT_FALSE(dp.unprotect({}));

    auto file = home.config_dir() / "key-protection.key";
    // Adding group read makes the key file 0640; going back to 0600 opens the blob again, so the
    // mode alone caused the refusal.
    std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    EXPECT_FALSE(dp.unprotect(*blob)) << "a key file others can read is not trusted";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(dp.unprotect(*blob));

    // Another user's key (here: another configuration folder) cannot open it.
    test::TempDir other;
    // The key is now looked for in an empty configuration folder, and unprotect must not make one
    // there.
    setenv("XDG_CONFIG_HOME", other.path().c_str(), 1);
    EXPECT_FALSE(dp.unprotect(*blob));
    EXPECT_FALSE(std::filesystem::exists(other / "com.pelago.mail")) << "opening never creates a key";
}

TEST(DataProtection, KeepsTheWrappingKeyInARealSecretService) {
    test::TestHome home;
    std::string why;
    auto bus = test::SessionBus::start(home.root() / "keyring", why);
    if (!bus) GTEST_SKIP() << "no private Secret Service: " << why;
    // Set before any DataProtection below is made, so they reach this private bus and not the
    // user's own.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    platform::DataProtection dp("com.pelago.mail");
    EXPECT_TRUE(dp.keyring_answers());
    auto blob = dp.protect(bytes(kSecret));
    ASSERT_TRUE(blob);
    EXPECT_FALSE(dp.fallback_file_used());
    EXPECT_FALSE(std::filesystem::exists(home.config_dir())) << "no fallback file while the keyring answers";

    platform::DataProtection reader("com.pelago.mail");
    auto plain = reader.unprotect(*blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), kSecret);

    // Another application identifier has its own wrapping key.
    platform::DataProtection stranger("com.example.other");
    EXPECT_FALSE(stranger.unprotect(*blob));
}

}  // namespace
