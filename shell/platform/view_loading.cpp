// Loading the window's child views: a child is loaded when made or shown
// again, never at an origin whose port another program holds; the API
// origin's gate (requests there only while our server holds its port), with
// our page saying the service is starting until then and the views of that
// origin loaded once it opens; our own page for a site that does not answer;
// and the same page as the host's refusal for a refusal our server answers.
#include <string_view>
#include <utility>

#include "shell/platform/gtk_ui.hpp"

namespace pelago::platform::gtk {

// A site that cannot be reached shows our page in place of the engine's bare
// error text. It is shown at the address that failed, so the view stays on
// its origin, and a reload there tries that address again. A load the rules
// refused shows nothing.
constexpr const char* kUnreachablePage = "/unreachable.html";
// A view of our own server's origin before that server is proved to hold its
// port (a cold start can bind it well after the window opened) shows this in
// place of its page, and its page once the server is up (load_waiting).
constexpr const char* kStartingPage = "/starting.html";
// Once the host gave up starting that server: what it knows, and a Try Again
// (a reload there, which asks the host to try once more). The same page, at
// a page's address, when our server refused that page for an entry of the
// data folder: its Try Again loads the page again.
constexpr const char* kNotStartedPage = "/not-started.html";
constexpr std::string_view kReasonMark = "<!--reason-->";
constexpr std::string_view kCommandMark = "<!--command-->";
// How our server says it refused a page's request for an entry of the data
// folder: "reason=<text>&command=<text>", each percent-encoded.
constexpr const char* kRefusalHeader = "X-Pelago-Refusal";
// Our pages are drawn light unless the html element's mark says dark.
constexpr std::string_view kLightMark = "data-theme=\"light\"";
constexpr std::string_view kDarkMark = "data-theme=\"dark\"";

// Text for an HTML element's content, every byte kept: the parser would
// read a carriage return as a line feed.
std::string html_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string percent_decoded(std::string_view s) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The refusal an X-Pelago-Refusal header carries; none without a reason.
std::optional<Refusal> refusal_of(const char* header) {
    if (header == nullptr) return std::nullopt;
    Refusal r;
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos) {
            if (pair.substr(0, eq) == "reason") r.reason = percent_decoded(pair.substr(eq + 1));
            if (pair.substr(0, eq) == "command") r.command = percent_decoded(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (r.reason.empty()) return std::nullopt;
    return r;
}

void fill_mark(std::string& page, std::string_view mark, const std::string& text) {
    auto at = page.find(mark);
    if (at != std::string::npos) page.replace(at, mark.size(), html_text(text));
}

ChildView* GtkWindowImpl::child_of(GtkWidget* view) {
    for (auto& [label, child] : children_)
        if (child.view == view) return &child;
    return nullptr;
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                       gpointer p) {
    auto* self = static_cast<GtkWindowImpl*>(p);
    gboolean handled = FALSE;
    guard_callback([&] {
        ChildView* child = self->child_of(GTK_WIDGET(view));
        if (child == nullptr || error == nullptr || failing_uri == nullptr) return;
        child->failed = true;
        if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) return;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
            // Refused before it left: our server is not up (yet).
            if (!self->ui_.may_ask(child->home)) handled = self->show_server_waiting(*child, failing_uri);
            return;
        }
        handled = self->show_stand_in(*child, kUnreachablePage, failing_uri);
    });
    return handled;
}

bool GtkWindowImpl::show_stand_in(ChildView& child, const char* page, const char* uri, const Refusal* refused) {
    auto asset = ui_.settings().app_assets ? ui_.settings().app_assets(page) : std::nullopt;
    if (!asset || child.view == nullptr) return false;
    child.stand_in = true;
    child.loaded = false;
    child.refusal_shown = page == kNotStartedPage && refused != nullptr;
    child.start_failed_shown = page == kNotStartedPage && !child.refusal_shown;
    if (ui_.settings().theme == Theme::Dark) {
        auto at = asset->bytes.find(kLightMark);
        if (at != std::string::npos) asset->bytes.replace(at, kLightMark.size(), kDarkMark);
    }
    if (child.start_failed_shown && ui_.start_failure()) refused = &*ui_.start_failure();
    if (page == kNotStartedPage && refused != nullptr) {
        fill_mark(asset->bytes, kReasonMark, refused->reason);
        fill_mark(asset->bytes, kCommandMark, refused->command);
    }
    if (page == kNotStartedPage) keys_start_failure_shown(child);
    child.stand_in_asked = true;
    webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(child.view), asset->bytes.c_str(), uri, uri);
    return true;
}

bool GtkWindowImpl::show_server_waiting(ChildView& child, const char* uri) {
    return show_stand_in(child, ui_.start_failure() ? kNotStartedPage : kStartingPage, uri);
}

void GtkWindowImpl::show_waiting(const std::string& origin) {
    for (auto& [label, child] : children_)
        if (child.home == origin && child.view != nullptr && !child.loaded && !child.closing)
            show_server_waiting(child, child.url.c_str());
}

// Our server refused the page's request for an entry of the data folder:
// its page goes for ours saying why, unless it has had a working answer
// since it loaded (a refusal that comes later leaves what the user has
// typed there; the page shows the failure as it shows any other).
void GtkWindowImpl::api_response(GtkWidget* view, WebKitURIResponse* response) {
    ChildView* child = child_of(view);
    const std::string& ours = ui_.settings().proof_origin;
    if (child == nullptr || child->home != ours || child->stand_in || response == nullptr) return;
    const char* uri = webkit_uri_response_get_uri(response);
    auto origin = ui_.settings().origin_of && uri != nullptr ? ui_.settings().origin_of(uri) : std::nullopt;
    if (!origin || *origin != ours) return;
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    auto refused = refusal_of(headers != nullptr ? soup_message_headers_get_one(headers, kRefusalHeader) : nullptr);
    if (!refused) {
        const std::string path = std::string(uri).substr(origin->size());
        if (path.starts_with("/api/")) child->api_answered = true;
        return;
    }
    if (webkit_uri_response_get_status_code(response) != 503 || child->api_answered) return;
    const char* at = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    show_stand_in(*child, kNotStartedPage, at != nullptr ? at : child->url.c_str(), &*refused);
}

void GtkUi::show_start_failure(const Refusal& what) {
    start_failure_ = what;
    if (window_ && !may_ask(settings_.proof_origin)) window_->show_waiting(settings_.proof_origin);
}

void GtkUi::retry_start() {
    start_failure_.reset();
    if (window_) window_->show_waiting(settings_.proof_origin);
    if (settings_.on_retry_start) settings_.on_retry_start();
}

// Only a view's own page counts as loaded: not our page in its place, nor
// the end of a load that failed.
void GtkWindowImpl::load_changed(GtkWidget* view, WebKitLoadEvent event) {
    ChildView* child = child_of(view);
    if (child == nullptr) return;
    if (event == WEBKIT_LOAD_STARTED && child->stand_in && !std::exchange(child->stand_in_asked, false) &&
        child->start_failed_shown && ui_.start_failure()) {
        // Our page saying the server could not start asked for the view's
        // own page (its Try Again): the host tries once more, and the view
        // says "starting" again, as do the others waiting for that server.
        return ui_.retry_start();
    }
    if (event == WEBKIT_LOAD_STARTED && child->stand_in && !child->stand_in_asked && child->refusal_shown) {
        // Our page with a refusal our server answered asked for the page
        // again (its Try Again): it loads, and is judged by its answers anew.
        child->stand_in = false;
        child->refusal_shown = false;
    }
    if (event == WEBKIT_LOAD_FINISHED && child->stand_in && child->load_after_stand_in) {
        child->load_after_stand_in = false;
        return load_own_page(*child);
    }
    if (event == WEBKIT_LOAD_STARTED && !child->stand_in) {
        child->failed = false;
        child->api_answered = false;
    }
    if (event != WEBKIT_LOAD_FINISHED || child->stand_in || child->failed) return;
    child->loaded = true;
    for (auto& [label, c] : children_)
        if (&c == child) keys_page_loaded(label);
}

void GtkWindowImpl::start_loading(ChildView& child) {
    child.loaded = false;
    child.load_after_stand_in = false;
    if (!ui_.may_ask(child.home) && show_server_waiting(child, child.url.c_str())) return;
    // A view that shows nothing yet shows our starting page first: the engine
    // keeps a view's page on screen until the next one has drawn, so a page
    // that takes long to load (a cold start) never leaves the view white.
    if (child.home == ui_.settings().proof_origin && !child.stand_in &&
        show_stand_in(child, kStartingPage, child.url.c_str())) {
        child.load_after_stand_in = true;
        return;
    }
    load_own_page(child);
}

void GtkWindowImpl::load_own_page(ChildView& child) {
    child.stand_in = false;
    child.start_failed_shown = false;
    child.refusal_shown = false;
    child.failed = false;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(child.view), child.url.c_str());
}

void GtkWindowImpl::load_waiting(const std::string& origin) {
    for (auto& [label, child] : children_)
        if (child.home == origin && child.view != nullptr && !child.loaded && !child.closing) start_loading(child);
}

void GtkUi::set_proof_origin_open(bool open) {
    if (proof_closed_) open = false;
    proof_open_ = open;
    hand_extension_data();
    webkit_web_context_send_message_to_all_extensions(
        context_, webkit_user_message_new("pelago:proof-origin-open", g_variant_new_boolean(open)));
    // After the message: the web processes let the loads through by then.
    if (open && window_) window_->load_waiting(settings_.proof_origin);
}

void GtkUi::close_proof_origin() {
    set_proof_origin_open(false);
    proof_closed_ = true;
    if (!window_) return;
    window_->unload_home(settings_.proof_origin);
    window_->drop_keys();  // the mail page they were held for is gone
    window_->tell_main_page("pelago:port-in-use");
}

void GtkWindowImpl::load_child(const std::string& label, ChildView& child) {
    // Stays unloaded: showing it again asks anew.
    if (!ui_.may_load(child.home)) return;
    WebKitWebView* view = ui_.new_view(label, child.home,
                                       child.process == ChildProcess::Shared ? WEBKIT_WEB_VIEW(main_view_) : nullptr);
    g_object_set_data_full(G_OBJECT(view), "pelago-window", g_strdup(label_.c_str()), g_free);
    // Our pages' forms: a click never overtakes the keys typed before it.
    if (child.home == ui_.settings().proof_origin) input_order_workaround::watch(GTK_WIDGET(view));
    connect_pointer(GTK_WIDGET(view), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
    // Each answer our server gives the page: a refusal among them is shown.
    if (child.home == ui_.settings().proof_origin) {
        g_object_set_data(G_OBJECT(view), "pelago-window-impl", this);
        g_signal_connect(view, "resource-load-started",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
                             g_signal_connect_object(
                                 resource, "notify::response",
                                 G_CALLBACK(+[](WebKitWebResource* r, GParamSpec*, gpointer on) {
                                     auto* self = static_cast<GtkWindowImpl*>(
                                         g_object_get_data(G_OBJECT(on), "pelago-window-impl"));
                                     if (self == nullptr) return;
                                     guard_callback([&] {
                                         self->api_response(GTK_WIDGET(on), webkit_web_resource_get_response(r));
                                     });
                                 }),
                                 v, G_CONNECT_DEFAULT);
                         }),
                         nullptr);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                         guard_callback([&] { static_cast<GtkWindowImpl*>(self)->load_changed(GTK_WIDGET(v), e); });
                     }),
                     this);
    child.view = GTK_WIDGET(view);
    // Between our starting page and its own page's first frame a view of
    // our server shows its background: ours, not the engine's white.
    if (child.home == ui_.settings().proof_origin) webkit_web_view_set_background_color(view, &ui_.undrawn_colour());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view));
    start_loading(child);
    gtk_widget_show(GTK_WIDGET(view));
    // Made to be shown: it takes the keys, as a shown view does (see set_child_visible).
    gtk_widget_grab_focus(GTK_WIDGET(view));
    keys_view_shown(label);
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
