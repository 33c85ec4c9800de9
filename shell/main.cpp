// Process entry of the desktop application.
#include "shell/app.hpp"
#include "shell/entry.hpp"
#include "shell/panic.hpp"

int main() {
    pelago::install_fatal_hook();
    if (!pelago::catch_unwind([] { pelago::run(); })) return pelago::kFatalExitStatus;
    return 0;
}
