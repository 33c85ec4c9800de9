// Shared state of the back-end host: the five cells that the shell's `run`
// creates (masterKey, workerCfg, serverChild, shutdownFlag, workerChild), the
// worker configuration record, and the options a test may inject (port,
// delays, clock). Everything here is reached through one shared HostState, so
// detached watchdog threads keep it alive as long as they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/host/cell.hpp"
#include "shell/platform/app_data.hpp"
#include "shell/platform/instance_lock.hpp"
#include "shell/platform/process.hpp"
#include "shell/platform/shared_text.hpp"

namespace pelago::host {

using std::chrono::milliseconds;

// The API server listens on 127.0.0.1 at this port.
inline constexpr std::uint16_t API_PORT = 8484;

// Paths from which PHP processes are started again, built once per start.
struct WorkerCfg {
    std::filesystem::path php_exe;
    std::filesystem::path php_ini;
    std::filesystem::path ext_dir;
    std::string doc_root;
    std::string data_dir;
    std::filesystem::path base_dir;
    std::filesystem::path worker_log_file;
    std::filesystem::path master_key_file;
    std::filesystem::path setup_token_file;
    // The watchdog starts the API server again with this start's token.
    std::filesystem::path server_log_file;
    std::string setup_token;
};

struct Delays {
    milliseconds startup_port_wait{10'000};
    milliseconds server_first{15'000};
    milliseconds server_tick{5'000};
    // The time limit of one HTTP probe of the server, and how many probes in
    // a row must go unanswered, with no processor time used by the server
    // between them, before it is replaced: a server whose four request
    // workers are all busy is slow, not dead.
    milliseconds server_probe{2'000};
    int server_misses = 3;
    milliseconds server_restart_wait{10'000};
    // A start that has not answered yet may wait on a slow disk (a cold
    // cache, a disk spinning up, a home on the network) without using the
    // processor: from the first start of a run (or of a Try Again, or after
    // a server that answered ended) none is replaced for unanswered probes
    // before this much time has passed, while it lives.
    milliseconds server_start_allowance{90'000};
    // Starts in a row that never served before the watchdog gives up until
    // asked again (retry_backend): an interpreter that ends at once would be
    // started for ever, and the window would say "starting" for ever.
    int server_start_tries = 3;
    milliseconds worker_first{10'000};
    milliseconds worker_tick{5'000};
    // A sync worker is hung once it has been silent longer than it announced
    // (see worker_progress.hpp) plus the grace, or, before its first report,
    // longer than the start allowance. The cap bounds what it may announce.
    milliseconds worker_quiet_start{120'000};
    milliseconds worker_quiet_grace{30'000};
    milliseconds worker_quiet_max{3'600'000};
    milliseconds port_poll{100};
    milliseconds leftover_grace{5'000};
};

// Who holds the API port, as far as the host can prove it. Requests go to
// the port only while it is Ours; Taken is never left in a run.
enum class PortState { Vacant, Ours, Taken };

// Monotonic time and sleeping, replaceable in tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
    virtual void sleep_for(milliseconds d) const;
};

struct HostOptions {
    std::uint16_t port = API_PORT;
    Delays delays;
    std::shared_ptr<const Clock> clock = std::make_shared<Clock>();
    // Receives the text of a fatal error on a watchdog thread (the thread then
    // ends). The shell installs its reporter here; the default prints it.
    std::function<void(const std::string&)> fatal_error;
    // Where the base folder comes from; the default asks the platform.
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // Told every change of the port's state, on whichever thread made it.
    std::function<void(PortState)> port_state_changed;
    // Told, on whichever thread gave up, that the API server could not be
    // started and what the host knows of why (no secret): what went wrong
    // with its starts, or the entry of the data folder it refused, what the
    // user can do about it and the command that mends it.
    std::function<void(const platform::Refusal&)> backend_failed;
};

using ChildSlot = std::optional<platform::ChildProcess>;

struct HostState {
    explicit HostState(HostOptions options = {});

    const HostOptions options;
    // This process's environment when the host was made: every child starts
    // from it, so no watchdog thread reads `environ` while another sets it.
    const std::shared_ptr<const std::vector<std::string>> environment;

    Cell<std::optional<std::string>> masterKey{LockRank::MasterKey};
    // The key in force as the PHP processes read it at each use: every
    // server and worker gets this memory file at spawn, and it is rewritten
    // under masterKey's lock with each change of that cell, so a key change
    // reaches the running server without a restart (which would leave the
    // port free for a moment). Empty: no key.
    const std::shared_ptr<platform::SharedText> keyText;
    Cell<std::optional<WorkerCfg>> workerCfg{LockRank::WorkerCfg};
    Cell<ChildSlot> serverChild{LockRank::ServerChild};
    std::atomic<bool> shutdownFlag{false};
    // The server watchdog runs; it has given up starting the server until retry_backend.
    std::atomic<bool> server_watched{false};
    std::atomic<bool> server_given_up{false};
    Cell<ChildSlot> workerChild{LockRank::WorkerChild};

    // The port's state (see PortState); changed through set_port_state alone.
    std::mutex port_mutex;
    PortState port_state = PortState::Vacant;

    // Held from a full start to the exit event: one back end per data folder.
    struct Instance {
        platform::InstanceLock lock;
        std::string data_dir;
    };
    std::mutex instance_mutex;
    std::optional<Instance> instance;
};

// Run events of the shell's event loop; the host acts on Exit alone.
enum class RunEvent { Ready, ExitRequested, WindowEvent, Exit };

// Records a new state of the port and tells options.port_state_changed when
// it changed. Taken stays. Takes port_mutex alone.
void set_port_state(HostState& state, PortState next);
PortState port_state(HostState& state);

}  // namespace pelago::host
