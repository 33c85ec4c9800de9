// A private D-Bus session bus with gnome-keyring's Secret Service on it,
// started under dbus-run-session for one test and stopped at its end. The
// test process talks to it through DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace pelago::test {

class SessionBus {
public:
    // None, with the reason in `why`, when the daemon cannot be started here.
    // `unlocked`: a login keyring is made and unlocked; without it there is
    // no keyring to store in, and storing asks the user to create one, which
    // is cancelled (no prompt can be shown here): the service answers
    // look-ups but stores nothing.
    static std::unique_ptr<SessionBus> start(const std::filesystem::path& keyring_home, std::string& why,
                                             bool unlocked = true);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    SessionBus() = default;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string address_;
    std::string runtime_dir_;
};

}  // namespace pelago::test
