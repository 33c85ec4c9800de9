// Process entry of the desktop application.
#include <unistd.h>

#include <cstdio>

#include "shell/app.hpp"
#include "shell/entry.hpp"
#include "shell/panic.hpp"

int main() {
    pelago::install_fatal_hook();
    pelago::catch_unwind([] { pelago::run(); });
    // Only a fatal error comes back here. The process ends at once, as the
    // event loop's end does: threads still posting a report must not meet
    // the library teardown of a normal exit.
    std::fflush(nullptr);
    ::_exit(pelago::kFatalExitStatus);
}
