// Where things live on this machine: the running executable, the per-user
// roaming application-data folder (XDG data home) and the per-user
// configuration folder (XDG config home).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelago::platform {

// Full path of the running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

// The application's resource folder. A Linux installation keeps its resources
// beside the executable, so there is no separate one: always none.
std::optional<std::filesystem::path> resource_dir();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier> when HOME is absolute, else none.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>, else none.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);

// mkdir -p; the last folder is created owner-only (0700). Existing folders
// keep their mode. Returns false when the folder does not exist afterwards.
bool create_private_dirs(const std::filesystem::path& dir);

enum class DirOwnership { Private, Missing, Foreign };
// For an existing folder owned by this user: makes it owner-only (0700) and
// answers Private. A folder of another user is left alone (Foreign): nothing
// of ours belongs in it.
DirOwnership make_own_dir_private(const std::filesystem::path& dir);

}  // namespace pelago::platform
