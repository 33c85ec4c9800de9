/*
 * Runs a body on a new pthread with a chosen stack size and name and waits for it to end. Start
 * points at the caller's body and lives on the caller's stack; this holds because run_on_thread
 * joins the thread before returning.
 */
#include "shell/platform/thread.hpp"

#include <pthread.h>

#include <cstring>

#include "shell/platform/process.hpp"

namespace pelago::platform {

namespace {

struct Start {
    std::string name;
    const std::function<void()>* body;
};

// Names the thread from inside it, then runs the body through the caller's pointer.
void* trampoline(void* p) {
    auto* s = static_cast<Start*>(p);
    // Thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    (*s->body)();
    return nullptr;
}

}  // namespace

std::optional<std::string> run_on_thread(const std::string& name, std::size_t stack_size,
                                         const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack size the system refuses skips thread creation, and that error is reported instead.
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    Start start{name, &body};
    pthread_t t{};
    if (rc == 0) rc = pthread_create(&t, &attr, trampoline, &start);
    pthread_attr_destroy(&attr);
    // pthread calls return their error number rather than setting errno, so it is wrapped here
    // directly.
    if (rc != 0) return describe_os_error(std::error_code(rc, std::generic_category()));
    pthread_join(t, nullptr);
    return std::nullopt;
}

}  // namespace pelago::platform
