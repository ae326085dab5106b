/*
 * Checks what a newly built processor tells a host: its identity, buses, accepted layouts and
 * parameter list, and how it handles a block that arrives too early. Each test builds its own
 * processor, so no state passes between them. None calls prepareToPlay, so the answers must hold
 * from construction on.
 */
#include <gtest/gtest.h>

#include "plugin/tshost_plugin.h"

namespace {

using tshost::TshostProcessor;
using Layout = juce::AudioProcessor::BusesLayout;

// Describes one input and one output bus. A disabled set still takes its place in the list, so the
// bus count stays the same when the voice input is off.
Layout layout(juce::AudioChannelSet in, juce::AudioChannelSet out) {
    Layout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

TEST(ProcessorIdentity, NamesTailProgramsAndMidi) {
    TshostProcessor p;
    EXPECT_EQ(p.getName(), "Tessaro REDIVIZUVAZ");
    EXPECT_DOUBLE_EQ(p.getTailLengthSeconds(), 4.0);
    EXPECT_TRUE(p.acceptsMidi());
    EXPECT_TRUE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
}

TEST(ProcessorIdentity, VoiceInputIsOffAndOutputIsStereo) {
    TshostProcessor p;
    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Voice");
    EXPECT_FALSE(p.getBus(true, 0)->isEnabled());
    // A disabled bus has no channels in its current layout, so the stereo width is read from the
    // default layout instead.
    EXPECT_EQ(p.getBus(true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST(ProcessorIdentity, AcceptsMonoOrStereoAroundAnOptionalVoiceInput) {
    TshostProcessor p;
    const auto off = juce::AudioChannelSet::disabled();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(off, stereo)));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(mono, stereo)));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(stereo, stereo)));
    EXPECT_TRUE(p.checkBusesLayoutSupported(layout(stereo, mono)));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(off, juce::AudioChannelSet::create5point1())));
    EXPECT_FALSE(p.checkBusesLayoutSupported(layout(juce::AudioChannelSet::create5point1(), stereo)));
    // This layout lacks the output entry altogether, which differs from listing an output that is
    // disabled.
    Layout noOutput;
    noOutput.inputBuses.add(stereo);
    EXPECT_FALSE(p.checkBusesLayoutSupported(noOutput));
}

TEST(ProcessorIdentity, HasTheAutomationSlotsThenBypass) {
    TshostProcessor p;
    const auto& params = p.getParameters();
    // The order is fixed: 128 slots at indices 0 to 127, then bypass at 128. IDs and names count
    // from 1, so index 0 is "auto1" and "P1", and index 127 is "auto128" and "P128".
    ASSERT_EQ(params.size(), 129);
    for (int i = 0; i < 128; ++i) {
        auto* slot = dynamic_cast<juce::AudioParameterFloat*>(params[i]);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->getParameterID(), "auto" + juce::String(i + 1));
        EXPECT_EQ(slot->getName(100), "P" + juce::String(i + 1));
        EXPECT_FLOAT_EQ(params[i]->getDefaultValue(), 0.5f);
        EXPECT_FLOAT_EQ(slot->range.start, 0.0f);
        EXPECT_FLOAT_EQ(slot->range.end, 1.0f);
        EXPECT_TRUE(slot->isAutomatable());
    }
    auto* bypass = dynamic_cast<juce::AudioParameterBool*>(params[128]);
    ASSERT_NE(bypass, nullptr);
    EXPECT_EQ(bypass->getParameterID(), "bypass");
    EXPECT_EQ(bypass->getName(100), "Bypass");
    EXPECT_FALSE(bypass->get());
    // The bypass given to the host must be the same object as the one in the list, or the two
    // could hold different values.
    EXPECT_EQ(p.getBypassParameter(), bypass);
}

TEST(ProcessorIdentity, BlocksBeforePrepareAreSilentAndKeepTheMidi) {
    TshostProcessor p;
    juce::AudioBuffer<float> buffer(2, 128);
    // The buffer starts at 0.5 throughout, so silence afterwards shows that the processor cleared
    // it rather than left it untouched.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i) buffer.setSample(ch, i, 0.5f);
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 3);
    p.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 128), 0.0f);
    EXPECT_EQ(midi.getNumEvents(), 1);
}

}  // namespace
