// A pitch-formant shifter where the processors start it afresh: in a voice
// graph, whose nodes reset at every note, and in the effect, whose every
// document load builds a new engine. Each start comes in at the level of what
// follows it: no click at a note's start, no limiter ducking after it, and no
// burst after a load.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/processor_fixture.h"
#include "processor/processor_rigs.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::processor;
using namespace tstest::pcof;
using tshost::MidiEvent;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// The shifter's wet path lags 3583 samples; 0.1 s of it is the note's start.
constexpr int kWetLag = 3583, kStart = kWetLag + 4800;
// Each note: held 70 blocks (0.75 s), then released for 24 (the voice's 0.1 s release ends it).
constexpr int kHeld = 70 * kBlock, kNote = 94 * kBlock;

// A sine at the note's pitch at `level`, through the shifter; the voice's own
// envelope shapes it.
std::string shiftedSineVoice(const char* param, double value, double level) {
    return graph(3,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440,"amp":)" + std::to_string(level) + "}") +
                     "," + node("pf", "pitchFormant", in("in", src(1)), out("out", 2), std::string(R"({")") + param + R"(":)" + std::to_string(value) + "}"),
                 src(2), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
}

// Five notes, each on a new voice whose graph starts from a reset: the peak of
// its start (note-on to 0.1 s past the shifter's lag), of the next 0.2 s and
// of its last 0.25 s held, against the note's level. Before the start was
// normalised as after silence, most notes began with a click of 2.4 to 3 times
// their level at +12 (4.1 at a level of 0.03); at formant -24 the click hit
// the limiter's ceiling and the limiter then held the next 0.2 s of the note
// 10 dB down (at a level of 0.003 the click reached 72 times the note).
TEST(ShiftedStarts, EveryNoteThroughAShifterStartsAtItsLevel) {
    struct Case {
        const char* param;
        double value, level;
    };
    for (Case c : {Case{"pitch", 12, 0.3}, Case{"pitch", 12, 0.03}, Case{"formant", -24, 0.3}, Case{"formant", -24, 0.003}}) {
        SCOPED_TRACE(testing::Message() << c.param << " " << c.value << " at level " << c.level);
        RecordingHostSide host;
        tshost::InstrumentProcessor p{host};
        host.pending = &p.pendingSlots();
        ASSERT_TRUE(p.prepare(kRate, kBlock, 2));
        ASSERT_TRUE(p.loadPcofText(shiftedSineVoice(c.param, c.value, c.level))) << p.lastBuildError();
        tshost::AudioBuffer buffer(2, kBlock);
        tshost::MidiEventList midi;
        std::vector<float> played;
        for (int key : {57, 60, 62, 64, 67}) {
            for (int at = 0; at < kNote; at += kBlock) {
                const tshost::AudioBlock block = buffer.block(kBlock);
                block.clear();
                midi.clear();
                if (at == 0) midi.add(MidiEvent::noteOn(0, 0, key, 0.8f));
                if (at == kHeld) midi.add(MidiEvent::noteOff(0, 0, key, 0.0f));
                p.processBlock(block, nullptr, nullptr, midi, 0.0, false);
                played.insert(played.end(), block.channel(0), block.channel(0) + kBlock);
            }
        }
        for (std::size_t note = 0; note < 5; ++note) {
            SCOPED_TRACE(note);
            const std::size_t on = note * kNote;
            const double held = tstest::peakAbs(played, on + kHeld - 12000, on + kHeld);
            EXPECT_NEAR(tstest::toDb(held / c.level), 0.0, 0.5) << "the note's level";
            EXPECT_LE(tstest::toDb(tstest::peakAbs(played, on, on + kStart) / held), 0.5) << "its start";
            EXPECT_NEAR(tstest::toDb(tstest::peakAbs(played, on + kStart, on + kStart + 9600) / held), 0.0, 0.5) << "after it";
        }
    }
}

// Noise of +-0.3 through the effect shifting it an octave down, and the
// document loaded anew every second (each load a new engine, pre-rolled and
// crossfaded): the 0.2 s after each load peak at most 1.5 dB above the second
// before it. They used to burst to 40 times that about 870 samples in.
TEST(ShiftedStarts, EachLoadOfAShiftingEffectComesInWithoutABurst) {
    EffectRig rig(kRate, kBlock);
    const int second = static_cast<int>(kRate), window = static_cast<int>(0.2 * kRate);
    const auto noise = tstest::noise(5 * second, 0.3f, 5);
    std::vector<float> played;
    for (int load = 0; load < 5; ++load) {
        SCOPED_TRACE(load);
        const void* running = rig.engine();
        const std::string id = tstest::pcof::numbered("pf", load);
        ASSERT_TRUE(rig.load(graph(2, node(id, "pitchFormant", in("in", src(0)), out("out", 1), R"({"pitch":-12})"), src(1))));
        const auto from = noise.begin() + load * second;
        const std::vector<float> part = rig.play(std::vector<float>(from, from + second));
        ASSERT_NE(rig.engine(), running) << "a new engine";
        played.insert(played.end(), part.begin(), part.end());
        rig.tick();
        if (load == 0) continue;
        const std::size_t at = static_cast<std::size_t>(load * second);
        const double before = tstest::peakAbs(played, at - second + window, at);
        EXPECT_GT(before, 0.3) << "the shifted noise plays";
        EXPECT_LE(tstest::toDb(tstest::peakAbs(played, at, at + window) / before), 1.5);
    }
}

}  // namespace
