// GTK 3 + WebKitGTK 4.1 form of the desktop platform. Every signal handler
// runs its body through guard_callback, so no exception crosses GLib.
//
// Layout: the window holds an outer GtkOverlay whose main child is an inner
// GtkOverlay, whose main child in turn is the window's own web view; child web
// views are overlay children of the inner overlay placed by its
// "get-child-position" signal, so they never add to the window's minimum size.
// The outer overlay carries the resize bands above every web view.
//
// Views stay where the shell put them: the `main` view loads the shell page
// and nothing after it; pelago:// content goes to the `main` view only; a
// child view's top frame keeps to its home origin; no page opens a window;
// a response that would become a download is refused, and so is every
// download a page starts (pages save through the save dialog and the file
// plugin instead). A site that cannot be reached shows a page of ours, at its
// own address. No load of any view reaches this machine but at the origins
// our views show: the engine's own content rule list says so for every kind
// of load, behind the web-process extension's request hook.
//
// The window is shown only once it is sized and placed, and keys typed as it
// starts are held for the mail page (held_keys.cpp).
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gio/gunixfdlist.h>

#include "shell/panic.hpp"
#include "shell/platform/app_data.hpp"
#include "shell/platform/gtk_ui.hpp"
#include "shell/startup_trace.hpp"

namespace pelago::platform {

namespace gtk {

// The footprint a web process is measured against: it releases caches past
// 22 % of it (88 MB) and collects garbage and returns free pages past 28 %
// (112 MB). The mail page idles at about 80 MB, so an idle process is left alone.
constexpr guint kWebProcessMemoryMb = 400;

// Answers a bridge call once; an unanswered call is rejected when dropped.
struct PendingReply {
    WebKitUserMessage* message;
    bool answered = false;
    explicit PendingReply(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    void answer(bool ok, const std::string& json) {
        if (answered) return;
        answered = true;
        WebKitUserMessage* r = webkit_user_message_new("pelago:reply", g_variant_new("(bs)", ok, json.c_str()));
        webkit_user_message_send_reply(message, r);
    }
    ~PendingReply() {
        answer(false, "\"call dropped\"");
        g_object_unref(message);
    }
};

// --- what persists at our origins ---------------------------------------------

// Our pages use no service worker, and a worker registered at our origin by a
// document that once ran there (a page of a program that held the port) would
// sit in front of our server at every later start and add its own script to
// our proven pages. So none runs: the engine's switch is off in every view,
// the registrations and Cache Storage of earlier runs are removed before the
// first view loads, and the web-process extension cancels any load of a
// worker's script. The other stores a foreign document can write at our
// origin (IndexedDB, local storage) hold data that our pages read as data,
// never as code, and the HTTP cache is off with the document-viewer model.
constexpr WebKitWebsiteDataTypes kWorkerData =
    WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);

void forbid_service_workers(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* f = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(f), "ServiceWorkers") == 0)
            webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
    webkit_feature_list_unref(features);
}

// Waits (running the loop) until the engine has removed them: the clear is
// done in the network process, which a view loading at once would race.
// Only once the context has a view: WebKitGTK 2.50 crashes on a website data
// call made before.
void clear_worker_data(WebKitWebContext* ctx) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(ctx);
    bool done = false;
    webkit_website_data_manager_clear(
        data, kWorkerData, 0, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer flag) {
            GError* err = nullptr;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, &err)) {
                g_warning("service worker data not cleared: %s", err != nullptr ? err->message : "unknown error");
                g_clear_error(&err);
            }
            *static_cast<bool*>(flag) = true;
        },
        &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// --- what views may reach on this machine -------------------------------------

// The engine compiles a content rule list into a file of a store folder and
// reads it from there; once read, the list lives on without the file. So it
// is compiled once per start in a private folder of its own, which goes once
// the list is read: nothing is left behind, and no earlier run's list is
// ever taken for this one's. Runs the loop until the engine has answered.
WebKitUserContentFilter* compile_rule_list(const std::string& json, std::string& error) {
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("pelago-rules-XXXXXX", &err);
    if (dir == nullptr) {
        error = err != nullptr ? err->message : "no temporary folder";
        g_clear_error(&err);
        return nullptr;
    }
    struct Outcome {
        bool done = false;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    } outcome;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
    GBytes* bytes = g_bytes_new(json.data(), json.size());
    webkit_user_content_filter_store_save(
        store, "local-addresses", bytes, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
            auto* o = static_cast<Outcome*>(p);
            GError* e = nullptr;
            o->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), res, &e);
            if (o->filter == nullptr) o->error = e != nullptr ? e->message : "not compiled";
            g_clear_error(&e);
            o->done = true;
        },
        &outcome);
    while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
    g_bytes_unref(bytes);
    g_object_unref(store);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    g_free(dir);
    error = outcome.error;
    return outcome.filter;
}

// <base>/<program>, where the engine keeps its data by default, as a path
// it can keep: it keeps paths as UTF-8 text, and puts its data in a folder
// of that name under whatever folder the process runs in when the base's
// bytes are not UTF-8 (a Latin-1 folder name). Such a folder is made here,
// owner-only, and named by a name that is UTF-8.
std::string engine_folder(const char* base) {
    const char* program = g_get_prgname();  // the toolkit names it after the executable
    const std::filesystem::path dir = std::filesystem::path(base) / (program != nullptr ? program : "pelago");
    if (g_utf8_validate(dir.c_str(), -1, nullptr)) return dir.native();
    std::optional<std::string> name;
    if (create_private_dirs(dir)) name = text_name_of_folder(dir);
    if (!name)
        panic("Pelago Mail cannot name the folder " + dir.string() +
              " to the web engine, which would keep your pages' data elsewhere. Give the folder a name that is UTF-8 text.");
    return *name;
}

// Resize bands: an undecorated window gets no resize frame from most window
// managers, so thin transparent strips along its edges hand a primary-button
// press to the window manager as a resize from that edge. Corners are larger,
// as they are hard to hit.
constexpr int kEdgeBand = 6;
constexpr int kCornerBand = 12;

struct BandPlace {
    GdkWindowEdge edge;
    GtkAlign halign, valign;
    const char* cursor;
};

// Edges first: the corners added later lie above them.
constexpr BandPlace kBands[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

// The background of the mail page and of our pages (starting.html) in each
// theme.
constexpr GdkRGBA kLightBackground{0xe8 / 255.0, 0xe2 / 255.0, 0xd5 / 255.0, 1.0};
constexpr GdkRGBA kDarkBackground{0x0b / 255.0, 0x15 / 255.0, 0x30 / 255.0, 1.0};

// The window icon's sizes: a task switcher's, and a dock's at single and
// double scale.
constexpr int kIconSizes[] = {32, 128, 256};

// The icon at each of kIconSizes, scaled from one image; none when the image
// does not decode.
GList* icon_list(const Asset& image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // A failed write closes the loader itself.
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.bytes.data()), image.bytes.size(),
                                      nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* source = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GList* icons = nullptr;
    if (source != nullptr) {
        for (int size : kIconSizes)
            icons = g_list_append(icons, gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER));
    }
    g_object_unref(loader);
    return icons;
}

// --- the app origin's files -------------------------------------------------

void serve_app_file(WebKitURISchemeRequest* request, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    guard_callback([&] {
        gchar* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
        std::string path = decoded != nullptr ? decoded : "";
        g_free(decoded);
        std::optional<Asset> asset;
        WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
        const bool main_view = asking != nullptr && g_strcmp0(label_of(asking), kMainLabel) == 0;
        if (main_view && ui->settings().app_assets) asset = ui->settings().app_assets(path);
        if (!asset) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(asset->bytes.size()), asset->mime.c_str());
        g_object_unref(in);
        g_bytes_unref(bytes);
    });
}

// --- where views may go -------------------------------------------------------

// Per view: its home origin, and for `main` whether the shell page has
// committed (after which it never navigates).
struct ViewPlace {
    std::string home;
    bool settled = false;
};

ViewPlace* place_of(WebKitWebView* view) {
    return static_cast<ViewPlace*>(g_object_get_data(G_OBJECT(view), "pelago-place"));
}

bool navigation_allowed(GtkUi& ui, WebKitWebView* view, const char* uri) {
    ViewPlace* place = place_of(view);
    if (place == nullptr || uri == nullptr) return false;
    // Refused here, not left to the extension: a top frame whose navigation
    // the extension cancels is left on a blank page.
    if (ui.settings().refused_local && ui.settings().refused_local(uri)) return false;
    auto origin = ui.settings().origin_of ? ui.settings().origin_of(uri) : std::nullopt;
    const bool app = origin && *origin == kAppOrigin;
    if (g_strcmp0(label_of(view), kMainLabel) == 0) return !place->settled && app;
    // Any frame of a child view: never the app origin. Which frame navigates
    // is not told here; the top frame's origin is held at its response.
    return !app;
}

bool top_frame_may_show(GtkUi& ui, WebKitWebView* view, const char* uri) {
    ViewPlace* place = place_of(view);
    if (place == nullptr || uri == nullptr || !ui.settings().origin_of) return false;
    auto origin = ui.settings().origin_of(uri);
    return origin && *origin == place->home;
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    char* disposition = nullptr;
    bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                      g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    bool allow = false;
    guard_callback([&] {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                allow = navigation_allowed(*ui, view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                allow = false;  // links for a new window go to the system through the bridge's opener
                break;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
                // What the engine would save rather than show is never saved.
                allow = webkit_response_policy_decision_is_mime_type_supported(d) && !is_attachment(response);
                if (allow && webkit_response_policy_decision_is_main_frame_main_resource(d))
                    allow = top_frame_may_show(*ui, view, webkit_uri_response_get_uri(response));
                break;
            }
            default:
                allow = false;
        }
    });
    if (allow) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Drops never navigate: in every frame of every view, a drop outside an
// editable field that no page handler took does nothing (the engine would
// load a dropped link or file in place of the page). Run in a world of its
// own, out of page scripts' reach.
constexpr const char* kDropGuard = R"JS((function () {
  function editable(node) {
    for (var n = node; n; n = n.parentNode) {
      if (n.nodeType === 1 && (n.isContentEditable || n.nodeName === 'INPUT' || n.nodeName === 'TEXTAREA')) return true;
    }
    return false;
  }
  function guard(e) { if (!editable(e.target)) e.preventDefault(); }
  window.addEventListener('dragover', guard);
  window.addEventListener('drop', guard);
})();)JS";

void add_drop_guard(WebKitWebView* view) {
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kDropGuard, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "pelago-guards",
        nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// A tooltip names what was under the pointer when the engine last hit-tested
// it, which it does a little after the pointer arrives: a quick click that
// opens something there (compose over the button that opened it) would have
// the button's tooltip drawn over what opened. As in browsers, no tooltip
// shows after a press until the pointer moves.
struct TooltipHold {
    bool held = false;
    double x = 0, y = 0;  // where the press was, on the screen
};

void hold_tooltips_after_press(WebKitWebView* view) {
    auto* hold = new TooltipHold;
    g_object_set_data_full(G_OBJECT(view), "pelago-tooltip-hold", hold, [](gpointer p) { delete static_cast<TooltipHold*>(p); });
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                         auto* h = static_cast<TooltipHold*>(p);
                         h->held = true;
                         h->x = e->x_root;
                         h->y = e->y_root;
                         return FALSE;
                     }),
                     hold);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer p) -> gboolean {
                         auto* h = static_cast<TooltipHold*>(p);
                         if (e->x_root != h->x || e->y_root != h->y) h->held = false;
                         return FALSE;
                     }),
                     hold);
    // Before the view's own handler, which would show the tooltip it holds.
    g_signal_connect(view, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* w, gint, gint, gboolean keyboard, GtkTooltip*, gpointer p) -> gboolean {
                         if (!keyboard && static_cast<TooltipHold*>(p)->held) g_signal_stop_emission_by_name(w, "query-tooltip");
                         return FALSE;
                     }),
                     hold);
}

// No file is written by the engine: a download a page starts is cancelled
// before it has a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                         webkit_download_cancel(d);
                         return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
}

// --- bridge calls -------------------------------------------------------------

// Tells the page how far a call's bytes have been written: the web process
// hands it to the call's progress listener.
void send_progress(WebKitWebView* view, guint64 serial, std::uint64_t done, std::uint64_t total) {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("pelago:progress", g_variant_new("(ttt)", serial, guint64(done), guint64(total))),
        nullptr, nullptr, nullptr);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    gboolean handled = FALSE;
    guard_callback([&] {
        const char* name = webkit_user_message_get_name(message);
        GVariant* params = webkit_user_message_get_parameters(message);
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "pelago-label"));
        // The page cancels a save of its own view.
        if (g_strcmp0(name, "pelago:cancel") == 0) {
            handled = TRUE;
            if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64) && ui->settings().on_cancel)
                ui->settings().on_cancel(label != nullptr ? label : "", g_variant_get_uint64(params));
            return;
        }
        // "pelago:invoke-bytes" carries the socket a file's bytes come
        // through, their size, and the serial its progress is told under;
        // "pelago:invoke-tracked" a serial alone (a save of bytes our server
        // holds).
        const bool with_bytes = g_strcmp0(name, "pelago:invoke-bytes") == 0;
        const bool tracked = with_bytes || g_strcmp0(name, "pelago:invoke-tracked") == 0;
        if (!tracked && g_strcmp0(name, "pelago:invoke") != 0) return;
        const GVariantType* shape = with_bytes ? G_VARIANT_TYPE("(sssbtt)")
                                    : tracked  ? G_VARIANT_TYPE("(sssbt)")
                                               : G_VARIANT_TYPE("(sssb)");
        if (params == nullptr || !g_variant_is_of_type(params, shape)) return;
        const char *command = nullptr, *args = nullptr, *uri = nullptr;
        gboolean proven = FALSE;
        guint64 serial = 0, size = 0;
        if (with_bytes) g_variant_get(params, "(&s&s&sbtt)", &command, &args, &uri, &proven, &serial, &size);
        else if (tracked) g_variant_get(params, "(&s&s&sbt)", &command, &args, &uri, &proven, &serial);
        else g_variant_get(params, "(&s&s&sb)", &command, &args, &uri, &proven);
        handled = TRUE;
        auto pending = std::make_shared<PendingReply>(message);
        BridgeCall call;
        call.window_label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "pelago-window"));
        call.webview_label = label;
        call.page_uri = uri;
        call.served_by_our_server = proven != FALSE;
        call.command = command;
        call.args_json = args;
        call.reply = [pending](bool ok, const std::string& json) { pending->answer(ok, json); };
        if (with_bytes) {
            GUnixFDList* fds = webkit_user_message_get_fd_list(message);
            if (fds != nullptr && g_unix_fd_list_get_length(fds) == 1)
                call.bytes = UniqueFd(g_unix_fd_list_get(fds, 0, nullptr));
            call.bytes_size = size;
        }
        if (tracked && serial != 0) {
            call.serial = serial;
            // Held while the save runs, so the page still hears of it.
            std::shared_ptr<WebKitWebView> held(WEBKIT_WEB_VIEW(g_object_ref(view)), [](WebKitWebView* v) { g_object_unref(v); });
            call.progress = [held, serial](std::uint64_t done, std::uint64_t total) {
                send_progress(held.get(), serial, done, total);
            };
        }
        if (ui->settings().on_call) ui->settings().on_call(std::move(call));
    });
    return handled;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (e->type == GDK_BUTTON_PRESS) w->keep_press_event(reinterpret_cast<GdkEvent*>(e));
    if (e->type == GDK_BUTTON_PRESS && e->button == 1) w->remember_press(e);
    return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer self) {
    if (e->button == 1) static_cast<GtkWindowImpl*>(self)->released();
    return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->pointer_moved(e);
    return FALSE;
}

void connect_pointer(GtkWidget* view, gpointer self) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), self);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), self);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), self);
}

// --- GtkUi -------------------------------------------------------------------

const GdkRGBA& GtkUi::undrawn_colour() const {
    return settings_.theme == Theme::Dark ? kDarkBackground : kLightBackground;
}

void GtkUi::setup_context() {
    // Our own context rather than the default one: memory-pressure settings
    // can only be given when a context is made. A web process whose footprint
    // passes them releases caches, then collects garbage and gives free pages
    // back, so a view that was left (the template editor, a PDF, a tab) does
    // not keep its memory until the system runs short. Nothing is ever killed.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.22);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.28);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
    // The engine's own data (local storage, its HSTS list) in the user's data
    // and cache folders found by the data folder's own rule (the toolkit's
    // would take a relative XDG_DATA_HOME from the folder the application was
    // started in), named to it by names it can keep. Without them (no HOME,
    // where the window can only say why it cannot start) nothing is kept.
    const auto data_home = user_data_home();
    const auto cache_home = user_cache_home();
    WebKitWebsiteDataManager* data = nullptr;
    if (data_home && cache_home) {
        const std::string data_dir = engine_folder(data_home->c_str());
        const std::string cache_dir = engine_folder(cache_home->c_str());
        data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                               "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    WebKitWebContext* ctx = context_;
    // The engine keeps the folder's path as UTF-8 text: a path that is not
    // would load no extension, and so give our pages no bridge.
    const auto extensions = text_name_of_folder(settings_.extension_dir);
    if (!extensions)
        panic("Pelago Mail cannot name its folder " + settings_.extension_dir.string() +
              " to the web engine. Move Pelago Mail to a folder whose name is UTF-8 text.");
    webkit_web_context_set_web_extensions_directory(ctx, extensions->c_str());
    hand_extension_data();
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_app_file, this, nullptr);
    g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    // Our pages are an application, not a browser: no back-forward page
    // cache, a small memory cache, and no spare web processes kept warm.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (!settings_.local_rules.empty()) {
        std::string error;
        local_filter_ = compile_rule_list(settings_.local_rules, error);
        // The request hook of the web-process extension still holds then;
        // WebSockets and preconnects to this machine do not pass it.
        if (local_filter_ == nullptr) g_warning("the rule list for local addresses was not compiled: %s", error.c_str());
    }
}

// What every web process started from now on gets: a process reads it once,
// at its start; later changes reach running ones as messages.
void GtkUi::hand_extension_data() {
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
    for (const auto& o : settings_.bridge_origins) g_variant_builder_add(&origins, "s", o.c_str());
    GVariantBuilder local;
    g_variant_builder_init(&local, G_VARIANT_TYPE("as"));
    for (const auto& o : settings_.view_origins) g_variant_builder_add(&local, "s", o.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new("(asssssbas)", &origins, settings_.app_page_config.c_str(),
                                settings_.api_page_config.c_str(), settings_.proof_origin.c_str(),
                                settings_.page_proof_key.c_str(), proof_open_ && !proof_closed_, &local));
}

void GtkUi::post(std::function<void()> fn) {
    // Above the default priority: a page's message waiting on the loop comes after.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            guard_callback([&] { (*static_cast<std::function<void()>*>(p))(); });
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkUi::end_session() {
    if (window_) window_->close_for_session_end();
    else if (gtk_main_level() > 0) gtk_main_quit();
}

WebKitWebView* GtkUi::new_view(const std::string& label, const std::string& home, WebKitWebView* related) {
    // Not webkit_web_view_new_with_related_view: that one also hands over the
    // related view's settings and user content; only the process is shared.
    auto* view = related != nullptr
                     ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr))
                     : WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    g_object_set_data_full(G_OBJECT(view), "pelago-label", g_strdup(label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), "pelago-place", new ViewPlace{home},
                           [](gpointer p) { delete static_cast<ViewPlace*>(p); });
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    add_drop_guard(view);
    if (local_filter_ != nullptr)
        webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), local_filter_);
    hold_tooltips_after_press(view);
    forbid_service_workers(webkit_web_view_get_settings(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_COMMITTED && g_strcmp0(label_of(v), kMainLabel) == 0)
                             place_of(v)->settled = true;
                         if (e != WEBKIT_LOAD_FINISHED) return;
                         std::string what = std::string("page-loaded:") +
                                            static_cast<const char*>(g_object_get_data(G_OBJECT(v), "pelago-label"));
                         trace_startup(what.c_str());
                     }),
                     nullptr);
    return view;
}

Window* GtkUi::build_window(const WindowSettings& s, std::string& error) {
    if (window_) {
        error = "a window labelled " + s.label + " already exists";
        return nullptr;
    }
    window_ = std::make_unique<GtkWindowImpl>(*this, s);
    return window_.get();
}

int GtkUi::run(const std::function<void()>& ready, const std::function<void(LoopEvent)>& handler) {
    on_event = handler;
    struct Ready {
        std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            guard_callback([&] { static_cast<Ready*>(p)->fn(); });
            return G_SOURCE_REMOVE;
        },
        new Ready{ready}, [](gpointer p) { delete static_cast<Ready*>(p); });
    gtk_main();
    guard_callback([&] {
        if (on_event) on_event(LoopEvent::Exit);
    });
    return 0;
}

// --- GtkWindowImpl -------------------------------------------------------------

GtkWindowImpl::GtkWindowImpl(GtkUi& ui, const WindowSettings& s)
    : ui_(ui), label_(s.label), asked_at_close_(s.asked_at_close) {
    keys_for_ = s.keys_for;
    holding_keys_ = !keys_for_.empty();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), s.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), s.decorated ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(s.width)),
                                static_cast<int>(std::lround(s.height)));
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(std::lround(s.min_width));
    geo.min_height = static_cast<int>(std::lround(s.min_height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (!s.icon.empty() && ui_.settings().app_assets) {
        if (auto image = ui_.settings().app_assets(s.icon)) {
            GList* icons = icon_list(*image);
            gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
            g_list_free_full(icons, g_object_unref);
        }
    }

    // Until the first page draws (seconds on a cold start of a loaded
    // machine) the window shows this, not the toolkit's light grey.
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&ui_.undrawn_colour());
    const std::string undrawn = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, undrawn.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* outer = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), outer);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(outer), overlay_);
    if (!s.decorated) add_resize_bands(outer);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);

    WebKitWebView* view = ui_.new_view(s.label, kAppOrigin);
    g_object_set_data_full(G_OBJECT(view), "pelago-window", g_strdup(label_.c_str()), g_free);
    WebKitSettings* ws = webkit_web_view_get_settings(view);
    if (!s.user_agent.empty()) webkit_settings_set_user_agent(ws, s.user_agent.c_str());
    connect_pointer(GTK_WIDGET(view), this);
    // Before the shell page's first frame, as the window around it.
    webkit_web_view_set_background_color(view, &ui_.undrawn_colour());
    main_view_ = GTK_WIDGET(view);
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view));

    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    for (const char* signal : {"key-press-event", "key-release-event"}) {
        g_signal_connect(window_, signal, G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer self) -> gboolean {
                             gboolean taken = FALSE;
                             guard_callback([&] {
                                 taken = input_order_workaround::marker_came_back(e) ||
                                         static_cast<GtkWindowImpl*>(self)->hold_key(reinterpret_cast<GdkEvent*>(e)) ||
                                         input_order_workaround::key_waits(gtk_window_get_focus(GTK_WINDOW(w)), e);
                             });
                             return taken;
                         }),
                         this);
    }
    g_timeout_add(kKeysHeldAtMostMs, +[](gpointer self) -> gboolean {
        guard_callback([&] { static_cast<GtkWindowImpl*>(self)->release_keys(); });
        return G_SOURCE_REMOVE;
    }, this);
    // Never let through as it comes: the window goes once the asked page agrees.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         guard_callback([&] { static_cast<GtkWindowImpl*>(self)->ask_before_close(false); });
                         return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    ui_.clear_worker_data();
    ui_.keep_cookies();
    std::string uri = std::string(kScheme) + "://app/" + s.page;
    webkit_web_view_load_uri(view, uri.c_str());
    // Realized, not mapped: it can be sized and placed for its monitor first.
    gtk_widget_show_all(outer);
    gtk_widget_realize(window_);
    start_holding_keys();
}

void GtkWindowImpl::add_resize_bands(GtkWidget* outer) {
    for (const BandPlace& place : kBands) {
        GtkWidget* band = gtk_event_box_new();
        // Drawn by nobody: the page shows through.
        gtk_widget_set_app_paintable(band, TRUE);
        gtk_widget_set_halign(band, place.halign);
        gtk_widget_set_valign(band, place.valign);
        int w = place.halign == GTK_ALIGN_FILL ? -1 : place.valign == GTK_ALIGN_FILL ? kEdgeBand : kCornerBand;
        int h = place.valign == GTK_ALIGN_FILL ? -1 : place.halign == GTK_ALIGN_FILL ? kEdgeBand : kCornerBand;
        gtk_widget_set_size_request(band, w, h);
        g_object_set_data(G_OBJECT(band), "pelago-edge", GINT_TO_POINTER(place.edge));
        g_object_set_data(G_OBJECT(band), "pelago-cursor", const_cast<char*>(place.cursor));
        g_signal_connect_after(band, "realize", G_CALLBACK(+[](GtkWidget* b, gpointer) {
                                   GdkWindow* gw = gtk_widget_get_window(b);
                                   auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(b), "pelago-cursor"));
                                   GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), name);
                                   gdk_window_set_cursor(gw, cursor);
                                   if (cursor != nullptr) g_object_unref(cursor);
                               }),
                               nullptr);
        g_signal_connect(band, "button-press-event", G_CALLBACK(+[](GtkWidget* b, GdkEventButton* e, gpointer w) {
                             if (e->type == GDK_BUTTON_PRESS && e->button == 1) {
                                 auto edge = static_cast<GdkWindowEdge>(
                                     GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "pelago-edge")));
                                 gtk_window_begin_resize_drag(GTK_WINDOW(w), edge, 1, static_cast<int>(e->x_root),
                                                              static_cast<int>(e->y_root), e->time);
                             }
                             return TRUE;
                         }),
                         window_);
        gtk_overlay_add_overlay(GTK_OVERLAY(outer), band);
        bands_.push_back(band);
    }
}

gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    constexpr auto kEdgeless = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    if (e->changed_mask & kEdgeless) self->show_resize_bands((e->new_window_state & kEdgeless) == 0);
    if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        self->maximized_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (self->requested_maximized_ == self->maximized_) self->requested_maximized_.reset();
    }
    return FALSE;
}

void GtkWindowImpl::start_dragging() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gw, nullptr, &mask);
    // A press already released would leave the window manager moving the
    // window until the next click.
    drag_armed_ = (mask & GDK_BUTTON1_MASK) != 0;
}

void GtkWindowImpl::pointer_moved(GdkEventMotion* e) {
    if (!drag_armed_) return;
    if ((e->state & GDK_BUTTON1_MASK) == 0) {
        drag_armed_ = false;
        return;
    }
    int threshold = 8;
    g_object_get(gtk_widget_get_settings(window_), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::abs(e->x_root - press_x_) < threshold && std::abs(e->y_root - press_y_) < threshold) return;
    drag_armed_ = false;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<int>(press_x_), static_cast<int>(press_y_),
                               e->time);
}

// The window's monitor; before the window is shown, the pointer's, where the
// window manager opens a new window.
GdkMonitor* monitor_of(GtkWidget* window) {
    GdkWindow* gw = gtk_widget_get_window(window);
    if (gw == nullptr) return nullptr;
    GdkDisplay* display = gdk_window_get_display(gw);
    if (gtk_widget_get_mapped(window)) return gdk_display_get_monitor_at_window(display, gw);
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

std::optional<MonitorInfo> GtkWindowImpl::current_monitor() {
    GdkMonitor* m = monitor_of(window_);
    if (m == nullptr) return std::nullopt;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    return MonitorInfo{static_cast<std::uint32_t>(wa.width * scale), static_cast<std::uint32_t>(wa.height * scale),
                       static_cast<double>(scale)};
}

bool GtkWindowImpl::center() {
    GdkMonitor* m = monitor_of(window_);
    if (m == nullptr) return false;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int w = asked_width_, h = asked_height_;
    if (w <= 0 || h <= 0) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), wa.x + (wa.width - w) / 2, wa.y + (wa.height - h) / 2);
    return true;
}

gboolean GtkWindowImpl::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    for (const auto& [label, child] : self->children_) {
        if (child.view != widget) continue;
        alloc->x = static_cast<int>(std::lround(child.bounds.x));
        alloc->y = static_cast<int>(std::lround(child.bounds.y));
        alloc->width = static_cast<int>(std::lround(child.bounds.width));
        alloc->height = static_cast<int>(std::lround(child.bounds.height));
        return TRUE;
    }
    return FALSE;
}

std::optional<std::string> GtkWindowImpl::create_child(const std::string& label, const std::string& url,
                                                       const Rect& bounds, ChildProcess process) {
    if (label == label_ || children_.count(label) != 0) return "a web view labelled " + label + " already exists";
    auto home = ui_.settings().origin_of ? ui_.settings().origin_of(url) : std::nullopt;
    if (!home || *home == kAppOrigin) return "a web view cannot be made for " + url;
    ChildView& child = children_[label] = ChildView{nullptr, bounds, url, *home, process};
    load_child(label, child);
    return std::nullopt;
}

bool GtkWindowImpl::set_child_bounds(const std::string& label, const Rect& bounds) {
    auto it = children_.find(label);
    if (it == children_.end()) return false;
    it->second.bounds = bounds;
    gtk_widget_queue_resize(overlay_);
    return true;
}

bool GtkWindowImpl::set_child_visible(const std::string& label, bool visible) {
    auto it = children_.find(label);
    if (it == children_.end()) return false;
    if (it->second.view == nullptr) {
        if (visible) load_child(label, it->second);
        return true;
    }
    if (visible) {
        gtk_widget_show(it->second.view);
        // The shown view takes the keys. Else they stay with the view that had
        // them: at start the shell page, which the toolkit focused as the
        // window's first view, so a field the page focused (the master
        // password) would get nothing typed until clicked.
        gtk_widget_grab_focus(it->second.view);
        keys_view_shown(label);
    } else {
        gtk_widget_hide(it->second.view);
    }
    return true;
}

// The event is dispatched from a world of our own; the page's listeners in
// its own world see it as any DOM event.
void GtkWindowImpl::tell_main_page(const char* event) {
    std::string script = std::string("window.dispatchEvent(new Event('") + event + "'));";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(main_view_), script.c_str(), -1, "pelago-shell", nullptr,
                                        nullptr, nullptr, nullptr);
}

// One shown menu: the chosen id and the answer, given once the menu is gone.
struct MenuRun {
    std::optional<std::string> chosen;
    std::function<void(std::optional<std::string>)> done;
    GtkWidget* menu = nullptr;
};

const char* editing_command(const std::string& kind) {
    if (kind == "Undo") return WEBKIT_EDITING_COMMAND_UNDO;
    if (kind == "Redo") return WEBKIT_EDITING_COMMAND_REDO;
    if (kind == "Cut") return WEBKIT_EDITING_COMMAND_CUT;
    if (kind == "Copy") return WEBKIT_EDITING_COMMAND_COPY;
    if (kind == "Paste") return WEBKIT_EDITING_COMMAND_PASTE;
    if (kind == "SelectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    return nullptr;
}

void GtkWindowImpl::popup_menu(const std::string& webview_label, const std::vector<MenuEntry>& entries,
                               std::function<void(std::optional<std::string>)> done) {
    GtkWidget* view = webview_label == label_ ? main_view_ : nullptr;
    if (auto it = children_.find(webview_label); it != children_.end()) view = it->second.view;
    if (view == nullptr) return done(std::nullopt);
    auto* run = new MenuRun{std::nullopt, std::move(done), gtk_menu_new()};
    for (const auto& e : entries) {
        GtkWidget* item;
        if (e.predefined == "Separator") {
            item = gtk_separator_menu_item_new();
        } else {
            const char* command = editing_command(e.predefined);
            std::string text = e.predefined.empty() ? e.text : e.predefined;
            if (e.predefined == "SelectAll") text = "Select All";
            item = gtk_menu_item_new_with_label(text.c_str());
            gtk_widget_set_sensitive(item, e.enabled);
            g_object_set_data_full(G_OBJECT(item), "pelago-id", g_strdup(e.id.c_str()), g_free);
            if (command != nullptr) g_object_set_data(G_OBJECT(item), "pelago-command", const_cast<char*>(command));
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                                 auto* r = static_cast<MenuRun*>(p);
                                 r->chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pelago-id"));
                                 auto* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "pelago-command"));
                                 auto* v = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(mi), "pelago-view"));
                                 if (cmd != nullptr && v != nullptr)
                                     webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(v), cmd);
                             }),
                             run);
            g_object_set_data(G_OBJECT(item), "pelago-view", view);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(run->menu), item);
    }
    gtk_widget_show_all(run->menu);
    gtk_menu_attach_to_widget(GTK_MENU(run->menu), view, nullptr);
    // The answer waits for the loop's next turn: an item's activation follows
    // the menu's deactivation.
    g_signal_connect(run->menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer p) {
                         g_idle_add(
                             [](gpointer q) -> gboolean {
                                 auto* r = static_cast<MenuRun*>(q);
                                 guard_callback([&] { r->done(r->chosen); });
                                 gtk_widget_destroy(r->menu);
                                 delete r;
                                 return G_SOURCE_REMOVE;
                             },
                             p);
                     }),
                     run);
    if (last_press_ != nullptr) {
        gtk_menu_popup_at_pointer(GTK_MENU(run->menu), last_press_);
        return;
    }
    GdkWindow* gw = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    int x = 0, y = 0;
    gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), &x, &y, nullptr);
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(run->menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void GtkWindowImpl::save_dialog(const std::string& title, const std::string& suggested, const std::string& folder,
                                std::function<void(std::optional<std::string>)> done) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Save File" : title.c_str(), GTK_WINDOW(window_),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    std::filesystem::path s(suggested);
    if (s.is_absolute() && s.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, s.parent_path().c_str());
    else if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (s.has_filename()) gtk_file_chooser_set_current_name(chooser, s.filename().c_str());
    auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                         auto* f = static_cast<std::function<void(std::optional<std::string>)>*>(p);
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (name != nullptr) path = name;
                             g_free(name);
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         guard_callback([&] { (*f)(path); });
                         delete f;
                     }),
                     cb);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
}

// The engine's snapshot of the view's visible region, cut to the area: the
// pixels as the view draws them, whatever drew them. Costs what the view
// shows, once; the PNG holds the area alone.
void GtkWindowImpl::capture_view(const std::string& webview_label, const Rect& area, CaptureDone done) {
    GtkWidget* view = webview_label == label_ ? main_view_ : nullptr;
    if (auto it = children_.find(webview_label); it != children_.end()) view = it->second.view;
    if (view == nullptr) return done(std::nullopt, "no web view labelled " + webview_label + " is shown");
    struct Job {
        Rect area;
        int width;  // the view's logical size when asked
        int height;
        CaptureDone done;
    };
    auto* job = new Job{area, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), std::move(done)};
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* err = nullptr;
            cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
            std::optional<std::string> png;
            std::string error;
            if (shot == nullptr) {
                error = std::string("the view could not be captured: ") + (err != nullptr ? err->message : "no picture");
            } else {
                const int sw = cairo_image_surface_get_width(shot);
                const int sh = cairo_image_surface_get_height(shot);
                const double sx = job->width > 0 ? static_cast<double>(sw) / job->width : 1.0;
                const double sy = job->height > 0 ? static_cast<double>(sh) / job->height : 1.0;
                const int x0 = std::clamp(static_cast<int>(std::floor(job->area.x * sx)), 0, sw);
                const int y0 = std::clamp(static_cast<int>(std::floor(job->area.y * sy)), 0, sh);
                const int x1 = std::clamp(static_cast<int>(std::ceil((job->area.x + job->area.width) * sx)), 0, sw);
                const int y1 = std::clamp(static_cast<int>(std::ceil((job->area.y + job->area.height) * sy)), 0, sh);
                if (x1 <= x0 || y1 <= y0) {
                    error = "nothing of the area is in view";
                } else {
                    cairo_surface_t* cut = cairo_image_surface_create(CAIRO_FORMAT_RGB24, x1 - x0, y1 - y0);
                    cairo_t* cr = cairo_create(cut);
                    // The snapshot says its own scale: painted 1:1, device pixel for device pixel.
                    cairo_surface_set_device_scale(shot, 1, 1);
                    cairo_set_source_surface(cr, shot, -x0, -y0);
                    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                    cairo_paint(cr);
                    cairo_destroy(cr);
                    std::string bytes;
                    auto write = +[](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
                        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
                        return CAIRO_STATUS_SUCCESS;
                    };
                    if (cairo_surface_write_to_png_stream(cut, write, &bytes) == CAIRO_STATUS_SUCCESS) png = std::move(bytes);
                    else error = "the picture could not be written";
                    cairo_surface_destroy(cut);
                }
                cairo_surface_destroy(shot);
            }
            if (err != nullptr) g_error_free(err);
            guard_callback([&] { job->done(std::move(png), error); });
        },
        job);
}

void GtkWindowImpl::cookie_header(const std::string& url, std::function<void(std::string)> done) {
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(ui_.context()));
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
            auto* f = static_cast<std::function<void(std::string)>*>(p);
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, nullptr);
            std::string header;
            for (GList* l = list; l != nullptr; l = l->next) {
                auto* c = static_cast<SoupCookie*>(l->data);
                if (!header.empty()) header += "; ";
                header += soup_cookie_get_name(c);
                header += '=';
                header += soup_cookie_get_value(c);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            guard_callback([&] { (*f)(header); });
            delete f;
        },
        cb);
}

}  // namespace gtk

namespace compositing_workaround {
// Pages are painted straight into each view's surface, without compositing
// layers: where GL is rendered in software (llvmpipe under Xvfb, a virtual
// machine, a remote display) the layers' tiles cost a web process about
// 280 MB at idle, for pages of lists and text that need none of it. The
// settings' hardware-acceleration policy "never" would say this per view,
// but WebKitGTK 2.50 then starts no web process at all; the engine's own
// switch is read by both processes. Use the policy once it works again.
// An explicit WEBKIT_DISABLE_COMPOSITING_MODE=0 in the environment still wins.
void paint_without_layers() { g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE); }
}  // namespace compositing_workaround

std::unique_ptr<Ui> Ui::create(UiSettings settings, std::string& error) {
    compositing_workaround::paint_without_layers();
    if (!gtk_init_check(nullptr, nullptr)) {
        error = "cannot open a display: no display is set or it does not answer";
        return nullptr;
    }
    auto ui = std::make_unique<gtk::GtkUi>(std::move(settings));
    ui->setup_context();
    return ui;
}

}  // namespace pelago::platform
