// Updates on Linux: the manifest at the configured HTTPS endpoint names the
// latest version and, for this platform, the package address and its minisign
// signature. A package is a tar.gz of the run layout; it is installed only
// when its signature verifies with the built-in public key, the version that
// the signature covers is newer than the running version and is the one the
// manifest names, and only over HTTPS. The manifest's own version text is not
// signed: a manifest could pair a new number with an old, correctly signed
// package. The signed version is the field "version:1.0.1" of the minisign
// trusted comment (minisign -S -t "version:1.0.1 file:pelago-1.0.1.tar.gz").
// It is unpacked beside the
// current layout and the two folders are switched in one step; the process
// plugin then restarts the application.
//
// Manifest: {"version": "1.0.1", "platforms": {"linux-x86_64":
//            {"url": "https://…/pelago-1.0.1.tar.gz", "signature": "<the .minisig text, or its Base64>"}}}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace pelago {

struct UpdaterSettings {
    std::string endpoint;         // https://…/updates/latest.json
    std::string pubkey_b64;       // Base64 of the minisign public-key file
    std::string current_version;  // "1.0.0"
    std::string target = "linux-x86_64";
};

struct Update {
    std::string version;
    std::string url;
    std::string signature;  // the .minisig text
};

// -1, 0 or 1; none when either is not a dotted version of numbers.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// The version a trusted comment names ("version:" field, space-separated);
// none when it names none, or more than one.
std::optional<std::string> signed_version(const std::string& trusted_comment);

// A newer update, none when the running version is the latest, or an error.
std::variant<std::optional<Update>, std::string> check_for_update(const UpdaterSettings& settings);

// Downloads, verifies and installs over base_dir; none on success, else why not.
std::optional<std::string> install_update(const UpdaterSettings& settings, const Update& update,
                                          const std::filesystem::path& base_dir);

}  // namespace pelago
