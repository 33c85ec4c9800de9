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

// A request goes to this machine only at the origins given; anything with
// no host, or a host elsewhere, is not this rule's.
TEST(LocalHost, ARequestReachesThisMachineOnlyAtTheOriginsGiven) {
    const std::vector<std::string> allowed = {"http://127.0.0.1:8484", "http://127.0.0.1:5000"};
    const struct { const char* uri; bool refused; } cases[] = {
        {"http://127.0.0.1:8484/api/mail.php?x=1", false},
        {"http://127.0.0.1:5000/sibling.html", false},
        {"HTTP://127.0.0.1:8484/", false},
        {"http://127.0.0.1:8485/pic.png", true},
        {"http://127.0.0.1/pic.png", true},
        {"https://127.0.0.1:8484/", true},
        {"http://localhost:8484/", true},
        {"http://user:pw@127.0.0.1:9/x", true},
        {"http://example.com@127.0.0.1:9/x", true},
        {"http://127.0.0.1:9@example.com/x", false},
        {"http://[::1]:8484/", true},
        {"ws://localhost:9/", true},
        {"file://localhost/etc/passwd", true},
        {"http://127.1:8484/", true},
        {"https://pictures.example/harbour.png", false},
        {"http://198.51.100.7:8484/", false},
        {"about:blank", false},
        {"data:image/png;base64,AAAA", false},
        {"blob:http://127.0.0.1:9/0d1e", false},
    };
    for (const auto& c : cases) EXPECT_EQ(refused_local(c.uri, allowed), c.refused) << c.uri;
}

}  // namespace
}  // namespace pelago::context
