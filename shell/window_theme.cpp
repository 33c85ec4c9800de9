/*
 * Keeps and reads the window theme as a small owner-only file, `theme`, in the data folder. The
 * file holds exactly "light" or "dark". Reading falls back to light on any failure. Keeping
 * refuses a data folder that fails its ownership check.
 */
#include "shell/window_theme.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "shell/platform/app_data.hpp"
#include "shell/platform/private_file.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago {

namespace {

constexpr const char* kThemeFile = "theme";

}  // namespace

std::optional<platform::Theme> theme_named(std::string_view name) {
    if (name == "light") return platform::Theme::Light;
    if (name == "dark") return platform::Theme::Dark;
    return std::nullopt;
}

platform::Theme read_kept_theme(const std::filesystem::path& data_dir) {
    if (!platform::judge_entry(data_dir, platform::EntryKind::Folder).used()) return platform::Theme::Light;
    platform::UniqueFd fd(platform::open_own_private_file(data_dir / kThemeFile, O_RDONLY));
    if (fd.get() < 0) return platform::Theme::Light;
    // Reads at most 8 bytes in a single read. The text must match a name exactly, so "dark\n" or
    // "Dark" also give light.
    char text[8] = {};
    ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n <= 0) return platform::Theme::Light;
    return theme_named(std::string_view(text, static_cast<std::size_t>(n))).value_or(platform::Theme::Light);
}

std::optional<std::string> keep_theme(const std::filesystem::path& data_dir, platform::Theme theme) {
    if (!platform::create_private_dirs(data_dir) ||
        !platform::judge_entry(data_dir, platform::EntryKind::Folder).used())
        return "the data folder is not ours alone";
    // Written with no newline, so that it matches the exact comparison in theme_named.
    if (auto error = platform::replace_private_file(data_dir / kThemeFile, theme == platform::Theme::Dark ? "dark" : "light"))
        return "the theme was not kept: " + error.message();
    return std::nullopt;
}

}  // namespace pelago
