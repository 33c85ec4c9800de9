// Process entry of the desktop application, and of its save writer (the same
// program started again by a save, see platform/file_save.hpp), which runs
// nothing of the window.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shell/app.hpp"
#include "shell/entry.hpp"
#include "shell/panic.hpp"
#include "shell/platform/file_save.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], pelago::platform::kSaveWriterSwitch) == 0)
        return pelago::platform::run_save_writer(argc, argv);
    pelago::install_fatal_hook();
    pelago::catch_unwind([] { pelago::run(); });
    // Only a fatal error comes back here. The process ends at once, as the
    // event loop's end does: threads still posting a report must not meet
    // the library teardown of a normal exit.
    std::fflush(nullptr);
    ::_exit(pelago::kFatalExitStatus);
}
