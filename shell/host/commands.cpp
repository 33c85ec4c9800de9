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
constexpr char kKeyNotHanded[] = "the key could not be handed to the API server";

CommandResult fail(std::string text) { return {std::nullopt, std::move(text)}; }
CommandResult done() { return {}; }

}  // namespace

bool publish_master_key(HostState& state, std::optional<std::string> key) {
    auto g = state.masterKey.lock();
    // A replacing write does not depend on the old value, so a poisoned mark
    // is cleared rather than leaving the old key in force behind a success.
    g.clear_poison();
    *g = std::move(key);
    // From here on every request the server admits reads this key.
    return state.keyText->write(g->value_or(""));
}

bool restart_worker(HostState& state, const WorkerCfg& cfg) {
    auto g = state.workerChild.lock();
    if (g.poisoned()) return false;
    stop_stored(*g);
    *g = spawn_php_worker({cfg.php_exe, cfg.php_ini, cfg.ext_dir, cfg.doc_root, cfg.data_dir, cfg.base_dir,
                           cfg.worker_log_file, state.keyText, state.environment});
    record_child(cfg.data_dir, PhpRole::Worker, *g);
    return true;
}

CommandResult set_master_key(HostState& state, std::string_view raw) {
    if (!is_valid_utf8(raw)) return fail("Invalid master key");
    std::string key(trim_whitespace(raw));
    if (!is_master_key(key)) return fail("Invalid master key");

    // Where the key was stored: the page tells the user when it is only the
    // plain fallback file, whatever sent it there (no keyring service, or
    // one that would not store).
    std::optional<std::string> stored_in;
    {
        auto g = state.workerCfg.lock();
        if (g.poisoned()) return fail(kStateUnavailable);
        if (*g) {
            platform::DataProtection protection{std::string(context::identifier)};
            if (auto err = save_master_key((*g)->master_key_file, key, protection)) return fail(*err);
            stored_in = protection.fallback_file_used() ? "file" : "keyring";
        }
    }

    if (!publish_master_key(state, key)) return fail(kKeyNotHanded);

    // The worker reads its key once, at its start.
    auto g = state.workerCfg.lock();
    if (g.poisoned()) return fail(kStateUnavailable);
    if (*g && !restart_worker(state, **g)) return fail(kStateUnavailable);
    return {stored_in, std::nullopt};
}

CommandResult clear_master_key(HostState& state) {
    if (!publish_master_key(state, std::nullopt)) return fail(kKeyNotHanded);

    auto g = state.workerCfg.lock();
    if (g.poisoned()) return fail(kStateUnavailable);
    if (*g) {
        std::error_code ec;
        std::filesystem::remove((*g)->master_key_file, ec);
        if (!restart_worker(state, **g)) return fail(kStateUnavailable);
    }
    return done();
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
