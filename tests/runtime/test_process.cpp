#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/mock_ops.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;
using tstest::MockRuntime;

struct Block {
    std::vector<float> inL, inR, outL, outR;
    explicit Block(int n, float l = 0.0f, float r = 0.0f) : inL(n, l), inR(n, r), outL(n, 9.0f), outR(n, 9.0f) {}
    int size() const { return static_cast<int>(inL.size()); }
};

void render(MockRuntime& rt, Block& b) {
    rt.process(b.inL.data(), b.inR.data(), b.outL.data(), b.outR.data(), b.size());
}

void loadOrFail(MockRuntime& rt, const std::string& text, int maxBlock = 256) {
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(text, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, maxBlock, error)) << error;
}

std::string gain(const std::string& id, const std::string& sources, int to, double g) {
    return node(id, "mockGain", in("in", sources), out("out", to), R"({"gain":)" + std::to_string(g) + "}");
}

TEST(Process, WiresNodesAndSumsSeveralSources) {
    MockRuntime rt;
    // in -> a (x2) -> buf1; in -> b (x3) -> buf2; c sums buf1+buf2 (x1) -> buf3; output = buf3 + buf0.
    loadOrFail(rt, graph(4, gain("a", src(0), 1, 2.0) + "," + gain("b", src(0), 2, 3.0) + "," +
                                gain("c", src(1) + "," + src(2), 3, 1.0),
                         src(3) + "," + src(0)));
    Block b(16, 1.0f, -0.5f);
    render(rt, b);
    EXPECT_FLOAT_EQ(b.outL[15], 1.0f * (2 + 3) + 1.0f);
    EXPECT_FLOAT_EQ(b.outR[15], -0.5f * (2 + 3) - 0.5f);
}

// A per-channel op that renders its two instances in one call gets the left
// instance's pointers and then the right's, summed inputs formed for both, and
// each instance keeps its own parameters.
TEST(Process, PairedPerChannelOpGetsEachChannelsPointers) {
    MockRuntime rt;
    const std::string pair = node("p", "mockPairGain", in("in", src(0)) + "," + in("side", src(1) + "," + src(2)),
                                  out("out", 4), R"({"gain":2})");
    loadOrFail(rt, graph(5, gain("a", src(0), 1, 2.0) + "," + gain("b", src(0), 2, 3.0) + "," + pair, src(4)));
    rt.setParam("p", "gain", -1.0, 1);
    tstest::callLog().clear();
    Block b(16, 1.0f, -0.5f);
    render(rt, b);
    EXPECT_FLOAT_EQ(b.outL[15], 1.0f * 2.0f + 1.0f * (2 + 3));
    EXPECT_FLOAT_EQ(b.outR[15], -0.5f * -1.0f + -0.5f * (2 + 3));
    EXPECT_EQ(tstest::callLog(), std::vector<std::string>{"pair"});
}

TEST(Process, RunsInPlace) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, gain("a", src(0), 1, 0.5), src(1) + "," + src(0)));
    std::vector<float> l(32, 2.0f), r(32, -4.0f);
    rt.process(l.data(), r.data(), l.data(), r.data(), 32);
    EXPECT_FLOAT_EQ(l[31], 3.0f);
    EXPECT_FLOAT_EQ(r[31], -6.0f);
}

TEST(Process, ChannelModesGetTheirPointerLayouts) {
    MockRuntime rt;
    // Stereo op: out = in + side per channel; split op: diff = l - r of its buffers' channels.
    std::string nodes = node("s", "mockStereo", in("in", src(0)) + "," + in("side", src(0)), out("out", 1)) + "," +
                        node("d", "mockSplit", in("l", src(1)) + "," + in("r", src(1)), out("diff", 2));
    loadOrFail(rt, graph(3, nodes, src(2)));
    Block b(8, 1.0f, 3.0f);
    std::fill(b.outL.begin(), b.outL.end(), 0.0f);
    render(rt, b);
    // Split ports write only their own channel: "diff" is at position 0, so left.
    EXPECT_FLOAT_EQ(b.outL[0], 2.0f - 6.0f);
    EXPECT_FLOAT_EQ(b.outR[0], 0.0f);
}

TEST(Process, SilenceWhenNotReadyOrBlockTooLong) {
    MockRuntime rt;
    Block b(8);
    render(rt, b);
    EXPECT_EQ(b.outL, std::vector<float>(8, 0.0f));
    rt.process(nullptr, nullptr, nullptr, nullptr, 8);  // null outputs are skipped

    loadOrFail(rt, graph(2, gain("a", src(0), 1, 1.0), src(1)), 64);
    Block longer(65, 1.0f, 1.0f);
    render(rt, longer);
    EXPECT_EQ(longer.outL, std::vector<float>(65, 0.0f));
    EXPECT_EQ(rt.renderedBlocks(), 0);
    Block ok(64, 1.0f, 1.0f);
    render(rt, ok);
    EXPECT_EQ(rt.renderedBlocks(), 1);
}

TEST(Process, InputTerminalsReadSilenceUnlessBothChannelsAreGiven) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, gain("a", src(0), 1, 1.0), src(1)));
    Block b(8, 1.0f, 1.0f);
    rt.process(b.inL.data(), nullptr, b.outL.data(), b.outR.data(), 8);
    EXPECT_EQ(b.outL, std::vector<float>(8, 0.0f));
}

TEST(Process, OnlyTheFirstOutputTerminalIsRendered) {
    MockRuntime rt;
    loadOrFail(rt, R"({"buffers":[0,0],"nodes":[],"terminals":{"inputs":[{"bufferIdx":0}],)"
                   R"("outputs":[{"sources":[{"bufferIdx":1}]},{"sources":[{"bufferIdx":0}]}]}})");
    Block b(8, 1.0f, 1.0f);
    render(rt, b);
    EXPECT_EQ(b.outL, std::vector<float>(8, 0.0f));
}

TEST(Process, FeedbackFromALaterNodeArrivesOneBlockLate) {
    MockRuntime rt;
    // a reads buf2, which b writes after it: a sees b's previous block.
    loadOrFail(rt, graph(3, gain("a", src(2), 1, 1.0) + "," + node("b", "mockGain", "", out("out", 2), R"({"offset":1})"),
                         src(1)));
    Block first(4), second(4);
    render(rt, first);
    render(rt, second);
    EXPECT_FLOAT_EQ(first.outL[0], 0.0f);
    EXPECT_FLOAT_EQ(second.outL[0], 1.0f);
}

// Ramps: a parameter change glides over 12 ms in 64-sample chunks.
TEST(Ramps, ChunkTheBlockWhileMovingAndSnapNearTheTarget) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("c", "mockConst", "", out("out", 1), R"({"value":0})"), src(1)), 512);
    Block warm(8);
    render(rt, warm);
    rt.setParam("c", "value", 1.0);
    Block b(200);
    render(rt, b);
    // Chunks of 64, 64, 64 and 8, each one step further: 1 - d^k with d = exp(-64/576).
    const double d = std::exp(-64.0 / 576.0);
    EXPECT_NEAR(b.outL[0], 1.0 - d, 1e-6);
    EXPECT_FLOAT_EQ(b.outL[63], b.outL[0]);
    EXPECT_NEAR(b.outL[64], 1.0 - d * d, 1e-6);
    EXPECT_NEAR(b.outL[128], 1.0 - d * d * d, 1e-6);
    EXPECT_NEAR(b.outL[192], 1.0 - d * d * d * std::exp(-8.0 / 576.0), 1e-6);

    // The ramp arrives exactly and the graph stops chunking.
    for (int i = 0; i < 40; ++i) render(rt, b);
    EXPECT_EQ(b.outL[199], 1.0f);
}

TEST(Ramps, FirstWriteOfAnUnlistedParameterJumpsLaterWritesGlide) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("c", "mockConst", "", out("out", 1)), src(1)));
    rt.setParam("c", "value", 0.5);  // no ramp yet: written at once
    Block b(64);
    render(rt, b);
    EXPECT_FLOAT_EQ(b.outL[0], 0.5f);
    rt.setParam("c", "value", 1.5);
    render(rt, b);
    EXPECT_GT(b.outL[0], 0.5f);
    EXPECT_LT(b.outL[0], 1.5f);
}

TEST(Ramps, NonFiniteValuesAreWrittenOnceAndDoNotKeepTheGraphChunked) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("c", "mockConst", "", out("out", 1), R"({"value":0})"), src(1)), 256);
    rt.setParam("c", "value", std::nan(""));
    Block b(256);
    render(rt, b);
    EXPECT_TRUE(std::isnan(b.outL[0]));
    // A ramp from NaN snaps to a finite target at once.
    rt.setParam("c", "value", 0.25);
    render(rt, b);
    EXPECT_EQ(b.outL[0], 0.25f);
    EXPECT_EQ(b.outL[255], 0.25f);
    rt.setParam("c", "value", INFINITY);
    render(rt, b);
    EXPECT_EQ(b.outL[0], INFINITY);
    render(rt, b);
    EXPECT_EQ(b.outL[255], INFINITY);
}

TEST(Ramps, DispatchFollowsTheChannelMode) {
    MockRuntime rt;
    std::string nodes = node("s", "mockStereo", in("in", src(0)), out("out", 1)) + "," + gain("g", src(1), 2, 1.0);
    loadOrFail(rt, graph(3, nodes, src(2)));
    tstest::callLog().clear();
    Block b(16);
    rt.setParam("s", "offset", 1.0, -1);
    render(rt, b);
    rt.setParam("s", "offset", 2.0, 1);
    rt.setParam("g", "gain", 3.0, 5);  // no such channel instance: nothing is written
    render(rt, b);
    EXPECT_EQ(tstest::callLog(), (std::vector<std::string>{"set offset", "setCh offset 1"}));
}

// One write of a parameter on a channel (-1: every channel), and whether a
// block is rendered after it.
struct ChannelWrite {
    int ch;
    double value;
    bool thenBlock = false;
};

// Each channel plays the later write that reaches it, whether it names that
// channel or every channel, in a block or across blocks, written between
// blocks by the audio thread or queued by another: on each instance of a node
// with one per channel, and on a parameter a single-instance op keeps per
// channel. Any other parameter of a single-instance op is the whole op's: it
// plays the last write, whatever channel that names.
TEST(Ramps, EachChannelPlaysTheLaterWrite) {
    struct Target {
        const char* what;
        std::string node;
        const char* param;
        bool perChannel;
    };
    const Target targets[] = {
        {"an instance per channel", node("n", "mockGain", "", out("out", 1), R"({"offset":0})"), "offset", true},
        {"a stereo op's channel setting", node("n", "mockStereo", "", out("out", 1), R"({"offset":0})"), "offset", true},
        {"a stereo op's whole setting", node("n", "mockStereo", "", out("out", 1), R"({"level":0})"), "level", false},
    };
    const std::vector<std::vector<ChannelWrite>> cases = {
        {{-1, 1.0}, {0, 2.0}},
        {{0, 2.0}, {-1, 1.0}},
        {{1, 3.0}, {0, 2.0}, {-1, 4.0}},
        {{0, 2.0, true}, {-1, 1.0, true}, {1, 3.0}},
        {{-1, 1.0, true}, {0, 2.0, true}, {-1, 4.0}},
        {{0, 2.0}, {1, 3.0, true}, {0, 5.0}, {-1, 6.0, true}, {1, 7.0}},
    };
    for (const Target& target : targets)
        for (const bool queued : {false, true})
            for (size_t c = 0; c < cases.size(); ++c) {
                SCOPED_TRACE(std::string(target.what) + (queued ? ", queued by another thread" : ", by the audio thread") +
                             ", case " + std::to_string(c));
                MockRuntime rt;
                loadOrFail(rt, graph(2, target.node, src(1)));
                Block b(256);
                std::array<double, 2> due{0.0, 0.0};
                for (const ChannelWrite& w : cases[c]) {
                    const auto write = [&] { rt.setParam("n", target.param, w.value, w.ch); };
                    if (queued) {
                        std::thread(write).join();
                    } else {
                        const tshost::AudioThreadScope audioThread;
                        write();
                    }
                    for (size_t ch = 0; ch < 2; ++ch)
                        if (w.ch < 0 || !target.perChannel || static_cast<size_t>(w.ch) == ch) due[ch] = w.value;
                    if (w.thenBlock) render(rt, b);
                }
                for (int i = 0; i < 60; ++i) render(rt, b);
                EXPECT_EQ(b.outL[255], due[0]);
                EXPECT_EQ(b.outR[255], due[1]);
            }
}

// A channel's own write is not overwritten by the glide of an earlier write
// of every channel; a later write of every channel glides on that channel
// from where it is.
TEST(Ramps, AnEarlierGlideNeverOverwritesALaterWrite) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("n", "mockGain", "", out("out", 1), R"({"offset":0})"), src(1)));
    Block b(256);
    rt.setParam("n", "offset", 1.0, -1);  // the document's parameter: it glides
    rt.setParam("n", "offset", 2.0, 0);   // a new one: at once
    render(rt, b);
    EXPECT_TRUE(std::all_of(b.outL.begin(), b.outL.end(), [](float v) { return v == 2.0f; }));
    EXPECT_GT(b.outR[255], 0.0f);
    EXPECT_LT(b.outR[255], 1.0f);

    rt.setParam("n", "offset", 3.0, -1);
    render(rt, b);
    EXPECT_GT(b.outL[0], 2.0f);
    EXPECT_LT(b.outL[0], 3.0f);
    for (int i = 0; i < 40; ++i) render(rt, b);
    EXPECT_EQ(b.outL[255], 3.0f);
    EXPECT_EQ(b.outR[255], 3.0f);
}

// However many parameters are written, each gets its ramp: after thousands
// of names no op reads, on every channel and on each, a real parameter's
// later write on a channel still plays over the glide of an earlier write of
// every channel, and the table holds no more than about twice what was written.
TEST(Ramps, EveryParameterWrittenGetsItsRampHoweverManyAreWritten) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("n", "mockGain", "", out("out", 1), R"({"offset":0})"), src(1)));
    constexpr int kUnread = 5000;
    for (int i = 0; i < kUnread; ++i) rt.setParam("n", numbered("x", i).c_str(), i, i % 3 - 1);
    Block b(256);
    render(rt, b);
    rt.setParam("n", "offset", 1.0, -1);
    rt.setParam("n", "offset", 2.0, 0);
    render(rt, b);
    EXPECT_TRUE(std::all_of(b.outL.begin(), b.outL.end(), [](float v) { return v == 2.0f; }));
    EXPECT_GT(b.outR[255], 0.0f);
    EXPECT_LT(b.outR[255], 1.0f);
    EXPECT_EQ(rt.rampCount(), 1 + kUnread + 1);
    EXPECT_LE(rt.rampCapacity(), 2 * (rt.rampCount() + tshost::GraphRuntime::kAudioRampRoom));
}

// The audio thread's first writes (a host's automation) take their ramps from
// the room another thread made for them, without allocating. Past that room
// a write still plays at once, and asks for a new runtime rather than go on
// without its ramp.
TEST(Ramps, TheAudioThreadsFirstWritesTakeTheRoomMadeForThem) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("c", "mockConst", "", out("out", 1)), src(1)));
    constexpr int kTargets = 300;
    rt.reserveRamps(kTargets);
    {
        const tshost::AudioThreadScope audioThread;
        const tshost::MemoryRequests::Watch asked;
        tstest::resetCountedAllocations();
        {
            const tstest::CountAllocations counting;
            for (int i = 0; i < kTargets; ++i) rt.setParam("c", numbered("p", i).c_str(), 1.0);
        }
        EXPECT_EQ(tstest::countedAllocations(), 0);
        EXPECT_FALSE(asked.raised());
        EXPECT_EQ(rt.rampCount(), kTargets);
        for (int i = kTargets; rt.rampCount() < rt.rampCapacity(); ++i)
            rt.setParam("c", numbered("p", i).c_str(), 1.0);
        EXPECT_FALSE(asked.raised());
        rt.setParam("c", "value", 0.75);
        EXPECT_TRUE(asked.raised());
    }
    Block b(8);
    render(rt, b);
    EXPECT_EQ(b.outL[0], 0.75f);
}

TEST(Ramps, WritesFromAnotherThreadNeverRunInsideTheAudioThreadsOps) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("c", "mockConst", "", out("out", 1)), src(1)));
    Block b(32);
    render(rt, b);
    // Another thread's first write of a triple waits in its ramp, not applied.
    std::thread([&] { rt.setParam("c", "value", 0.5); }).join();
    EXPECT_EQ(b.outL[0], 0.0f);
    render(rt, b);
    EXPECT_EQ(b.outL[0], 0.5f);
}

// A value that sizes an op's memory does not glide: the op gets it once, whole,
// from the first sample of the next block, and the block is not chunked for
// it; a value written beside it still glides. Per channel too, and from
// another thread.
TEST(Ramps, ASizingValueArrivesWholeAtTheNextBlockWhileOthersGlide) {
    using tstest::callLog;
    using Log = std::vector<std::string>;
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("s", "mockSized", "", out("out", 1), R"({"size":1,"level":0})"), src(1)), 512);
    Block b(200);
    render(rt, b);
    callLog().clear();
    rt.setParam("s", "size", 4.0);
    render(rt, b);
    EXPECT_EQ(callLog(), (Log{"set size=4.000000", "set size=4.000000", "process 200", "process 200"}));
    EXPECT_EQ(b.outL[0], 4.0f);
    EXPECT_EQ(b.outR[199], 4.0f);

    callLog().clear();
    rt.setParam("s", "size", 4.0);  // no move
    render(rt, b);
    EXPECT_EQ(callLog(), (Log{"process 200", "process 200"}));

    callLog().clear();
    rt.setParam("s", "level", 1.0);
    rt.setParam("s", "size", 2.0);
    render(rt, b);
    const double d = std::exp(-64.0 / 576.0);
    EXPECT_NEAR(b.outL[0], 2.0 + (1.0 - d), 1e-6);
    EXPECT_NEAR(b.outL[64], 2.0 + (1.0 - d * d), 1e-6);
    EXPECT_EQ(std::count(callLog().begin(), callLog().end(), "set size=2.000000"), 2) << "once on each side";
    EXPECT_EQ(std::count(callLog().begin(), callLog().end(), "process 64"), 6) << "the glide chunks the block";

    for (int i = 0; i < 40; ++i) render(rt, b);
    callLog().clear();
    rt.setParam("s", "size", 3.0, 1);
    std::thread([&] { rt.setParam("s", "size", 5.0, 0); }).join();
    render(rt, b);
    EXPECT_EQ(b.outL[0], 6.0f);
    EXPECT_EQ(b.outR[0], 4.0f);
    EXPECT_EQ(callLog().size(), 4u) << "one write per side, unchunked";
}

// Values written before a runtime's first block stand from its first sample:
// a document parameter's ramp at its target, an unlisted parameter's queued
// write arrived, and the ops reset once so that their own glides start there.
// A runtime nobody wrote to is not reset again.
TEST(Ramps, SettledWritesStandFromTheFirstSample) {
    MockRuntime rt;
    loadOrFail(rt, graph(3, node("c", "mockConst", "", out("out", 1), R"({"value":0})") + "," + gain("g", src(1), 2, 1.0),
                         src(2)));
    tstest::callLog().clear();
    rt.settleParams();
    EXPECT_TRUE(tstest::callLog().empty());

    rt.setParam("c", "value", 0.5);
    rt.setParam("g", "offset", 0.25);
    rt.settleParams();
    EXPECT_EQ(tstest::callLog(), (std::vector<std::string>{"set offset=0.250000", "set offset=0.250000", "reset",
                                                           "reset"}));
    Block b(200);
    render(rt, b);
    EXPECT_EQ(b.outL[0], 0.75f);
    EXPECT_EQ(b.outL[199], 0.75f);
}

// Note hooks for instrument graphs.
TEST(NoteHooks, ResetTriggerReleaseAndPitch) {
    MockRuntime rt;
    std::string nodes = node("osc", "mockConst", "", out("out", 1)) + "," + gain("env", src(1), 2, 1.0);
    loadOrFail(rt, graph(3, nodes, src(2),
                         R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
                         R"("pitchNodes":[{"nodeId":"osc"}],"midiSources":[{"nodeId":"env","source":"velocity"}]})"));
    EXPECT_TRUE(rt.isInstrument);
    EXPECT_TRUE(rt.graphHasOwnEnvelope);
    Block b(16);
    render(rt, b);  // this thread now renders audio
    tstest::callLog().clear();
    {
        tshost::AudioThreadScope audio;
        rt.reset();
        rt.setMidiSource("velocity", 0.8);
        rt.setMidiSource("gate", 1.0);  // no binding: ignored
        rt.triggerNote();
        rt.setNoteFreq(220.0);
        rt.releaseNote();
    }
    EXPECT_EQ(tstest::callLog(), (std::vector<std::string>{"reset", "reset", "set value=0.800000",
                                                           "set value=0.800000", "trigger", "trigger", "release",
                                                           "release"}));
    render(rt, b);
    EXPECT_FLOAT_EQ(b.outL[0], 220.0f);
}

TEST(NoteHooks, ResetClearsBuffersAndHooksDoNothingBeforePrepare) {
    MockRuntime rt;
    rt.reset();
    rt.triggerNote();
    rt.setNoteFreq(100.0);
    rt.setParam("x", "y", 1.0);
    EXPECT_FALSE(rt.isReady());

    loadOrFail(rt, graph(3, gain("a", src(2), 1, 1.0) + "," + node("b", "mockGain", "", out("out", 2), R"({"offset":1})"),
                         src(1)));
    Block b(4);
    render(rt, b);
    rt.reset();
    render(rt, b);
    EXPECT_FLOAT_EQ(b.outL[0], 0.0f);  // the feedback buffer was cleared
}

}  // namespace

namespace {

// A one-pole decay whose state would sink into denormals without flushing.
class Decayer {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit Decayer(double) {}
    void setParam(const char*, double) {}
    void process(float* out, int n) {
        for (int i = 0; i < n; ++i) {
            state *= 0.5f;
            out[i] = state;
        }
    }
    float state = 1.0f;
};

TEST(Process, DenormalsAreFlushedWhileRendering) {
    MockRuntime rt;
    tshost::registerOp<Decayer>(rt.registry, "decayer");
    loadOrFail(rt, graph(2, node("d", "decayer", "", out("out", 1)), src(1)));
    Block b(140);  // 2^-140 is below the smallest normal float (2^-126)
    render(rt, b);
    EXPECT_GT(b.outL[120], 0.0f);
    EXPECT_EQ(b.outL[139], 0.0f);
}

}  // namespace
