// The theme the mail page last showed, kept in the data folder (`theme`,
// owner-only, checked as opened like every file there) so that the next start
// draws its window and our starting page in it before any page has loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/ui.hpp"

namespace pelago {

// "light" or "dark"; none for any other name.
std::optional<platform::Theme> theme_named(std::string_view name);

// What was kept in `data_dir`; light (the page's own default) when nothing
// of ours is kept there.
platform::Theme read_kept_theme(const std::filesystem::path& data_dir);

// Keeps `theme` for the next start; the error text when it could not.
std::optional<std::string> keep_theme(const std::filesystem::path& data_dir, platform::Theme theme);

}  // namespace pelago
