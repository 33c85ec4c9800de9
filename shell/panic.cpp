/*
 * Keeps one process-wide panic hook behind a mutex and runs it on the failing thread. panic() runs
 * the hook and then throws PanicUnwind, which catch_unwind turns into false. catch_unwind also
 * passes any other exception's text, or no text, to the hook. guard_callback turns any such false
 * into an immediate exit with status 101.
 */
#include "shell/panic.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <unistd.h>

namespace pelago {

namespace {

void default_handler(const PanicInfo& info) {
    char name[32] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", name, info.file.c_str(), info.line, info.column,
                 info.message ? info.message->c_str() : "(no message)");
    std::fflush(stderr);
}

std::mutex hook_mutex;
PanicHandler& hook() {
    // A function-local static is built on first use, so the hook never depends on the order in
    // which globals are set up.
    static PanicHandler h = default_handler;
    return h;
}

}  // namespace

void run_panic_hook(const PanicInfo& info) {
    // The hook is copied under the lock and run outside it, so a hook that calls set_panic_hook or
    // take_panic_hook does not deadlock on the non-recursive mutex.
    PanicHandler h;
    {
        std::lock_guard lk(hook_mutex);
        h = hook();
    }
    if (h) h(info);
}

namespace {

PanicInfo at(std::source_location where, std::optional<std::string> message) {
    return PanicInfo{std::move(message), where.file_name(), where.line(), where.column()};
}

}  // namespace

PanicHandler take_panic_hook() {
    std::lock_guard lk(hook_mutex);
    // Leaves the default handler installed, never an empty one.
    PanicHandler h = std::move(hook());
    hook() = default_handler;
    return h;
}

void set_panic_hook(PanicHandler handler) {
    std::lock_guard lk(hook_mutex);
    hook() = std::move(handler);
}

void panic(std::string message, std::source_location where) {
    run_panic_hook(at(where, std::move(message)));
    throw PanicUnwind{};
}

bool catch_unwind(const std::function<void()>& body, std::source_location where) noexcept {
    try {
        body();
        return true;
    } catch (const PanicUnwind&) {
        return false;
    } catch (const std::bad_alloc&) {
        std::abort();
    } catch (const std::exception& e) {
        run_panic_hook(at(where, std::string(e.what())));
        return false;
    } catch (...) {
        run_panic_hook(at(where, std::nullopt));
        return false;
    }
}

void guard_callback(const std::function<void()>& body, std::source_location where) noexcept {
    if (!catch_unwind(body, where)) {
        // _exit skips stdio's own flushing, so buffered reports are written out here first.
        std::fflush(nullptr);
        ::_exit(kFatalExitStatus);
    }
}

}  // namespace pelago
