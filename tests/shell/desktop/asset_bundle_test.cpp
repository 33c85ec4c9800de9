// The embedded web root: every file of dist/ byte for byte, the serving rule,
// and nothing for a path the bundle lacks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "shell/context/app_context.hpp"
#include "shell/context/asset_bundle.hpp"

namespace pelago::context {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AssetBundle, HoldsEveryWebRootFileByteForByte) {
    const fs::path dist = fs::path(PELAGO_REPO_ROOT) / "dist";
    const AssetBundle& b = AssetBundle::embedded();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        auto got = b.get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_TRUE(*got == read(e.path())) << key;
    }
    EXPECT_EQ(b.paths().size(), files);
    EXPECT_TRUE(b.get("/shell.html"));
}

TEST(AssetBundle, ServingRuleAndMissingPaths) {
    const AssetBundle& b = AssetBundle::embedded();
    const std::pair<const char*, const char*> cases[] = {
        {"/shell.html", "/shell.html"},
        {"shell.html", "/shell.html"},
        {"/shell", "/shell.html"},
        {"/img/icon-tbar.png", "/img/icon-tbar.png"},
        {"/img/missing.png", nullptr},
        {"/SHELL.HTML", nullptr},
        {"/shell.html/", nullptr},
        {"/../shell.html", nullptr},
    };
    for (const auto& [path, key] : cases) {
        auto got = b.serve(path);
        if (key == nullptr) {
            EXPECT_FALSE(got) << path;
        } else {
            ASSERT_TRUE(got) << path;
            EXPECT_EQ(got->first, key);
        }
    }
    EXPECT_FALSE(b.get("shell.html"));  // keys keep their leading slash
    auto asset = app_asset("/main.js");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime, "text/javascript");
}

TEST(AssetBundle, ScriptHashesAreTakenOverLfText) {
    const fs::path dist = fs::path(PELAGO_REPO_ROOT) / "dist";
    std::string text = read(dist / "main.js");
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    std::string want = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
    const auto& hashes = AssetBundle::embedded().script_hashes();
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), want), hashes.end());
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

}  // namespace
}  // namespace pelago::context
