// Bodies of the three key commands (set_master_key, clear_master_key,
// get_setup_token). The dispatcher calls them on the main thread, one at a
// time.
//
// Lock order: workerCfg before workerChild before masterKey; serverChild is
// never taken here. A key change rewrites the key file the running API server
// reads at each use (see HostState::keyText), so the server, and the port it
// holds, stay; the worker, which reads its key once, is restarted. A command
// answers once the new key is in force.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/host/state.hpp"

namespace pelago::host {

struct CommandResult {
    // get_setup_token's token; set_master_key's store of the key: "file"
    // (the plain fallback file) or "keyring" (none when nothing was stored)
    std::optional<std::string> value;
    std::optional<std::string> error;  // the text the page receives
    bool ok() const { return !error; }
};

CommandResult set_master_key(HostState& state, std::string_view key);
CommandResult clear_master_key(HostState& state);
CommandResult get_setup_token(HostState& state);

// Sets the in-memory key and the key file the PHP processes read, in one
// hold of masterKey; false when the file could not be written.
bool publish_master_key(HostState& state, std::optional<std::string> key);

// Replaces the worker under the workerChild lock (the caller holds workerCfg).
// False when the lock is poisoned: nothing was stopped or started.
bool restart_worker(HostState& state, const WorkerCfg& cfg);

}  // namespace pelago::host
