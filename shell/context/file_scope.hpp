// The file-write scope: pages may write only below the user's Download,
// Documents, Desktop and Pictures folders. The decision is taken on canonical
// paths, so neither ".." nor a symbolic link (in a parent folder or as the
// file itself) can lead a write out of those folders.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace pelago::context {

// The path to write to, made canonical, when it lies strictly below one of
// `roots` (each resolved too); none otherwise. The parent folder must exist;
// a symbolic link as the last component counts by its target (a dangling one is refused). Write to the returned path without following links.
std::optional<std::filesystem::path> file_write_target(const std::filesystem::path& requested,
                                                       const std::vector<std::filesystem::path>& roots);

// The folder a save dialog opens in, so that the place it proposes is one a
// write is allowed to: the first of `roots` that is a folder; when none is,
// the first that can be made is made (a user without any of them gets a
// Downloads folder). Empty when none exists and none can be made.
std::filesystem::path save_start_folder(const std::vector<std::filesystem::path>& roots);

}  // namespace pelago::context
