// The embedded web root: every file of dist/ byte for byte, the files the
// web root must carry, and the serving rule, whose last step answers a path
// the bundle lacks with the mail page.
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

TEST(AssetBundle, ServingRuleFallsBackToTheMailPage) {
    const AssetBundle& b = AssetBundle::embedded();
    const std::pair<const char*, const char*> cases[] = {
        {"/shell.html", "/shell.html"},
        {"shell.html", "/shell.html"},
        {"/shell", "/shell.html"},
        {"", "/index.html"},
        {"/mosaico", "/mosaico/index.html"},
        {"/mosaico/", "/mosaico/index.html"},
        {"/img/icon-tbar.png", "/img/icon-tbar.png"},
        // Whatever the bundle lacks gets the mail page.
        {"/img/missing.png", "/index.html"},
        {"/SHELL.HTML", "/index.html"},
        {"/shell.html/", "/index.html"},
        {"/../shell.html", "/index.html"},
    };
    const std::string mail_page = *b.get("/index.html");
    for (const auto& [path, key] : cases) {
        auto got = b.serve(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->first, key) << path;
        if (std::string_view(key) == "/index.html") EXPECT_TRUE(got->second == mail_page) << path;
    }
    // get itself stays exact: keys keep their leading slash and their case.
    EXPECT_FALSE(b.get("shell.html"));
    EXPECT_FALSE(b.get("/img/missing.png"));
    auto asset = app_asset("/main.js");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime, "text/javascript");
    auto fallback = app_asset("/img/missing.png");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->mime, "text/html");
}

// The pictures and the gallery page the web root carries, each in the
// format its name says.
TEST(AssetBundle, CarriesTheImagesAndTheTemplateGallery) {
    const AssetBundle& b = AssetBundle::embedded();
    const std::pair<const char*, std::string_view> files[] = {
        {"/img/app-icon.png", "\x89PNG\r\n\x1a\n"},
        {"/img/icon-152.png", "\x89PNG\r\n\x1a\n"},
        {"/img/icon-192.png", "\x89PNG\r\n\x1a\n"},
        {"/img/icon-512.png", "\x89PNG\r\n\x1a\n"},
        {"/img/icon-tbar.png", "\x89PNG\r\n\x1a\n"},
        {"/img/logo.png", "\x89PNG\r\n\x1a\n"},
        {"/img/stamp.png", "\x89PNG\r\n\x1a\n"},
        {"/img/pelago-og.jpg", "\xff\xd8\xff"},
        {"/img/shield.svg", "<?xml"},
        {"/img/clear-guard.webp", "RIFF"},
        {"/img/made-by.webp", "RIFF"},
        {"/mosaico/index.html", "<!DOCTYPE html>"},
    };
    for (const auto& [path, magic] : files) {
        auto got = b.get(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->substr(0, magic.size()), magic) << path;
    }
    EXPECT_EQ(b.get("/img/clear-guard.webp")->substr(8, 4), "WEBP");
    // The gallery opens each of the three templates in the editor, and the editor has each.
    const std::string gallery = *b.get("/mosaico/index.html");
    for (const char* name : {"versafix-1", "tedc15", "tutorial"}) {
        EXPECT_NE(gallery.find(std::string("href=\"editor.html?template=") + name + "\""), std::string::npos) << name;
        EXPECT_TRUE(b.get(std::string("/mosaico/templates/") + name + "/template-" + name + ".html")) << name;
    }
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
