// The master key as Debian's real PHP 8.2 reads it, handed over by the host's
// own launch code: the built-in server and command-line processes read each
// key in force, many at once while it is rewritten, and what PHP starts
// never holds it. The PHP here is our own crypto.php and the sanitiser's
// process, loaded by small scripts in the base folder's web root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "shell/host/launch.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace pelago::host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// How many reads each command-line reader makes.
constexpr int kReads = 400;

class HandedKeyPhp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/bin/php8.2")) << "Debian's php8.2-cli is needed (tools/install-deps)";
        const std::string api = (test::repo_root() / "api").string();
        const fs::path web = layout.base() / "dist";
        fs::create_directories(web / "api");
        // The server's answer: the key in force at this request.
        write(web / "index.php", "<?php require '" + api + "/crypto.php'; echo pelago_environment_key();\n");
        // Run as the worker: with "sanitiser", lists what the sanitiser's
        // process holds open and its environment, once it runs the
        // interpreter; otherwise reads the key kReads times and counts each
        // value it saw.
        write(web / "api" / "worker.php",
              "<?php require '" + api + "/worker/loop.php';\n"
              "if (is_file(getenv('PELAGO_DATA_DIR') . '/sanitiser')) {\n"
              "    require_once '" + api + "/html/SanitizerChild.php';\n"
              "    $child = SanitizerChild::start();\n"
              "    $proc = '/proc/' . $child->pid();\n"
              "    while (!str_contains((string) @file_get_contents($proc . '/cmdline'), 'sanitizer_child.php')\n"
              "        || str_contains((string) @readlink($proc . '/exe'), 'prlimit')) usleep(1000);\n"
              "    foreach (glob($proc . '/fd/*') as $fd) echo basename($fd), ' ', @readlink($fd), \"\\n\";\n"
              "    echo 'environment ', str_replace(\"\\0\", ' ', (string) file_get_contents($proc . '/environ')), \"\\n\";\n"
              "    echo 'answer ', $child->run('<p>x</p>'), \"\\n\";\n"
              "    exit;\n"
              "}\n"
              "$seen = [];\n"
              "for ($i = 0; $i < " + std::to_string(kReads) + "; $i++) {\n"
              "    usleep(500);  // spread over the writer's half-done and whole states\n"
              "    $k = worker_master_key();\n"
              "    $seen[$k] = ($seen[$k] ?? 0) + 1;\n"
              "}\n"
              "foreach ($seen as $k => $n) echo 'seen ', $k === '' ? '(none)' : $k, ' ', $n, \"\\n\";\n");
        text = std::make_shared<platform::SharedText>(*platform::SharedText::create("pelago-master-key"));
    }

    static void write(const fs::path& file, const std::string& body) { std::ofstream(file) << body; }

    LaunchInputs inputs(const std::string& log) {
        RuntimePaths p = runtime_paths(layout.base());
        fs::create_directories(home.data_dir());
        return {p.php_exe, p.php_ini, p.ext_dir, p.doc_root, home.data_dir().string(), layout.base(),
                home.data_dir() / log, text};
    }

    // Starts `n` workers at once, each writing to its own log; their logs once all have ended.
    std::vector<std::string> run_workers(int n, const std::function<void()>& meanwhile = {}) {
        std::vector<platform::ChildProcess> children;
        for (int i = 0; i < n; ++i) {
            auto child = spawn_php_worker(inputs("worker-" + std::to_string(i) + ".log"));
            EXPECT_TRUE(child);
            if (child) children.push_back(std::move(*child));
        }
        std::atomic<bool> done{false};
        std::thread side([&] {
            while (meanwhile && !done) meanwhile();
        });
        for (auto& c : children) c.wait();
        done = true;
        side.join();
        std::vector<std::string> logs;
        for (int i = 0; i < n; ++i) {
            const fs::path log = home.data_dir() / ("worker-" + std::to_string(i) + ".log");
            logs.push_back(test::read_file(log));
            fs::remove(log);  // a worker appends to its log
        }
        return logs;
    }

    test::TestHome home;
    test::Layout layout{{test::Interpreter::RealPhp, true, test::Archive::None}};
    std::shared_ptr<platform::SharedText> text;
};

TEST_F(HandedKeyPhp, TheRunningServerReadsEachKeyInForce) {
    const std::uint16_t port = test::free_port();
    platform::UniqueFd ended;
    auto server = spawn_php_server(inputs("php-server.log"), std::nullopt, port, &ended);
    ASSERT_TRUE(server);
    ASSERT_TRUE(test::eventually([&] { return test::fake_server_key(port).has_value(); }, 30s))
        << test::read_file(home.data_dir() / "php-server.log");
    // Set, changed, cleared (no key, not the old one), and set again.
    for (const std::string& key : {kKeyA, kKeyB, std::string(), kKeyA}) {
        ASSERT_TRUE(text->write(key));
        EXPECT_EQ(test::fake_server_key(port), std::optional(key));
    }
    server->terminate();
    server->wait();
}

TEST_F(HandedKeyPhp, CommandLineReadersAtOnceEachReadAWholeKeyWhileItIsRewritten) {
    // One open file, one offset, shared by every reader and the writer: no
    // read may come out empty or cut, whatever the others do meanwhile. The
    // writer holds each rewrite half done for a while, as a slow rewrite
    // would, so that reads certainly meet a record that does not check.
    ASSERT_TRUE(text->write(kKeyA));
    bool a = true;
    const auto logs = run_workers(6, [&] {
        a = !a;
        const std::string next = platform::SharedText::encode(a ? kKeyA : kKeyB);
        ASSERT_EQ(::pwrite(text->fd(), next.data(), next.size() / 2, 0), static_cast<ssize_t>(next.size() / 2));
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(text->write(a ? kKeyA : kKeyB));
        std::this_thread::sleep_for(5ms);
    });
    for (const std::string& log : logs) {
        std::map<std::string, int> seen;
        std::istringstream in(log);
        std::string word, value;
        int n = 0;
        while (in >> word >> value >> n) {
            ASSERT_EQ(word, "seen") << log;
            seen[value] += n;
        }
        int whole = seen[kKeyA] + seen[kKeyB];
        EXPECT_EQ(whole, kReads) << log;
    }
}

TEST_F(HandedKeyPhp, AWorkerStartedWithoutAKeyOrWithAClearedOneHasNone) {
    ASSERT_TRUE(text->write(""));
    auto logs = run_workers(1);
    EXPECT_EQ(logs[0], "seen (none) " + std::to_string(kReads) + "\n");
    text.reset();  // not handed at all: the environment's key, and the shell's is never passed
    setenv("PELAGO_MASTER_KEY", kKeyB.c_str(), 1);
    logs = run_workers(1);
    unsetenv("PELAGO_MASTER_KEY");
    EXPECT_EQ(logs[0], "seen (none) " + std::to_string(kReads) + "\n");
}

TEST_F(HandedKeyPhp, TheSanitisersProcessHoldsNoKey) {
    ASSERT_TRUE(text->write(kKeyA));
    fs::create_directories(home.data_dir());
    write(home.data_dir() / "sanitiser", "");
    const auto logs = run_workers(1);
    ASSERT_NE(logs[0].find("answer <p>x</p>"), std::string::npos) << "the sanitiser did not answer:\n" << logs[0];
    EXPECT_NE(logs[0].find("0 pipe:"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("memfd"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("MASTER_KEY"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find(kKeyA), std::string::npos) << logs[0];
}

}  // namespace
