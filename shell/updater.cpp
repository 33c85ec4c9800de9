/*
 * Checks for, verifies and installs updates. check_for_update reads the HTTPS manifest, compares
 * its version with the running one and picks this target's package address and signature.
 * install_update downloads the package, verifies it with the built-in key and takes the version
 * from the signed trusted comment. It then unpacks into a hidden sibling folder and exchanges that
 * folder with the run layout. Each failure after staging removes what was staged.
 */
#include "shell/updater.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/platform/archive.hpp"
#include "shell/platform/http_client.hpp"
#include "shell/platform/signature.hpp"

namespace pelago {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Limits on the bytes read: 1 MiB for the manifest and 512 MiB for a package.
constexpr std::size_t kManifestMax = 1 << 20;
constexpr std::size_t kPackageMax = std::size_t(512) << 20;

bool https_address(const std::string& url) { return url.rfind("https://", 0) == 0; }

// Accepts only digits separated by single dots: "1.0.12" gives {1, 0, 12}. The texts "", "1.",
// ".1", "1..2" and "v1", and numbers too large for unsigned long, give none.
std::optional<std::vector<unsigned long>> parse_version(const std::string& v) {
    std::vector<unsigned long> parts;
    const char* p = v.data();
    const char* end = v.data() + v.size();
    while (p < end) {
        unsigned long n = 0;
        auto [next, ec] = std::from_chars(p, end, n);
        if (ec != std::errc() || next == p) return std::nullopt;
        parts.push_back(n);
        p = next;
        if (p == end) break;
        if (*p != '.') return std::nullopt;
        ++p;
        if (p == end) return std::nullopt;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Two draws from the system's random source, written in decimal and joined, which makes a clash
// with an existing staging name unlikely.
std::string random_suffix() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
    auto x = parse_version(a), y = parse_version(b);
    if (!x || !y) return std::nullopt;
    // The shorter list is padded with zeros, so "1.0" equals "1.0.0". Parts compare as numbers, so
    // "1.2" is older than "1.10".
    x->resize(std::max(x->size(), y->size()));
    y->resize(x->size());
    if (*x < *y) return -1;
    if (*x > *y) return 1;
    return 0;
}

std::optional<std::string> signed_version(const std::string& trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string> found;
    std::size_t pos = 0;
    // Splits on spaces and tabs; "version:1.0.1 file:pelago-1.0.1.tar.gz" gives "1.0.1". A second
    // "version:" field makes the result none rather than picking one.
    while (pos < trusted_comment.size()) {
        std::size_t end = trusted_comment.find_first_of(" \t", pos);
        if (end == std::string::npos) end = trusted_comment.size();
        std::string_view field(trusted_comment.data() + pos, end - pos);
        if (field.starts_with(kField)) {
            if (found) return std::nullopt;
            found = std::string(field.substr(kField.size()));
        }
        pos = end + 1;
    }
    return found;
}

std::variant<std::optional<Update>, std::string> check_for_update(const UpdaterSettings& s) {
    if (!https_address(s.endpoint)) return std::string("the update endpoint must use HTTPS");
    platform::HttpBody got = platform::https_get(s.endpoint, std::chrono::seconds(30), kManifestMax);
    if (!got.error.empty()) return "update check failed: " + got.error;
    if (got.status != 200) return "update check failed: HTTP " + std::to_string(got.status);
    // Parsed without exceptions: text that is not JSON yields a discarded value, which then fails
    // the object test.
    json m = json::parse(got.body, nullptr, false);
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return std::string("the update manifest is malformed");
    Update u;
    u.version = m["version"].get<std::string>();
    auto cmp = compare_versions(u.version, s.current_version);
    if (!cmp) return std::string("the update manifest is malformed");
    // An equal or older version is no update, not an error.
    if (*cmp <= 0) return std::optional<Update>();
    const json* entry = nullptr;
    if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(s.target))
        entry = &m["platforms"][s.target];
    if (entry == nullptr || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
        !entry->contains("signature") || !(*entry)["signature"].is_string())
        return "the update manifest has no package for " + s.target;
    u.url = (*entry)["url"].get<std::string>();
    u.signature = (*entry)["signature"].get<std::string>();
    // A signature that does not begin with the .minisig heading is taken as Base64 of that text
    // and decoded.
    if (u.signature.rfind("untrusted comment:", 0) != 0) {
        auto decoded = platform::base64_decode(u.signature);
        if (!decoded) return std::string("the update signature is malformed");
        u.signature = *decoded;
    }
    return std::optional<Update>(u);
}

std::optional<std::string> install_update(const UpdaterSettings& s, const Update& u, const fs::path& base_dir) {
    // Rejects a version that is not newer before any package is downloaded.
    auto cmp = compare_versions(u.version, s.current_version);
    if (!cmp || *cmp <= 0) return std::string("the update is not newer than the running version");
    if (!https_address(u.url)) return std::string("the update package must come over HTTPS");
    auto pubkey = platform::base64_decode(s.pubkey_b64);
    if (!pubkey) return std::string("the built-in public key is malformed");

    platform::HttpBody pkg = platform::https_get(u.url, std::chrono::minutes(10), kPackageMax);
    if (!pkg.error.empty()) return "update download failed: " + pkg.error;
    if (pkg.status != 200) return "update download failed: HTTP " + std::to_string(pkg.status);
    std::string trusted_comment;
    if (auto bad = platform::minisign_verify(*pubkey, u.signature, pkg.body, &trusted_comment))
        return "the update package is not signed with the update key: " + *bad;
    // Only the signed version counts: the manifest's text is anybody's.
    auto version = signed_version(trusted_comment);
    // The signed text must name exactly one version, and the second test rejects a version that
    // does not parse.
    if (!version || !compare_versions(*version, s.current_version))
        return std::string("the update signature names no version");
    if (compare_versions(*version, u.version) != 0)
        return "the update package is version " + *version + ", not " + u.version + " as the manifest says";
    // The comparison cannot be empty here, since the signed version already parsed above.
    if (*compare_versions(*version, s.current_version) <= 0)
        return std::string("the update is not newer than the running version");

    // Unpack beside the current layout, then switch the two folders in one step.
    const fs::path base = fs::absolute(base_dir).lexically_normal();
    const fs::path parent = base.parent_path();
    // Example: for a run layout /opt/pelago the staging folder is /opt/.pelago.update-<random> and
    // the archive is that name plus ".tar.gz".
    const std::string tag = "." + base.filename().string() + ".update-" + random_suffix();
    const fs::path staged = parent / tag;
    const fs::path archive = parent / (tag + ".tar.gz");
    std::error_code ec;
    fs::create_directory(staged, ec);
    if (ec) return "cannot prepare the update: " + ec.message();
    // Shares `ec` with the steps above, so its own removal errors are ignored.
    auto clean = [&] {
        fs::remove_all(staged, ec);
        fs::remove(archive, ec);
    };
    {
        // Scoped so that the stream is flushed and closed before extraction reads the archive.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(pkg.body.data(), static_cast<std::streamsize>(pkg.body.size()));
        if (!out) {
            clean();
            return std::string("cannot write the update package");
        }
    }
    if (auto bad = platform::extract_tar_gz(archive, staged)) {
        clean();
        return bad;
    }
    // The unpacked tree must hold the `pelago` program at its top before it may replace the
    // layout.
    if (!fs::is_regular_file(staged / "pelago")) {
        clean();
        return std::string("the update package holds no application");
    }
    if (auto bad = platform::exchange_folders(base, staged)) {
        clean();
        return bad;
    }
    // After the exchange, the staging name holds the previous layout, so this removes the old
    // version along with the archive.
    clean();  // `staged` now names the previous version
    return std::nullopt;
}

}  // namespace pelago
