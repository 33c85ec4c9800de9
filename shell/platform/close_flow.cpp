// The window's close and a child's unload, asked of the page first: the page
// that holds the user's writing may keep it or ask the user; a page that does
// not answer in time holds nothing. Then a save still running asks the user
// whether to wait for it or cancel it; a session's end asks nobody (the run's
// end gives the saves a bounded time, see app.cpp).
#include "shell/platform/gtk_ui.hpp"

#include <utility>

namespace pelago::platform::gtk {

// How long the page asked before the window closes has to answer, and how
// long a session's end waits in all (a draft saved through the back end
// included): a hung page never keeps the window.
constexpr guint kCloseAnswerSeconds = 8;
constexpr guint kSessionEndSeconds = 15;

bool GtkWindowImpl::unload_child(const std::string& label) {
    auto it = children_.find(label);
    if (it == children_.end()) return false;
    ChildView& child = it->second;
    if (child.view == nullptr) return true;
    // Hidden now; unloaded once its page agrees. A page that holds input the
    // user has not sent yet says no and stays loaded, hidden, with that input.
    gtk_widget_hide(child.view);
    child.closing = true;
    ask_page(child.view, "pelago:unloading");
    return true;
}

void GtkWindowImpl::close_answered(GtkWidget* view, bool agreed) {
    auto asked = children_.find(asked_at_close_);
    if (close_asking_ && asked != children_.end() && asked->second.view == view) {
        close_asking_ = false;
        if (close_answer_timer_ != 0) g_source_remove(close_answer_timer_);
        close_answer_timer_ = 0;
        if (agreed) {
            close_after_saves();
        } else if (!session_ending_) {
            // The page keeps what was typed or asks the user, then asks for
            // the close itself; its tab is brought up so a question is seen.
            tell_main_page("pelago:close-held");
            if (ui_.on_event) ui_.on_event(LoopEvent::CloseHeld);
        }
        return;
    }
    for (auto& [label, child] : children_) {
        if (child.view != view || !child.closing) continue;
        child.closing = false;
        // Shown again while the page was deciding: it stays.
        if (agreed && !gtk_widget_get_visible(view)) {
            // The overlay holds the only reference: the view and its page go now.
            gtk_widget_destroy(view);
            child.view = nullptr;
        }
        return;
    }
}

void GtkWindowImpl::ask_before_close(bool session_end) {
    if (close_agreed_) return;
    if (session_end) {
        // A second signal: the session will not wait any longer.
        if (session_ending_) return close_now();
        session_ending_ = true;
        session_end_timer_ = g_timeout_add_seconds(kSessionEndSeconds, on_session_end_late, this);
    }
    auto it = children_.find(asked_at_close_);
    GtkWidget* view = it != children_.end() ? it->second.view : nullptr;
    if (view == nullptr) return close_after_saves();
    if (close_asking_) return;  // its answer, or the time limit, decides
    close_asking_ = true;
    close_answer_timer_ = g_timeout_add_seconds(kCloseAnswerSeconds, on_close_answer_late, this);
    // The event says why: a user may be asked a question, a session's end
    // has nobody to answer.
    ask_page(view, session_ending_ ? "pelago:session-ending" : "pelago:window-closing");
}

// Dispatched from a world of our own, as the engine's beforeunload is not:
// WebKit runs a page's "stay" to that only after a click in the page, and a
// page typed into from the keyboard alone would be left. Whether the event
// was cancelled is the DOM's, the same in every world.
void GtkWindowImpl::ask_page(GtkWidget* view, const char* event) {
    std::string script = std::string("!window.dispatchEvent(new Event('") + event + "', { cancelable: true }))";
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view), script.c_str(), -1, "pelago-shell", nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer self) {
            // A page that cannot run it (not loaded yet, gone) holds nothing.
            JSCValue* held = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            const bool stays = held != nullptr && jsc_value_is_boolean(held) && jsc_value_to_boolean(held);
            if (held != nullptr) g_object_unref(held);
            guard_callback([&] { static_cast<GtkWindowImpl*>(self)->close_answered(GTK_WIDGET(source), !stays); });
        },
        this);
}

gboolean GtkWindowImpl::on_close_answer_late(gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    self->close_answer_timer_ = 0;
    self->close_asking_ = false;
    guard_callback([&] { self->close_after_saves(); });
    return G_SOURCE_REMOVE;
}

gboolean GtkWindowImpl::on_session_end_late(gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    self->session_end_timer_ = 0;
    guard_callback([&] { self->close_now(); });
    return G_SOURCE_REMOVE;
}

namespace {
constexpr int kCancelSaves = 1;
constexpr int kWaitForSaves = 2;
// How often a window waiting for its saves looks whether they have ended.
constexpr guint kSavesWatchMs = 200;
}  // namespace

void GtkWindowImpl::close_after_saves() {
    if (close_agreed_) return;
    const auto [running, failed] = ui_.settings().saves ? ui_.settings().saves() : std::pair<std::size_t, std::uint64_t>{};
    if (session_ending_ || running == 0) return close_now();
    if (saves_question_ != nullptr) return;  // its answer decides
    // Asked again while waiting: the question comes back, and the saves
    // are still watched meanwhile.
    GtkWidget* q = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          running == 1 ? "A file is still being saved." : "Files are still being saved.");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(q), "%s",
        "Wait, and the window closes once the save has finished. Cancel the save, and the window closes now; "
        "a file it would have replaced stays as it was.");
    gtk_window_set_title(GTK_WINDOW(q), "Saving Not Finished");
    gtk_dialog_add_buttons(GTK_DIALOG(q), "_Cancel the Save", kCancelSaves, "_Wait", kWaitForSaves, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(q), kWaitForSaves);
    failed_before_wait_ = failed;
    saves_question_ = q;
    // The saves are watched while the question is shown: once the last one
    // has ended it is no longer true, and goes (see on_saves_watch).
    if (saves_timer_ == 0) saves_timer_ = g_timeout_add(kSavesWatchMs, on_saves_watch, this);
    g_signal_connect(q, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                         auto* self = static_cast<GtkWindowImpl*>(p);
                         self->saves_question_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         guard_callback([&] {
                             if (response == kCancelSaves) {
                                 if (self->ui_.settings().cancel_saves) self->ui_.settings().cancel_saves();
                                 self->close_now();
                             } else if (response != kWaitForSaves && self->saves_timer_ != 0) {
                                 // Dismissed: the user keeps the window.
                                 g_source_remove(self->saves_timer_);
                                 self->saves_timer_ = 0;
                             }
                             // Wait: the watch goes on.
                         });
                     }),
                     this);
    gtk_widget_show_all(q);
}

// Runs while the question is shown, and after Wait: once no save runs, the
// question goes (a question about a save that has ended would be answered
// for nothing, and its Wait would wait for ever), and the close proceeds as
// Wait would have it: a save that failed meanwhile keeps the window, whose
// page says why.
gboolean GtkWindowImpl::on_saves_watch(gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    const auto [running, failed] = self->ui_.settings().saves();
    if (running > 0) return G_SOURCE_CONTINUE;
    self->saves_timer_ = 0;
    if (self->saves_question_ != nullptr) {
        GtkWidget* q = std::exchange(self->saves_question_, nullptr);
        gtk_widget_destroy(q);
    }
    if (failed == self->failed_before_wait_) guard_callback([&] { self->close_now(); });
    return G_SOURCE_REMOVE;
}

void GtkWindowImpl::close_now() {
    if (close_agreed_) return;
    close_agreed_ = true;
    close_asking_ = false;
    for (guint* timer : {&close_answer_timer_, &session_end_timer_, &saves_timer_}) {
        if (*timer != 0) g_source_remove(*timer);
        *timer = 0;
    }
    if (saves_question_ != nullptr) {
        gtk_widget_destroy(saves_question_);
        saves_question_ = nullptr;
    }
    if (ui_.on_event) ui_.on_event(LoopEvent::ExitRequested);
    // Not now: this may run inside a signal of a view the window holds.
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
        },
        window_);
}

}  // namespace pelago::platform::gtk
