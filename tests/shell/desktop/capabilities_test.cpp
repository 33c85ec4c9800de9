// Access to commands by origin, web-view label and command name.
#include <gtest/gtest.h>

#include "shell/context/capabilities.hpp"
#include "shell/context/page_challenges.hpp"

namespace pelago::context {
namespace {

// Returns a release configuration: only the API port is set, so no development origin is admitted
// unless a test adds one, as the dev-host test does.
Config release_config() {
    Config c;
    c.api_port = 8484;
    return c;
}

// One call to admit and its expected outcome. `proven` defaults to true, so most rows model a
// document that carried its page proof. Rows giving false model a page at the API origin that the
// API server did not serve.
struct AccessCase {
    const char* command;
    const char* webview;
    const char* uri;
    bool admitted;
    bool proven = true;  // the document carried this start's page proof
};

// Each row varies the command, view label, page address and proof flag. For example, close_window
// is admitted for the shell page in main, but refused in main when the page is at the API origin.
TEST(CommandAccess, OriginAndViewDecide) {
    // One capability table serves every row, so an admission that changed the table would make
    // rows depend on their order.
    CapabilityData caps(release_config());
    const AccessCase cases[] = {
        // own pages: the shell page (app origin) and the API server's pages
        {"close_window", "main", "pelago://app/shell.html#pelago_url=http://127.0.0.1:8484", true},
        {"toggle_maximize_window", "pelago-content", "http://127.0.0.1:8484/", true},
        {"log_frontend_error", "ai-content", "http://127.0.0.1:8484/ai-integration.html?x=1#y", true},
        {"plugin:webview|create_webview", "main", "pelago://app/shell.html", true},
        // a page of the API origin that our server did not serve gets nothing
        {"close_window", "pelago-content", "http://127.0.0.1:8484/", false, false},
        {"get_setup_token", "pelago-content", "http://127.0.0.1:8484/", false, false},
        {"set_master_key", "pelago-content", "http://127.0.0.1:8484/", false, false},
        {"plugin:fs|write_file", "ai-content", "http://127.0.0.1:8484/ai-integration.html", false, false},
        // the views decide, not the window: the shell page only in main, the
        // API pages only in their two views
        {"plugin:webview|create_webview", "pelago-content", "pelago://app/shell.html", false},
        {"close_window", "tessaly-content", "pelago://app/shell.html", false},
        {"plugin:fs|write_file", "tessaly-content", "http://127.0.0.1:8484/", false},
        {"close_window", "main", "http://127.0.0.1:8484/", false},
        // the master-key commands: pelago-content at the API origin only
        {"set_master_key", "pelago-content", "http://127.0.0.1:8484/index.html", true},
        {"get_setup_token", "pelago-content", "http://127.0.0.1:8484/", true},
        {"set_master_key", "ai-content", "http://127.0.0.1:8484/ai-integration.html", false},
        {"get_setup_token", "main", "pelago://app/shell.html", false},
        {"clear_master_key", "tessaly-content", "http://127.0.0.1:8484/", false},
        // the theme: the mail page alone tells it
        {"set_theme", "pelago-content", "http://127.0.0.1:8484/", true},
        {"set_theme", "pelago-content", "http://127.0.0.1:8484/", false, false},
        {"set_theme", "ai-content", "http://127.0.0.1:8484/ai-integration.html", false},
        {"set_theme", "main", "pelago://app/shell.html", false},
        {"set_theme", "tessaly-content", "https://web.tessaly.example/", false},
        // the view's pixels: the mail page alone reads what its view shows
        {"capture_view", "pelago-content", "http://127.0.0.1:8484/index.html", true},
        {"capture_view", "pelago-content", "http://127.0.0.1:8484/", false, false},
        {"capture_view", "ai-content", "http://127.0.0.1:8484/ai-integration.html", false},
        {"capture_view", "main", "pelago://app/shell.html", false},
        {"capture_view", "tessaly-content", "https://web.tessaly.example/", false},
        // other origins get nothing
        {"close_window", "pelago-content", "http://localhost:8484/", false},
        {"close_window", "pelago-content", "https://127.0.0.1:8484/", false},
        {"close_window", "pelago-content", "http://127.0.0.1:8485/", false},
        {"close_window", "pelago-content", "http://127.0.0.1/", false},
        {"close_window", "tessaly-content", "https://web.tessaly.example/", false},
        {"close_window", "pelago-content", "http://pelago.localhost:5173/", false},  // dev host: release build
        {"close_window", "pelago-content", "http://evil.example@127.0.0.2:8484/", false},
        {"close_window", "pelago-content", "about:blank", false},
        {"close_window", "pelago-content", "data:text/html,x", false},
        {"close_window", "pelago-content", "file:///tmp/x.html", false},
        {"close_window", "main", "pelago://other/shell.html", false},
        // names: exact, nothing granted beyond the table
        {"Close_window", "main", "pelago://app/shell.html", false},
        {"close_window ", "main", "pelago://app/shell.html", false},
        {"plugin:process|exit", "main", "pelago://app/shell.html", false},
        {"plugin:dialog|message", "main", "pelago://app/shell.html", false},
        {"plugin:fs|read_file", "main", "pelago://app/shell.html", false},
        {"", "main", "pelago://app/shell.html", false},
    };
    // Each row is checked alone; a failure prints the command, view and address that produced it.
    for (const auto& c : cases) {
        // The window label is always "main", so only the view label, address and proof flag change
        // between rows.
        Caller caller{"main", c.webview, c.uri, c.proven};
        // admit yields an optional; only whether it holds a value is compared here, not what it
        // grants.
        EXPECT_EQ(caps.admit(c.command, caller).has_value(), c.admitted) << c.command << " " << c.webview << " " << c.uri;
    }
}

// The table size is pinned at 142 entries, so adding or removing any entry must change this number
// too.
TEST(CommandAccess, TableHoldsTheTwelveCommandsAndTheOperations) {
    CapabilityData caps(release_config());
    EXPECT_EQ(caps.command_count(), 142u);
    // write_file from the mail view at the API root, with proof, is admitted; the value holds the
    // grants that go with it.
    auto fs = caps.admit("plugin:fs|write_file", Caller{"main", "pelago-content", "http://127.0.0.1:8484/", true});
    ASSERT_TRUE(fs);
    // The first grant carries the file-write scope, so the admission comes with a limit on what
    // may be written.
    EXPECT_EQ(fs->front().scope, file_write_scope);
    // refusal_text builds the message for a refused name from the name alone, in this exact form.
    EXPECT_EQ(refusal_text("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(CommandAccess, DevelopmentBuildAdmitsTheDevHost) {
    Config c = release_config();
    // The development origin is given without a path. Pages below it, such as /x, still match it.
    c.dev_origin = "http://pelago.localhost:5173";
    CapabilityData caps(c);
    // These callers leave the proof field to Caller's own default, and the dev host is admitted
    // all the same.
    EXPECT_TRUE(caps.admit("close_window", Caller{"main", "pelago-content", "http://pelago.localhost:5173/x"}));
    EXPECT_TRUE(caps.admit("set_master_key", Caller{"main", "pelago-content", "http://pelago.localhost:5173/"}));
    // The master-key commands stay with pelago-content even at the dev host; ai-content is refused
    // there too.
    EXPECT_FALSE(caps.admit("set_master_key", Caller{"main", "ai-content", "http://pelago.localhost:5173/"}));
}

TEST(CommandAccess, ApiPortComesFromTheConfiguration) {
    Config c = release_config();
    c.api_port = 40123;
    CapabilityData caps(c);
    // The port is read from the configuration: once it is 40123, that port is admitted and the
    // former 8484 is refused.
    EXPECT_TRUE(caps.admit("close_window", Caller{"main", "pelago-content", "http://127.0.0.1:40123/", true}));
    EXPECT_FALSE(caps.admit("close_window", Caller{"main", "pelago-content", "http://127.0.0.1:8484/", true}));
}

TEST(UrlOpenScope, OnlyMailtoTelHttpHttps) {
    const std::pair<const char*, bool> cases[] = {
        {"mailto:a@example.com", true}, {"tel:+441234", true}, {"http://example.com/", true},
        {"https://example.com/x?y", true}, {"ftp://example.com/", false}, {"file:///etc/passwd", false},
        {"javascript:alert(1)", false}, {"https:example.com", false}, {"HTTPS://example.com", false},
        {"https://example.com/\n--arg", false}, {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(url_open_allowed(url), ok) << url;
}

// A page proof holds for the one document load whose request carried its
// challenge. Each case: the requests a page sent, then documents made in
// turn, each with the proof it carries; whether each document is ours.
TEST(PageProof, AChallengeCountsOnceForItsOwnLoad) {
    using namespace std::chrono_literals;
    // Two addresses on the same origin, so a challenge can be shown to be tied to its exact
    // address and not merely to its origin.
    const std::string index = "http://127.0.0.1:8484/index.html";
    const std::string other = "http://127.0.0.1:8484/ai-integration.html";
    // One request a page made, carrying a challenge for an address.
    struct Sent {
        std::uint64_t page;
        const char* challenge;
        std::string address;
    };
    // A document made later. Its proof is the challenge followed by ".mac". The "c12.mac" row
    // against challenge c1 shows the name before the dot must match exactly, and the bare "c1" row
    // shows the suffix is required.
    struct Document {
        std::uint64_t page;
        std::string address;
        const char* proof;
        std::chrono::seconds after;  // since the requests were sent
        bool ours;
    };
    struct Case {
        const char* what;
        std::vector<Sent> sent;
        std::vector<Document> documents;
    };
    // take consumes the challenge it returns. In the replay row, the second document gets nothing.
    // In the row where the window took the challenge first, the first document's wrong proof still
    // used up c1, so the right proof that follows finds nothing. The two lapse rows bound the
    // lifetime: a proof at 30 seconds counts and one at 31 seconds does not.
    const Case cases[] = {
        {"its own load", {{1, "c1", index}}, {{1, index, "c1.mac", 0s, true}}},
        {"a replayed challenge and proof", {{1, "c1", index}},
         {{1, index, "c1.mac", 0s, true}, {1, index, "c1.mac", 0s, false}}},
        {"a proof for an earlier load of the same address", {{1, "c1", index}, {1, "c2", index}},
         {{1, index, "c1.mac", 0s, false}}},
        {"the earlier load's challenge is not left for a later document", {{1, "c1", index}, {1, "c2", index}},
         {{1, index, "c2.mac", 0s, true}, {1, index, "c1.mac", 0s, false}}},
        {"a document whose window took the challenge first", {{1, "c1", index}},
         {{1, index, "x.mac", 0s, false}, {1, index, "c1.mac", 0s, false}}},
        {"another address's request", {{1, "c1", other}}, {{1, index, "c1.mac", 0s, false}}},
        {"another page's request", {{2, "c1", index}}, {{1, index, "c1.mac", 0s, false}}},
        {"requests for other addresses or from other pages leave it",
         {{1, "c1", index}, {1, "c2", other}, {2, "c3", index}},
         {{1, index, "c1.mac", 0s, true}, {2, index, "c3.mac", 0s, true}, {1, other, "c2.mac", 0s, true}}},
        {"a challenge never sent", {{1, "c1", index}}, {{1, index, "c9.mac", 0s, false}}},
        {"within its lifetime", {{1, "c1", index}}, {{1, index, "c1.mac", 30s, true}}},
        {"lapsed", {{1, "c1", index}}, {{1, index, "c1.mac", 31s, false}}},
        {"a proof without a challenge", {{1, "c1", index}}, {{1, index, "c1", 0s, false}}},
        {"a proof naming a longer challenge", {{1, "c1", index}}, {{1, index, "c12.mac", 0s, false}}},
    };
    // The clock starts an hour past its zero point; each document then moves `now` forward by its
    // `after`.
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    for (const auto& c : cases) {
        auto now = start;
        // The clock function captures `now` by reference, so the assignment in the loop below
        // changes what the challenges see.
        PageChallenges challenges([&] { return now; });
        // Every request is recorded before any document is made, at the start time.
        for (const auto& s : c.sent) challenges.sent(s.page, s.challenge, s.address);
        int i = 0;
        for (const auto& d : c.documents) {
            now = start + d.after;
            // take looks up the challenge by page and address and removes it, whether or not the
            // proof then matches.
            auto taken = challenges.take(d.page, d.address);
            // When take finds nothing, the && short-circuits, so proof_names is never called
            // without a challenge.
            EXPECT_EQ(taken && proof_names(d.proof, *taken), d.ours) << c.what << ", document " << i++;
        }
    }
}

// The oldest request is dropped once more than `kept` are held.
TEST(PageProof, OnlyTheNewestRequestsAreKept) {
    PageChallenges challenges;
    const std::string index = "http://127.0.0.1:8484/index.html";
    // Each request uses its own address (?0, ?1, …), so every one is a separate entry and none
    // replaces another.
    challenges.sent(1, "first", index + "?0");
    for (std::size_t i = 1; i <= PageChallenges::kept; ++i)
        challenges.sent(1, "c" + std::to_string(i), index + "?" + std::to_string(i));
    // Following "first" with `kept` more pushes "first" out.
    EXPECT_FALSE(challenges.take(1, index + "?0"));
    // The oldest of the remaining `kept` requests is still there, and take returns its challenge
    // text.
    EXPECT_EQ(challenges.take(1, index + "?1"), "c1");
}

}  // namespace
}  // namespace pelago::context
