// Protection of small secrets for the current user (stands for the Windows
// data-protection API, CryptProtectData / CryptUnprotectData).
//
// A random 256-bit wrapping key is kept in the user's Secret Service keyring
// (libsecret); the secret is sealed with AES-256-GCM under it. Where no Secret
// Service answers, the wrapping key lives in an owner-only file under the
// user's configuration folder ($XDG_CONFIG_HOME/<identifier>/), never in the
// data folder beside the sealed secret. The first byte of a blob names the
// store its wrapping key came from, so opening never creates a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelago::platform {

class DataProtection {
public:
    explicit DataProtection(std::string identifier);

    // The sealed blob, or none when no wrapping key could be had or kept.
    std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain);
    // The plain bytes, or none for a damaged blob or a key this user lacks.
    std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob);

    // The fallback key file, when the last call used it.
    const std::optional<std::filesystem::path>& fallback_file_used() const { return fallback_used_; }
    // Where the fallback key file lives for this user (none without a home).
    std::optional<std::filesystem::path> fallback_file() const;
    // Whether a Secret Service answers: without one, the wrapping key is the
    // fallback file, protected only by its permissions.
    bool keyring_answers() const;

private:
    std::string identifier_;
    std::optional<std::filesystem::path> fallback_used_;
};

}  // namespace pelago::platform
