// A sample bound to the voices (an upload, a clear or a restore) while the
// rendering thread swaps a new layer set in at its next block start: each
// round makes a layer set, lets the rendering thread start its blocks and
// binds a sample at once, so the swap and the bind meet every round, in real
// time and offline. Under ThreadSanitizer nothing may race; and whichever
// came first, every voice's layer holds the sample afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "instrument/instrument_engine.h"
#include "processor/processor_docs.h"
#include "runtime/audio_thread.h"

namespace {

constexpr int kBlock = 256;
constexpr int kRounds = 12;

std::shared_ptr<const tshost::GraphRuntime::SampleBuf> constantSample(float value) {
    auto s = std::make_shared<tshost::GraphRuntime::SampleBuf>();
    s->left.assign(4800, value);
    s->frames = 4800;
    s->sampleRate = 48000.0;
    s->finalizeMips();
    return s;
}

// Every third round unloads the layer: a voice whose layer goes away while a
// bind reads it is where an unguarded bind dereferenced null. (A runtime
// records a bound sample whether or not it has a node of that op, so a layer
// of "constant" nodes, quick to build, shows where the sample went.)
std::string layerOfRound(int round) {
    return round % 3 == 2 ? std::string() : tstest::processor::constVoice("l", 0.01 * round);
}

void bindDuringTheSwap(bool offline) {
    tshost::InstrumentEngine engine;
    std::string error;
    ASSERT_TRUE(engine.loadPcofText(tstest::processor::constVoice("v", 0.1), error)) << error;
    ASSERT_TRUE(engine.rack.prepare(48000.0, kBlock, error)) << error;

    std::atomic<int> started{0};  // the round whose blocks may start
    std::atomic<int> bound{0};    // the round whose sample is bound
    std::atomic<int> finished{0};
    std::thread rendering([&] {
        tshost::AudioBuffer buffer(2, kBlock);
        tshost::MidiEventList midi;
        for (int round = 1; round <= kRounds; ++round) {
            while (started.load(std::memory_order_acquire) < round) std::this_thread::yield();
            const tshost::AudioThreadScope scope(offline);
            // A block before the bind is known to be done, and one after it:
            // the swap meets the bind, and no round ends before its swap.
            bool sawBind = false;
            while (!sawBind) {
                sawBind = bound.load(std::memory_order_acquire) >= round;
                midi.clear();
                engine.render(buffer.block(kBlock), midi);
            }
            finished.store(round, std::memory_order_release);
        }
    });

    int voicesWithoutTheSample = 0;
    for (int round = 1; round <= kRounds; ++round) {
        const std::string layer = layerOfRound(round);
        EXPECT_TRUE(engine.rack.setLayerB(layer, &error)) << error;
        const auto sample = constantSample(0.01f * round);
        started.store(round, std::memory_order_release);
        engine.setSampleForOp("grainEngine", sample);
        bound.store(round, std::memory_order_release);
        while (finished.load(std::memory_order_acquire) < round) std::this_thread::yield();
        for (const auto& voice : engine.rack.voices) {
            const bool holds = voice->layerLoaded && voice->layerB->boundSample("grainEngine") == sample;
            if (holds != !layer.empty()) ++voicesWithoutTheSample;
        }
        engine.rack.collectRetiredLayers();
    }
    rendering.join();
    EXPECT_EQ(voicesWithoutTheSample, 0);
}

TEST(LayerBindStress, ASampleBoundWhileTheLayerSetIsSwappedInReachesTheNewLayersInRealTime) {
    bindDuringTheSwap(false);
}

TEST(LayerBindStress, ASampleBoundWhileTheLayerSetIsSwappedInReachesTheNewLayersOffline) {
    bindDuringTheSwap(true);
}

}  // namespace
