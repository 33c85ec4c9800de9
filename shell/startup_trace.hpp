// Start-up milestones for the cold-start benchmark: with PELAGO_STARTUP_TRACE
// set, each milestone writes "startup-trace <label> <CLOCK_MONOTONIC ns>" to
// standard error; otherwise nothing happens.
#pragma once

namespace pelago {

void trace_startup(const char* label);

}  // namespace pelago
