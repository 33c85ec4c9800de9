// Both launches share one path: open the log, build the request, spawn,
// and on failure replace the log with the failure line.
#include "shell/host/launch.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "shell/host/text.hpp"
#include "shell/platform/app_data.hpp"

namespace pelago::host {

namespace {

// A log past this size is moved aside (one older copy kept) when a process
// is launched on it: the server logs every request, the watchdog's probes
// included, and a log must not grow for as long as the application is used.
constexpr std::uintmax_t kLogCap = 8u << 20;

bool is_full(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > kLogCap && !ec;
}

std::filesystem::path older_copy(const std::filesystem::path& file) { return std::filesystem::path(file) += ".1"; }

void move_aside_if_full(const std::filesystem::path& file) {
    std::error_code ec;
    if (is_full(file)) std::filesystem::rename(file, older_copy(file), ec);
}

// The log fd, closed on every path.
class LogFile {
public:
    explicit LogFile(const std::filesystem::path& file)
        : fd_((move_aside_if_full(file), platform::open_own_private_file(file, O_WRONLY | O_APPEND | O_CREAT))) {}
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Paths go to the interpreter as the bytes they are: one whose bytes are
// not UTF-8 names the same file there, and text made of it would name another.
std::vector<std::string> common_args(const LaunchInputs& in) {
    return {"-c", in.php_ini.native(), "-d", "extension_dir=" + in.ext_dir.native()};
}

// The built-in server answers one request at a time unless it forks workers;
// one slow request would hold up every other.
constexpr char kServerWorkers[] = "4";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The built-in server watches its connections with select(), whose sets hold
// descriptors below FD_SETSIZE only. Allowed more, a flood of idle
// connections hands it a higher one and its loop then waits on an emptied
// set for good; held to this, it turns away what it cannot take and serves
// again once the flood has gone.
constexpr unsigned long kServerOpenFiles = FD_SETSIZE;

// The key file is the PHP processes' standard input: PHP opens a memory
// file only through php://stdin or php://fd/N, and only the first of these
// works in the built-in server. A process PHP starts gets a standard input
// of its own, so the key goes no further.
constexpr char kKeyFd[] = "0";

std::optional<platform::ChildProcess> launch(const LaunchInputs& in, std::vector<std::string> args,
                                             const EnvList& extra_env, const char* failure_prefix,
                                             int group_pipe = -1,
                                             std::optional<unsigned long> open_files = std::nullopt) {
    LogFile log(in.log_file);
    platform::SpawnRequest req;
    req.program = in.php_exe;
    req.args = std::move(args);
    req.own_group = true;
    req.base_env = in.environment;
    req.set_env.emplace_back("PELAGO_DATA_DIR", in.data_dir);
    // The processes always run with the host's current key, read from its
    // file: a key in the shell's own environment must never reach them.
    req.unset_env.emplace_back("PELAGO_MASTER_KEY");
    if (in.key_text) {
        req.input_fd = in.key_text->fd();
        req.set_env.emplace_back("PELAGO_MASTER_KEY_FD", kKeyFd);
    } else {
        req.unset_env.emplace_back("PELAGO_MASTER_KEY_FD");
    }
    if (group_pipe >= 0) req.pass_fds.push_back(group_pipe);
    req.set_env.insert(req.set_env.end(), extra_env.begin(), extra_env.end());
    req.working_dir = in.base_dir;
    req.output_fd = log.fd();
    req.open_files_limit = open_files;

    auto outcome = platform::spawn_hidden(req);
    if (!outcome.child) {
        (void)write_private_file(in.log_file,
                                 std::string(failure_prefix) + platform::describe_os_error(outcome.error) + "\n");
    }
    return std::move(outcome.child);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (is_valid_utf8(raw)) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        // Copy the longest valid prefix one sequence at a time.
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (c < 0x80 || (i + len <= raw.size() && is_valid_utf8(std::string_view(raw).substr(i, len)))) {
            out.append(raw, i, c < 0x80 ? 1 : len);
            i += c < 0x80 ? 1 : len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void cap_running_log(const std::filesystem::path& file) {
    if (!is_full(file)) return;
    // Moved aside, the log would go on growing there: the process appends to
    // the file it opened. Its text is copied aside instead and the log emptied
    // in place, where the process's next line starts anew (it appends). A
    // line written between the two steps is lost.
    std::error_code ec;
    const auto part = std::filesystem::path(file) += ".part";
    std::filesystem::copy_file(file, part, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(part, older_copy(file), ec);
    if (ec) return;
    std::filesystem::resize_file(file, 0, ec);
}

RuntimePaths runtime_paths(const std::filesystem::path& base_dir) {
    RuntimePaths p;
    p.php_exe = base_dir / "php" / "php";
    p.php_ini = base_dir / "php" / "php.ini";
    p.ext_dir = base_dir / "php" / "ext";
    auto dist = base_dir / "dist";
    p.doc_root = (entry_exists(dist) ? dist : base_dir).native();
    return p;
}

std::optional<platform::ChildProcess> spawn_php_server(const LaunchInputs& in,
                                                       const std::optional<std::string>& setup_token,
                                                       std::uint16_t port, platform::UniqueFd* ended) {
    auto args = common_args(in);
    args.insert(args.end(), {"-S", "127.0.0.1:" + std::to_string(port), "-t", in.doc_root});
    auto phar = std::filesystem::path(in.doc_root) / "api.phar";
    if (entry_exists(phar)) args.push_back(phar.native());
    EnvList env{{"PHP_CLI_SERVER_WORKERS", kServerWorkers}};
    if (setup_token) env.emplace_back("PELAGO_SETUP_TOKEN", *setup_token);
    if (ended == nullptr) return launch(in, std::move(args), env, "PHP spawn failed: ", -1, kServerOpenFiles);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return launch(in, std::move(args), env, "PHP spawn failed: ", -1, kServerOpenFiles);
    platform::UniqueFd read_end(ends[0]), write_end(ends[1]);
    auto child = launch(in, std::move(args), env, "PHP spawn failed: ", write_end.get(), kServerOpenFiles);
    // Only the group holds the write end now.
    if (child) *ended = std::move(read_end);
    return child;
}

std::optional<platform::ChildProcess> spawn_php_worker(const LaunchInputs& in) {
    auto args = common_args(in);
    auto phar = std::filesystem::path(in.doc_root) / "api.phar";
    if (entry_exists(phar)) {
        args.push_back(phar.native());
        args.push_back("worker");
    } else {
        args.push_back((std::filesystem::path(in.doc_root) / "api" / "worker.php").native());
    }
    return launch(in, std::move(args), {}, "PHP worker spawn failed: ");
}

}  // namespace pelago::host
