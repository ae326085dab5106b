// One thread renders blocks while another pushes documents (two graphs that
// always need a build, and one that fails), moves parameters and ticks the
// retirement timer; and the same with the rendering thread switching between
// real-time and offline blocks while the message thread does everything the
// page and the host do. Nothing may crash, no sample may be NaN, and the
// audio thread may not allocate in real time. CI runs it under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "processor/processor_docs.h"
#include "processor/processor_fixture.h"
#include "stress/offline_soak.h"
#include "support/allocation_counter.h"

namespace {

using namespace tstest::processor;
using tshost::MidiEvent;

constexpr int kBlock = 256;
constexpr int kBlocks = 3000;
constexpr int kPushes = 300;

TEST(ProcessorSoak, PushesAndParameterMovesWhileRenderingNeverAllocateOrBreakTheAudio) {
    ProcessorRig rig;
    tshost::InstrumentProcessor& p = rig.p;
    rig.prepare(48000.0, kBlock);
    ASSERT_TRUE(p.loadPcofText(constEngine("a", 0.5)));
    p.setAutoMapJson(R"([{"slot":0,"targets":[{"node":"a","param":"value"},{"node":"b","param":"value"}]}])");

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> nonFinite{0};
    std::thread audio([&] {
        tshost::AudioBuffer buffer(2, kBlock);
        tshost::MidiEventList midi;
        for (int b = 0; b < kBlocks || !stop; ++b) {
            const tshost::AudioBlock out = buffer.block(kBlock);
            out.clear();
            midi.clear();
            midi.add(MidiEvent::noteOn(0, 0, 60 + b % 12, 0.8f));
            midi.add(MidiEvent::noteOff(kBlock / 2, 0, 60 + (b + 6) % 12, 0.0f));
            {
                tstest::CountAllocations counting;
                p.processBlock(out, nullptr, nullptr, midi, 120.0);
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < kBlock; ++i)
                    if (!std::isfinite(out.channel(ch)[i])) nonFinite.fetch_add(1);
            blocks.store(b + 1);
        }
    });

    const std::string docs[] = {constEngine("a", 0.5), constEngine("b", 0.25), "{broken"};
    for (int pushes = 0; pushes < kPushes; ++pushes) {
        p.loadPcofText(docs[pushes % 3]);
        p.setNodeParam("a", "value", 0.1 * (pushes % 7), -1);
        rig.host.move(0, static_cast<float>(pushes % 10) / 10.0f);
        p.timerTick();
        p.drainMetersJson();
    }
    stop = true;
    audio.join();

    EXPECT_GE(blocks.load(), kBlocks);
    EXPECT_EQ(nonFinite.load(), 0);
    EXPECT_EQ(tstest::countedAllocations(), 0);
}

// Offline blocks rebuild on the rendering thread when a value asks for
// memory (a map's range, a layer's ring), and free what a swap replaced:
// every page action that builds, binds or swaps meets them, and so do the
// host's prepares.
TEST(ProcessorSoak, OfflineSwitchingUnderPageActionsAndPreparesRacesNowhere) {
    using namespace tstest::soak;
    RecordingHostSide host;
    tshost::InstrumentProcessor p{host};
    host.pending = &p.pendingSlots();
    ASSERT_TRUE(p.prepare(kSoakRates[0], kSoakBlock, 2));
    const std::vector<std::string> docs = {split(constVoice("v", 0.1), grainGraph(8, true)),
                                           split(constVoice("w", 0.2), grainGraph(12, true)), constEngine("c", 0.1),
                                           "{broken"};
    // A grain layer (34 grain rings a build) only now and then.
    const std::string layers[] = {constVoice("l", 0.05), constVoice("m", 0.02), grainGraph(6, false), ""};
    const std::vector<std::string> maps = grainMaps(R"({"mix":"bal"},{"node":"g","param":"density","layer":1},)");
    ASSERT_TRUE(p.loadPcofText(docs[0]));
    std::string error;
    ASSERT_TRUE(p.setLayerB(layers[0], "layer", &error)) << error;

    tshost::AudioBuffer buffer(2, kSoakBlock);
    tshost::MidiEventList midi;
    int note = 0;
    RenderingThread rendering(soakSeed(11), kBlocks / 10, [&](bool offline) {
        const tshost::AudioBlock out = buffer.block(kSoakBlock);
        out.clear();
        midi.clear();
        midi.add(MidiEvent::noteOn(0, 0, 60 + note % 12, 0.8f));
        midi.add(MidiEvent::noteOff(kSoakBlock / 2, 0, 60 + (note + 6) % 12, 0.0f));
        ++note;
        p.processBlock(out, nullptr, nullptr, midi, 120.0, offline);
        return nonFiniteSamples(out.channel(0), kSoakBlock) + nonFiniteSamples(out.channel(1), kSoakBlock);
    });

    Random rng{soakSeed(5)};
    std::vector<std::function<void()>> pageActions = sharedPageActions(p, host, rng, docs, maps);
    pageActions.insert(pageActions.end(), {
        [&] { p.setLayerB(layers[rng.below(4)], "layer", &error); },
        [&] { p.setLayerParam("g", "bufSec", 1 + rng.below(2), -1); },
        [&] {
            p.setLayerMix(0.1 * rng.below(11), 1.0, 0.8, 0.0, 0.0);
            p.setLayerTune(rng.below(3) - 1, 0, 0.0);
        },
        [&] { p.setNodeParam("g", "density", 1 + rng.below(20), -1); },
    });
    playRounds(rendering, rng, 60, 15, pageActions,
               [&](double rate, int maxBlock) { p.prepare(rate, maxBlock, 2); });
}

}  // namespace
