// The table-driven base64 decoder of saved and uploaded samples: every
// padding form, malformed texts, and random bytes through the tests' encoder.
// (tests/plugin/test_base64_juce.cpp holds it against the framework's decoder.)

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "plugin/processor/base64.h"
#include "support/base64_text.h"

namespace {

struct Decoded {
    bool ok = false;
    std::vector<uint8_t> bytes;
};

Decoded decode(std::string_view text) {
    Decoded d;
    d.ok = tshost::decodeBase64(text, [&d](uint8_t b) { d.bytes.push_back(b); });
    return d;
}

TEST(Base64, PaddingAndMalformedTexts) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;  // handed over, also before a failure
    };
    const Case cases[] = {
        {"", true, {}},
        {"QUJD", true, {'A', 'B', 'C'}},
        {"QUI=", true, {'A', 'B'}},
        {"QQ==", true, {'A'}},
        {"QQ=A", true, {'A'}},  // a pad in third place ends the group's output
        {"QR==", true, {'A'}},  // bits past the last byte are ignored
        {"QQ==QUJD", true, {'A', 'A', 'B', 'C'}},
        {"+/+/", true, {0xFB, 0xFF, 0xBF}},
        {"=QUJ", false, {}},
        {"Q===", false, {}},
        {"QUJDQQ", false, {'A', 'B', 'C'}},
        {"QUJDQ", false, {'A', 'B', 'C'}},
        {"QUJ", false, {}},
        {"QU!D", false, {}},
        {"QUJD QUJD", false, {'A', 'B', 'C'}},
        {"QUJ\xC3\xA9", false, {}},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.text);
        EXPECT_EQ(d.ok, c.ok) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
    const std::string withZero("QU\0D", 4);
    EXPECT_FALSE(decode(withZero).ok);
}

TEST(Base64, RandomBytesComeBackExactly) {
    std::mt19937 random(35);
    for (int length = 0; length < 200; ++length) {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const Decoded d = decode(tstest::base64Encode(bytes));
        EXPECT_TRUE(d.ok) << length;
        EXPECT_EQ(d.bytes, bytes) << length;
    }
}

}  // namespace
