/*
 * Unit tests for the host's master-key helpers: the 64-hex-digit format check, Unicode whitespace
 * trimming, strict base64 and hex coding, setup-token files, and loading and saving the key file
 * through platform::DataProtection. Loading accepts either a plain key, which it then rewrites
 * into a prefixed protected form, or that protected form. For anything else it yields no key and
 * leaves the file untouched. Saving uses a replacing write, and the tests fail its system calls
 * one at a time through SyscallOverride to check that the old key survives and no temporary file
 * is left. Tests that need a Secret Service start a private session bus and skip when it cannot
 * start.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string>

#include "shell/host/master_key.hpp"
#include "shell/host/startup.hpp"
#include "shell/host/text.hpp"
#include "tests/shell/support/fake_layout.hpp"
#include "tests/shell/support/session_bus.hpp"
#include "tests/shell/support/syscall_override.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;

// A valid key in lowercase; kUpper has the same digits in uppercase, so both cases must be
// accepted and kept as given.
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Writes s byte for byte with no newline translation, replacing earlier content; the temporary
// stream closes at the end of the statement, so the file is complete before the next read.
void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(MasterKey, IsExactly64HexDigitsOfEitherCase) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {kLower, true},
        {kUpper, true},
        {kLower.substr(0, 63), false},
        {kLower + "0", false},
        {kLower.substr(0, 63) + "g", false},
        {kLower.substr(0, 63) + " ", false},
        {"", false},
        {std::string(64, '0'), true},
    };
    // Failures print the text. The near misses are 63 digits, 65 digits, a non-hex letter or a
    // trailing space in the last place, and the empty string. 64 zeros shows that any digit values
    // are allowed.
    for (const auto& c : cases) EXPECT_EQ(is_master_key(c.text), c.ok) << '"' << c.text << '"';
}

TEST(MasterKey, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_whitespace(" \t\r\n" + kLower + "\r\n"), kLower);
    // No-break space, em space, ideographic space, line separator and next line are all Unicode
    // White_Space and are cut from both ends, while the inner ASCII space stays.
    EXPECT_EQ(trim_whitespace("\u00A0\u2003\u3000x y\u2028\u0085"), "x y");
    EXPECT_EQ(trim_whitespace("\u200Bx"), "\u200Bx") << "zero-width space is not White_Space";
    // Input made only of whitespace trims to the empty string.
    EXPECT_EQ(trim_whitespace(" \n "), "");
}

TEST(MasterKey, StrictBase64) {
    std::array<std::uint8_t, 5> data{1, 2, 3, 4, 5};
    // Five bytes give one full 3-byte group and a 2-byte tail, so the output is 8 characters
    // ending in a single pad.
    EXPECT_EQ(base64_encode(data), "AQIDBAU=");
    EXPECT_EQ(base64_decode("AQIDBAU="), std::optional(std::vector<std::uint8_t>(data.begin(), data.end())));
    // Rejected forms are, in order: missing padding, nonzero unused bits in the last data
    // character (V where U is canonical), padding in the middle, leading whitespace, an embedded
    // newline, data after a pad, three pads, and a character outside the alphabet.
    for (const char* bad : {"AQIDBAU", "AQIDBAV=", "AQ==AQ==", " AQIDBAU=", "AQID\nBAU=", "AQ=D", "A===", "AQI*"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(MasterKey, HexEncodeWritesTwoLowercaseDigitsPerByte) {
    std::array<std::uint8_t, 4> data{0, 10, 0xAB, 0xFF};
    // The values 0, 10, 0xAB and 0xFF show zero padding to two digits and lowercase letters.
    EXPECT_EQ(hex_encode(data), "000aabff");
}

TEST(MasterKey, NewSetupTokenIs32LowercaseDigitsWrittenOwnerOnly) {
    test::TempDir dir;
    auto file = dir / "setup-token.txt";
    // The token is both returned and stored in the file.
    std::string a = new_setup_token(file);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::read_file(file), a);
    struct stat st{};
    stat(file.c_str(), &st);
    // Only the owner may read or write the token file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second call gives a different token and replaces the first in the file.
    EXPECT_NE(new_setup_token(file), a);
    // An unwritable place still gives a token.
    EXPECT_EQ(new_setup_token(dir / "missing" / "t.txt").size(), 32u);
}

TEST(MasterKeyFile, LegacyPlainKeyIsReadAndRewrittenProtected) {
    test::TestHome home;
    test::TempDir dir;
    auto file = dir / ".pelago_master.key";
    // A plain uppercase key with a trailing newline is the older stored form.
    write(file, kUpper + "\n");
    platform::DataProtection dp("com.pelago.mail");
    EXPECT_EQ(load_master_key(file, dp), std::optional(kUpper)) << "the case stays as it came";

    std::string stored = test::read_file(file);
    // After loading, the file holds the protected form: the prefix, no newline, and no readable
    // copy of the key.
    EXPECT_TRUE(stored.starts_with("dpapi1:"));
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_EQ(stored.find(kUpper), std::string::npos);
    EXPECT_FALSE(is_master_key(trim_whitespace(stored))) << "the back end would read it as a plain key";
    // A second load takes the protected path and must give the same key.
    EXPECT_EQ(load_master_key(file, dp), std::optional(kUpper));
    EXPECT_EQ(test::read_file(file), stored) << "reading the protected form leaves the file alone";
}

TEST(MasterKeyFile, ReadsTheProtectedFormWithWhiteSpaceAroundIt) {
    test::TestHome home;
    test::TempDir dir;
    auto file = dir / ".pelago_master.key";
    platform::DataProtection dp("com.pelago.mail");
    // save_master_key returns nullopt on success and an error text otherwise.
    ASSERT_EQ(save_master_key(file, kLower, dp), std::nullopt);
    std::string stored = test::read_file(file);
    struct stat st{};
    stat(file.c_str(), &st);
    // The saved key file is owner-only, like the token file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Spaces, CR, LF and tab around the protected text are trimmed before the prefix is checked.
    write(file, "  \r\n" + stored + "\r\n\t");
    EXPECT_EQ(load_master_key(file, dp), std::optional(kLower));
}

TEST(MasterKeyFile, YieldsNoKeyAndLeavesTheFileForEveryUnreadableForm) {
    test::TestHome home;
    test::TempDir dir;
    auto file = dir / ".pelago_master.key";
    platform::DataProtection dp("com.pelago.mail");
    ASSERT_EQ(save_master_key(file, kLower, dp), std::nullopt);
    const std::string good = test::read_file(file);
    // Drops the seven-character prefix to leave the base64 part alone.
    const std::string b64 = good.substr(7);
    std::string flipped = b64;
    // Changes one base64 character in the middle, so the text still decodes but the wrapped bytes
    // no longer unwrap.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

    // Each form fails one of these checks: the prefix check, which is exact and case-sensitive;
    // the strict base64 decode; the unwrap; or the plain-key check. The last form puts bytes that
    // are not valid UTF-8 before an otherwise valid key.
    const std::string cases[] = {
        "",
        "dpapi1: " + b64,                       // space after the prefix
        "dpapi1:" + b64.substr(0, b64.size() - 1),  // padding cut
        "dpapi1:" + b64 + "!",
        "DPAPI1:" + b64,
        "dpapi1:" + flipped,                    // damaged blob
        kLower.substr(0, 63),
        kLower + "0",
        "\xff\xfe" + kLower,                    // not UTF-8
    };
    for (const auto& c : cases) {
        write(file, c);
        EXPECT_EQ(load_master_key(file, dp), std::nullopt) << c;
        // A failed load must neither rewrite nor remove the file, so a key that cannot be read now
        // is still there later.
        EXPECT_EQ(test::read_file(file), c) << "the file stays";
    }
    // A file that does not exist also yields no key.
    EXPECT_EQ(load_master_key(dir / "missing", dp), std::nullopt);

    // A file protected for someone else (another wrapping key) yields nothing.
    write(file, good);
    test::TempDir other;
    // Pointing the config home at an empty folder means the load finds a different wrapping key
    // from the one that wrapped good, even though dp was built earlier.
    setenv("XDG_CONFIG_HOME", other.path().c_str(), 1);
    EXPECT_EQ(load_master_key(file, dp), std::nullopt);
    EXPECT_EQ(test::read_file(file), good);
}

TEST(MasterKeyFile, SaveReportsTheSystemErrorAndTheProtectionFailure) {
    test::TestHome home;
    test::TempDir dir;
    platform::DataProtection dp("com.pelago.mail");
    // A parent folder that does not exist makes the save fail with the system error text,
    // including the errno number.
    auto err = save_master_key(dir / "no-such-folder" / ".pelago_master.key", kLower, dp);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "No such file or directory (os error 2)");

    // No Secret Service and no place for the fallback key: protection fails.
    unsetenv("XDG_CONFIG_HOME");
    // With neither XDG_CONFIG_HOME nor HOME set and no Secret Service, there is nowhere to keep a
    // wrapping key.
    unsetenv("HOME");
    auto file = dir / ".pelago_master.key";
    EXPECT_EQ(save_master_key(file, kLower, dp), std::optional<std::string>("DPAPI encryption failed"));
    // A failed protection writes nothing, not even a partial file.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Each step of the replacing write failing once, as a full disk or a dying
// disk would make it fail.
ssize_t write_no_space(int, const void*, std::size_t) {
    // Fails as a full disk does, without writing a byte.
    errno = ENOSPC;
    return -1;
}
ssize_t write_half_then_no_space(int fd, const void* buf, std::size_t len) {
    // The static flag flips on each call, so calls alternate. The first writes half the buffer and
    // returns a short count; the next fails with ENOSPC. A save that goes on after the short write
    // therefore meets the failure.
    static bool wrote = false;
    wrote = !wrote;
    if (!wrote) return write_no_space(fd, buf, len);
    return ::write(fd, buf, len / 2);
}
int fsync_io_error(int) {
    // The save reports this as the I/O error text checked below.
    errno = EIO;
    return -1;
}
int rename_no_space(int, const char*, int, const char*) {
    // Fails the renameat step, which would put the new file in place of the old.
    errno = ENOSPC;
    return -1;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before being compared with an
    // expected list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MasterKeyFile, AFailedWriteKeepsThePreviousKeyAndLeavesNoStrayFile) {
    test::TestHome home;
    test::TempDir dir;
    auto file = dir / ".pelago_master.key";
    platform::DataProtection dp("com.pelago.mail");
    // A known first key, saved in full, which every failed save below must leave in place.
    ASSERT_EQ(save_master_key(file, kLower, dp), std::nullopt);
    const std::string before = test::read_file(file);
    using Calls = platform::sys::Calls;
    const std::string no_space = "No space left on device (os error 28)";
    const std::string io_error = "Input/output error (os error 5)";
    // write fails, write fails after half the text, fsync fails, rename fails
    for (int step = 0; step < 4; ++step) {
        std::optional<std::string> err;
        if (step == 0) {
            // The override lasts only for this block, so the checks after it run with the real
            // system calls.
            test::SyscallOverride o(&Calls::write, write_no_space);
            err = save_master_key(file, kUpper, dp);
        } else if (step == 1) {
            test::SyscallOverride o(&Calls::write, write_half_then_no_space);
            err = save_master_key(file, kUpper, dp);
        } else if (step == 2) {
            test::SyscallOverride o(&Calls::fsync, fsync_io_error);
            err = save_master_key(file, kUpper, dp);
        } else {
            test::SyscallOverride o(&Calls::renameat, rename_no_space);
            err = save_master_key(file, kUpper, dp);
        }
        // The fsync step reports EIO; every other step reports ENOSPC.
        EXPECT_EQ(err, std::optional(step == 2 ? io_error : no_space)) << "step " << step;
        EXPECT_EQ(test::read_file(file), before) << "step " << step;
        EXPECT_EQ(load_master_key(file, dp), std::optional(kLower)) << "step " << step;
        // The folder holds only the key file, so any temporary file from the failed save was
        // removed.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".pelago_master.key"}) << "step " << step;
    }
}

TEST(MasterKey, AReaderOfTheOldTokenFileNeverSeesALaterToken) {
    test::TempDir dir;
    auto file = dir / "setup-token.txt";
    const std::string first = new_setup_token(file);
    // Holding the first file open keeps it readable after its name is taken by a newer file.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string second = new_setup_token(file);
    const std::string third = new_setup_token(file);
    char buf[64];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    // The open descriptor still reads the first token after two more were made. That holds only if
    // each new token goes into a fresh file that then takes the name, rather than being rewritten
    // in place.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), first);
    EXPECT_EQ(test::read_file(file), third);
    EXPECT_NE(second, third);
}

TEST(MasterKeyFile, RoundTripThroughARealSecretService) {
    test::TestHome home;
    std::string why;
    // Starts a private session bus whose keyring is stored under the test home; why receives the
    // reason if it fails.
    auto bus = test::SessionBus::start(home.root() / "keyring", why);
    if (!bus) GTEST_SKIP() << "no private Secret Service: " << why;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    test::TempDir dir;
    auto file = dir / ".pelago_master.key";
    write(file, kLower);
    platform::DataProtection dp("com.pelago.mail");
    EXPECT_EQ(load_master_key(file, dp), std::optional(kLower));
    // With a working keyring, the fallback wrapping file is not used.
    EXPECT_FALSE(dp.fallback_file_used());
    EXPECT_TRUE(test::read_file(file).starts_with("dpapi1:"));
    // The config folder, where the fallback wrapping key would go, is never created.
    EXPECT_FALSE(std::filesystem::exists(home.config_dir()));

    // A fresh DataProtection, as in a later run, still unwraps the key, so the wrapping key is
    // found again in the keyring and is not only held in dp.
    platform::DataProtection later("com.pelago.mail");
    EXPECT_EQ(load_master_key(file, later), std::optional(kLower));
}

// A keyring service that answers but stores nothing (its prompt to create a
// keyring is cancelled): the key goes to the plain fallback file, and that is
// what the pages are told, though the service answered.
TEST(MasterKeyFile, AKeyringThatWillNotStoreSendsTheKeyToTheFileAndThePagesAreToldSo) {
    test::TestHome home;
    std::string why;
    auto bus = test::SessionBus::start(home.root() / "keyring", why, test::SessionBus::Secrets::RefusesToStore);
    if (!bus) GTEST_SKIP() << "no private Secret Service: " << why;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);

    platform::DataProtection probe("com.pelago.mail");
    // Look-ups succeed even though stores will be refused.
    ASSERT_TRUE(probe.keyring_answers()) << "the service answers look-ups";
    // Before any save, the reported protection is the keyring, because the service answers.
    EXPECT_EQ(host::key_protection(platform::DataProtection("com.pelago.mail")), "keyring") << "nothing stored yet";

    std::filesystem::create_directories(home.data_dir());
    platform::DataProtection dp("com.pelago.mail");
    ASSERT_EQ(save_master_key(home.data_dir() / ".pelago_master.key", kLower, dp), std::nullopt);
    // The refused store sends the wrapping key to the fallback file.
    EXPECT_TRUE(dp.fallback_file_used());
    // A new DataProtection now reports the file, so the answer follows where the key was stored,
    // not merely whether the service answers.
    EXPECT_EQ(host::key_protection(platform::DataProtection("com.pelago.mail")), "file");
    // Unset so later tests in the process do not use this test's bus address.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}


}  // namespace
