// Keys typed as the window starts: held for the mail page (the child
// WindowSettings::keys_for, whose lock field takes them) until its own page
// has loaded, then handed to that page as the keys it names ("Enter",
// "Backspace", a character), through its early-key path: the page applies
// the rules it has for keys typed before its screen showed (the lock screen
// takes them, the set-up screen never does), whichever screen it shows by
// then. Never replayed as key events: a screen the user has not seen would
// take them, Enter included. They are for that page alone: shown another view
// meanwhile, or our page saying the server could not start in its place, or
// past kKeysHeldAtMostMs, they are dropped.
//
// The keys are held raw, before the input method that would have made text
// of them in the page's field: a dead key, a Compose sequence, or an input
// method that makes other characters than the keys name (a transliteration,
// a Chinese one) would give a password the user never typed. So each held
// key is judged as it comes (judge_held_key), and shown to the user's input
// method on a context of our own, the kind the web view uses: when it takes
// a key and does not give back that key's own character at once, the whole
// run is only handed on as "not kept", and the page says so.
#include "shell/platform/held_key.hpp"
#include "shell/platform/gtk_ui.hpp"
#include "shell/startup_trace.hpp"

namespace pelago::platform {

namespace {

bool in(unsigned v, unsigned first, unsigned last) { return v >= first && v <= last; }

// Keys that change no text by themselves, on any layout: Shift to Hyper and
// the locks, the ISO level and group shifts, latches and locks, Mode_switch,
// Num Lock and Scroll Lock.
bool modifier_keyval(unsigned k) {
    return in(k, GDK_KEY_Shift_L, GDK_KEY_Hyper_R) || in(k, GDK_KEY_ISO_Lock, GDK_KEY_ISO_Level5_Lock) ||
           k == GDK_KEY_Mode_switch || k == GDK_KEY_Num_Lock || k == GDK_KEY_Scroll_Lock;
}

}  // namespace

HeldKey judge_held_key(unsigned keyval, bool shortcut) {
    if (modifier_keyval(keyval)) return {HeldKeyKind::Modifier, {}};
    if (shortcut) return {HeldKeyKind::Other, {}};
    switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            return {HeldKeyKind::Plain, "Enter"};
        case GDK_KEY_BackSpace:
            return {HeldKeyKind::Plain, "Backspace"};
        default:
            break;
    }
    // None for a dead key, Compose, an input method's own key, an editing
    // key; Tab, Escape, Delete and the C1 controls are keys, not text.
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c < 0x20 || in(c, 0x7f, 0x9f) || !g_unichar_validate(c)) return {HeldKeyKind::Other, {}};
    char utf8[8] = {};
    g_unichar_to_utf8(c, utf8);
    return {HeldKeyKind::Plain, utf8};
}

namespace gtk {

namespace {

constexpr auto kShortcut =
    GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK);

// `keys`: the names, one a line (no name holds a control character); `kept`:
// 0 when the run was not kept (then there are none), else 1 (the engine
// hands over numbers and strings, not booleans). The page's listener is in
// its own world; a string crosses worlds as it is.
constexpr const char* kHandKeys =
    "var names = keys === '' ? [] : keys.split('\\n');"
    "window.dispatchEvent(new CustomEvent('pelago:held-keys',"
    " {detail: JSON.stringify({keys: names, kept: kept === 1})}));";

}  // namespace

void GtkWindowImpl::start_holding_keys() {
    if (!holding_keys_) return;
    held_im_ = gtk_im_multicontext_new();
    gtk_im_context_set_client_window(held_im_, gtk_widget_get_window(window_));
    g_signal_connect(held_im_, "commit", G_CALLBACK(+[](GtkIMContext*, gchar* text, gpointer self) {
                         static_cast<GtkWindowImpl*>(self)->held_im_committed(text);
                     }),
                     this);
    gtk_im_context_focus_in(held_im_);
}

void GtkWindowImpl::held_im_committed(const char* text) {
    if (text != nullptr) im_commit_ += text;
}

bool GtkWindowImpl::hold_key(GdkEvent* e) {
    if (!holding_keys_) return false;
    if (held_unsure_) return true;
    const GdkEventKey& k = e->key;
    const HeldKey key = judge_held_key(k.keyval, (k.state & kShortcut) != 0);
    const bool press = k.type == GDK_KEY_PRESS;
    if (press && key.kind == HeldKeyKind::Other) {
        held_unsure_ = true;
        return true;
    }
    // The input method sees every key, releases and modifiers too, as it
    // would in the page's field.
    im_commit_.clear();
    const bool taken = held_im_ != nullptr && gtk_im_context_filter_keypress(held_im_, &e->key);
    if (!press || key.kind != HeldKeyKind::Plain) return true;
    // A key it took must come back as itself, there and then; one it left
    // alone stands for itself. Anything else (another character, text
    // composed, an answer that comes later) is text the key does not name.
    if (taken && im_commit_ != key.name) held_unsure_ = true;
    else held_names_.push_back(key.name);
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
    held_names_.clear();
    if (held_im_ != nullptr) {
        g_signal_handlers_disconnect_by_data(held_im_, this);
        gtk_im_context_focus_out(held_im_);
        gtk_im_context_set_client_window(held_im_, nullptr);
        g_object_unref(held_im_);
        held_im_ = nullptr;
    }
}

// Keys typed from now on go to the focused view as they come, after these:
// the call leaves before any of them reaches the page.
void GtkWindowImpl::release_keys() {
    if (!holding_keys_) return;
    auto it = children_.find(keys_for_);
    const bool ready = it != children_.end() && it->second.view != nullptr && it->second.loaded;
    if (!ready) return drop_keys();
    const bool kept = !held_unsure_;
    std::string keys;
    if (kept) {
        for (const std::string& name : held_names_) {
            if (!keys.empty()) keys += '\n';
            keys += name;
        }
    }
    drop_keys();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "keys", g_variant_new_string(keys.c_str()));
    g_variant_dict_insert_value(&args, "kept", g_variant_new_int32(kept ? 1 : 0));
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(it->second.view), kHandKeys, -1,
                                                   g_variant_dict_end(&args), "pelago-shell", nullptr, nullptr,
                                                   nullptr, nullptr);
    trace_startup(kept ? "held-keys-handed" : "held-keys-handed-not-kept");
}

}  // namespace gtk

}  // namespace pelago::platform
