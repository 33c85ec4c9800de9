// The desktop platform: display, event loop, the app origin's page files,
// the window with its web views, and the script bridge that carries pages'
// calls to the shell. Only ui.cpp and the web-process extension see GTK and
// WebKitGTK.
//
// Bridge: a web-process extension binds the bridge into a frame only when
// that frame's own document comes from an admitted origin, and sends every
// call with the calling frame's current address, read natively in the web
// process at the moment of the call. The address a page could report about
// itself, or the view's current address, never decides anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/app_data.hpp"
#include "shell/platform/unique_fd.hpp"
#include "shell/platform/window.hpp"

namespace pelago::platform {

struct BridgeCall {
    std::string window_label;
    std::string webview_label;
    std::string page_uri;     // the calling frame's document address; empty
                              // when the document's security origin differs
    // The document was served by the API server this start launched (it
    // answered the web process's challenge with this start's page proof).
    bool served_by_our_server = false;
    std::string command;
    std::string args_json;    // the arguments as the page serialised them
    // A file's bytes, when the call carries them: the socket they come
    // through, and how many the page announced.
    UniqueFd bytes;
    std::uint64_t bytes_size = 0;
    // A save (a call with bytes, or one the page tracks): its serial in the
    // calling view, which a cancel names; 0 for any other call.
    std::uint64_t serial = 0;
    // Tells the calling page how far the save has come (saves only; on the
    // loop; `total` 0 while unknown).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Answers the page's promise; the first answer counts. A call dropped
    // unanswered is rejected with "call dropped".
    std::function<void(bool ok, const std::string& json)> reply;
};

struct Asset {
    std::string bytes;
    std::string mime;
};

// The look the user chose in the mail page. What the window draws before any
// page has (its background, a view's before its first frame, our pages shown
// in a view's place) is in it, so a start never flashes the other one.
enum class Theme { Light, Dark };

struct UiSettings {
    // Origins whose frames get the bridge: "pelago://app", the API origin, ...
    std::vector<std::string> bridge_origins;
    // JSON objects handed to the app origin's pages and to the API origin's
    // pages as the bridge's `config`.
    std::string app_page_config = "{}";
    std::string api_page_config = "{}";
    // Documents of this origin must prove they came from our server, with
    // this start's page-proof key (see the web-process extension).
    std::string proof_origin;
    std::string page_proof_key;
    // The origins our views are set to show besides the API origin (the
    // sibling's, the development host's): where one is on this machine, as
    // in a test or development set-up, requests may go there. No other
    // address on this machine is ever asked (see the web-process extension).
    std::vector<std::string> view_origins;
    std::filesystem::path extension_dir;
    // The window's cookies are kept here between starts (see cookie_store.hpp).
    std::filesystem::path cookie_file;
    // The app origin's files by URL path (percent-decoded); served to the
    // `main` view alone.
    std::function<std::optional<Asset>(std::string_view path)> app_assets;
    // scheme://host:port of an address (the access rule's reading), none for
    // an address without one. Each view's top frame keeps to the origin it
    // was created at: the `main` view to the app origin, never navigating
    // after the shell page, a child view to its first address's origin.
    std::function<std::optional<std::string>(std::string_view uri)> origin_of;
    // Whether `uri` is on this machine at an origin no view may ask (see
    // view_origins): a navigation there, of any frame, is refused before it
    // leaves, as the web-process extension cancels every other request there.
    std::function<bool(std::string_view uri)> refused_local;
    // The same rule as the engine's content rule list (JSON; see
    // context::local_rule_list), given to every view: it holds for every
    // load the engine makes, WebSockets and preconnects included, which the
    // web-process extension's request hook never sees. The hook stays as a
    // second layer.
    std::string local_rules;
    std::function<void(BridgeCall)> on_call;
    // The page of view `webview_label` cancelled its save `serial`.
    std::function<void(const std::string& webview_label, std::uint64_t serial)> on_cancel;
    // Saves still under way, and how many ended without their file so far:
    // closing the window with one running asks the user whether to wait for
    // it or cancel it (see cancel_saves).
    std::function<std::pair<std::size_t, std::uint64_t>()> saves;
    std::function<void()> cancel_saves;
    // A view of proof_origin showing our page that says its server could not
    // start asked for its own page again (that page's Try Again).
    std::function<void()> on_retry_start;
    // The theme last kept (see Ui::set_theme).
    Theme theme = Theme::Light;
};

struct WindowSettings {
    std::string label;
    std::string page;   // relative to the app origin
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
    bool decorated = true;
    std::string user_agent;
    // App-origin path of the window's icon image; the window gets it at the
    // sizes task switchers and docks ask for. Empty: the toolkit's default.
    std::string icon;
    // The child web view whose page is asked before the window closes (it may
    // hold writing the user has not saved). Empty: none is asked.
    std::string asked_at_close;
    // The child web view that keys typed as the window starts are held for
    // (the mail page, whose lock or set-up field has the focus); shown
    // another view before its page loaded, they are dropped. Empty: none are held.
    std::string keys_for;
};

// ExitRequested: the window goes; CloseHeld: the page asked before the close
// kept the window (the user goes on writing); Exit: the loop has stopped.
enum class LoopEvent { ExitRequested, CloseHeld, Exit };

class Ui {
public:
    // Opens the display; the error text when there is none.
    static std::unique_ptr<Ui> create(UiSettings settings, std::string& error);
    virtual ~Ui() = default;

    // The window's own web view shows app-origin `page`; the window stays
    // hidden until its show().
    virtual Window* build_window(const WindowSettings& settings, std::string& error) = 0;

    // Runs `ready` on the loop, then the loop until the last window closed;
    // `on_event` sees the exit request, a close the page held, and, after the
    // loop stopped, Exit.
    virtual int run(const std::function<void()>& ready, const std::function<void(LoopEvent)>& on_event) = 0;
    // Runs `fn` on the loop soon, before pending page messages; callable
    // from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // An exit signal: the window closes as at the session's end (see
    // Window::close_for_session_end); without a window the loop ends.
    virtual void end_session() = 0;

    // Whether pages may send requests to proof_origin (our server holds its
    // port). Closed at the start: every web process, present or later,
    // cancels such a request before it leaves.
    virtual void set_proof_origin_open(bool open) = 0;
    // Another program holds proof_origin's port: every child view of that
    // origin is unloaded and none is loaded there again, and the `main`
    // view's page gets the event "pelago:port-in-use".
    virtual void close_proof_origin() = 0;
    // The host gave up starting proof_origin's server: its views that wait
    // for it show our page saying so, with `what` (plain text, and the
    // command apart), and a Try Again that brings on_retry_start; they say
    // "starting" again from then. A refusal the server itself answers a page
    // of proof_origin (an X-Pelago-Refusal header) is shown in that page's
    // place on the same page of ours, whose Try Again loads the page again.
    virtual void show_start_failure(const Refusal& what) = 0;
    // The mail page now shows `theme`: views made and our pages shown from
    // now on draw in it.
    virtual void set_theme(Theme theme) = 0;
};

}  // namespace pelago::platform
