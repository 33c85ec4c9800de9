// `run`: the shell's start-up after the process entry. It assembles the
// application (the host's shared cells, the plugins in order, the managed
// states, the dispatcher, the setup hook), makes the application context on
// an 8 MiB-stack thread, builds the platform and hands the main thread to
// the event loop, with shutdown_backend as the handler of run events. The
// loop ends the process; run never returns.
#pragma once

namespace pelago {

[[noreturn]] void run();

}  // namespace pelago
