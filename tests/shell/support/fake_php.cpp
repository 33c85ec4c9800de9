// A stand-in for the PHP interpreter. It records how it was started (argv,
// environment, working folder, open descriptors) in
// $PELAGO_DATA_DIR/fake-php/<pid>.rec, writes one line to each of standard
// output and standard error, and then behaves like the real thing as far as
// the host can see: with "-S 127.0.0.1:PORT" it accepts connections on that
// port, answers each request with "HTTP/1.0 200 OK" and, like the built-in
// server, forks PHP_CLI_SERVER_WORKERS children that serve there too (and
// outlive it); otherwise it works like the sync worker, reporting progress in
// $PELAGO_DATA_DIR/worker-progress every 100 ms (one second of quiet
// announced), beside one forked child standing for the worker's hang guard.
// A file "fake-php-exit" in the working folder makes it exit at once instead;
// with "fake-php-stalled" there, a server stops itself before it takes its
// port, as one whose start waits on a stalled disk (no processor time used)
// until it is continued; while a file "fake-php-busy" is there, the server keeps every connection it
// takes unanswered and spins, as one flooded with connections works on
// without answering.
// The record and every answer of the server carry the key handed over
// through PELAGO_MASTER_KEY_FD as it reads at that moment.
#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/platform/shared_text.hpp"

extern char** environ;

// The key the shell hands over now (see PELAGO_MASTER_KEY_FD), read as the
// back end reads it: a fresh open of the descriptor and the record's check.
// "-" when none is named, "?" when the record does not check.
static std::string handed_key() {
    const char* fd = std::getenv("PELAGO_MASTER_KEY_FD");
    if (fd == nullptr) return "-";
    std::string out;
    if (FILE* f = std::fopen((std::string("/proc/self/fd/") + fd).c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return pelago::platform::SharedText::decode(out).value_or("?");
}

int main(int argc, char** argv) {
    int self_fds[64];
    int nfds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        int dfd = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            if (fd != dfd && nfds < 64) self_fds[nfds++] = fd;
        }
        closedir(d);
    }
    const char* data = std::getenv("PELAGO_DATA_DIR");
    std::string dir = std::string(data ? data : ".") + "/fake-php";
    mkdir(dir.c_str(), 0700);
    std::string file = dir + "/" + std::to_string(getpid()) + ".rec";
    std::string tmp = file + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        for (int i = 0; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
        for (char** e = environ; *e; ++e) std::fprintf(f, "env=%s\n", *e);
        char cwd[4096];
        std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
        for (int i = 0; i < nfds; ++i) std::fprintf(f, "fd=%d\n", self_fds[i]);
        std::fprintf(f, "key=%s\n", handed_key().c_str());
        std::fclose(f);
        std::rename(tmp.c_str(), file.c_str());
    }
    std::printf("fake php %d: standard output\n", getpid());
    std::fflush(stdout);
    std::fprintf(stderr, "fake php %d: standard error\n", getpid());

    if (access("fake-php-exit", F_OK) == 0) return 3;

    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "-S") continue;
        if (access("fake-php-stalled", F_OK) == 0) raise(SIGSTOP);
        std::string addr = argv[i + 1];
        int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
            std::fprintf(stderr, "fake php: cannot listen on %d\n", port);
            return 4;
        }
        const char* workers = std::getenv("PHP_CLI_SERVER_WORKERS");
        for (int w = workers ? std::atoi(workers) : 0; w > 0; --w) {
            if (fork() == 0) break;
        }
        for (;;) {
            int c = accept(s, nullptr, nullptr);
            if (c < 0) continue;
            while (access("fake-php-busy", F_OK) == 0) {
            }
            char request[512];
            if (read(c, request, sizeof request) > 0) {
                // Takes its port, then dies at its first request, group and all.
                if (access("fake-php-dies-asked", F_OK) == 0) kill(0, SIGKILL);
                // The body is the key in force at this request.
                std::string key = handed_key();
                std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(key.size()) + "\r\n\r\n" + key;
                (void)!write(c, answer.data(), answer.size());
            }
            close(c);
        }
    }
    pid_t guard = fork();
    if (guard < 0) return 5;
    if (guard == 0) {
        for (;;) pause();  // the hang guard stands by
    }
    std::string progress = std::string(data ? data : ".") + "/worker-progress";
    for (unsigned long beat = 1;; ++beat) {
        std::string tmp_progress = progress + ".tmp";
        if (FILE* f = std::fopen(tmp_progress.c_str(), "w")) {
            std::fprintf(f, "%d %lu 1\n", getpid(), beat);
            std::fclose(f);
            std::rename(tmp_progress.c_str(), progress.c_str());
        }
        usleep(100 * 1000);
    }
}
