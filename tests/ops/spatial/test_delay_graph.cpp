// A voice with a feedback echo, run by the graph runtime: "vco" shaped by
// "adsr" through "analogVCA", a "delay" whose "fb" reads its own output buffer
// (the loop a graph closes for repeats), blended by "mix", then "panner" and
// "plate". Nothing in it depends on how the host cuts its blocks: every block
// size gives the same bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::Signal;

constexpr double kRate = 48000.0;
constexpr int kMaxBlock = 4096;
constexpr int kFrames = 6 * 4096;
constexpr int kReleaseAt = 2 * 4096;  // a block edge at every size

const std::string kEchoVoice = graph(
    8,
    node("osc", "vco", "", out("out", 1), R"({"wave":1})") + "," +
        node("env", "adsr", "", out("out", 2), R"({"attackMs":3,"decayMs":40,"sustain":0.6,"releaseMs":20})") + "," +
        node("vca", "analogVCA", in("a", src(1)) + "," + in("b", src(2)), out("out", 3)) + "," +
        node("echo", "delay", in("in", src(3)) + "," + in("fb", src(4)), out("out", 4),
             R"({"time":37.3,"feedback":0.6})") + "," +
        node("blend", "mix", in("dry", src(3)) + "," + in("wet", src(4)), out("out", 5), R"({"amount":0.5})") + "," +
        node("pan", "panner", in("in", src(5)), out("out", 6), R"({"pan":0.3})") + "," +
        node("room", "plate", in("in", src(6)), out("out", 7), R"({"decay":0.6})"),
    src(7),
    R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
    R"("pitchNodes":[{"nodeId":"osc"}]})");

struct Stereo {
    Signal left, right;
};

// A note held for kReleaseAt samples, then released, rendered in blocks of `block`.
Stereo renderNote(int block) {
    tshost::GraphRuntime rt;
    std::string error;
    EXPECT_TRUE(rt.loadPcofText(kEchoVoice, error)) << error;
    EXPECT_TRUE(rt.prepare(kRate, kMaxBlock, error)) << error;
    tshost::AudioThreadScope audio;
    rt.reset();
    rt.triggerNote();
    rt.setNoteFreq(220.0);
    Stereo out{Signal(kFrames), Signal(kFrames)};
    for (int at = 0; at < kFrames; at += block) {
        if (at == kReleaseAt) rt.releaseNote();
        rt.process(nullptr, nullptr, out.left.data() + at, out.right.data() + at, std::min(block, kFrames - at));
    }
    return out;
}

TEST(EchoVoiceGraph, RendersTheSameAtAnyBlockSize) {
    const Stereo reference = renderNote(1);
    // Still sounding 100 ms after the release, through the echoes and the plate.
    EXPECT_GT(tstest::rmsDb(reference.left, kReleaseAt + 4800, kReleaseAt + 9600), -60.0);
    EXPECT_TRUE(tstest::allFinite(reference.left) && tstest::allFinite(reference.right));
    for (int block : {64, 512, 4096}) {
        SCOPED_TRACE(block);
        const Stereo out = renderNote(block);
        EXPECT_EQ(out.left, reference.left);
        EXPECT_EQ(out.right, reference.right);
    }
}

}  // namespace
