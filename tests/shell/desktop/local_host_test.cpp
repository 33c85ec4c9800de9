// Which hosts are this machine: every spelling the engine may send a request
// to, and the ordinary hosts that must stay out of the rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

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

// Whether the engine would block `uri` under the rule list: as its content
// blockers read one, the last rule that matches decides, a block undone by
// a later "ignore-previous-rules" (each filter a search, case ignored).
bool blocked_by(const nlohmann::json& rules, const std::string& uri) {
    bool blocked = false;
    for (const auto& r : rules) {
        const std::regex filter(r["trigger"]["url-filter"].get<std::string>(), std::regex::ECMAScript | std::regex::icase);
        if (!std::regex_search(uri, filter)) continue;
        const std::string action = r["action"]["type"];
        if (action == "block") blocked = true;
        if (action == "ignore-previous-rules") blocked = false;
    }
    return blocked;
}

// The engine's rule list judges an address as its URL parser wrote it out
// (IPv4 in dotted decimal, IPv6 compressed in lower case, no default port):
// the same verdict as the request hook's on each such address, every
// spelling of the tables above in that form.
TEST(LocalHost, TheEnginesRuleListJudgesAsTheRequestHookDoes) {
    const std::vector<std::string> allowed = {"http://127.0.0.1:8484", "http://127.0.0.1:5000", "http://localhost:80",
                                              "https://[::1]:443"};
    const auto rules = nlohmann::json::parse(local_rule_list(allowed));
    const char* uris[] = {
        // this machine, at origins not allowed
        "http://127.0.0.1:8485/pic.png", "http://127.0.0.1/", "https://127.0.0.1:8484/", "ws://127.0.0.1:8484/",
        "ws://localhost:9/socket", "wss://localhost./", "http://pelago.localhost:8484/", "http://a.b.localhost./x",
        "http://127.255.255.254:9/", "http://127.0.0.1:9/?u=http://example.com/", "http://0.0.0.0:9/",
        "http://0.1.2.3/", "http://[::1]:9/", "http://[::]:9/", "ws://[::ffff:7f00:1]:9/", "http://[::ffff:7f00:2]/",
        "http://[::ffff:0:0]/", "http://[::ffff:1:2]/", "http://[::7f00:1]/", "http://[::5]/", "http://[::ffff]/",
        "http://[::1:2]/", "http://user:pw@127.0.0.1:9/x", "http://example.com@127.0.0.1:9/x",
        "http://127.0.0.1:8484@127.0.0.1:9/", "http://u@127.0.0.1:8484/", "http://localhost:8080/", "https://localhost/",
        "http://[::1]/", "HTTP://LOCALHOST:9/", "ftp://127.0.0.1/", "https://[::1]:8443/",
        // the origins allowed
        "http://127.0.0.1:8484/api/mail.php?x=1", "http://127.0.0.1:5000/sibling.html", "http://localhost/",
        "https://[::1]/", "http://127.0.0.1:8484/?u=http://127.0.0.1:9/",
        // elsewhere, or nowhere
        "http://127.0.0.1:9@example.com/x", "https://pictures.example/harbour.png", "http://198.51.100.7:8484/",
        "http://localhost.example.com/", "http://127.0.0.1.example.com/", "http://notlocalhost/", "http://localhost-1/",
        "http://128.0.0.1/", "http://126.255.255.255/", "http://10.0.0.1/", "http://[2001:db8::1]/",
        "http://[::ffff:808:808]/", "http://[::2:0:1]/", "http://[::1:2:3]/", "http://[fe80::1]/",
        "http://[64:ff9b::7f00:1]/", "http://example.com/?u=http://localhost:9/", "about:blank",
        "data:image/png;base64,AAAA", "blob:http://127.0.0.1:9/0d1e",
    };
    for (const std::string uri : uris) EXPECT_EQ(blocked_by(rules, uri), refused_local(uri, allowed)) << uri;
}

}  // namespace
}  // namespace pelago::context
