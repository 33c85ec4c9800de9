// Defaults of the host's options: the real clock and the platform's folders.
#include "shell/host/state.hpp"

#include <stdexcept>
#include <thread>

#include "shell/platform/app_data.hpp"
#include "shell/platform/process.hpp"

namespace pelago::host {

void Clock::sleep_for(milliseconds d) const { std::this_thread::sleep_for(d); }

// options is const, so the injected options are completed before they are stored: a null clock or
// an empty resource_dir or executable_path callback is replaced with the real clock or the
// platform's lookup.
HostState::HostState(HostOptions opts)
    : options([&] {
          if (!opts.clock) opts.clock = std::make_shared<Clock>();
          if (!opts.resource_dir) opts.resource_dir = [] { return platform::resource_dir(); };
          if (!opts.executable_path) opts.executable_path = [] { return platform::executable_path(); };
          return std::move(opts);
      }()),
      environment(std::make_shared<const std::vector<std::string>>(platform::environment_snapshot())),
      keyText([] {
          // The key's memory file is made once per HostState. If it cannot be made, the
          // constructor throws, so no HostState ever exists without keyText.
          auto text = platform::SharedText::create("pelago-master-key");
          if (!text) throw std::runtime_error("no memory file for the master key");
          return std::make_shared<platform::SharedText>(std::move(*text));
      }()) {}

void set_port_state(HostState& state, PortState next) {
    std::lock_guard lk(state.port_mutex);
    // Repeating the current state tells nobody. Once Taken, every later state is ignored for the
    // rest of the run.
    if (state.port_state == next || state.port_state == PortState::Taken) return;
    state.port_state = next;
    // The callback runs while port_mutex is held, and std::mutex is not recursive, so a callback
    // that calls set_port_state or port_state would deadlock.
    if (state.options.port_state_changed) state.options.port_state_changed(next);
}

PortState port_state(HostState& state) {
    std::lock_guard lk(state.port_mutex);
    return state.port_state;
}

}  // namespace pelago::host
