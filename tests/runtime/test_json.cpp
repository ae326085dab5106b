/*
 * Exercises the JSON reader, writer and string quoting against literal texts. Most tests parse a
 * text into a value tree, write the tree back and compare the result byte for byte, often parsing
 * the written text once more to show that it is stable. The later tests repeat this with strings
 * of thousands of characters, with the parse options that tolerate repeated names or trailing
 * text, and with members read as views into the source, which must then outlive the tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "runtime/json.h"

namespace {

using tshost::json::Value;

// One text and the outcome it must have. The name becomes part of the test's name, so it has to be
// unique and purely alphanumeric.
struct ParseCase {
    const char* name;
    std::string text;
    const char* errorStart;  // empty: must parse
};

class JsonParse : public testing::TestWithParam<ParseCase> {};

TEST_P(JsonParse, AcceptsOrRefusesWithAMessage) {
    const auto& c = GetParam();
    Value v;
    std::string error;
    bool ok = tshost::json::parse(c.text, v, error);
    if (std::string(c.errorStart).empty()) {
        EXPECT_TRUE(ok) << error;
    } else {
        EXPECT_FALSE(ok);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: the rest of the message, such as a column, is free to differ.
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    }
}

// A bare number or string is refused at the top level, with the same message as an empty text.
// Names must be unique within one object only, so siblings may share them. The text cut off inside
// a UTF-8 sequence is also an unterminated string, and the encoding error is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParse,
    testing::Values(ParseCase{"object", R"({"a":1,"b":[true,null,"x"]})", ""},
                    ParseCase{"array", "[1,2,3]", ""},
                    ParseCase{"leadingBlanks", "  \n {}", ""},
                    ParseCase{"number", "42", "Expected an object or array"},
                    ParseCase{"string", "\"text\"", "Expected an object or array"},
                    ParseCase{"empty", "", "Expected an object or array"},
                    ParseCase{"repeatedMember", R"({"a":1,"a":2})",
                              "This object already contains a member with the given name"},
                    ParseCase{"repeatedNested", R"({"x":{"a":1,"a":2}})",
                              "This object already contains a member with the given name"},
                    ParseCase{"sameNameInSiblings", R"({"x":{"a":1},"y":{"a":2}})", ""},
                    ParseCase{"invalidUtf8", std::string("{\"a\":\"\xC3\x28\"}"), "Illegal UTF8 data"},
                    ParseCase{"overlongUtf8", std::string("{\"a\":\"\xC0\xAF\"}"), "Illegal UTF8 data"},
                    ParseCase{"truncatedUtf8", std::string("{\"a\":\"\xE2\x82"), "Illegal UTF8 data"},
                    ParseCase{"validUtf8", "{\"a\":\"\xE2\x80\x94\"}", ""},
                    ParseCase{"nullInName", std::string("{\"a\\u0000b\":1}"),
                              "Object names may not contain a null character"},
                    ParseCase{"trailingComma", "{\"a\":1,}", "parse error at line 1"},
                    ParseCase{"unterminated", "{\"a\":[1,2", "parse error at line 1"},
                    ParseCase{"trailingText", "{} x", "parse error at line 1"},
                    ParseCase{"tooDeep", std::string(600, '[') + std::string(600, ']'), "Nesting too deep"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, MembersKeepDocumentOrderAndLookupIsExact) {
    Value v;
    std::string error;
    // The names are in neither alphabetical nor reverse order, so a sorting container would show.
    // "z" and "Z" differ only in case and must stay two members.
    ASSERT_TRUE(tshost::json::parse(R"({"z":1,"a":2,"Z":3})", v, error));
    ASSERT_EQ(v.members().size(), 3u);
    EXPECT_EQ(v.members()[0].first, "z");
    EXPECT_EQ(v.members()[1].first, "a");
    EXPECT_EQ(v.find("Z")->asNumber(), 3.0);
    EXPECT_EQ(v.find("y"), nullptr);
}

TEST(Json, AFailedParseLeavesTheTargetUntouched) {
    // Starts from a value that no successful parse could leave at the top level, so a partial
    // result written into the target would be noticed.
    Value v = Value::number(7);
    std::string error;
    EXPECT_FALSE(tshost::json::parse("{", v, error));
    EXPECT_TRUE(v.isNumber());
    EXPECT_EQ(v.asNumber(), 7.0);
}

TEST(Json, WriterIsCompactAndRoundTrips) {
    Value v;
    std::string error;
    // The text is already in the writer's own form, so output must equal input. 12345678901 does
    // not fit in 32 bits, and 1e-300 would become zero in a float.
    const std::string text = R"({"a":[1,-2.5,true,false,null],"s":"q\"\\\n\u0001","big":12345678901,"tiny":1e-300})";
    ASSERT_TRUE(tshost::json::parse(text, v, error)) << error;
    std::string written = tshost::json::write(v);
    EXPECT_EQ(written, R"({"a":[1,-2.5,true,false,null],"s":"q\"\\\n\u0001","big":12345678901,"tiny":1e-300})");
    Value again;
    ASSERT_TRUE(tshost::json::parse(written, again, error));
    EXPECT_EQ(tshost::json::write(again), written);
}

// A number the text wrote with a fraction or an exponent is written back as
// a real, so a document read and written again keeps "1.0" apart from "1".
TEST(Json, NumbersReadAsRealsAreWrittenAsReals) {
    // Each pair is the text read and the text written. A real with a whole value gains ".0", as
    // 1E2 becomes 100.0, but 1e20 becomes 1e+20 because the exponent already marks it as a real.
    // Negative zero keeps its sign.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},         {"1.0", "1.0"},       {"1e0", "1.0"},   {"1E2", "100.0"}, {"-0.0", "-0.0"},
        {"0.50", "0.5"},    {"-2.5e-3", "-0.0025"}, {"1e20", "1e+20"}, {"12345678901", "12345678901"},
    };
    for (const auto& [text, expected] : cases) {
        Value v;
        std::string error;
        // The brackets are needed because the parser refuses a bare number.
        ASSERT_TRUE(tshost::json::parse(std::string("[") + text + "]", v, error)) << text << ": " << error;
        const std::string written = tshost::json::write(v);
        EXPECT_EQ(written, std::string("[") + expected + "]") << text;
        Value again;
        ASSERT_TRUE(tshost::json::parse(written, again, error));
        EXPECT_EQ(tshost::json::write(again), written) << text;
    }
    // The same double is written two ways, so the distinction is carried by the value's kind and
    // cannot be recovered from the number alone.
    EXPECT_EQ(tshost::json::write(Value::number(1.0)), "1");
    EXPECT_EQ(tshost::json::write(Value::real(1.0)), "1.0");
}

TEST(Json, NonFiniteNumbersAreWrittenAsNull) {
    // Each non-finite number still takes up its place, so the array keeps its length and later
    // elements would keep their index.
    Value v = Value::array();
    v.push(Value::number(std::numeric_limits<double>::quiet_NaN()));
    v.push(Value::number(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(tshost::json::write(v), "[null,null]");
}

}  // namespace

namespace {

// A text that is not valid UTF-8 (from the page, a file name) is quoted so
// that the written document still parses: each stray byte becomes U+FFFD.
TEST(Json, QuotingReplacesInvalidUtf8SoTheTextStaysReadable) {
    struct Case {
        std::string text, quoted;
    };
    // Replacement goes byte by byte, not sequence by sequence: the three bytes of the surrogate
    // give three U+FFFD. The literals are split before "b" because a hex escape would otherwise
    // take that letter as another digit.
    const Case cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x8E\xB5", "\"plain \xC3\xA9 \xF0\x9F\x8E\xB5\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},       // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xC3", "\"\xEF\xBF\xBD\""},                         // cut short
    };
    for (const Case& c : cases) {
        const std::string quoted = tshost::json::quote(c.text);
        EXPECT_EQ(quoted, c.quoted);
        Value v;
        std::string error;
        EXPECT_TRUE(tshost::json::parse("[" + quoted + "]", v, error)) << error;
    }
}

}  // namespace

namespace {

// Long string values without escapes reach the tree in one piece beside the
// parser (a long sample's base64): the tree is the same as for any string,
// and texts that are not JSON fail just the same.
TEST(Json, LongStringsReadAsAnyOther) {
    const std::string a(5000, 'a'), b(4096, 'b'), k(6000, 'k');
    // The escapes sit in the middle of a string of over 6000 characters, far from both ends. The
    // next line holds what they decode to; the accented letter is later written as its two UTF-8
    // bytes, not as an escape.
    const std::string escaped = std::string(3000, 'e') + "\\n\\u00e9\\\"" + std::string(3000, 'e');
    const std::string escapedText = std::string(3000, 'e') + "\n\xC3\xA9\"" + std::string(3000, 'e');
    struct Case {
        std::string text;
        std::string written;  // empty: must fail
        // The first flag keeps the earliest of several members with one name and drops the others;
        // the second accepts whatever follows the top-level value. With both off, the last two
        // cases below must fail for exactly these reasons.
        bool firstOfEqualNames = false, ignoreTrailing = false;
    };
    // The refused texts each break one rule right beside a long string: a missing comma, a colon
    // inside an array, an end of text within the string, a raw tab, trailing text and a repeated
    // name.
    const Case cases[] = {
        {R"({"a":")" + a + R"(","x":[")" + b + R"(","s",")" + a + R"("]})",
         R"({"a":")" + a + R"(","x":[")" + b + R"(","s",")" + a + R"("]})"},
        {R"({")" + k + R"(":")" + a + R"(","b" : ")" + b + R"(" })", R"({")" + k + R"(":")" + a + R"(","b":")" + b + R"("})"},
        {R"([")" + escaped + R"(",")" + a + R"("])", std::string("[").append(tshost::json::quote(escapedText)) + R"(,")" + a + R"("])"},
        {R"({"p":")" + a + R"(","p":")" + b + R"(","q":")" + k + R"("})", R"({"p":")" + a + R"(","q":")" + k + R"("})",
         true},
        {R"({"a":")" + a + R"("} "tail" ")" + b + R"(")", R"({"a":")" + a + R"("})", false, true},
        // An escaped quote or a closing escaped backslash does not end a long string.
        {R"([")" + a + R"(\"",")" + b + R"(\\"])", R"([")" + a + R"(\"",")" + b + R"(\\"])"},
        {R"({"a":")" + a + R"(" "b":1})", ""},
        {R"([")" + a + R"(":1])", ""},
        {R"({"a":")" + a, ""},
        {R"({"a":")" + a + "\t" + a + R"("})", ""},
        {R"({"a":")" + a + R"("} "tail")", ""},
        {R"({"p":")" + a + R"(","p":")" + b + R"("})", ""},
    };
    for (const Case& c : cases)
        for (const bool views : {false, true}) {
            Value v;
            std::string error;
            // Every case runs with and without views, and neither the verdict nor the written text
            // may depend on that choice.
            const bool ok = tshost::json::parse(c.text, v, error, {c.firstOfEqualNames, c.ignoreTrailing, views});
            EXPECT_EQ(ok, !c.written.empty()) << error << " in " << c.text.substr(0, 80);
            if (ok) {
                EXPECT_EQ(tshost::json::write(v), c.written);
            }
        }
}

// Read as views, the top-level object's long members point into the text
// parsed (nothing copied); deeper strings are the tree's own.
TEST(Json, LongTopLevelMembersCanBeReadWhereTheyStand) {
    const std::string a(5000, 'a'), b(4096, 'b');
    const std::string text = R"({"a":")" + a + R"(","x":[")" + b + R"("],"o":{"b":")" + b + R"("}})";
    Value v;
    std::string error;
    ASSERT_TRUE(tshost::json::parse(text, v, error, {.viewLongMembers = true})) << error;
    const std::string_view member = v.find("a")->text();
    EXPECT_EQ(member, a);
    // The six characters {"a":" come before the content, so a view must start at offset 6.
    // Comparing addresses tells a view from an equal copy.
    EXPECT_EQ(member.data(), text.data() + 6);
    EXPECT_EQ(v.find("a")->takeString(), a);
    EXPECT_EQ(v.find("x")->elements().front().asString(), b);
    EXPECT_EQ(v.find("o")->find("b")->asString(), b);
}

// Quoting hands a run that needs no escape over as a view of the text itself.
TEST(Json, QuotingInPiecesJoinsToTheQuotedTextWithoutCopyingRuns) {
    // A long clean run, then one of each kind that quoting treats differently: a quote, a control
    // byte, a stray byte and a valid two-byte letter, then a short clean run.
    const std::string text = std::string(10000, 'x') + "\"\x01\xFF\xC3\xA9" + std::string(100, 'y');
    std::string joined;
    bool longRunIsAView = false;
    tshost::json::quoteInPieces(text, [&](std::string_view piece) {
        // Stays true once a single piece has covered the whole run at its original address; a
        // copied or split run could not satisfy this.
        longRunIsAView = longRunIsAView || (piece.data() == text.data() && piece.size() == 10000);
        joined.append(piece);
    });
    EXPECT_EQ(joined, tshost::json::quote(text));
    // Spelled out by hand, so that a mistake shared by both quoting functions would still be
    // caught.
    std::string expected = "\"";
    expected.append(10000, 'x').append("\\\"\\u0001\xEF\xBF\xBD\xC3\xA9").append(100, 'y').append("\"");
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(longRunIsAView);
}

}  // namespace
