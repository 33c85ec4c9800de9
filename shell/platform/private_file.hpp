// Files that must survive a failure (the key file, the set-up token, the boot
// log, the process records, a file a page saves): the new content goes to a
// new owner-only file in the same folder, is flushed, and is renamed over the
// old one; then the folder is flushed. A failed write leaves the old file as
// it was and no new file behind, and a reader holding the old file open keeps
// reading the old content. Where the file system offers unnamed files
// (O_TMPFILE), the new file has no name until its content is flushed, so even
// a process killed mid-write leaves nothing behind; elsewhere (FAT) it has a
// name of its own from the start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelago::platform {

// How the new file's mode is held. Required: a mode change that fails fails
// the write (the data folder, which is refused on file systems without
// modes). WhereKept: a file system that keeps no modes (FAT, exFAT: a USB
// stick) refuses the change, and the write goes on with the modes it gives.
enum class ModeRule { Required, WhereKept };

// Puts the content into the new file, given open for writing; an error
// abandons the write.
using FileFill = std::function<std::error_code(int fd)>;
// Asked once the content is flushed, right before the new file takes the
// old one's place: an error abandons the write even now.
using BeforeRename = std::function<std::error_code()>;

// Empty on success, else the error of the step that failed (nothing changed).
// The new file has exactly `mode` (owner-only bits; the umask plays no part)
// where the file system keeps modes. The new file's name, until the rename,
// is short and fixed in length, so a target of the longest name the folder
// takes can still be written.
std::error_code replace_private_file(const std::filesystem::path& file, const FileFill& fill, unsigned mode,
                                     ModeRule rule, const BeforeRename& before_rename = {});
std::error_code replace_private_file(const std::filesystem::path& file, std::string_view content,
                                     unsigned mode = 0600);
// The same for the file `name` in the folder `dir` (a descriptor of it): the
// new file is made, and takes the old one's place, in that very folder,
// whatever its path has come to name meanwhile.
std::error_code replace_private_file_at(int dir, const std::string& name, const FileFill& fill, unsigned mode,
                                        ModeRule rule, const BeforeRename& before_rename = {});

// Opens the folder `dir` for replace_private_file_at: for reading where its
// modes allow (so it can be flushed), else as a bare handle.
int open_folder(const std::filesystem::path& dir);

// Writes all of `content`, a short write continued and an interruption retried.
std::error_code write_all(int fd, std::string_view content);

}  // namespace pelago::platform
