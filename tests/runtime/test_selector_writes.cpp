// A selector (a parameter its op declares in kSelectorParams: a mode, a
// model, a switch, or a whole number such as a count, a bit depth or a seed)
// reaches the op whole at the start of the block it is written before,
// whoever writes it and on whichever channel, and never asks for a new
// engine; every other parameter glides as before.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "long/op_move_spans.h"
#include "runtime/audio_thread.h"
#include "support/mock_ops.h"
#include "support/node_moves.h"
#include "support/op_driver.h"
#include "support/pcof_builder.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest::pcof;
using tstest::MockRuntime;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;

// Who writes: the host's automation on the audio thread, or the page on the message thread.
enum class Source { Host, Page };

// One selector of one mock op, written on `channel` (-1: every channel).
struct SelectorCase {
    const char* op;
    const char* param;
    int channel;
    Source source;
    bool listed;  // in the document (its writes retarget a ramp at rest), or first written here
    // The output's step for one unit of the selector.
    double unit = 1.0;
    // The op keeps the selector for both channels at once: a channel's write sets both.
    bool wholeOp = false;
};

std::ostream& operator<<(std::ostream& os, const SelectorCase& c) {
    return os << c.op << " \"" << c.param << "\" on channel " << c.channel << " from the "
              << (c.source == Source::Host ? "host" : "page") << (c.listed ? ", listed" : ", first written");
}

std::vector<SelectorCase> selectorCases() {
    std::vector<SelectorCase> cases;
    for (Source source : {Source::Host, Source::Page})
        for (bool listed : {true, false})
            for (int channel : {-1, 0, 1}) {
                cases.push_back({"mockSelector", "mode", channel, source, listed});
                cases.push_back({"mockChannelSelector", "mode", channel, source, listed});
                cases.push_back({"mockChannelSelector", "type", channel, source, listed, 10.0, true});
            }
    return cases;
}

struct Stereo {
    std::vector<float> left, right;
};

Stereo renderBlock(MockRuntime& rt) {
    Stereo out{std::vector<float>(kBlock, -99.0f), std::vector<float>(kBlock, -99.0f)};
    rt.process(nullptr, nullptr, out.left.data(), out.right.data(), kBlock);
    return out;
}

void write(tshost::GraphRuntime& rt, Source source, const char* node, const char* param, double value, int channel) {
    if (source == Source::Host) {
        tshost::AudioThreadScope audioThread;
        rt.setParam(node, param, value, channel);
    } else {
        rt.setParam(node, param, value, channel);
    }
}

void loadOrFail(tshost::GraphRuntime& rt, const std::string& document) {
    std::string error;
    ASSERT_TRUE(rt.loadPcofText(document, error)) << error;
    ASSERT_TRUE(rt.prepare(kRate, kBlock, error)) << error;
}

class SelectorWrite : public testing::TestWithParam<SelectorCase> {};

// Up from 0 to 3, down to 1, up to 2: from the block of each write on, the
// channels it names play the written value at every sample, the others keep
// theirs; the op is given the written values and no other.
TEST_P(SelectorWrite, PlaysAtTheBlockOfTheWriteAndNeverAValueBetween) {
    const SelectorCase& c = GetParam();
    MockRuntime rt;
    const std::string params = c.listed ? std::string(R"({")") + c.param + R"(":0})" : "{}";
    loadOrFail(rt, graph(2, node("n", c.op, "", out("out", 1), params), src(1)));
    renderBlock(rt);
    tstest::callLog().clear();
    const tshost::MemoryRequests::Watch memory;

    double played[2] = {0.0, 0.0};
    for (const double value : {3.0, 1.0, 2.0}) {
        write(rt, c.source, "n", c.param, value, c.channel);
        for (int ch = 0; ch < 2; ++ch)
            if (c.wholeOp || c.channel < 0 || c.channel == ch) played[ch] = value;
        for (int block = 0; block < 3; ++block) {
            const Stereo out = renderBlock(rt);
            for (int i = 0; i < kBlock; ++i) {
                ASSERT_EQ(out.left[i], static_cast<float>(c.unit * played[0])) << "wrote " << value << ", block " << block;
                ASSERT_EQ(out.right[i], static_cast<float>(c.unit * played[1])) << "wrote " << value << ", block " << block;
            }
        }
    }
    for (const std::string& line : tstest::callLog()) {
        const double given = std::stod(line.substr(line.find('=') + 1));
        EXPECT_TRUE(given == 3.0 || given == 1.0 || given == 2.0) << line;
    }
    EXPECT_FALSE(memory.raised());
    EXPECT_FALSE(rt.sizesMemory("n", c.param));
}

INSTANTIATE_TEST_SUITE_P(Runtime, SelectorWrite, testing::ValuesIn(selectorCases()));

// A write on every channel after a channel's own write moves that channel's
// ramp too: it jumps there as well.
TEST(SelectorWrite, AnEveryChannelWriteJumpsOnAChannelThatHasItsOwnRamp) {
    for (const char* op : {"mockSelector", "mockChannelSelector"}) {
        SCOPED_TRACE(op);
        MockRuntime rt;
        loadOrFail(rt, graph(2, node("n", op, "", out("out", 1), R"({"mode":0})"), src(1)));
        rt.setParam("n", "mode", 2.0, 0);
        renderBlock(rt);
        rt.setParam("n", "mode", 3.0);
        const Stereo out = renderBlock(rt);
        EXPECT_EQ(out.left.front(), 3.0f);
        EXPECT_EQ(out.right.front(), 3.0f);
    }
}

// A value that is not a selector glides from where it was with the 12 ms
// one-pole, a chunk at a time, while a selector written with it jumps.
TEST(SelectorWrite, AValueThatIsNotASelectorStillGlides) {
    MockRuntime rt;
    loadOrFail(rt, graph(2, node("n", "mockSelector", "", out("out", 1), R"({"mode":0,"level":0})"), src(1)));
    renderBlock(rt);
    rt.setParam("n", "mode", 2.0);
    rt.setParam("n", "level", 1.0);
    const double step = 1.0 - std::exp(-kBlock / (kRate * tshost::GraphRuntime::kRampSeconds));
    const Stereo first = renderBlock(rt);
    EXPECT_FLOAT_EQ(first.left.front(), static_cast<float>(2.0 + step));
    const Stereo second = renderBlock(rt);
    EXPECT_FLOAT_EQ(second.left.front(), static_cast<float>(2.0 + step + (1.0 - step) * step));
}

// A whole number an op of the library reads (a bit depth, a count, an order,
// a division, an offset, a seed) written while the op plays alone in a
// document, fed stereo noise at +-0.5, from one value to another and, 200 ms
// later, back: from the block of each write on, every sample is what the op's
// own kernels render with the value set at that sample, so no value between
// plays and a seed restarts its sequence once.
struct WholeNumberWrite {
    const char* op;
    const char* param;
    double from, to;
    tstest::ParamList fixed = {};  // further settings the document lists
};

const WholeNumberWrite kWholeNumberWrites[] = {
    {"bitcrush", "bits", 4, 8},
    {"bitcrush", "bits", 8, 12},
    {"samplerCharacter", "bits", 4, 8},
    {"samplerCharacter", "bits", 8, 12},
    {"fpDacRipple", "bits", 4, 8},
    {"fpDacRipple", "bits", 8, 12},
    {"companding8bit", "bits", 4, 12},
    {"aliasingDecimator", "factor", 1, 8},
    {"unisonStack", "voices", 1, 8},
    {"deHum", "harmonics", 1, 8},
    {"virtualEarthBuss", "numChannels", 1, 8},
    {"graphicEQ", "bands", 3, 10, {{"gainBand0", 12}, {"gainBand5", -12}}},
    {"sixOpFmAlgorithmRouter", "feedback", 0, 7,
     {{"op2Level", 1}, {"op3Level", 1}, {"op4Level", 1}, {"op5Level", 1}, {"op6Level", 1}}},
    {"wavetableMorphScanner", "semitoneOffset", 0, 7},
    {"chordCloudCore", "root", 0, 7},
    {"additiveOscBank", "partials", 1, 9},
    {"kellyLochbaum", "length", 4, 12},
    {"channelVocoder", "formantShift", -4, 4},
    // Down and back: a count past the document's asks for a new engine, which holds its frames.
    {"userSampleWavetable", "frameCount", 9, 1, {{"framePos", 0.5}}},
    {"tempoSync", "division", 0, 9},
    {"phaseOrbit", "stages", 2, 8},
    {"lpcVocoder", "order", 8, 16},
    {"spring", "numStagesLF", 10, 20},
    {"schroederChain", "spread", 0, 8},
    {"dither", "bits", 8, 16},
    {"noiseShaper", "bits", 8, 16},
    {"voicePanSpread", "numVoices", 1, 8, {{"voiceIdx", 1}}},
    {"noise", "seed", 1, 5},
    {"randomWalk", "seed", 1, 5},
    {"velvetNoise", "seed", 1, 5},
    {"fpDacRipple", "seed", 1, 5},
    {"padSynth", "seed", 1, 5},
};

// Who writes: the host's automation on the audio thread, the page from
// another thread (the value reaches the op at the next block), or the host on
// the right channel alone of an op with an instance per channel.
enum class WritePath { Host, Page, RightChannel };

struct WholeNumberCase {
    WholeNumberWrite write;
    WritePath path;
};

std::ostream& operator<<(std::ostream& os, const WholeNumberCase& c) {
    static const char* const kPaths[] = {"the host", "the page", "the host on the right channel"};
    return os << c.write.op << " \"" << c.write.param << "\" " << c.write.from << " -> " << c.write.to << " -> "
              << c.write.from << " by " << kPaths[static_cast<int>(c.path)];
}

bool perChannel(const char* op) {
    return tstest::opLibrary().find(op)->channelMode == static_cast<int>(tshost::ChannelMode::PerChannel);
}

std::vector<WholeNumberCase> wholeNumberCases() {
    std::vector<WholeNumberCase> cases;
    for (const WholeNumberWrite& w : kWholeNumberWrites)
        for (WritePath path : {WritePath::Host, WritePath::Page, WritePath::RightChannel})
            if (path != WritePath::RightChannel || perChannel(w.op)) cases.push_back({w, path});
    return cases;
}

// The op as a document's one node: every audio input hears the input
// terminal, a modulation input stays unconnected, the first output plays.
std::string oneOpDocument(const WholeNumberWrite& w) {
    const tshost::OpInfo& info = *tstest::opLibrary().find(w.op);
    std::string inputs;
    for (const std::string& port : info.inPorts) {
        if (tstest::findSpan(tstest::inputSpans(), w.op, port) != nullptr) continue;
        if (!inputs.empty()) inputs += ',';
        inputs += in(port, src(0));
    }
    tstest::ParamList params = w.fixed;
    params.emplace_back(w.param, w.from);
    return graph(2, node("n", w.op, inputs, out(info.outPorts.front(), 1), tstest::paramsJson(params)), src(1));
}

// The op's two instances (or its one), laid out as the runtime lays out a
// stereo node, fed `left` and `right`, with `writes` (sample, value) of the
// parameter made at their samples on `channel` (-1: every channel).
std::vector<tstest::Signal> replay(const WholeNumberWrite& w, const tstest::Signal& left, const tstest::Signal& right,
                                   const std::vector<std::pair<int, double>>& writes, int channel) {
    tstest::OpDriver op(w.op, kRate, 2);
    for (const auto& [name, value] : w.fixed) op.setParam(name, value);
    op.setParam(w.param, w.from).reset();
    const tshost::OpInfo& info = op.info();
    const bool stereo = info.channelMode == static_cast<int>(tshost::ChannelMode::Stereo);
    const int frames = static_cast<int>(left.size());
    std::vector<tstest::Signal> out(2, tstest::Signal(left.size()));
    tshost::ScopedFlushDenormals noDenormals;
    for (int at = 0; at < frames; at += kBlock) {
        for (const auto& [sample, value] : writes)
            if (sample == at) {
                if (channel < 0)
                    op.setParam(w.param, value);
                else
                    op.setParamCh(w.param, value, channel);
            }
        std::vector<const float*> inputs;
        for (int instance = 0; instance < (stereo ? 1 : 2); ++instance)
            for (const std::string& port : info.inPorts)
                for (int side = 0; side < (stereo ? 2 : 1); ++side) {
                    const bool unconnected = tstest::findSpan(tstest::inputSpans(), w.op, port) != nullptr;
                    inputs.push_back(unconnected ? nullptr : (instance + side == 0 ? left : right).data() + at);
                }
        const auto outputs = op.renderAll(kBlock, inputs, kBlock);
        const std::size_t rightOutput = stereo ? 1 : outputs.size() / 2;
        std::copy(outputs[0].begin(), outputs[0].end(), out[0].begin() + at);
        std::copy(outputs[rightOutput].begin(), outputs[rightOutput].end(), out[1].begin() + at);
    }
    return out;
}

class WholeNumberWrites : public testing::TestWithParam<WholeNumberCase> {};

TEST_P(WholeNumberWrites, PlayTheWrittenValueFromTheBlockOfTheWrite) {
    // There 53 ms in, back 200 ms later, and 133 ms after that.
    constexpr int kThere = 64 * 40, kBack = kThere + 64 * 150, kFrames = kBack + 64 * 100;
    constexpr int kRightChannel = 1;
    const WholeNumberCase& c = GetParam();
    const WholeNumberWrite& w = c.write;
    const int channel = c.path == WritePath::RightChannel ? kRightChannel : -1;
    const std::vector<std::pair<int, double>> writes{{kThere, w.to}, {kBack, w.from}};
    const tstest::Signal inL = tstest::noise(kFrames, 0.5f, 3), inR = tstest::noise(kFrames, 0.5f, 4);

    tshost::GraphRuntime rt;
    loadOrFail(rt, oneOpDocument(w));
    tstest::Signal outL(kFrames), outR(kFrames);
    for (int at = 0; at < kFrames; at += kBlock) {
        for (const auto& [sample, value] : writes)
            if (sample == at)
                write(rt, c.path == WritePath::Page ? Source::Page : Source::Host, "n", w.param, value, channel);
        tshost::AudioThreadScope audioThread;
        rt.process(inL.data() + at, inR.data() + at, outL.data() + at, outR.data() + at, kBlock);
    }

    const std::vector<tstest::Signal> expected = replay(w, inL, inR, writes, channel);
    ASSERT_NE(expected, replay(w, inL, inR, {}, channel)) << "the writes are not heard";
    for (int i = 0; i < kFrames; ++i) {
        const auto when = [&] {
            std::ostringstream text;
            text << "sample " << i;
            if (i >= kThere) text << ", " << (i < kBack ? i - kThere : i - kBack) << " after the write of "
                                  << (i < kBack ? w.to : w.from);
            return text.str();
        };
        ASSERT_EQ(outL[static_cast<std::size_t>(i)], expected[0][static_cast<std::size_t>(i)]) << "left, " << when();
        ASSERT_EQ(outR[static_cast<std::size_t>(i)], expected[1][static_cast<std::size_t>(i)]) << "right, " << when();
    }
}

INSTANTIATE_TEST_SUITE_P(Library, WholeNumberWrites, testing::ValuesIn(wholeNumberCases()));

}  // namespace
