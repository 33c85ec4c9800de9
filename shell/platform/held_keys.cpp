// Keys typed as the window starts: held for the mail page (the child
// WindowSettings::keys_for, whose lock or set-up field takes them) until its
// own page has loaded, then handed to it in order. They are for that page
// alone: shown another view meanwhile, or past kKeysHeldAtMostMs, they are
// dropped, never handed to whichever view has the focus.
#include "shell/platform/gtk_ui.hpp"

namespace pelago::platform::gtk {

bool GtkWindowImpl::hold_key(GdkEvent* e) {
    if (!holding_keys_) return false;
    held_keys_.push_back(gdk_event_copy(e));
    return true;
}

void GtkWindowImpl::release_keys_soon() {
    g_idle_add(+[](gpointer self) -> gboolean {
        guard_callback([&] { static_cast<GtkWindowImpl*>(self)->release_keys(); });
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkWindowImpl::keys_view_shown(const std::string& label) {
    if (holding_keys_ && label != keys_for_) drop_keys();
}

void GtkWindowImpl::keys_page_loaded(const std::string& label) {
    if (holding_keys_ && label == keys_for_) release_keys_soon();
}

void GtkWindowImpl::drop_keys() {
    holding_keys_ = false;
    for (GdkEvent* e : held_keys_) gdk_event_free(e);
    held_keys_.clear();
}

// Through the toolkit's own dispatch, as if they arrived now: the window
// passes each to its focused view, which must be the page they were held for.
void GtkWindowImpl::release_keys() {
    if (!holding_keys_) return;
    auto it = children_.find(keys_for_);
    const bool ready = it != children_.end() && it->second.view != nullptr && it->second.loaded &&
                       gtk_window_get_focus(GTK_WINDOW(window_)) == it->second.view;
    if (!ready) return drop_keys();
    holding_keys_ = false;
    std::vector<GdkEvent*> held = std::move(held_keys_);
    held_keys_.clear();
    for (GdkEvent* e : held) {
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

}  // namespace pelago::platform::gtk
