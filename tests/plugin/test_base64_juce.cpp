// The plug-in's table-driven base64 decoder against the framework's decoder,
// which restored samples went through before: random bytes of every length
// remainder, and every four-character group over the alphabet's edges, the
// pad and a stray character, alone and after and before a whole group.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "plugin/processor/base64.h"

namespace {

struct Decoded {
    bool ok = false;
    std::vector<uint8_t> bytes;
    bool operator==(const Decoded&) const = default;
};

Decoded ours(const std::string& text) {
    Decoded d;
    d.ok = tshost::decodeBase64(text, [&d](uint8_t b) { d.bytes.push_back(b); });
    return d;
}

Decoded framework(const std::string& text) {
    juce::MemoryOutputStream out;
    Decoded d;
    d.ok = juce::Base64::convertFromBase64(out, juce::StringRef(text.c_str()));
    const auto* data = static_cast<const uint8_t*>(out.getData());
    d.bytes.assign(data, data + out.getDataSize());
    return d;
}

TEST(Base64AgainstJuce, RandomBytesDecodeTheSame) {
    std::mt19937 random(350);
    for (int length = 0; length < 300; ++length) {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const std::string text = juce::Base64::toBase64(bytes.data(), bytes.size()).toStdString();
        const Decoded d = ours(text);
        EXPECT_TRUE(d.ok) << length;
        EXPECT_EQ(d.bytes, bytes) << length;
        EXPECT_EQ(d, framework(text)) << text;
    }
}

TEST(Base64AgainstJuce, EveryPaddingAndMalformedGroupDecodesTheSame) {
    static constexpr char kCharacters[] = "AZaz09+/=!";
    const int n = static_cast<int>(sizeof kCharacters) - 1;
    int compared = 0;
    for (int g = 0; g < n * n * n * n; ++g) {
        std::string group;
        for (int k = 0, rest = g; k < 4; ++k, rest /= n) group += kCharacters[rest % n];
        for (const std::string& text : {group, "QUJD" + group, group + "QUJD", group.substr(0, 3), "QUJD" + group.substr(0, 2)}) {
            ASSERT_EQ(ours(text), framework(text)) << text;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 5 * 10000);
}

}  // namespace
