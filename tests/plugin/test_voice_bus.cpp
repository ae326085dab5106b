// The "Voice" bus as the host lays it out, and MIDI to and from the host's buffers.

#include <gtest/gtest.h>

#include "plugin/tshost_plugin.h"
#include "processor/processor_docs.h"

namespace {

using namespace tstest::processor;
using tshost::TshostProcessor;

// Feeds constant levels through a whole plug-in processor and reads single output samples. Each
// test fixes the bus layout first, or leaves it alone, then prepares, loads a document and settles
// before any note. The document's voice is a 0 dB gain on the external input, so a held note
// should give back the input level. The same audio and MIDI buffers carry a block's input in and
// its result out.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// Past the voice's 5 ms start fade.
constexpr int kSettled = 400;

class VoiceBus : public testing::Test {
protected:
    TshostProcessor p;

    void setVoiceBus(const juce::AudioChannelSet& set) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        // ASSERT needs a void function, and on failure it leaves only this helper, not the test.
        ASSERT_TRUE(p.setBusesLayout(layout));
    }
    void start(const std::string& doc) {
        p.prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(p.loadPcofText(doc)) << p.lastBuildError();
    }
    // One block with a note-on at sample 0 (when asked) and the inputs at a constant level.
    juce::AudioBuffer<float> block(bool noteOn, float inL, float inR, juce::MidiBuffer* midiOut = nullptr) {
        juce::AudioBuffer<float> buffer(2, kBlock);
        // Follows the layout: a disabled bus fills nothing, and a mono one fills only the first
        // channel and ignores inR.
        const int inputs = p.getTotalNumInputChannels();
        buffer.clear();
        if (inputs > 0) std::fill_n(buffer.getWritePointer(0), kBlock, inL);
        if (inputs > 1) std::fill_n(buffer.getWritePointer(1), kBlock, inR);
        juce::MidiBuffer midi;
        if (noteOn) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
        p.processBlock(buffer, midi);
        if (midiOut) *midiOut = midi;
        return buffer;
    }
    // Past the first engine's fade-in.
    void settle() {
        for (int i = 0; i < 5; ++i) block(false, 0.0f, 0.0f);
    }
};

// The framework leaves bypass to the plug-in: silence out, the host's MIDI
// back unchanged, and the voices sound again when bypass ends.
TEST_F(VoiceBus, BypassSilencesTheOutputAndKeepsTheHostsMidi) {
    setVoiceBus(juce::AudioChannelSet::stereo());
    start(inputVoice(false));
    settle();
    p.getBypassParameter()->setValueNotifyingHost(1.0f);
    block(true, 0.25f, -0.125f);
    juce::MidiBuffer midiOut;
    // This block goes in without MIDI, so "unchanged" means an empty buffer here.
    const auto bypassed = block(false, 0.25f, -0.125f, &midiOut);
    EXPECT_EQ(bypassed.getMagnitude(0, kBlock), 0.0f);
    EXPECT_TRUE(midiOut.isEmpty());
    p.getBypassParameter()->setValueNotifyingHost(0.0f);
    const auto out = block(false, 0.25f, -0.125f);
    // The only note went in while bypassed, so 0.25 shows that the voices took it even then.
    EXPECT_NEAR(out.getSample(0, kSettled), 0.25f, 1e-5f);
}

TEST_F(VoiceBus, StereoVoiceBusFeedsTheVoices) {
    setVoiceBus(juce::AudioChannelSet::stereo());
    start(inputVoice(false));
    settle();
    block(true, 0.25f, -0.125f);
    // The note began one block earlier, so sample 400 is 912 samples into it, past the 240 of a 5
    // ms fade.
    const auto out = block(false, 0.25f, -0.125f);
    EXPECT_NEAR(out.getSample(0, kSettled), 0.25f, 1e-5f);
    EXPECT_NEAR(out.getSample(1, kSettled), -0.125f, 1e-5f);
}

TEST_F(VoiceBus, MonoVoiceBusFeedsBothSides) {
    setVoiceBus(juce::AudioChannelSet::mono());
    start(inputVoice(false));
    settle();
    block(true, 0.25f, 0.0f);
    const auto out = block(false, 0.25f, 0.0f);
    EXPECT_NEAR(out.getSample(0, kSettled), 0.25f, 1e-5f);
    // The right input was never filled, so this level can only come from the mono channel.
    EXPECT_NEAR(out.getSample(1, kSettled), 0.25f, 1e-5f);
}

TEST_F(VoiceBus, DisabledVoiceBusGivesNoInput) {
    start(inputVoice(false));
    settle();
    block(true, 0.0f, 0.0f);
    EXPECT_EQ(block(false, 0.0f, 0.0f).getMagnitude(0, kBlock), 0.0f);
}

int noteOns(const juce::MidiBuffer& midi) {
    int count = 0;
    for (const auto meta : midi) count += meta.getMessage().isNoteOn() ? 1 : 0;
    return count;
}

TEST_F(VoiceBus, TheEnginesMidiOutReplacesTheHostsMidiIn) {
    start(inputVoice(false));
    settle();
    juce::MidiBuffer out;
    block(true, 0.0f, 0.0f, &out);
    // Two would mean the host's event stayed beside the engine's, and none that the engine sent
    // nothing.
    EXPECT_EQ(noteOns(out), 1);
    juce::MidiBuffer sysex;
    const uint8_t longMessage[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    sysex.addEvent(longMessage, static_cast<int>(sizeof longMessage), 0);
    juce::AudioBuffer<float> buffer(2, kBlock);
    p.processBlock(buffer, sysex);
    // The buffer is replaced even when the engine has nothing to send, so the host's message does
    // not pass through.
    EXPECT_EQ(sysex.getNumEvents(), 0) << "messages longer than three bytes do not reach the engine";
}

}  // namespace
