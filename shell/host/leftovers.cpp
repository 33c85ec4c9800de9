// The record is rewritten whenever a cell's process changes, under that
// cell's lock, so it always names the process the cell holds.
#include "shell/host/leftovers.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include "shell/host/text.hpp"

namespace pelago::host {

namespace {

struct Record {
    pid_t pid = 0;
    std::vector<std::string> argv;
};

// "<pid>\n" then each argument followed by a NUL byte.
std::optional<Record> read_record(const std::filesystem::path& file) {
    // A record another user planted never names a process for us to end.
    auto read = read_own_file(file);
    if (!read.text) return std::nullopt;
    const std::string& data = *read.text;
    auto nl = data.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    Record r;
    auto [ptr, ec] = std::from_chars(data.data(), data.data() + nl, r.pid);
    if (ec != std::errc() || ptr != data.data() + nl || r.pid <= 1) return std::nullopt;
    for (std::size_t start = nl + 1; start < data.size();) {
        auto end = data.find('\0', start);
        if (end == std::string::npos) return std::nullopt;
        r.argv.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    if (r.argv.empty()) return std::nullopt;
    return r;
}

}  // namespace

std::filesystem::path process_record_file(const std::string& data_dir, PhpRole role) {
    return std::filesystem::path(data_dir) / (role == PhpRole::Server ? "php-server.pid" : "php-worker.pid");
}

void record_child(const std::string& data_dir, PhpRole role, const ChildSlot& slot) {
    auto file = process_record_file(data_dir, role);
    if (!slot) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return;
    }
    std::string content = std::to_string(slot->pid()) + "\n";
    for (const auto& a : slot->command_line()) {
        content += a;
        content.push_back('\0');
    }
    (void)write_private_file(file, content);
}

void stop_leftovers(const std::string& data_dir, std::chrono::milliseconds grace) {
    for (PhpRole role : {PhpRole::Server, PhpRole::Worker}) {
        auto file = process_record_file(data_dir, role);
        if (auto r = read_record(file)) platform::stop_group_if(r->pid, r->argv, grace);
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

}  // namespace pelago::host
