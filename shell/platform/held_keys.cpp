// Keys typed as the window starts: held until the page they are for has
// loaded, then handed on in order.
#include "shell/platform/gtk_ui.hpp"

namespace pelago::platform::gtk {

void GtkWindowImpl::page_loaded(GtkWidget* view) {
    for (auto& [label, child] : children_)
        if (child.view == view) child.loaded = true;
    if (holding_keys_ && view == keys_awaited_by_) release_keys_soon();
}

// Through the toolkit's own dispatch, as if they arrived now: the window
// passes each to its focused view, the page that was waited for.
void GtkWindowImpl::release_keys() {
    if (!holding_keys_) return;
    holding_keys_ = false;
    keys_awaited_by_ = nullptr;
    std::vector<GdkEvent*> held = std::move(held_keys_);
    for (GdkEvent* e : held) {
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

}  // namespace pelago::platform::gtk
