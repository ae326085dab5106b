// The plug-in's side of the saved state and the loaded sample: uploads under
// the base64 rule, checked against JUCE's decoder, the framework's state
// calls, and the "bypass" parameter, which the framework does not save for
// the plug-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "plugin/processor/loaded_sample.h"
#include "plugin/tshost_plugin.h"
#include "support/base64_text.h"

namespace {

using tshost::TshostProcessor;

class SavedState : public testing::Test {
protected:
    TshostProcessor p;

    bool upload(const std::string& text, int frames, int channels) {
        p.processor().sampleBegin();
        p.processor().sampleChunk(text);
        return p.processor().sampleEnd("s", frames, channels, 48000.0);
    }
    std::string saved() {
        juce::MemoryBlock block;
        p.getStateInformation(block);
        return block.toString().toStdString();
    }
};

TEST_F(SavedState, UploadsDecodeWithTheStandardAlphabetGroupByGroup) {
    // 12 bytes: 3 stereo frames.
    EXPECT_TRUE(upload("AAECAwQFBgcICQoL", 3, 2));
    // Chunks encoded one by one, each padded, decode to their concatenation.
    EXPECT_TRUE(upload("AAECAw==BAUGBwgJCgs=", 3, 2));
    EXPECT_FALSE(upload("AAECAwQF\nBgcICQoL", 3, 2));
    EXPECT_FALSE(upload("AAECAwQFBgcICQo", 3, 2));
    EXPECT_FALSE(upload("A=ECAwQFBgcICQoL", 3, 2));
    EXPECT_FALSE(upload(std::string("AAECAwQF\0BgcICQoL", 17), 2, 2));
    EXPECT_FALSE(upload("AAECAwQFBgcICQoL", 4, 2));
}

// The processor's decoder against JUCE's, which decoded samples before (a
// text holding a null was refused ahead of it, as JUCE's reads up to one):
// texts decode or fail alike, to the same values.
TEST(SampleDecoding, TextsDecodeOrFailAsJucesDecoderReadsThem) {
    std::mt19937 random(63);
    for (int n = 0; n < 4000; ++n) {
        const std::string text = tstest::roughBase64Text(random);
        const int channels = 1 + n % 2;
        juce::MemoryOutputStream out;
        const bool read = text.find('\0') == std::string::npos &&
                          juce::Base64::convertFromBase64(out, juce::StringRef(juce::CharPointer_UTF8(text.c_str())));
        const auto* data = static_cast<const uint8_t*>(out.getData());
        const std::vector<uint8_t> bytes(data, data + out.getDataSize());
        // Mostly as many frames as JUCE's bytes hold, now and then one more.
        const int frames = std::max<int>(1, static_cast<int>(bytes.size()) / (2 * channels) + (n % 7 == 0));
        const auto expected = read ? tstest::pcm16Channels(bytes, frames, channels) : std::nullopt;
        const auto decoded = tshost::decodeSample({"s", text, frames, channels, 48000.0});
        ASSERT_EQ(decoded != nullptr, expected.has_value()) << testing::PrintToString(text);
        if (!decoded) continue;
        EXPECT_EQ(decoded->left, (*expected)[0]);
        EXPECT_EQ(decoded->right, channels == 2 ? (*expected)[1] : std::vector<float>{});
    }
}

// A sample is saved as JUCE's encoder writes its PCM, which is the text it
// came in as: every tail of a last group, mono and stereo, long and short.
TEST_F(SavedState, ASampleIsSavedAsJucesEncoderWritesItsPcm) {
    std::mt19937 random(65);
    for (const int frames : {1, 2, 3, 4, 6144, 6145, 20000})
        for (const int channels : {1, 2}) {
            std::vector<uint8_t> pcm(static_cast<size_t>(frames * channels * 2));
            for (uint8_t& b : pcm) b = static_cast<uint8_t>(random());
            const std::string text = juce::Base64::toBase64(pcm.data(), pcm.size()).toStdString();
            ASSERT_TRUE(upload(text, frames, channels));
            EXPECT_NE(saved().find("\"samplePcm\":\"" + text + '"'), std::string::npos) << frames << " frames of " << channels;
        }
}

TEST_F(SavedState, TheStateCallsRoundTripTheSampleAndBypass) {
    ASSERT_TRUE(upload("AID/fw==", 1, 2));  // -32768 and 32767
    static_cast<juce::AudioProcessorParameter*>(p.getBypassParameter())->setValue(1.0f);
    const std::string state = saved();
    EXPECT_NE(state.find(R"("hostParams":{"slots":[],"bypass":1})"), std::string::npos) << state;

    TshostProcessor other;
    other.setStateInformation(state.data(), static_cast<int>(state.size()));
    EXPECT_EQ(other.getBypassParameter()->getValue(), 1.0f);
    EXPECT_EQ(other.processor().sampleInfoJson(), p.processor().sampleInfoJson());
    juce::MemoryBlock block;
    other.getStateInformation(block);
    EXPECT_EQ(block.toString().toStdString(), state);
    other.setStateInformation(state.data(), 0);
    other.setStateInformation(state.data(), -5);
    other.setStateInformation(state.data(), static_cast<int>(state.size()) - 1);
    juce::MemoryBlock after;
    other.getStateInformation(after);
    EXPECT_EQ(after, block);
}

}  // namespace
