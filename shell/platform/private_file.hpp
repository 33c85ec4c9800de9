// Files that must survive a failure (the key file, the set-up token, the boot
// log, the process records): the new content goes to a new owner-only file in
// the same folder, is flushed, and is renamed over the old one; then the
// folder is flushed. A failed write leaves the old file as it was, and a
// reader holding the old file open keeps reading the old content.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace pelago::platform {

// Empty on success, else the error of the step that failed (nothing changed).
// The new file has exactly `mode` (owner-only bits; the umask plays no part).
std::error_code replace_private_file(const std::filesystem::path& file, std::string_view content,
                                     unsigned mode = 0600);

}  // namespace pelago::platform
