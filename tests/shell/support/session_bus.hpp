// A private D-Bus session bus with a Secret Service on it,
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
    // What owns the Secret Service name on the bus.
    enum class Secrets {
        // gnome-keyring with a fresh login keyring, unlocked.
        Keyring,
        // A stand-in that answers look-ups (finding nothing) but has no
        // keyring to store in: the prompt to create one is dismissed, as when
        // the user cancels it (refusing_secret_service.py).
        RefusesToStore,
    };
    // None, with the reason in `why`, when the service cannot be started here.
    static std::unique_ptr<SessionBus> start(const std::filesystem::path& keyring_home, std::string& why,
                                             Secrets secrets = Secrets::Keyring);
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
