// The voices' external input (the "Voice" bus or a looped sample) and the
// MIDI that reaches the host.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/plugin_docs.h"
#include "plugin/tshost_plugin.h"

namespace {

using namespace tstest::plugin;
using tshost::GraphRuntime;
using tshost::TshostProcessor;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// Past the voice's 5 ms start fade.
constexpr int kSettled = 400;

class EngineInput : public testing::Test {
protected:
    TshostProcessor p;

    // Call this before start(), which prepares the processor with whatever layout is set by then.
    // A failed assertion here leaves only this helper, and the test itself runs on.
    void setVoiceBus(const juce::AudioChannelSet& set) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        ASSERT_TRUE(p.setBusesLayout(layout));
    }
    void start(const std::string& doc) {
        p.prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(p.loadPcofText(doc)) << p.lastBuildError();
    }
    // One block with a note-on at sample 0 (when asked) and the inputs at a constant level.
    juce::AudioBuffer<float> block(bool noteOn, float inL, float inR, juce::MidiBuffer* midiOut = nullptr) {
        // The buffer is input and output at once: processBlock reads the levels from it and writes
        // the result over them. With the bus disabled there are no input channels, and inL and inR
        // go unused.
        juce::AudioBuffer<float> buffer(2, kBlock);
        const int inputs = p.getTotalNumInputChannels();
        buffer.clear();
        if (inputs > 0) std::fill_n(buffer.getWritePointer(0), kBlock, inL);
        if (inputs > 1) std::fill_n(buffer.getWritePointer(1), kBlock, inR);
        juce::MidiBuffer midi;
        if (noteOn) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
        p.processBlock(buffer, midi);
        // processBlock changes the MIDI buffer in place, so after the call it holds what the host
        // would receive.
        if (midiOut) *midiOut = midi;
        return buffer;
    }
    // Past the first engine's fade-in, with a note held.
    void settle() {
        // Five blocks are 2560 samples, about 53 ms at 48 kHz.
        for (int i = 0; i < 5; ++i) block(false, 0.0f, 0.0f);
    }
};

TEST_F(EngineInput, StereoVoiceBusFeedsTheVoices) {
    setVoiceBus(juce::AudioChannelSet::stereo());
    start(inputVoice(false));
    settle();
    block(true, 0.25f, -0.125f);
    // The note began one block earlier, so sample kSettled of this block is 512 + 400 = 912
    // samples into the voice, well past the 240 samples of its start fade.
    const auto out = block(false, 0.25f, -0.125f);
    EXPECT_NEAR(out.getSample(0, kSettled), 0.25f, 1e-5f);
    EXPECT_NEAR(out.getSample(1, kSettled), -0.125f, 1e-5f);
}

TEST_F(EngineInput, MonoVoiceBusFeedsBothSides) {
    setVoiceBus(juce::AudioChannelSet::mono());
    start(inputVoice(false));
    settle();
    block(true, 0.25f, 0.0f);
    const auto out = block(false, 0.25f, 0.0f);
    EXPECT_NEAR(out.getSample(0, kSettled), 0.25f, 1e-5f);
    // The right level passed in is 0 and a mono bus has no second channel to carry it, so 0.25
    // here can only come from the single input channel.
    EXPECT_NEAR(out.getSample(1, kSettled), 0.25f, 1e-5f);
}

TEST_F(EngineInput, DisabledVoiceBusGivesNoInput) {
    // No layout is set, so the voice bus stays disabled as it is by default. The output must then
    // be exactly zero, with no tolerance.
    start(inputVoice(false));
    settle();
    block(true, 0.0f, 0.0f);
    EXPECT_EQ(block(false, 0.0f, 0.0f).getMagnitude(0, kBlock), 0.0f);
}

std::shared_ptr<const GraphRuntime::SampleBuf> monoSample(std::vector<float> frames, double rate) {
    auto s = std::make_shared<GraphRuntime::SampleBuf>();
    // The count is taken before the next line moves the vector's contents away.
    s->frames = static_cast<int64_t>(frames.size());
    s->left = std::move(frames);
    s->sampleRate = rate;
    s->finalizeMips();
    return s;
}

TEST_F(EngineInput, LoadedSampleLoopsAtItsRateAcrossTheSeam) {
    setVoiceBus(juce::AudioChannelSet::stereo());  // the sample wins over the bus
    start(inputVoice(false));
    p.publishSample(monoSample({0.1f, 0.2f, 0.3f, 0.4f}, 44100.0));
    settle();
    // The loop position runs from publishing, not from the note: five blocks in settle() and the
    // note-on block make 3072 samples before the measured block starts.
    const int startPos = 6 * kBlock;  // blocks rendered since the sample was published
    block(true, 0.9f, 0.9f);
    const auto out = block(false, 0.9f, 0.9f);
    const double step = 44100.0 / 48000.0;
    for (int m : {kSettled, kSettled + 1, kSettled + 3, 500}) {
        // For m = 400, (3072 + 400) * 0.91875 = 3189.9, which is 1.9 within the four-frame loop.
        // The expected value then lies nine tenths of the way from 0.2 to 0.3, which is 0.29.
        const double pos = std::fmod((startPos + m) * step, 4.0);
        const int i = static_cast<int>(pos), j = (i + 1) % 4;
        const float frames[] = {0.1f, 0.2f, 0.3f, 0.4f};
        const float expected = frames[i] + (frames[j] - frames[i]) * static_cast<float>(pos - i);
        EXPECT_NEAR(out.getSample(0, m), expected, 1e-4f) << "sample " << m;
        EXPECT_NEAR(out.getSample(1, m), expected, 1e-4f) << "sample " << m;
    }
}

int noteOns(const juce::MidiBuffer& midi) {
    int count = 0;
    for (const auto meta : midi) count += meta.getMessage().isNoteOn() ? 1 : 0;
    return count;
}

TEST_F(EngineInput, DuringACrossfadeTheHostGetsOnlyTheCurrentEnginesMidi) {
    start(inputVoice(false));
    settle();
    ASSERT_TRUE(p.loadPcofText(inputVoice(true)));
    // Without a fade still running, the note count below would say nothing about two engines
    // sharing a block.
    ASSERT_GT(p.fadeSamplesLeft(), 0);
    juce::MidiBuffer out;
    block(true, 0.0f, 0.0f, &out);
    EXPECT_EQ(noteOns(out), 1);
}

}  // namespace
