// Back-end start-up, the first half of the shell's setup hook: base folder,
// interpreter, web root, data folder, key, token, WorkerCfg, boot.log, the
// API server with its port wait and watchdog, the worker with its watchdog.
// The back end is optional: without a base folder or an interpreter nothing
// is created and nothing starts, and the window still opens.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/host/state.hpp"
#include "shell/platform/data_protection.hpp"

namespace pelago::host {

// $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>); when the
// platform resolves neither, $HOME/PelagoMail; else ".". The path's bytes as
// the environment gave them, whatever they are: the folder they name is the
// user's, and any text made of them would name another one.
std::string data_folder();

// Where this user's master key is protected, as the pages are told:
// "file" when the stored key was sealed with the plain fallback file's
// wrapping key, or, before a key is stored, when that file already exists or
// no keyring service answers; "keyring" otherwise. Decided by where the key
// is, not by whether a keyring service answers: one may answer and still
// not store it.
std::string key_protection(platform::DataProtection protection);

// Throws std::runtime_error("failed to spawn thread: ...") when a watchdog
// thread cannot be created; that is a fatal error of the shell.
void start_backend(const std::shared_ptr<HostState>& state);

// The user asked to try again after options.backend_failed: the server
// watchdog starts the server anew, or, when the start never got as far as
// the server (no interpreter), the whole start runs again on a thread.
void retry_backend(const std::shared_ptr<HostState>& state);

}  // namespace pelago::host
