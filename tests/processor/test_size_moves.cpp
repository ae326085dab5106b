// A move of a value that sizes an op's memory (a comb's maximum delay, a
// transform, window, ring or room size), through both processors, in real
// time and offline, by a host slot, a page move or a values-only push: from
// the first sample of the next block the op plays what an engine built with
// the new value and reset there plays from the same input. Nothing it takes
// in after the move is lost, and no size between the old and the new one is
// ever taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_fixture.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::Signal;
using tstest::processor::RecordingHostSide;

// ------------------------------------------------------------------ the processors

// Past the first engine's fade-in, in whole blocks of every size used.
constexpr int kLead = 8192;

// Either processor as a host drives it: blocks of one size, in real time or offline.
class Rig {
public:
    explicit Rig(int block) : block_(block) {}
    virtual ~Rig() = default;
    virtual bool load(const std::string& document) = 0;
    virtual void setMap(const std::string& json) = 0;
    virtual void hostMove(int slot, float value) = 0;
    virtual void pageMove(const std::string& node, const std::string& param, double value) = 0;
    virtual const void* engine() const = 0;

    bool offline = false;

    // Plays `input` in blocks (the instrument's voices hear it on its Voice
    // input; `keys` start at its first sample); returns the left output.
    std::vector<float> play(const Signal& input, const std::vector<int>& keys = {}) {
        std::vector<float> out(input.size());
        for (size_t at = 0; at < input.size(); at += static_cast<size_t>(block_)) {
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block_), input.size() - at));
            block(input.data() + at, out.data() + at, n, at == 0 ? keys : std::vector<int>{});
        }
        return out;
    }
    std::vector<float> silence(int n) { return play(Signal(static_cast<size_t>(n), 0.0f)); }

protected:
    virtual void block(const float* in, float* out, int n, const std::vector<int>& keys) = 0;
    const int block_;
};

template <class Processor>
class RigOf : public Rig {
public:
    explicit RigOf(int block) : Rig(block) { host.pending = &p.pendingSlots(); }
    bool load(const std::string& document) override { return p.loadPcofText(document); }
    void setMap(const std::string& json) override { p.setAutoMapJson(json); }
    void hostMove(int slot, float value) override { host.move(slot, value); }
    void pageMove(const std::string& node, const std::string& param, double value) override {
        p.setNodeParam(node, param, value, -1);
    }
    const void* engine() const override { return p.currentEngine(); }

protected:
    RecordingHostSide host;
    Processor p{host};
};

class EffectRig : public RigOf<tshost::EffectProcessor> {
public:
    EffectRig(double rate, int block) : RigOf(block), buffer_(2, block) { p.prepare(rate, block); }

private:
    void block(const float* in, float* out, int n, const std::vector<int>&) override {
        tstest::processor::playEffectBlock(p, buffer_, in, out, n, offline);
    }
    tshost::AudioBuffer buffer_;
};

class InstrumentRig : public RigOf<tshost::InstrumentProcessor> {
public:
    InstrumentRig(double rate, int block) : RigOf(block), buffer_(2, block) { p.prepare(rate, block, 2); }

private:
    void block(const float* in, float* out, int n, const std::vector<int>& keys) override {
        const tshost::AudioBlock b = buffer_.block(n);
        b.clear();
        midi_.clear();
        for (int key : keys) midi_.add(tshost::MidiEvent::noteOn(0, 0, key, 0.8f));
        p.processBlock(b, in, in, midi_, 0.0, offline);
        std::copy_n(b.channel(0), n, out);
    }
    tshost::AudioBuffer buffer_;
    tshost::MidiEventList midi_;
};

// ------------------------------------------------------------------ the ways a value arrives

// One value of one node as a slot reaches it: slot value v gives lo + v (hi - lo).
struct Target {
    const char* node;
    const char* param;
    double lo, hi;
};

// Slot k drives target k.
std::string mapOf(const std::vector<Target>& targets) {
    std::string map = "[";
    for (size_t k = 0; k < targets.size(); ++k) {
        const Target& t = targets[k];
        map += std::string(k ? "," : "") + R"({"slot":)" + std::to_string(k) + R"(,"targets":[{"node":")" + t.node +
               R"(","param":")" + t.param + R"(","lo":)" + std::to_string(t.lo) + R"(,"hi":)" + std::to_string(t.hi) +
               "}]}";
    }
    return map + "]";
}

// Moves every target to its slot value, between two blocks of a rig playing
// the document `before`: the values the slots give, written by the page, or
// pushed in a document that differs in them only (`after`).
struct Path {
    const char* what;
    std::function<void(Rig&, const std::vector<Target>&, const std::vector<float>&, const std::string& after)> send;
};

double valueAt(const Target& t, float slotValue) { return t.lo + static_cast<double>(slotValue) * (t.hi - t.lo); }

const Path kPaths[] = {
    {"a host slot",
     [](Rig& rig, const std::vector<Target>& targets, const std::vector<float>& values, const std::string&) {
         for (size_t k = 0; k < targets.size(); ++k) rig.hostMove(static_cast<int>(k), values[k]);
     }},
    {"a page move",
     [](Rig& rig, const std::vector<Target>& targets, const std::vector<float>& values, const std::string&) {
         for (size_t k = 0; k < targets.size(); ++k)
             rig.pageMove(targets[k].node, targets[k].param, valueAt(targets[k], values[k]));
     }},
    {"a values-only push",
     [](Rig& rig, const std::vector<Target>&, const std::vector<float>&, const std::string& after) {
         const void* running = rig.engine();
         ASSERT_TRUE(rig.load(after));
         ASSERT_EQ(rig.engine(), running) << "the push was not applied in place";
     }},
};

std::string pathName(const Path& path, bool offline, int block) {
    return std::string(path.what) + (offline ? ", offline" : ", real time") + ", blocks of " + std::to_string(block);
}

// ------------------------------------------------------------------ the effect's comb

constexpr double kRate = 48000.0;
constexpr float kImpulse = 0.5f;
constexpr int kImpulseEvery = 240;  // 5 ms
constexpr int kImpulses = 60;       // 300 ms of them

// A feed-forward comb at unity gain: each sample comes back once, delayMs later.
std::string combEffect(double maxDelayMs, double delayMs) {
    return graph(2,
                 node("c", "comb", in("in", src(0)), out("out", 1),
                      R"({"mode":0,"g":1,"maxDelayMs":)" + std::to_string(maxDelayMs) +
                          R"(,"delayMs":)" + std::to_string(delayMs) + "}"),
                 src(1));
}

const std::vector<Target> kCombSlots = {{"c", "maxDelayMs", 10, 2000}, {"c", "delayMs", 0, 1500}};

struct CombMove {
    const char* what;
    float maxSlot, delaySlot;
    double delayMs;  // where the delay ends
};

const CombMove kCombMoves[] = {
    {"the maximum to 209 ms", 0.1f, 50.0f / 1500.0f, 50},
    {"the maximum to 508 ms", 0.25f, 50.0f / 1500.0f, 50},
    {"the maximum to 2000 ms", 1.0f, 50.0f / 1500.0f, 50},
    {"the maximum to 2000 ms and the delay to 1500 ms", 1.0f, 1.0f, 1500},
};

// Impulses every 5 ms after the move, each echoed at the delay in place: the
// impulses whose echo is missing, and the samples where anything else comes
// out than an impulse and its echo.
TEST(SizeMoves, EveryImpulseAfterAMoveOfTheCombsMaximumEchoesAtTheDelayInPlace) {
    for (const CombMove& move : kCombMoves)
        for (const Path& path : kPaths)
            for (const bool offline : {false, true})
                for (const int block : {64, 512, 2048}) {
                    SCOPED_TRACE(std::string(move.what) + " by " + pathName(path, offline, block));
                    EffectRig rig(kRate, block);
                    rig.offline = offline;
                    rig.setMap(mapOf(kCombSlots));
                    ASSERT_TRUE(rig.load(combEffect(100, 50)));
                    rig.silence(kLead);
                    const void* built = rig.engine();
                    const std::vector<float> slots = {move.maxSlot, move.delaySlot};
                    path.send(rig, kCombSlots, slots,
                              combEffect(valueAt(kCombSlots[0], move.maxSlot), valueAt(kCombSlots[1], move.delaySlot)));

                    const int delay = static_cast<int>(std::lround(move.delayMs / 1000.0 * kRate));
                    Signal input(static_cast<size_t>(kImpulses * kImpulseEvery + delay + kImpulseEvery), 0.0f);
                    for (int i = 0; i < kImpulses; ++i) input[static_cast<size_t>(i * kImpulseEvery)] = kImpulse;
                    const std::vector<float> out = rig.play(input);

                    std::vector<float> echo(out.size());
                    for (size_t t = 0; t < out.size(); ++t) echo[t] = out[t] - input[t];
                    int silent = 0;
                    for (int i = 0; i < kImpulses; ++i) {
                        float& heard = echo[static_cast<size_t>(i * kImpulseEvery + delay)];
                        silent += std::fabs(heard - kImpulse) > 1e-6f;
                        heard = 0.0f;
                    }
                    EXPECT_EQ(silent, 0) << "impulses with no echo at the delay in place";
                    EXPECT_EQ(tstest::peakAbs(echo), 0.0) << "sound besides the impulses and their echoes";
                    EXPECT_EQ(rig.engine(), built) << "a new engine";
                }
}

// ------------------------------------------------------------------ the instrument's comb

// A voice: a sine at the note's pitch, -20 dB, into the comb.
std::string combVoice(double maxDelayMs, double delayMs) {
    return graph(4,
                 node("osc", "sineOsc", "", out("out", 1), R"({"freq":440})") + "," +
                     node("c", "comb", in("in", src(1)), out("out", 2),
                          R"({"mode":0,"g":1,"maxDelayMs":)" + std::to_string(maxDelayMs) + R"(,"delayMs":)" +
                              std::to_string(delayMs) + "}") +
                     "," + node("k", "gain", in("in", src(2)), out("out", 3), R"({"gainDb":-20})"),
                 src(3), R"(,"instrument":{"graphHasOwnEnvelope":false,"pitchNodes":[{"nodeId":"osc"}]})");
}

// The slots move the maximum to 2000 ms and the delay to 300 ms; half a
// second later a chord starts. Each voice's first note after the move is
// what the same chord is in a document that holds 2000 / 300 (played in real
// time), to the sample. Every block size by the host's slots; a page move
// and a push in blocks of 512.
TEST(SizeMoves, TheInstrumentsFirstChordAfterAMoveIsTheChordOfADocumentHoldingTheValues) {
    const std::vector<int> chord = {60, 64, 67};
    const std::vector<float> slots = {1.0f, 0.2f};
    const std::string holding = combVoice(2000, 300);
    const auto chordAfter = [&](Rig& rig) {
        rig.silence(24576);
        return rig.play(Signal(24000, 0.0f), chord);
    };
    for (const int block : {64, 512, 2048}) {
        InstrumentRig held(kRate, block);
        ASSERT_TRUE(held.load(holding));
        held.silence(kLead);
        const std::vector<float> wanted = chordAfter(held);
        ASSERT_GT(tstest::peakAbs(wanted, 15000), 0.05) << "the chord and its echo";
        for (const Path& path : kPaths)
            for (const bool offline : {false, true}) {
                if (&path != &kPaths[0] && block != 512) continue;
                SCOPED_TRACE(pathName(path, offline, block));
                InstrumentRig moved(kRate, block);
                moved.offline = offline;
                moved.setMap(mapOf(kCombSlots));
                ASSERT_TRUE(moved.load(combVoice(100, 50)));
                moved.silence(kLead);
                path.send(moved, kCombSlots, slots, holding);
                const std::vector<float> played = chordAfter(moved);
                float worst = 0.0f;
                for (size_t i = 0; i < played.size(); ++i) worst = std::max(worst, std::fabs(played[i] - wanted[i]));
                EXPECT_EQ(worst, 0.0f) << "largest difference from the chord of the document";
            }
    }
}

// ------------------------------------------------------------------ the other sizing ops

constexpr double kLowRate = 24000.0;
constexpr int kBlock = 256;

// A graph of the input into the op(s) and out, with its slot targets: a
// value that sizes memory, at `built` in the document, moved by its slot to
// the top of the slot's range.
struct SizedGraph {
    const char* what;
    std::function<std::string(double size, bool instrument)> document;
    std::vector<Target> targets;  // one slot each, all moved to 1
    double built;
};

// The instrument plays the graph on its Voice input under the note it starts.
std::string asVoice(const std::string& document, bool instrument) {
    if (!instrument) return document;
    return document.substr(0, document.size() - 1) +
           R"(,"voiceInput":true,"instrument":{"graphHasOwnEnvelope":true}})";
}

std::string sized(const char* name, double value, const char* other = "") {
    return std::string("{\"") + name + "\":" + std::to_string(value) + other + "}";
}

// Every port of `ports` wired to buffers from `first` on.
std::string outputs(const std::vector<const char*>& ports, int first) {
    std::string wired;
    for (size_t k = 0; k < ports.size(); ++k) {
        if (k) wired += ',';
        wired += out(ports[k], first + static_cast<int>(k));
    }
    return wired;
}

// One node on the input, its first output heard.
std::function<std::string(double, bool)> oneNode(const char* op, std::vector<const char*> ports, const char* param,
                                                 const char* other = "") {
    return [=](double size, bool instrument) {
        const int buffers = 1 + static_cast<int>(ports.size());
        return asVoice(graph(buffers, node("n", op, in("in", src(0)), outputs(ports, 1), sized(param, size, other)), src(1)),
                       instrument);
    };
}

// "fft" into ops reading its stream one after another, all of one size; the
// last one's first output heard.
std::function<std::string(double, bool)> streamChain(std::vector<std::pair<const char*, std::vector<const char*>>> ops,
                                                     const char* other = "") {
    return [=](double size, bool instrument) {
        std::string nodes = node("a", "fft", in("in", src(0)), outputs({"real", "imag"}, 1), sized("size", size));
        int read = 1, buffer = 3;
        for (size_t k = 0; k < ops.size(); ++k) {
            const auto& [op, ports] = ops[k];
            nodes += ',';
            nodes += node(std::string(1, static_cast<char>('b' + k)), op,
                                in("real", src(read)) + "," + in("imag", src(read + 1)), outputs(ports, buffer),
                                sized("size", size, other));
            read = buffer;
            buffer += static_cast<int>(ports.size());
        }
        return asVoice(graph(buffer, nodes, src(read)), instrument);
    };
}

std::vector<Target> sizeOf(const std::vector<const char*>& nodes, double lo, double hi) {
    std::vector<Target> targets;
    for (const char* n : nodes) targets.push_back({n, "size", lo, hi});
    return targets;
}

const std::vector<const char*> kStream = {"real", "imag"};

const SizedGraph kSizedGraphs[] = {
    {"fft into ifft", streamChain({{"ifft", {"out"}}}), {}, 1024},
    {"fft, phase vocoder, ifft", streamChain({{"phaseVocoder", kStream}, {"ifft", {"out"}}}, R"(,"pitchShift":1.5)"),
     {}, 1024},
    {"fft into chromagram", streamChain({{"chromagram", {"out"}}}), {}, 1024},
    {"fft into mfcc", streamChain({{"mfcc", {"out"}}}), {}, 1024},
    {"fft into onset", streamChain({{"onset", {"strength", "onset"}}}, R"(,"lag":2)"), {}, 1024},
    {"stft into istft",
     [](double size, bool instrument) {
         const std::string framing = sized("size", size, R"(,"hop":512)");
         return asVoice(graph(4,
                              node("a", "stft", in("in", src(0)), outputs(kStream, 1), framing) + "," +
                                  node("b", "istft", in("real", src(1)) + "," + in("imag", src(2)), out("out", 3), framing),
                              src(3)),
                        instrument);
     },
     {}, 1024},
    {"bpm window", oneNode("bpm", {"energy", "beat"}, "windowN"), {{"n", "windowN", 256, 4096}}, 1024},
    {"yin window", oneNode("yin", {"f0", "confidence"}, "windowMs", R"(,"f0Min":60)"), {{"n", "windowMs", 10, 60}}, 25},
    {"pyin window", oneNode("pyin", {"f0", "voicedProb", "voicedFlag"}, "windowMs", R"(,"f0Min":60)"),
     {{"n", "windowMs", 20, 80}}, 40},
    {"live grain ring", oneNode("grainEngine", {"out"}, "bufSec", R"(,"position":0.7,"spray":0,"panSpray":0)"),
     {{"n", "bufSec", 1, 3}}, 2},
    {"scattering room", oneNode("SDN", {"out"}, "size", R"(,"rt60":0.5)"), {{"n", "size", 0.5, 2.5}}, 1},
};

// The chains' every node moves with one slot.
std::vector<Target> targetsOf(const SizedGraph& g) {
    if (!g.targets.empty()) return g.targets;
    std::vector<const char*> nodes = {"a", "b", "c"};
    const std::string doc = g.document(g.built, false);
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [&](const char* n) { return doc.find(std::string("\"id\":\"") + n + "\"") == std::string::npos; }),
                nodes.end());
    return sizeOf(nodes, 256, 4096);
}

// A 110 Hz tone in noise with a burst every 125 ms: every op here hears something in it.
Signal listening(int frames) {
    Signal x = tstest::sine(frames, 110.0, kLowRate, 0.2);
    const Signal hiss = tstest::noise(frames, 0.05f, 7);
    for (int i = 0; i < frames; ++i) x[static_cast<size_t>(i)] += hiss[static_cast<size_t>(i)] + (i % 3000 < 32 ? 0.7f : 0.0f);
    return x;
}

// What a runtime built with the document and reset plays from `input`, in blocks.
std::vector<float> builtAndReset(const std::string& document, const Signal& input) {
    tshost::GraphRuntime runtime;
    std::string error;
    EXPECT_TRUE(runtime.loadPcofText(document, error) && runtime.prepare(kLowRate, kBlock, error)) << error;
    std::vector<float> out(input.size()), right(kBlock);
    for (size_t at = 0; at < input.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, input.size() - at));
        runtime.process(input.data() + at, input.data() + at, out.data() + at, right.data(), n);
    }
    return out;
}

// Every slot of the op moved to the top of its range while it plays, in real
// time and offline: the effect plays what a runtime built with the values
// plays from the move on; the instrument's next note is the note of a
// document holding them (played in real time).
TEST(SizeMoves, EverySizingOpPlaysAfterAHostMoveWhatABuildWithTheValueResetThenPlays) {
    // Past the longest latency at the top of a range (three frames of 4096).
    const Signal before = listening(6144), after = listening(16384);
    for (const SizedGraph& g : kSizedGraphs) {
        const std::vector<Target> targets = targetsOf(g);
        const std::vector<float> slots(targets.size(), 1.0f);
        const double moved = targets.front().hi;
        // The document at its built values, the slots mapped, moved after `lead`.
        const auto moveAfter = [&](Rig& rig, bool offline, bool instrument, const Signal& lead) {
            rig.offline = offline;
            rig.setMap(mapOf(targets));
            ASSERT_TRUE(rig.load(g.document(g.built, instrument)));
            rig.play(lead);
            kPaths[0].send(rig, targets, slots, "");
        };
        const std::vector<float> built = builtAndReset(g.document(moved, false), after);
        EXPECT_GT(tstest::peakAbs(built), 0.0);
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string("effect, ") + g.what + (offline ? ", offline" : ", real time"));
            EffectRig rig(kLowRate, kBlock);
            moveAfter(rig, offline, false, before);
            EXPECT_TRUE(rig.play(after) == built);
        }
        const auto noteAfter = [&](Rig& rig) {
            rig.silence(kLead);
            return rig.play(after, {60});
        };
        InstrumentRig held(kLowRate, kBlock);
        ASSERT_TRUE(held.load(g.document(moved, true)));
        held.silence(kLead);
        const std::vector<float> note = noteAfter(held);
        EXPECT_GT(tstest::peakAbs(note), 0.0);
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string("instrument, ") + g.what + (offline ? ", offline" : ", real time"));
            InstrumentRig rig(kLowRate, kBlock);
            moveAfter(rig, offline, true, Signal(kLead, 0.0f));
            EXPECT_TRUE(noteAfter(rig) == note);
        }
    }
}

}  // namespace
