// The file-write scope: pages may write only below the user's Download,
// Documents, Desktop and Pictures folders. The decision is taken on canonical
// paths, so neither ".." nor a symbolic link (in a parent folder or as the
// file itself) can lead a write out of those folders; and on the folder as
// opened, so that a folder swapped for a link after the decision cannot
// either: the write goes through that descriptor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/unique_fd.hpp"

namespace pelago::context {

// The path to write to, made canonical, when it lies strictly below one of
// `roots` (each resolved too); none otherwise. The parent folder must exist;
// a symbolic link as the last component counts by its target (a dangling one is refused). Write to the returned path without following links.
std::optional<std::filesystem::path> file_write_target(const std::filesystem::path& requested,
                                                       const std::vector<std::filesystem::path>& roots);

// A write's place judged as it will be written: its folder opened once and
// judged as opened (where that descriptor leads, not what the path names a
// moment later), the file's name in it, and the canonical path judged.
struct OpenedTarget {
    platform::UniqueFd folder;
    std::string name;
    std::filesystem::path path;
};
// As file_write_target, then the folder opened and judged again: none when
// what was opened is not the folder judged (swapped meanwhile, gone).
std::optional<OpenedTarget> open_write_target(const std::filesystem::path& requested,
                                              const std::vector<std::filesystem::path>& roots);
// Opens `folder`, a canonical path judged before: none when what opens is not
// that folder (one of its folders made a link since, or gone).
std::optional<platform::UniqueFd> open_judged_folder(const std::filesystem::path& folder);

// The folder a save dialog opens in, so that the place it proposes is one a
// write is allowed to: the first of `roots` that is a folder; when none is,
// the first that can be made is made (a user without any of them gets a
// Downloads folder). Empty when none exists and none can be made.
std::filesystem::path save_start_folder(const std::vector<std::filesystem::path>& roots);

}  // namespace pelago::context
