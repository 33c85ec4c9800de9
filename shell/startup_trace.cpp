/*
 * Writes a start-up milestone to standard error, with its monotonic time in nanoseconds, only when
 * the trace variable is set.
 */
#include "shell/startup_trace.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace pelago {

void trace_startup(const char* label) {
    // Read once, on the first call.
    static const bool on = std::getenv("PELAGO_STARTUP_TRACE") != nullptr;
    if (!on) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "startup-trace %s %lld\n", label,
                 static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stderr);
}

}  // namespace pelago
