// The voices' external input (the "Voice" bus or a looped sample), the host
// tempo and the MIDI that goes back to the host.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"

namespace {

using namespace tstest::processor;
using tshost::MidiEvent;

// Plays one voice document through the processor and reads the rendered samples to see what the
// voices took as their input. Most tests follow one path: load a document, render the first
// engine's fade away, send a note in one block and measure the next, where the voice has passed
// its own start fade. The audio buffer, bus vectors and MIDI list belong to the fixture and are
// refilled for each block, so results must be read before another block is rendered.
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// Past the voice's 5 ms start fade.
constexpr int kSettled = 400;

class EngineInput : public testing::Test, protected ProcessorRig {
protected:
    tshost::AudioBuffer buffer{2, kBlock};
    std::vector<float> busL = std::vector<float>(kBlock), busR = std::vector<float>(kBlock);

    // Prepares first, so that the document is built at once; before a prepare it would only be
    // stored.
    void start(const std::string& doc) {
        prepare(kRate, kBlock);
        ASSERT_TRUE(p.loadPcofText(doc)) << p.lastBuildError();
    }
    // One block with a note-on at sample 0 (when asked); the "Voice" bus at a
    // constant level, both sides (stereo), the left only (mono) or off.
    enum class Bus { Stereo, Mono, Off };
    // A null pointer, not a zero level, marks a bus side as absent. The MIDI list is emptied
    // before the note is added, so what it holds afterwards belongs to this block alone.
    tshost::AudioBlock block(bool noteOn, Bus bus, float inL, float inR, double bpm = 0.0) {
        std::fill(busL.begin(), busL.end(), inL);
        std::fill(busR.begin(), busR.end(), inR);
        const tshost::AudioBlock b = buffer.block(kBlock);
        b.clear();
        midi.clear();
        if (noteOn) midi.add(MidiEvent::noteOn(0, 0, 60, 1.0f));
        const float* left = bus == Bus::Off ? nullptr : busL.data();
        const float* right = bus == Bus::Stereo ? busR.data() : nullptr;
        p.processBlock(b, left, right, midi, bpm);
        return b;
    }
    // Past the first engine's fade-in.
    void settle(Bus bus) {
        // Five blocks are 2560 samples, more than the 2048 of the fade, which would otherwise
        // scale the measured levels.
        for (int i = 0; i < 5; ++i) block(false, bus, 0.0f, 0.0f);
    }
};

// Unequal levels of opposite sign would reveal swapped or summed sides.
TEST_F(EngineInput, StereoVoiceBusFeedsTheVoices) {
    start(inputVoice(false));
    settle(Bus::Stereo);
    block(true, Bus::Stereo, 0.25f, -0.125f);
    const auto out = block(false, Bus::Stereo, 0.25f, -0.125f);
    EXPECT_NEAR(out.channel(0)[kSettled], 0.25f, 1e-5f);
    EXPECT_NEAR(out.channel(1)[kSettled], -0.125f, 1e-5f);
}

TEST_F(EngineInput, MonoVoiceBusFeedsBothSides) {
    start(inputVoice(false));
    settle(Bus::Mono);
    block(true, Bus::Mono, 0.25f, 0.0f);
    const auto out = block(false, Bus::Mono, 0.25f, 0.0f);
    EXPECT_NEAR(out.channel(0)[kSettled], 0.25f, 1e-5f);
    EXPECT_NEAR(out.channel(1)[kSettled], 0.25f, 1e-5f);
}

TEST_F(EngineInput, NoVoiceBusGivesNoInput) {
    start(inputVoice(false));
    settle(Bus::Off);
    block(true, Bus::Off, 0.0f, 0.0f);
    const auto out = block(false, Bus::Off, 0.0f, 0.0f);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(*std::max_element(out.channel(ch), out.channel(ch) + kBlock), 0.0f);
}

TEST_F(EngineInput, LoadedSampleLoopsAtItsRateAcrossTheSeam) {
    start(inputVoice(false));
    const std::vector<int16_t> values = {3277, 6554, 9830, 13107};  // 0.1 to 0.4
    ASSERT_TRUE(upload(values, 44100.0));
    settle(Bus::Stereo);  // the sample wins over the bus
    const int startPos = 6 * kBlock;  // blocks rendered since the sample was uploaded
    block(true, Bus::Stereo, 0.9f, 0.9f);
    const auto out = block(false, Bus::Stereo, 0.9f, 0.9f);
    const double step = 44100.0 / 48000.0;
    // The expected position counts from the upload, not from the note. For m = 400 it is (3072 +
    // 400) * 0.91875 = 3189.9, which is 1.9 modulo 4, so the value lies nine tenths of the way
    // from frame 1 to frame 2, about 0.29.
    for (int m : {kSettled, kSettled + 1, kSettled + 3, 500}) {
        const double pos = std::fmod((startPos + m) * step, 4.0);
        const int i = static_cast<int>(pos), j = (i + 1) % 4;
        const float frames[] = {values[0] / 32768.0f, values[1] / 32768.0f, values[2] / 32768.0f,
                                values[3] / 32768.0f};
        const float expected = frames[i] + (frames[j] - frames[i]) * static_cast<float>(pos - i);
        EXPECT_NEAR(out.channel(0)[m], expected, 1e-4f) << "sample " << m;
        EXPECT_NEAR(out.channel(1)[m], expected, 1e-4f) << "sample " << m;
    }
}

int noteOns(const tshost::MidiEventList& events) {
    int count = 0;
    for (const MidiEvent& e : events) count += e.isNoteOn() ? 1 : 0;
    return count;
}

TEST_F(EngineInput, DuringACrossfadeTheHostGetsOnlyTheCurrentEnginesMidi) {
    start(inputVoice(false));
    settle(Bus::Off);
    // The 512-sample note block falls wholly inside this new fade, so a count of 2 would mean that
    // the outgoing engine's events were passed on as well.
    ASSERT_TRUE(p.loadPcofText(inputVoice(true)));
    ASSERT_GT(p.fadeSamplesLeft(), 0);
    block(true, Bus::Off, 0.0f, 0.0f);
    EXPECT_EQ(noteOns(midi), 1);
}

TEST_F(EngineInput, HostTempoCountsOnlyAboveOneBpm) {
    start(inputVoice(false));
    block(false, Bus::Off, 0.0f, 0.0f, 120.0);
    EXPECT_DOUBLE_EQ(p.tempoBpm(), 120.0);
    // The limit itself, 1.0, is refused too, and each refused value leaves the last good tempo in
    // place.
    for (double bpm : {0.0, 1.0, -90.0, std::nan("")}) {
        block(false, Bus::Off, 0.0f, 0.0f, bpm);
        EXPECT_DOUBLE_EQ(p.tempoBpm(), 120.0) << bpm;
    }
}

}  // namespace
