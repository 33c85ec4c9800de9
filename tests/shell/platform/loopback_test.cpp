// The HTTP probe: only a status line within the limit counts, so a listener
// whose process does not answer (stopped, hung) is not taken for a server.
#include <gtest/gtest.h>

#include <signal.h>

#include "shell/platform/loopback.hpp"
#include "shell/platform/process.hpp"
#include "tests/shell/support/fake_layout.hpp"

namespace {

using namespace pelago;
using namespace std::chrono_literals;

TEST(LoopbackHttp, OnlyAnAnswerWithinTheLimitCounts) {
    test::TempDir dir;
    test::Listener silent;  // the kernel accepts; nobody answers
    const auto port = test::free_port();
    platform::SpawnRequest r;
    r.program = PELAGO_FAKE_PHP;
    r.args = {"-S", "127.0.0.1:" + std::to_string(port)};
    r.set_env = {{"PELAGO_DATA_DIR", dir.path().string()}};
    r.own_group = true;
    auto server = platform::spawn_hidden(r);
    ASSERT_TRUE(server.child);
    ASSERT_TRUE(test::eventually([&] { return platform::loopback_port_accepts(port); }));

    EXPECT_TRUE(platform::loopback_http_answers(port, 2s)) << "a server that answers";
    EXPECT_FALSE(platform::loopback_http_answers(silent.port(), 300ms)) << "a listener that never answers";
    EXPECT_FALSE(platform::loopback_http_answers(test::free_port(), 300ms)) << "nothing listening";
    ASSERT_EQ(::kill(-server.child->pid(), SIGSTOP), 0);
    EXPECT_TRUE(platform::loopback_port_accepts(port)) << "a connect alone still succeeds";
    EXPECT_FALSE(platform::loopback_http_answers(port, 300ms)) << "a stopped server";
    ASSERT_EQ(::kill(-server.child->pid(), SIGCONT), 0);
    EXPECT_TRUE(platform::loopback_http_answers(port, 2s));
    server.child->terminate();
    server.child->wait();
}

}  // namespace
