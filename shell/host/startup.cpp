// The steps run in a fixed order and take one lock at a time.
#include "shell/host/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "shell/context/identifier.hpp"
#include "shell/host/commands.hpp"
#include "shell/host/launch.hpp"
#include "shell/host/leftovers.hpp"
#include "shell/host/master_key.hpp"
#include "shell/host/text.hpp"
#include "shell/host/watchdog.hpp"
#include "shell/platform/app_data.hpp"
#include "shell/platform/data_protection.hpp"
#include "shell/platform/instance_lock.hpp"
#include "shell/platform/loopback.hpp"

namespace pelago::host {

namespace {

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

constexpr char kNoInterpreter[] = "Pelago Mail's folder holds no PHP interpreter (php/php).";

void write_boot_log(const HostState& state, const std::filesystem::path& file, const std::filesystem::path& base,
                    const std::optional<std::filesystem::path>& protection_fallback) {
    auto exe = state.options.executable_path();
    std::string text;
    text += "exe: " + (exe ? path_text(*exe) : std::string()) + "\n";
    text += "resource_dir: " + path_text(base) + "\n";
    text += std::string("php exists: ") + yes_no(entry_exists(base / "php" / "php")) + "\n";
    text += std::string("dist exists: ") + yes_no(entry_exists(base / "dist")) + "\n";
    text += std::string("dist/api/mail.php exists: ") + yes_no(entry_exists(base / "dist" / "api" / "mail.php")) + "\n";
    if (protection_fallback) {
        // No Secret Service answered: say where the wrapping key lives.
        text += "key protection: fallback file " + path_text(*protection_fallback) + "\n";
    }
    (void)write_private_file(file, text);
}

// The data folder by the rule (made owner-only where it is ours alone to
// close) and its sessions folder (one not ours alone moved aside and made
// anew): the refusal as the user reads it, or none. Nothing of ours goes
// into a folder another user owns or can reach. What the back end keeps in
// them is judged by the back end alone, whose refusal the window shows as
// it shows this one: no list of its files here to drift from its own.
platform::Refusal data_folder_refusal(const std::filesystem::path& data) {
    using platform::EntryKind;
    if (auto verdict = platform::judge_entry(data, EntryKind::Folder); !verdict.used())
        return platform::entry_refusal("Pelago Mail's data folder", data, EntryKind::Folder, verdict);
    if (auto error = platform::make_own_private_subdir(data / "sessions"); !error.empty()) return {error};
    return {};
}

template <class Body>
void start_thread(Body body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
    }
}

}  // namespace

std::string data_folder() {
    if (auto dir = platform::app_data_dir(context::identifier)) return dir->native();
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/PelagoMail";
    return ".";
}

std::string key_protection(platform::DataProtection protection) {
    const auto key_file = std::filesystem::path(data_folder()) / ".pelago_master.key";
    if (load_master_key(key_file, protection)) return protection.fallback_file_used() ? "file" : "keyring";
    if (auto fallback = protection.fallback_file(); fallback && entry_exists(*fallback)) return "file";
    return protection.keyring_answers() ? "keyring" : "file";
}

void start_backend(const std::shared_ptr<HostState>& state) {
    HostState& s = *state;
    // 1-3: the base folder is the resource folder, else the executable's folder.
    std::optional<std::filesystem::path> exe_dir;
    if (auto exe = s.options.executable_path(); exe && exe->has_parent_path()) exe_dir = exe->parent_path();
    auto candidate = s.options.resource_dir();
    if (!candidate) candidate = exe_dir;
    if (!candidate) return;
    const std::filesystem::path base = *candidate;

    // 4: no interpreter, no back end; nothing is created.
    RuntimePaths paths = runtime_paths(base);
    if (!entry_exists(paths.php_exe)) {
        if (s.options.backend_failed) s.options.backend_failed(platform::Refusal{kNoInterpreter});
        return;
    }

    // 5-7: the data folder and what the back end keeps in it.
    const std::string data_dir = data_folder();
    platform::create_private_dirs(data_dir);
    const std::filesystem::path data(data_dir);
    if (auto why = data_folder_refusal(data); !why.reason.empty()) {
        std::fprintf(stderr, "pelago: %s\n", why.text().c_str());
        if (s.options.backend_failed) s.options.backend_failed(why);
        return;
    }

    // One back end per data folder: a second start while one runs leaves the
    // running one's token, key file and port alone. A data folder that cannot
    // hold the lock file goes on unlocked, as it goes on without its files.
    platform::InstanceLock::Outcome outcome{};
    auto lock = platform::InstanceLock::try_acquire(data / "backend.lock", outcome);
    if (outcome == platform::InstanceLock::Outcome::Busy) return;
    if (lock) {
        std::lock_guard lk(s.instance_mutex);
        s.instance = HostState::Instance{std::move(*lock), data_dir};
    }
    // Processes of a shell that crashed would hold the port with an old token.
    stop_leftovers(data_dir, s.options.delays.leftover_grace);

    // 8: the key
    platform::DataProtection protection{std::string(context::identifier)};
    std::optional<std::string> key = load_master_key(data / ".pelago_master.key", protection);
    std::optional<std::filesystem::path> protection_fallback = protection.fallback_file_used();
    if (key) (void)publish_master_key(s, key);

    // 9: this start's set-up token
    const std::string token = new_setup_token(data / "setup-token.txt");

    // 10: WorkerCfg
    WorkerCfg cfg{paths.php_exe,
                  paths.php_ini,
                  paths.ext_dir,
                  paths.doc_root,
                  data_dir,
                  base,
                  data / "worker.log",
                  data / ".pelago_master.key",
                  data / "setup-token.txt",
                  data / "php-server.log",
                  token};
    {
        auto g = s.workerCfg.lock();
        if (!g.poisoned()) *g = cfg;
    }

    // 11
    write_boot_log(s, data / "boot.log", base, protection_fallback);

    // 12-14: the API server, its port, its watchdog
    LaunchInputs server_in{paths.php_exe, paths.php_ini,       paths.ext_dir, paths.doc_root, data_dir,
                           base,          cfg.server_log_file, s.keyText,     s.environment};
    platform::UniqueFd ended;
    pid_t server = -1;
    if (auto child = spawn_php_server(server_in, token, s.options.port, &ended)) {
        auto g = s.serverChild.lock();
        *g = std::move(child);
        record_child(data_dir, PhpRole::Server, *g);
        server = (*g)->pid();
    }
    if (server != -1) watch_server_end(state, std::move(ended), server);
    if (wait_for_port(s.options.port, s.options.delays.startup_port_wait, *s.options.clock,
                      s.options.delays.port_poll)) {
        // Proved by the socket's owner, not by who answers.
        const bool ours = server != -1 && platform::group_listens_on(server, s.options.port);
        set_port_state(s, ours ? PortState::Ours : PortState::Taken);
    }
    s.server_watched.store(true);
    start_thread([state, w = ServerWatch{base, data_dir, cfg.server_log_file, token}]() mutable {
        watch_php_server(std::move(state), std::move(w));
    });

    // 15-16: the worker and its watchdog
    LaunchInputs worker_in = server_in;
    worker_in.log_file = cfg.worker_log_file;
    if (auto child = spawn_php_worker(worker_in)) {
        auto g = s.workerChild.lock();
        *g = std::move(child);
        record_child(data_dir, PhpRole::Worker, *g);
    }
    start_thread([state, w = WorkerWatch{base, data_dir, cfg.worker_log_file}]() mutable {
        watch_php_worker(std::move(state), std::move(w));
    });
}

void retry_backend(const std::shared_ptr<HostState>& state) {
    if (state->server_watched.load()) {
        state->server_given_up.store(false);
        return;
    }
    start_thread([state] {
        try {
            start_backend(state);
        } catch (const std::exception& e) {
            if (state->options.fatal_error) state->options.fatal_error(e.what());
        }
    });
}

}  // namespace pelago::host
