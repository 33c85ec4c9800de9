// The shared text's record: whole records give their text back; what a
// reader can meet mid-rewrite never does.
#include <gtest/gtest.h>

#include <string>

#include "shell/platform/shared_text.hpp"

namespace {

using pelago::platform::SharedText;

// A 64-character text, long enough that the shorter texts written after it in the rewrite test
// would leave its tail behind if a write did not replace the whole file.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(SharedText, ARecordChecksOnlyWhole) {
    const std::string whole = SharedText::encode(kKey);
    EXPECT_EQ(SharedText::decode(whole), kKey);
    EXPECT_EQ(SharedText::decode(SharedText::encode("")), "");
    std::string changed = whole;
    changed.back() = 'e';
    // Each of these must be refused: nothing at all, the bare text without a record, a record
    // missing its last byte, one with bytes added, an empty record followed by more text, and a
    // record whose last character was changed.
    for (const std::string& torn : {std::string(), kKey, whole.substr(0, whole.size() - 1), whole + "ef",
                                    SharedText::encode("") + kKey, changed})
        EXPECT_EQ(SharedText::decode(torn), std::nullopt) << torn;
}

TEST(SharedText, ARewriteReplacesTheWholeTextLongerOrShorter) {
    auto text = SharedText::create("test-text");
    ASSERT_TRUE(text);
    // A freshly created text reads as the empty text before anything is written to it.
    EXPECT_EQ(text->read(), "") << "a new file holds the empty text";
    for (const std::string& t : {kKey, std::string(), std::string("short"), kKey}) {
        ASSERT_TRUE(text->write(t));
        EXPECT_EQ(text->read(), t);
    }
}

}  // namespace
