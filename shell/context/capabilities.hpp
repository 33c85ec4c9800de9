// Capability data and the access rule for pages' calls: which command may be
// called from which origin in which web view. Deny by default: a command no
// entry names, or a caller no entry matches, is refused before anything runs,
// with "Command <name> not allowed by ACL".
//
// Two capabilities produce every entry. The shell capability grants the seven
// window, notification and report commands and the platform operations to our
// own pages: the shell page from the app origin in the `main` web view, and
// the pages of the API server in `pelago-content` and `ai-content`. The
// master-key capability grants the three key commands to the `pelago-content`
// web view alone, and only at the API server's origin: those commands hand
// out the set-up token and replace the master key, so no other page of the
// window may reach them. The mail page's own commands (the theme it shows,
// the pixels of its view) go to `pelago-content` alone in the same way.
//
// Both label tests must hold: the web view's label must match the entry's
// web-view patterns (the window pattern "main" would admit every view of the
// window). A page of the API origin passes only when its document was served
// by the API server this start launched: the port's owner at call time proves
// nothing about who served the page.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context/config.hpp"

namespace pelago::context {

// Where the calling document came from, as the web process saw it.
struct Caller {
    std::string window_label;   // "main"
    std::string webview_label;  // "main", "pelago-content", "ai-content", ...
    std::string page_uri;       // the calling frame's own document address
    bool served_by_our_server = false;  // the document carried this start's page proof
};

inline constexpr std::string_view app_origin = "pelago://app";
inline constexpr int file_write_scope = 1;

struct CapabilityEntry {
    bool local = false;        // a page of the app origin
    std::string remote_origin; // else: scheme://host:port, matches every path under it
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<int> scope;
    bool needs_proof = false;  // the API origin: the document must prove our server
};

class CapabilityData {
public:
    explicit CapabilityData(const Config& config);

    // The admitting entries, or none when the call is refused.
    std::optional<std::vector<CapabilityEntry>> admit(std::string_view command, const Caller& caller) const;

    std::size_t command_count() const { return allowed_.size(); }
    bool names(std::string_view command) const { return allowed_.count(std::string(command)) != 0; }

private:
    std::map<std::string, std::vector<CapabilityEntry>> allowed_;
};

// "Command <name> not allowed by ACL"
std::string refusal_text(std::string_view command);

// scheme://host:port of an http(s) address with the default port written out,
// "pelago://app" for the app origin; none for anything else (about:, data:,
// blob:, file:, an address that does not parse).
std::optional<std::string> origin_of(std::string_view uri);

// The URL-open scope: mailto:, tel:, http:// and https:// addresses only.
bool url_open_allowed(std::string_view url);

}  // namespace pelago::context
