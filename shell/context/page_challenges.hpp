// The web process's record of the challenges it sent to the API origin, and
// which one a new document may answer: a challenge counts for one document
// load only. The document a page's request for an address brings takes the
// challenge of that page's newest request for the address when its window
// is made, once, and only shortly after it was sent; its page proof must
// then answer exactly that challenge. So a proof copied from an earlier
// load, one made for an earlier request of the same address, or one a
// program holding the port had our server compute for a challenge it saw,
// never makes another document ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace pelago::context {

class PageChallenges {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // From the request to its document's window: long enough for a page's
    // response on a loaded machine.
    static constexpr std::chrono::seconds lifetime{30};
    // Bounded: the oldest are forgotten first.
    static constexpr std::size_t kept = 4096;

    explicit PageChallenges(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // A challenge sent by `page` with a request for `address` (no fragment);
    // it replaces the one an earlier request of the page for it carried.
    void sent(std::uint64_t page, const std::string& challenge, const std::string& address);

    // For the document now made at `address` in `page`: the challenge its
    // request carried, handed out once and only within its lifetime.
    std::optional<std::string> take(std::uint64_t page, const std::string& address);

private:
    struct Sent {
        std::string challenge;
        std::chrono::steady_clock::time_point at;
    };
    using Key = std::pair<std::uint64_t, std::string>;
    Clock clock_;
    std::map<Key, Sent> newest_;
    std::deque<Key> order_;
};

// Whether a page proof "<challenge>.<mac>" names `challenge` (its MAC is
// checked apart, under this start's key).
bool proof_names(const std::string& proof, const std::string& challenge);

}  // namespace pelago::context
