// The GTK 3 + WebKitGTK 4.1 form of the desktop platform, as its files share
// it: the Ui (web context, views, the API origin's gate), the window with its
// child views, and the few helpers more than one file calls. Where each role
// lives:
//   ui.cpp            the web context, the window and its layout, where views
//                     may go, bridge calls, menus and dialogs
//   view_loading.cpp  loading child views, the API origin's gate, our page for
//                     a site that does not answer
//   held_keys.cpp     keys typed as the window starts, held for the mail page
//   input_order.cpp   keys and clicks reach our pages in the order made
//   close_flow.cpp    the window's close and a child's unload, asked of the page
// Only these files and the web-process extension see GTK and WebKitGTK.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/panic.hpp"
#include "shell/platform/cookie_store.hpp"
#include "shell/platform/ui.hpp"

namespace pelago::platform::gtk {

inline constexpr const char* kScheme = "pelago";
inline constexpr const char* kAppOrigin = "pelago://app";
inline constexpr const char* kMainLabel = "main";

inline const char* label_of(WebKitWebView* view) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "pelago-label"));
    return label != nullptr ? label : "";
}

// Removes service-worker registrations and Cache Storage of earlier runs
// (see ui.cpp).
void clear_worker_data(WebKitWebContext* ctx);
// Hands a view's pointer presses, releases and motion to the window `self`.
void connect_pointer(GtkWidget* view, gpointer self);

// Keys and clicks of a view of our own pages reach its page in the order they
// were made (input_order.cpp).
namespace input_order_workaround {
// Keeps `view`'s input in order from now on; before any other handler of its
// pointer events is connected.
void watch(GtkWidget* view);
// From the window's key handler, first: true when `e` is the marker coming
// back from a page (taken; see input_order.cpp).
bool marker_came_back(GdkEventKey* e);
// A key for `focus`, the window's focus widget: true when it waits (taken,
// to be given to the view later), false when it goes on now.
bool key_waits(GtkWidget* focus, GdkEventKey* e);
}  // namespace input_order_workaround

class GtkWindowImpl;

class GtkUi final : public Ui {
public:
    explicit GtkUi(UiSettings s) : settings_(std::move(s)) {}
    Window* build_window(const WindowSettings& settings, std::string& error) override;
    int run(const std::function<void()>& ready, const std::function<void(LoopEvent)>& on_event) override;
    void post(std::function<void()> fn) override;
    void end_session() override;
    void set_proof_origin_open(bool open) override;
    void close_proof_origin() override;
    void show_start_failure(const Refusal& what) override;
    void set_theme(Theme theme) override { settings_.theme = theme; }
    // What a window or view shows before its page's first frame: the
    // background of the chosen theme's pages, never white.
    const GdkRGBA& undrawn_colour() const;
    // What the host said when it gave up starting our server; none while it tries.
    const std::optional<Refusal>& start_failure() const { return start_failure_; }
    // A view showing that failure asked for its page: the host tries again.
    void retry_start();
    bool may_load(const std::string& home) const { return !proof_closed_ || home != settings_.proof_origin; }
    // Whether a view of `home` may ask its server now: not the API origin
    // until our server is proved to hold its port.
    bool may_ask(const std::string& home) const {
        return home != settings_.proof_origin || (proof_open_ && !proof_closed_);
    }

    void setup_context();
    // Once the first view is made, before it loads.
    void clear_worker_data() { gtk::clear_worker_data(context_); }
    void keep_cookies() { pelago::platform::keep_cookies(context_, settings_.cookie_file); }
    // `home`: the origin the view's top frame keeps to. A web view of its own
    // web process, or of `related`'s.
    WebKitWebView* new_view(const std::string& label, const std::string& home, WebKitWebView* related = nullptr);
    const UiSettings& settings() const { return settings_; }
    WebKitWebContext* context() const { return context_; }
    std::function<void(LoopEvent)> on_event;

private:
    void hand_extension_data();

    UiSettings settings_;
    bool proof_open_ = false;
    bool proof_closed_ = false;
    std::optional<Refusal> start_failure_;
    WebKitWebContext* context_ = nullptr;  // every view's, for the life of the process
    // settings_.local_rules as the engine compiled them; none when it could not
    WebKitUserContentFilter* local_filter_ = nullptr;
    std::unique_ptr<GtkWindowImpl> window_;
};

struct ChildView {
    GtkWidget* view;  // none while unloaded
    Rect bounds;
    std::string url;  // loaded again when an unloaded child is shown
    std::string home; // the origin its top frame keeps to
    Window::ChildProcess process;
    bool closing = false;  // asked to unload; its page has not answered yet
    bool loaded = false;   // its own page has finished loading
    bool stand_in = false; // shows a page of ours in its page's place
    bool failed = false;   // its latest load failed
    bool start_failed_shown = false;  // shows our page saying its server could not start
    bool refusal_shown = false;       // shows our page with the refusal its server answered its page
    bool api_answered = false;        // its page has had an answer of the API that was no refusal
    bool stand_in_asked = false;      // the shell asked for our page; its load has not started
    bool load_after_stand_in = false;  // loads its page once our page in its place has loaded
};

// Keys typed as the window starts wait for the mail page, at most this long:
// they would reach the shell page, or a view whose page has not loaded yet,
// and be lost. Past it they are dropped. Long, since they can reach nothing
// but the mail page: a loaded machine takes its time to bring it up.
constexpr guint kKeysHeldAtMostMs = 60'000;

class GtkWindowImpl final : public Window {
public:
    GtkWindowImpl(GtkUi& ui, const WindowSettings& s);
    std::string label() const override { return label_; }
    // Through the window's delete-event, as the window manager's close.
    void close() override { gtk_window_close(GTK_WINDOW(window_)); }
    void close_for_session_end() override { ask_before_close(true); }
    void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void toggle_maximize() override {
        if (is_maximized()) {
            requested_maximized_ = false;
            gtk_window_unmaximize(GTK_WINDOW(window_));
        } else {
            requested_maximized_ = true;
            gtk_window_maximize(GTK_WINDOW(window_));
        }
    }
    bool is_maximized() const override { return requested_maximized_.value_or(maximized_); }
    void start_dragging() override;
    std::optional<MonitorInfo> current_monitor() override;
    bool set_inner_size(double w, double h) override {
        asked_width_ = static_cast<int>(std::lround(w));
        asked_height_ = static_cast<int>(std::lround(h));
        gtk_window_resize(GTK_WINDOW(window_), asked_width_, asked_height_);
        return true;
    }
    bool center() override;
    void show() override { gtk_widget_show(window_); }
    std::optional<std::string> create_child(const std::string& label, const std::string& url, const Rect& bounds,
                                            ChildProcess process) override;
    bool set_child_bounds(const std::string& label, const Rect& bounds) override;
    bool set_child_visible(const std::string& label, bool visible) override;
    bool unload_child(const std::string& label) override;
    // Unloads every child whose home is `origin`.
    void unload_home(const std::string& origin);
    void tell_main_page(const char* event);
    void popup_menu(const std::string& webview_label, const std::vector<MenuEntry>& entries,
                    std::function<void(std::optional<std::string>)> done) override;
    void save_dialog(const std::string& title, const std::string& suggested, const std::string& folder,
                     std::function<void(std::optional<std::string>)> done) override;
    void capture_view(const std::string& webview_label, const Rect& area, CaptureDone done) override;
    void cookie_header(const std::string& url, std::function<void(std::string)> done) override;

    void remember_press(GdkEventButton* e) {
        press_x_ = e->x_root;
        press_y_ = e->y_root;
        press_time_ = e->time;
    }
    // An armed drag becomes a window move once the pointer has travelled past
    // the drag threshold with the button held, so a double click never starts one.
    void pointer_moved(GdkEventMotion* e);
    void released() { drag_armed_ = false; }
    // The latest press, which a pop-up menu takes as its trigger (its time
    // lets the menu grab the pointer).
    void keep_press_event(GdkEvent* e) {
        if (last_press_ != nullptr) gdk_event_free(last_press_);
        last_press_ = gdk_event_copy(e);
    }
    // A page asked to go (a child to unload, or the one asked before the
    // window closes) answers: `agreed` (it let go) or not (it holds input the
    // user has not kept). An answer nobody waits for changes nothing.
    void close_answered(GtkWidget* view, bool agreed);
    // Every close of the window comes here first: the page that holds the
    // user's writing is asked (see close()).
    void ask_before_close(bool session_end);
    // --- held keys (held_keys.cpp)
    // Once the window is realized: the input-method context the held keys are shown to.
    void start_holding_keys();
    // A key event for the window: kept (true) while keys are held.
    bool hold_key(GdkEvent* e);
    // The held keys' input method committed `text`.
    void held_im_committed(const char* text);
    // Hands the held keys, in order, to the page they are held for (its
    // early-key path, see held_keys.cpp), if that page has loaded; else drops
    // them. Holds no more.
    void release_keys();
    // The same once the loop is back from the signal at hand.
    void release_keys_soon();
    // Drops the held keys and holds no more.
    void drop_keys();
    // Child `label` was made or shown, or its own page has loaded.
    void keys_view_shown(const std::string& label);
    void keys_page_loaded(const std::string& label);
    // `child` now shows our page saying its server could not start.
    void keys_start_failure_shown(const ChildView& child);

    // --- view loading (view_loading.cpp)
    // Loads every child of `origin` whose own page has not loaded (refused
    // while the origin was shut, or never finished): its server is up now.
    void load_waiting(const std::string& origin);
    // Every child of `origin` that waits for its server shows our page
    // saying the server is starting, or that it could not start.
    void show_waiting(const std::string& origin);

private:
    // Asks `view`'s page whether it may go, with the cancelable window event
    // `event` (a page holding unkept input cancels it); the answer comes to
    // close_answered.
    void ask_page(GtkWidget* view, const char* event);
    // The window goes, on the loop's next turn.
    void close_now();
    // The page let the window go: unless the session is ending, a save still
    // running asks the user first whether to wait for it or cancel it.
    void close_after_saves();
    static gboolean on_saves_watch(gpointer self);
    static gboolean on_close_answer_late(gpointer self);
    static gboolean on_session_end_late(gpointer self);

    static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
    void add_resize_bands(GtkWidget* outer);
    // A maximised or full-screen window has no edges to resize from, and a
    // band there would only take the page's pixels.
    void show_resize_bands(bool show) {
        for (GtkWidget* band : bands_) gtk_widget_set_visible(band, show ? TRUE : FALSE);
    }

    GtkUi& ui_;
    std::string label_;
    GtkWidget* window_;
    GtkWidget* overlay_;
    GtkWidget* main_view_ = nullptr;
    void load_child(const std::string& label, ChildView& child);
    // Loads the child's address, or our page saying its service is starting
    // while its server may not be asked yet.
    void start_loading(ChildView& child);
    void load_own_page(ChildView& child);
    // Shows app-origin page `page` in the child's view at `uri`; false when
    // there is no such page. `refused`: what our server answered the child's
    // page, for our page saying the service could not start.
    bool show_stand_in(ChildView& child, const char* page, const char* uri, const Refusal* refused = nullptr);
    // A response to a request of `view`'s page has arrived (see view_loading.cpp).
    void api_response(GtkWidget* view, WebKitURIResponse* response);
    // Our page for a view whose server may not be asked yet: starting, or
    // could not start (with what the host said).
    bool show_server_waiting(ChildView& child, const char* uri);
    ChildView* child_of(GtkWidget* view);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    void load_changed(GtkWidget* view, WebKitLoadEvent event);
    std::vector<GtkWidget*> bands_;
    std::map<std::string, ChildView> children_;
    bool maximized_ = false;
    std::optional<bool> requested_maximized_;
    double press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = GDK_CURRENT_TIME;
    bool drag_armed_ = false;
    GdkEvent* last_press_ = nullptr;
    // The size last asked for: the window manager applies a resize later.
    int asked_width_ = 0, asked_height_ = 0;
    // From the start until the child keys_for_ has loaded its own page,
    // another view is shown, or kKeysHeldAtMostMs, keys are held for it;
    // see release_keys.
    std::string keys_for_;
    bool holding_keys_ = true;
    std::vector<std::string> held_names_;  // the held keys as the page names them
    bool held_unsure_ = false;             // one of them does not stand for itself: none is kept
    GtkIMContext* held_im_ = nullptr;      // the user's input method, shown the held keys
    std::string im_commit_;                // what it committed for the key shown last
    // The close in progress: the page asked before it (WindowSettings::asked_at_close).
    std::string asked_at_close_;
    bool close_asking_ = false;   // asked; its page has not answered yet
    bool session_ending_ = false; // an exit signal came: bounded, and nobody is asked a question
    guint close_answer_timer_ = 0;
    guint session_end_timer_ = 0;
    bool close_agreed_ = false;   // the window goes
    GtkWidget* saves_question_ = nullptr;  // asks whether to wait for the saves still running
    guint saves_timer_ = 0;       // watches the saves while asked and after Wait: the window goes once they end
    std::uint64_t failed_before_wait_ = 0;  // saves failed when the wait began
};

}  // namespace pelago::platform::gtk
