// Web-process extension: binds the shell's script bridge into a frame only
// when the frame's own document comes from an admitted origin (the app
// origin, the API server's), so a foreign page, a foreign frame inside one of
// our pages, a sandboxed frame at one of our addresses, and the sibling
// product's app get no bridge at all. Each call
// carries the calling frame's address as the web process reads it at the
// moment of the call, and whether that document was served by the API server
// this start of the shell launched; the shell decides access on those and on
// the web view the message arrives from.
//
// Proof of our server: every request to the API origin carries a fresh random
// challenge; our server answers a page document with the challenge and its
// HMAC under this start's page-proof key (a Server-Timing entry, which the
// document's navigation timing keeps). When a document's window is made it
// takes the challenge its own request carried (see page_challenges.hpp), and
// its proof must answer that one: a program that held the port when the page
// was fetched cannot produce one, its page is never upgraded when our server
// takes the port later, and a proof seen once is no use again.
//
// No service worker is ever fetched: no page of ours registers one.
//
// Nothing is sent to this machine (a loopback or unspecified address, a
// localhost name) but to our own server's origin and the origins our views
// are set to show: cookies are kept apart by host, not port, so whatever
// listens on another local port would be handed ours. Pictures, styles,
// fonts, frames, forms and redirects alike: each request is judged here,
// before it leaves the web process.
//
// Nothing at all is sent to the API origin while the shell has not proved
// that our own server holds its port (at the start, after our server's group
// ended, for good once another program was found there): such a request is
// cancelled here, before it leaves the web process.
//
// What a document is (its security origin, its proof, whether the bridge
// bound to it is still its own) is read in a private script world, where page
// scripts cannot replace `origin` or `performance`.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/random.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "shell/context/local_host.hpp"
#include "shell/context/page_challenges.hpp"
#include "shell/platform/web_extension/bridge_script.hpp"

namespace {

std::vector<std::string> admitted;
// Origins on this machine that requests may go to: the API origin, and
// those of our views set to a local address (the sibling's, the development
// host's, in a test or development set-up).
std::vector<std::string> local_origins;
std::string app_page_config = "{}";
std::string api_page_config = "{}";
std::string proof_origin;  // the API origin: its documents must prove our server
std::string proof_key;     // this start's page-proof key
// Whether our own server holds the API origin's port, as the shell last said.
// While it does not, nothing is sent there: another program may be listening.
bool proof_origin_open = false;
WebKitScriptWorld* checks_world = nullptr;

pelago::context::PageChallenges challenges;

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string new_challenge() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    return hex(bytes, sizeof bytes);
}

std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// scheme://host:port for http(s) (default port written out), pelago://app for
// the app origin, empty for anything else. The shell parses again on its side.
std::string origin_of(const char* uri) {
    if (uri == nullptr) return {};
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (u == nullptr) return {};
    std::string scheme = lower(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "");
    std::string host = lower(g_uri_get_host(u) ? g_uri_get_host(u) : "");
    int port = g_uri_get_port(u);
    g_uri_unref(u);
    if (scheme == "pelago") return host == "app" ? "pelago://app" : std::string();
    if (scheme != "http" && scheme != "https") return {};
    if (port < 0) port = scheme == "http" ? 80 : 443;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + "://" + host + ":" + std::to_string(port);
}

bool is_admitted(const std::string& origin) {
    return !origin.empty() && std::find(admitted.begin(), admitted.end(), origin) != admitted.end();
}

// Every request to the API origin from a page of that origin (or from a view
// still on its first load), documents and their redirects included, carries
// a challenge of its own. Other pages' requests there (the sibling's
// cross-origin calls) go out as the page made them. A redirect comes here
// again with its new address.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && pelago::context::refused_local(uri, local_origins)) return TRUE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    // A service worker's script: cancelled.
    if (headers != nullptr && soup_message_headers_get_one(headers, "Service-Worker") != nullptr) return TRUE;
    if (proof_origin.empty() || origin_of(uri) != proof_origin) return FALSE;
    if (!proof_origin_open) return TRUE;  // cancelled before it leaves
    const std::string page_origin = origin_of(webkit_web_page_get_uri(page));
    if (!page_origin.empty() && page_origin != proof_origin) return FALSE;
    std::string challenge = new_challenge();
    if (headers == nullptr || challenge.empty()) return FALSE;
    soup_message_headers_replace(headers, "X-Pelago-Challenge", challenge.c_str());
    challenges.sent(webkit_web_page_get_id(page), challenge, without_fragment(uri));
    return FALSE;
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "<challenge>.<hmac>" from our server, answering `challenge`.
bool proof_holds(const std::string& proof, const std::string& challenge) {
    if (proof_key.empty() || !pelago::context::proof_names(proof, challenge)) return false;
    const std::string::size_type dot = challenge.size();
    GHmac* mac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(proof_key.data()), proof_key.size());
    const std::string message = "pelago-page-proof:" + challenge;
    g_hmac_update(mac, reinterpret_cast<const guchar*>(message.data()), static_cast<gssize>(message.size()));
    std::string expected = g_hmac_get_string(mac);
    g_hmac_unref(mac);
    return same_text(expected, proof.substr(dot + 1));
}

// The frame's current document as the private world sees it.
struct Document {
    std::string origin;   // its security origin: "null" when opaque
    std::string url;      // the address its navigation fetched
    std::string proof;    // our server's answer, if any
    double binding = 0;   // the bridge binding made for this document
};

constexpr const char* kReadDocument = R"JS((function () {
  var e = performance.getEntriesByType('navigation')[0];
  var proof = '';
  if (e && e.serverTiming) e.serverTiming.forEach(function (t) { if (t.name === 'pelago-proof') proof = t.description; });
  return [String(self.origin), e ? String(e.name) : '', proof, Number(globalThis.__pelagoBinding || 0)];
})())JS";

Document read_document(WebKitFrame* frame) {
    Document d;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, checks_world);
    JSCValue* v = jsc_context_evaluate(ctx, kReadDocument, -1);
    auto item = [&](int i) -> JSCValue* { return jsc_value_object_get_property_at_index(v, i); };
    if (v != nullptr && jsc_value_is_array(v)) {
        JSCValue* parts[4] = {item(0), item(1), item(2), item(3)};
        auto text = [](JSCValue* x) {
            char* t = jsc_value_to_string(x);
            std::string out = t != nullptr ? t : "";
            g_free(t);
            return out;
        };
        d.origin = text(parts[0]);
        d.url = text(parts[1]);
        d.proof = text(parts[2]);
        d.binding = jsc_value_to_double(parts[3]);
        for (JSCValue* p : parts) g_object_unref(p);
    }
    if (v != nullptr) g_object_unref(v);
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
    return d;
}

void mark_binding(WebKitFrame* frame, double id) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, checks_world);
    JSCValue* n = jsc_value_new_number(ctx, id);
    jsc_context_set_value(ctx, "__pelagoBinding", n);
    g_object_unref(n);
    g_object_unref(ctx);
}

// One per bound window object, freed with the native function. It holds no
// value of the page: a page function held here would keep the window, and so
// its whole document, alive after the frame is gone (the native function it
// reaches is what frees this). Each call hands over its settle function,
// held only until the shell answers.
struct Binding {
    GWeakRef frame;
    GWeakRef page;
    bool ready = false;
    double id = 0;  // marks the document it was bound to
    // A document of the API origin: its address, and the challenge its own
    // request carried (none when it took none), which its proof must answer.
    std::string address;
    std::optional<std::string> challenge;
};

double next_binding_id = 1;

void free_binding(gpointer p) {
    auto* b = static_cast<Binding*>(p);
    g_weak_ref_clear(&b->frame);
    g_weak_ref_clear(&b->page);
    delete b;
}

struct InFlight {
    JSCValue* settle;
    double id;
    double binding = 0;  // the bridge binding it came through
    guint64 serial = 0;  // a tracked call (a save): what its progress and its cancel go under
};

// Tracked calls, by serial, until answered: the shell tells their progress
// on the way, and the page may cancel them.
std::map<guint64, InFlight*> tracked;
guint64 next_serial = 1;

// `partial`: not the answer, only how far the call has come.
void settle_call(JSCValue* settle, double id, bool ok, const char* json, bool partial = false) {
    JSCContext* ctx = jsc_value_get_context(settle);
    JSCValue* r = jsc_value_function_call(settle, G_TYPE_DOUBLE, id, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, json,
                                          G_TYPE_BOOLEAN, partial, G_TYPE_NONE);
    if (r != nullptr) g_object_unref(r);
    jsc_context_clear_exception(ctx);
}

// A call's bytes go to the shell over a socket of their own, straight from
// the page's array, a slice per turn of this loop whenever the socket has
// room: no turn's work grows with the file, and the bytes are never copied
// whole. The array is held (so it lives) until every byte has gone; the
// bridge hands one in a buffer no page script holds (see bridge_script.hpp),
// so what goes is what the page handed. One detached or shrunk meanwhile all
// the same has its save cut short (the shell then sees fewer bytes than
// announced). A slice waits for turns of higher priority
// (drawing, input, the page's own tasks) to be done.
constexpr gsize kSlice = 1 << 20;
constexpr int kSocketBuffer = 4 << 20;  // asked for; the system may give less

struct Outgoing {
    JSCValue* array;  // the page's typed array
    gsize size;       // the bytes announced
    gsize sent = 0;
    int fd;           // our end of the socket, not blocking
    guint source = 0;
};
std::map<guint64, Outgoing*> outgoing;  // by the call's serial

void drop_outgoing(guint64 serial) {
    auto it = outgoing.find(serial);
    if (it == outgoing.end()) return;
    Outgoing* o = it->second;
    outgoing.erase(it);
    if (o->source != 0) g_source_remove(o->source);
    close(o->fd);  // the shell reads the end of the bytes
    g_object_unref(o->array);
    delete o;
}

gboolean send_slice(gint, GIOCondition condition, gpointer data) {
    const guint64 serial = *static_cast<guint64*>(data);
    auto it = outgoing.find(serial);
    if (it == outgoing.end()) return G_SOURCE_REMOVE;
    Outgoing* o = it->second;
    const gsize now = jsc_value_typed_array_get_size(o->array);
    const auto* at = static_cast<const char*>(jsc_value_typed_array_get_data(o->array, nullptr));
    if ((condition & (G_IO_ERR | G_IO_HUP)) != 0 || at == nullptr || now < o->size) {
        o->source = 0;
        drop_outgoing(serial);
        return G_SOURCE_REMOVE;
    }
    ssize_t n = send(o->fd, at + o->sent, std::min(kSlice, o->size - o->sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (n > 0) o->sent += static_cast<gsize>(n);
    if (n <= 0 || o->sent == o->size) {
        o->source = 0;
        drop_outgoing(serial);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Starts sending `bytes` under `serial`. The shell's end of the socket, or -1
// with the reason; `size` is how many bytes will come.
int start_stream(JSCValue* bytes, guint64 serial, gsize& size, std::string& error) {
    size = jsc_value_typed_array_get_size(bytes);
    if (jsc_value_typed_array_get_data(bytes, nullptr) == nullptr && size != 0) {
        error = "the array holds no bytes";
        return -1;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    // The shell's end blocks as usual.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    auto* o = new Outgoing{JSC_VALUE(g_object_ref(bytes)), size, 0, ends[0]};
    outgoing[serial] = o;
    if (size == 0) {
        drop_outgoing(serial);
        return ends[1];
    }
    o->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, ends[0],
                                   static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), send_slice,
                                   new guint64(serial), [](gpointer p) { delete static_cast<guint64*>(p); });
    return ends[1];
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
    auto* f = static_cast<InFlight*>(data);
    GError* err = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &err);
    if (reply == nullptr) {
        std::string text = std::string("\"") + (err != nullptr ? "bridge failure" : "no answer") + "\"";
        settle_call(f->settle, f->id, false, text.c_str());
    } else {
        GVariant* p = webkit_user_message_get_parameters(reply);
        if (p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE("(bs)"))) {
            gboolean ok = FALSE;
            const char* json = nullptr;
            g_variant_get(p, "(b&s)", &ok, &json);
            settle_call(f->settle, f->id, ok, json);
        } else {
            settle_call(f->settle, f->id, false, "\"malformed answer\"");
        }
        g_object_unref(reply);
    }
    if (err != nullptr) g_error_free(err);
    if (f->serial != 0) {
        tracked.erase(f->serial);
        drop_outgoing(f->serial);  // answered early (refused, failed): no more bytes
    }
    g_object_unref(f->settle);
    delete f;
}

// The shell's word on how far a call's bytes have been written.
gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "pelago:progress") != 0) return FALSE;
    GVariant* p = webkit_user_message_get_parameters(message);
    if (p == nullptr || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ttt)"))) return TRUE;
    guint64 serial = 0, done = 0, total = 0;
    g_variant_get(p, "(ttt)", &serial, &done, &total);
    auto it = tracked.find(serial);
    if (it == tracked.end()) return TRUE;
    const std::string json = "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}";
    settle_call(it->second->settle, it->second->id, true, json.c_str(), true);
    return TRUE;
}

// `bytes`: a typed array whose bytes go with the call (see start_stream),
// else undefined. `track`: the call is a save, whose progress the page hears
// and which it may cancel (a call with bytes always is).
void post(double id, const char* command, const char* args, JSCValue* settle, JSCValue* bytes, gboolean track,
          gpointer data) {
    auto* b = static_cast<Binding*>(data);
    if (!b->ready || settle == nullptr || !jsc_value_is_function(settle)) return;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
    if (frame == nullptr || page == nullptr) {
        if (frame != nullptr) g_object_unref(frame);
        if (page != nullptr) g_object_unref(page);
        return;
    }
    // The frame's document as it is now, not as it was when the bridge was
    // bound. A bridge kept from an earlier document of the frame, or a
    // document whose security origin is not its address's (a sandboxed frame,
    // an opaque origin), calls with no address and so is refused.
    const char* raw = webkit_frame_get_uri(frame);
    std::string uri = raw != nullptr ? raw : "";
    const Document doc = read_document(frame);
    bool own = doc.binding == b->id && !uri.empty() && doc.origin == origin_of(uri.c_str());
    if (!own) uri.clear();
    const bool proven = own && origin_of(uri.c_str()) == proof_origin && b->challenge &&
                        without_fragment(doc.url) == b->address && proof_holds(doc.proof, *b->challenge);
    auto* f = new InFlight{JSC_VALUE(g_object_ref(settle)), id, b->id};
    WebKitUserMessage* msg = nullptr;
    const bool with_bytes = bytes != nullptr && jsc_value_is_typed_array(bytes);
    if (with_bytes || track) {
        f->serial = next_serial++;
        tracked[f->serial] = f;
    }
    if (with_bytes) {
        std::string error;
        gsize size = 0;
        int fd = start_stream(bytes, f->serial, size, error);
        if (fd < 0) {
            const std::string text = "\"the bytes could not be handed over: " + error + "\"";
            settle_call(settle, id, false, text.c_str());
            tracked.erase(f->serial);
            g_object_unref(f->settle);
            delete f;
            g_object_unref(frame);
            g_object_unref(page);
            return;
        }
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
        msg = webkit_user_message_new_with_fd_list(
            "pelago:invoke-bytes",
            g_variant_new("(sssbtt)", command ? command : "", args ? args : "", uri.c_str(), proven, f->serial,
                          guint64(size)),
            fds);
        g_object_unref(fds);
    } else if (track) {
        msg = webkit_user_message_new(
            "pelago:invoke-tracked",
            g_variant_new("(sssbt)", command ? command : "", args ? args : "", uri.c_str(), proven, f->serial));
    } else {
        msg = webkit_user_message_new(
            "pelago:invoke", g_variant_new("(sssb)", command ? command : "", args ? args : "", uri.c_str(), proven));
    }
    webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, f);
    g_object_unref(frame);
    g_object_unref(page);
}

// What the page's cancel reaches: the binding it belongs to (by its id, so
// it never outlives it) and the page to tell.
struct Canceller {
    double binding;
    GWeakRef page;
};

void free_canceller(gpointer p) {
    auto* c = static_cast<Canceller*>(p);
    g_weak_ref_clear(&c->page);
    delete c;
}

// The page cancels its tracked call `id`: no more of its bytes go, and the
// shell is told to stop the save. The call is answered as the shell answers it.
void cancel_call(double id, gpointer data) {
    auto* c = static_cast<Canceller*>(data);
    for (auto& [serial, f] : tracked) {
        if (f->binding != c->binding || f->id != id) continue;
        drop_outgoing(serial);
        auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&c->page));
        if (page == nullptr) return;
        webkit_web_page_send_message_to_view(page, webkit_user_message_new("pelago:cancel", g_variant_new_uint64(serial)),
                                             nullptr, nullptr, nullptr);
        g_object_unref(page);
        return;
    }
}

// Memory back when a page leaves a view (the template editor's frame, a PDF
// preview). The engine collects garbage as pages allocate, and collects what
// lived long only in a full collection, so an idle page would keep what the
// view held; the system allocator keeps freed heap pages until it is told.
// One run at a time: full collections once the view's frame is gone (the
// later ones take what an earlier one found still held by a pending task),
// then free heap pages handed back; a request during a run starts one more
// after it. Pages only ask; nothing else is done.
constexpr guint kCollectAfterMs[] = {500, 3000, 10000};
constexpr guint kTrimAfterMs = 500;
GWeakRef release_frame;  // the latest asking frame, which lives on: its context starts a collection
bool release_pending = false;
bool release_again = false;  // asked again during the run
std::size_t release_step = 0;

// JavaScriptCore's full collection, done now. It is exported but not in the
// installed headers, so it is looked up when first needed; without it the
// public call is made, which only brings the next collection forward.
using CollectNow = void (*)(JSContextRef);
CollectNow full_collection() {
    static const auto found = reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return found != nullptr ? found : JSGarbageCollect;
}

gboolean collect_garbage(gpointer);

void start_release() {
    release_pending = true;
    release_step = 0;
    g_timeout_add(kCollectAfterMs[0], collect_garbage, nullptr);
}

gboolean trim_heap(gpointer) {
    malloc_trim(0);
    release_pending = false;
    if (release_again) {
        release_again = false;
        start_release();
    }
    return G_SOURCE_REMOVE;
}

gboolean collect_garbage(gpointer) {
    if (auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&release_frame))) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        JSGlobalContextRef js = webkit_frame_get_javascript_global_context(frame);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (js != nullptr) full_collection()(js);
        g_object_unref(frame);
    }
    if (++release_step < std::size(kCollectAfterMs)) {
        g_timeout_add(kCollectAfterMs[release_step] - kCollectAfterMs[release_step - 1], collect_garbage, nullptr);
    } else {
        g_timeout_add(kTrimAfterMs, trim_heap, nullptr);
    }
    return G_SOURCE_REMOVE;
}

struct Asker {
    GWeakRef frame;
};

void free_asker(gpointer p) {
    auto* a = static_cast<Asker*>(p);
    g_weak_ref_clear(&a->frame);
    delete a;
}

void release_memory(gpointer data) {
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&static_cast<Asker*>(data)->frame));
    if (frame == nullptr) return;
    g_weak_ref_set(&release_frame, frame);
    g_object_unref(frame);
    if (release_pending) release_again = true;
    else start_release();
}

// The shell's marker (shell/platform/input_order.cpp): a key press that means
// nothing, sent behind typed keys to learn when the page has taken them. The
// page's own listeners never see it; unused, it goes back to the shell.
constexpr const char* kHideMarker = R"JS(addEventListener('keydown', function (e) {
  if (e.isTrusted && e.key === 'Unidentified' && e.code === 'Unidentified') e.stopImmediatePropagation();
}, true);)JS";

// In every frame, before any of its page's scripts: the first listener.
void hide_marker(WebKitFrame* frame) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, checks_world);
    JSCValue* done = jsc_context_evaluate(ctx, kHideMarker, -1);
    if (done != nullptr) g_object_unref(done);
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    hide_marker(frame);
    const std::string origin = origin_of(webkit_frame_get_uri(frame));
    if (!is_admitted(origin)) return;
    // The app origin's pages are the shell page alone, in a top frame.
    if (origin == "pelago://app" && !webkit_frame_is_main_frame(frame)) return;
    // A sandboxed document at one of our addresses has an opaque origin.
    if (read_document(frame).origin != origin) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* b = new Binding{};
    b->id = next_binding_id++;
    mark_binding(frame, b->id);
    if (origin == proof_origin) {
        b->address = without_fragment(webkit_frame_get_uri(frame));
        b->challenge = challenges.take(webkit_web_page_get_id(page), b->address);
    }
    g_weak_ref_init(&b->frame, frame);
    g_weak_ref_init(&b->page, page);
    JSCValue* native = jsc_value_new_function(ctx, nullptr, G_CALLBACK(post), b, free_binding, G_TYPE_NONE, 6,
                                              G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE,
                                              JSC_TYPE_VALUE, G_TYPE_BOOLEAN);
    auto* canceller = new Canceller{b->id};
    g_weak_ref_init(&canceller->page, page);
    JSCValue* cancel = jsc_value_new_function(ctx, nullptr, G_CALLBACK(cancel_call), canceller, free_canceller,
                                              G_TYPE_NONE, 1, G_TYPE_DOUBLE);
    auto* asker = new Asker{};
    g_weak_ref_init(&asker->frame, frame);
    JSCValue* release = jsc_value_new_function(ctx, nullptr, G_CALLBACK(release_memory), asker, free_asker,
                                               G_TYPE_NONE, 0);
    JSCValue* install = jsc_context_evaluate(ctx, pelago::bridge_script, -1);
    const std::string config = origin == "pelago://app" ? app_page_config
                               : origin == proof_origin ? api_page_config
                                                        : std::string("{}");
    JSCValue* settle = nullptr;
    if (install != nullptr && jsc_value_is_function(install)) {
        settle = jsc_value_function_call(install, JSC_TYPE_VALUE, native, G_TYPE_STRING, config.c_str(),
                                         JSC_TYPE_VALUE, release, JSC_TYPE_VALUE, cancel, G_TYPE_NONE);
    }
    b->ready = settle != nullptr && jsc_value_is_function(settle);
    if (settle != nullptr) g_object_unref(settle);
    jsc_context_clear_exception(ctx);
    if (install != nullptr) g_object_unref(install);
    g_object_unref(native);
    g_object_unref(cancel);
    g_object_unref(release);
    g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
    auto* v = const_cast<GVariant*>(data);
    if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE("(asssssbas)"))) {
        GVariantIter* it = nullptr;
        GVariantIter* local = nullptr;
        const char *config = nullptr, *api_config = nullptr, *origin = nullptr, *key = nullptr;
        gboolean open = FALSE;
        g_variant_get(v, "(as&s&s&s&sbas)", &it, &config, &api_config, &origin, &key, &open, &local);
        proof_origin_open = open != FALSE;
        const char* o = nullptr;
        while (g_variant_iter_loop(it, "&s", &o)) admitted.emplace_back(o);
        g_variant_iter_free(it);
        while (g_variant_iter_loop(local, "&s", &o)) local_origins.emplace_back(o);
        g_variant_iter_free(local);
        app_page_config = config;
        api_page_config = api_config;
        proof_origin = origin;
        proof_key = key;
        local_origins.push_back(proof_origin);
    }
    g_weak_ref_init(&release_frame, nullptr);
    checks_world = webkit_script_world_new_with_name("pelago-checks");
    g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
                         g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
                     }),
                     nullptr);
    g_signal_connect(extension, "user-message-received",
                     G_CALLBACK(+[](WebKitWebExtension*, WebKitUserMessage* message, gpointer) -> gboolean {
                         if (g_strcmp0(webkit_user_message_get_name(message), "pelago:proof-origin-open") != 0)
                             return FALSE;
                         GVariant* p = webkit_user_message_get_parameters(message);
                         if (p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_BOOLEAN))
                             proof_origin_open = g_variant_get_boolean(p) != FALSE;
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
