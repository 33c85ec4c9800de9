// Keys and clicks reach our pages in the order the user made them.
//
// WebKitGTK hands a view's key events and its mouse events to the web
// process through two queues of its own, each sending its next event only
// once the page has taken the one before. When the page's web process falls
// behind (a sync filling the mail list on a loaded machine), keys wait in
// theirs while a click goes out at once: the page sees the click first, and
// keys typed before it land in the field clicked next (a password cut in two,
// its end in the next field) or a form goes without them. Keys typed right
// after a click can overtake it the same way.
//
// So in each view of our own pages a click (a button press or release) goes
// to the engine only once the page has taken everything given before it:
// both queues are empty then, and the engine sends the click at once, ahead
// of any key typed after it. Meanwhile the view's input waits here, in
// order, and nothing is dropped. That the page has
// caught up is learnt from a marker: a key press that means nothing
// (VoidSymbol), sent to the view behind the keys. The engine gives a key its
// page did not use back to the window, so the marker comes back once the page
// has taken all that was sent before it (the web-process extension keeps it
// from the page's listeners). It goes twice: first through the input method,
// as typed keys do, since one that answers later (IBus) gives keys back in
// order; then past it. A marker that never comes back (a web process that
// died) holds nothing past kMarkerWaitMs. Remove this once the engine gives
// a view's keys and clicks to its page in one order.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "shell/platform/gtk_ui.hpp"

namespace pelago::platform::gtk {

namespace input_order_workaround {

namespace {

constexpr guint kMarkerWaitMs = 10'000;
// Bit 25 of a key's state is the one input methods (IBus, fcitx) set on a key
// they hand back untouched; one carrying it they pass on at once.
constexpr guint kPastInputMethod = 1u << 25;
// Our marker on its second, last way through.
constexpr guint kLastPass = 1u << 26;
// No X keycode is above 255: a code from here up is a marker's.
constexpr guint16 kFirstMarkerCode = 0x8000;
// Key presses the engine was given, which it gives back to the window when
// its page did not use them: these are not typed again.
constexpr std::size_t kLedgerSize = 256;

struct Gate {
    GtkWidget* view = nullptr;
    std::deque<GdkEvent*> held;  // input not given to the engine yet, in order
    bool given = false;          // input went to the engine since the page last caught up
    guint16 marker = 0;          // the marker out, if any
    guint timer = 0;             // gives up on it
    bool giving = false;         // its input is being given to the engine now

    Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate();
};

// Every view's gate, to find the one a marker comes back to.
std::vector<Gate*> gates;
guint16 next_code = kFirstMarkerCode;

Gate::Gate() { gates.push_back(this); }

Gate::~Gate() {
    std::erase(gates, this);
    if (timer != 0) g_source_remove(timer);
    for (GdkEvent* e : held) gdk_event_free(e);
}

struct KeySeen {
    guint keyval;
    guint16 code;
    guint state;
    guint32 time;
    bool operator==(const KeySeen&) const = default;
};

std::deque<KeySeen> ledger;

KeySeen seen(const GdkEventKey& k) { return {k.keyval, k.hardware_keycode, k.state, k.time}; }

void remember_given(const GdkEventKey& k) {
    ledger.push_back(seen(k));
    if (ledger.size() > kLedgerSize) ledger.pop_front();
}

Gate* gate_of(GtkWidget* widget) {
    return widget != nullptr ? static_cast<Gate*>(g_object_get_data(G_OBJECT(widget), "pelago-input-gate")) : nullptr;
}

bool is_click(const GdkEvent* e) {
    switch (e->type) {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            return true;
        default:
            return false;
    }
}

// A click goes once the page has taken everything given before it: then
// the engine sends it at once, ahead of any key typed after it.
bool must_wait(const Gate& g, const GdkEvent* e) { return is_click(e) && g.given; }

void note_given(Gate& g, const GdkEvent* e) {
    g.given = true;
    if (e->type == GDK_KEY_PRESS) remember_given(e->key);
}

// False when the view did not take it: a script dialog the engine draws in
// the view takes its keys, and no marker would come back.
bool send_marker(Gate& g, guint state) {
    GdkEvent* m = gdk_event_new(GDK_KEY_PRESS);
    m->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g.view)));
    m->key.send_event = TRUE;
    m->key.time = GDK_CURRENT_TIME;
    m->key.keyval = GDK_KEY_VoidSymbol;
    m->key.state = state;
    m->key.hardware_keycode = g.marker;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(g.view));
    gdk_event_set_device(m, gdk_seat_get_keyboard(seat));
    const bool taken = gtk_widget_event(g.view, m) != FALSE;
    gdk_event_free(m);
    return taken;
}

// Everything given to the engine so far has reached the page.
void caught_up(Gate& g) {
    if (g.timer != 0) g_source_remove(g.timer);
    g.timer = 0;
    g.marker = 0;
    g.given = false;
}

void give_held(Gate& g);

gboolean marker_lost(gpointer data) {
    auto* g = static_cast<Gate*>(data);
    g->timer = 0;
    g_warning("input order: the page gave no marker back within %u ms", kMarkerWaitMs);
    caught_up(*g);
    guard_callback([&] { give_held(*g); });
    return G_SOURCE_REMOVE;
}

// Starts waiting for the page to take what it was given; false when there
// is nothing to wait for.
bool start_marker(Gate& g) {
    g.marker = next_code;
    next_code = next_code == 0xffff ? kFirstMarkerCode : static_cast<guint16>(next_code + 1);
    if (!send_marker(g, 0)) {
        caught_up(g);
        return false;
    }
    g.timer = g_timeout_add(kMarkerWaitMs, marker_lost, &g);
    return true;
}

void give(Gate& g, GdkEvent* e) {
    note_given(g, e);
    g.giving = true;
    gtk_widget_event(g.view, e);
    g.giving = false;
}

// Gives the held input to the engine in order until one must wait for the
// page; that one sends a marker.
void give_held(Gate& g) {
    while (!g.held.empty() && g.marker == 0) {
        GdkEvent* e = g.held.front();
        if (must_wait(g, e) && start_marker(g)) return;
        g.held.pop_front();
        give(g, e);
        gdk_event_free(e);
    }
}

// Input for the view: false lets it go to the engine now, true keeps it for later.
bool take(Gate& g, GdkEvent* e) {
    if (g.giving) return false;
    if (g.held.empty() && g.marker == 0 && (!must_wait(g, e) || !start_marker(g))) {
        note_given(g, e);
        return false;
    }
    g.held.push_back(gdk_event_copy(e));
    return true;
}

gboolean on_pointer(GtkWidget* view, GdkEvent* e, gpointer) {
    Gate* g = gate_of(view);
    gboolean kept = FALSE;
    if (g != nullptr) guard_callback([&] { kept = take(*g, e); });
    return kept;
}

}  // namespace

void watch(GtkWidget* view) {
    auto* g = new Gate;
    g->view = view;
    g_object_set_data_full(G_OBJECT(view), "pelago-input-gate", g, [](gpointer p) { delete static_cast<Gate*>(p); });
    for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_pointer), nullptr);
}

bool marker_came_back(GdkEventKey* e) {
    if (e->keyval != GDK_KEY_VoidSymbol || e->hardware_keycode < kFirstMarkerCode || e->type != GDK_KEY_PRESS)
        return false;
    auto it = std::find_if(gates.begin(), gates.end(), [&](const Gate* g) { return g->marker == e->hardware_keycode; });
    Gate* g = it != gates.end() ? *it : nullptr;
    // Back from the input method (one that answers later gives keys back
    // through the window), or from the engine. A second marker goes past the
    // input method: coming from the engine, which then lets the next key it
    // gets go by its page, the engine does not take it in, and the first one
    // has been through the page.
    if (g != nullptr && (e->state & kLastPass) == 0 && send_marker(*g, kPastInputMethod | kLastPass)) return true;
    // The engine lets the next key it gets go by its page: this one, or a
    // key typed next would be lost. Marked as a last pass, so that one handed
    // back by an input method, which the engine takes in, comes back once more.
    GtkWidget* view = g != nullptr ? g->view : gtk_get_event_widget(reinterpret_cast<GdkEvent*>(e));
    if (view != nullptr && (g == nullptr || (e->state & kLastPass) != 0)) {
        e->state |= kPastInputMethod | kLastPass;
        gtk_widget_event(view, reinterpret_cast<GdkEvent*>(e));
    }
    if (g != nullptr) {
        caught_up(*g);
        give_held(*g);
    }
    return true;
}

bool key_waits(GtkWidget* focus, GdkEventKey* e) {
    if (e->type == GDK_KEY_PRESS) {
        for (auto it = ledger.begin(); it != ledger.end(); ++it) {
            if (*it == seen(*e)) {
                // The engine gives back a key its page did not use: not typed again.
                ledger.erase(it);
                return false;
            }
        }
    }
    Gate* g = gate_of(focus);
    if (g == nullptr) {
        if (e->type == GDK_KEY_PRESS) remember_given(*e);
        return false;
    }
    return take(*g, reinterpret_cast<GdkEvent*>(e));
}

}  // namespace input_order_workaround

}  // namespace pelago::platform::gtk
