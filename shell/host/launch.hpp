// Launching the PHP processes: the API server (PHP's built-in web server with
// api.phar as router, forking four request workers) and the sync worker (the
// archive run from the command line). Each leads a process group of its own,
// so ending it ends what it started. Each call opens its own log for appending, builds argv and the
// environment, starts the process hidden and returns its handle, or none with
// a failure line written over the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/process.hpp"
#include "shell/platform/shared_text.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::host {

// What a launch needs; start-up and restart_worker fill it from WorkerCfg,
// the watchdogs derive it again from the base folder.
struct LaunchInputs {
    std::filesystem::path php_exe;   // php/php in the base folder
    std::filesystem::path php_ini;   // php/php.ini
    std::filesystem::path ext_dir;   // php/ext
    std::string doc_root;            // the web root, which holds api.phar (its path's bytes)
    std::string data_dir;            // its path's bytes
    std::filesystem::path base_dir;  // the working folder
    std::filesystem::path log_file;
    // The host's key file (HostState::keyText), handed over as standard input
    // and named by PELAGO_MASTER_KEY_FD; the process reads the key in force
    // there at each use. None: no key reaches it. PELAGO_MASTER_KEY from the
    // shell's own environment never does.
    std::shared_ptr<platform::SharedText> key_text;
    // The host's environment as taken at start; none takes this process's now.
    std::shared_ptr<const std::vector<std::string>> environment;
};

// The interpreter's paths and the web root for a base folder: php/php,
// php/php.ini, php/ext, and dist when anything exists there, else the base.
struct RuntimePaths {
    std::filesystem::path php_exe, php_ini, ext_dir;
    std::string doc_root;
};
RuntimePaths runtime_paths(const std::filesystem::path& base_dir);

// Path as text to be read (a log line); sequences that are not valid UTF-8
// become U+FFFD. Never a path to use: that is the path's own bytes.
std::string path_text(const std::filesystem::path& path);

// `ended`, when given, receives a descriptor that reads end of file once
// every process of the started server's group has ended (the group alone
// holds the other end of its pipe, as descriptor 4): from then on the port
// is no longer ours.
std::optional<platform::ChildProcess> spawn_php_server(const LaunchInputs& in,
                                                       const std::optional<std::string>& setup_token,
                                                       std::uint16_t port, platform::UniqueFd* ended = nullptr);
std::optional<platform::ChildProcess> spawn_php_worker(const LaunchInputs& in);

// Keeps a log that a running process appends to within the size a launch
// allows (a flood of connections makes the server log a refusal for each):
// past it, the log's text goes to "<log>.1" and the log is emptied in place.
void cap_running_log(const std::filesystem::path& file);

}  // namespace pelago::host
