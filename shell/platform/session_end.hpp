// Ends of the shell that come from outside the window: the exit signals a
// session or a terminal sends, and the loss of the display. Each runs the
// shell's own shutdown while it can still run code, so the back end is
// stopped in order; process groups are also tied to the process itself (see
// process.hpp) for the ends where no code runs.
#pragma once

#include <functional>

namespace pelago::platform {

// SIGTERM, SIGINT and SIGHUP run `end` on the loop, which closes the window as
// at a session's end, so the loop's exit event follows; without `end` the
// loop ends at once. Call once, after the display is open.
void end_loop_on_exit_signals(std::function<void()> end);

// When the X display goes away the toolkit ends the process at once; instead
// `stop` runs first (on the thread that met the loss, the main thread), then
// the process ends with status 1. Call once, after the display is open.
void on_display_lost(std::function<void()> stop);

}  // namespace pelago::platform
