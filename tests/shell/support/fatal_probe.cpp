// A process with the shell's real process entry and fatal-error hook that
// fails on purpose, so the tests can watch the report and the exit:
//   fatal_probe main            fatal error on the main thread (exit 101)
//   fatal_probe thread          fatal error on a side thread; the process runs on (exit 0)
//   fatal_probe two-threads     fatal errors on two threads at once (exit 0)
//   fatal_probe page-then-main  a page report in flight, then a fatal error on the main thread
//   fatal_probe thrown          an exception no one expected, on the main thread
//   fatal_probe backend BASE PORT  starts the back end from the run layout BASE
//                               on PORT, says "back end started", and fails on the
//                               main thread once a line arrives on standard input
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <latch>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "shell/entry.hpp"
#include "shell/host/startup.hpp"
#include "shell/panic.hpp"
#include "shell/report/reporter.hpp"

using namespace pelago;

namespace {

void side_thread_fails(std::latch* together, const char* what) {
    catch_unwind([&] {
        if (together != nullptr) together->arrive_and_wait();
        panic(what);
    });
}

}  // namespace

// Ends as the application does: at once, whatever report thread still runs.
[[noreturn]] void end(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

int main(int argc, char** argv) {
    install_fatal_hook();
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "thread") == 0) {
        std::thread t(side_thread_fails, nullptr, "fatal on a side thread");
        t.join();
        std::puts("main thread still running");
        end(0);
    }
    if (std::strcmp(mode, "two-threads") == 0) {
        std::latch together(2);
        std::thread a(side_thread_fails, &together, "fatal on thread a");
        std::thread b(side_thread_fails, &together, "fatal on thread b");
        a.join();
        b.join();
        std::puts("main thread still running");
        end(0);
    }
    if (!catch_unwind([&] {
            if (std::strcmp(mode, "backend") == 0 && argc > 3) {
                host::HostOptions o;
                std::filesystem::path base = argv[2];
                o.resource_dir = [base] { return std::optional<std::filesystem::path>(base); };
                o.executable_path = [base] { return std::optional<std::filesystem::path>(base / "pelago"); };
                o.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
                auto state = std::make_shared<host::HostState>(std::move(o));
                host::start_backend(state);
                std::puts("back end started");
                std::fflush(stdout);
                std::string line;
                std::getline(std::cin, line);
                panic("fatal with the back end running");
            }
            if (std::strcmp(mode, "page-then-main") == 0) {
                report::log_frontend_error({{"message", "page error"}});
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                panic("fatal while a page report is in flight");
            }
            if (std::strcmp(mode, "thrown") == 0) throw std::runtime_error("unexpected exception");
            panic("fatal on the main thread");
        }))
        end(kFatalExitStatus);
    end(0);
}
