// The desktop around the application: the user's special folders, handing
// an address to the system's handler for its scheme (through GIO, never a
// shell), and desktop notifications.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelago::platform {

// Download, Documents, Desktop and Pictures, as the user's folder settings
// name them (else the usual names below the home folder).
std::vector<std::filesystem::path> user_write_folders();

// None when the handler was started; else the system's error text.
std::optional<std::string> open_with_system(const std::string& url);

// How long a page's call waits for the notification service.
inline constexpr std::chrono::milliseconds kNotificationWait{1500};

// Shows one notification; none on success, else the error text. The body is
// escaped for the server's markup, so it shows as the plain text it is.
std::optional<std::string> show_notification(const std::string& app_name, const std::string& title,
                                             const std::string& body);

// Starts a program in a session of its own and does not wait for it.
bool start_detached(const std::filesystem::path& program);

}  // namespace pelago::platform
