/*
 * Unpacks an update package by running the system's tar as a child process from an argument
 * vector, with its output sent to /dev/null, and swaps two folders' names in one rename. Each
 * function answers none on success, else a message for the user.
 */
#include "shell/platform/archive.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace pelago::platform {

std::optional<std::string> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest) {
    // GNU tar options: extracted entries belong to the running user and take their modes through
    // the umask, and folders already in dest keep their own metadata.
    std::vector<std::string> args = {"tar", "-xzf", archive.string(), "-C", dest.string(), "--no-same-owner",
                                     "--no-same-permissions", "--no-overwrite-dir"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout and stderr go to /dev/null; only tar's exit status is judged.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "tar", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::string("cannot start tar: ") + std::strerror(rc);
    int status = 0;
    // A wait cut short by a signal is retried.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("cannot wait for tar: ") + std::strerror(errno);
    }
    // Death by a signal and a non-zero exit give the same message.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("the update package could not be unpacked");
    return std::nullopt;
}

std::optional<std::string> exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return std::string("cannot switch to the new version: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace pelago::platform
