// Which hosts are this machine: every spelling the engine may send a request
// to, and the ordinary hosts that must stay out of the rule.
#include <gtest/gtest.h>

#include "shell/context/local_host.hpp"

namespace pelago::context {
namespace {

TEST(LocalHost, EverySpellingOfThisMachineCounts) {
    const char* local[] = {
        "localhost", "LocalHost", "localhost.", "pelago.localhost", "a.b.LOCALHOST.",
        "127.0.0.1", "127.255.255.254", "127.1", "127.0.1", "127.0.0.1.", "2130706433", "0x7f000001",
        "0x7F.0.0.1", "0177.0.0.1", "0177.1", "0x7f.1", "017700000001",
        "0.0.0.0", "0", "0.1.2.3", "0x0",
        "[::1]", "[0:0:0:0:0:0:0:1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::FFFF:7F00:2]",
        "[::127.0.0.1]", "[::ffff:0.0.0.0]",
    };
    for (const char* host : local) EXPECT_TRUE(is_local_host(host)) << host;
}

TEST(LocalHost, OrdinaryHostsAreNot) {
    const char* remote[] = {
        "example.com", "localhost.example.com", "notlocalhost", "localhost-1", "127.0.0.1.example.com",
        "mylocalhost", "128.0.0.1", "126.255.255.255", "198.51.100.7", "10.0.0.1", "192.168.1.1",
        "2147483648", "0x80000001", "1.2.3.4", "127.0.0.256.1", "127.0.0.1.1", "0x7g.0.0.1", "",
        "[2001:db8::1]", "[::ffff:8.8.8.8]", "[fe80::1]", "[::2:0:1]", "[64:ff9b::7f00:1]", "[127.0.0.1]", "[::1",
    };
    for (const char* host : remote) EXPECT_FALSE(is_local_host(host)) << host;
}

}  // namespace
}  // namespace pelago::context
