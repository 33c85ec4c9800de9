/*
 * Keeps each page's newest challenge per address with its send time, plus a deque of keys in send
 * order, so the map is trimmed oldest first once it passes kept entries. take erases any entry it
 * finds, expired or not, so a challenge is handed out at most once.
 */
#include "shell/context/page_challenges.hpp"

#include <algorithm>

namespace pelago::context {

void PageChallenges::sent(std::uint64_t page, const std::string& challenge, const std::string& address) {
    Key key{page, address};
    if (newest_.count(key) != 0) order_.erase(std::find(order_.begin(), order_.end(), key));
    newest_[key] = Sent{challenge, clock_()};
    order_.push_back(std::move(key));
    while (order_.size() > kept) {
        newest_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<std::string> PageChallenges::take(std::uint64_t page, const std::string& address) {
    auto it = newest_.find({page, address});
    if (it == newest_.end()) return std::nullopt;
    Sent s = it->second;
    order_.erase(std::find(order_.begin(), order_.end(), it->first));
    newest_.erase(it);
    if (clock_() - s.at > lifetime) return std::nullopt;
    return s.challenge;
}

// True when the proof is the non-empty challenge, then a dot, then anything: "ab.x" names "ab",
// while "abc.x" does not.
bool proof_names(const std::string& proof, const std::string& challenge) {
    return !challenge.empty() && proof.size() > challenge.size() && proof.compare(0, challenge.size(), challenge) == 0 &&
           proof[challenge.size()] == '.';
}

}  // namespace pelago::context
