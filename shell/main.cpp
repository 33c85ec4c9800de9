// Process entry of the desktop application: installs the fatal-error hook
// (report first, then the handler installed before) and calls run.
#include "shell/app.hpp"
#include "shell/context/config.hpp"
#include "shell/panic.hpp"
#include "shell/report/reporter.hpp"

int main() {
    using namespace pelago;
    {
        context::Config c = context::load_config();
        report::set_receiver({c.report_url, c.report_token});
    }
    PanicHandler previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
        report::report_panic(info.message, info.file, info.line);
        previous(info);
    });
    if (!catch_unwind([] { run(); })) return kFatalExitStatus;
    return 0;
}
