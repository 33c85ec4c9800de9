// Threads with a chosen name and stack size (std::thread offers neither).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace pelago::platform {

// Runs body on a new thread and waits for it to end. None when it ran; the
// system's error text when the thread could not be started.
std::optional<std::string> run_on_thread(const std::string& name, std::size_t stack_size,
                                         const std::function<void()>& body);

}  // namespace pelago::platform
