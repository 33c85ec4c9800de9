// Defaults of the host's options: the real clock and the platform's folders.
#include "shell/host/state.hpp"

#include <thread>

#include "shell/platform/app_data.hpp"
#include "shell/platform/process.hpp"

namespace pelago::host {

void Clock::sleep_for(milliseconds d) const { std::this_thread::sleep_for(d); }

HostState::HostState(HostOptions opts)
    : options([&] {
          if (!opts.clock) opts.clock = std::make_shared<Clock>();
          if (!opts.resource_dir) opts.resource_dir = [] { return platform::resource_dir(); };
          if (!opts.executable_path) opts.executable_path = [] { return platform::executable_path(); };
          return std::move(opts);
      }()),
      environment(std::make_shared<const std::vector<std::string>>(platform::environment_snapshot())) {}

}  // namespace pelago::host
