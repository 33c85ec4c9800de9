// Port wait, the two watchdog threads and the exit handler.
//
// The server watchdog probes the port and replaces a server that does not
// answer; the worker watchdog replaces a worker that has ended. Both start
// their processes with the host's current master key, read alone before the
// process cell is taken. The exit handler sets shutdownFlag first; every
// watchdog tests it again under the cell's lock before it starts anything,
// so no process outlives the exit handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/host/state.hpp"

namespace pelago::host {

// True once a TCP connection to 127.0.0.1:port succeeds; false when the
// time-out has run out (tested between attempts only; zero makes no attempt).
bool wait_for_port(std::uint16_t port, milliseconds timeout, const Clock& clock,
                   milliseconds poll = milliseconds(100));

struct ServerWatch {
    std::filesystem::path base_dir;
    std::string data_dir;
    std::filesystem::path log_file;
    std::string setup_token;
};

struct WorkerWatch {
    std::filesystem::path base_dir;
    std::string data_dir;
    std::filesystem::path log_file;
};

// Thread bodies; each returns when it sees shutdownFlag set.
void watch_php_server(std::shared_ptr<HostState> state, ServerWatch in);
void watch_php_worker(std::shared_ptr<HostState> state, WorkerWatch in);

// The run-event handler: acts on RunEvent::Exit alone.
void shutdown_backend(HostState& state, RunEvent event);

// Reads the current key; a poisoned lock gives none.
std::optional<std::string> current_master_key(HostState& state);

}  // namespace pelago::host
