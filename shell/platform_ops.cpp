/*
 * Carries out the commands a web view sends through the script bridge, using the native window,
 * the shell's services and the save jobs, and answers each through `reply`, sometimes later from a
 * callback. Saving takes two steps: "plugin:dialog|save" opens and judges the chosen folder and
 * records it in `confirmed_saves_` under the judged path. A later "plugin:fs|write_file" for that
 * path takes the record out and starts a job on `saves_`, fed either by the page's bytes or by a
 * fetch from the own server's /api/ with the window's cookies. `bounds_` keeps each child view's
 * rectangle, and `pending_update_` holds what a check found until an install uses it. Bad
 * arguments throw `BadArgs`, which ends in an "invalid args" reply.
 */
#include "shell/platform_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "shell/context/file_scope.hpp"
#include "shell/platform/http_client.hpp"

namespace pelago {

using nlohmann::json;

namespace {

// Thrown by the argument readers; its text follows "invalid args for command X: " in the reply.
struct BadArgs {
    std::string text;
};

// Refuses a missing key, a non-object `args` and any non-string value, so {"url": 5} gives
// "argument url must be a string"; an empty string passes.
std::string str(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        throw BadArgs{std::string("argument ") + key + " must be a string"};
    return args[key].get<std::string>();
}

// Any JSON number, integer or not, is read as a double; a string such as "5" is refused.
double num(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number())
        throw BadArgs{std::string("argument ") + key + " must be a number"};
    return args[key].get<double>();
}

// An optional switch: on only when given as true.
bool flag(const json& args, const char* key) {
    // A string "true" or the number 1 leaves the switch off.
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// `url` as the address of a file of our own server's API (its origin, a
// path under /api/), rebuilt on `own_origin`; none for any other.
std::optional<std::string> own_api_address(const std::string& url, const std::string& own_origin) {
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    auto origin = context::origin_of(url);
    // With no own origin known, every address is refused.
    if (!origin || own_origin.empty() || *origin != own_origin) return std::nullopt;
    const auto scheme_end = url.find("://") + 3;
    const auto path_at = url.find('/', scheme_end);
    if (path_at == std::string::npos) return std::nullopt;
    // No name or password before the host, and nothing but the host and port.
    if (url.substr(scheme_end, path_at - scheme_end).find('@') != std::string::npos) return std::nullopt;
    std::string rest = url.substr(path_at);
    // The fragment is dropped, but the query stays in `rest` and goes onto the rebuilt address:
    // "…/api/f?id=3#x" is checked as "/api/f" and returned as own_origin + "/api/f?id=3".
    rest = rest.substr(0, rest.find('#'));
    const std::string path = rest.substr(0, rest.find('?'));
    // Refusing "/." catches "/api/../x" and "/api/.hidden". Refusing backslashes and any percent
    // sign leaves no encoded way out of /api/.
    if (!path.starts_with("/api/") || path.find("/.") != std::string::npos || path.find('\\') != std::string::npos ||
        path.find('%') != std::string::npos)
        return std::nullopt;
    return own_origin + rest;
}

// What our server's refusal says: its error text, else its status.
std::string refusal_of(const std::string& body, long status) {
    // Parsing without exceptions turns a body that is not JSON, such as an HTML error page, into a
    // non-object, so it falls through to the status text.
    json reply = json::parse(body, nullptr, false);
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string() && !reply["error"].get<std::string>().empty())
        return reply["error"].get<std::string>();
    // For example, a 503 with no usable error text reads "…refused the file (HTTP 503)."
    return "Pelago Mail's service refused the file (HTTP " + std::to_string(status) + ").";
}

// Fetches a file of our own server for a save, handing its bytes on.
std::optional<platform::SaveFailure> fetch(const std::string& address, const std::string& cookies,
                                           const platform::SaveSource::Put& put, std::atomic<std::uint64_t>& total,
                                           const std::atomic<bool>& stop) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Only a non-empty cookie header is sent.
    if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
    std::uint64_t announced = 0;
    bool known = false;
    std::uint64_t came = 0;
    auto r = platform::http_get_streamed(
        address, headers,
        [&](std::string_view piece) {
            // A false from `put` is handed back to the streaming client. `came` counts only the
            // pieces `put` accepted.
            if (!put(piece)) return false;
            came += piece.size();
            return true;
        },
        [&](std::uint64_t n) {
            // A size the server announces sets both the job's progress total and the length the
            // end check compares against.
            known = true;
            announced = n;
            total = n;
        },
        stop);
    // A status of 0 is taken as no answer at all, with the reason in `r.error`.
    if (r.status == 0) return platform::SaveFailure{"Pelago Mail's service did not answer: " + r.error};
    // Any status but 200 fails with the server's own refusal text and keeps the status for the
    // page.
    if (r.status != 200) return platform::SaveFailure{refusal_of(r.body, r.status), false, r.status};
    // Even a 200 fails when the transfer reported an error or came short: 1000 bytes announced and
    // 600 received counts as stopped. Without an announced size, only an error can fail it here.
    if (!r.error.empty() || (known && came != announced))
        return platform::SaveFailure{"the file stopped coming from Pelago Mail's service" +
                                     (r.error.empty() ? std::string() : ": " + r.error)};
    return std::nullopt;
}

// A write is possible only when some capability entry grants the file-write scope; no entries
// means no file can be written.
bool in_file_scope(const std::vector<context::CapabilityEntry>& entries) {
    for (const auto& e : entries)
        if (e.scope == context::file_write_scope) return true;
    return false;
}

}  // namespace

void PlatformOps::handle(const std::string& command, const json& args, platform::Window& window,
                         const std::string& webview, const std::vector<context::CapabilityEntry>& entries,
                         const Reply& reply, CallBytes bytes) {
    // Only `BadArgs` is caught here, so any other exception leaves this method.
    try {
        if (command == "plugin:menu|popup") {
            // An empty array is allowed and pops up a menu with no entries.
            if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
                throw BadArgs{"argument items must be an array"};
            std::vector<platform::MenuEntry> entries_;
            for (const auto& it : args["items"]) {
                if (!it.is_object()) throw BadArgs{"every item must be an object"};
                platform::MenuEntry e;
                // A "predefined" key makes the entry predefined even when it also has an id. Its
                // id becomes the kind's name and its text stays empty.
                if (it.contains("predefined")) {
                    e.predefined = str(it, "predefined");
                    static const std::vector<std::string> kinds = {"Undo", "Redo", "Cut", "Copy", "Paste",
                                                                   "SelectAll", "Separator"};
                    if (std::find(kinds.begin(), kinds.end(), e.predefined) == kinds.end())
                        throw BadArgs{"unknown predefined item " + e.predefined};
                    e.id = e.predefined;
                } else {
                    e.id = str(it, "id");
                    e.text = str(it, "text");
                    // A non-boolean "enabled" is ignored, and the item stays enabled.
                    if (it.contains("enabled") && it["enabled"].is_boolean()) e.enabled = it["enabled"].get<bool>();
                }
                entries_.push_back(std::move(e));
            }
            // The menu answers later, so `reply` is held by value. A dismissed menu answers null,
            // which the page script treats as no choice.
            window.popup_menu(webview, entries_, [reply](std::optional<std::string> chosen) {
                reply(true, chosen ? json(*chosen) : json(nullptr));
            });
            return;
        }
        if (command == "plugin:webview|create_webview") {
            std::string label = str(args, "label");
            platform::Rect r{num(args, "x"), num(args, "y"), num(args, "width"), num(args, "height")};
            std::string url = str(args, "url");
            // Our own pages join the shell page's web process; any other
            // origin (the sibling's web app) keeps a process of its own. So
            // does a transient view (unloaded whenever it is hidden): its
            // process ends with its page, and nothing it used stays behind.
            auto origin = context::origin_of(url);
            bool transient = flag(args, "transient");
            // Shared only when the URL parses, its origin equals a non-empty own origin, and the
            // view is not transient; otherwise the view gets its own process.
            auto process = origin && !transient && !services_.own_origin.empty() && *origin == services_.own_origin
                               ? platform::Window::ChildProcess::Shared
                               : platform::Window::ChildProcess::Own;
            if (auto err = window.create_child(label, url, r, process)) return reply(false, json(*err));
            // The rectangle is recorded only after the view was created.
            bounds_[label] = r;
            return reply(true, nullptr);
        }
        if (command == "plugin:webview|set_webview_position" || command == "plugin:webview|set_webview_size") {
            std::string label = str(args, "label");
            // Starting from the last rectangle lets a move keep the size and a resize keep the
            // place: {10,20,300,200} moved to (0,0) stays 300 by 200.
            platform::Rect r = bounds_[label];
            if (command.ends_with("position")) {
                r.x = num(args, "x");
                r.y = num(args, "y");
            } else {
                r.width = num(args, "width");
                r.height = num(args, "height");
            }
            if (!window.set_child_bounds(label, r)) return reply(false, json("no web view labelled " + label));
            bounds_[label] = r;
            return reply(true, nullptr);
        }
        if (command == "plugin:webview|webview_show" || command == "plugin:webview|webview_hide") {
            std::string label = str(args, "label");
            // A hidden view asked to unload gives its page's memory back.
            bool unload = command.ends_with("hide") && flag(args, "unload");
            if (!(unload ? window.unload_child(label) : window.set_child_visible(label, command.ends_with("show"))))
                return reply(false, json("no web view labelled " + label));
            return reply(true, nullptr);
        }
        if (command == "plugin:window|start_dragging") {
            window.start_dragging();
            return reply(true, nullptr);
        }
        if (command == "plugin:window|internal_toggle_maximize" || command == "plugin:window|toggle_maximize") {
            window.toggle_maximize();
            return reply(true, nullptr);
        }
        if (command == "plugin:window|is_maximized") return reply(true, json(window.is_maximized()));
        if (command == "plugin:window|minimize") {
            window.minimize();
            return reply(true, nullptr);
        }
        if (command == "plugin:window|close") {
            window.close();
            return reply(true, nullptr);
        }
        if (command == "plugin:opener|open_url") {
            std::string url = str(args, "url");
            // The address must pass the shell's rule before the services get it.
            if (!context::url_open_allowed(url)) return reply(false, json("Not allowed to open url " + url));
            if (auto err = services_.open_url(url)) return reply(false, json(*err));
            return reply(true, nullptr);
        }
        if (command == "plugin:fs|write_file") {
            std::string path = str(args, "path");
            std::optional<std::filesystem::path> target;
            // The path is resolved only when the caller holds the file scope; otherwise `target`
            // stays empty and the reply is "forbidden path".
            if (in_file_scope(entries)) target = context::file_write_target(path, services_.write_folders());
            if (!target) return reply(false, json("forbidden path: " + path));
            // The presence of "url" chooses the fetch, even when bytes came with the call; a
            // non-string url throws `BadArgs`.
            const bool from_server = args.is_object() && args.contains("url");
            std::optional<std::string> address;
            if (from_server) {
                address = own_api_address(str(args, "url"), services_.own_origin);
                if (!address) return reply(false, json("not saved: only files of Pelago Mail's own service are fetched"));
            } else {
                // Bytes must arrive on a descriptor that is not a stream.
                if (bytes.fd.get() < 0)
                    return reply(false, json("invalid args for command " + command +
                                             ": the file's bytes must come as bytes"));
                if (auto why = platform::not_a_stream(bytes.fd.get())) return reply(false, json("not saved: " + *why));
            }
            // The record comes from the save dialog, keyed by the judged path. Erasing it before
            // the job starts lets one dialog choice allow one write; a second write to the same
            // path needs the dialog again.
            auto confirmed = confirmed_saves_.find(*target);
            if (confirmed == confirmed_saves_.end())
                return reply(false, json("not saved: " + path + " was not chosen in the save dialog"));
            // The folder judged as the dialog closed, held since: the file
            // lands there whatever its path names now.
            platform::SaveTarget destination{std::move(confirmed->second.folder), confirmed->second.name};
            confirmed_saves_.erase(confirmed);
            // A failure reaches the page as {message, cancelled?, status?}, for example {message:
            // "…", status: 404}.
            auto done = [reply](std::optional<platform::SaveFailure> failure) {
                if (!failure) return reply(true, nullptr);
                json why{{"message", failure->text}};
                if (failure->cancelled) why["cancelled"] = true;
                if (failure->status != 0) why["status"] = failure->status;
                reply(false, why);
            };
            // The job is keyed by the view and the call's serial.
            platform::SaveJobs::Key key{webview, bytes.serial};
            if (!from_server) {
                platform::SaveSource source;
                source.stream = std::move(bytes.fd);
                source.size = bytes.size;
                saves_.start(std::move(key), std::move(destination), std::move(source), std::move(bytes.progress), done);
                return;
            }
            // The check is made only when the shell supplies one.
            if (services_.own_server_up && !services_.own_server_up())
                return done(platform::SaveFailure{"Pelago Mail's service is not running; try again once it has started."});
            // With the page's own session: the cookies its request would carry.
            auto held = std::make_shared<platform::SaveTarget>(std::move(destination));
            window.cookie_header(*address, [this, key = std::move(key), held, address = *address, done,
                                            progress = std::move(bytes.progress)](std::string cookies) mutable {
                platform::SaveSource source;
                // The fetch runs later inside the save job, with the address and cookies captured
                // by value.
                source.produce = [address, cookies](const platform::SaveSource::Put& put,
                                                    std::atomic<std::uint64_t>& total,
                                                    const std::atomic<bool>& stop) { return fetch(address, cookies, put, total, stop); };
                saves_.start(std::move(key), std::move(*held), std::move(source), std::move(progress), done);
            });
            return;
        }
        if (command == "plugin:notification|show" || command == "plugin:notification|notify") {
            // Options are read either under "options" or at the top level. The title is required,
            // and a missing or non-string body becomes "".
            const json& o = args.is_object() && args.contains("options") ? args["options"] : args;
            std::string title = str(o, "title");
            std::string body = o.is_object() && o.contains("body") && o["body"].is_string() ? o["body"].get<std::string>() : "";
            if (auto err = services_.notify(title, body)) return reply(false, json(*err));
            return reply(true, nullptr);
        }
        if (command == "plugin:dialog|save") {
            // Missing or non-object options count as empty.
            const json o = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                                      : json::object();
            std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
            std::string suggested =
                o.contains("defaultPath") && o["defaultPath"].is_string() ? o["defaultPath"].get<std::string>() : "";
            auto folders = services_.write_folders();
            // The dialog proposes only a place the write will take: a suggested
            // folder outside the user folders gives way to one of them.
            if (std::filesystem::path s(suggested); s.is_absolute() && !context::file_write_target(s, folders))
                suggested = s.filename().string();
            window.save_dialog(title, suggested, context::save_start_folder(folders).string(),
                               [this, reply](std::optional<std::string> path) {
                                   // A cancelled dialog is a success that answers null, not an
                                   // error.
                                   if (!path) return reply(true, json(nullptr));
                                   // The limit is measured in bytes of the file name alone, not
                                   // the whole path.
                                   if (std::filesystem::path(*path).filename().native().size() > platform::kFileNameLimit)
                                       return reply(false, json("not saved: the file's name is longer than a name can be (" +
                                                                std::to_string(platform::kFileNameLimit) +
                                                                " bytes); choose a shorter one"));
                                   // Refused now, not once the bytes have come; the
                                   // folder is opened and judged once, here.
                                   auto target = context::open_write_target(*path, services_.write_folders());
                                   if (!target) return reply(false, json("forbidden path: " + *path));
                                   const auto judged = target->path;
                                   confirmed_saves_.insert_or_assign(judged, std::move(*target));
                                   reply(true, json(*path));
                               });
            return;
        }
        if (command == "plugin:updater|check") {
            // The result holds either an error text or an optional update.
            auto r = check_for_update(services_.updater);
            if (auto* err = std::get_if<std::string>(&r)) return reply(false, json(*err));
            pending_update_ = std::get<std::optional<Update>>(r);
            // A check that finds nothing also clears any update found earlier.
            if (!pending_update_) return reply(true, nullptr);
            return reply(true, json{{"version", pending_update_->version}, {"currentVersion", services_.updater.current_version}});
        }
        if (command == "plugin:updater|download_and_install" || command == "plugin:updater|install") {
            // Install needs a check that found an update. The update is cleared only after a
            // successful install, so a failed one can be retried.
            if (!pending_update_) return reply(false, json("no update has been found"));
            if (auto err = install_update(services_.updater, *pending_update_, services_.base_dir))
                return reply(false, json(*err));
            pending_update_.reset();
            return reply(true, nullptr);
        }
        if (command == "plugin:process|restart") {
            // The restart hook runs before the close is asked; the page may still hold the close,
            // as `Window::close` describes.
            if (services_.restart) services_.restart();
            window.close();
            return reply(true, nullptr);
        }
        // Permission is always reported granted. The page script turns "prompt" answers into
        // "default" and keeps the rest.
        if (command == "plugin:notification|request_permission" || command == "plugin:notification|permission_state")
            return reply(true, json("granted"));
        if (command == "plugin:notification|is_permission_granted") return reply(true, json(true));
        // Any command not matched above ends here.
        reply(false, json(command + " is not available on this platform"));
    } catch (const BadArgs& e) {
        reply(false, json("invalid args for command " + command + ": " + e.text));
    }
}

}  // namespace pelago
