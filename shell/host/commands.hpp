// Bodies of the three key commands (set_master_key, clear_master_key,
// get_setup_token) and the process restarts they make. The dispatcher calls
// them on the main thread, one at a time.
//
// Lock order: workerCfg before workerChild before masterKey; serverChild is
// taken alone, after workerCfg is released. Both key commands restart the API
// server as well as the worker, so the server always runs with the current
// key. The old server's whole process group has gone before the new one
// starts, and a command succeeds only once the new server's leader is alive
// and the port answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/host/state.hpp"

namespace pelago::host {

struct CommandResult {
    std::optional<std::string> value;  // get_setup_token's token
    std::optional<std::string> error;  // the text the page receives
    bool ok() const { return !error; }
};

CommandResult set_master_key(HostState& state, std::string_view key);
CommandResult clear_master_key(HostState& state);
CommandResult get_setup_token(HostState& state);

// Replaces the worker under the workerChild lock (the caller holds workerCfg).
// False when the lock is poisoned: nothing was stopped or started.
bool restart_worker(HostState& state, const WorkerCfg& cfg, std::optional<std::string> key);

enum class ServerRestart { Serving, Poisoned, NotServing };
// Replaces the API server under the serverChild lock (taken alone), then
// waits for the port outside it. Serving only when the port answers and the
// server started here is still alive then; Poisoned when nothing was done.
ServerRestart restart_server(HostState& state, const WorkerCfg& cfg, std::optional<std::string> key);

}  // namespace pelago::host
