/*
 * Feeds JSON members of each kind through numberOr, intOr and flagOr and checks the value read or
 * the fallback. A case's text is wrapped in a one-member document, parsed, looked up as "x" and
 * handed to all three readers. A second test looks up a name the document lacks, then passes a
 * null member directly.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "runtime/json.h"
#include "runtime/json_read.h"

namespace {

using tshost::json::Value;

// Parses {"x": <member>} and returns the document; the member is found by name.
Value docWith(const std::string& member) {
    Value doc;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(tshost::json::parse("{\"x\":" + member + "}", doc, error)) << member << ": " << error;
    return doc;
}

struct ReadCase {
    const char* member;
    double number;  // numberOr(..., -7.5)
    int integer;    // intOr(..., -7)
    bool flag;      // flagOr(..., true)
};

// Fractions are cut toward zero (-2.9 gives -2), and values past int's range stop at its ends
// (1e300 gives INT_MAX). For "1e400" the readers part: numberOr falls back, intOr gives 1.
const ReadCase kCases[] = {
    {"12", 12.0, 12, true},
    {"2.9", 2.9, 2, true},
    {"-2.9", -2.9, -2, true},
    {"0", 0.0, 0, false},
    {"true", 1.0, 1, true},
    {"false", 0.0, 0, false},
    {"\"3.5abc\"", 3.5, 3, true},
    {"\"  -4 apples\"", -4.0, -4, true},
    {"\"0\"", 0.0, 0, false},
    {"\"true\"", -7.5, -7, true},
    {"\"abc\"", -7.5, -7, true},
    {"\"nan\"", -7.5, -7, true},
    {"\"inf\"", -7.5, -7, true},
    {"\"1e400\"", -7.5, 1, true},
    {"null", -7.5, -7, true},
    {"[1]", -7.5, -7, true},
    {"{\"a\":1}", -7.5, -7, true},
    {"1e300", 1e300, INT_MAX, true},
    {"-1e300", -1e300, INT_MIN, true},
    {"\"99999999999\"", 99999999999.0, INT_MAX, true},
};

TEST(JsonRead, TolerantMembersGiveNumbersOrTheFallback) {
    for (const ReadCase& c : kCases) {
        const Value doc = docWith(c.member);
        const Value* v = doc.find("x");
        EXPECT_DOUBLE_EQ(tshost::json::numberOr(v, -7.5), c.number) << c.member;
        EXPECT_EQ(tshost::json::intOr(v, -7), c.integer) << c.member;
        EXPECT_EQ(tshost::json::flagOr(v, true), c.flag) << c.member;
    }
}

TEST(JsonRead, MissingMemberGivesTheFallback) {
    const Value doc = docWith("1");
    EXPECT_DOUBLE_EQ(tshost::json::numberOr(doc.find("y"), 4.25), 4.25);
    EXPECT_EQ(tshost::json::intOr(doc.find("y"), 9), 9);
    EXPECT_FALSE(tshost::json::flagOr(doc.find("y"), false));
    EXPECT_EQ(tshost::json::intOr(nullptr, 3), 3);
}

}  // namespace
