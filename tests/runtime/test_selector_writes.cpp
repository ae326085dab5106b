// A selector (a parameter its op declares in kSelectorParams: a mode, a
// model, a switch) reaches the op whole at the start of the block it is
// written before, whoever writes it and on whichever channel, and never asks
// for a new engine; every other parameter glides as before.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "support/mock_ops.h"
#include "support/pcof_builder.h"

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

void write(MockRuntime& rt, Source source, const char* node, const char* param, double value, int channel) {
    if (source == Source::Host) {
        tshost::AudioThreadScope audioThread;
        rt.setParam(node, param, value, channel);
    } else {
        rt.setParam(node, param, value, channel);
    }
}

void loadOrFail(MockRuntime& rt, const std::string& document) {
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

}  // namespace
