// A first instrument voice built from library ops: "vco" into "adsr"-shaped
// "analogVCA" into "gain", with the note's velocity from "midiVelocitySource".
// It is driven the way a graph voice drives its runtime at note start and release.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::rmsDb;
using tstest::zeroCrossingHz;

// The voice is a graph written as text, loaded and prepared once per test, then played through
// note start, block rendering and release. The tests measure pitch and level on windows of the
// left channel, chosen so that the envelope or a parameter glide has settled, or is still rising
// where the attack is the subject. The runtime keeps its state between render calls, so each call
// continues where the last one stopped.
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

// Each src number names the out number it reads: the oscillator (2) and envelope (3) meet in "vca"
// (4), velocity (1) scales that in "velocity" (5), and "level" (6) feeds the output.
const std::string kVoice = graph(
    7,
    node("vel", "midiVelocitySource", "", out("out", 1)) + "," +
        node("osc", "vco", "", out("out", 2)) + "," +
        node("env", "adsr", "", out("out", 3), R"({"attackMs":5,"decayMs":50,"sustain":0.5,"releaseMs":30})") + "," +
        node("vca", "analogVCA", in("a", src(2)) + "," + in("b", src(3)), out("out", 4)) + "," +
        node("velocity", "analogVCA", in("a", src(4)) + "," + in("b", src(1)), out("out", 5)) + "," +
        node("level", "gain", in("in", src(5)), out("out", 6), R"({"gainDb":-6})"),
    src(6),
    R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
    R"("pitchNodes":[{"nodeId":"osc"}],"midiSources":[{"nodeId":"vel","source":"velocity"}]})");

class VoiceGraph : public testing::Test {
protected:
    // Loading comes before preparing, and a fatal failure in either keeps the test body from
    // running.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(kVoice, error)) << error;
        ASSERT_TRUE(rt.prepare(kRate, kBlock, error)) << error;
    }

    // Note start as a graph voice does it, on the audio thread.
    void startNote(double hz, double velocity) {
        // Reset goes first, so that velocity, trigger and pitch act on ops already back in their
        // start state.
        tshost::AudioThreadScope audio;
        rt.reset();
        rt.setMidiSource("velocity", velocity);
        rt.triggerNote();
        rt.setNoteFreq(hz);
    }
    void releaseNote() {
        tshost::AudioThreadScope audio;
        rt.releaseNote();
    }

    std::vector<float> render(double seconds) {
        const int frames = static_cast<int>(seconds * kRate);
        // The right channel is one block long, overwritten each time and dropped.
        std::vector<float> left(frames), right(kBlock);
        for (int offset = 0; offset < frames; offset += kBlock) {
            int n = std::min(kBlock, frames - offset);
            rt.process(nullptr, nullptr, left.data() + offset, right.data(), n);
        }
        return left;
    }

    tshost::GraphRuntime rt;
};

TEST_F(VoiceGraph, PlaysTheNotesPitchAtItsVelocityAndFallsSilentAfterRelease) {
    startNote(220.0, 1.0);
    auto loud = render(0.5);
    // By 0.3 s the 5 ms attack and 50 ms decay are long over, leaving 9600 samples of steady
    // sustain.
    const std::size_t sustainFrom = static_cast<std::size_t>(0.3 * kRate), sustainTo = loud.size();
    EXPECT_NEAR(zeroCrossingHz(loud, kRate, sustainFrom, sustainTo), 220.0, 0.5);
    const double loudDb = rmsDb(loud, sustainFrom, sustainTo);
    EXPECT_GT(loudDb, -30.0);

    releaseNote();
    auto tail = render(0.4);
    // The last 4800 samples begin 0.3 s after the release, ten times its 30 ms.
    EXPECT_LT(rmsDb(tail, tail.size() - 4800, tail.size()), loudDb - 80.0);

    startNote(440.0, 0.5);
    auto soft = render(0.5);
    EXPECT_NEAR(zeroCrossingHz(soft, kRate, sustainFrom, sustainTo), 440.0, 1.0);
    // Half the velocity is half the amplitude: 20 log10(0.5) = -6.02 dB.
    EXPECT_NEAR(rmsDb(soft, sustainFrom, sustainTo) - loudDb, -6.02, 0.5);
}

TEST_F(VoiceGraph, AttackStartsFromSilenceAtEveryNote) {
    startNote(330.0, 1.0);
    // Leaves the envelope at its sustain level, from which a note that failed to restart would
    // begin.
    render(0.2);
    startNote(330.0, 1.0);  // a new note restarts every op from its reset state
    auto attack = render(0.002);
    EXPECT_LT(std::fabs(attack[0]), 0.01f);
    // Compares the first 0.5 ms with 1.5 to 2 ms, both inside the 5 ms attack.
    EXPECT_LT(rmsDb(attack, 0, 24), rmsDb(attack, 72, 96));
}

TEST_F(VoiceGraph, GainNodeFollowsAParameterMoveFromThePage) {
    startNote(220.0, 1.0);
    auto before = render(0.4);
    rt.setParam("level", "gainDb", -18.0);  // from this (non-audio) thread: queued, then glides
    // This stretch is thrown away so that the glide is over before measuring.
    render(0.3);
    auto after = render(0.2);
    // From -6 to -18 dB is a move of -12; the first 9600 samples of "before" are skipped to leave
    // out attack and decay.
    EXPECT_NEAR(rmsDb(after, 0, after.size()) - rmsDb(before, 9600, before.size()), -12.0, 0.5);
}

}  // namespace
