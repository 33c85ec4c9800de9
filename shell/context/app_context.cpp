/*
 * Builds the shell's read-only context from the loaded configuration and the capability table made
 * from it, and answers app-origin file requests from the embedded bundle. Each served file gets a
 * media type guessed from the bundle key that serve() matched.
 */
#include "shell/context/app_context.hpp"

#include <cstddef>
#include <string>

#include "shell/context/asset_bundle.hpp"

namespace pelago::context {

namespace {

// The suffix test is case-sensitive, so ".PNG" falls through to application/octet-stream. Because
// app_asset passes the matched key rather than the requested path, a request for "/" served as
// "/index.html" comes back as text/html.
std::string mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    if (ends(".webp")) return "image/webp";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

AppContext build_app_context() {
    Config config = load_config();
    CapabilityData caps(config);
    return AppContext{std::move(config), std::move(caps)};
}

std::optional<platform::Asset> app_asset(std::string_view path) {
    auto found = AssetBundle::embedded().serve(path);
    if (!found) return std::nullopt;
    return platform::Asset{std::move(found->second), mime_for(found->first)};
}

}  // namespace pelago::context
