// A process that starts a process group the way the back-end host does (the
// fake interpreter as a server with request workers, via spawn_hidden) and
// then ends in the way the test names, so the test can watch whether the
// group outlives it:
//   tie_probe PORT DATA_DIR wait          prints the leader's pid, then waits to be killed
//   tie_probe PORT DATA_DIR exit          prints the pid, then _exit(101) as a fatal error does
//   tie_probe PORT DATA_DIR thread-ended  spawns on a thread that has ended before it waits
// A fifth argument names the program the group's sentinel runs (none: it
// stays a copy of the probe).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "shell/platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string port = argv[1], data_dir = argv[2], mode = argv[3];
    if (argc > 4) pelago::platform::set_tie_program(argv[4]);
    std::optional<pelago::platform::ChildProcess> child;
    auto start = [&] {
        pelago::platform::SpawnRequest r;
        r.program = PELAGO_FAKE_PHP;
        r.args = {"-S", "127.0.0.1:" + port};
        r.set_env = {{"PELAGO_DATA_DIR", data_dir}, {"PHP_CLI_SERVER_WORKERS", "3"}};
        r.working_dir = data_dir;
        r.own_group = true;
        child = std::move(pelago::platform::spawn_hidden(r).child);
    };
    if (mode == "thread-ended") std::thread(start).join();
    else start();
    if (!child) return 3;
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    if (mode == "exit") {
        // Give the workers time to be forked first: they must go too.
        ::sleep(1);
        ::_exit(101);
    }
    for (;;) ::pause();
}
