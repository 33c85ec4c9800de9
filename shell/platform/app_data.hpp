// Where things live on this machine: the running executable, the per-user
// roaming application-data folder (XDG data home) and the per-user
// configuration folder (XDG config home).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

// Full path of the running executable (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

// The application's resource folder. A Linux installation keeps its resources
// beside the executable, so there is no separate one: always none.
std::optional<std::filesystem::path> resource_dir();

// The user's data and cache folders by the rule of the XDG base folders:
// $XDG_DATA_HOME ($XDG_CACHE_HOME) when it is an absolute path (a relative
// one is ignored, never taken from the folder a program was started in),
// else $HOME/.local/share ($HOME/.cache) when HOME is absolute, else none.
// Everything the application keeps goes by these, its web engine's data too.
std::optional<std::filesystem::path> user_data_home();
std::optional<std::filesystem::path> user_cache_home();

// user_data_home()/<identifier>, else none.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>, else none.
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);

// A name of the folder `dir` that is UTF-8 text, for a library that keeps
// paths as text (the web engine, which drops a path that is not): `dir`
// itself when it is; else /proc/<pid>/fd/<n> of a descriptor of it that
// this process holds for as long as it runs, which this user's other
// processes follow to the same folder. None when neither names it.
std::optional<std::string> text_name_of_folder(const std::filesystem::path& dir);

// mkdir -p; the last folder is created owner-only (0700). Existing folders
// keep their mode. Returns false when the folder does not exist afterwards.
bool create_private_dirs(const std::filesystem::path& dir);

// The one rule for what the application keeps in its data folder, the
// folder itself included: an entry is used when it is this user's own and
// private, whichever link of this user's leads to it and however many names
// it has (a second name gives nobody else a way in while the owner and the
// mode say none). Another user's entry, a link another user made, or one
// others could open is refused; so is anything on a file system that cannot
// keep owners or modes, which is named as the cause.
enum class EntryKind { Folder, File };

struct EntryVerdict {
    enum class Why {
        None,             // used
        Missing,          // nothing there (not a refusal for a file)
        AnotherUsers,     // owned by `owner`
        OpenToOthers,     // group or others have a way in, and it is not ours to close
        ForeignLink,      // a link (on the way) that another user made
        LinkToNothing,    // a link of ours whose end is missing (`target`)
        WrongKind,        // a file where a folder belongs, or anything but a regular file
        CannotKeepModes,  // the file system (`fs_type`) keeps no owners or modes
        Unreachable,      // cannot be looked at (`error`)
    };
    Why why = Why::None;
    uid_t owner = 0;
    bool second_name = false;  // a file with other names
    std::string target;        // LinkToNothing: where the link leads
    std::string fs_type;       // CannotKeepModes: as the mount table names it
    int error = 0;             // Unreachable, or Missing when it could not be made
    bool used() const { return why == Why::None; }
};

// Opens the entry at `path` by the rule and answers the descriptor (-1 when
// refused or missing, with the verdict saying why). A folder is opened
// read-only; a file with `flags` (O_CREAT makes a missing one, owner-only,
// at its own name; never at the end of a link). With `tighten`, an entry of
// ours reached by its own name, and for a file its only name, that others
// could open is made owner-only first, as a chmod would (what is inside a
// folder is judged entry by entry).
UniqueFd open_own_entry(const std::filesystem::path& path, EntryKind kind, int flags, EntryVerdict& verdict,
                        bool tighten = true);

// The rule's verdict on `path` without using it (a file is not created).
EntryVerdict judge_entry(const std::filesystem::path& path, EntryKind kind, bool tighten = true);

// A refusal as the user reads it: which entry, why, and what to do about
// it; and the command that mends it where there is one, exactly as it is to
// be typed (a path in it may hold a line break or a run of spaces, which a
// page must show and copy as they are).
struct Refusal {
    Refusal(std::string why = {}, std::string mend = {}) : reason(std::move(why)), command(std::move(mend)) {}
    std::string reason;
    std::string command;
    // Both as one text, for a log or a page that shows no command apart.
    std::string text() const { return command.empty() ? reason : reason + " " + command; }
    bool operator==(const Refusal&) const = default;
};

// What the user reads for a refused entry. `subject` names it as the
// sentence's start ("The data folder", "The file"). An entry of another
// person's (see person_of) is said to be theirs; only one of root's, of a
// system account or of an account this system does not know gets the
// command that takes it back.
Refusal entry_refusal(std::string_view subject, const std::filesystem::path& path, EntryKind kind,
                      const EntryVerdict& verdict);
// entry_refusal(...).text()
std::string refusal_text(std::string_view subject, const std::filesystem::path& path, EntryKind kind,
                         const EntryVerdict& verdict);

// The account name of the person `uid` is, none where it is no person's: a
// person's account is one the system knows in the range it gives people
// (UID_MIN to UID_MAX in /etc/login.defs, 1000 to 60000 where it says
// nothing); root, system accounts and numbers without an account are not.
std::optional<std::string> person_of(uid_t uid);

// Makes `dir`, an entry of a folder of ours, an owner-only folder of ours,
// by the rule above (not tightened). What another user made there, one of
// their links, or a folder others could reach is moved aside (to
// `<name>.not-ours-<random>`) for a new folder: whatever was put in it stays
// out of our way, and nothing of ours goes in. The new folder is made first:
// where none of ours alone can be made, what is there stays where it is and
// nothing is left aside. Answers what went wrong, empty when the folder is
// ours alone.
std::string make_own_private_subdir(const std::filesystem::path& dir);

// Opens `file` with `flags` (O_CLOEXEC added; O_CREAT makes it owner-only)
// by the rule above for a file. Any other file is closed and -1 answered,
// errno EPERM.
int open_own_private_file(const std::filesystem::path& file, int flags);

}  // namespace pelago::platform
