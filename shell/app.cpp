#include "shell/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "shell/context/app_context.hpp"
#include "shell/context/local_host.hpp"
#include "shell/dispatcher.hpp"
#include "shell/host/startup.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/panic.hpp"
#include "shell/platform/app_data.hpp"
#include "shell/platform/data_protection.hpp"
#include "shell/platform/desktop.hpp"
#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "shell/platform/random.hpp"
#include "shell/platform/session_end.hpp"
#include "shell/platform/thread.hpp"
#include "shell/platform/ui.hpp"
#include "shell/platform_ops.hpp"
#include "shell/shell_window.hpp"
#include "shell/startup_trace.hpp"
#include "shell/window_theme.hpp"

namespace pelago {

namespace {

using nlohmann::json;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long a save still writing when the run ends (a session's end; the
// user who closes the window is asked) may take to end.
constexpr std::chrono::seconds kSaveGrace{20};

// The save's bounds (see platform::SaveSettings): PELAGO_SAVE_STALL_MS, in
// milliseconds, stands in for the minute a stalled save is given (tests set
// their own low bound).
platform::SaveSettings save_settings() {
    platform::SaveSettings s;
    // The small writer beside us; without it, this program itself.
    s.writer = "/proc/self/exe";
    if (auto exe = platform::executable_path(); exe && ::access((exe->parent_path() / "pelago-save").c_str(), X_OK) == 0)
        s.writer = exe->parent_path() / "pelago-save";
    if (const char* v = std::getenv("PELAGO_SAVE_STALL_MS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        const long long ms = std::strtoll(v, &end, 10);
        if (end != nullptr && *end == '\0' && ms >= 100) {
            s.quiet_limit = std::chrono::milliseconds(ms);
            s.input_limit = std::chrono::milliseconds(ms);
        }
    }
    return s;
}

class DesktopNotifier final : public Notifier {
public:
    explicit DesktopNotifier(std::string app) : app_(std::move(app)) {}
    std::optional<std::string> show(const std::string& title, const std::string& body) override {
        return platform::show_notification(app_, title, body);
    }

private:
    std::string app_;
};

// Everything the loop's handlers share; lives until the process ends.
struct Application {
    explicit Application(context::AppContext c) : ctx(std::move(c)) {}
    context::AppContext ctx;
    std::shared_ptr<host::HostState> host;
    StateRegistry states;
    DesktopNotifier notifier{"Pelago Mail"};
    std::unique_ptr<PlatformOps> ops;
    std::unique_ptr<platform::Ui> ui;
    platform::Window* window = nullptr;
    bool restart = false;  // a page asked for a restart: start anew after the exit event
    std::filesystem::path base_dir;  // where the executable was started from
};

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Handed to every PHP process through the environment the back-end host
// copies; our server proves its pages with it (see the web-process extension).
constexpr char kPageProofKeyVariable[] = "PELAGO_PAGE_PROOF_KEY";

std::string new_page_proof_key() {
    std::byte bytes[32];
    platform::fill_random(bytes);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::byte b : bytes) {
        out += digits[std::to_integer<unsigned>(b) >> 4];
        out += digits[std::to_integer<unsigned>(b) & 15];
    }
    return out;
}

// After start-up: something answers on the API port, and it is not the
// server our back-end host started (a program of another kind, or another
// instance's server). Its pages must not fill our window.
bool api_port_held_by_another(Application& app) {
    if (host::port_state(*app.host) == host::PortState::Taken) return true;
    const std::uint16_t port = app.ctx.config.api_port;
    if (!platform::loopback_port_accepts(port)) return false;
    pid_t pid = -1;
    {
        auto g = app.host->serverChild.lock();
        if (!g.poisoned() && g->has_value()) pid = (*g)->pid();
    }
    return pid == -1 || !platform::group_listens_on(pid, port);
}

// The host's judgement of the port, applied on the loop: requests go there
// only while our server holds it; once another program was found there the
// API origin's views are gone for the rest of the run, as at a start with the
// port taken.
void apply_port_state(Application& app, host::PortState state) {
    if (!app.ui) return;
    if (state == host::PortState::Taken) app.ui->close_proof_origin();
    else app.ui->set_proof_origin_open(state == host::PortState::Ours);
}

void route_call(Application& app, platform::BridgeCall bc) {
    auto reply = [r = bc.reply](bool ok, const json& v) {
        r(ok, v.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    context::Caller caller{bc.window_label, bc.webview_label, bc.page_uri};
    caller.served_by_our_server = bc.served_by_our_server;
    auto entries = app.ctx.capabilities.admit(bc.command, caller);
    if (!entries) {
        std::string text = context::refusal_text(bc.command);
        if (!bc.served_by_our_server && context::origin_of(bc.page_uri) == context::origin_of(app.ctx.config.api_origin()))
            text += ": this page was not served by the API server Pelago Mail started; reload it";
        return reply(false, json(text));
    }
    if (app.window == nullptr) return reply(false, json("the window is not open"));

    Call call;
    call.command = bc.command;
    json parsed = json::parse(bc.args_json, nullptr, false);
    if (parsed.is_discarded()) call.args = RawBytes{bc.args_json};
    else call.args = std::move(parsed);

    if (bc.command.starts_with("plugin:")) {
        const json* args = std::get_if<json>(&call.args);
        return app.ops->handle(bc.command, args != nullptr ? *args : json(), *app.window, bc.webview_label, *entries,
                               reply, CallBytes{std::move(bc.bytes), bc.bytes_size, std::move(bc.progress), bc.serial});
    }
    call.window = app.window;
    call.webview = bc.webview_label;
    call.app = AppHandle{&app.notifier, [a = &app](platform::Theme theme) {
                             a->ui->set_theme(theme);
                             return keep_theme(host::data_folder(), theme);
                         }};
    call.states = &app.states;
    call.reply = reply;
    if (!dispatch_command(std::move(call))) reply(false, json("command " + bc.command + " not found"));
}

}  // namespace

void run() {
    // Assembly. The host's state holds the five shared cells (serverChild,
    // workerChild, shutdownFlag, masterKey, workerCfg), empty and false.
    trace_startup("run");
    host::HostOptions options;
    options.fatal_error = [](const std::string& text) { run_panic_hook(PanicInfo{text, __FILE__, __LINE__, 0}); };
    options.resource_dir = platform::resource_dir;
    options.executable_path = platform::executable_path;

    // The application context, made on a thread of its own.
    std::optional<context::AppContext> made;
    bool built = false;
    auto start_error = platform::run_on_thread("app-context", kContextStack, [&] {
        built = catch_unwind([&] { made.emplace(context::build_app_context()); });
    });
    if (start_error) panic("unable to create thread with 8MiB stack: " + *start_error);
    if (!built || !made) {
        std::fprintf(stderr, "the generated application context failed while it was being created\n");
        end_process(kFatalExitStatus);
    }
    trace_startup("context-built");
    auto app = new Application(std::move(*made));  // lives until the process ends
    // One key per start, in the environment before the host copies it.
    const std::string page_proof_key = new_page_proof_key();
    ::setenv(kPageProofKeyVariable, page_proof_key.c_str(), 1);
    options.port = app->ctx.config.api_port;
    // Host threads call this (some under a cell's lock): it only posts.
    options.port_state_changed = [app](host::PortState state) {
        if (app->ui) app->ui->post([app, state] { apply_port_state(*app, state); });
    };
    options.backend_failed = [app](const platform::Refusal& what) {
        if (app->ui) app->ui->post([app, what] { app->ui->show_start_failure(what); });
    };
    app->host = std::make_shared<host::HostState>(options);

    app->states.manage(std::make_shared<MasterKeyState>(MasterKeyState{app->host}));
    app->states.manage(std::make_shared<WorkerCfgState>(WorkerCfgState{app->host}));
    app->states.manage(std::make_shared<WorkerChildState>(WorkerChildState{app->host}));
    OpsServices services{platform::open_with_system, platform::user_write_folders,
                         [app](const std::string& t, const std::string& b) { return app->notifier.show(t, b); },
                         UpdaterSettings{app->ctx.config.update_endpoint, app->ctx.config.update_pubkey,
                                         app->ctx.config.version},
                         {},
                         [app] { app->restart = true; }};
    services.post = [app](std::function<void()> fn) {
        if (app->ui) app->ui->post(std::move(fn));
    };
    if (auto exe = platform::executable_path()) {
        services.base_dir = app->base_dir = exe->parent_path();
        platform::set_tie_program(app->base_dir / "pelago-tie");
    }
    services.own_origin = context::origin_of(app->ctx.config.api_origin()).value_or("");
    services.saves = save_settings();
    services.own_server_up = [app] { return host::port_state(*app->host) == host::PortState::Ours; };
    app->ops = std::make_unique<PlatformOps>(std::move(services));

    // Build.
    platform::UiSettings ui;
    ui.bridge_origins = {std::string(context::app_origin), *context::origin_of(app->ctx.config.api_origin())};
    if (!app->ctx.config.dev_origin.empty())
        if (auto dev = context::origin_of(app->ctx.config.dev_origin)) ui.bridge_origins.push_back(*dev);
    ui.app_page_config = json{{"siblingUrl", app->ctx.config.sibling_url}}.dump();
    // The mail page tells the user once when the key has only file permissions.
    ui.api_page_config = json{{"keyProtection", host::key_protection(platform::DataProtection{app->ctx.config.identifier})}}.dump();
    ui.proof_origin = *context::origin_of(app->ctx.config.api_origin());
    if (auto sibling = context::origin_of(app->ctx.config.sibling_url)) ui.view_origins.push_back(*sibling);
    if (!app->ctx.config.dev_origin.empty())
        if (auto dev = context::origin_of(app->ctx.config.dev_origin)) ui.view_origins.push_back(*dev);
    ui.page_proof_key = page_proof_key;
    if (auto exe = platform::executable_path()) ui.extension_dir = exe->parent_path() / "web-extensions";
    ui.cookie_file = std::filesystem::path(host::data_folder()) / "cookies.sqlite";
    ui.theme = read_kept_theme(host::data_folder());
    ui.app_assets = context::app_asset;
    ui.origin_of = [](std::string_view uri) { return context::origin_of(uri); };
    std::vector<std::string> local_allowed = ui.view_origins;
    local_allowed.push_back(ui.proof_origin);
    ui.refused_local = [local_allowed](std::string_view uri) { return context::refused_local(uri, local_allowed); };
    ui.local_rules = context::local_rule_list(local_allowed);
    ui.on_call = [app](platform::BridgeCall call) { route_call(*app, std::move(call)); };
    ui.on_cancel = [app](const std::string& webview, std::uint64_t serial) { app->ops->cancel_save(webview, serial); };
    ui.saves = [app] {
        const auto s = app->ops->saves();
        return std::pair<std::size_t, std::uint64_t>{s.running, s.failed};
    };
    ui.cancel_saves = [app] { app->ops->cancel_saves(); };
    ui.on_retry_start = [app] { host::retry_backend(app->host); };
    std::string error;
    app->ui = platform::Ui::create(std::move(ui), error);
    if (!app->ui) panic("error while building Pelago Mail: " + error);
    // A session's exit signal closes the window (its page keeps what it can
    // first, within a bounded time), so the exit event stops the back end; a
    // lost display stops it before the process ends.
    platform::end_loop_on_exit_signals([app] { app->ui->end_session(); });
    platform::on_display_lost([app] { host::shutdown_backend(*app->host, host::RunEvent::Exit); });
    trace_startup("platform-built");

    // The loop: setup hook at ready, shutdown_backend for every run event.
    int status = app->ui->run(
        [app] {
            trace_startup("setup-hook");
            host::start_backend(app->host);
            trace_startup("backend-started");
            const bool held = api_port_held_by_another(*app);
            if (held) app->ui->close_proof_origin();
            ShellNotice notice = held ? ShellNotice::PortInUse : ShellNotice::None;
            if (auto err = open_shell_window(*app->ui, app->ctx.config.api_port, notice, app->window))
                panic("Failed to setup app: error encountered during setup hook: " + *err);
            trace_startup("window-built");
        },
        [app](platform::LoopEvent e) {
            // The page kept the window to go on writing: a restart asked for
            // before is off, so the user's later quit only quits.
            if (e == platform::LoopEvent::CloseHeld) {
                app->restart = false;
                return;
            }
            host::shutdown_backend(*app->host,
                                   e == platform::LoopEvent::Exit ? host::RunEvent::Exit : host::RunEvent::ExitRequested);
        });
    // A save the user asked for ends first, or leaves nothing behind.
    app->ops->finish_saves(kSaveGrace);
    if (app->restart) {
        // The back end is down by now (the exit event came first); the new
        // instance starts from the executable's path, the new version after an update.
        if (!app->base_dir.empty()) platform::start_detached(app->base_dir / "pelago");
    }
    end_process(status);
}

}  // namespace pelago
