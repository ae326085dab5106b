// A selector moved through either processor plays its new setting from the
// next block on, whichever way the move comes: a host slot, the page, or a
// push of the document with only its values changed. Each case's node plays a
// level that holds still at each setting: "uniBi" with no input plays -1 in
// mode 0 and 0.5 in mode 1, and a bit-depth op fed a constant a third plays
// that third as its depth rounds it, so a glide would show as levels between
// (a depth between rounds it to a level of its own). A gain of -12 dB after
// it keeps every level below the instrument's output limiter, where it plays
// in every voice's graph under a held note.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "processor/processor_rigs.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;
using namespace tstest::processor;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
// Past a new engine's fade and a new voice's start.
constexpr int kLead = 4096;

// One selector of one node, moved between two of its values.
struct Selector {
    const char* op;
    const char* param;
    double values[2];
    const char* feed = nullptr;  // an op that feeds its "in", with its settings: none for "uniBi"
};

const Selector kSelectors[] = {
    {"uniBi", "mode", {0, 1}},
    {"bitcrush", "bits", {4, 8}, R"({"value":0.3333333333})"},
    {"companding8bit", "bits", {4, 12}, R"({"value":0.3333333333})"},
};

std::string document(const Selector& s, double value) {
    std::ostringstream params;
    params << R"({")" << s.param << R"(":)" << value << "}";
    std::string nodes;
    std::string input;
    if (s.feed) {
        nodes = node("c", "constant", "", out("out", 3), s.feed) + ",";
        input = in("in", src(3));
    }
    nodes += node("u", s.op, input, out("out", 1), params.str()) + "," +
             node("g", "gain", in("in", src(1)), out("out", 2), R"({"gainDb":-12})");
    return graph(4, nodes, src(2));
}

struct Path {
    const char* what;
    std::function<void(Rig&, const Selector&, int index)> move;
};

const Path kPaths[] = {
    // The slot spans the two values, so its ends are they.
    {"a host slot", [](Rig& rig, const Selector&, int index) { rig.hostMove(0, static_cast<float>(index)); }},
    {"the page", [](Rig& rig, const Selector& s, int index) { rig.pageMove("u", s.param, s.values[index]); }},
    {"a values-only push",
     [](Rig& rig, const Selector& s, int index) { ASSERT_TRUE(rig.load(document(s, s.values[index]))); }},
};

std::string slotMap(const Selector& s) {
    std::ostringstream map;
    map << R"([{"slot":0,"targets":[{"node":"u","param":")" << s.param << R"(","lo":)" << s.values[0]
        << R"(,"hi":)" << s.values[1] << R"(,"ch":-1}]}])";
    return map.str();
}

TEST(SelectorMoves, EitherProcessorPlaysTheNewSettingFromTheNextBlockWhateverMovesIt) {
    for (const ProcessorKind& processor : bothProcessors(kRate, kBlock))
        for (const Selector& s : kSelectors) {
            // What each setting plays once settled.
            float steady[2];
            for (int index : {0, 1}) {
                const auto rig = processor.make();
                ASSERT_TRUE(rig->load(document(s, s.values[index])));
                steady[index] = rig->silence(kLead).back();
            }
            ASSERT_NE(steady[0], steady[1]) << s.op;
            for (const Path& path : kPaths) {
                SCOPED_TRACE(std::string(processor.what) + ", " + s.op + " \"" + s.param + "\" moved by " + path.what);
                const auto rig = processor.make();
                rig->setMap(slotMap(s));
                ASSERT_TRUE(rig->load(document(s, s.values[0])));
                rig->silence(kLead);
                const void* built = rig->engine();
                for (int index : {1, 0, 1}) {
                    path.move(*rig, s, index);
                    const std::vector<float> out = rig->silence(kBlock);
                    for (int i = 0; i < kBlock; ++i)
                        ASSERT_EQ(out[static_cast<std::size_t>(i)], steady[index])
                            << "value " << s.values[index] << ", sample " << i;
                    rig->tick();
                    EXPECT_EQ(rig->engine(), built) << "a selector needs no new engine";
                }
            }
        }
}

}  // namespace
