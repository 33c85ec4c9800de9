/*
 * Routes a page's command call by name to a handler in a fixed table. Each handler pulls its
 * states and arguments through Params. At the first missing or mistyped one, Params replies with
 * an error and turns every later read into a no-op, so the handler tests failed once before
 * acting. answer turns a host command result into the reply. StateRegistry holds at most one
 * shared state per type, looked up by type_index.
 */
#include "shell/dispatcher.hpp"

#include <cmath>
#include <span>

#include "shell/host/commands.hpp"
#include "shell/host/text.hpp"
#include "shell/panic.hpp"
#include "shell/report/reporter.hpp"
#include "shell/window_theme.hpp"

namespace pelago {

using nlohmann::json;

// Registers once per type; a second value panics, naming the type by typeid's
// implementation-defined name.
void StateRegistry::put(std::type_index type, std::shared_ptr<void> value, const char* name) {
    if (states_.count(type) != 0) panic(std::string("state for type '") + name + "' is already being managed");
    states_.emplace(type, std::move(value));
}

namespace {

// Failure texts name the command and the key, and say what was wrong.
struct Params {
    Call& call;
    bool failed = false;

    // Records the failure and replies at once, so the call gets a single error answer; every
    // accessor returns nothing after this.
    void fail(const std::string& text) {
        failed = true;
        call.reply(false, json(text));
    }

    template <class T>
    std::shared_ptr<T> state(const char* key) {
        if (failed) return nullptr;
        // A call without a registry counts as the state not being managed.
        auto s = call.states != nullptr ? call.states->get<T>() : nullptr;
        if (!s) fail("state not managed for field `" + std::string(key) + "` on command `" + call.command + "`");
        return s;
    }

    const json* member(const char* key) {
        if (failed) return nullptr;
        // Arguments that came as RawBytes cannot be looked up by key, so any keyed read fails.
        const json* args = std::get_if<json>(&call.args);
        if (args == nullptr) {
            fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                 "`: the arguments came as raw bytes, not as a JSON object");
            return nullptr;
        }
        if (!args->is_object()) {
            fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                 "`: the arguments are not a JSON object");
            return nullptr;
        }
        auto it = args->find(key);
        if (it == args->end()) {
            fail("invalid args `" + std::string(key) + "` for command `" + call.command + "`: command " +
                 call.command + " missing required key " + key);
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> text(const char* key) {
        const json* v = member(key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) {
            fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                 "`: expected a string, found " + v->type_name());
            return std::nullopt;
        }
        return v->get<std::string>();
    }

    std::optional<double> number(const char* key) {
        const json* v = member(key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_number()) {
            fail("invalid args `" + std::string(key) + "` for command `" + call.command +
                 "`: expected a number, found " + v->type_name());
            return std::nullopt;
        }
        // Both integer and floating JSON numbers convert to double here.
        return v->get<double>();
    }

    std::optional<json> any(const char* key) {
        const json* v = member(key);
        if (v == nullptr) return std::nullopt;
        return *v;
    }
};

// A failed result replies with its error text. A successful one replies with its value (an empty
// string when it has none), or with null when the command yields no value.
void answer(Call& call, const host::CommandResult& r, bool with_value) {
    if (!r.ok()) call.reply(false, json(*r.error));
    else if (with_value) call.reply(true, json(r.value.value_or("")));
    else call.reply(true, json(nullptr));
}

using Handler = void (*)(Call&);

// Built once on first use; the lambdas capture nothing, so each converts to the plain Handler
// pointer.
const std::map<std::string, Handler>& table() {
    static const std::map<std::string, Handler> t = {
        {"close_window", [](Call& c) { c.window->close(); c.reply(true, nullptr); }},
        {"minimize_window", [](Call& c) { c.window->minimize(); c.reply(true, nullptr); }},
        {"is_window_maximized", [](Call& c) { c.reply(true, json(c.window->is_maximized())); }},
        {"toggle_maximize_window", [](Call& c) { c.window->toggle_maximize(); c.reply(true, nullptr); }},
        {"get_setup_token",
         [](Call& c) {
             Params p{c};
             auto cfg = p.state<WorkerCfgState>("workerCfg");
             // Every parameter is read first and failed is tested once, because a failed read has
             // already replied.
             if (p.failed) return;
             answer(c, host::get_setup_token(*cfg->host), true);
         }},
        {"set_master_key",
         [](Call& c) {
             Params p{c};
             auto key_state = p.state<MasterKeyState>("masterKey");
             // The results are unused here: these lines only require the worker states to be
             // managed, failing the call before the key is touched.
             p.state<WorkerCfgState>("workerCfg");
             p.state<WorkerChildState>("workerChild");
             auto key = p.text("key");
             if (p.failed) return;
             answer(c, host::set_master_key(*key_state->host, *key), true);
         }},
        {"clear_master_key",
         [](Call& c) {
             Params p{c};
             auto key_state = p.state<MasterKeyState>("masterKey");
             p.state<WorkerCfgState>("workerCfg");
             p.state<WorkerChildState>("workerChild");
             if (p.failed) return;
             answer(c, host::clear_master_key(*key_state->host), false);
         }},
        {"show_notification",
         [](Call& c) {
             Params p{c};
             auto title = p.text("title");
             auto body = p.text("body");
             if (p.failed) return;
             // Without a notifier the call rejects with a fixed text instead of succeeding.
             std::optional<std::string> err =
                 c.app.notifier != nullptr ? c.app.notifier->show(*title, *body) : std::string("notifications unavailable");
             if (err) c.reply(false, json(*err));
             else c.reply(true, nullptr);
         }},
        {"log_frontend_error",
         [](Call& c) {
             Params p{c};
             auto payload = p.any("payload");
             if (p.failed) return;
             report::log_frontend_error(*payload);
             c.reply(true, nullptr);
         }},
        {"request_notification_permission", [](Call& c) { c.reply(true, json(true)); }},
        // The calling view's own pixels of an area of its viewport, for Link
        // Protection: {png} (Base64). An area of no size, or one no finite
        // numbers describe, takes no picture.
        {"capture_view",
         [](Call& c) {
             Params p{c};
             auto x = p.number("x");
             auto y = p.number("y");
             auto width = p.number("width");
             auto height = p.number("height");
             if (p.failed) return;
             // Rejects NaN, infinities and any side under one pixel (a width of 0.5, say) before
             // asking the window.
             if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*width) || !std::isfinite(*height) ||
                 *width < 1 || *height < 1)
                 return c.reply(false, json("invalid args for command `capture_view`: the area has no size"));
             // The reply is copied into the callback because the engine answers in a later turn,
             // after dispatch_command's own copy of the Call is gone.
             auto reply = c.reply;
             c.window->capture_view(c.webview, platform::Rect{*x, *y, *width, *height},
                                    [reply](std::optional<std::string> png, const std::string& error) {
                                        if (!png) return reply(false, json(error));
                                        // The PNG bytes held in a string are viewed as unsigned
                                        // bytes for Base64 encoding, without copying them.
                                        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
                                        reply(true, json{{"png", host::base64_encode(bytes)}});
                                    });
         }},
        {"set_theme",
         [](Call& c) {
             Params p{c};
             auto name = p.text("theme");
             if (p.failed) return;
             auto theme = theme_named(*name);
             // An unknown theme name rejects with the name in the text; a known one still rejects
             // when keep_theme is empty or reports an error.
             if (!theme)
                 return c.reply(false, json("invalid args `theme` for command `set_theme`: unknown theme " + *name));
             std::optional<std::string> err =
                 c.app.keep_theme ? c.app.keep_theme(*theme) : std::string("the theme cannot be kept");
             if (err) c.reply(false, json(*err));
             else c.reply(true, nullptr);
         }},
    };
    return t;
}

}  // namespace

// Handlers work on this by-value copy; an unknown name returns false and sends no reply.
bool dispatch_command(Call call) {
    auto it = table().find(call.command);
    if (it == table().end()) return false;
    it->second(call);
    return true;
}

}  // namespace pelago
