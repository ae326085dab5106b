// The effect's processor: one thread renders blocks (the sidechain coming and
// going) while another pushes documents (two that always need a build and one
// that fails), moves parameters (on every channel and on one, where two host
// slots drive one of them, one on every channel and one on the left),
// switches the automatic gain, saves the state and ticks the retirement
// timer; and the same with the rendering thread
// switching between real-time and offline blocks while the message thread
// does everything the page and the host do. Nothing may crash, no sample may
// be NaN, and the audio thread may not allocate in real time. CI runs it under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_fixture.h"
#include "stress/offline_soak.h"
#include "support/allocation_counter.h"
#include "support/pcof_builder.h"

namespace {

constexpr int kBlock = 256;
constexpr int kBlocks = 3000;
constexpr int kPushes = 300;

std::string constantGraph(const std::string& id, double value) {
    using namespace tstest::pcof;
    return graph(2, node(id, "constant", "", out("out", 1), R"({"value":)" + std::to_string(value) + "}"), src(1));
}

TEST(EffectSoak, PushesStateSavesAndSidechainTogglesWhileRenderingNeverAllocateOrBreakTheAudio) {
    tstest::processor::RecordingHostSide host;
    tshost::EffectProcessor p{host};
    host.pending = &p.pendingSlots();
    ASSERT_TRUE(p.prepare(48000.0, kBlock));
    ASSERT_TRUE(p.loadPcofText(constantGraph("a", 0.5)));
    p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"a","param":"value"},{"node":"b","param":"value"}]},)"
                     R"({"slot":1,"targets":[{"node":"a","param":"value","ch":0}]}])");

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> nonFinite{0};
    std::thread audio([&] {
        std::vector<float> left(kBlock), right(kBlock), sidechain(kBlock, 0.3f);
        for (int b = 0; b < kBlocks || !stop; ++b) {
            for (int i = 0; i < kBlock; ++i) left[static_cast<size_t>(i)] = right[static_cast<size_t>(i)] = 0.1f;
            float* channels[2] = {left.data(), right.data()};
            const float* sc = b % 2 ? sidechain.data() : nullptr;
            {
                tstest::CountAllocations counting;
                p.processBlock({channels, 2, 2, sc, sc, kBlock}, 120.0);
            }
            for (int i = 0; i < kBlock; ++i)
                if (!std::isfinite(left[static_cast<size_t>(i)]) || !std::isfinite(right[static_cast<size_t>(i)]))
                    nonFinite.fetch_add(1);
            blocks.store(b + 1);
        }
    });

    const std::string docs[] = {constantGraph("a", 0.5), constantGraph("b", 0.25), "{broken"};
    for (int pushes = 0; pushes < kPushes; ++pushes) {
        p.loadPcofText(docs[pushes % 3]);
        p.setNodeParam("a", "value", 0.1 * (pushes % 7), pushes % 3 - 1);
        p.setAutoGain(pushes % 2 == 0);
        host.move(pushes % 2, static_cast<float>(pushes % 10) / 10.0f);
        p.timerTick();
        p.drainMetersJson();
        if (pushes % 10 == 0) p.restoreState(p.stateJson());
    }
    stop = true;
    audio.join();

    EXPECT_GE(blocks.load(), kBlocks);
    EXPECT_EQ(nonFinite.load(), 0);
    EXPECT_EQ(tstest::countedAllocations(), 0);
}

// Offline blocks rebuild on the rendering thread when a value asks for
// memory (a map's range, a move past the ring held) and pre-roll the new
// graph there: every page action that builds or binds meets them, and so do
// the host's prepares.
TEST(EffectSoak, OfflineSwitchingUnderPageActionsAndPreparesRacesNowhere) {
    using namespace tstest::soak;
    RecordingHostSide host;
    tshost::EffectProcessor p{host};
    host.pending = &p.pendingSlots();
    ASSERT_TRUE(p.prepare(kSoakRates[0], kSoakBlock));
    const std::vector<std::string> docs = {grainGraph(8, true), grainGraph(16, true), constantGraph("a", 0.5),
                                           "{broken"};
    const std::vector<std::string> maps = grainMaps();
    ASSERT_TRUE(p.loadPcofText(docs[0]));

    std::vector<float> left(kSoakBlock), right(kSoakBlock), sidechain(kSoakBlock, 0.3f);
    int block = 0;
    RenderingThread rendering(soakSeed(13), kBlocks / 10, [&](bool offline) {
        std::fill(left.begin(), left.end(), 0.1f);
        std::fill(right.begin(), right.end(), -0.1f);
        float* channels[2] = {left.data(), right.data()};
        const float* sc = ++block % 3 ? sidechain.data() : nullptr;
        p.processBlock({channels, 2, 2, sc, sc, kSoakBlock, offline}, 120.0);
        return nonFiniteSamples(left.data(), kSoakBlock) + nonFiniteSamples(right.data(), kSoakBlock);
    });

    Random rng{soakSeed(7)};
    std::vector<std::function<void()>> pageActions = sharedPageActions(p, host, rng, docs, maps);
    pageActions.insert(pageActions.end(), {
        [&] { p.setNodeParam("g", "bufSec", 1 + rng.below(3), -1); },
        [&] { p.setAutoGain(rng.below(2) == 1); },
    });
    playRounds(rendering, rng, 200, 40, pageActions, [&](double rate, int maxBlock) { p.prepare(rate, maxBlock); });
}

}  // namespace
