// Keys typed as the window starts: held for the mail page (the child
// WindowSettings::keys_for, whose lock or set-up field takes them) until its
// own page has loaded, then handed to that page as the keys it names
// ("Enter", "Backspace", a character), through its early-key path: the page
// applies the rules it has for keys typed before its screen showed (the
// set-up screen fills but waits for its own Enter), whichever screen it shows
// by then. Never replayed as key events: a screen the user has not seen would
// take them, Enter included. They are for that page alone: shown another view
// meanwhile, or our page saying the server could not start in its place, or
// past kKeysHeldAtMostMs, they are dropped.
#include "shell/platform/gtk_ui.hpp"
#include "shell/startup_trace.hpp"

namespace pelago::platform::gtk {

namespace {

// The key as the page's early-key path names it; none for a key it never
// keeps (a modifier, a shortcut, a function key).
std::optional<std::string> key_name(const GdkEventKey& e) {
    constexpr auto kShortcut = GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK);
    if (e.type != GDK_KEY_PRESS || (e.state & kShortcut) != 0) return std::nullopt;
    switch (e.keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            return "Enter";
        case GDK_KEY_BackSpace:
            return "Backspace";
        default:
            break;
    }
    const gunichar c = gdk_keyval_to_unicode(e.keyval);
    if (c < 0x20 || c == 0x7f || !g_unichar_validate(c)) return std::nullopt;
    char utf8[8] = {};
    g_unichar_to_utf8(c, utf8);
    return std::string(utf8);
}

// `keys`: the names, one a line (no name holds a control character). The
// page's listener is in its own world; a string crosses worlds as it is.
constexpr const char* kHandKeys =
    "var names = keys === '' ? [] : keys.split('\\n');"
    "window.dispatchEvent(new CustomEvent('pelago:held-keys', {detail: JSON.stringify(names)}));";

}  // namespace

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

// The page the keys were held for is not coming: the user sees ours saying
// so, and keys typed from now on are for it (Enter for its Try Again).
void GtkWindowImpl::keys_start_failure_shown(const ChildView& child) {
    auto it = children_.find(keys_for_);
    if (holding_keys_ && it != children_.end() && &it->second == &child) drop_keys();
}

void GtkWindowImpl::drop_keys() {
    holding_keys_ = false;
    for (GdkEvent* e : held_keys_) gdk_event_free(e);
    held_keys_.clear();
}

// Keys typed from now on go to the focused view as they come, after these:
// the call leaves before any of them reaches the page.
void GtkWindowImpl::release_keys() {
    if (!holding_keys_) return;
    auto it = children_.find(keys_for_);
    const bool ready = it != children_.end() && it->second.view != nullptr && it->second.loaded;
    if (!ready) return drop_keys();
    std::string keys;
    for (GdkEvent* e : held_keys_) {
        auto name = key_name(e->key);
        if (!name) continue;
        if (!keys.empty()) keys += '\n';
        keys += *name;
    }
    drop_keys();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "keys", g_variant_new_string(keys.c_str()));
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(it->second.view), kHandKeys, -1,
                                                   g_variant_dict_end(&args), "pelago-shell", nullptr, nullptr,
                                                   nullptr, nullptr);
    trace_startup("held-keys-handed");
}

}  // namespace pelago::platform::gtk
