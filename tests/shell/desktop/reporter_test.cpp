// Report records: defaults, cuts by characters, key order, the 8000-byte rule.
#include <gtest/gtest.h>

#include "shell/report/reporter.hpp"

namespace pelago::report {
namespace {

using nlohmann::json;

// Each case passes one payload to frontend_record and compares only the members named in want. The
// source, app_version and timestamp members are checked for every case. A payload that is not an
// object gets every default. A line that is negative, floating-point (even 12.0), a string or a
// bool becomes 0, while the largest 64-bit unsigned value passes unchanged. A member with the
// wrong type, such as a numeric message or a null file, falls back to its default.
TEST(ReportRecord, FrontendPayloadMembersAndDefaults) {
    struct Case {
        json payload;
        json want;  // members to compare
    };
    const Case cases[] = {
        {nullptr, {{"message", "Unknown frontend error"}, {"error_type", "js"}, {"file", ""}, {"line", 0}, {"stack", ""}}},
        {"a string", {{"message", "Unknown frontend error"}, {"error_type", "js"}}},
        {json::array({1}), {{"message", "Unknown frontend error"}}},
        {{{"message", ""}, {"error_type", ""}}, {{"message", ""}, {"error_type", ""}}},
        {{{"message", "m"}, {"error_type", "promise"}, {"file", "f.js"}, {"line", 42}, {"stack", "s"}, {"column", 7}},
         {{"message", "m"}, {"error_type", "promise"}, {"file", "f.js"}, {"line", 42}, {"stack", "s"}}},
        {{{"line", -5}}, {{"line", 0}}},
        {{{"line", 12.0}}, {{"line", 0}}},
        {{{"line", "12"}}, {{"line", 0}}},
        {{{"line", true}}, {{"line", 0}}},
        {{{"line", 18446744073709551615ull}}, {{"line", 18446744073709551615ull}}},
        {{{"message", 5}, {"file", nullptr}}, {{"message", "Unknown frontend error"}, {"file", ""}}},
    };
    for (const auto& c : cases) {
        json r = json::parse(frontend_record(c.payload, 1700000000));
        // Always eight members, whatever the payload holds; an extra payload member such as column
        // never becomes a ninth.
        EXPECT_EQ(r.size(), 8u);
        EXPECT_EQ(r["source"], "frontend");
        EXPECT_EQ(r["app_version"], "1.0.0");
        EXPECT_EQ(r["timestamp"], 1700000000);
        // The payload dump and the key name go into the failure message, so a failure shows which
        // case and which member differ.
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r[k], v) << c.payload.dump() << " " << k;
    }
}

TEST(ReportRecord, CutsCountCharactersNotBytes) {
    std::string two_byte;
    // 2500 two-byte characters make 5000 bytes per copy, and the stack gets two copies (10000
    // bytes).
    for (int i = 0; i < 2500; ++i) two_byte += "\xc3\xa9";  // é
    json p = {{"message", two_byte}, {"file", two_byte}, {"stack", two_byte + two_byte}};
    json r = json::parse(frontend_record(p, 0));
    // These sizes are in bytes. At two bytes a character, the limits are 2000 characters for
    // message, 500 for file and 4000 for stack; a cut counted in bytes would have given half these
    // sizes.
    EXPECT_EQ(r["message"].get<std::string>().size(), 4000u);
    EXPECT_EQ(r["file"].get<std::string>().size(), 1000u);
    EXPECT_EQ(r["stack"].get<std::string>().size(), 8000u);
}

TEST(ReportRecord, CompactSortedKeysWithTextAsItself) {
    // Only the quote and the newline are escaped. The slash and the three-byte character stay raw,
    // keys come out sorted, and there is no whitespace between tokens.
    std::string text = frontend_record({{"message", "a/b \"q\" \xe2\x82\xac\n"}}, 5);
    EXPECT_EQ(text,
              "{\"app_version\":\"1.0.0\",\"error_type\":\"js\",\"file\":\"\",\"line\":0,"
              "\"message\":\"a/b \\\"q\\\" \xe2\x82\xac\\n\",\"source\":\"frontend\",\"stack\":\"\",\"timestamp\":5}");
}

TEST(ReportRecord, PanicRecord) {
    // A missing panic payload (nullopt) gets the fixed non-string message instead of an empty one.
    json r = json::parse(panic_record(std::nullopt, "shell/app.cpp", 12, "0: frame", 9));
    EXPECT_EQ(r["message"], "Non-string panic payload");
    EXPECT_EQ(r["source"], "desktop");
    EXPECT_EQ(r["error_type"], "panic");
    EXPECT_EQ(r["file"], "shell/app.cpp");
    EXPECT_EQ(r["line"], 12);
    EXPECT_EQ(r["stack"], "0: frame");
    // A fatal record is sent whatever its size; invalid UTF-8 does not stop it.
    std::string big(20000, 'x');
    // The 0xff byte sits past the 2000-character cut of message. The panic limits (2000 and 4000)
    // are half the frontend ones, and the record is still built and parses as JSON.
    json b = json::parse(panic_record(big + "\xff", "f", 1, big, 9));
    EXPECT_EQ(b["message"].get<std::string>().size(), 2000u);
    EXPECT_EQ(b["stack"].get<std::string>().size(), 4000u);
}

}  // namespace
}  // namespace pelago::report
