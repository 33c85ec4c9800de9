// Sleeps and probes never run under a lock; a process is replaced only in
// one hold of its cell's lock, after shutdownFlag is tested again.
#include "shell/host/watchdog.hpp"

#include <cstdio>

#include "shell/host/launch.hpp"
#include "shell/host/leftovers.hpp"
#include "shell/platform/loopback.hpp"

namespace pelago::host {

namespace {

void report_fatal(HostState& state, const std::string& text) {
    if (state.options.fatal_error) state.options.fatal_error(text);
    else std::fprintf(stderr, "pelago: fatal error on watchdog thread: %s\n", text.c_str());
}

LaunchInputs inputs_for(const std::filesystem::path& base, const std::string& data_dir,
                        const std::filesystem::path& log, std::optional<std::string> key) {
    RuntimePaths p = runtime_paths(base);
    return {p.php_exe, p.php_ini, p.ext_dir, p.doc_root, data_dir, base, log, std::move(key)};
}

// Ends a stored process and empties the slot; errors are ignored.
void stop_stored(ChildSlot& slot) {
    if (!slot) return;
    slot->terminate();
    slot->wait();
    slot.reset();
}

pid_t stored_pid(HostState& state) {
    auto g = state.serverChild.lock();
    return *g ? (*g)->pid() : -1;
}

// One tick of the server watchdog after a failed probe.
void replace_server(HostState& state, const ServerWatch& in, pid_t seen) {
    // Read alone, before serverChild: serverChild is never held with another lock.
    auto key = current_master_key(state);
    auto launch = inputs_for(in.base_dir, in.data_dir, in.log_file, key);
    {
        auto g = state.serverChild.lock();
        if (g.poisoned()) throw std::runtime_error("serverChild lock poisoned");
        if (state.shutdownFlag.load()) return;
        // A key command replaced the server while we probed: that one is new.
        if ((*g ? (*g)->pid() : -1) != seen) return;
        stop_stored(*g);
        *g = spawn_php_server(launch, in.setup_token, state.options.port);
        record_child(in.data_dir, PhpRole::Server, *g);
    }
    wait_for_port(state.options.port, state.options.delays.server_restart_wait, *state.options.clock,
                  state.options.delays.port_poll);
}

}  // namespace

bool wait_for_port(std::uint16_t port, milliseconds timeout, const Clock& clock, milliseconds poll) {
    auto start = clock.now();
    for (;;) {
        if (clock.now() - start >= timeout) return false;
        if (platform::loopback_port_accepts(port)) return true;
        clock.sleep_for(poll);
    }
}

std::optional<std::string> current_master_key(HostState& state) {
    auto g = state.masterKey.lock();
    if (g.poisoned()) return std::nullopt;
    return *g;
}

void watch_php_server(std::shared_ptr<HostState> state, ServerWatch in) {
    try {
        const auto& d = state->options.delays;
        const Clock& clock = *state->options.clock;
        clock.sleep_for(d.server_first);
        for (;;) {
            clock.sleep_for(d.server_tick);
            if (state->shutdownFlag.load()) return;
            pid_t seen = stored_pid(*state);
            if (wait_for_port(state->options.port, d.server_probe, clock, d.port_poll)) continue;
            if (state->shutdownFlag.load()) return;
            replace_server(*state, in, seen);
        }
    } catch (const std::exception& e) {
        report_fatal(*state, e.what());
    }
}

void watch_php_worker(std::shared_ptr<HostState> state, WorkerWatch in) {
    try {
        const auto& d = state->options.delays;
        const Clock& clock = *state->options.clock;
        clock.sleep_for(d.worker_first);
        for (;;) {
            clock.sleep_for(d.worker_tick);
            if (state->shutdownFlag.load()) return;
            auto g = state->workerChild.lock();
            if (g.poisoned()) continue;
            if (*g) {
                auto ended = (*g)->has_exited();
                if (!ended || !*ended) continue;  // running, or the query failed
            }
            if (state->shutdownFlag.load()) return;
            auto key = current_master_key(*state);  // workerChild before masterKey
            g->reset();  // it has ended: nothing to terminate
            *g = spawn_php_worker(inputs_for(in.base_dir, in.data_dir, in.log_file, std::move(key)));
            record_child(in.data_dir, PhpRole::Worker, *g);
        }
    } catch (const std::exception& e) {
        report_fatal(*state, e.what());
    }
}

void shutdown_backend(HostState& state, RunEvent event) {
    if (event != RunEvent::Exit) return;
    state.shutdownFlag.store(true);
    std::optional<std::string> data_dir;
    {
        std::lock_guard lk(state.instance_mutex);
        if (state.instance) data_dir = state.instance->data_dir;
    }
    {
        auto g = state.serverChild.lock();
        if (!g.poisoned()) {
            stop_stored(*g);
            if (data_dir) record_child(*data_dir, PhpRole::Server, *g);
        }
    }
    {
        auto g = state.workerChild.lock();
        if (!g.poisoned()) {
            stop_stored(*g);
            if (data_dir) record_child(*data_dir, PhpRole::Worker, *g);
        }
    }
    std::lock_guard lk(state.instance_mutex);
    state.instance.reset();
}

}  // namespace pelago::host
