// Reading never changes a protected file; only a legacy plain file is
// rewritten, and only into the protected form.
#include "shell/host/master_key.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "shell/host/text.hpp"
#include "shell/platform/random.hpp"

namespace pelago::host {

namespace {

// Marks the protected form; trimmed text without this prefix is treated as a legacy plain key.
constexpr std::string_view kPrefix = "dpapi1:";

// Views the key's characters as bytes without copying, so the view must not outlive the string it
// wraps.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_master_key(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::string> load_master_key(const std::filesystem::path& key_file,
                                           platform::DataProtection& protection) {
    auto file = read_utf8_file(key_file);
    if (!file.text) return std::nullopt;
    std::string_view text = trim_whitespace(*file.text);

    // Decodes the Base64 after the prefix, unprotects it, and requires the result to be UTF-8 that
    // is a valid key once trimmed. Any failed step yields none and leaves the file unchanged.
    if (text.starts_with(kPrefix)) {
        auto blob = base64_decode(text.substr(kPrefix.size()));
        if (!blob) return std::nullopt;
        auto plain = protection.unprotect(*blob);
        if (!plain) return std::nullopt;
        std::string decrypted(plain->begin(), plain->end());
        if (!is_valid_utf8(decrypted)) return std::nullopt;
        std::string_view key = trim_whitespace(decrypted);
        if (!is_master_key(key)) return std::nullopt;
        return std::string(key);
    }

    // Without the prefix, the trimmed file text itself must be exactly 64 hex digits.
    if (!is_master_key(text)) return std::nullopt;
    std::string key(text);
    // A legacy plain file is converted at once; if that fails it stays and is
    // converted at a later start.
    (void)save_master_key(key_file, key, protection);
    return key;
}

std::optional<std::string> save_master_key(const std::filesystem::path& key_file, std::string_view key,
                                           platform::DataProtection& protection) {
    // A failed protection returns its text before anything is written, so the existing file stays
    // as it was.
    auto blob = protection.protect(bytes_of(key));
    if (!blob) return std::string("DPAPI encryption failed");
    std::string content(kPrefix);
    content += base64_encode(*blob);
    // Returns the write's result as is: none on success, else the error text.
    return write_private_file(key_file, content);
}

std::string new_setup_token(const std::filesystem::path& token_file) {
    // 16 bytes give 32 hex digits. The token is returned even if writing the file fails.
    std::array<std::uint8_t, 16> bytes{};
    platform::fill_random(std::as_writable_bytes(std::span(bytes)));
    std::string token = hex_encode(bytes);
    (void)write_private_file(token_file, token);
    return token;
}

}  // namespace pelago::host
