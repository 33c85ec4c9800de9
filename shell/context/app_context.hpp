// The application context: everything the shell knows about itself without
// reading a file, made once at start-up on the context-creation thread and
// only read afterwards.
#pragma once

#include <optional>
#include <string_view>

#include "shell/context/capabilities.hpp"
#include "shell/context/config.hpp"
#include "shell/platform/ui.hpp"

namespace pelago::context {

struct AppContext {
    Config config;
    CapabilityData capabilities;
};

AppContext build_app_context();

// The app origin's files: the asset bundle by its serving rule.
std::optional<platform::Asset> app_asset(std::string_view path);

}  // namespace pelago::context
