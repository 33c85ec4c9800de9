// What the process entry does before `run`: point the reporter at the
// receiver and put the fatal-error hook in place of the handler installed
// before (which it keeps and calls after each report).
#pragma once

namespace pelago {

void install_fatal_hook();

}  // namespace pelago
