// XDG base directories: only absolute values count, as the XDG rules say.
#include "shell/platform/app_data.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <glib.h>

#include "shell/platform/random.hpp"
#include "shell/platform/syscalls.hpp"

namespace pelago::platform {

namespace {

constexpr int kMaxLinks = 16;

// The file system the device holds, as the mount table names it ("" when unknown).
std::string file_system_type(dev_t dev) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [tags] - type source options
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        unsigned major = 0, minor = 0;
        const auto dash = line.find(" - ");
        if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2 || makedev(major, minor) != dev ||
            dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

// File systems that show every file with the owner and mode of the mount.
bool keeps_owners_and_modes(const std::string& type) {
    static constexpr std::string_view kNone[] = {"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
                                                 "cifs", "smb3", "smbfs"};
    for (auto none : kNone)
        if (type == none) return false;
    return true;
}

UniqueFd refuse_owner(EntryVerdict& verdict, const struct stat& st) {
    const std::string type = file_system_type(st.st_dev);
    if (!keeps_owners_and_modes(type)) {
        verdict.why = EntryVerdict::Why::CannotKeepModes;
        verdict.fs_type = type;
    } else {
        verdict.why = EntryVerdict::Why::AnotherUsers;
        verdict.owner = st.st_uid;
    }
    return UniqueFd();
}

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    return std::to_string(uid);
}

// UID_MIN and UID_MAX as /etc/login.defs sets them, else their defaults.
std::pair<uid_t, uid_t> person_uid_range() {
    uid_t min = 1000, max = 60000;
    std::ifstream defs("/etc/login.defs");
    std::string line;
    while (std::getline(defs, line)) {
        std::istringstream fields(line);
        std::string key;
        unsigned long value = 0;
        if (!(fields >> key >> value)) continue;
        if (key == "UID_MIN") min = static_cast<uid_t>(value);
        if (key == "UID_MAX") max = static_cast<uid_t>(value);
    }
    return {min, max};
}

// The length of the bidirectional control (an embedding, override, isolate
// or mark) that starts `raw` at `i`, in UTF-8; 0 when none does. Shown as it
// is, one in a path reorders the words after it (a folder named to make a
// sentence read backwards).
std::size_t bidi_control_at(std::string_view raw, std::size_t i) {
    auto byte = [&](std::size_t k) { return k < raw.size() ? static_cast<unsigned char>(raw[k]) : 0u; };
    if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) return 2;  // U+061C
    if (byte(i) != 0xE2) return 0;
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;  // U+200E/F, U+202A-E
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;                                  // U+2066-9
    return 0;
}

bool holds_bidi_control(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (bidi_control_at(raw, i) != 0) return true;
    return false;
}

// A path as a sentence shows it: as it is, unless it holds a bidirectional
// control; then each is spelled out (<U+202E>) and the path set apart from
// the sentence (between U+2068 and U+2069), so nothing in it reorders what
// is said around it.
std::string shown_path(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (!holds_bidi_control(raw)) return raw;
    std::string out = "\u2068";
    for (std::size_t i = 0; i < raw.size();) {
        if (const std::size_t n = bidi_control_at(raw, i)) {
            const gunichar c = g_utf8_get_char(raw.data() + i);
            char code[16];
            std::snprintf(code, sizeof code, "<U+%04X>", c);
            out += code;
            i += n;
        } else {
            out += raw[i++];
        }
    }
    return out + "\u2069";
}

// For a command the user may paste into a shell, naming the path exactly. A
// path whose bytes are not UTF-8 cannot be shown as they are (a page draws
// them as U+FFFD, which names another path), nor one holding a bidirectional
// control (the command would read reordered), so its bytes are written out
// escaped: $'...', which bash, zsh and ksh read.
std::string shell_quoted(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    if (g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr) && !holds_bidi_control(raw)) {
        out = "'";
        for (char c : raw) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    static constexpr char hex[] = "0123456789abcdef";
    out = "$'";
    for (unsigned char c : raw) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + "'";
}

std::string what_of(const std::filesystem::path& dir) { return "The folder " + shown_path(dir); }

std::string random_suffix() {
    unsigned char bytes[6];
    fill_random(std::as_writable_bytes(std::span(bytes)));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> resource_dir() { return std::nullopt; }

std::optional<std::filesystem::path> user_data_home() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return *x;
    if (auto h = absolute_env("HOME")) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_cache_home() {
    if (auto x = absolute_env("XDG_CACHE_HOME")) return *x;
    if (auto h = absolute_env("HOME")) return *h / ".cache";
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    if (auto base = user_data_home()) return *base / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
    if (auto x = absolute_env("XDG_CONFIG_HOME")) return *x / identifier;
    if (auto h = absolute_env("HOME")) return *h / ".config" / identifier;
    return std::nullopt;
}

std::optional<std::string> text_name_of_folder(const std::filesystem::path& dir) {
    const std::string& raw = dir.native();
    if (g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return raw;
    // Kept open for as long as the process runs: the name lives as long.
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string name = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::stat(name.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        ::close(fd);
        return std::nullopt;
    }
    return name;
}

bool create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(dir, ec);
}

UniqueFd open_own_entry(const std::filesystem::path& path, EntryKind kind, int flags, EntryVerdict& verdict,
                        bool tighten) {
    using Why = EntryVerdict::Why;
    verdict = {};
    const bool folder = kind == EntryKind::Folder;
    auto refuse = [&](Why why, int error = 0) {
        verdict.why = why;
        verdict.error = error;
        return UniqueFd();
    };

    // Links are followed one by one, each judged: the user's own may lead
    // anywhere, another user's leads nowhere of ours.
    std::filesystem::path at = path;
    bool through_link = false;
    bool missing = false;
    struct stat st{};
    for (int hops = 0;; ++hops) {
        if (::lstat(at.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT && through_link) {
                verdict.target = at.string();
                return refuse(Why::LinkToNothing);
            }
            if (err != ENOENT) return refuse(Why::Unreachable, err);
            if (folder || (flags & O_CREAT) == 0) return refuse(Why::Missing);
            missing = true;
            break;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (st.st_uid != ::geteuid()) {
            verdict.owner = st.st_uid;
            return refuse(Why::ForeignLink);
        }
        std::error_code ec;
        auto next = std::filesystem::read_symlink(at, ec);
        if (ec || hops == kMaxLinks) return refuse(Why::Unreachable, ec ? ec.value() : ELOOP);
        at = next.is_absolute() ? next : at.parent_path() / next;
        through_link = true;
    }
    // Another user's entry is judged without opening it: it may not open.
    if (!missing && st.st_uid != ::geteuid()) return refuse_owner(verdict, st);
    if (!missing && (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return refuse(Why::WrongKind);

    const int open_flags = (folder ? O_RDONLY | O_DIRECTORY : flags) | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(at.c_str(), open_flags, 0600));
    if (fd.get() < 0) return refuse(Why::Unreachable, errno);
    if (::fstat(fd.get(), &st) != 0) return refuse(Why::Unreachable, errno);
    // As opened: what was looked at above may have been swapped meanwhile.
    if (st.st_uid != ::geteuid()) return refuse_owner(verdict, st);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return refuse(Why::WrongKind);
    verdict.second_name = !folder && st.st_nlink > 1;
    if ((st.st_mode & 077) == 0) return fd;

    // Closing it to others is ours to do only where this name is its only
    // way in: through a link or a second name, whoever set it so may mean it.
    if (!tighten || through_link || verdict.second_name) {
        const std::string type = file_system_type(st.st_dev);
        if (!keeps_owners_and_modes(type)) {
            verdict.fs_type = type;
            return refuse(Why::CannotKeepModes);
        }
        return refuse(Why::OpenToOthers);
    }
    if (sys::calls().fchmod(fd.get(), folder ? 0700 : 0600) != 0 || ::fstat(fd.get(), &st) != 0 ||
        (st.st_mode & 077) != 0) {
        verdict.fs_type = file_system_type(st.st_dev);
        return refuse(Why::CannotKeepModes);
    }
    return fd;
}

EntryVerdict judge_entry(const std::filesystem::path& path, EntryKind kind, bool tighten) {
    EntryVerdict verdict;
    // Non-blocking: a pipe in a file's place is refused, not waited on.
    (void)open_own_entry(path, kind, O_RDONLY | O_NONBLOCK, verdict, tighten);
    return verdict;
}

std::optional<std::string> person_of(uid_t uid) {
    const auto [min, max] = person_uid_range();
    if (uid < min || uid > max) return std::nullopt;
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_name[0] == '\0')
        return std::nullopt;
    return std::string(found->pw_name);
}

Refusal entry_refusal(std::string_view subject, const std::filesystem::path& path, EntryKind kind,
                      const EntryVerdict& verdict) {
    using Why = EntryVerdict::Why;
    const bool folder = kind == EntryKind::Folder;
    const std::string what = std::string(subject) + " " + shown_path(path);
    switch (verdict.why) {
        case Why::None:
            return {};
        case Why::Missing:
            return {what + " is not there and cannot be made."};
        case Why::AnotherUsers:
            // Another person's is theirs: no command takes it from them.
            if (auto person = person_of(verdict.owner)) {
                return {what + " belongs to " + *person + ", another person who uses this computer, so Pelago Mail "
                        "does not use it, nor offers to take it from them. Move it away, or ask " + *person +
                        " for what in it is yours."};
            }
            return {what + " belongs to another user (" + user_name(verdict.owner) +
                        "), so Pelago Mail does not use it. If it is not yours, move it away; if it is (copied with "
                        "sudo, say), make it yours again:",
                    std::string("sudo chown ") + (folder ? "-RH " : "") + user_name(::geteuid()) + ": " +
                        shell_quoted(path)};
        case Why::OpenToOthers:
            return {what + " is open to other users" + (verdict.second_name ? " and has another name" : "") +
                        ", so Pelago Mail does not use it. Make it yours alone:",
                    std::string("chmod ") + (folder ? "700 " : "600 ") + shell_quoted(path)};
        case Why::ForeignLink:
            return {what + " is a link another user made (" + user_name(verdict.owner) +
                    "), so Pelago Mail does not follow it. Move the link away."};
        case Why::LinkToNothing:
            return {what + " leads to " + shown_path(verdict.target) +
                    ", which is not there (is its disk mounted?), so Pelago Mail does not use it."};
        case Why::WrongKind:
            return {what + (folder ? " is not a folder" : " is not a regular file") +
                    ", so Pelago Mail does not use it. Move it away."};
        case Why::CannotKeepModes:
            return {what + " is on a file system that cannot keep owners or modes" +
                    (verdict.fs_type.empty() ? "" : " (" + verdict.fs_type + ")") +
                    ", so Pelago Mail cannot keep your mail private there. Keep the data folder on a Linux file "
                    "system (ext4, say), or mount this one with the options uid=" + std::to_string(::geteuid()) +
                    ",umask=077."};
        case Why::Unreachable:
            return {what + " cannot be opened (" + std::strerror(verdict.error) + "), so Pelago Mail does not use it."};
    }
    return {};
}

std::string refusal_text(std::string_view subject, const std::filesystem::path& path, EntryKind kind,
                         const EntryVerdict& verdict) {
    return entry_refusal(subject, path, kind, verdict).text();
}

std::string make_own_private_subdir(const std::filesystem::path& dir) {
    using Why = EntryVerdict::Why;
    constexpr std::string_view kSubject = "The folder";
    // Not tightened: what others could put in it while it was open stays theirs.
    EntryVerdict found = judge_entry(dir, EntryKind::Folder, false);
    if (found.used()) return {};
    // Nothing made here could be ours alone either: refused as it is.
    if (found.why == Why::CannotKeepModes || found.why == Why::Unreachable)
        return refusal_text(kSubject, dir, EntryKind::Folder, found);
    // The new folder is made and judged before anything moves: where none of
    // ours alone can be made, what is there stays, and nothing is left aside.
    auto fresh = dir;
    fresh += ".new-" + random_suffix();
    if (sys::calls().mkdir(fresh.c_str(), 0700) != 0)
        return what_of(dir) + " cannot be made (" + std::strerror(errno) + ").";
    if (EntryVerdict made = judge_entry(fresh, EntryKind::Folder); !made.used()) {
        ::rmdir(fresh.c_str());
        return refusal_text(kSubject, dir, EntryKind::Folder, made);
    }
    if (found.why != Why::Missing) {
        auto aside = dir;
        aside += ".not-ours-" + random_suffix();
        if (sys::calls().rename(dir.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            ::rmdir(fresh.c_str());
            return what_of(dir) + " is not a folder of this user alone and cannot be moved aside (" +
                   std::strerror(err) + "): move it away, then start again.";
        }
    }
    if (sys::calls().rename(fresh.c_str(), dir.c_str()) != 0) {
        const int err = errno;
        ::rmdir(fresh.c_str());
        // Another start of ours made it meanwhile.
        if (!judge_entry(dir, EntryKind::Folder, false).used())
            return what_of(dir) + " cannot be made (" + std::strerror(err) + ").";
    }
    return {};
}

int open_own_private_file(const std::filesystem::path& file, int flags) {
    EntryVerdict verdict;
    UniqueFd fd = open_own_entry(file, EntryKind::File, flags, verdict);
    if (verdict.used()) return fd.release();
    using Why = EntryVerdict::Why;
    errno = verdict.why == Why::Missing ? ENOENT : verdict.why == Why::Unreachable ? verdict.error : EPERM;
    return -1;
}

}  // namespace pelago::platform
