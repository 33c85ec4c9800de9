#include "shell/context/file_scope.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pelago::context {

namespace fs = std::filesystem;

namespace {

bool strictly_below(const fs::path& inner, const fs::path& root) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *i != *r) return false;
    }
    return i != inner.end();
}

}  // namespace

std::optional<fs::path> file_write_target(const fs::path& requested, const std::vector<fs::path>& roots) {
    if (!requested.is_absolute() || !requested.has_filename()) return std::nullopt;
    std::error_code ec;
    fs::path target;
    if (fs::is_symlink(fs::symlink_status(requested, ec))) {
        // A link is followed to where it points, which must itself be inside;
        // a dangling one is refused, as its target cannot be judged.
        target = fs::canonical(requested, ec);
        if (ec) return std::nullopt;
    } else {
        const fs::path name = requested.filename();
        if (name == "." || name == "..") return std::nullopt;
        fs::path parent = fs::canonical(requested.parent_path(), ec);
        if (ec) return std::nullopt;
        target = parent / name;
    }
    for (const auto& root : roots) {
        if (root.empty()) continue;
        fs::path canonical_root = fs::canonical(root, ec);
        if (ec) continue;
        if (strictly_below(target, canonical_root)) return target;
    }
    return std::nullopt;
}

std::optional<platform::UniqueFd> open_judged_folder(const fs::path& folder) {
    // Readable where its modes allow (so the write can flush it), else a bare handle.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::UniqueFd held(fd);
    // Where the descriptor leads is judged, not the path: a folder of the
    // path swapped for a link since leads elsewhere.
    std::error_code ec;
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || opened != folder) return std::nullopt;
    return held;
}

std::optional<OpenedTarget> open_write_target(const fs::path& requested, const std::vector<fs::path>& roots) {
    auto judged = file_write_target(requested, roots);
    if (!judged) return std::nullopt;
    auto folder = open_judged_folder(judged->parent_path());
    if (!folder) return std::nullopt;
    return OpenedTarget{std::move(*folder), judged->filename().string(), *judged};
}

fs::path save_start_folder(const std::vector<fs::path>& roots) {
    std::error_code ec;
    for (const auto& root : roots) {
        if (!root.empty() && root.is_absolute() && fs::is_directory(root, ec)) return root;
    }
    for (const auto& root : roots) {
        if (root.empty() || !root.is_absolute()) continue;
        fs::create_directories(root, ec);
        if (!ec && fs::is_directory(root, ec)) return root;
    }
    return {};
}

}  // namespace pelago::context
