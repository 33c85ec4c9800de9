// Sleeps and probes never run under a lock; a process is replaced only in
// one hold of its cell's lock, after shutdownFlag is tested again.
#include "shell/host/watchdog.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/host/launch.hpp"
#include "shell/host/leftovers.hpp"
#include "shell/host/worker_progress.hpp"
#include "shell/platform/loopback.hpp"

namespace pelago::host {

namespace {

void report_fatal(HostState& state, const std::string& text) {
    if (state.options.fatal_error) state.options.fatal_error(text);
    else std::fprintf(stderr, "pelago: fatal error on watchdog thread: %s\n", text.c_str());
}

LaunchInputs inputs_for(const HostState& state, const std::filesystem::path& base, const std::string& data_dir,
                        const std::filesystem::path& log) {
    RuntimePaths p = runtime_paths(base);
    return {p.php_exe, p.php_ini, p.ext_dir, p.doc_root, data_dir, base, log, state.keyText, state.environment};
}

// What the host knows when a started server does not serve, as the user reads it.
constexpr char kNotStarted[] = "Its PHP interpreter could not be started.";
constexpr char kEndedAtOnce[] = "Its PHP interpreter ended as soon as it started.";
constexpr char kNeverAnswered[] = "It started but never took its port.";
constexpr char kNeverServed[] = "It took its port but never answered.";

struct StoredServer {
    pid_t pid = -1;
    bool leader_ended = false;
};

// The stored server and whether its leader has ended. The request workers a
// dead leader leaves behind still answer on the port with the old key, so a
// dead leader is a dead server whatever the port says.
StoredServer stored_server(HostState& state) {
    auto g = state.serverChild.lock();
    if (!*g) return {};
    pid_t pid = (*g)->pid();
    return {pid, (*g)->has_exited() == std::optional<bool>(true)};
}

// Whom the port answers for, once `pid`'s start is over: our server when its
// group holds the listening socket, another program when something else
// answers there. A vacant port changes nothing.
void judge_port(HostState& state, pid_t pid, bool serving) {
    if (serving) set_port_state(state, PortState::Ours);
    else if (platform::loopback_port_accepts(state.options.port) &&
             (pid == -1 || !platform::group_listens_on(pid, state.options.port)))
        set_port_state(state, PortState::Taken);
}

// One tick of the server watchdog after a failed probe. What went wrong
// when the new server does not serve; none when it serves, or when nothing
// was started (the back end stops, or another tick replaced it meanwhile).
std::optional<std::string> replace_server(const std::shared_ptr<HostState>& shared, const ServerWatch& in, pid_t seen) {
    HostState& state = *shared;
    auto launch = inputs_for(state, in.base_dir, in.data_dir, in.log_file);
    pid_t started = -1;
    platform::UniqueFd ended;
    {
        auto g = state.serverChild.lock();
        if (g.poisoned()) throw std::runtime_error("serverChild lock poisoned");
        if (state.shutdownFlag.load()) return std::nullopt;
        // Replaced meanwhile (by an earlier tick's start): that one is new.
        if ((*g ? (*g)->pid() : -1) != seen) return std::nullopt;
        // From the kill until the new server proves itself nothing is sent.
        set_port_state(state, PortState::Vacant);
        stop_stored(*g);
        *g = spawn_php_server(launch, in.setup_token, state.options.port, &ended);
        record_child(in.data_dir, PhpRole::Server, *g);
        if (*g) started = (*g)->pid();
    }
    if (started == -1) return std::string(kNotStarted);
    watch_server_end(shared, std::move(ended), started);
    // Give the new server its start before the next probe.
    const bool serving = wait_until_serving(state, started);
    judge_port(state, started, serving);
    if (serving) return std::nullopt;
    return std::string(stored_server(state).leader_ended ? kEndedAtOnce : kNeverAnswered);
}

// Tells the shell the server could not be started and waits until the user
// asks for another try (retry_backend); false when the back end stops first.
bool give_up_until_retry(HostState& state, const std::string& why) {
    state.server_given_up.store(true);
    if (state.options.backend_failed) state.options.backend_failed(platform::Refusal{why});
    while (state.server_given_up.load()) {
        if (state.shutdownFlag.load()) return false;
        state.options.clock->sleep_for(state.options.delays.port_poll);
    }
    return !state.shutdownFlag.load();
}

}  // namespace

void stop_stored(ChildSlot& slot) {
    if (!slot) return;
    slot->terminate();
    slot->wait();
    slot.reset();
}

bool wait_for_port(std::uint16_t port, milliseconds timeout, const Clock& clock, milliseconds poll) {
    auto start = clock.now();
    for (;;) {
        if (clock.now() - start >= timeout) return false;
        if (platform::loopback_port_accepts(port)) return true;
        clock.sleep_for(poll);
    }
}

bool wait_until_serving(HostState& state, pid_t leader) {
    const Clock& clock = *state.options.clock;
    const auto start = clock.now();
    for (;;) {
        {
            auto g = state.serverChild.lock();
            if (g.poisoned() || !*g || (*g)->pid() != leader) return false;
            if ((*g)->has_exited() != std::optional<bool>(false)) return false;
        }
        if (platform::loopback_port_accepts(state.options.port) &&
            platform::group_listens_on(leader, state.options.port)) {
            return true;
        }
        if (clock.now() - start >= state.options.delays.server_restart_wait) return false;
        clock.sleep_for(state.options.delays.port_poll);
    }
}

void watch_server_end(const std::shared_ptr<HostState>& state, platform::UniqueFd ended, pid_t pid) {
    if (ended.get() < 0) return;
    auto body = [state, fd = std::make_shared<platform::UniqueFd>(std::move(ended)), pid] {
        pollfd p{fd->get(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        if (state->shutdownFlag.load()) return;
        {
            auto g = state->serverChild.lock();
            // A server replaced on purpose was judged by whoever replaced it.
            if (g.poisoned() || !*g || (*g)->pid() != pid) return;
        }
        set_port_state(*state, PortState::Vacant);
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        // Without the watch the watchdog's next probe still finds it.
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
        pid_t probed = -1;  // the server the misses were counted for
        int misses = 0;
        // When the starts that have not answered yet began, and whether the
        // one probed has answered since it started.
        auto unanswered_since = clock.now();
        bool answered_once = false;
        // Starts in a row that answered no probe: taking the port is not
        // serving (a server can die at its first request).
        int failed_starts = 0;
        std::string last_failure;
        std::optional<std::uint64_t> cpu;  // its processor time at the last look
        for (;;) {
            clock.sleep_for(d.server_tick);
            if (state->shutdownFlag.load()) return;
            cap_running_log(in.log_file);
            StoredServer seen = stored_server(*state);
            if (seen.pid != probed) {
                probed = seen.pid;
                misses = 0;
                cpu.reset();
                // Replacing one that answered starts a new run of starts.
                if (std::exchange(answered_once, false)) unanswered_since = clock.now();
            }
            if (!seen.leader_ended) {
                const bool answered = platform::loopback_http_answers(state->options.port, d.server_probe);
                // Read after the probe: a server that cannot take the probe's
                // connection yet keeps trying to, which is work.
                const auto was = std::exchange(cpu, seen.pid != -1 ? platform::group_cpu_ticks(seen.pid) : std::nullopt);
                if (answered) {
                    misses = 0;
                    failed_starts = 0;
                    answered_once = true;
                    // A slow start, or a vacancy that ended: judged afresh.
                    if (port_state(*state) == PortState::Vacant)
                        judge_port(*state, seen.pid, seen.pid != -1 && platform::group_listens_on(seen.pid, state->options.port));
                    continue;
                }
                // Busy, not hung: a server flooded with idle connections
                // answers nothing until they go, yet its processes go on
                // working. Replacing it would give up the port to whoever
                // binds it first.
                if (was && cpu && *cpu > *was) {
                    misses = 0;
                    continue;
                }
                // A stored server gets several chances; a vacancy none.
                if (seen.pid != -1 && ++misses < d.server_misses) continue;
                // Still starting, slowly: not failed while its time lasts.
                if (seen.pid != -1 && !answered_once && clock.now() - unanswered_since < d.server_start_allowance)
                    continue;
            }
            if (state->shutdownFlag.load()) return;
            // Judged once the last start had its chance to answer.
            if (failed_starts >= d.server_start_tries) {
                if (!give_up_until_retry(*state, "Tried " + std::to_string(failed_starts) + " times. " + last_failure))
                    return;
                // Asked by the user: at once, and the new start has its time.
                failed_starts = 0;
                unanswered_since = clock.now();
                seen = stored_server(*state);
            }
            last_failure = replace_server(state, in, seen.pid).value_or(kNeverServed);
            misses = 0;
            ++failed_starts;
        }
    } catch (const std::exception& e) {
        report_fatal(*state, e.what());
    }
}

void watch_php_worker(std::shared_ptr<HostState> state, WorkerWatch in) {
    try {
        const auto& d = state->options.delays;
        const Clock& clock = *state->options.clock;
        StallTracker progress(d);
        clock.sleep_for(d.worker_first);
        for (;;) {
            clock.sleep_for(d.worker_tick);
            if (state->shutdownFlag.load()) return;
            pid_t seen = -1;
            {
                auto g = state->workerChild.lock();
                if (g.poisoned()) continue;
                if (*g) {
                    auto ended = (*g)->has_exited();
                    if (!ended) continue;  // the query failed: leave it
                    if (!*ended) seen = (*g)->pid();
                }
            }
            // A running worker is left alone while it reports progress; the
            // report is read outside the lock.
            if (seen != -1 &&
                progress.within_allowance(seen, read_worker_progress(in.data_dir), clock.now())) {
                continue;
            }
            if (state->shutdownFlag.load()) return;
            auto g = state->workerChild.lock();
            if (g.poisoned()) continue;
            // A key command may have replaced it meanwhile: that one is new.
            const bool vacant = !*g || (*g)->has_exited() == std::optional<bool>(true);
            if (seen != -1 ? (!*g || (*g)->pid() != seen) : !vacant) continue;
            if (state->shutdownFlag.load()) return;
            stop_stored(*g);  // ended or hung; what it started goes with it
            *g = spawn_php_worker(inputs_for(*state, in.base_dir, in.data_dir, in.log_file));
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
