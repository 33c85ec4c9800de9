// The 142 granted names: the twelve own commands and the platform operations the
// pages may use, written "plugin:<facility>|<operation>".
#include "shell/context/capabilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>

namespace pelago::context {

namespace {

// Each is granted to the app-origin page in the "main" web view, and to the API and dev origins in
// the two content views.
const char* const kShellOwn[] = {
    "close_window", "is_window_maximized", "log_frontend_error", "minimize_window",
    "request_notification_permission", "show_notification", "toggle_maximize_window",
};

// These are granted without a local entry and only to the "pelago-content" web view, for every
// remote origin the constructor lists. The app page and "ai-content" are refused them.
const char* const kMasterKey[] = {"clear_master_key", "get_setup_token", "set_master_key"};

// The mail page tells the shell the theme it shows: only it has the switch;
// and it alone asks for its own pixels (Link Protection, for its message
// frame and compose): no other page has a reason to read what the view shows.
const char* const kMailPage[] = {"capture_view", "set_theme"};

// Each (name, op) pair becomes the granted command "plugin:<name>|<op>" in the constructor.
struct Facility {
    const char* name;
    std::vector<const char*> ops;
};

// The list is built once, on the first call, and only read afterwards.
const std::vector<Facility>& platform_operations() {
    static const std::vector<Facility> f = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "platform_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                  "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                  "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                  "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                  "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"create_webview", "get_all_webviews", "internal_toggle_devtools", "set_webview_position",
                     "set_webview_size", "webview_hide", "webview_position", "webview_show", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                    "scale_factor", "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize",
                    "unmaximize"}},
        {"dialog", {"save"}},
        {"fs", {"open", "write", "write_file"}},
        {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                          "register_action_types", "register_listener", "remove_active", "request_permission",
                          "show"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"process", {"restart"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    return f;
}

// Granted twice by the shell capability; the second triple changes nothing.
const char* const kTwice[] = {
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:notification|request_permission", "plugin:notification|show", "plugin:window|is_maximized",
};

bool glob_matches(const std::string& pattern, const std::string& text) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool any_matches(const std::vector<std::string>& patterns, const std::string& text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_matches(p, text); });
}

// Goes byte by byte through std::tolower on unsigned values, so a negative char is never passed to
// it.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::string> origin_of(std::string_view uri) {
    auto sep = uri.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(uri.substr(0, sep));
    std::string_view rest = uri.substr(sep + 3);
    // The authority ends at the first "/", "?" or "#", so a query or fragment never reaches the
    // host.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (scheme == "pelago") {
        // Only the host "app", in any case, maps to app_origin; any other pelago host has no
        // origin.
        if (lower(authority) == "app") return std::string(app_origin);
        return std::nullopt;
    }
    int default_port;
    if (scheme == "http") default_port = 80;
    else if (scheme == "https") default_port = 443;
    else return std::nullopt;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host;
    std::string_view port;
    // A bracketed IPv6 literal keeps its brackets in the host. After "]", only ":port" or nothing
    // is accepted.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // Without brackets the first colon splits host from port. An unbracketed IPv6 address
        // therefore leaves colons in the port text, and the digit check refuses it.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    long p = default_port;
    if (!port.empty()) {
        // The limit of five digits keeps std::stol from overflowing. The range check then refuses
        // values such as "0" and "99999".
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        p = std::stol(std::string(port));
        if (p < 1 || p > 65535) return std::nullopt;
    }
    return scheme + "://" + lower(host) + ":" + std::to_string(p);
}

bool url_open_allowed(std::string_view url) {
    static const std::vector<std::string> allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    // Control characters and blanks never belong in an address handed to the system.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return any_matches(allow, std::string(url));
}

CapabilityData::CapabilityData(const Config& config) {
    // Contexts in their fixed order: local, the API server, the dev host.
    std::vector<std::string> remote = {*origin_of(config.api_origin() + "/")};
    if (!config.dev_origin.empty())
        if (auto dev = origin_of(config.dev_origin)) remote.push_back(*dev);

    // The shell page is the app origin's only page, and only in `main`.
    auto grant = [&](const std::string& command, bool with_local, std::vector<std::string> windows,
                     std::vector<std::string> webviews, std::optional<int> scope) {
        // Repeated grants append to the same command's list, which is how the kTwice names end up
        // with duplicate entries.
        auto& list = allowed_[command];
        // The local entry keeps the given window patterns, and its web view is fixed to "main".
        if (with_local) list.push_back({true, {}, windows, {"main"}, scope});
        for (std::size_t i = 0; i < remote.size(); ++i)
            list.push_back({false, remote[i], windows, webviews, scope, /*needs_proof=*/i == 0});
    };

    const std::vector<std::string> shell_views = {"ai-content", "pelago-content"};
    for (const char* c : kShellOwn) grant(c, true, {"main"}, shell_views, std::nullopt);
    for (const auto& f : platform_operations()) {
        for (const char* op : f.ops) {
            std::string name = std::string("plugin:") + f.name + "|" + op;
            std::optional<int> scope;
            // Only fs operations carry a scope. It travels with the admitted entries to the
            // handler of the call.
            if (std::string_view(f.name) == "fs") scope = file_write_scope;
            grant(name, true, {"main"}, shell_views, scope);
        }
    }
    // Every name here was already granted above, so this adds a second, identical local and remote
    // entry set, and admit returns both.
    for (const char* c : kTwice) grant(c, true, {"main"}, shell_views, std::nullopt);
    // The app origin is not a context of this capability.
    for (const char* c : kMasterKey) grant(c, false, {}, {"pelago-content"}, std::nullopt);
    for (const char* c : kMailPage) grant(c, false, {}, {"pelago-content"}, std::nullopt);
}

std::optional<std::vector<CapabilityEntry>> CapabilityData::admit(std::string_view command,
                                                                   const Caller& caller) const {
    auto it = allowed_.find(std::string(command));
    if (it == allowed_.end()) return std::nullopt;
    auto origin = origin_of(caller.page_uri);
    // A page whose address has no origin (about:, data:, blob:, or an address that does not parse)
    // is refused for every command.
    if (!origin) return std::nullopt;
    const bool local = *origin == app_origin;
    std::vector<CapabilityEntry> kept;
    for (const auto& e : it->second) {
        // A local caller matches only local entries. A remote caller needs an exact match with the
        // normalized origin string.
        bool context_ok = local ? e.local : (!e.local && e.remote_origin == *origin);
        // Proof is checked per entry. An API-origin page without the proof is refused, while a
        // dev-origin page calling the same command can still pass.
        if (!context_ok || (e.needs_proof && !caller.served_by_our_server)) continue;
        // An empty window list admits any window. An empty web-view list admits nothing, because
        // any_matches over no patterns is false.
        bool window_ok = e.window_patterns.empty() || any_matches(e.window_patterns, caller.window_label);
        if (window_ok && any_matches(e.webview_patterns, caller.webview_label)) kept.push_back(e);
    }
    // An empty result becomes nullopt, so route_call sees one form of refusal whether or not the
    // command is named.
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace pelago::context
