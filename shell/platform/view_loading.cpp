// Loading the window's child views: a child is loaded when made or shown
// again, never at an origin whose port another program holds; the API
// origin's gate (requests there only while our server holds its port); and
// our own page for a site that does not answer.
#include "shell/platform/gtk_ui.hpp"

namespace pelago::platform::gtk {

// A site that cannot be reached shows our page in place of the engine's bare
// error text. It is shown at the address that failed, so the view stays on
// its origin, and a reload there tries that address again. A cancelled load
// or one the rules refused shows nothing.
constexpr const char* kUnreachablePage = "/unreachable.html";

gboolean on_child_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    gboolean handled = FALSE;
    guard_callback([&] {
        if (error == nullptr || failing_uri == nullptr ||
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
            return;
        auto page = ui->settings().app_assets ? ui->settings().app_assets(kUnreachablePage) : std::nullopt;
        if (!page) return;
        webkit_web_view_load_alternate_html(view, page->bytes.c_str(), failing_uri, failing_uri);
        handled = TRUE;
    });
    return handled;
}

void GtkUi::set_proof_origin_open(bool open) {
    if (proof_closed_) open = false;
    proof_open_ = open;
    hand_extension_data();
    webkit_web_context_send_message_to_all_extensions(
        context_, webkit_user_message_new("pelago:proof-origin-open", g_variant_new_boolean(open)));
}

void GtkUi::close_proof_origin() {
    set_proof_origin_open(false);
    proof_closed_ = true;
    if (!window_) return;
    window_->unload_home(settings_.proof_origin);
    window_->tell_main_page("pelago:port-in-use");
}

void GtkWindowImpl::load_child(const std::string& label, ChildView& child) {
    // Stays unloaded: showing it again asks anew.
    if (!ui_.may_load(child.home)) return;
    WebKitWebView* view = ui_.new_view(label, child.home,
                                       child.process == ChildProcess::Shared ? WEBKIT_WEB_VIEW(main_view_) : nullptr);
    g_object_set_data_full(G_OBJECT(view), "pelago-window", g_strdup(label_.c_str()), g_free);
    connect_pointer(GTK_WIDGET(view), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_child_load_failed), &ui_);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                         if (e == WEBKIT_LOAD_FINISHED)
                             guard_callback([&] { static_cast<GtkWindowImpl*>(self)->page_loaded(GTK_WIDGET(v)); });
                     }),
                     this);
    child.view = GTK_WIDGET(view);
    child.loaded = false;
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, child.url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    // Made to be shown: it takes the keys, as a shown view does (see set_child_visible).
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

// Not asked of the page, unlike an ordinary unload: a page of an origin that
// is no longer ours goes whatever input it holds.
void GtkWindowImpl::unload_home(const std::string& origin) {
    for (auto& [label, child] : children_) {
        if (child.home != origin || child.view == nullptr) continue;
        child.closing = false;
        gtk_widget_destroy(child.view);
        child.view = nullptr;
    }
}

}  // namespace pelago::platform::gtk
