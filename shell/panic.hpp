// The shell's fatal-error mechanism. A fatal error runs the installed hook on
// the failing thread (the shell's hook reports it, then hands it to the
// handler that was installed before), then unwinds to the thread's boundary:
// the process entry ends the process with status 101, any other thread of
// ours ends alone. No unwind ever crosses a GLib or WebKit callback: every
// callback runs its body inside `guard_callback`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace pelago {

struct PanicInfo {
    std::optional<std::string> message;  // none when the failure carried no text
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// The installed handler (the default one, which prints the failure to
// standard error, until something else is set).
PanicHandler take_panic_hook();
void set_panic_hook(PanicHandler handler);

// Thrown after the hook has run; only a thread boundary catches it.
struct PanicUnwind {};

// Runs the installed hook for a fatal error that was met outside a thread of
// our own making (the thread then ends by its own rules).
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs body to its end: true. A fatal error inside it (a panic, or any other
// exception, which becomes one here): false, after the hook ran once. Running
// out of memory ends the process at once, without the hook.
bool catch_unwind(const std::function<void()>& body,
                  std::source_location where = std::source_location::current()) noexcept;

// For bodies called by the event loop: a fatal error ends the process with
// status 101 at once, without the loop's final exit event.
void guard_callback(const std::function<void()>& body,
                    std::source_location where = std::source_location::current()) noexcept;

inline constexpr int kFatalExitStatus = 101;

}  // namespace pelago
