// A runtime on its own, given a larger transform size during playback than its
// ops were built for: it plays on within what they hold, exactly, takes no
// memory, and tells the thread that renders it that more is asked; a runtime
// built with the same values holds it. A runtime built with room for what
// automation can reach (holdReach) plays any value within it at once and
// sounds as if built without it; the room stays within its budget, filled
// node by node in document order, and a node whose room would pass it is
// never grown to find out, or takes only room ahead of its value, at most
// what that value holds; a node with an instance per channel is sized channel
// by channel, from each one's own value. Writes made while a runtime is built
// reach it whole, however many; so do another thread's between blocks, and
// one it cannot hand over asks for a new runtime instead of being lost.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The input, transformed and transformed back: the input again, 2 x size late.
std::string fftPair(int size) {
    const std::string params = R"({"size":)" + std::to_string(size) + "}";
    return graph(4,
                 node("f", "fft", in("in", src(0)), out("real", 1) + "," + out("imag", 2), params) + "," +
                     node("i", "ifft", in("real", src(1)) + "," + in("imag", src(2)), out("out", 3), params),
                 src(3));
}

// Renders `input` on both channels: the left output (and the right), whether
// an op asked the rendering thread for memory, and how many allocations the
// rendering made.
struct Rendered {
    std::vector<float> out, right;
    bool askedForMemory = false;
    long allocations = 0;
};

Rendered play(tshost::GraphRuntime& rt, const tstest::Signal& input) {
    Rendered r{std::vector<float>(input.size()), std::vector<float>(input.size()), false, 0};
    tstest::resetCountedAllocations();
    {
        tstest::CountAllocations onTheAudioThread;
        const tshost::MemoryRequests::Watch watch;
        for (size_t at = 0; at < input.size(); at += kBlock)
            rt.process(input.data() + at, input.data() + at, r.out.data() + at, r.right.data() + at, kBlock);
        r.askedForMemory = watch.raised();
    }
    r.allocations = tstest::countedAllocations();
    return r;
}

// The largest difference between the output and the input `delay` samples
// before it, over the last half of the render.
double worstAgainstDelayedInput(const std::vector<float>& out, const tstest::Signal& input, int delay) {
    double worst = 0.0;
    for (size_t i = out.size() / 2; i < out.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - input[i - static_cast<size_t>(delay)]));
    return worst;
}

void build(tshost::GraphRuntime& rt, const std::string& text) {
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(text, error)) << error;
    ASSERT_TRUE(rt.prepare(kRate, kBlock, error)) << error;
}

TEST(MemoryRequests, ALargerSizeDuringPlaybackPlaysWithinWhatIsHeldAndAsksForMore) {
    const tstest::Signal input = tstest::noise(32768, 0.5f, 7);
    tshost::GraphRuntime rt;
    build(rt, fftPair(1024));
    EXPECT_EQ(rt.latency, 2048);
    EXPECT_FALSE(play(rt, input).askedForMemory);

    // From the page's thread: queued, and taken by the ops on the audio thread.
    rt.setParam("f", "size", 4096);
    rt.setParam("i", "size", 4096);
    const Rendered grown = play(rt, input);
    EXPECT_EQ(grown.allocations, 0);
    EXPECT_TRUE(grown.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(grown.out, input, 2048), 1e-5);

    // Back down to a size it holds: once the values have glided there (past
    // sizes it does not hold), nothing more is asked.
    rt.setParam("f", "size", 512);
    rt.setParam("i", "size", 512);
    play(rt, input);
    const Rendered shrunk = play(rt, input);
    EXPECT_FALSE(shrunk.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(shrunk.out, input, 1024), 1e-5);

    // What the caller does with the request: a runtime built with the values.
    tshost::GraphRuntime rebuilt;
    build(rebuilt, fftPair(1024));
    rebuilt.setParam("f", "size", 4096);
    rebuilt.setParam("i", "size", 4096);
    rebuilt.settleParams();
    EXPECT_EQ(rebuilt.latency, 8192);
    const Rendered full = play(rebuilt, input);
    EXPECT_FALSE(full.askedForMemory);
    EXPECT_LT(worstAgainstDelayedInput(full.out, input, 8192), 1e-5);
}

// A feed-forward comb at unit gain: a click comes back `delayMs` later.
std::string comb(double maxDelayMs, double delayMs) {
    return graph(2,
                 node("c", "comb", in("in", src(0)), out("out", 1),
                      R"({"mode":0,"g":1,"maxDelayMs":)" + std::to_string(maxDelayMs) + R"(,"delayMs":)" +
                          std::to_string(delayMs) + "}"),
                 src(1));
}

// Samples from a click to its echo, or -1; silence before it clears the line.
int echoAfterClick(tshost::GraphRuntime& rt, int length) {
    play(rt, tstest::Signal(static_cast<size_t>(length), 0.0f));
    tstest::Signal input(static_cast<size_t>(length), 0.0f);
    input[kBlock] = 0.5f;
    const Rendered r = play(rt, input);
    for (size_t i = kBlock + 1; i < r.out.size(); ++i)
        if (r.out[i] > 0.25f) return static_cast<int>(i) - kBlock;
    return -1;
}

TEST(HoldReach, ARangeWithinTheBudgetPlaysAtOnceAndSoundsAsBuiltWithoutIt) {
    const tstest::Signal input = tstest::noise(24576, 0.5f, 3);
    tshost::GraphRuntime plain, roomy;
    build(plain, comb(20, 10));
    build(roomy, comb(20, 10));
    const std::vector<tshost::ParamReach> reach = {{"c", "maxDelayMs", 20, 400}, {"c", "delayMs", 0, 300},
                                                   {"c", "g", 0, 1}, {"missing", "maxDelayMs", 0, 1000}};
    // The lines of both channels for 400 ms at 48 kHz, doubles; "delayMs" and "g" size nothing.
    const std::size_t added = roomy.holdReach(reach, std::size_t{1} << 30);
    EXPECT_NEAR(static_cast<double>(added), 2 * (19201.0 - 961.0) * 8.0, 64.0);
    EXPECT_EQ(roomy.latency, plain.latency);
    EXPECT_EQ(play(roomy, input).out, play(plain, input).out) << "the room changes nothing heard";

    roomy.setParam("c", "maxDelayMs", 400);
    roomy.setParam("c", "delayMs", 300);
    play(roomy, input);
    const Rendered moved = play(roomy, input);
    EXPECT_FALSE(moved.askedForMemory);
    EXPECT_EQ(moved.allocations, 0);
    EXPECT_EQ(echoAfterClick(roomy, 16384), 14400);
}

TEST(HoldReach, ANodePastTheBudgetKeepsWhatItsValuesAsk) {
    tshost::GraphRuntime rt;
    build(rt, comb(20, 10));
    const std::vector<tshost::ParamReach> reach = {{"c", "maxDelayMs", 20, 400}};
    EXPECT_EQ(rt.holdReach(reach, 1000), 0u);
    rt.setParam("c", "maxDelayMs", 400);
    rt.setParam("c", "delayMs", 300);
    const Rendered moved = play(rt, tstest::noise(4096, 0.5f, 3));
    EXPECT_TRUE(moved.askedForMemory) << "the line was not grown";
    EXPECT_EQ(moved.allocations, 0);
}

// A pitch tracker whose lowest pitch sizes its lags: the lower, the longer.
std::string yin(double f0Min) {
    return graph(3,
                 node("y", "yin", in("in", src(0)), out("f0", 1) + "," + out("confidence", 2),
                      R"({"windowMs":100,"f0Min":)" + std::to_string(f0Min) + "}"),
                 src(1));
}

// Past the budget, with room ahead (as an engine built because a value asked
// for more takes it): from the value in place toward the end of the range
// that asks more, as far as adds no more than the value holds. The comb's
// two lines of 4801 doubles at 100 ms grow to 9602 at most: 200 ms then plays
// at once and 201 ms asks for memory. From 6 s, the rest of the range adds
// less than that and is held whole. The tracker's room lies below its lowest
// pitch. Either way the room changes nothing heard.
TEST(HoldReach, ANodePastTheBudgetTakesRoomAheadOfItsValueUpToTwiceWhatItHolds) {
    struct Case {
        const char* what;
        std::string graph;
        tshost::ParamReach reach;
        std::size_t leastAdded, mostAdded;
        double playsAtOnce, asks;  // -1: nothing past the room
    };
    const std::vector<Case> cases = {
        {"a comb at 100 ms", comb(100, 10), {"c", "maxDelayMs", 20, 10000}, 2 * (9601 - 4801) * 8,
         2 * (9602 - 4801) * 8, 200, 201},
        {"a comb at 6 s", comb(6000, 10), {"c", "maxDelayMs", 20, 10000}, 2 * (480001 - 288001) * 8,
         2 * (480001 - 288001) * 8, 10000, -1},
        {"a pitch tracker at 200 Hz", yin(200), {"y", "f0Min", 20, 1000}, 1, std::size_t{1} << 30, 20, -1},
    };
    const tstest::Signal input = tstest::noise(24576, 0.5f, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& param = c.reach.param;
        tshost::GraphRuntime plain, kept, ahead;
        build(plain, c.graph);
        build(kept, c.graph);
        build(ahead, c.graph);
        EXPECT_EQ(kept.holdReach({c.reach}, 0), 0u);
        const std::size_t added = ahead.holdReach({c.reach}, 0, tshost::GraphRuntime::PastBudget::holdAhead);
        EXPECT_GE(added, c.leastAdded);
        EXPECT_LE(added, c.mostAdded);
        EXPECT_EQ(play(ahead, input).out, play(plain, input).out) << "the room changes nothing heard";

        for (tshost::GraphRuntime* rt : {&kept, &ahead}) {
            rt->setParam(c.reach.node.c_str(), param.c_str(), c.playsAtOnce);
            const Rendered moved = play(*rt, input);
            EXPECT_EQ(moved.askedForMemory, rt == &kept) << c.playsAtOnce;
            EXPECT_EQ(moved.allocations, 0);
        }
        if (c.asks < 0) continue;
        ahead.setParam(c.reach.node.c_str(), param.c_str(), c.asks);
        EXPECT_TRUE(play(ahead, input).askedForMemory) << c.asks;
    }
}

// Feed-forward combs side by side on the input, summed, each with a 20 ms line.
std::string sideBySideCombs(const std::vector<std::string>& ids) {
    std::string nodes, sum;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int buffer = static_cast<int>(i) + 1;
        if (i) {
            nodes += ',';
            sum += ',';
        }
        nodes += node(ids[i], "comb", in("in", src(0)), out("out", buffer),
                      R"({"mode":0,"g":1,"maxDelayMs":20,"delayMs":10})");
        sum += src(buffer);
    }
    return graph(static_cast<int>(ids.size()) + 1, nodes, sum);
}

// Four combs, b's range far past what the budget leaves and the others' each
// within a budget of two and a half of them: a and c get their room (b and
// d would pass the budget), and b's line is never grown on the way, so the
// build never holds more than the budget. Each comb then plays 400 ms at
// once or asks for memory.
TEST(HoldReach, TheBudgetIsFilledNodeByNodeInDocumentOrderAndANodePastItIsNeverGrown) {
    const std::vector<std::string> ids = {"a", "b", "c", "d"};
    const std::vector<tshost::ParamReach> reach = {{"a", "maxDelayMs", 20, 400},
                                                   {"b", "maxDelayMs", 20, 10000},
                                                   {"c", "maxDelayMs", 20, 400},
                                                   {"d", "maxDelayMs", 20, 400}};
    // The lines of both channels from 20 to 400 ms at 48 kHz, doubles.
    constexpr double kOneRoom = 2 * (19201.0 - 961.0) * 8.0;
    const auto budget = static_cast<std::size_t>(2.5 * kOneRoom);
    const auto roomyBuild = [&](std::size_t& added, long long& peak) {
        auto rt = std::make_unique<tshost::GraphRuntime>();
        build(*rt, sideBySideCombs(ids));
        tstest::resetCountedBytes();
        {
            tstest::CountAllocations building;
            added = rt->holdReach(reach, budget);
        }
        peak = tstest::countedPeakBytes();
        return rt;
    };
    std::size_t added = 0;
    long long peak = 0;
    roomyBuild(added, peak);
    EXPECT_NEAR(static_cast<double>(added), 2 * kOneRoom, 128.0);
    EXPECT_LT(static_cast<double>(peak), static_cast<double>(budget));

    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const auto rt = roomyBuild(added, peak);
        rt->setParam(ids[i].c_str(), "maxDelayMs", 400);
        const Rendered moved = play(*rt, tstest::noise(4096, 0.5f, 3));
        EXPECT_EQ(moved.askedForMemory, ids[i] == "b" || ids[i] == "d");
        EXPECT_EQ(moved.allocations, 0);
    }
}

// A comb's size moved on one channel, or on one and on both: each channel's
// instance gets room for the ranges that reach it (its own and every
// channel's), from the value it holds (the later of its own and every
// channel's), within the budget or ahead of that value past it; a channel
// no range reaches keeps its line. The comb at 100 ms, its delay at 40 ms,
// so a line restored to another value than it held would be heard.
TEST(HoldReach, EachChannelIsSizedFromItsOwnValueForTheRangesThatReachIt) {
    using Written = std::pair<int, double>;  // channel (-1: both), maxDelayMs
    struct Case {
        const char* what;
        std::vector<Written> written;  // during the build, in order
        std::vector<tshost::ParamReach> reach;
        std::size_t budget;
        // ms a channel's line plays at once, and ms that asks for memory
        double playsLeft, asksLeft, playsRight, asksRight;
    };
    using PB = tshost::GraphRuntime::PastBudget;
    const std::size_t anyBudget = std::size_t{1} << 30;
    const std::vector<Case> cases = {
        {"the left channel's range", {}, {{"c", "maxDelayMs", 20, 400, 0}}, anyBudget, 400, 401, 100, 101},
        {"every channel's range, the left at a value of its own",
         {{0, 30}},
         {{"c", "maxDelayMs", 20, 400}},
         anyBudget, 400, 401, 400, 401},
        {"every channel's value after the left's", {{0, 30}, {-1, 50}}, {{"c", "maxDelayMs", 20, 400}}, anyBudget,
         400, 401, 400, 401},
        {"every channel's range and a longer one of the left",
         {},
         {{"c", "maxDelayMs", 20, 400}, {"c", "maxDelayMs", 20, 2000, 0}},
         anyBudget, 2000, 2001, 400, 401},
        {"each channel's own range", {}, {{"c", "maxDelayMs", 20, 300, 0}, {"c", "maxDelayMs", 20, 600, 1}},
         anyBudget, 300, 301, 600, 601},
        {"a channel the node has not", {}, {{"c", "maxDelayMs", 20, 400, 2}}, anyBudget, 100, 101, 100, 101},
        // Past the budget, room ahead of the left's 200 ms up to twice its line.
        {"the left channel's range past the budget", {{0, 200}}, {{"c", "maxDelayMs", 20, 10000, 0}}, 0, 400, 401,
         100, 101},
    };
    const tstest::Signal input = tstest::noise(24576, 0.5f, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto built = [&](bool roomy) {
            auto rt = std::make_unique<tshost::GraphRuntime>();
            build(*rt, comb(100, 40));
            {
                const tshost::BuildScope building;
                for (const auto& [channel, ms] : c.written) rt->setParam("c", "maxDelayMs", ms, channel);
            }
            rt->settleParams();
            if (roomy) rt->holdReach(c.reach, c.budget, c.budget ? PB::keep : PB::holdAhead);
            return rt;
        };
        const Rendered plain = play(*built(false), input), roomy = play(*built(true), input);
        EXPECT_EQ(roomy.out, plain.out) << "the room changes nothing heard on the left";
        EXPECT_EQ(roomy.right, plain.right) << "nor on the right";

        for (int channel : {0, 1}) {
            const double plays = channel ? c.playsRight : c.playsLeft, asks = channel ? c.asksRight : c.asksLeft;
            const auto moved = built(true);
            moved->setParam("c", "maxDelayMs", plays, channel);
            const Rendered atOnce = play(*moved, input);
            EXPECT_FALSE(atOnce.askedForMemory) << "channel " << channel << " at " << plays << " ms";
            EXPECT_EQ(atOnce.allocations, 0);
            moved->setParam("c", "maxDelayMs", asks, channel);
            EXPECT_TRUE(play(*moved, input).askedForMemory) << "channel " << channel << " at " << asks << " ms";
        }
    }
}

// However many other values were written before (names no op reads), the
// value in place is known and the room is made.
TEST(HoldReach, ManyOtherWritesLeaveTheRoomAsItWouldBe) {
    const std::vector<tshost::ParamReach> reach = {{"c", "maxDelayMs", 20, 400}};
    const auto roomAfter = [&](int unread) {
        tshost::GraphRuntime rt;
        build(rt, comb(20, 10));
        {
            const tshost::BuildScope building;
            for (int i = 0; i < unread; ++i) rt.setParam("c", numbered("x", i).c_str(), i);
        }
        rt.settleParams();
        return rt.holdReach(reach, std::size_t{1} << 30);
    };
    EXPECT_GT(roomAfter(0), 0u);
    EXPECT_EQ(roomAfter(1500), roomAfter(0));
}

// Many more values than a queue holds, written while the runtime is built
// (a large overlay): every one reaches its op, the last one written included.
TEST(BuildScope, EveryWriteOfABuildReachesItsOp) {
    tshost::GraphRuntime rt;
    build(rt, comb(20, 10));
    {
        const tshost::BuildScope building;
        for (int i = 0; i < 1000; ++i) rt.setParam("c", ("unused" + std::to_string(i)).c_str(), i);
        rt.setParam("c", "delayMs", 5);
    }
    rt.settleParams();
    EXPECT_EQ(echoAfterClick(rt, 4096), 240);
}

// A size written while a runtime is built and replaced by a later write of
// the same build (a channel's, then every channel's) never reaches its op:
// building takes no more memory at any moment than building with the later
// write alone, not the 10 s line (3.84 MB) the replaced value would take.
TEST(BuildScope, ASizeALaterWriteOfTheBuildReplacesTakesNoMemory) {
    using Written = std::pair<int, double>;  // channel (-1: both), maxDelayMs
    const auto peakOfBuilding = [](const std::vector<Written>& writes) {
        tstest::resetCountedBytes();
        {
            const tstest::CountAllocations counting;
            tshost::GraphRuntime rt;
            build(rt, comb(100, 40));
            const tshost::BuildScope building;
            for (const auto& [channel, ms] : writes) rt.setParam("c", "maxDelayMs", ms, channel);
            rt.settleParams();
        }
        return static_cast<double>(tstest::countedPeakBytes());
    };
    // Within a few bytes of bookkeeping.
    EXPECT_NEAR(peakOfBuilding({{0, 10000}, {-1, 200}}), peakOfBuilding({{-1, 200}}), 1024.0);
}

// Another thread's writes wait in their ramps, however many come before the
// next block: none is lost and none asks for a new runtime. Pitch values wait
// in a queue; one it cannot hold is not silently dropped: the writing thread
// is asked for a new runtime.
TEST(MemoryRequests, AWriteTheQueueCannotHoldAsksTheWritingThreadForANewRuntime) {
    tshost::GraphRuntime rt;
    build(rt, comb(20, 10));
    const tshost::MemoryRequests::Watch watch;
    for (int i = 0; i < 1000; ++i) rt.setParam("c", ("unused" + std::to_string(i)).c_str(), i);
    rt.setParam("c", "delayMs", 5);
    EXPECT_FALSE(watch.raised());
    EXPECT_EQ(echoAfterClick(rt, 4096), 240);
    for (int i = 0; i < 200; ++i) rt.setNoteFreq(100.0 + i);
    EXPECT_FALSE(watch.raised());
    for (int i = 200; i < 400; ++i) rt.setNoteFreq(100.0 + i);
    EXPECT_TRUE(watch.raised());
}

}  // namespace
