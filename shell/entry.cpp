/*
 * Loads the config, points the reporter at its receiver, then wraps the current panic hook so each
 * panic is reported before the previous handler runs.
 */
#include "shell/entry.hpp"

#include "shell/context/config.hpp"
#include "shell/panic.hpp"
#include "shell/report/reporter.hpp"

namespace pelago {

void install_fatal_hook() {
    context::Config c = context::load_config();
    report::set_receiver({c.report_url, c.report_token});
    PanicHandler previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
        report::report_panic(info.message, info.file, info.line);
        previous(info);
    });
}

}  // namespace pelago
