// Port wait, the two watchdog threads and the exit handler.
//
// The server watchdog replaces a server whose leader has ended (its request
// workers may still answer, with the old key) or that has left several HTTP
// probes in a row unanswered while its processes used no processor time (a
// stopped or hung server still has its connections accepted by the kernel, so
// a connect proves nothing; a server that works but answers late is busy,
// flooded perhaps, and keeps the port). A start that has not answered yet is
// given the time a slow disk needs first (Delays::server_start_allowance). It
// also keeps the server's log within its size as the server runs. The worker
// watchdog replaces a worker that has ended or has stopped reporting progress
// (see worker_progress.hpp). Both start their processes with the host's
// current master key. The exit handler sets shutdownFlag first; every
// watchdog tests it again under the cell's lock before it starts anything,
// so no process outlives the exit handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/host/state.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::host {

// True once a TCP connection to 127.0.0.1:port succeeds; false when the
// time-out has run out (tested between attempts only; zero makes no attempt).
bool wait_for_port(std::uint16_t port, milliseconds timeout, const Clock& clock,
                   milliseconds poll = milliseconds(100));

// True once the server `leader` (the one stored in serverChild) is alive and
// its group holds the socket listening on the port; false when the leader has
// ended, was replaced, or server_restart_wait ran out. Takes serverChild alone
// for each look.
bool wait_until_serving(HostState& state, pid_t leader);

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

// Ends a stored process with its whole group, waits for it and empties the
// slot; errors are ignored. Called under the slot's cell lock.
void stop_stored(ChildSlot& slot);

// Marks the port Vacant once every process of server `pid`'s group has
// ended (`ended` reads end of file, see spawn_php_server), unless the server
// was replaced or the back end stopped meanwhile. Returns at once; a thread
// of its own waits.
void watch_server_end(const std::shared_ptr<HostState>& state, platform::UniqueFd ended, pid_t pid);

// Reads the current key; a poisoned lock gives none.
std::optional<std::string> current_master_key(HostState& state);

}  // namespace pelago::host
