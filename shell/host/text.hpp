// Small text helpers of the host: Unicode White_Space trimming of UTF-8 text,
// UTF-8 validation, hexadecimal and strict Base64, and owner-only file I/O
// that reports the system's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelago::host {

bool is_valid_utf8(std::string_view text);
// Removes leading and trailing characters with the Unicode White_Space
// property. The text must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// Two lowercase digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// RFC 4648 standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding present and canonical, no stray characters or whitespace,
// no non-zero bits left over in the last character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

struct FileText {
    std::optional<std::string> text;
    std::string error;  // the system's error text when text is none
};
// The whole of a file of the data folder, checked as opened: a link, a file
// of another user or one with another name is an error, never read.
FileText read_own_file(const std::filesystem::path& file);
// The same, and a file that is not valid UTF-8 is an error.
FileText read_utf8_file(const std::filesystem::path& file);
// Replaces the file with `content`, owner-only (0600), through a new file
// renamed over it (see platform/private_file): a failed write keeps the old
// content. Returns the system's error text, or none on success.
std::optional<std::string> write_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace pelago::host
