// The plug-in's side of the saved state and the loaded sample: JUCE's base64
// decoder under the upload rules, the framework's state calls, and the
// "bypass" parameter, which the framework does not save for the plug-in.

#include <gtest/gtest.h>

#include "plugin/tshost_plugin.h"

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
