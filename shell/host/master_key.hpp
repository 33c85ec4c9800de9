// The master-key file and the set-up token.
//
// The key file ".pelago_master.key" holds "dpapi1:" and the padded standard
// Base64 of the key protected for this user (see platform/data_protection);
// a legacy file with the plain key is still read and rewritten protected.
// The prefix keeps the stored form from ever reading as 64 hex digits, which
// the back end would take for a plain key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/data_protection.hpp"

namespace pelago::host {

// Exactly 64 ASCII hexadecimal digits, either case.
bool is_master_key(std::string_view text);

std::optional<std::string> load_master_key(const std::filesystem::path& key_file,
                                           platform::DataProtection& protection);

// None on success, else "DPAPI encryption failed" or the system's write error.
std::optional<std::string> save_master_key(const std::filesystem::path& key_file, std::string_view key,
                                           platform::DataProtection& protection);

// 16 random bytes as 32 lowercase hex digits, written to the token file
// (owner-only; a write error is ignored).
std::string new_setup_token(const std::filesystem::path& token_file);

}  // namespace pelago::host
