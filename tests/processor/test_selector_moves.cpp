// A selector moved through either processor plays its new setting from the
// next block on, whichever way the move comes: a host slot, the page, or a
// push of the document with only its values changed. "uniBi" with no input
// plays -1 in mode 0 and 0.5 in mode 1, so a glide would show as levels
// between them; a gain of -12 dB after it keeps both below the instrument's
// output limiter, where it plays in every voice's graph under a held note.

#include <gtest/gtest.h>

#include <functional>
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

std::string uniBi(int mode) {
    return graph(3,
                 node("u", "uniBi", "", out("out", 1), R"({"mode":)" + std::to_string(mode) + "}") + "," +
                     node("g", "gain", in("in", src(1)), out("out", 2), R"({"gainDb":-12})"),
                 src(2));
}

struct Path {
    const char* what;
    std::function<void(Rig&, int mode)> move;
};

const Path kPaths[] = {
    {"a host slot", [](Rig& rig, int mode) { rig.hostMove(0, static_cast<float>(mode)); }},
    {"the page", [](Rig& rig, int mode) { rig.pageMove("u", "mode", mode); }},
    {"a values-only push", [](Rig& rig, int mode) { ASSERT_TRUE(rig.load(uniBi(mode))); }},
};

TEST(SelectorMoves, EitherProcessorPlaysTheNewSettingFromTheNextBlockWhateverMovesIt) {
    for (const ProcessorKind& processor : bothProcessors(kRate, kBlock)) {
        // What each setting plays once settled.
        float steady[2];
        for (int mode : {0, 1}) {
            const auto rig = processor.make();
            ASSERT_TRUE(rig->load(uniBi(mode)));
            steady[mode] = rig->silence(kLead).back();
        }
        ASSERT_NE(steady[0], steady[1]);
        for (const Path& path : kPaths) {
            SCOPED_TRACE(std::string(processor.what) + ", moved by " + path.what);
            const auto rig = processor.make();
            rig->setMap(R"([{"slot":0,"targets":[{"node":"u","param":"mode","lo":0,"hi":1,"ch":-1}]}])");
            ASSERT_TRUE(rig->load(uniBi(0)));
            rig->silence(kLead);
            const void* built = rig->engine();
            for (int mode : {1, 0, 1}) {
                path.move(*rig, mode);
                const std::vector<float> out = rig->silence(kBlock);
                for (int i = 0; i < kBlock; ++i)
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], steady[mode]) << "mode " << mode << ", sample " << i;
                rig->tick();
                EXPECT_EQ(rig->engine(), built) << "a selector needs no new engine";
            }
        }
    }
}

}  // namespace
