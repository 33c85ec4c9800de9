// Error texts are written once here; the tests compare against them.
#include "shell/host/commands.hpp"

#include <filesystem>

#include "shell/context/identifier.hpp"
#include "shell/host/launch.hpp"
#include "shell/host/leftovers.hpp"
#include "shell/host/master_key.hpp"
#include "shell/host/text.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/platform/data_protection.hpp"

namespace pelago::host {

namespace {

constexpr char kStateUnavailable[] = "worker state unavailable";
constexpr char kServerStateUnavailable[] = "server state unavailable";
constexpr char kServerNotServing[] = "API server did not start";

CommandResult fail(std::string text) { return {std::nullopt, std::move(text)}; }
CommandResult done() { return {}; }

LaunchInputs launch_inputs(const HostState& state, const WorkerCfg& cfg, const std::filesystem::path& log,
                           std::optional<std::string> key) {
    return {cfg.php_exe, cfg.php_ini, cfg.ext_dir,     cfg.doc_root,     cfg.data_dir,
            cfg.base_dir, log,        std::move(key), state.environment};
}

// Replaces the in-memory key. A replacing write does not depend on the old
// value, so a poisoned mark is cleared rather than leaving the old key in
// force while the command reports success.
void store_master_key(HostState& state, std::optional<std::string> key) {
    auto g = state.masterKey.lock();
    g.clear_poison();
    *g = std::move(key);
}

// After workerCfg is released: restart the server with the key; the command
// fails when that could not be done.
CommandResult finish_with_server(HostState& state, const std::optional<WorkerCfg>& cfg,
                                 std::optional<std::string> key) {
    if (!cfg) return done();
    switch (restart_server(state, *cfg, std::move(key))) {
        case ServerRestart::Serving: return done();
        case ServerRestart::Poisoned: return fail(kServerStateUnavailable);
        case ServerRestart::NotServing: break;
    }
    return fail(kServerNotServing);
}

}  // namespace

bool restart_worker(HostState& state, const WorkerCfg& cfg, std::optional<std::string> key) {
    auto g = state.workerChild.lock();
    if (g.poisoned()) return false;
    stop_stored(*g);
    *g = spawn_php_worker(launch_inputs(state, cfg, cfg.worker_log_file, std::move(key)));
    record_child(cfg.data_dir, PhpRole::Worker, *g);
    return true;
}

ServerRestart restart_server(HostState& state, const WorkerCfg& cfg, std::optional<std::string> key) {
    pid_t started = -1;
    {
        auto g = state.serverChild.lock();
        if (g.poisoned()) return ServerRestart::Poisoned;
        // Every process of the old server has gone before the new one binds:
        // none of them can answer on the port with the old key.
        stop_stored(*g);
        *g = spawn_php_server(launch_inputs(state, cfg, cfg.server_log_file, std::move(key)), cfg.setup_token,
                              state.options.port);
        record_child(cfg.data_dir, PhpRole::Server, *g);
        if (*g) started = (*g)->pid();
        state.serverStarting.store(started);
    }
    if (started == -1) return ServerRestart::NotServing;
    bool serving = wait_until_serving(state, started);
    // Only our own mark: a later command may have started another server.
    state.serverStarting.compare_exchange_strong(started, -1);
    return serving ? ServerRestart::Serving : ServerRestart::NotServing;
}

CommandResult set_master_key(HostState& state, std::string_view raw) {
    if (!is_valid_utf8(raw)) return fail("Invalid master key");
    std::string key(trim_whitespace(raw));
    if (!is_master_key(key)) return fail("Invalid master key");

    {
        auto g = state.workerCfg.lock();
        if (g.poisoned()) return fail(kStateUnavailable);
        if (*g) {
            platform::DataProtection protection{std::string(context::identifier)};
            if (auto err = save_master_key((*g)->master_key_file, key, protection)) return fail(*err);
        }
    }

    store_master_key(state, key);

    std::optional<WorkerCfg> cfg;
    {
        auto g = state.workerCfg.lock();
        if (g.poisoned()) return fail(kStateUnavailable);
        cfg = *g;
        if (cfg && !restart_worker(state, *cfg, key)) return fail(kStateUnavailable);
    }
    return finish_with_server(state, cfg, key);
}

CommandResult clear_master_key(HostState& state) {
    store_master_key(state, std::nullopt);

    std::optional<WorkerCfg> cfg;
    {
        auto g = state.workerCfg.lock();
        if (g.poisoned()) return fail(kStateUnavailable);
        cfg = *g;
        if (cfg) {
            std::error_code ec;
            std::filesystem::remove(cfg->master_key_file, ec);
            if (!restart_worker(state, *cfg, std::nullopt)) return fail(kStateUnavailable);
        }
    }
    return finish_with_server(state, cfg, std::nullopt);
}

CommandResult get_setup_token(HostState& state) {
    std::optional<WorkerCfg> cfg;
    {
        auto g = state.workerCfg.lock();
        if (g.poisoned()) return fail(kStateUnavailable);
        cfg = *g;
    }
    if (!cfg) return fail("worker config unavailable");
    auto file = read_utf8_file(cfg->setup_token_file);
    if (!file.text) return fail(file.error);
    return {std::string(trim_whitespace(*file.text)), std::nullopt};
}

}  // namespace pelago::host
