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

// Makes `dir`, an entry of a folder of ours, an owner-only folder of ours,
// checked on the opened folder. What another user made there, a link, or a
// folder others could reach is moved aside (to `<name>.not-ours-<random>`)
// and a new folder made: whatever was put in it stays out of our way, and
// nothing of ours goes in. Answers what went wrong, empty when the folder
// is ours alone.
std::string make_own_private_subdir(const std::filesystem::path& dir);

// Opens `file` with `flags` (O_NOFOLLOW and O_CLOEXEC added; O_CREAT makes
// it owner-only) and checks the opened file: a regular file of ours with no
// other name (a hard link would let its other name be read). It is made
// owner-only. Any other file is closed and -1 answered, errno EPERM.
int open_own_private_file(const std::filesystem::path& file, int flags);

}  // namespace pelago::platform
