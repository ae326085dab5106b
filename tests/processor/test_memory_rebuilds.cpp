// A value that asks a running op for more memory than it holds (a longer comb
// line, a larger transform, room or ring, a longer pitch window), whichever way
// it comes (a page push of values only, a page move, the host's slots in either
// order): while the engine plays, the op works within what it holds and the
// audio thread takes no memory; at the next timer tick the processor builds the
// engine again from the document and the current values, and what the listener
// hears is what was asked. A smaller value plays at once and builds nothing.
// Through both processors: the effect's graph, and the instrument's voice graph
// playing the "Voice" input under a held note.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_fixture.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::processor::RecordingHostSide;

// A low rate keeps the long lines and rings quick to render.
constexpr double kRate = 24000.0;
constexpr int kBlock = 256;
constexpr float kClick = 0.25f;
// Past a new engine's 2048-sample fade and a new voice's start.
constexpr int kLead = 4096;
// Moves glide over 12 ms ramps: settled well within this (300 ms).
constexpr int kSettle = 7200;

// ------------------------------------------------------------------ the processors

// Either processor, driven as a host and its page drive it.
class Rig {
public:
    virtual ~Rig() = default;
    virtual bool load(const std::string& graph) = 0;
    virtual void pageMove(const std::string& node, const std::string& param, double value) = 0;
    virtual void setMap(const std::string& json) = 0;
    virtual void hostMove(int slot, float value) = 0;
    virtual void tick() = 0;
    virtual const void* engine() const = 0;
    virtual int latency() const = 0;

    // Renders `input` on both sides in blocks; returns the left output.
    std::vector<float> play(const std::vector<float>& input) {
        std::vector<float> out(input.size());
        for (size_t at = 0; at < input.size(); at += kBlock) {
            const int n = static_cast<int>(std::min<size_t>(kBlock, input.size() - at));
            tstest::CountAllocations onTheAudioThread;
            block(input.data() + at, out.data() + at, n);
        }
        return out;
    }
    std::vector<float> silence(int n) { return play(std::vector<float>(static_cast<size_t>(n), 0.0f)); }

protected:
    virtual void block(const float* in, float* out, int n) = 0;
};

template <class Processor>
class RigOf : public Rig {
public:
    RigOf() { host.pending = &p.pendingSlots(); }
    bool load(const std::string& graph) override { return p.loadPcofText(document(graph)); }
    void pageMove(const std::string& node, const std::string& param, double value) override {
        p.setNodeParam(node, param, value, -1);
    }
    void setMap(const std::string& json) override { p.setAutoMapJson(json); }
    void hostMove(int slot, float value) override { host.move(slot, value); }
    void tick() override { p.timerTick(); }
    const void* engine() const override { return p.currentEngine(); }
    int latency() const override { return host.latency; }

protected:
    RecordingHostSide host;
    Processor p{host};

    virtual std::string document(const std::string& graph) const = 0;
};

class EffectRig : public RigOf<tshost::EffectProcessor> {
public:
    EffectRig() { p.prepare(kRate, kBlock); }

private:
    tshost::AudioBuffer buffer{2, kBlock};

    std::string document(const std::string& graph) const override { return graph; }
    void block(const float* in, float* out, int n) override {
        for (int ch = 0; ch < 2; ++ch) std::copy_n(in, n, buffer.channel(ch));
        float* channels[2] = {buffer.channel(0), buffer.channel(1)};
        p.processBlock({channels, 2, 2, nullptr, nullptr, n}, 0.0);
        std::copy_n(buffer.channel(0), n, out);
    }
};

// The graph is every voice's, playing the "Voice" input; one note is held in
// each engine from its first block on.
class InstrumentRig : public RigOf<tshost::InstrumentProcessor> {
public:
    InstrumentRig() { p.prepare(kRate, kBlock, 2); }

private:
    tshost::AudioBuffer buffer{2, kBlock};
    tshost::MidiEventList midi;
    const void* noteHeldBy = nullptr;

    std::string document(const std::string& graph) const override {
        // The voice graph's own keys, inside its root object.
        return graph.substr(0, graph.size() - 1) +
               R"(,"voiceInput":true,"instrument":{"graphHasOwnEnvelope":true}})";
    }
    void block(const float* in, float* out, int n) override {
        const tshost::AudioBlock b = buffer.block(n);
        b.clear();
        midi.clear();
        if (p.currentEngine() != noteHeldBy) {
            midi.add(tshost::MidiEvent::noteOn(0, 0, 60, 1.0f));
            noteHeldBy = p.currentEngine();
        }
        p.processBlock(b, in, in, midi, 0.0);
        std::copy_n(b.channel(0), n, out);
    }
};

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
        if (text.size() > 1) text += ",";
        text += "\"" + std::string(w.param) + "\":" + std::to_string(useTo ? w.to : w.from);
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
};

// ------------------------------------------------------------------ the ways a value arrives

std::vector<Write> shrunk(std::vector<Write> writes) {
    for (Write& w : writes) std::swap(w.from, w.to);
    return writes;
}

// Slot c drives the writes of control c from their `from` values (slot value
// 0) to their `to` values (1); returns how many slots there are.
int mapASlotToEachControl(Rig& rig, const std::vector<Write>& writes) {
    int slots = 0;
    for (const Write& w : writes) slots = std::max(slots, w.control + 1);
    std::string map = "[";
    for (int slot = 0; slot < slots; ++slot) {
        std::string targets;
        for (const Write& w : writes)
            if (w.control == slot)
                targets += std::string(targets.empty() ? "" : ",") + R"({"node":")" + w.node + R"(","param":")" +
                           w.param + R"(","lo":)" + std::to_string(w.from) + R"(,"hi":)" + std::to_string(w.to) + "}";
        map += std::string(slot ? "," : "") + R"({"slot":)" + std::to_string(slot) + R"(,"targets":[)" + targets + "]}";
    }
    rig.setMap(map + "]");
    return slots;
}

struct Path {
    const char* what;
    // Sends the writes' `to` values to a rig playing the graph at their `from` values.
    std::function<void(Rig&, const SizedOp&, const std::vector<Write>&)> send;
};

const Path kPaths[] = {
    {"a page push of values only",
     [](Rig& rig, const SizedOp& op, const std::vector<Write>& writes) {
         const void* running = rig.engine();
         ASSERT_TRUE(rig.load(op.graph(writes, true)));
         ASSERT_EQ(rig.engine(), running) << "the push was not applied in place";
     }},
    {"page moves",
     [](Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
         for (const Write& w : writes) rig.pageMove(w.node, w.param, w.to);
     }},
    {"host slots",
     [](Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
         const int slots = mapASlotToEachControl(rig, writes);
         for (int slot = 0; slot < slots; ++slot) rig.hostMove(slot, 1.0f);
     }},
    {"host slots moved in the other order",
     [](Rig& rig, const SizedOp&, const std::vector<Write>& writes) {
         for (int slot = mapASlotToEachControl(rig, writes); slot-- > 0;) {
             rig.hostMove(slot, 1.0f);
             rig.silence(kBlock);  // each move in a block of its own
         }
     }},
};

using MakeRig = std::function<std::unique_ptr<Rig>()>;

struct Processor {
    const char* what;
    MakeRig make;
};

const Processor kProcessors[] = {
    {"effect", [] { return std::unique_ptr<Rig>(std::make_unique<EffectRig>()); }},
    {"instrument", [] { return std::unique_ptr<Rig>(std::make_unique<InstrumentRig>()); }},
};

// What a fresh engine built with the settings plays.
double heardFromADocument(const Processor& processor, const SizedOp& op, const std::vector<Write>& writes, bool useTo) {
    const auto rig = processor.make();
    EXPECT_TRUE(rig->load(op.graph(writes, useTo)));
    return op.listen(*rig);
}

class MemoryRebuilds : public testing::TestWithParam<std::tuple<int, int>> {
protected:
    const Processor& processor() const { return kProcessors[std::get<0>(GetParam())]; }
    const SizedOp& op() const { return kSizedOps[std::get<1>(GetParam())]; }
};

TEST_P(MemoryRebuilds, ALargerSizePlaysWithinWhatIsHeldUntilTheNextTickBuildsItAndASmallerOnePlaysAtOnce) {
    const double small = heardFromADocument(processor(), op(), op().grow, false);
    const double large = heardFromADocument(processor(), op(), op().grow, true);
    const double held = heardFromADocument(processor(), op(), op().heldGrowth, true);
    ASSERT_NE(small, large);
    for (const bool growing : {true, false})
        for (const Path& path : kPaths) {
            SCOPED_TRACE(std::string(growing ? "growing" : "shrinking") + " by " + path.what);
            const std::vector<Write> writes = growing ? op().grow : shrunk(op().grow);
            const auto rig = processor().make();
            ASSERT_TRUE(rig->load(op().graph(writes, false)));
            EXPECT_EQ(op().listen(*rig), growing ? small : large);

            tstest::resetCountedAllocations();
            path.send(*rig, op(), writes);
            rig->silence(kSettle);
            const void* running = rig->engine();
            EXPECT_EQ(op().listen(*rig), growing ? held : small) << "before the tick";
            EXPECT_EQ(tstest::countedAllocations(), 0) << "allocations on the audio thread";

            rig->tick();
            EXPECT_EQ(rig->engine() != running, growing) << "a new engine at the first tick";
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

// A delay beyond the op's default line, listed before the maximum that
// holds it: what is built is what the document asks, in either order.
TEST(MemoryRebuildsOfTheProcessors, TheOrderOfADocumentsMembersDoesNotChangeTheSound) {
    for (const Processor& processor : kProcessors)
        for (const char* params : {R"({"mode":0,"g":1,"delayMs":1500,"maxDelayMs":2000})",
                                   R"({"mode":0,"g":1,"maxDelayMs":2000,"delayMs":1500})"}) {
            SCOPED_TRACE(std::string(processor.what) + ", " + params);
            const auto rig = processor.make();
            ASSERT_TRUE(rig->load(graph(2, node("c", "comb", in("in", src(0)), out("out", 1), params), src(1))));
            EXPECT_EQ(clickComesBackAfter(*rig, 37000), 1.5 * kRate);
        }
}

// The fft pair's latency is the host's to know: a new engine reports it.
TEST(MemoryRebuildsOfTheProcessors, TheNewEngineReportsTheLatencyOfTheSizeItHolds) {
    const SizedOp& pair = kSizedOps[1];
    for (const Processor& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const auto rig = processor.make();
        ASSERT_TRUE(rig->load(pair.graph(pair.grow, false)));
        EXPECT_EQ(rig->latency(), 2048);
        for (const Write& w : pair.grow) rig->pageMove(w.node, w.param, w.to);
        rig->silence(kSettle);
        rig->tick();
        EXPECT_EQ(rig->latency(), 8192);
    }
}

// A host ramp over the comb's maximum asks in block after block: the timer
// builds at most one engine a tick, from the newest value, and the last one
// plays once the ramp has stopped.
TEST(MemoryRebuildsOfTheProcessors, ARampOfMovesBuildsAtMostOneEngineATickAndTheLastValueWins) {
    const std::string comb =
        graph(2, node("c", "comb", in("in", src(0)), out("out", 1), R"({"mode":0,"g":1,"maxDelayMs":20,"delayMs":10})"),
              src(1));
    constexpr int kTickBlocks = static_cast<int>(kRate / 2) / kBlock;  // 500 ms
    for (const Processor& processor : kProcessors) {
        SCOPED_TRACE(processor.what);
        const auto rig = processor.make();
        ASSERT_TRUE(rig->load(comb));
        rig->setMap(R"([{"slot":0,"targets":[{"node":"c","param":"maxDelayMs","lo":20,"hi":400}]},)"
                    R"({"slot":1,"targets":[{"node":"c","param":"delayMs","lo":0,"hi":300}]}])");
        rig->hostMove(1, 1.0f);
        int engines = 0, ticks = 0;
        const void* last = rig->engine();
        // Two seconds of moves, one a block.
        constexpr int kMoves = static_cast<int>(2 * kRate) / kBlock;
        for (int b = 0; b < kMoves; ++b) {
            rig->hostMove(0, static_cast<float>(b + 1) / kMoves);
            rig->silence(kBlock);
            if ((b + 1) % kTickBlocks == 0) {
                rig->tick();
                ++ticks;
                if (rig->engine() != last) ++engines;
                last = rig->engine();
            }
        }
        EXPECT_GE(engines, 1);
        EXPECT_LE(engines, ticks);
        rig->silence(kSettle);
        rig->tick();
        rig->tick();
        EXPECT_EQ(clickComesBackAfter(*rig, 8000), 0.3 * kRate);
    }
}

}  // namespace
