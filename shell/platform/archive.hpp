// Unpacking an update package (tar.gz) with the system's tar, started with
// an argument vector (no shell), and switching two folders in one step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelago::platform {

// None when the archive was unpacked into dest (which must exist), else why not.
std::optional<std::string> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Swaps the two folders' names atomically (renameat2 RENAME_EXCHANGE).
std::optional<std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pelago::platform
