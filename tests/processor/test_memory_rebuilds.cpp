// A value that asks a running op for more memory than it holds (a longer comb
// line, a larger transform, room or ring, a longer pitch window), whichever way
// it comes, through both processors: the effect's graph, and the instrument's
// voice graph playing the "Voice" input under a note held from the start.
// - A host slot moving within the range its map gives it plays at once: every
//   build holds what the ranges can ask, and no new engine is ever built.
// - A page move or a values-only push beyond what is held plays within it
//   until a new engine holds it: at the next timer tick in real time, before
//   the next block when the host renders offline.
// - A smaller value plays at once and builds nothing.
// And what the listener and the host rely on around it: engines and memory
// stay bounded through long ramps and through swaps faster than the timer, a
// prepare gives back the old engine before it builds, an offline render is
// the same whatever waits around it and never calls the host, a note held
// across a rebuild keeps sounding, what plays is what a fresh instance given
// the saved state plays, and that state restored again changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ops/sources/userSampleWavetable.h"
#include "plugin/processor/effect_processor.h"
#include "processor/processor_rigs.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using namespace tstest::processor;

// A low rate keeps the long lines and rings quick to render.
constexpr double kRate = 24000.0;
constexpr int kBlock = 256;
constexpr float kClick = 0.25f;
// Past a new engine's 2048-sample fade and a new voice's start.
constexpr int kLead = 4096;
// Moves glide over 12 ms ramps: settled well within this (300 ms).
constexpr int kSettle = 7200;
// The timer's period, in blocks.
constexpr int kTickBlocks = static_cast<int>(kRate / 2) / kBlock;

// ------------------------------------------------------------------ the processors

const auto kProcessors = bothProcessors(kRate, kBlock);

// ------------------------------------------------------------------ the ops

struct Write {
    const char* node;
    const char* param;
    double from, to;
    // The control that moves it: writes of one control move together (one
    // host slot with a target each), as the two sizes of a transform pair
    // must, to keep their frames in step.
    int control = 0;
};

// A graph with the writes' `from` or `to` values.
using GraphOf = std::function<std::string(const std::vector<Write>&, bool useTo)>;

// One op whose memory a parameter sizes, and what a listener hears of it.
struct SizedOp {
    const char* what;
    GraphOf graph;
    std::vector<Write> grow;  // from small settings to larger ones
    // What the grown settings play while the op holds the small ones' memory.
    std::vector<Write> heldGrowth;
    std::function<double(Rig&)> listen;
};

// The "params" of `node`: the `fixed` members, then its writes' `from` (or
// `to`) values.
std::string params(const std::vector<Write>& writes, const char* node, bool useTo, const char* fixed = "") {
    std::string text = std::string("{") + fixed;
    for (const Write& w : writes) {
        if (std::string(w.node) != node) continue;
        if (text.size() > 1) text += ',';
        text += '"';
        text += w.param;
        text += "\":" + std::to_string(useTo ? w.to : w.from);
    }
    return text + "}";
}

// Samples from a click to where it is heard again (the first sample past the
// click above half its level), or -1.
double clickComesBackAfter(Rig& rig, int listenFor) {
    std::vector<float> input(static_cast<size_t>(kLead + listenFor), 0.0f);
    input[kLead] = kClick;
    const std::vector<float> out = rig.play(input);
    for (size_t i = kLead + 1; i < out.size(); ++i)
        if (std::fabs(out[i]) > 0.5f * kClick) return static_cast<double>(i - kLead);
    return -1.0;
}

// Samples from a click to the first sound of it (the direct path of a room),
// half a second after the last one.
double firstSoundAfter(Rig& rig, int listenFor) {
    rig.silence(12000);
    std::vector<float> input(static_cast<size_t>(kLead + listenFor), 0.0f);
    input[kLead] = kClick;
    const std::vector<float> out = rig.play(input);
    for (size_t i = kLead; i < out.size(); ++i)
        if (std::fabs(out[i]) > 1e-4f) return static_cast<double>(i - kLead);
    return -1.0;
}

// Samples from a click recorded into a live grain ring to its sound again,
// played from the ring's oldest end: the ring's length less 257 samples.
// The ring is filled first.
double ringReplaysAfter(Rig& rig, int listenFor) {
    rig.silence(listenFor);
    std::vector<float> input(static_cast<size_t>(kLead + listenFor), 0.0f);
    input[kLead] = kClick;
    const std::vector<float> out = rig.play(input);
    size_t loudest = kLead + 1;
    for (size_t i = kLead + 1; i < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
    return std::fabs(out[loudest]) > 1e-3f ? static_cast<double>(loudest - kLead) : -1.0;
}

// The pitch a tracker reads from a steady 70 Hz tone, in Hz (0: unvoiced).
double trackedPitchOf70Hz(Rig& rig) {
    const auto tone = tstest::sine(6000, 70.0, kRate, 0.2);
    return std::round(rig.play(std::vector<float>(tone.begin(), tone.end())).back() * 100.0 * 10.0) / 10.0;
}

// How many source cycles one played cycle of "userSampleWavetable" holds (32
// over its frame count, as "framePos" 0 reads the first frame): upward zero
// crossings over ten played cycles of 1000 samples, past a new engine's fade.
double sourceCyclesAPlayedCycleHolds(Rig& rig) {
    const std::vector<float> out = rig.silence(kLead + 10000);
    int upward = 0;
    for (size_t i = kLead; i < out.size(); ++i) upward += out[i - 1] < 0.0f && out[i] >= 0.0f;
    return upward / 10.0;
}

// One node "id" of `op` from the input to the output, with `fixed` parameters
// before the written ones.
GraphOf oneNode(const char* id, const char* op, const char* fixed) {
    return [=](const std::vector<Write>& w, bool to) {
        return graph(2, node(id, op, in("in", src(0)), out("out", 1), params(w, id, to, fixed)), src(1));
    };
}

const SizedOp kSizedOps[] = {
    // The delay first: the document's order is not what limits it.
    {"comb line and delay", oneNode("c", "comb", R"("mode":0,"g":1)"),
     {{"c", "delayMs", 10, 300, 0}, {"c", "maxDelayMs", 20, 400, 1}},
     {{"c", "delayMs", 20, 20}, {"c", "maxDelayMs", 20, 20}},
     [](Rig& rig) { return clickComesBackAfter(rig, 8000); }},
    {"fft into ifft",
     [](const std::vector<Write>& w, bool to) {
         return graph(4,
                      node("f", "fft", in("in", src(0)), out("real", 1) + "," + out("imag", 2), params(w, "f", to)) +
                          "," +
                          node("i", "ifft", in("real", src(1)) + "," + in("imag", src(2)), out("out", 3),
                               params(w, "i", to)),
                      src(3));
     },
     {{"f", "size", 1024, 4096}, {"i", "size", 1024, 4096}},
     {{"f", "size", 1024, 1024}, {"i", "size", 1024, 1024}},
     [](Rig& rig) { return clickComesBackAfter(rig, 9000); }},
    // The shortest tail, so that a click has died away before the next.
    {"scattering room", oneNode("s", "SDN", R"("rt60":0.2)"),
     {{"s", "size", 0.5, 2.5}},
     {{"s", "size", 0.5, 0.5}},
     [](Rig& rig) { return firstSoundAfter(rig, 1000); }},
    {"live grain ring", oneNode("g", "grainEngine", R"("position":1,"spray":0,"panSpray":0,"direction":1)"),
     {{"g", "bufSec", 1, 1.5}},
     {{"g", "bufSec", 1, 1}},
     [](Rig& rig) { return ringReplaysAfter(rig, 37000); }},
    {"pitch tracker window",
     [](const std::vector<Write>& w, bool to) {
         // f0 in Hz, scaled down by 100 to stay a signal under full scale.
         return graph(5,
                      node("p", "pyin", in("in", src(0)), out("f0", 1) + "," + out("voicedProb", 2) + "," + out("voicedFlag", 3),
                           params(w, "p", to, R"("f0Min":50,"hopMs":20)")) +
                          "," + node("k", "gain", in("in", src(1)), out("out", 4), R"({"gainDb":-40})"),
                      src(4));
     },
     {{"p", "windowMs", 10, 40}},
     {{"p", "windowMs", 10, 10}},
     [](Rig& rig) { return trackedPitchOf70Hz(rig); }},
    {"wavetable frames",
     [](const std::vector<Write>& w, bool to) {
         // Kept for the run, so that the source every instance shares is made
         // once rather than at each engine's build.
         static const kelm::ops::UserSampleWavetableOp_Rt sharesTheSource(kRate);
         return graph(2, node("w", "userSampleWavetable", "", out("out", 1), params(w, "w", to, R"("freq":24)")),
                      src(1));
     },
     {{"w", "frameCount", 4, 32}},
     {{"w", "frameCount", 4, 4}},
     sourceCyclesAPlayedCycleHolds},
};

// ------------------------------------------------------------------ the ways a value arrives

std::vector<Write> shrunk(std::vector<Write> writes) {
    for (Write& w : writes) std::swap(w.from, w.to);
    return writes;
}

// Slot c drives the writes of control c from their `from` values (slot value
// 0) to their `to` values (1), each through a target on every channel of
// `channels` (-1: all of them); returns how many slots there are.
int mapASlotToEachControl(Rig& rig, const std::vector<Write>& writes, const std::vector<int>& channels) {
    int slots = 0;
    for (const Write& w : writes) slots = std::max(slots, w.control + 1);
    std::string map = "[";
    for (int slot = 0; slot < slots; ++slot) {
        std::string targets;
        for (const Write& w : writes)
            for (const int ch : channels)
                if (w.control == slot)
                    targets += std::string(targets.empty() ? "" : ",") + R"({"node":")" + w.node +
                               R"(","param":")" + w.param + R"(","lo":)" + std::to_string(w.from) + R"(,"hi":)" +
                               std::to_string(w.to) + R"(,"ch":)" + std::to_string(ch) + "}";
        map += std::string(slot ? "," : "") + R"({"slot":)" + std::to_string(slot) + R"(,"targets":[)" + targets + "]}";
    }
    rig.setMap(map + "]");
    return slots;
}

int slotCount(const std::vector<Write>& writes) {
    int slots = 0;
    for (const Write& w : writes) slots = std::max(slots, w.control + 1);
    return slots;
}

struct Path {
    const char* what;
    // Host slots moving within the ranges their map, set before the build,
    // gives them, through targets on these channels (-1: all); none for a
    // path without slots.
    std::vector<int> slotChannels;
    // Sends the writes' `to` values to a rig playing the graph at their `from` values.
    std::function<void(Rig&, const SizedOp&, const std::vector<Write>&)> send;
};

void moveEverySlot(Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
    for (int slot = 0; slot < slotCount(writes); ++slot) rig.hostMove(slot, 1.0f);
}

// What is heard is the left channel: a target on it alone moves all of it.
const Path kPaths[] = {
    {"host slots within their range", {-1}, moveEverySlot},
    {"host slots within their range, moved in the other order", {-1},
     [](Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
         for (int slot = slotCount(writes); slot-- > 0;) {
             rig.hostMove(slot, 1.0f);
             rig.silence(kBlock);  // each move in a block of its own
         }
     }},
    {"host slots within their range on the left channel alone", {0}, moveEverySlot},
    {"host slots within their range, each through a target on each channel", {0, 1}, moveEverySlot},
    {"page moves", {},
     [](Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
         for (const Write& w : writes) rig.pageMove(w.node, w.param, w.to);
     }},
    {"a page push of values only", {},
     [](Rig& rig, const SizedOp& op, const std::vector<Write>& writes) {
         const void* running = rig.engine();
         ASSERT_TRUE(rig.load(op.graph(writes, true)));
         ASSERT_EQ(rig.engine(), running) << "the push was not applied in place";
     }},
};

// What a fresh engine built with the settings plays.
double heardFromADocument(const ProcessorKind& processor, const SizedOp& op, const std::vector<Write>& writes, bool useTo) {
    const auto rig = processor.make();
    EXPECT_TRUE(rig->load(op.graph(writes, useTo)));
    return op.listen(*rig);
}

class MemoryRebuilds : public testing::TestWithParam<std::tuple<int, int>> {
protected:
    const ProcessorKind& processor() const { return kProcessors[std::get<0>(GetParam())]; }
    const SizedOp& op() const { return kSizedOps[std::get<1>(GetParam())]; }
};

TEST_P(MemoryRebuilds, SlotsPlayAtOnceWithinTheirRangeAndOtherGrowthPlaysAtTheNextTickOrOfflineAtTheNextBlock) {
    const double small = heardFromADocument(processor(), op(), op().grow, false);
    const double large = heardFromADocument(processor(), op(), op().grow, true);
    const double held = heardFromADocument(processor(), op(), op().heldGrowth, true);
    ASSERT_NE(small, large);
    for (const bool offline : {false, true})
        for (const bool growing : {true, false})
            for (const Path& path : kPaths) {
                SCOPED_TRACE(std::string(offline ? "offline, " : "real time, ") + (growing ? "growing" : "shrinking") +
                             " by " + path.what);
                const std::vector<Write> writes = growing ? op().grow : shrunk(op().grow);
                const bool withinRange = !path.slotChannels.empty();
                const auto rig = processor().make();
                rig->offline = offline;
                if (withinRange) mapASlotToEachControl(*rig, writes, path.slotChannels);
                ASSERT_TRUE(rig->load(op().graph(writes, false)));
                EXPECT_EQ(op().listen(*rig), growing ? small : large);
                const void* built = rig->engine();

                tstest::resetCountedAllocations();
                path.send(*rig, op(), writes);
                rig->silence(kSettle);
                // Within a range, or shrinking, nothing needs a new engine; offline, growth gets one at once.
                const bool rebuilt = growing && !withinRange;
                const double atOnce = !growing ? small : withinRange || offline ? large : held;
                EXPECT_EQ(op().listen(*rig), atOnce) << "at once";
                EXPECT_EQ(rig->engine() != built, rebuilt && offline) << "a new engine before the tick";
                if (!(rebuilt && offline)) {
                    EXPECT_EQ(tstest::countedAllocations(), 0) << "allocations on the audio thread";
                }

                const void* beforeTick = rig->engine();
                rig->tick();
                EXPECT_EQ(rig->engine() != beforeTick, rebuilt && !offline) << "a new engine at the tick";
                rig->tick();
                EXPECT_EQ(op().listen(*rig), growing ? large : small) << "after the tick";
            }
}

INSTANTIATE_TEST_SUITE_P(BothProcessors, MemoryRebuilds,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kProcessors))),
                                          testing::Range(0, static_cast<int>(std::size(kSizedOps)))),
                         [](const auto& info) {
                             std::string name = std::string(kProcessors[std::get<0>(info.param)].what) + "_" +
                                                kSizedOps[std::get<1>(info.param)].what;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

const std::string kComb = graph(
    2, node("c", "comb", in("in", src(0)), out("out", 1), R"({"mode":0,"g":1,"maxDelayMs":20,"delayMs":10})"), src(1));

// A map set while an engine plays asks for a new engine that holds its
// ranges, on every channel or on the one its targets name: at the next tick,
// or offline before the next block. From then on the slots play at once. A
// map whose ranges the running engine holds asks for nothing: the right
// channel's ranges are held by room for every channel, not by the left's.
// All the same after the page moved 200 names no op reads.
TEST(MemoryRebuildsOfTheProcessors, AMapSetWhilePlayingGetsAnEngineThatHoldsItsRanges) {
    const auto map = [](int ch) {
        const std::string on = R"(,"ch":)" + std::to_string(ch) + "}]}";
        return R"([{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":20,"hi":400)" + on +
               R"(,{"slot":1,"targets":[{"node":"c","param":"delayMs","lo":0,"hi":300)" + on + "]";
    };
    for (const ProcessorKind& processor : kProcessors)
        for (const bool offline : {false, true})
            for (const int ch : {-1, 0})
                for (const int unread : {0, 200}) {
                    SCOPED_TRACE(std::string(processor.what) + (offline ? ", offline" : ", real time") + ", channel " +
                                 std::to_string(ch) + ", after " + std::to_string(unread) + " unread page moves");
                    const auto rig = processor.make();
                    rig->offline = offline;
                    ASSERT_TRUE(rig->load(kComb));
                    for (int i = 0; i < unread; ++i) rig->pageMove("c", numbered("x", i), i);
                    rig->silence(kBlock);
                    const void* built = rig->engine();
                    rig->setMap(map(ch));
                    rig->silence(kBlock);
                    EXPECT_EQ(rig->engine() != built, offline) << "before the tick";
                    rig->tick();
                    EXPECT_NE(rig->engine(), built);
                    const void* holding = rig->engine();
                    rig->hostMove(0, 1.0f);
                    rig->hostMove(1, 1.0f);
                    EXPECT_EQ(clickComesBackAfter(*rig, 8000), 0.3 * kRate);
                    rig->tick();
                    EXPECT_EQ(rig->engine(), holding);

                    rig->setMap(map(1));
                    rig->silence(kBlock);
                    rig->tick();
                    EXPECT_EQ(rig->engine() != holding, ch == 0) << "the right channel's ranges";
                }
}

// A delay beyond the op's default line, listed before the maximum that
// holds it: what is built is what the document asks, in either order.
TEST(MemoryRebuildsOfTheProcessors, TheOrderOfADocumentsMembersDoesNotChangeTheSound) {
    for (const ProcessorKind& processor : kProcessors)
        for (const char* params : {R"({"mode":0,"g":1,"delayMs":1500,"maxDelayMs":2000})",
                                   R"({"mode":0,"g":1,"maxDelayMs":2000,"delayMs":1500})"}) {
            SCOPED_TRACE(std::string(processor.what) + ", " + params);
            const auto rig = processor.make();
            ASSERT_TRUE(rig->load(graph(2, node("c", "comb", in("in", src(0)), out("out", 1), params), src(1))));
            EXPECT_EQ(clickComesBackAfter(*rig, 37000), 1.5 * kRate);
        }
}

// The fft pair's latency is the host's to know: a new engine reports it, and
// so does one that holds a slot's range (the size in use decides it).
TEST(MemoryRebuildsOfTheProcessors, TheNewEngineReportsTheLatencyOfTheSizeInUse) {
    const SizedOp& pair = kSizedOps[1];
    for (const ProcessorKind& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const auto rig = processor.make();
        mapASlotToEachControl(*rig, pair.grow, {-1});
        ASSERT_TRUE(rig->load(pair.graph(pair.grow, false)));
        EXPECT_EQ(rig->latency(), 2048) << "room for 4096 held, 1024 in use";
        for (const Write& w : pair.grow) rig->pageMove(w.node, w.param, w.to * 2);
        rig->silence(kSettle);
        rig->tick();
        EXPECT_EQ(rig->latency(), 16384);
    }
}

// ------------------------------------------------------------------ long ramps

// 30 s ramps of a size: the effect's comb maximum from 20 ms to 10 s, and the
// instrument's room (SDN "size") from 0.3 to 3 in every voice. By a host slot
// within its range, the first build holds the whole range, and nothing is
// built or taken during the ramp. By page moves beyond what is held (one
// every 430 ms): a new engine at the next tick in real time, before the next
// block offline; never more alive than the running engine and the one fading
// out, and never more heap than three engines at the top of the ramp hold.
struct Ramp {
    const char* what;
    int processor;
    std::string graph;
    const char* node;
    const char* param;
    double from, to;
};

TEST(MemoryRebuildsOfTheProcessors, EnginesAndHeapStayBoundedThroughA30SecondRamp) {
    constexpr int kRampBlocks = static_cast<int>(30 * kRate) / kBlock;
    constexpr int kMoveBlocks = 40;
    const Ramp ramps[] = {
        {"the effect's comb maximum", 0, kComb, "c", "maxDelayMs", 20, 10000},
        {"the instrument's room size", 1,
         graph(2, node("s", "SDN", in("in", src(0)), out("out", 1), R"({"rt60":0.2,"size":0.3})"), src(1)), "s", "size",
         0.3, 3},
    };
    for (const Ramp& r : ramps) {
        const ProcessorKind& processor = kProcessors[r.processor];
        const auto atTop = [&](double value) {
            const auto rig = processor.make();
            return tstest::bytesKeptBy([&] {
                rig->load(r.graph);
                rig->pageMove(r.node, r.param, value);
                rig->silence(kBlock);
                rig->tick();
            });
        }(r.to);
        const std::string map = std::string(R"([{"slot":0,"targets":[{"node":")") + r.node + R"(","param":")" + r.param +
                                R"(","lo":)" + std::to_string(r.from) + R"(,"hi":)" + std::to_string(r.to) + "}]}]";
        for (const bool bySlot : {true, false})
            for (const bool offline : {false, true}) {
                SCOPED_TRACE(std::string(r.what) + (bySlot ? " by a host slot" : " by page moves") +
                             (offline ? ", offline" : ", real time"));
                const auto rig = processor.make();
                rig->offline = offline;
                if (bySlot) rig->setMap(map);
                ASSERT_TRUE(rig->load(r.graph));
                int engines = 0, mostAlive = 0;
                long long mostHeap = 0;
                const void* last = rig->engine();
                tstest::resetCountedBytes();
                for (int b = 0; b < kRampBlocks; ++b) {
                    const double v = static_cast<double>(b + 1) / kRampBlocks;
                    tstest::CountAllocations counting;
                    if (bySlot)
                        rig->hostMove(0, static_cast<float>(v));
                    else if (b % kMoveBlocks == 0)
                        rig->pageMove(r.node, r.param, r.from + (r.to - r.from) * v);
                    rig->silence(kBlock);
                    if ((b + 1) % kTickBlocks == 0) rig->tick();
                    if (rig->engine() != last) ++engines;
                    last = rig->engine();
                    mostAlive = std::max(mostAlive, rig->enginesAlive());
                    mostHeap = std::max(mostHeap, tstest::countedBytes());
                }
                if (bySlot) {
                    EXPECT_EQ(engines, 0);
                    EXPECT_LE(mostHeap, 0) << "heap taken during the ramp";
                } else {
                    EXPECT_GE(engines, offline ? kRampBlocks / kMoveBlocks - 1 : kRampBlocks / kTickBlocks - 1);
                    EXPECT_LE(mostAlive, 2) << "the running engine and the one fading out";
                    EXPECT_LE(mostHeap, 3 * atTop);
                }
                rig->tick();
                rig->silence(kSettle);
                rig->tick();
                EXPECT_EQ(rig->enginesAlive(), 1);
            }
    }
}

// ------------------------------------------------------------------ ramps past the room

// The instrument's voice comb "maxDelayMs", driven by host slot 0 over
// 20..10000 ms: at 48 kHz, 10 s lines in every voice pass the room's bound,
// so no build holds the whole range. The slot sweeps it in 2 s with a note
// held, through one target on every channel, or one on each. Each engine
// built because the value passed what was held takes room ahead of it, up to
// twice its line: offline the sweep costs a new engine each time the line
// doubles (log2(10000 / 127) is 6.3), not one per block, and in real time
// one at a tick. A target on the left channel alone asks half the memory:
// room for its whole range, or an engine each time it doubles. A second slot
// on the left channel, ramping down while slot 0 ramps up, each slot moving
// in turns a block at a time: the left channel plays each slot's value in
// turn, and an engine holds both, so the turns build no more. Else the note ends
// at the level an engine built at the top plays, nothing is non-finite, only
// the running engine and the one fading out live, and the heap never holds
// more than three engines at the top of the range.
TEST(RampsPastTheRoom, ASlotSweepingARangeWithoutRoomBuildsAnEngineEachTimeItsMemoryDoubles) {
    constexpr double kRate48 = 48000.0;
    constexpr int kBlock48 = 512;
    constexpr int kRampBlocks = static_cast<int>(2 * kRate48) / kBlock48;
    constexpr int kTick48 = static_cast<int>(kRate48 / 2) / kBlock48;
    const auto voice = [](double maxDelayMs) {
        return graph(3,
                     node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                         node("c", "comb", in("in", src(1)), out("out", 2),
                              R"({"mode":0,"g":0.5,"delayMs":5,"maxDelayMs":)" + std::to_string(maxDelayMs) + "}"),
                     src(2), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
    };
    struct Session {
        RecordingHostSide host;
        tshost::InstrumentProcessor p{host};
        tshost::AudioBuffer buffer{2, kBlock48};
        tshost::MidiEventList midi;
        std::vector<float> out;

        Session(const std::string& doc, const std::string& map, float slot) {
            host.pending = &p.pendingSlots();
            EXPECT_TRUE(p.prepare(kRate48, kBlock48, 2));
            p.setAutoMapJson(map);
            host.move(0, slot);
            EXPECT_TRUE(p.loadPcofText(doc)) << p.lastBuildError();
        }
        // One block, the note held from the first.
        void block(bool offline) {
            const tshost::AudioBlock b = buffer.block(kBlock48);
            b.clear();
            midi.clear();
            if (out.empty()) midi.add(tshost::MidiEvent::noteOn(0, 0, 69, 1.0f));
            p.processBlock(b, nullptr, nullptr, midi, 0.0, offline);
            out.insert(out.end(), b.channel(0), b.channel(0) + kBlock48);
        }
        double endDb() const { return tstest::rmsDb(out, out.size() - 4800); }
    };
    const auto target = [](int ch) {
        return R"({"node":"c","param":"maxDelayMs","lo":20,"hi":10000,"ch":)" + std::to_string(ch) + "}";
    };
    const auto map = [](const std::string& targets) { return R"([{"slot":0,"targets":[)" + targets + "]}]"; };
    struct Sweep {
        const char* what;
        std::string map;
        int fewestOffline, mostOffline;  // engines built offline
        bool turns = false;              // slot 1 ramps down, the slots moving in turns
    };
    const Sweep sweeps[] = {
        {"every channel", map(target(-1)), 6, 7},
        {"each channel through a target of its own", map(target(0) + "," + target(1)), 6, 7},
        {"the left channel alone", map(target(0)), 0, 7},
        {"every channel, and slot 1 on the left channel in turns",
         R"([{"slot":0,"targets":[)" + target(-1) + R"(]},{"slot":1,"targets":[)" + target(0) + "]}]", 0, 7, true},
    };
    constexpr int kBlocks = kRampBlocks + 2 * kTick48;
    std::unique_ptr<Session> top;
    const long long atTop =
        tstest::bytesKeptBy([&] { top = std::make_unique<Session>(voice(10000), sweeps[0].map, 1.0f); });
    for (int b = 0; b < kBlocks; ++b) top->block(false);

    for (const Sweep& sweep : sweeps)
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string(sweep.what) + (offline ? ", offline" : ", real time"));
            Session ramp(voice(20), sweep.map, 0.0f);
            int engines = 0, mostAlive = 0;
            long long mostHeap = 0;
            const void* last = ramp.p.currentEngine();
            tstest::resetCountedBytes();
            for (int b = 0; b < kBlocks; ++b) {
                tstest::CountAllocations counting;
                if (!sweep.turns)
                    ramp.host.move(0, std::min(1.0f, static_cast<float>(b + 1) / kRampBlocks));
                else if (b % 2 == 0)
                    ramp.host.move(0, std::min(1.0f, static_cast<float>(b) / kRampBlocks));
                else
                    ramp.host.move(1, std::max(0.0f, 1.0f - static_cast<float>(b) / kRampBlocks));
                ramp.block(offline);
                if ((b + 1) % kTick48 == 0) ramp.p.timerTick();
                engines += ramp.p.currentEngine() != last;
                last = ramp.p.currentEngine();
                mostAlive = std::max(mostAlive, ramp.p.retiredEngineCount() + 1);
                mostHeap = std::max(mostHeap, tstest::countedBytes());
            }
            if (offline) {
                EXPECT_GE(engines, sweep.fewestOffline) << "an engine holds at most twice what its value asks";
                EXPECT_LE(engines, sweep.mostOffline);
            } else {
                EXPECT_LE(engines, kRampBlocks / kTick48);
            }
            EXPECT_LE(mostAlive, 2) << "the running engine and the one fading out";
            EXPECT_LE(mostHeap, 3 * atTop);
            EXPECT_TRUE(tstest::allFinite(ramp.out));
            // In turns the left channel's line changes size, and starts again, at every block.
            if (!sweep.turns) {
                EXPECT_NEAR(ramp.endDb(), top->endDb(), 0.5) << "the note at the level an engine built at the top plays";
            }
        }
}

// ------------------------------------------------------------------ offline renders

// One offline session: a comb whose maximum a slot ramps within its range,
// page moves beyond it and a values-only push, over noise; a "drift" and a
// "circuitChaos" wobble the delay, seeded at every build. `around` runs
// beside it (another thread's timer and page polls); `before` runs first on
// this thread (other engines built in the process).
std::vector<float> offlineSession(const ProcessorKind& processor, const std::function<void(Rig&, std::atomic<bool>&)>& around,
                                  const std::function<void()>& before) {
    before();
    const auto rig = processor.make();
    rig->offline = true;
    const auto doc = [](double delayMs) {
        return graph(4,
                     node("d", "drift", "", out("drift", 1), R"({"rate":5,"depth":1})") + "," +
                         node("x", "circuitChaos", "", out("out", 2), R"({"flutterDepth":1})") + "," +
                         node("c", "comb", in("in", src(0)), out("out", 3),
                              R"({"mode":1,"g":0.6,"maxDelayMs":50,"delayMs":)" + std::to_string(delayMs) + "}"),
                     src(3) + "," + src(1) + "," + src(2));
    };
    rig->setMap(R"([{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":50,"hi":400}]}])");
    EXPECT_TRUE(rig->load(doc(20)));
    std::atomic<bool> done{false};
    std::thread beside([&] { around(*rig, done); });
    std::vector<float> out;
    uint32_t noise = 1;
    for (int b = 0; b < 300; ++b) {
        if (b < 100) rig->hostMove(0, static_cast<float>(b) / 100.0f);
        if (b == 120) rig->pageMove("c", "maxDelayMs", 900);
        if (b == 121) rig->pageMove("c", "delayMs", 700);
        if (b == 200) {
            EXPECT_TRUE(rig->load(doc(30)));
        }
        std::vector<float> input(kBlock);
        for (float& x : input) x = static_cast<float>((noise = noise * 1664525u + 1013904223u) >> 8) * 0x1p-24f - 0.5f;
        const std::vector<float> block = rig->play(input);
        out.insert(out.end(), block.begin(), block.end());
    }
    done = true;
    beside.join();
    return out;
}

TEST(OfflineRenders, TheSameRenderIsBitIdenticalWhateverWaitsAndBuildsAroundIt) {
    for (const ProcessorKind& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const std::vector<float> plain =
            offlineSession(processor, [](Rig&, std::atomic<bool>&) {}, [] {});
        const std::vector<float> busy = offlineSession(
            processor,
            [](Rig& rig, std::atomic<bool>& done) {
                // The timer ticks and the page polls the slots as fast as they can.
                while (!done) {
                    rig.tick();
                    rig.autoValues();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            },
            [&] {
                // Engines with the same seeded ops built before, in this process and on this thread.
                const auto other = processor.make();
                other->load(graph(2, node("d", "drift", "", out("drift", 1)), src(1)));
            });
        ASSERT_EQ(plain.size(), busy.size());
        size_t differ = 0;
        for (size_t i = 0; i < plain.size(); ++i) differ += plain[i] != busy[i];
        EXPECT_EQ(differ, 0u) << "samples that differ";
        EXPECT_TRUE(tstest::allFinite(plain));
    }
}

// ------------------------------------------------------------------ held notes

// The instrument's voices play a sine at the note's pitch through a comb,
// C4 held by its key and G4 by the pedal. A page move past the comb's line
// gets a new engine (at the tick in real time, before the next block
// offline), and both notes sound on in it at their level: through the 2048-
// sample crossfade (equal power: the new voices start at another phase) the
// sound stays within what opposite phases allow, and after it each note is
// within 0.5 dB of where it was. Released after the rebuild, both end in the
// new engine.
TEST(HeldNotesAcrossARebuild, KeysAndThePedalKeepSoundingAtTheirLevel) {
    constexpr double kRate48 = 48000.0;
    constexpr double kC4 = 261.6256, kG4 = 391.9954;
    const std::string voice = graph(
        4,
        node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
            node("c", "comb", in("in", src(1)), out("out", 2), R"({"mode":0,"g":0.5,"delayMs":5,"maxDelayMs":20})") +
            "," + node("k", "gain", in("in", src(2)), out("out", 3), R"({"gainDb":-20})"),
        src(3), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        RecordingHostSide host;
        tshost::InstrumentProcessor p{host};
        host.pending = &p.pendingSlots();
        ASSERT_TRUE(p.prepare(kRate48, kBlock, 2));
        ASSERT_TRUE(p.loadPcofText(voice)) << p.lastBuildError();
        tshost::AudioBuffer buffer(2, kBlock);
        tshost::MidiEventList midi;
        std::vector<float> out;
        const auto render = [&](int blocks, const std::vector<tshost::MidiEvent>& events = {}) {
            for (int b = 0; b < blocks; ++b) {
                const tshost::AudioBlock block = buffer.block(kBlock);
                block.clear();
                midi.clear();
                if (b == 0)
                    for (const tshost::MidiEvent& e : events) midi.add(e);
                p.processBlock(block, nullptr, nullptr, midi, 0.0, offline);
                out.insert(out.end(), block.channel(0), block.channel(0) + kBlock);
            }
        };
        render(94, {tshost::MidiEvent::noteOn(0, 0, 60, 1.0f), tshost::MidiEvent::noteOn(0, 0, 67, 1.0f),
                    tshost::MidiEvent::controller(0, 0, 64, 127), tshost::MidiEvent::noteOff(10, 0, 67, 0.0f)});
        const size_t beforeFrom = out.size() - 4800;
        const double c4 = tstest::magnitudeAt(out, kC4, kRate48, beforeFrom, out.size());
        const double g4 = tstest::magnitudeAt(out, kG4, kRate48, beforeFrom, out.size());
        ASSERT_GT(c4, 0.01);
        ASSERT_GT(g4, 0.01);

        const void* running = p.currentEngine();
        p.setNodeParam("c", "maxDelayMs", 2000, -1);
        render(1);
        if (!offline) p.timerTick();
        const size_t swap = out.size();
        render(94);
        ASSERT_NE(p.currentEngine(), running) << "a new engine";
        // Through the crossfade, as loud as the two engines' phases allow:
        // at worst (opposite phases) 4.4 dB down over the fade.
        const size_t fadeEnd = swap + tshost::kEngineFadeSamples;
        EXPECT_GT(tstest::rmsDb(out, swap, fadeEnd) - tstest::rmsDb(out, beforeFrom, swap - kBlock), -4.5)
            << "through the crossfade";
        for (const auto& [freq, level] : {std::pair{kC4, c4}, std::pair{kG4, g4}}) {
            SCOPED_TRACE(freq);
            EXPECT_NEAR(tstest::toDb(tstest::magnitudeAt(out, freq, kRate48, out.size() - 4800, out.size()) / level),
                        0.0, 0.5)
                << "after it";
        }

        render(94, {tshost::MidiEvent::controller(0, 0, 64, 0), tshost::MidiEvent::noteOff(0, 0, 60, 0.0f)});
        EXPECT_LT(tstest::peakAbs(out, out.size() - 4800), 1e-4) << "released in the new engine";
    }
}

// ------------------------------------------------------------------ what plays is what is saved

// The echoes of a click through comb "c" (delay 10 ms): the first and the
// second, relative to the click. A feedback comb at g gives (g, g^2), a
// feed-forward one (g, 0).
struct Echoes {
    double first = 0.0, second = 0.0;
};

Echoes echoesOf(Rig& rig) {
    constexpr int kDelay = static_cast<int>(kRate / 100);
    rig.silence(kSettle);
    std::vector<float> input(static_cast<size_t>(kLead + 3 * kDelay), 0.0f);
    input[kLead] = kClick;
    const std::vector<float> out = rig.play(input);
    return {out[kLead + kDelay] / kClick, out[kLead + 2 * kDelay] / kClick};
}

std::string combWith(const std::string& members) {
    return graph(2, R"({"id":"c","op":"comb","inputs":[)" + in("in", src(0)) + R"(],"outputs":[)" + out("out", 1) +
                        "]," + members + "}",
                 src(1));
}

struct Row {
    const char* what;
    std::string document;
    std::function<void(Rig&)> moves;
    Echoes heard;
};

TEST(WhatPlaysIsWhatIsSaved, EveryPathPlaysWhatAFreshInstanceGivenTheSavedStatePlays) {
    // Slot 0 drives "g" to 0.2.
    const auto slotDrivesG = [](Rig& rig) {
        rig.setMap(R"([{"slot":0,"targets":[{"node":"c","param":"g","lo":0,"hi":0.4}]}])");
        rig.hostMove(0, 0.5f);
        rig.silence(kSettle);
    };
    const std::vector<Row> rows = {
        {"a values-only push of a boolean", combWith(R"("params":{"mode":true,"g":0.5,"delayMs":10})"),
         [](Rig& rig) { ASSERT_TRUE(rig.load(combWith(R"("params":{"mode":false,"g":0.5,"delayMs":10})"))); },
         {0.5, 0.0}},
        {"a page move of a value the document leaves out, then a values-only push",
         combWith(R"("params":{"delayMs":12})"),
         [](Rig& rig) {
             rig.pageMove("c", "g", 0.2);
             ASSERT_TRUE(rig.load(combWith(R"("params":{"delayMs":10})")));
         },
         {0.2, 0.04}},
        {"a slot drives a value, then the map leaves the slot out", combWith(R"("params":{"delayMs":10})"),
         [&](Rig& rig) {
             slotDrivesG(rig);
             rig.setMap("[]");
         },
         {0.2, 0.04}},
        {"a page move of a value a slot drives", combWith(R"("params":{"delayMs":10})"),
         [&](Rig& rig) {
             slotDrivesG(rig);
             rig.pageMove("c", "g", 0.9);
         },
         {0.2, 0.04}},
        {"\"paramSet\" beside \"params\": a push that changes only \"params\"",
         combWith(R"("params":{"g":0.2},"paramSet":[{"k":"g","v":0.5},{"k":"delayMs","v":10}])"),
         [](Rig& rig) {
             ASSERT_TRUE(rig.load(combWith(R"("params":{"g":0.9},"paramSet":[{"k":"g","v":0.5},{"k":"delayMs","v":10}])")));
         },
         {0.5, 0.25}},
        {"\"paramSet\" beside \"params\": a push that changes \"paramSet\"",
         combWith(R"("params":{"g":0.2},"paramSet":[{"k":"g","v":0.5},{"k":"delayMs","v":10}])"),
         [](Rig& rig) {
             ASSERT_TRUE(rig.load(combWith(R"("params":{"g":0.2},"paramSet":[{"k":"g","v":0.3},{"k":"delayMs","v":10}])")));
         },
         {0.3, 0.09}},
        {"more page moves of values the document leaves out than a queue holds, then one it uses",
         combWith(R"("params":{"delayMs":10})"),
         [](Rig& rig) {
             for (int i = 0; i < 300; ++i) rig.pageMove("c", "unused" + std::to_string(i), i);
             rig.pageMove("c", "g", 0.2);
         },
         {0.2, 0.04}},
    };
    for (const ProcessorKind& processor : kProcessors)
        for (const bool offline : {false, true})
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(processor.what) + (offline ? ", offline: " : ", real time: ") + row.what);
                const auto rig = processor.make();
                rig->offline = offline;
                ASSERT_TRUE(rig->load(row.document));
                rig->silence(kBlock);
                row.moves(*rig);
                rig->tick();
                const Echoes live = echoesOf(*rig);
                EXPECT_NEAR(live.first, row.heard.first, 1e-4);
                EXPECT_NEAR(live.second, row.heard.second, 1e-4);
                rig->tick();
                rig->tick();
                const Echoes later = echoesOf(*rig);
                EXPECT_NEAR(later.first, live.first, 1e-6) << "after the next ticks";
                EXPECT_NEAR(later.second, live.second, 1e-6) << "after the next ticks";

                const auto fresh = processor.make();
                fresh->restore(rig->state());
                const Echoes saved = echoesOf(*fresh);
                EXPECT_NEAR(saved.first, live.first, 1e-6) << "a fresh instance given the saved state";
                EXPECT_NEAR(saved.second, live.second, 1e-6) << "a fresh instance given the saved state";
            }
}

// ------------------------------------------------------------------ engines alive at any rate of swaps

// A 1 s comb line in the effect's graph and in every voice's: engines heavy
// enough to be told apart on the heap. Each shape has its own node id, so
// each is another document, built in full.
std::string heavyDocument(int shape) {
    return graph(2,
                 node(numbered("c", shape), "comb", in("in", src(0)), out("out", 1),
                      R"({"mode":0,"g":0.5,"maxDelayMs":1000,"delayMs":10})"),
                 src(1));
}

// Page pushes of other documents and restores of saved states, 8 of each,
// two blocks apart and with no tick (a host opening a session, a preset
// browser stepped through), in real time and offline: between swaps only the
// running engine and the one fading out are alive, and the heap never holds
// more than three engines (with the one being built). A saved state restored
// again while it plays builds nothing.
TEST(EnginesAlive, SwapsFasterThanTheTimerKeepAtMostThreeEngines) {
    struct Way {
        const char* what;
        std::function<void(Rig&, int step, const std::vector<std::string>& states)> swap;
        int builds;
    };
    const Way ways[] = {
        {"page pushes of other documents",
         [](Rig& rig, int step, const std::vector<std::string>&) { ASSERT_TRUE(rig.load(heavyDocument(step))); }, 8},
        {"restores of two saved states in turn",
         [](Rig& rig, int step, const std::vector<std::string>& states) { rig.restore(states[step % 2]); }, 8},
        {"restores of one saved state",
         [](Rig& rig, int, const std::vector<std::string>& states) { rig.restore(states[0]); }, 1},
    };
    for (const ProcessorKind& processor : kProcessors) {
        std::vector<std::string> states;
        for (const int shape : {100, 200}) {
            const auto saved = processor.make();
            saved->load(heavyDocument(shape));
            states.push_back(saved->state());
        }
        for (const bool offline : {false, true})
            for (const Way& way : ways) {
                SCOPED_TRACE(std::string(processor.what) + (offline ? ", offline, " : ", real time, ") + way.what);
                const auto rig = processor.make();
                rig->offline = offline;
                tstest::resetCountedBytes();
                const tstest::CountAllocations counting;
                ASSERT_TRUE(rig->load(heavyDocument(0)));
                rig->silence(2 * kBlock);
                const long long oneEngine = tstest::countedBytes();
                tstest::resetPeakCountedBytes();
                int builds = 0;
                for (int step = 1; step <= 8; ++step) {
                    const void* running = rig->engine();
                    way.swap(*rig, step, states);
                    builds += rig->engine() != running;
                    rig->silence(2 * kBlock);
                    EXPECT_LE(rig->enginesAlive(), 2) << "after swap " << step;
                }
                EXPECT_EQ(builds, way.builds);
                EXPECT_LE(tstest::countedPeakBytes(), 7 * oneEngine / 2)
                    << "one engine holds " << oneEngine << " bytes";
            }
    }
}

// Five prepares with no block between keep nothing but the running engine.
// Each gives back what the replaced engine and its room for the slots'
// ranges held before it builds the new one: the heap through a prepare never
// holds much more than the one engine with its room.
TEST(EnginesAlive, APrepareGivesBackTheReplacedEngineBeforeItBuilds) {
    for (const ProcessorKind& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const auto rig = processor.make();
        rig->setMap(R"([{"slot":0,"targets":[{"node":"c0","param":"maxDelayMs","lo":10,"hi":2000}]}])");
        tstest::resetCountedBytes();
        const tstest::CountAllocations counting;
        ASSERT_TRUE(rig->load(heavyDocument(0)));
        rig->silence(2 * kBlock);
        const long long withRoom = tstest::countedBytes();
        for (int i = 0; i < 5; ++i) {
            const long long before = tstest::countedBytes();
            tstest::resetPeakCountedBytes();
            rig->prepare();
            EXPECT_LE(tstest::countedPeakBytes() - before, withRoom / 4)
                << "prepare " << i << ": one engine with its room holds " << withRoom << " bytes";
            EXPECT_EQ(rig->enginesAlive(), 1) << "prepare " << i;
        }
    }
}

// ------------------------------------------------------------------ a state the processor holds

// The host sets the state it has just read, while a note is held (the
// instrument) and input plays through a comb: nothing is built, nothing
// fades, and the output goes on sample for sample as that of an instance the
// host left alone; in real time and offline. A state that differs anywhere
// is restored in full.
TEST(TheRunningState, RestoredAgainChangesNothing) {
    const std::string document = graph(
        2, node("c", "comb", in("in", src(0)), out("out", 1), R"({"mode":1,"g":0.5,"maxDelayMs":50,"delayMs":10})"),
        src(1));
    const auto tone = tstest::sine(4096, 220.0, kRate, 0.25);
    const std::vector<float> input(tone.begin(), tone.end());
    for (const ProcessorKind& processor : kProcessors)
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string(processor.what) + (offline ? ", offline" : ", real time"));
            std::vector<std::unique_ptr<Rig>> rigs;
            for (int i = 0; i < 2; ++i) {
                rigs.push_back(processor.make());
                Rig& rig = *rigs.back();
                rig.offline = offline;
                rig.setMap(R"([{"slot":0,"targets":[{"node":"c","param":"g","lo":0,"hi":0.8}]}])");
                ASSERT_TRUE(rig.load(document));
                rig.pageMove("c", "delayMs", 12);
                rig.hostMove(0, 0.75f);
                rig.play(input);
            }
            Rig& restored = *rigs[0];
            Rig& alone = *rigs[1];
            const void* running = restored.engine();
            restored.restore(restored.state());
            EXPECT_EQ(restored.engine(), running);
            EXPECT_EQ(restored.fadeLeft(), 0);
            EXPECT_TRUE(restored.play(input) == alone.play(input)) << "the output goes on unchanged";

            std::string other = restored.state();
            other.replace(other.find(R"("ui":null)"), 9, R"("ui":{"tab":1})");
            restored.restore(other);
            EXPECT_NE(restored.engine(), running) << "a state that differs is restored";
        }
}

// ------------------------------------------------------------------ the host's threads

// Offline, the rendering thread rebuilds for a page move beyond the comb's
// line, with a slot driving the comb's gain and a look-ahead moved to 10 ms
// (the latency the new engine reports): it calls nothing of the host side.
// The host hears the new latency at the next tick, on the message thread.
TEST(TheHostsThreads, TheRenderingThreadNeverCallsTheHost) {
    const std::string document = graph(
        4,
        node("c", "comb", in("in", src(0)), out("out", 1), R"({"mode":0,"g":0.5,"maxDelayMs":20,"delayMs":10})") +
            "," + node("l", "lookahead", in("in", src(1)), out("out", 2) + "," + out("peak", 3), R"({"lookaheadMs":0})"),
        src(2));
    for (const ProcessorKind& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const auto rig = processor.make();
        rig->offline = true;
        rig->setMap(R"([{"slot":0,"targets":[{"node":"c","param":"g","lo":0,"hi":1}]}])");
        ASSERT_TRUE(rig->load(document));
        rig->hostMove(0, 0.25f);
        rig->silence(kBlock);
        rig->pageMove("l", "lookaheadMs", 10);
        rig->pageMove("c", "maxDelayMs", 400);
        const void* built = rig->engine();
        RecordingHostSide& host = rig->hostSide();
        std::thread rendering([&] {
            host.watchedThread = std::this_thread::get_id();
            rig->silence(4 * kBlock);
        });
        rendering.join();
        EXPECT_NE(rig->engine(), built) << "rebuilt on the rendering thread";
        EXPECT_EQ(host.callsOnWatchedThread.load(), 0) << "host-side calls on the rendering thread";
        EXPECT_EQ(rig->latency(), 0) << "told before the tick";
        rig->tick();
        EXPECT_EQ(rig->latency(), static_cast<int>(kRate / 100)) << "told at the tick";
    }
}

}  // namespace
