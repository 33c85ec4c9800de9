/*
 * Records up to 64 return addresses, names them with backtrace_symbols and writes one numbered
 * line per frame, or "?" when naming failed.
 */
#include "shell/platform/stack_trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace pelago::platform {

std::string capture_stack_trace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += std::to_string(i) + ": " + (names != nullptr ? names[i] : "?") + "\n";
    }
    // backtrace_symbols returns one allocation holding all the names, so a single free releases
    // it.
    std::free(names);
    return out;
}

}  // namespace pelago::platform
