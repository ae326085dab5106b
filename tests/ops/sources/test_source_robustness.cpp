// The sound sources of this family under hostile input samples (NaN, +-inf,
// +-1e30 on each input port): finite output where the op guards the port, a
// finite next block in every case (a non-finite state is cleared at the end of
// its block) and a clean restart after k_reset, from 22.05 to 192 kHz. Then
// the trigger-played sources as a graph voice plays them, notes in a row.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/host_rates.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using tstest::OpDriver;
using tstest::Signal;

// Used for the graph voices; the hostile-input test takes its rates from kHostRates instead.
constexpr double kRate = 48000.0;
// The bad samples sit at 40 and 41, which leaves 214 samples of the same block in which their
// effect can show.
constexpr int kBlock = 256;

// One row per input port, because ports of the same op can differ: "fm" screens port 0 but not
// port 1. The port is used as an unchecked index, so it must be below the op's input count, and
// the key must have a catalog entry because the lookup result is dereferenced.
struct PortCase {
    const char* key;
    int port;
    bool guarded;  // the op screens this port: its output stays finite in the bad block
};

// A false in the last column drops only the check on the bad block itself; the next block and the
// restart are tested for every row.
const PortCase kPorts[] = {
    {"polyBLEP", 0, true},        {"blit", 0, true},           {"minBLEP", 0, true},
    {"superSaw", 0, true},        {"superSaw", 1, true},       {"complexOsc", 0, false},
    {"phaseDistortion", 0, false}, {"phaseDistortion", 1, true}, {"karplusStrong", 0, true},
    {"waveguide", 0, false},      {"kellyLochbaum", 0, false}, {"scatteringJunction", 0, false},
    {"scatteringJunction", 1, false}, {"kick909Voice", 0, true}, {"kick909Voice", 1, true},
    {"tr808BassDrum", 0, true},   {"snare808Voice", 0, true},  {"clap808Voice", 0, true},
    {"hihat808Voice", 0, true},   {"cymbal808Voice", 0, true}, {"tr808Cowbell", 0, true},
    {"wavetable", 0, true},       {"wavetable", 1, true},      {"wavetableMorph", 0, true},
    {"wavetableMorph", 1, true},  {"wavetableMorphScanner", 0, true}, {"wavetableMorphScanner", 1, true},
    {"userSampleWavetable", 0, true}, {"userSampleWavetable", 1, true}, {"additiveOscBank", 0, true},
    {"padSynth", 0, true},        {"fm", 0, true},             {"fm", 1, false},
    {"fmOperator", 0, false},     {"fmOperator", 1, true},     {"sixOpFmAlgorithmRouter", 0, true},
    {"sixOpFmAlgorithmRouter", 1, true}, {"sampleVoice", 0, true}, {"sampleVoice", 1, true},
    {"sampleVoice", 2, true},
};

TEST(SourceRobustness, HostileInputSamplesLeaveNoTraceAfterTheirBlock) {
    const float kInfF = std::numeric_limits<float>::infinity();
    for (double rate : tstest::kHostRates) {
        for (const PortCase& c : kPorts) {
            // 1e30 is a finite float, so a test for NaN or infinity alone lets it through, yet its
            // square already overflows to infinity in single precision.
            for (float bad : {std::numeric_limits<float>::quiet_NaN(), kInfF, -kInfF, 1e30f, -1e30f}) {
                SCOPED_TRACE(testing::Message() << c.key << " port " << c.port << " = " << bad << " at " << rate
                                                << " Hz");
                OpDriver op(c.key, rate);
                // Sources that wait for a trigger would otherwise be idle when the bad samples
                // arrive.
                op.trigger();
                const int ports = op.inputCount();
                std::vector<Signal> inputs(ports, Signal(kBlock, 0.0f));
                for (Signal& s : inputs) s[0] = 1.0f;  // a trigger or an excitation to start from
                inputs[c.port][40] = bad;
                inputs[c.port][41] = bad;
                std::vector<const float*> in;
                for (Signal& s : inputs) in.push_back(s.data());
                auto badBlock = op.renderAll(kBlock, in, kBlock);
                if (c.guarded) {
                    for (const Signal& out : badBlock) EXPECT_TRUE(tstest::allFinite(out));
                }
                // No input is connected in this block, so a non-finite sample here can only come
                // from state kept over from the bad block.
                for (const Signal& out : op.renderAll(kBlock, {}, kBlock)) EXPECT_TRUE(tstest::allFinite(out));

                op.reset();
                OpDriver fresh(c.key, rate);
                fresh.reset();
                // Neither op is triggered again after its reset. Where the catalog says a reset
                // restores the fresh state, the two renders must match bit for bit; for the other
                // ops the reset op must stay silent. Leftover NaN fails the match too, since NaN
                // equals nothing.
                auto restarted = op.renderAll(2 * kBlock), clean = fresh.renderAll(2 * kBlock);
                if (tstest::findCatalogEntry(c.key)->resetRestoresFresh) {
                    EXPECT_EQ(restarted, clean);
                } else {
                    for (const Signal& out : restarted) EXPECT_EQ(tstest::peakAbs(out), 0.0);
                }
            }
        }
    }
}

// ----------------------------------------------------- played as a graph voice

using namespace tstest::pcof;

// The test parameter is the op's key. googletest builds a new fixture for each test, so every op
// gets its own runtime, and a fatal failure in SetUp() keeps the test body from running on an
// unprepared graph.
class TriggeredVoice : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The node is listed both as trigger node and as pitch node, so triggerNote() and
        // setNoteFreq() both reach it.
        const std::string doc = graph(2, node("v", GetParam(), "", out("out", 1)), src(1),
                                      R"(,"instrument":{"triggerNodes":["v"],"pitchNodes":[{"nodeId":"v"}]})");
        std::string error;
        ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
        ASSERT_TRUE(rt.prepare(kRate, 128, error)) << error;
    }

    // Note start as a graph voice does it, then a quarter second of sound.
    Signal playNote(double hz) {
        {
            // The scope covers only the note start and closes before rendering. The pitch comes
            // last, so the op is triggered while it still has the old frequency and must take the
            // new one before its first sample.
            tshost::AudioThreadScope audio;
            rt.reset();
            rt.triggerNote();
            rt.setNoteFreq(hz);
        }
        // 12032 is 94 blocks of 128. The length must stay a multiple of the block size, or the
        // last process() call would write past the end of the left buffer. The right channel is
        // overwritten by each block and not checked.
        Signal left(12032), right(128);
        for (int at = 0; at < 12032; at += 128) rt.process(nullptr, nullptr, left.data() + at, right.data(), 128);
        return left;
    }

    // One runtime plays all the notes of a test, so anything reset() fails to clear carries over
    // into the next note.
    tshost::GraphRuntime rt;
};

TEST_P(TriggeredVoice, EveryNoteInARowSoundsAgain) {
    // The initialisers run from left to right, so the notes really play in this order. The 110 Hz
    // note in between gives the third note a different past from the first, although both have the
    // same pitch.
    Signal first = playNote(220.0), second = playNote(110.0), third = playNote(220.0);
    for (const Signal* note : {&first, &second, &third}) {
        EXPECT_TRUE(tstest::allFinite(*note));
        EXPECT_GT(tstest::peakAbs(*note), 0.01);
    }
    // Ops whose reset restores the fresh state must repeat the note exactly; the others only have
    // to come within 1 dB of its level.
    if (tstest::findCatalogEntry(GetParam())->resetRestoresFresh)
        EXPECT_EQ(first, third);
    else
        EXPECT_NEAR(tstest::rmsDb(first), tstest::rmsDb(third), 1.0);
}

TEST(TriggeredVoiceString, PlaysEachNotesPitch) {
    const std::string doc = graph(2, node("v", "karplusStrong", "", out("out", 1)), src(1),
                                  R"(,"instrument":{"triggerNodes":["v"],"pitchNodes":[{"nodeId":"v"}]})");
    tshost::GraphRuntime rt;
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(kRate, 128, error)) << error;
    // The last step makes the loop grow from 145 samples at 330 Hz to 436 at 110 Hz, the case in
    // which a burst sized for the previous note would leave part of the loop unfilled.
    for (double hz : {220.0, 330.0, 110.0}) {
        SCOPED_TRACE(hz);
        {
            tshost::AudioThreadScope audio;
            rt.reset();
            rt.triggerNote();
            rt.setNoteFreq(hz);
        }
        Signal left(24064), right(128);
        for (int at = 0; at < 24064; at += 128) rt.process(nullptr, nullptr, left.data() + at, right.data(), 128);
        // The loop holds the note's own burst, so the first period repeats one loop later.
        const int loop = int(std::lround(kRate / hz));
        // The first loop is compared with the one after it. Bright and decay keep their defaults
        // here, so a pass need not be an exact copy, and a correlation above 0.9 is asked for
        // instead of equality.
        EXPECT_GT(tstest::correlation(left, Signal(left.begin() + loop, left.end()), 0, std::size_t(loop)), 0.9);
    }
}

// Each key added here needs a catalog entry and an output port named "out", which SetUp()
// connects.
INSTANTIATE_TEST_SUITE_P(Sources, TriggeredVoice,
                         testing::Values("karplusStrong", "sampleVoice", "kick909Voice", "tr808BassDrum", "snare808Voice",
                                         "clap808Voice", "hihat808Voice", "cymbal808Voice", "tr808Cowbell"));

}  // namespace
