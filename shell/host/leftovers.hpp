// PHP processes left behind by a shell that crashed. Each stored server and
// worker is recorded in the data folder ("php-server.pid", "php-worker.pid":
// the process id, which is also the id of the group it leads, and its exact
// argv); a start ends a recorded group in which a process with that command
// line still runs (a server's request workers carry their leader's) before it
// starts its own, so the port and the set-up token belong to that start.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "shell/host/state.hpp"

namespace pelago::host {

enum class PhpRole { Server, Worker };

std::filesystem::path process_record_file(const std::string& data_dir, PhpRole role);

// Records what `slot` holds now, or removes the record when it is empty.
// Called under the slot's cell lock.
void record_child(const std::string& data_dir, PhpRole role, const ChildSlot& slot);

// Stops the recorded server and worker when their command lines match, and
// removes the records.
void stop_leftovers(const std::string& data_dir, std::chrono::milliseconds grace);

}  // namespace pelago::host
