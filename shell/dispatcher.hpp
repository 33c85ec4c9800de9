// The command dispatcher: the shell's twelve own commands, each tied to its body
// with its parameters in a fixed order (calling window, application handle,
// managed states, then JSON arguments). The first parameter that cannot be
// obtained fails the call with a text naming the command and the key, and the
// body does not run. Every call taken is answered exactly once: before
// dispatch_command returns, except capture_view, answered once the engine has
// drawn the picture, in a later turn of the loop. Access was decided before
// the call got here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/host/state.hpp"
#include "shell/platform/ui.hpp"
#include "shell/platform/window.hpp"

namespace pelago {

// Desktop notifications, behind the notification plugin.
class Notifier {
public:
    virtual ~Notifier() = default;
    // None on success, else the plugin's error text.
    virtual std::optional<std::string> show(const std::string& title, const std::string& body) = 0;
};

// The application handle as commands see it.
struct AppHandle {
    Notifier* notifier = nullptr;
    // Keeps the theme the mail page shows for the window and the next
    // start; the error text when it could not.
    std::function<std::optional<std::string>(platform::Theme theme)> keep_theme;
};

// The managed states, one per type; each refers to the host's cell of that name.
struct MasterKeyState { std::shared_ptr<host::HostState> host; };
struct WorkerCfgState { std::shared_ptr<host::HostState> host; };
struct WorkerChildState { std::shared_ptr<host::HostState> host; };

class StateRegistry {
public:
    // A second value of a type already registered is a fatal error.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        put(std::type_index(typeid(T)), std::move(value), typeid(T).name());
    }
    template <class T>
    std::shared_ptr<T> get() const {
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    void put(std::type_index type, std::shared_ptr<void> value, const char* name);
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct RawBytes {
    std::string bytes;
};

struct Call {
    std::string command;
    std::variant<nlohmann::json, RawBytes> args;
    platform::Window* window = nullptr;  // the window holding the calling web view
    std::string webview;                 // the calling web view's label
    AppHandle app;
    const StateRegistry* states = nullptr;
    // ok: the page's promise resolves with the JSON value; else it rejects.
    std::function<void(bool ok, const nlohmann::json& value)> reply;
};

// True when the name is one of the twelve commands (the call is then answered);
// false, without an answer, for any other name.
bool dispatch_command(Call call);

}  // namespace pelago
