// Web-process extension: binds the shell's script bridge into a frame only
// when the frame's own document comes from an admitted origin (the app
// origin, the API server's), so a foreign page, a foreign frame inside one of
// our pages, a sandboxed frame at one of our addresses, and the sibling
// product's app get no bridge at all. Each call
// carries the calling frame's address as the web process reads it at the
// moment of the call; the shell decides access on that and on the web view
// the message arrives from.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/platform/web_extension/bridge_script.hpp"

namespace {

std::vector<std::string> admitted;
std::string app_page_config = "{}";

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

// One per bound window object.
struct Binding {
    GWeakRef frame;
    GWeakRef page;
    JSCValue* settle = nullptr;
};

void free_binding(gpointer p) {
    auto* b = static_cast<Binding*>(p);
    g_weak_ref_clear(&b->frame);
    g_weak_ref_clear(&b->page);
    if (b->settle != nullptr) g_object_unref(b->settle);
    delete b;
}

struct InFlight {
    JSCValue* settle;
    double id;
};

void settle_call(JSCValue* settle, double id, bool ok, const char* json) {
    JSCContext* ctx = jsc_value_get_context(settle);
    JSCValue* r = jsc_value_function_call(settle, G_TYPE_DOUBLE, id, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, json,
                                          G_TYPE_NONE);
    if (r != nullptr) g_object_unref(r);
    jsc_context_clear_exception(ctx);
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
    g_object_unref(f->settle);
    delete f;
}

void post(double id, const char* command, const char* args, gpointer data) {
    auto* b = static_cast<Binding*>(data);
    if (b->settle == nullptr) return;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
    if (frame == nullptr || page == nullptr) {
        if (frame != nullptr) g_object_unref(frame);
        if (page != nullptr) g_object_unref(page);
        return;
    }
    // The frame's document as it is now, not as it was when the bridge was bound.
    const char* uri = webkit_frame_get_uri(frame);
    WebKitUserMessage* msg = webkit_user_message_new(
        "pelago:invoke", g_variant_new("(sss)", command ? command : "", args ? args : "", uri ? uri : ""));
    auto* f = new InFlight{JSC_VALUE(g_object_ref(b->settle)), id};
    webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, f);
    g_object_unref(frame);
    g_object_unref(page);
}

// A sandboxed document at one of our addresses (the reader's message frame)
// has an opaque origin: it is no document of ours. Read before any script of
// the new document has run.
bool opaque_document(JSCContext* ctx) {
    JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1);
    bool opaque = true;
    if (v != nullptr && jsc_value_is_string(v)) {
        char* text = jsc_value_to_string(v);
        opaque = g_strcmp0(text, "null") == 0;
        g_free(text);
    }
    if (v != nullptr) g_object_unref(v);
    jsc_context_clear_exception(ctx);
    return opaque;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const std::string origin = origin_of(webkit_frame_get_uri(frame));
    if (!is_admitted(origin)) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (origin != "pelago://app" && opaque_document(ctx)) {
        g_object_unref(ctx);
        return;
    }
    auto* b = new Binding{};
    g_weak_ref_init(&b->frame, frame);
    g_weak_ref_init(&b->page, page);
    JSCValue* native = jsc_value_new_function(ctx, nullptr, G_CALLBACK(post), b, free_binding, G_TYPE_NONE, 3,
                                              G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING);
    JSCValue* install = jsc_context_evaluate(ctx, pelago::bridge_script, -1);
    const std::string config = origin == "pelago://app" ? app_page_config : std::string("{}");
    JSCValue* settle = nullptr;
    if (install != nullptr && jsc_value_is_function(install)) {
        settle = jsc_value_function_call(install, JSC_TYPE_VALUE, native, G_TYPE_STRING, config.c_str(), G_TYPE_NONE);
    }
    if (settle != nullptr && jsc_value_is_function(settle)) b->settle = settle;
    else if (settle != nullptr) g_object_unref(settle);
    jsc_context_clear_exception(ctx);
    if (install != nullptr) g_object_unref(install);
    g_object_unref(native);
    g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
    auto* v = const_cast<GVariant*>(data);
    if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE("(ass)"))) {
        GVariantIter* it = nullptr;
        const char* config = nullptr;
        g_variant_get(v, "(as&s)", &it, &config);
        const char* o = nullptr;
        while (g_variant_iter_loop(it, "&s", &o)) admitted.emplace_back(o);
        g_variant_iter_free(it);
        app_page_config = config;
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
