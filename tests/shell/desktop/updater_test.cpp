// The updater against a loopback HTTPS host: a signed newer package is
// installed in place of the run layout; a tampered package, a wrong key, an
// older version (whatever the manifest claims) and a plain-HTTP endpoint
// change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/platform/signature.hpp"
#include "shell/updater.hpp"
#include "tests/shell/support/https_stub.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream
// simply fails.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so fixtures can be written at any depth; an existing file is
// truncated.
void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Standard base64 with '=' padding. The loop takes whole three-byte groups while at least three
// bytes remain. A leftover single byte gives two characters plus "==", and a leftover pair gives
// three characters plus "=". For example, a two-byte input skips the loop and takes the second
// branch.
std::string b64(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        stub_ = test::HttpsStub::start(why);
        // Every later step needs the stub, so the test stops here with the stub's reason when it
        // cannot start.
        ASSERT_TRUE(stub_) << why;
        for (const char* name : {"key", "other"}) {
            // -W creates the secret key without a password, so the later signing needs no prompt.
            ASSERT_EQ(test::run_program({"minisign", "-G", "-W", "-p", (dir_ / name).string() + ".pub", "-s",
                                         (dir_ / name).string() + ".key"}),
                      0);
        }
        write(dir_ / "pkg" / "pelago", "version 1.0.1\n");
        write(dir_ / "pkg" / "dist" / "shell.html", "<!DOCTYPE html>\n");
        // Archiving "." with -C puts the package's files at the archive root rather than under a
        // pkg folder.
        ASSERT_EQ(test::run_program({"tar", "-czf", (dir_ / "pkg.tar.gz").string(), "-C", (dir_ / "pkg").string(), "."}), 0);
        package_ = read(dir_ / "pkg.tar.gz");
        write(dir_ / "app" / "pelago", "version 1.0.0\n");
        write(dir_ / "app" / "dist" / "old.html", "old\n");
    }

    // The package's .minisig; the trusted comment names its version.
    std::string sign_with(const char* key, const std::string& comment = "version:1.0.1 file:pelago-1.0.1.tar.gz") {
        // The previous signature is removed first, so if signing fails the test cannot read back
        // an older .minisig by mistake.
        fs::remove(dir_ / "pkg.tar.gz.minisig");
        EXPECT_EQ(test::run_program({"minisign", "-S", "-s", (dir_ / key).string() + ".key", "-t", comment, "-m",
                                     (dir_ / "pkg.tar.gz").string()}),
                  0);
        return read(dir_ / "pkg.tar.gz.minisig");
    }

    void serve(const std::string& version, const std::string& signature, const std::string& bytes) {
        // The manifest offers the package only for linux-x86_64, with the .minisig text
        // base64-encoded in the signature field.
        json manifest = {{"version", version},
                         {"platforms", {{"linux-x86_64", {{"url", stub_->url() + "/pkg/pelago.tar.gz"},
                                                          {"signature", b64(signature)}}}}}};
        // The manifest is served as plain JSON text. The package is binary, so it goes to the stub
        // as body_b64.
        stub_->command({{"op", "on"}, {"method", "GET"}, {"path", "/updates/latest.json"}, {"status", 200},
                        {"body", manifest.dump()}});
        stub_->command({{"op", "on"}, {"method", "GET"}, {"path", "/pkg/pelago.tar.gz"}, {"status", 200},
                        {"body_b64", b64(bytes)}});
    }

    UpdaterSettings settings(const std::string& scheme = "https") {
        std::string endpoint = stub_->url() + "/updates/latest.json";
        // Replacing the first five characters ("https") with "http" keeps the host, port and path,
        // so only the scheme differs.
        if (scheme != "https") endpoint = "http" + endpoint.substr(5);
        // The trusted key is the base64 of the whole .pub file, and the running version is 1.0.0.
        return UpdaterSettings{endpoint, b64(read(dir_ / "key.pub")), "1.0.0"};
    }

    // What the run layout holds afterwards, and whether anything was left beside it.
    bool unchanged() const {
        // True only when the old executable text is intact and old.html still exists, so neither a
        // full nor a partial install happened.
        return read(dir_ / "app" / "pelago") == "version 1.0.0\n" && fs::exists(dir_ / "app" / "dist" / "old.html");
    }
    bool nothing_beside() const {
        // Any entry whose name starts with ".app.update-" at the temp root is staging left beside
        // the layout.
        for (const auto& e : fs::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind(".app.update-", 0) == 0) return false;
        return true;
    }

    test::TempDir dir_;
    std::unique_ptr<test::HttpsStub> stub_;
    // The raw bytes of the good package, kept so cases can serve or tamper with them.
    std::string package_;
};

// check_for_update returns either an optional Update or an error string, and install_update
// returns nullopt on success. old.html being gone shows that the layout was replaced, not merged.
TEST_F(UpdaterTest, SignedNewerPackageReplacesTheLayout) {
    serve("1.0.1", sign_with("key"), package_);
    auto found = check_for_update(settings());
    ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(found)) << std::get<std::string>(found);
    auto update = std::get<std::optional<Update>>(found);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "1.0.1");
    EXPECT_EQ(install_update(settings(), *update, dir_ / "app"), std::nullopt);
    EXPECT_EQ(read(dir_ / "app" / "pelago"), "version 1.0.1\n");
    EXPECT_FALSE(fs::exists(dir_ / "app" / "dist" / "old.html"));
    EXPECT_TRUE(nothing_beside());
}

TEST_F(UpdaterTest, RefusedPackagesChangeNothing) {
    const std::string good = sign_with("key");
    std::string tampered = package_;
    // Flipping one bit in the middle keeps the size but breaks the signature over the contents.
    tampered[tampered.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string signature;
        std::string bytes;
    };
    // check_for_update still offers both packages, because it does not verify the package; the
    // refusal must come from install_update.
    const Case cases[] = {{"tampered package", good, tampered}, {"signed with another key", sign_with("other"), package_}};
    for (const auto& c : cases) {
        serve("1.0.1", c.signature, c.bytes);
        auto found = check_for_update(settings());
        ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(found)) << c.name;
        auto update = std::get<std::optional<Update>>(found);
        ASSERT_TRUE(update) << c.name;
        auto err = install_update(settings(), *update, dir_ / "app");
        ASSERT_TRUE(err) << c.name;
        EXPECT_NE(err->find("not signed with the update key"), std::string::npos) << *err;
        EXPECT_TRUE(unchanged()) << c.name;
        EXPECT_TRUE(nothing_beside()) << c.name;
    }
}

TEST_F(UpdaterTest, OlderOrEqualVersionsAndPlainHttpAreRefused) {
    const std::string good = sign_with("key");
    // "1.0" compares equal to the running 1.0.0. Each version is refused by the check, and also
    // when forced straight into install_update, so the install compares versions on its own.
    for (const char* version : {"0.9.9", "1.0.0", "1.0"}) {
        serve(version, good, package_);
        auto found = check_for_update(settings());
        ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(found)) << version;
        EXPECT_FALSE(std::get<std::optional<Update>>(found)) << version;
        Update forced{version, stub_->url() + "/pkg/pelago.tar.gz", good};
        EXPECT_TRUE(install_update(settings(), forced, dir_ / "app")) << version;
    }
    serve("1.0.1", good, package_);
    auto plain = check_for_update(settings("http"));
    ASSERT_TRUE(std::holds_alternative<std::string>(plain));
    EXPECT_EQ(std::get<std::string>(plain), "the update endpoint must use HTTPS");
    // Even with an HTTPS endpoint, a package URL with the http scheme is refused before anything
    // is downloaded.
    Update over_http{"1.0.1", "http" + stub_->url().substr(5) + "/pkg/pelago.tar.gz", good};
    EXPECT_EQ(install_update(settings(), over_http, dir_ / "app"), "the update package must come over HTTPS");
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(nothing_beside());
}

TEST_F(UpdaterTest, OnlyTheVersionTheSignatureCoversCounts) {
    // A correctly signed package whose signed version is not the manifest's:
    // an old release offered under a new number is never installed.
    std::string edited = sign_with("key", "version:0.9.0 file:pelago-0.9.0.tar.gz");
    // The signed comment is edited afterwards, so its text no longer matches the signature over
    // it.
    auto at = edited.find("version:0.9.0");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "version:0.9.0", and the new text has the same length, so only the
    // version digits change.
    edited.replace(at, 13, "version:9.9.9");
    struct Case {
        const char* name;
        std::string manifest_version;
        std::string signature;
        std::string refusal;
    };
    // The signed version must equal the manifest's version, whether the mismatch is older, the
    // same as the running version, or newer. A comment with no version, two versions or a
    // non-numeric version names no version, and an edited comment fails the key check.
    const Case cases[] = {
        {"an old package under a new number", "9.9.9", sign_with("key", "version:0.9.0 file:pelago-0.9.0.tar.gz"),
         "the update package is version 0.9.0, not 9.9.9 as the manifest says"},
        {"the running version under a new number", "1.0.1", sign_with("key", "version:1.0.0"),
         "the update package is version 1.0.0, not 1.0.1 as the manifest says"},
        {"a newer package under another number", "1.0.1", sign_with("key", "version:1.0.2"),
         "the update package is version 1.0.2, not 1.0.1 as the manifest says"},
        {"no signed version", "9.9.9", sign_with("key", "timestamp:1700000000 file:pelago.tar.gz"),
         "the update signature names no version"},
        {"two signed versions", "9.9.9", sign_with("key", "version:9.9.9 version:0.9.0"),
         "the update signature names no version"},
        {"a signed version that is no version", "9.9.9", sign_with("key", "version:latest"),
         "the update signature names no version"},
        {"a trusted comment edited after signing", "9.9.9", edited,
         "the update package is not signed with the update key: trusted comment signature does not match"},
    };
    for (const auto& c : cases) {
        serve(c.manifest_version, c.signature, package_);
        auto found = check_for_update(settings());
        ASSERT_TRUE(std::holds_alternative<std::optional<Update>>(found)) << c.name;
        auto update = std::get<std::optional<Update>>(found);
        ASSERT_TRUE(update) << c.name;
        EXPECT_EQ(install_update(settings(), *update, dir_ / "app"), c.refusal) << c.name;
        EXPECT_TRUE(unchanged()) << c.name;
        EXPECT_TRUE(nothing_beside()) << c.name;
    }
}

// The comment is split on spaces or tabs, and only a token whose key is exactly "version" counts.
// A repeated field gives nullopt even when both values match, and so does an empty comment.
TEST(UpdaterVersions, SignedVersionIsTheTrustedCommentsVersionField) {
    EXPECT_EQ(signed_version("version:1.0.1 file:pelago-1.0.1.tar.gz"), "1.0.1");
    EXPECT_EQ(signed_version("timestamp:1 version:2.0\tfile:x"), "2.0");
    EXPECT_EQ(signed_version("timestamp:1 file:pelago-1.0.1.tar.gz"), std::nullopt);
    EXPECT_EQ(signed_version("myversion:1.0.1"), std::nullopt);
    EXPECT_EQ(signed_version("version:1.0.1 version:1.0.1"), std::nullopt);
    EXPECT_EQ(signed_version(""), std::nullopt);
}

// Versions compare part by part as numbers (10 > 9), with missing trailing parts taken as zero.
// Any empty or non-numeric part makes the comparison nullopt.
TEST(UpdaterVersions, CompareNumerically) {
    EXPECT_EQ(compare_versions("1.0.10", "1.0.9"), 1);
    EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
    EXPECT_EQ(compare_versions("0.9.9", "1.0.0"), -1);
    EXPECT_EQ(compare_versions("1.0.x", "1.0.0"), std::nullopt);
    EXPECT_EQ(compare_versions("", "1.0.0"), std::nullopt);
    EXPECT_EQ(compare_versions("1..0", "1.0.0"), std::nullopt);
}

}  // namespace
}  // namespace pelago
