/*
 * Runs the Python HTTPS stub as a child and exchanges one-line JSON messages with it over two
 * pipes. start ensures a test CA, spawns the stub and reads its readiness line; the destructor
 * sends stop and reaps the child.
 */
#include "tests/shell/support/https_stub.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/shell/support/fake_layout.hpp"

extern char** environ;

namespace pelago::test {

namespace {

std::string read_line(FILE* f) {
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
}

// The test CA folder: the runner's, or one made for this process.
std::string ensure_test_ca() {
    const char* dir = std::getenv("PELAGO_TEST_CA_DIR");
    // A folder from the runner counts only if it already holds server.pem, and an SSL_CERT_FILE
    // the caller set is kept.
    if (dir != nullptr && std::filesystem::exists(std::string(dir) + "/server.pem")) {
        if (std::getenv("SSL_CERT_FILE") == nullptr) ::setenv("SSL_CERT_FILE", (std::string(dir) + "/ca.pem").c_str(), 1);
        return dir;
    }
    // Made once per process by the static initializer; it stays empty when mkdtemp fails, which
    // start reports as no test CA.
    static std::string made = [] {
        char tmpl[] = "/tmp/pelago-test-ca.XXXXXX";
        std::string d = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
        if (!d.empty()) run_program({(repo_root() / "tests" / "servers" / "test-ca").string(), d});
        return d;
    }();
    ::setenv("PELAGO_TEST_CA_DIR", made.c_str(), 1);
    ::setenv("SSL_CERT_FILE", (made + "/ca.pem").c_str(), 1);
    return made;
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // A failed spawn or wait, or a child ended by a signal, gives -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<HttpsStub> HttpsStub::start(std::string& why) {
    if (ensure_test_ca().empty()) {
        why = "no test CA";
        return nullptr;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The stub reads commands from in and writes answers into out; the parent then closes the
    // child's ends.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = (repo_root() / "tests" / "servers" / "https_stub.py").string();
    std::string py = "/usr/bin/python3";
    char* argv[] = {py.data(), script.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, py.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        why = "cannot start the stub";
        return nullptr;
    }
    std::unique_ptr<HttpsStub> s(new HttpsStub);
    s->pid_ = pid;
    s->to_ = ::fdopen(in[1], "w");
    s->from_ = ::fdopen(out[0], "r");
    // Returning null here destroys s, whose destructor sends stop and waits for the stub.
    auto ready = nlohmann::json::parse(read_line(s->from_), nullptr, false);
    if (!ready.is_object() || !ready.value("ready", false)) {
        why = "stub not ready: " + ready.dump();
        return nullptr;
    }
    s->url_ = ready["url"].get<std::string>();
    return s;
}

nlohmann::json HttpsStub::command(const nlohmann::json& msg) {
    std::string line = msg.dump() + "\n";
    std::fputs(line.c_str(), to_);
    // The flush pushes the buffered line through the pipe before this blocks on the answer.
    std::fflush(to_);
    auto answer = nlohmann::json::parse(read_line(from_), nullptr, false);
    // An unparsable or empty answer, or one without ok true, throws; a missing result returns null
    // JSON.
    if (!answer.is_object() || !answer.value("ok", false)) throw std::runtime_error("stub: " + answer.dump());
    return answer.value("result", nlohmann::json());
}

HttpsStub::~HttpsStub() {
    if (to_ != nullptr) {
        // Closing to_ flushes the stop line and then gives the stub EOF; waitpid blocks until it
        // exits.
        std::fputs("{\"op\": \"stop\"}\n", to_);
        std::fclose(to_);
    }
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace pelago::test
